// The ICE agent alone on a simulated clock and wire: its pacing, back-off, nomination,
// consent and silence rules measured in milliseconds of simulated time.
#include <gtest/gtest.h>

#include <algorithm>

#include "proto/stun.hpp"
#include "rtc/ice.hpp"
#include "tests/support/sim_wire.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;
using testing::SimInstant;
using testing::SimWire;

struct IceEnd {
  IceEnd(bool controlling, const char* address, const char* ufrag)
      : agent(controlling, ufrag, std::string(ufrag) + "-password-of-24-chars"),
        address(*SocketAddress::parse(address)) {}
  IceAgent agent;
  SocketAddress address;
  std::vector<std::pair<SimInstant, IceState>> states;
  std::vector<SimInstant> requests;  // when each check of ours left
  std::optional<SimInstant> at(IceState s) const {
    for (auto& [t, state] : states)
      if (state == s) return t;
    return std::nullopt;
  }
};

struct IceNet {
  IceEnd a{true, "192.0.2.10:40000", "aaaa"};
  IceEnd b{false, "198.51.100.20:50000", "bbbb"};
  SimWire<Transmit> ab, ba;
  SimInstant t0 = testing::sim_start();
  SimInstant now = t0;

  explicit IceNet(std::chrono::milliseconds delay = 0ms, double loss = 0, unsigned seed = 11,
                  bool b_controlling = false)
      : b(b_controlling, "198.51.100.20:50000", "bbbb"),
        ab(delay, loss, seed),
        ba(delay, loss, seed + 1) {
    a.agent.set_remote_credentials(b.agent.local_ufrag(), b.agent.local_pwd(), now);
    b.agent.set_remote_credentials(a.agent.local_ufrag(), a.agent.local_pwd(), now);
    a.agent.add_local_candidate(host_candidate(a.address), now);
    b.agent.add_local_candidate(host_candidate(b.address), now);
    a.agent.add_remote_candidate(host_candidate(b.address), now);
    b.agent.add_remote_candidate(host_candidate(a.address), now);
  }

  void cut(bool on) {
    auto rule =
        on ? std::function<bool(const Transmit&)>([](const Transmit&) { return true; }) : nullptr;
    ab.drop = rule;
    ba.drop = rule;
  }

  void drain(IceEnd& e, SimWire<Transmit>& out) {
    while (auto t = e.agent.poll_transmit()) {
      auto stun = proto::parse_stun(t->data);
      if (stun && stun->cls() == proto::StunClass::Request) e.requests.push_back(now);
      out.send(std::move(*t), now);
    }
    while (auto s = e.agent.poll_state()) e.states.emplace_back(now, *s);
  }

  void deliver(IceEnd& to, SimWire<Transmit>& in) {
    for (Transmit& t : in.arrivals(now)) {
      auto stun = proto::parse_stun(t.data);
      ASSERT_TRUE(stun);
      if (to.agent.accepts(*stun)) to.agent.handle_stun(*stun, t.source, t.destination, now);
    }
  }

  // Runs to `until` (simulated), jumping from one deadline or arrival to the next.
  void run_until(SimInstant until, const std::function<bool()>& done = nullptr) {
    // A deadline that stays in the past would wake the owner over and over: a spin.
    for (int wakes = 0;; ++wakes) {
      ASSERT_LT(wakes, 20000) << "deadlines do not move on";
      deliver(a, ba);
      deliver(b, ab);
      for (IceEnd* e : {&a, &b})
        if (auto t = e->agent.next_timeout(); t && *t <= now) e->agent.handle_timeout(now);
      drain(a, ab);
      drain(b, ba);
      if (done && done()) return;
      SimInstant next = until;
      for (auto t :
           {a.agent.next_timeout(), b.agent.next_timeout(), ab.next_arrival(), ba.next_arrival()})
        if (t) next = std::min(next, std::max(*t, now));
      if (next >= until) {
        now = until;
        return;
      }
      now = next;
    }
  }
  void run_for(std::chrono::milliseconds d) { run_until(now + d); }
};

TEST(IceAgent, ChecksBackOffFromAHundredMillisecondsAndGiveUpAfterTenSecondsOfSilence) {
  IceNet net;
  net.cut(true);
  net.run_for(12s);
  // Seven tries of the one pair: 100 ms doubling to 1.6 s, then steady.
  ASSERT_EQ(net.a.requests.size(), 7u);
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < net.a.requests.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(net.a.requests[i] -
                                                                         net.a.requests[i - 1]));
  EXPECT_EQ(gaps,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 1600ms}));
  EXPECT_EQ(net.a.requests.front(), net.t0);
  // Every pair failed and no candidate came for ten seconds.
  for (IceEnd* e : {&net.a, &net.b}) {
    ASSERT_EQ(e->states.size(), 2u);
    EXPECT_EQ(e->states[0].second, IceState::checking);
    EXPECT_EQ(e->states[1].second, IceState::failed);
    EXPECT_EQ(e->states[1].first, net.t0 + 10s + 1ms);
    EXPECT_FALSE(e->agent.next_timeout());
  }
}

TEST(IceAgent, TheControllingSideNominatesAfterOneRoundTripAndKeepsConsentEveryTwoSeconds) {
  IceNet net(40ms);
  net.run_for(1s);
  // A's check out and back (80 ms), then its nominating check out and back (80 ms more).
  ASSERT_TRUE(net.a.at(IceState::completed));
  EXPECT_EQ(*net.a.at(IceState::completed) - net.t0, 160ms);
  ASSERT_TRUE(net.b.at(IceState::connected));
  EXPECT_EQ(*net.b.at(IceState::connected) - net.t0, 120ms);
  ASSERT_EQ(net.a.agent.selected(), (IcePath{net.a.address, net.b.address}));
  ASSERT_EQ(net.b.agent.selected(), (IcePath{net.b.address, net.a.address}));

  // Consent checks every 2 s ± 400 ms from each side, and nothing else changes.
  const std::size_t before = net.a.requests.size();
  const SimInstant from = net.now;
  net.run_for(60s);
  std::vector<SimInstant> consent(net.a.requests.begin() + static_cast<long>(before),
                                  net.a.requests.end());
  ASSERT_GE(consent.size(), 25u);
  ASSERT_LE(consent.size(), 38u);
  for (std::size_t i = 1; i < consent.size(); ++i) {
    EXPECT_GE(consent[i] - consent[i - 1], 1600ms);
    EXPECT_LE(consent[i] - consent[i - 1], 2400ms);
  }
  EXPECT_LE(consent.front() - from, 2400ms);
  EXPECT_EQ(net.a.states.back().second, IceState::completed);
  EXPECT_EQ(net.b.states.back().second, IceState::connected);
}

// Both ends report `state` `silence` after the last answer they had, which came at most one
// consent interval (2 s + 400 ms) and a round trip (40 ms) before the cut.
void expect_after_last_answer(const IceNet& net, IceState state, SimInstant cut,
                              std::chrono::milliseconds silence) {
  for (const IceEnd* e : {&net.a, &net.b}) {
    auto at = e->at(state);
    ASSERT_TRUE(at) << ice_state_name(state);
    EXPECT_GT(*at - cut, silence - 2400ms - 40ms);
    EXPECT_LE(*at - cut, silence + 1ms);
  }
}

TEST(IceAgent, SilenceIsDisconnectedAfterSixSecondsFailedAfterThirtyAndAnswersBringItBack) {
  IceNet net(20ms);
  net.run_for(3s);
  ASSERT_TRUE(net.a.at(IceState::completed));
  // A cut that heals before consent expires.
  net.cut(true);
  const SimInstant cut = net.now;
  net.run_for(9s);
  expect_after_last_answer(net, IceState::disconnected, cut, 6s);
  net.cut(false);
  net.run_for(3s);
  EXPECT_EQ(net.a.states.back().second, IceState::completed);
  EXPECT_EQ(net.b.states.back().second, IceState::connected);

  // A cut for good: consent expires.
  net.a.states.clear();
  net.b.states.clear();
  net.cut(true);
  const SimInstant gone = net.now;
  net.run_for(40s);
  expect_after_last_answer(net, IceState::failed, gone, 30s);
  EXPECT_EQ(net.a.states.back().second, IceState::failed);
  EXPECT_EQ(net.b.states.back().second, IceState::failed);
}

TEST(IceAgent, ConnectsThroughLossWithinTheRetransmissions) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    IceNet net(30ms, 0.25, seed);
    net.run_for(6s);
    EXPECT_TRUE(net.a.at(IceState::completed));
    EXPECT_TRUE(net.b.at(IceState::connected));
    EXPECT_GT(net.ab.lost + net.ba.lost, 0u);
    EXPECT_EQ(net.a.agent.selected(), (IcePath{net.a.address, net.b.address}));
  }
}

TEST(IceAgent, TwoControllingSidesSettleTheRoleConflict) {
  IceNet net(10ms, 0, 11, /*b_controlling=*/true);
  net.run_for(2s);
  EXPECT_NE(net.a.agent.controlling(), net.b.agent.controlling());
  IceEnd& controlling = net.a.agent.controlling() ? net.a : net.b;
  IceEnd& controlled = net.a.agent.controlling() ? net.b : net.a;
  EXPECT_TRUE(controlling.at(IceState::completed));
  EXPECT_TRUE(controlled.at(IceState::connected));
  EXPECT_FALSE(controlled.at(IceState::completed));
}

}  // namespace
}  // namespace tarvix::rtc
