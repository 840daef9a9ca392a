// The program's one monotonic clock: every timer, deadline and measured interval reads it, so
// that instants from different parts compare and subtract without conversion.
#pragma once

#include <chrono>

namespace tarvix {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

}  // namespace tarvix
