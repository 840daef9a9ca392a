// The clock that the capture and encoder threads and the invented desktop pace themselves
// on: the monotonic clock in the product, a fake one in tests where timing matters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "os/clock.hpp"

namespace tarvix::core {

class MediaClock {
 public:
  virtual ~MediaClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Sleeps until `deadline`. By default in slices of at most 1 ms, re-reading the clock after
  // each, for clocks whose sleeps are coarse; a clock with precise timers sleeps once.
  virtual void sleep_until(Instant deadline);
  // Waits on `cv` (its lock held) until `ready` holds or `timeout` passes; returns `ready()`.
  virtual bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::nanoseconds timeout, const std::function<bool()>& ready) = 0;
};

// The process's monotonic clock; shared, stateless.
std::shared_ptr<MediaClock> system_media_clock();

// Sleeps until `deadline` in slices of at most 1 ms, reading the clock after each slice, so
// that the frame clock stays within about a millisecond.
void sleep_until_in_slices(MediaClock& clock, Instant deadline);

}  // namespace tarvix::core
