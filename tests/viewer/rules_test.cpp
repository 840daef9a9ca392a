// The viewer session's rules on injected time: the decision after a leg, the pauses between
// legs, the leg's limits at their bounds, the phase rule, feedback, the report lines and the
// counting and holding of datagrams.
#include <gtest/gtest.h>

#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"

namespace tarvix::core::viewer {
namespace {

using namespace std::chrono_literals;

// A fixed instant lets each limit be met to the nanosecond without waiting. Being 1000 h after the
// epoch, it also differs from a default Instant{}.
const Instant t0 = Instant{} + 1000h;

TEST(ViewerRules, DecisionAfterALegFollowsEveryRowOfTheTable) {
  struct Case {
    const char* reason;
    LegFacts facts;
    LegDecision want;
  };
  // The four flags are given in the order entered, announced, wait, returning; the named facts
  // below keep the bare booleans out of the table.
  auto facts = [](bool entered, bool announced, bool wait, bool returning) {
    LegFacts f;
    f.entered = entered;
    f.restart_announced = announced;
    f.restart_wait = wait;
    f.return_attempt = returning;
    return f;
  };
  const LegFacts none = facts(false, false, false, false);
  const LegFacts entered = facts(true, false, false, false);
  // An announced restart counts only together with having entered, so this one sets both flags and
  // the next one, which sets only the second, must end.
  const LegFacts announced = facts(true, true, false, false);
  const LegFacts announced_not_entered = facts(false, true, false, false);
  const LegFacts waiting = facts(false, false, true, false);
  const LegFacts waiting_entered = facts(true, false, true, false);
  const LegFacts returning = facts(false, false, false, true);
  // The rows are tried in order and the first that fits decides. "lost" after entering is a Cut,
  // but with a restart announced it is a Restart; "no_path" after entering would also be a Cut,
  // but during a restart wait it is Continue. The same reason can therefore appear with several
  // results, as "device_closed" does with Restart, Continue and End.
  const Case cases[] = {
      // Row 1: entered and a restart announced, for the seven reasons.
      {"lost", announced, LegDecision::Restart},
      {"failed", announced, LegDecision::Restart},
      {"no_path", announced, LegDecision::Restart},
      {"no_server", announced, LegDecision::Restart},
      {"device_closed", announced, LegDecision::Restart},
      {"offline", announced, LegDecision::Restart},
      {"rate_limited", announced, LegDecision::Restart},
      {"key_changed", announced, LegDecision::End},
      {"lost", announced_not_entered, LegDecision::End},
      // Row 2: a restart wait goes on, also after a leg that got inside again.
      {"lost", waiting, LegDecision::Continue},
      {"device_closed", waiting, LegDecision::Continue},
      {"rate_limited", waiting, LegDecision::Continue},
      {"offline", waiting, LegDecision::Continue},
      {"no_path", waiting_entered, LegDecision::Continue},
      {"bad_signature", waiting, LegDecision::End},
      {"viewer_left", waiting, LegDecision::End},
      // Row 3: a cut of an established connection.
      {"lost", entered, LegDecision::Cut},
      {"failed", entered, LegDecision::Cut},
      {"no_path", entered, LegDecision::Cut},
      {"no_server", entered, LegDecision::Cut},
      {"device_closed", entered, LegDecision::End},
      {"offline", entered, LegDecision::End},
      // Row 4: a return attempt that failed.
      {"lost", returning, LegDecision::Continue},
      {"no_server", returning, LegDecision::Continue},
      {"offline", returning, LegDecision::Continue},
      {"device_closed", returning, LegDecision::End},
      {"rate_limited", returning, LegDecision::End},
      // Row 5: everything else.
      {"lost", none, LegDecision::End},
      {"no_server", none, LegDecision::End},
      {"unauthorized", entered, LegDecision::End},
      {"viewer_left", entered, LegDecision::End},
      {"cut_by_customer", entered, LegDecision::End},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_after_leg(c.reason, c.facts), c.want)
        << c.reason << " entered=" << c.facts.entered << " announced=" << c.facts.restart_announced
        << " wait=" << c.facts.restart_wait << " return=" << c.facts.return_attempt;
}

TEST(ViewerRules, PausesBetweenLegsChangeAfterThirtySecondsOfARestart) {
  // Without a restart the pause is 2 s. With one, the first argument is when the wait began: 3 s
  // up to and including 30 s, and 15 s from the next nanosecond.
  EXPECT_EQ(pause_before_next_leg(std::nullopt, t0), 2s);
  EXPECT_EQ(pause_before_next_leg(t0, t0), 3s);
  EXPECT_EQ(pause_before_next_leg(t0, t0 + 30s), 3s);
  EXPECT_EQ(pause_before_next_leg(t0, t0 + 30s + 1ns), 15s);
}

TEST(ViewerRules, ServerReasonsOfAnEndedLeg) {
  // The server knows fewer reasons than the viewer, so several become "failed". nullopt means that
  // there is no reason to give it.
  EXPECT_EQ(ended_reason_for_server("lost"), "lost");
  EXPECT_EQ(ended_reason_for_server("failed"), "failed");
  EXPECT_EQ(ended_reason_for_server("no_path"), "failed");
  EXPECT_EQ(ended_reason_for_server("bad_signature"), "failed");
  EXPECT_EQ(ended_reason_for_server("viewer_left"), "viewer_left");
  EXPECT_EQ(ended_reason_for_server("key_changed"), std::nullopt);
  EXPECT_EQ(ended_reason_for_server("no_server"), std::nullopt);
}

TEST(ViewerRules, LegLimitsCountExactlyTheLimitAsInTime) {
  LegTimers server;
  server.started = t0;
  // The same bound holds for each limit in this test: the exact limit is still in time and one
  // nanosecond more is late.
  EXPECT_FALSE(progress_end(server, t0 + 20s, {}));
  auto late = progress_end(server, t0 + 20s + 1ns, {});
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, new_session_end("no_server", "el servidor no responde"));
  server.accepted = true;  // the 20 s timer stops for good at the first accepted progress
  EXPECT_FALSE(progress_end(server, t0 + 1h, {}));

  LegTimers search;
  search.path_search = search.accepted = true;
  search.started = t0;
  // The search has its own start, 3 s after the leg's. Its 15 s therefore run out at t0 + 18 s;
  // counted from `started` they would already have ended at t0 + 15 s.
  search.search_start = t0 + 3s;
  EXPECT_FALSE(progress_end(search, t0 + 18s, {"a", "b"}));
  auto no_path = progress_end(search, t0 + 18s + 1ns, {"a", "b"});
  ASSERT_TRUE(no_path);
  EXPECT_EQ(no_path->reason, "no_path");
  // The texts passed as the last argument are joined with "; " inside the message.
  EXPECT_EQ(no_path->message, "no se ha encontrado ningún camino hasta el equipo (a; b)");
  // Once inside, the search limit no longer applies, however much time passes.
  search.inside = true;
  EXPECT_FALSE(progress_end(search, t0 + 1h, {}));

  LegTimers heard;
  // Silence is measured from last_heard and only while `running` is set, as the last check shows
  // by clearing it with an hour gone by.
  heard.running = true;
  heard.last_heard = t0;
  EXPECT_FALSE(silence_end(heard, t0 + 5s));
  auto silent = silence_end(heard, t0 + 5s + 1ns);
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, new_session_end("lost", "el equipo ha dejado de responder"));
  heard.running = false;
  EXPECT_FALSE(silence_end(heard, t0 + 1h));
}

// A leg with just what the rules need. It points at `config` and its repaint captures the fixture,
// so a fixture must not be copied or moved; `config` is declared before `leg` in order to outlive
// it.
struct LegFixture {
  ViewerConfig config;
  ViewerStatePtr state = std::make_shared<SharedViewerState>();
  int repaints = 0;
  ViewerLeg leg;
  LegFixture() {
    leg.state = state;
    leg.config = &config;
    leg.repaint = [this] { ++repaints; };
  }
  ViewerPhase phase() {
    std::lock_guard lock(state->mutex);
    return state->state.phase;
  }
};

// While a return is being shown, the steps of the new leg stay hidden and only Inside replaces it.
// From the other phases listed here any step is shown, even one back from Inside to Searching.
TEST(ViewerRules, SetPhaseKeepsAReturnShownUntilInside) {
  struct Case {
    ViewerPhase current, next;
    bool replaced;
  };
  const Case cases[] = {
      {phase::Reconnecting{}, phase::Searching{}, false},
      {phase::Reconnecting{}, phase::Waiting{proto::Waiting::Customer}, false},
      {phase::HostRestarting{t0}, phase::Searching{}, false},
      {phase::Reconnecting{}, phase::Inside{}, true},
      {phase::HostRestarting{t0}, phase::Inside{}, true},
      {phase::Server{}, phase::Waiting{proto::Waiting::Device}, true},
      {phase::Waiting{}, phase::Searching{}, true},
      {phase::Searching{}, phase::Inside{}, true},
      {phase::Inside{}, phase::Searching{}, true},
  };
  for (const auto& c : cases) {
    LegFixture f;
    // Written directly and not through set_phase, so the repaint count is still 0 when the call
    // under test is made.
    f.state->state.phase = c.current;
    set_phase(f.leg, c.next);
    EXPECT_EQ(f.phase(), c.replaced ? c.next : c.current) << c.current.index() << c.next.index();
    // A phase that is held back must not cause a repaint either.
    EXPECT_EQ(f.repaints, c.replaced ? 1 : 0);
  }
}

TEST(ViewerRules, FeedbackWithoutPicturesOrPongs) {
  LegFixture f;
  f.leg.feedback_at = t0;
  f.leg.gaps_since_feedback = 3;
  f.leg.rtp_bytes = 12500;  // 100 kbit in 0.5 s
  auto fb = std::get<proto::to_host::Feedback>(make_feedback(f.leg, t0 + 500ms));
  // -1 stands for no measurement, as no picture has arrived and no pong has given a clock sample,
  // whereas a missing round trip is reported as 0.
  EXPECT_EQ(fb.wait_ms, -1);
  EXPECT_EQ(fb.trip_ms, -1);
  // Gaps count as frames too: no arrivals and 3 gaps give 3 here, and 4 arrivals without gaps give
  // 4 in the next test.
  EXPECT_EQ(fb.frames, 3u);
  EXPECT_EQ(fb.gaps, 3u);
  EXPECT_FLOAT_EQ(fb.kbps, 200);
  EXPECT_EQ(fb.rtt_ms, 0);
  // Each feedback covers the time since the one before, so the counters go back to zero and the
  // next interval starts at this instant.
  EXPECT_EQ(f.leg.gaps_since_feedback, 0u);
  EXPECT_EQ(f.leg.rtp_bytes, 0u);
  EXPECT_EQ(f.leg.feedback_at, t0 + 500ms);
}

TEST(ViewerRules, FeedbackTakesTheUpperMedianAndTheBestRoundTrip) {
  LegFixture f;
  f.leg.feedback_at = t0;
  // Sorted they are 1, 4, 7, 9; with an even count the upper of the two middle values is taken, 7.
  f.leg.arrival_delays = {9, 1, 4, 7};
  f.leg.clock_samples = {{30000, 5}, {12000, -3}, {20000, 0}};
  f.leg.last_rtt = 30;
  f.leg.min_rtt = 12;
  f.leg.rtp_bytes = 100;
  // At least 0.05 s: a feedback right after the previous one does not blow the rate up.
  auto fb = std::get<proto::to_host::Feedback>(make_feedback(f.leg, t0 + 1ms));
  EXPECT_EQ(fb.wait_ms, 7);
  // Half of the best round trip, 12 ms; the latest one, 30 ms, would have given 15.
  EXPECT_EQ(fb.trip_ms, 6);
  EXPECT_EQ(fb.frames, 4u);
  // 100 bytes are 0.8 kbit, and over the minimum of 0.05 s that is 16 kbit/s. Over the real 1 ms
  // it would be 800.
  EXPECT_FLOAT_EQ(fb.kbps, 16);
  EXPECT_EQ(fb.rtt_ms, 12);
  EXPECT_TRUE(f.leg.arrival_delays.empty());
  // The clock samples stay for later feedbacks, while the delays and the smallest round trip
  // belong to one interval and are cleared.
  EXPECT_EQ(f.leg.clock_samples.size(), 3u);
  EXPECT_FALSE(f.leg.min_rtt);
  auto again = std::get<proto::to_host::Feedback>(make_feedback(f.leg, t0 + 1s));
  EXPECT_EQ(again.rtt_ms, 30);  // min_rtt gone: the latest round trip
}

TEST(ViewerRules, ReportLinesNameThePathChanges) {
  LegFixture f;
  auto lines = path_report_lines(f.leg);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Conexión: buscando camino");
  // A time that is not known yet is shown as "-".
  EXPECT_EQ(lines[1], "Desde que el equipo acepta: conexión -, primera imagen -");
  f.leg.current_path = "B";
  f.leg.first_path = "A";
  f.leg.path_changes = 1;
  // 1234.567 ms, chosen to show that the report rounds to the nearest millisecond, 1235, and does
  // not cut off.
  f.leg.connect_time = 1234567us;
  f.leg.first_picture_time = 1500ms;
  lines = path_report_lines(f.leg);
  // The line about the entry path is added only after a change of path, so the times move from the
  // second place to the third.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Conexión: B");
  EXPECT_EQ(lines[1], "Al entrar: A; ha cambiado de camino 1 vez");
  EXPECT_EQ(lines[2], "Desde que el equipo acepta: conexión 1235 ms, primera imagen 1500 ms");
  f.leg.path_changes = 2;
  EXPECT_EQ(path_report_lines(f.leg)[1], "Al entrar: A; ha cambiado de camino 2 veces");
}

// A leg with real paths on loopback (no relays) and a WebRTC session without an answer.
struct PathsFixture : LegFixture {
  PathsFixture() {
    // Port 0 lets the system pick a free port; the real address is then read back for the paths.
    auto socket = UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(socket);
    auto local = *socket->local_address();
    PathsEnvironment env;
    // Names resolve to nothing, so the tests do no DNS lookups.
    env.resolve = [](const std::string&, std::uint16_t) { return std::vector<SocketAddress>{}; };
    leg.paths.emplace(
        Paths::open_paths(std::move(*socket), local, {}, true, RelayPolicy::none(), t0, env));
    leg.rtc = new_leg_rtc(Clock::now());
  }
  // The destination is left unspecified on purpose: deliver_datagram has to fill it in.
  MediaDatagram datagram(std::initializer_list<std::uint8_t> bytes) {
    return MediaDatagram{
        proto::Bytes(bytes), *SocketAddress::parse("127.0.0.1:9"), {}, Clock::now()};
  }
};

TEST(ViewerRules, ConnectivityChecksDoNotMoveTheSelectedPath) {
  PathsFixture f;
  const SocketAddress local = f.leg.paths->local_address;
  const SocketAddress peer = *SocketAddress::parse("127.0.0.1:9");
  // ICE sends its checks over several address pairs while it looks for one that works, so a STUN
  // packet says nothing about the pair in use. The DTLS record below travels on the chosen pair
  // and does set it.
  proto::Bytes stun = proto::stun_header(proto::stun_type::kBindingRequest, {});
  proto::set_stun_length(stun);
  send_outgoing(f.leg, rtc::Transmit{local, peer, stun}, Clock::now());
  EXPECT_FALSE(f.leg.selected_pair);
  const proto::Bytes dtls = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  send_outgoing(f.leg, rtc::Transmit{local, peer, dtls}, Clock::now());
  ASSERT_TRUE(f.leg.selected_pair);
  EXPECT_EQ(*f.leg.selected_pair, std::pair(local, peer));
}

TEST(ViewerRules, DeliveredDatagramsAreCountedByTheirFirstTwoBytes) {
  PathsFixture f;
  // Every datagram with its first bytes adds to all_bytes, whatever it is, but only RTP adds to
  // rtp_bytes, from which the feedback's rate is worked out.
  EXPECT_FALSE(deliver_datagram(f.leg, f.datagram({0x80, 0x60})));  // 2 bytes: not RTP
  EXPECT_EQ(f.leg.all_bytes, 2u);
  EXPECT_EQ(f.leg.rtp_bytes, 0u);
  EXPECT_FALSE(deliver_datagram(f.leg, f.datagram({0x80, 0xC8, 0})));  // RTCP sender report
  EXPECT_EQ(f.leg.rtp_bytes, 0u);
  EXPECT_FALSE(deliver_datagram(f.leg, f.datagram({0x80, 0x60, 0, 0})));
  EXPECT_EQ(f.leg.rtp_bytes, 4u);
  // The top two bits are the version: 0x80 has 10, version 2, and 0xC0 has 11, version 3.
  EXPECT_FALSE(deliver_datagram(f.leg, f.datagram({0xC0, 0x60, 0})));  // not version 2
  EXPECT_EQ(f.leg.rtp_bytes, 4u);
  // 2 + 3 + 4 + 3 bytes. All four datagrams are also held, RTP or not, because the session has no
  // answer yet.
  EXPECT_EQ(f.leg.all_bytes, 12u);
  EXPECT_EQ(f.leg.held_datagrams.size(), 4u);
  // An unspecified destination is the paths' local address.
  EXPECT_EQ(f.leg.held_datagrams.back().destination, f.leg.paths->local_address);
  EXPECT_FALSE(deliver_datagram(f.leg, std::nullopt));
  EXPECT_EQ(f.leg.all_bytes, 12u);
}

TEST(ViewerRules, AtMostSixtyFourDatagramsAreHeldBeforeTheAnswer) {
  PathsFixture f;
  for (std::uint8_t i = 0; i < 70; ++i)
    EXPECT_FALSE(deliver_datagram(f.leg, f.datagram({0x80, 0x60, i})));
  ASSERT_EQ(f.leg.held_datagrams.size(), kMaxHeldDatagrams);
  // The third byte numbers the datagrams. Those kept are 0 to 63, so when the store is full the
  // newcomers are dropped and the oldest stay.
  EXPECT_EQ(f.leg.held_datagrams.front().data[2], 0);
  EXPECT_EQ(f.leg.held_datagrams.back().data[2], 63);
  // 70 datagrams of 3 bytes, including the 6 that were not held.
  EXPECT_EQ(f.leg.all_bytes, 210u);  // counted all the same
}

TEST(ViewerRules, ACutLegNeitherCountsNorHolds) {
  PathsFixture f;
  f.leg.cut = true;
  EXPECT_FALSE(deliver_datagram(f.leg, f.datagram({0x80, 0x60, 0})));
  EXPECT_EQ(f.leg.all_bytes, 0u);
  EXPECT_TRUE(f.leg.held_datagrams.empty());
  // A leg without paths behaves like a cut one. The other fixture only lends its helper to build
  // the datagram.
  LegFixture without_paths;
  EXPECT_FALSE(deliver_datagram(without_paths.leg, f.datagram({0x80, 0x60, 0})));
  EXPECT_EQ(without_paths.leg.all_bytes, 0u);
}

TEST(ViewerRules, ControlMessagesBeforeTheChannelOpensAreLostWithoutANumber) {
  PathsFixture f;
  send_control(f.leg, proto::to_host::KeyFrame{});
  // A message that is not sent uses up no number, so the counter stays where it was.
  EXPECT_EQ(f.leg.send_counter, 0u);
  f.leg.control_channel = 0;  // known to the leg, not open in the session
  send_control(f.leg, proto::to_host::KeyFrame{});
  EXPECT_EQ(f.leg.send_counter, 0u);
}

TEST(ViewerRules, APathSearchWithoutAnOfferBindsNothing) {
  LegFixture f;
  ViewerSender none;
  // This leg has no WebRTC session to make an offer from. The call fails before it changes
  // anything: no paths are opened and the number 7 is not stored.
  EXPECT_FALSE(start_path_search(f.leg, 7, {}, none));
  EXPECT_FALSE(f.leg.paths);
  EXPECT_EQ(f.leg.leg, 0u);
}

}  // namespace
}  // namespace tarvix::core::viewer
