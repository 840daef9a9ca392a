// A device or a viewer played by a test over the product's own signalling link, for tests of
// the other side (a host test needs a viewer, a viewer test needs a host) and of the server.
//
//   ScriptedDevice host(server);
//   auto number = host.sign_in();                        // hello, challenge, prove, welcome
//   ScriptedViewer viewer(server, "buen-testigo");
//   viewer.sign_in();                                     // hello, welcome
//   auto request = viewer.connect(*number, "sha-256 AB:CD");
//   auto ask = host.next<proto::server_to_device::ConnectRequest>();
//   host.send(proto::device_to_server::ConnectAnswer{ask->leg, proto::ConnectResult::Accepted,
//                                                    proto::AcceptedBy::customer()});
//   auto accepted = viewer.next<proto::server_to_viewer::ConnectAccepted>();
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/net/link.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/support/link_channel.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {

// The texts of one link, read as the side's messages; messages of other types are skipped
// (and kept in `skipped`).
class ScriptedLinkBase {
 public:
  // Waits for the link to come up; false when it went down or never came.
  bool up(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void send_text(std::string text) { handle_.send(std::move(text)); }
  // The next text; none when the link went down or nothing came in time.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the link went down (seen by up or next_text).
  bool down() const { return down_; }
  std::vector<std::string> skipped;

 protected:
  LinkChannel channel_;
  core::LinkHandle handle_;
  bool down_ = false;
};

class ScriptedDevice : public ScriptedLinkBase {
 public:
  explicit ScriptedDevice(const TestServer& server, std::string name = "caja-de-prueba",
                          bool installed = false);
  ~ScriptedDevice() { channel_.close(); }
  // hello, challenge, prove; the number that "welcome" gives.
  std::optional<std::uint32_t> sign_in();
  void send(const proto::DeviceToServer& message) {
    send_text(proto::serialize_device_to_server(message));
  }
  // The next message of type M (others are skipped).
  template <class M>
  std::optional<M> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (auto text = next_text(limit)) {
      auto read = proto::deserialize_server_to_device(*text);
      if (read)
        if (auto* m = std::get_if<M>(&*read)) return *m;
      skipped.push_back(*text);
    }
    return std::nullopt;
  }
  // The ticket of a request checked as a host would (the server's keys, this number, now).
  std::expected<proto::Ticket, proto::TicketError> check(
      const proto::server_to_device::ConnectRequest& request) const;
  // Answers a request: "connect_answer" accepted by the customer.
  void accept(std::uint64_t leg) {
    send(proto::device_to_server::ConnectAnswer{leg, proto::ConnectResult::Accepted,
                                                proto::AcceptedBy::customer()});
  }
  // A signed answer to an offer for a ticket (what a host sends as "peer" data).
  proto::PeerMsg answer_for(const proto::Ticket& ticket, const std::string& sdp,
                            const std::string& answer_fingerprint) const;

  proto::DeviceKey key;
  std::vector<proto::TrustedKey> server_keys;
  std::string name;
  bool installed;
  std::uint32_t number = 0;
};

class ScriptedViewer : public ScriptedLinkBase {
 public:
  ScriptedViewer(const TestServer& server, const std::string& token);
  ~ScriptedViewer() { channel_.close(); }
  // hello; the "welcome".
  std::optional<proto::server_to_viewer::Welcome> sign_in(std::uint32_t own_device = 0);
  // Sends "connect" with a new request number and returns it.
  std::uint64_t connect(std::uint32_t target, const std::string& fingerprint,
                        std::optional<std::string> resume = {});
  void send(const proto::ViewerToServer& message) {
    send_text(proto::serialize_viewer_to_server(message));
  }
  template <class M>
  std::optional<M> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (auto text = next_text(limit)) {
      auto read = proto::deserialize_server_to_viewer(*text);
      if (read)
        if (auto* m = std::get_if<M>(&*read)) return *m;
      skipped.push_back(*text);
    }
    return std::nullopt;
  }
};

}  // namespace tarvix::testing
