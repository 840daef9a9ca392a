// Two of our WebRTC sessions joined by a simulated network in one thread: datagrams are
// delayed and lost at random (fixed seed), time is the real clock so that DTLS and SCTP
// timers behave as they do on a wire.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "rtc/session.hpp"

namespace tarvix::testing {

struct RtcEnd {
  RtcEnd() = default;
  RtcEnd(rtc::Session* s, rtc::SocketAddress a) : session(s), address(a) {}
  rtc::Session* session = nullptr;
  rtc::SocketAddress address;
  Instant deadline{};
  std::vector<rtc::Event> events;
  std::function<void(const rtc::Event&)> on_event;
};

class RtcLink {
 public:
  RtcLink(RtcEnd& a, RtcEnd& b, double loss = 0.0,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0), unsigned seed = 7)
      : a_(a), b_(b), loss_(loss), delay_(delay), rng_(seed) {}

  // Datagrams that reached a peer (after loss), for tests that replay or inspect them.
  std::vector<rtc::Transmit> delivered;
  bool keep_delivered = false;
  std::size_t errors = 0;

  void drain(RtcEnd& e, Instant now) {
    for (;;) {
      auto out = e.session->poll_output();
      if (auto* t = std::get_if<rtc::Timeout>(&out)) {
        e.deadline = t->at;
        return;
      }
      if (auto* tx = std::get_if<rtc::Transmit>(&out)) {
        if (!(tx->source == e.address)) continue;  // only our one address exists here
        if (loss_ > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < loss_) continue;
        flight_.push_back({now + delay_, std::move(*tx)});
        continue;
      }
      auto& ev = std::get<rtc::Event>(out);
      if (e.on_event) e.on_event(ev);
      e.events.push_back(std::move(ev));
    }
  }

  // One round: due datagrams in, due timers, outputs out. A test may pass instants of its
  // own once the sessions are connected (no DTLS timer is left then), to move time faster.
  void step() { step(std::chrono::steady_clock::now()); }
  void step(Instant now) {
    std::vector<Flight> due;
    for (auto it = flight_.begin(); it != flight_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = flight_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& f : due) {
      if (!(f.t.destination == a_.address) && !(f.t.destination == b_.address)) continue;
      RtcEnd& to = f.t.destination == a_.address ? a_ : b_;
      rtc::Received r{f.t.data, f.t.source, f.t.destination, now};
      if (!to.session->accepts(r)) continue;
      if (!to.session->handle_input(r)) ++errors;
      if (keep_delivered) delivered.push_back(f.t);
    }
    for (RtcEnd* e : {&a_, &b_})
      if (e->deadline <= now) e->session->handle_timeout(now);
    drain(a_, now);
    drain(b_, now);
  }

  template <typename F>
  bool run_until(F done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      step();
      auto next = std::min(a_.deadline, b_.deadline);
      for (auto& f : flight_) next = std::min(next, f.due);
      auto now = std::chrono::steady_clock::now();
      if (next > now)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            next - now, std::chrono::milliseconds(5)));
    }
    return true;
  }

 private:
  struct Flight {
    Instant due;
    rtc::Transmit t;
  };
  RtcEnd& a_;
  RtcEnd& b_;
  double loss_;
  std::chrono::milliseconds delay_;
  std::mt19937 rng_;
  std::vector<Flight> flight_;
};

}  // namespace tarvix::testing
