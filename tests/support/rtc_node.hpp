// libwebrtc under Node.js as an independent peer (tests/interop/peer.js), and a UDP loop
// that drives one of our sessions against it over loopback.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtc/session.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {

// Installs the interop folder's packages with `npm ci` when node_modules is missing;
// the folder, or none when Node.js or the packages cannot be had.
std::optional<std::filesystem::path> interop_folder();

// Our session on a UDP socket bound to 127.0.0.1, talking to a Node script over a
// loopback TCP connection that carries JSON lines.
class NodeRun {
 public:
  NodeRun(rtc::Session& session, const std::string& script, const std::vector<std::string>& args);
  ~NodeRun();

  bool ready() const { return signal_fd_ >= 0; }
  rtc::SocketAddress local() const { return local_; }
  void send(const nlohmann::json& message);
  // Works sockets, signalling and timers until `done` holds; false after `limit`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  std::vector<rtc::Event> events;
  std::vector<nlohmann::json> messages;  // every JSON line from the script
  std::function<void(const nlohmann::json&)> on_message;
  std::function<void(const rtc::Event&)> on_event;
  std::vector<std::string> errors;

 private:
  void drain(Instant now);
  void read_signalling();
  rtc::Session& session_;
  int udp_fd_ = -1, listen_fd_ = -1, signal_fd_ = -1;
  rtc::SocketAddress local_;
  Child child_;
  std::string inbuf_;
  Instant deadline_{};
};

}  // namespace tarvix::testing
