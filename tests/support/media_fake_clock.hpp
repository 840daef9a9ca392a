// A media clock that only moves when the code under test sleeps or waits.
#pragma once

#include <atomic>

#include "core/media_clock.hpp"

namespace tarvix::testing {

class FakeMediaClock final : public core::MediaClock {
 public:
  // Starts at the real monotonic time, so that instants map onto the process clock.
  FakeMediaClock() : now_(std::chrono::steady_clock::now()) {}
  Instant now() override { return now_.load(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    slept_ += d;
    advance(d);
  }
  bool wait(std::condition_variable&, std::unique_lock<std::mutex>&,
            std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override {
    if (ready()) return true;
    advance(timeout);
    return ready();
  }
  void advance(std::chrono::nanoseconds d) {
    now_.store(now_.load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  std::chrono::nanoseconds slept() const { return slept_; }

 private:
  std::atomic<Instant> now_;
  std::chrono::nanoseconds slept_{0};
};

}  // namespace tarvix::testing
