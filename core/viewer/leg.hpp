// The pieces of one viewer leg that its parts share and that tests reach directly: the time
// limits, the decision after a leg, the pauses between legs and the periodic messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/viewer/viewer.hpp"

namespace tarvix::core::viewer {

using namespace std::chrono_literals;

// Limits of one leg; each is "more than": exactly the limit is still in time.
inline constexpr Duration kServerLimit = 20s;
inline constexpr Duration kPathLimit = 15s;
inline constexpr Duration kSilenceLimit = 5s;
inline constexpr Duration kLoopWait = 500ms;
inline constexpr Duration kTransfersShown = 100ms;
inline constexpr Duration kFeedbackPeriod = 500ms;
inline constexpr Duration kPingPeriod = 1s;
inline constexpr Duration kFastPingPeriod = 200ms;
inline constexpr Duration kFastPingAfterSearch = 5s;
inline constexpr Duration kKeyFrameRequestGap = 500ms;

// Returns between legs.
inline constexpr Duration kCutWindow = 60s;
inline constexpr Duration kRestartWindow = 300s;
inline constexpr Duration kCutPause = 2s;
inline constexpr Duration kRestartPause = 3s;
inline constexpr Duration kLateRestartPause = 15s;
inline constexpr Duration kLateRestartAfter = 30s;

// The ends a leg can have by itself.
SessionEnd end_viewer_left();  // "viewer_left" "sesión cerrada"
SessionEnd end_lost();         // "lost" "conexión perdida"

// What the leg's progress timers say at `now`: the first limit passed, or none.
struct LegTimers {
  bool path_search = false;  // a path search exists
  bool inside = false;
  bool accepted = false;
  Instant started;
  Instant search_start;
  std::optional<Instant> last_heard;
  bool running = false;
};
std::optional<SessionEnd> silence_end(const LegTimers& t, Instant now);
std::optional<SessionEnd> progress_end(const LegTimers& t, Instant now,
                                       const std::vector<std::string>& path_lines);
// The message of a "connect_refused": the host answers only "rejected", but whom the request
// was put to tells a person's or the technicians' no from the host's own refusal of the pass.
std::string refusal_message(std::string_view reason, std::optional<proto::Waiting> waiting);

// What the session does after a leg.
enum class LegDecision { End, Cut, Restart, Continue };
struct LegFacts {
  bool entered = false;
  bool restart_announced = false;
  bool restart_wait = false;
  bool return_attempt = false;
};
LegDecision decide_after_leg(std::string_view reason, const LegFacts& facts);
// The pause before the next leg.
Duration pause_before_next_leg(std::optional<Instant> restart_since, Instant now);
// "leg_event" "ended" reason sent for a leg's end reason, when one is sent.
std::optional<std::string> ended_reason_for_server(std::string_view reason);

// The periodic messages of a leg at `now` (they reset what they consume).
proto::ToHost make_feedback(ViewerLeg& leg, Instant now);
// The ping's next instant after one sent at `now`.
Instant next_ping_after(const ViewerLeg& leg, Instant now);
// The once-a-second statistics into the state; `elapsed` the exact seconds since the last.
void publish_statistics(ViewerLeg& leg, double elapsed, Instant now);
// The report lines of the connection.
std::vector<std::string> path_report_lines(const ViewerLeg& leg);

// Sends one datagram of the WebRTC session out (paced or not) and follows the path in use.
void send_outgoing(ViewerLeg& leg, const rtc::Transmit& datagram, Instant now);
// Says "bye" to the host on "control" and sends at once everything the session then has ready.
void send_bye(ViewerLeg& leg);

}  // namespace tarvix::core::viewer
