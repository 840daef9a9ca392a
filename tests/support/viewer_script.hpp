// What a viewer session meets in the tests: a host made from our WebRTC layer on its own UDP
// socket and thread (it answers one offer, signs the answer with its device key, speaks the
// control protocol and can fall silent), and the server's side of the viewer link scripted
// through the test server's control channel.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/udp.hpp"
#include "proto/control.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "rtc/session.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {

class ScriptedHost {
 public:
  explicit ScriptedHost(proto::DeviceKey key);
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  struct Answer {
    std::string sdp;
    std::string signature;
    std::string candidate;  // the host's one candidate, SDP text
  };
  // Answers the viewer's offer for session `sid`, signed over `viewer_fp` (as sent in "connect").
  std::optional<Answer> answer(const std::string& offer, const std::string& sid,
                               const std::string& viewer_fp);
  void add_remote_candidate(const std::string& sdp);
  // Queued on "control" once it is open.
  void send(proto::ToViewer message);
  // From now on nothing leaves and nothing received is handled.
  void go_silent() { silent_ = true; }

  bool control_open() const { return control_open_; }
  std::vector<proto::ToHost> received() const;
  bool received_bye() const;

 private:
  void loop();

  proto::DeviceKey key_;
  core::UdpSocket socket_;
  proto::SocketAddress address_;
  mutable std::mutex mutex_;
  rtc::Session session_;
  std::optional<rtc::ChannelId> control_;
  proto::ReorderBuffer reorder_;
  std::uint64_t seq_ = 0;
  std::vector<proto::ToViewer> outbox_;
  std::vector<proto::ToHost> received_;
  std::atomic<bool> control_open_{false}, silent_{false}, stop_{false};
  std::thread thread_;
};

// The server's side of one viewer link, driven through the test server.
class ViewerLinkScript {
 public:
  // Waits for the next viewer link to open (one after `after_id`).
  static std::optional<ViewerLinkScript> wait_open(
      TestServer& server, int after_id = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  int id() const { return id_; }
  // The next text of this link with that tag ("hello", "connect", "peer", "cancel", ...),
  // skipping `skip` earlier ones of the same tag.
  std::optional<nlohmann::json> wait_text(
      const std::string& tag, std::size_t skip = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<nlohmann::json> texts(const std::string& tag) const;
  void send(const proto::ServerToViewer& message);
  void send_welcome();
  // The start of every leg: waits for "hello", welcomes, returns the "connect" that follows.
  std::optional<nlohmann::json> greet(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  ViewerLinkScript(TestServer& server, int id) : server_(&server), id_(id) {}
  TestServer* server_;
  int id_;
};

// One leg accepted all the way: welcome, progress presenting `presented` (else `host_key`),
// acceptance, the host's signed answer and the candidates both ways until "control"
// opens. Returns the "connect" the viewer sent, or none when a step did not come.
struct AcceptedLeg {
  nlohmann::json connect;
  std::uint64_t leg = 0;
  bool inside = false;
};
struct LegScript {
  std::uint64_t leg = 41;
  std::string sid = "sid-prueba";
  std::optional<std::string> presented;  // the key in "connect_progress"
  bool wait_inside = true;
};
std::optional<AcceptedLeg> accept_leg(ViewerLinkScript& link, ScriptedHost& host,
                                      const std::string& host_key, const LegScript& script);

}  // namespace tarvix::testing
