// A media clock that only moves when the code under test sleeps or waits. Actions put on it
// with `at` run when the clock passes their instant, as another thread would act then: a
// waiter wakes as soon as an action makes it ready.
#pragma once

#include <atomic>
#include <functional>
#include <map>

#include "core/media/media_clock.hpp"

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
  bool wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
            std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override {
    const Instant end = now() + std::chrono::duration_cast<Instant::duration>(timeout);
    while (!ready()) {
      if (actions_.empty() || actions_.begin()->first > end) {
        advance(end - now());
        return ready();
      }
      lock.unlock();  // the action may take the waiter's lock, as the other thread would
      advance(actions_.begin()->first - now());
      lock.lock();
    }
    return true;
  }
  void advance(std::chrono::nanoseconds d) {
    const Instant end =
        now() + std::chrono::duration_cast<Instant::duration>(std::max(d, decltype(d){0}));
    while (!actions_.empty() && actions_.begin()->first <= end) {
      auto first = actions_.extract(actions_.begin());
      now_.store(std::max(now(), first.key()));
      first.mapped()();
    }
    now_.store(end);
  }
  void at(Instant when, std::function<void()> action) { actions_.emplace(when, std::move(action)); }
  std::chrono::nanoseconds slept() const { return slept_; }

 private:
  std::atomic<Instant> now_;
  std::chrono::nanoseconds slept_{0};
  std::multimap<Instant, std::function<void()>> actions_;
};

}  // namespace tarvix::testing
