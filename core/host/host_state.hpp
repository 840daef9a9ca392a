// The host thread's own state and the steps of its loop, each taking the current instant so
// that tests drive long timers without waiting for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/host/host.hpp"
#include "core/host/peer.hpp"
#include "core/host/pipelines.hpp"
#include "core/host/sound.hpp"
#include "core/net/paths.hpp"

namespace tarvix::core::host {

inline constexpr auto kFirstBackoff = std::chrono::seconds(2);
inline constexpr auto kLongestBackoff = std::chrono::seconds(30);
inline constexpr auto kReturnAfterRestart = std::chrono::seconds(300);

struct HostState {
  // Link with the server.
  LinkHandle link;
  std::optional<Instant> reconnect_at;
  std::chrono::seconds backoff = kFirstBackoff;
  std::optional<std::uint32_t> device_id;
  std::int64_t clock_offset = 0;
  std::optional<proto::Ice> ice;
  std::optional<Enrolment> enrolment;
  std::optional<std::string> enrol_code;
  // An enrolment code was presented and the server has not answered it yet; only then is the
  // server's "enrolled" taken.
  bool enrolment_asked = false;
  // Requests and technicians.
  std::vector<PendingLeg> pending;    // in arrival order
  std::vector<AcceptedLeg> accepted;  // in admission order
  std::vector<ReturningTechnician> returning;
  std::vector<ReturnEntry> stored_return_list;
  std::vector<HostPeer> viewers;  // in order of creation; the leg names a technician
  std::size_t peers_made = 0;     // index into limit_kbps
  std::optional<Paths> paths;     // open while anybody is inside, let in or asking
  // Picture and sound.
  std::vector<proto::Monitor> monitors;
  std::string desktop;
  std::string source;
  VideoState video;                  // pipelines and captures
  std::optional<SoundSender> sound;  // running while somebody inside listens
  // Pointer.
  std::optional<std::uint64_t> pointer_driver;  // leg of the technician who last moved it
  std::int32_t last_pointer_x = 0, last_pointer_y = 0;
  std::optional<bool> last_visible;
  std::optional<proto::ToViewer> pointer_shape;  // the last pointer_shape message
  // Timers and statistics.
  Instant next_pointer, next_clipboard, last_status, last_input, cpu_at;
  double cpu_seconds = 0;
  // Plumbing.
  HostConfig config;
  std::optional<CapturePlatform> platform;
  HostEventSink sink;
  HostSender inbox;
  // Wall-clock seconds since 1970; replaced by tests that need another wall clock.
  std::function<std::uint64_t()> unix_now;
  bool stopping = false;
  // Where messages for the server go instead of the link; set by tests that read them.
  std::function<void(const proto::DeviceToServer&)> server_tap;
  // Where the technicians' datagrams go instead of the network paths (and their token
  // buckets); set by benchmarks that join the sessions to viewers in the same process.
  std::function<void(std::uint64_t leg, rtc::Transmit datagram)> datagram_tap;
};

// Wall-clock seconds since 1970 (0 before 1970).
std::uint64_t unix_now_secs();

// The state of a new host thread; the first connection is due at `now`.
HostState new_host_state(HostConfig config, std::optional<CapturePlatform> platform,
                         HostEventSink sink, HostSender inbox, Instant now,
                         std::function<std::uint64_t()> unix_now = unix_now_secs);

// Queues a message on the link; dropped while there is no link.
void send_to_server(HostState& state, const proto::DeviceToServer& message);

// The link is gone: log, forget the link and the number, plan the next attempt unless fatal.
void on_link_down(HostState& state, const std::string& code, const std::string& why, bool fatal,
                  Instant now);

// One server message, already read.
void handle_server_message(HostState& state, proto::ServerToDevice message, Instant now);

// Keeps `enrolment` equal to the enrolment file, which an administrator may remove.
void refresh_enrolment(HostState& state);
// Takes a code left by the command-line enrolment and presents it once welcomed.
void present_enrolment_code(HostState& state);
// Reports the enrolment to the owner (only with an enrolment folder).
void emit_enrolment_event(HostState& state, std::optional<std::string> refused);

// Hands an event to the owner's sink, on this thread.
void emit_event(HostState& state, HostEvent event);

// Drives one technician's session: its datagrams out, its events handled; the instant it
// wants to be driven again.
Instant poll_viewer_rtc(HostState& state, std::uint64_t leg, Instant now);

// The timed steps of one pass; returns the instant the wait may last until.
Instant host_loop_timers(HostState& state, Instant now);

// One inbox message.
void host_dispatch(HostState& state, HostInbox message, Instant now);

// The return list as it would be stored now.
std::vector<ReturnEntry> build_return_list(const HostState& state, Instant now);

// The rest of a pass after its timed steps: the wait for the inbox until `deadline`, the
// message if one came, and the sessions' time-outs; whether a message came.
bool host_loop_wait(HostState& state, HostReceiver& inbox, Instant deadline);

// Runs until Stop or until the inbox has no sender left, then shuts down.
void host_main_loop(HostState& state, HostReceiver& inbox);

}  // namespace tarvix::core::host
