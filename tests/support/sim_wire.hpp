// A simulated clock and a lossy, delaying wire for sans-I/O layers driven alone: the test
// moves the clock itself, so timers of seconds run in microseconds of real time, and the
// wire loses what a seeded generator or the test's own rule says.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "os/clock.hpp"

namespace tarvix::testing {

// Starts at an arbitrary instant far from zero, so that "before the start" stays representable.
inline Instant sim_start() {
  return Instant{} + std::chrono::hours(1000);
}

// Takes steps, each moving `now` on, until `done`; false when `limit` past the first `now` came
// first.
template <typename Done, typename Step>
bool run_sim_until(const Instant& now, std::chrono::milliseconds limit, Done done, Step step) {
  const Instant end = now + limit;
  while (!done()) {
    if (now >= end) return false;
    step();
  }
  return true;
}

// Packets of type P in flight from one end to the other.
template <typename P>
class SimWire {
 public:
  SimWire(std::chrono::milliseconds delay, double loss, unsigned seed = 11)
      : delay_(delay), loss_(loss), rng_(seed) {}

  // Drops everything sent while it returns true (a cut, or one chosen packet).
  std::function<bool(const P&)> drop;
  std::size_t sent = 0, lost = 0;

  void send(P packet, Instant now) {
    ++sent;
    if ((drop && drop(packet)) ||
        (loss_ > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < loss_)) {
      ++lost;
      return;
    }
    flight_.push_back({now + delay_, std::move(packet)});
  }
  // The packets due at `now`, in the order they were sent.
  std::vector<P> arrivals(Instant now) {
    std::vector<P> due;
    std::erase_if(flight_, [&](Flight& f) {
      if (f.due > now) return false;
      due.push_back(std::move(f.packet));
      return true;
    });
    return due;
  }
  std::optional<Instant> next_arrival() const {
    std::optional<Instant> t;
    for (const Flight& f : flight_)
      if (!t || f.due < *t) t = f.due;
    return t;
  }

 private:
  struct Flight {
    Instant due;
    P packet;
  };
  std::chrono::milliseconds delay_;
  double loss_;
  std::mt19937 rng_;
  std::vector<Flight> flight_;
};

}  // namespace tarvix::testing
