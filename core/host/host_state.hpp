// The host thread's own state and the steps of its loop, each taking the current instant so
// that tests drive long timers without waiting for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/host/host.hpp"

namespace tarvix::core::host {

inline constexpr std::string_view kAppVersion = "0.1.14";
inline constexpr auto kFirstBackoff = std::chrono::seconds(2);
inline constexpr auto kLongestBackoff = std::chrono::seconds(30);
inline constexpr auto kReturnAfterRestart = std::chrono::seconds(300);

// A technician who may come back without being asked until `until`.
struct ReturningTechnician {
  proto::AcceptedBy accepted_by;
  std::uint64_t uid = 0;
  std::array<std::uint8_t, 32> resume_key{};
  HostInstant until;
};

struct HostState {
  // Link with the server.
  LinkHandle link;
  std::optional<HostInstant> reconnect_at;
  std::chrono::seconds backoff = kFirstBackoff;
  std::optional<std::uint32_t> device_id;
  std::int64_t clock_offset = 0;
  std::optional<proto::Ice> ice;
  std::optional<Enrolment> enrolment;
  std::optional<std::string> enrol_code;
  // Requests and technicians.
  std::vector<ReturningTechnician> returning;
  std::vector<ReturnEntry> stored_return_list;
  std::size_t peers_made = 0;
  // Picture.
  std::vector<proto::Monitor> monitors;
  std::string desktop;
  std::string source;
  // Timers and statistics.
  HostInstant next_pointer, next_clipboard, last_status, last_input, cpu_at;
  double cpu_seconds = 0;
  // Plumbing.
  HostConfig config;
  std::optional<CapturePlatform> platform;
  HostEventSink sink;
  HostSender inbox;
  // Wall-clock seconds since 1970; replaced by tests that need another wall clock.
  std::function<std::uint64_t()> unix_now;
  bool stopping = false;
};

// Wall-clock seconds since 1970 (0 before 1970).
std::uint64_t unix_now_secs();

// The state of a new host thread; the first connection is due at `now`.
HostState new_host_state(HostConfig config, std::optional<CapturePlatform> platform,
                         HostEventSink sink, HostSender inbox, HostInstant now,
                         std::function<std::uint64_t()> unix_now = unix_now_secs);

// Queues a message on the link; dropped while there is no link.
void send_to_server(HostState& state, const proto::DeviceToServer& message);

// The link is gone: log, forget the link and the number, plan the next attempt unless fatal.
void on_link_down(HostState& state, const std::string& code, const std::string& why, bool fatal,
                  HostInstant now);

// One server message, already read.
void handle_server_message(HostState& state, proto::ServerToDevice message, HostInstant now);

// The first checks of a connect request: readiness (a capture platform and a number from the
// server) and the ticket, against the server's clock. Refuses the request and yields none when
// one fails; else logs who asks and yields the ticket.
std::optional<proto::Ticket> check_connect_request(
    HostState& state, const proto::server_to_device::ConnectRequest& request);
void handle_connect_request(HostState& state,
                            const proto::server_to_device::ConnectRequest& request,
                            HostInstant now);

// Keeps `enrolment` equal to the enrolment file, which an administrator may remove.
void refresh_enrolment(HostState& state);
// Takes a code left by the command-line enrolment and presents it once welcomed.
void present_enrolment_code(HostState& state);

// The timed steps of one pass; returns the instant the wait may last until.
HostInstant host_loop_timers(HostState& state, HostInstant now);

// One inbox message.
void host_dispatch(HostState& state, HostInbox message, HostInstant now);

// The return list as it would be stored now.
std::vector<ReturnEntry> build_return_list(const HostState& state, HostInstant now);

// Runs until Stop or until the inbox has no sender left, then shuts down.
void host_main_loop(HostState& state, HostReceiver& inbox);

}  // namespace tarvix::core::host
