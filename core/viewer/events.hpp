// What a viewer does inside a session: the handling of every event of the leg's WebRTC
// session (handle_rtc_event, declared in viewer.hpp), and the measurements it keeps for the
// leg's statistics and feedback.
#pragma once

#include <cstdint>
#include <optional>

#include "core/viewer/viewer.hpp"

namespace tarvix::core::viewer {

inline constexpr std::size_t kMaxRecentRtts = 3;
inline constexpr std::size_t kMaxClipboardBytes = 1048576;
inline constexpr std::uint32_t kMaxDecoderThreads = 4;

// One answered ping received at `now_us` (the process clock) and `now`: the clock sample,
// the round trips and the file pacer's sample.
void note_pong(ViewerLeg& leg, const proto::to_viewer::Pong& pong, std::uint64_t now_us,
               Instant now);
// The host's clock minus ours, in µs, from the clock sample with the smallest round trip
// (the earliest of equals); none before the first sample.
std::optional<std::int64_t> host_clock_offset(const ViewerLeg& leg);

}  // namespace tarvix::core::viewer
