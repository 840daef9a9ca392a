#include "core/media_clock.hpp"

#include <thread>

#include "os/clock.hpp"

namespace tarvix::core {
namespace {

class SystemClock final : public MediaClock {
 public:
  Instant now() override { return Clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  // The monotonic clock's timers here are precise to tens of microseconds, so one sleep keeps
  // the frame clock within a millisecond without waking a thousand times a second on a still
  // screen.
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override {
    return cv.wait_for(lock, timeout, ready);
  }
};

}  // namespace

std::shared_ptr<MediaClock> system_media_clock() {
  static const std::shared_ptr<MediaClock> clock = std::make_shared<SystemClock>();
  return clock;
}

void MediaClock::sleep_until(Instant deadline) {
  sleep_until_in_slices(*this, deadline);
}

void sleep_until_in_slices(MediaClock& clock, Instant deadline) {
  for (Instant now = clock.now(); now < deadline; now = clock.now())
    clock.sleep_for(
        std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(1)));
}

}  // namespace tarvix::core
