// Ending a technician: the end message, the grace, what it holds released, the return window
// and join requests that nobody is left to answer.
#include "core/host/ending.hpp"

#include <gtest/gtest.h>

#include "core/data/enrolment.hpp"
#include "core/host/admission.hpp"
#include "tests/support/child.hpp"
#include "tests/support/host2_bench.hpp"
#include "tests/support/host2_log.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
namespace to_host = proto::to_host;

// A host state with no thread and no link: the tests call its functions directly and pass times
// counted from t0, so nothing has to be waited for. The order of the members matters, since they
// are initialised in the order they are declared: new_host_state uses the record, the channel and
// t0, and its event sink writes to events. The sink holds this, so a Bench has to stay where it
// was built.
struct Bench {
  testing::PlatformRecord record;
  std::vector<HostEvent> events;
  std::pair<HostSender, HostReceiver> channel = make_channel<HostInbox>();
  Instant t0 = Clock::now();
  HostState state;
  Bench()
      : state(new_host_state(
            {}, testing::recording_platform(record),
            [this](HostEvent e) { events.push_back(std::move(e)); }, channel.first, t0)) {
    // Filled in by hand, since the tests need the position of the monitor a technician watches.
    state.monitors = state.platform->factory->monitors();
  }
  void add(std::uint64_t leg, std::int64_t uid, std::string name, bool inside = true,
           proto::AcceptedBy by = proto::AcceptedBy::customer()) {
    state.viewers.push_back(testing::loose_peer(leg, uid, std::move(name), inside, t0, by));
  }
  // A request is told apart by its leg: 100 gives the name P100 and the user 1100. by_technicians
  // says who is being asked, the technicians inside or, when false, the person at the computer.
  void join_request(std::uint64_t leg, bool by_technicians, Instant deadline) {
    PendingLeg p;
    p.ticket = testing::test_ticket(static_cast<std::int64_t>(leg) + 1000, fmt::format("P{}", leg));
    p.deadline = deadline;
    p.leg = leg;
    p.by_technicians = by_technicians;
    state.pending.push_back(p);
  }
  // Picks the prompts out of the events, in the order they were shown.
  std::vector<host_event::Prompt> prompts() const {
    std::vector<host_event::Prompt> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<host_event::Prompt>(&e)) out.push_back(*p);
    return out;
  }
};

TEST(EndingTechnician, ReleasesHeldKeysThenButtonsOnItsMonitor) {
  Bench b;
  b.add(5, 42, "Ana");
  b.state.viewers[0].monitor = 1;
  // One key and one button are left held, as when a technician goes in the middle of a drag with a
  // key down. Unless the host lets go of them, they would stay pressed for the person at the
  // computer.
  b.state.viewers[0].keys_down = {16};
  b.state.viewers[0].buttons_down = {1};
  end_viewer(b.state, b.state.viewers[0].leg, "cut_by_customer", false, b.t0);
  const auto& injected = b.record.input->injected;
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].first, proto::ToHost(to_host::Key{16, false}));
  EXPECT_EQ(injected[1].first, proto::ToHost(to_host::MouseButton{1, false}));
  ASSERT_TRUE(injected[0].second);
  // The releases are injected with the monitor Ana watched, whose left edge is at 1920, and not
  // with the first one at 0.
  EXPECT_EQ(injected[0].second->x, 1920);
  EXPECT_TRUE(b.state.viewers[0].keys_down.empty());
  EXPECT_TRUE(b.state.viewers[0].buttons_down.empty());
  // The technician is not removed yet: the entry stays for a grace of 250 ms.
  EXPECT_EQ(b.state.viewers[0].ending_at, b.t0 + 250ms);
}

TEST(EndingTechnician, OnceOnlyWithTheFirstReason) {
  testing::LogCapture log;
  Bench b;
  b.add(5, 42, "Ana");
  end_viewer(b.state, b.state.viewers[0].leg, "lost", true, b.t0);
  // The second call differs in reason, permission to return and time, so any trace of it would
  // show: a second line in the log, another return entry or an end 10 ms later.
  end_viewer(b.state, b.state.viewers[0].leg, "cut_by_customer", false, b.t0 + 10ms);
  EXPECT_EQ(log.count("Ana sale:"), 1u);
  EXPECT_TRUE(log.has("Ana sale: lost"));
  EXPECT_EQ(b.state.viewers[0].ending_at, b.t0 + 250ms);
  ASSERT_EQ(b.state.returning.size(), 1u);
}

TEST(EndingTechnician, ReturnWindowOnlyWhenAllowedAndControlHadOpened) {
  struct Case {
    const char* reason;
    bool may_return, inside, returns;
  };
  // The first two rows differ only in whether control had opened, the first and third in whether
  // the return is allowed. Both are needed for an entry.
  const std::vector<Case> cases = {
      {"lost", true, true, true},
      {"lost", true, false, false},  // never got as far as "control"
      {"viewer_left", false, true, false},
      {"failed", false, false, false},
  };
  for (const Case& c : cases) {
    Bench b;
    b.add(5, 42, "Ana", c.inside, proto::AcceptedBy::technician(9));
    // One marked byte is enough to see that the key is carried over into the return entry.
    b.state.viewers[0].resume_key[0] = 0xAB;
    end_viewer(b.state, b.state.viewers[0].leg, c.reason, c.may_return, b.t0);
    ASSERT_EQ(b.state.returning.size(), c.returns ? 1u : 0u) << c.reason;
    if (!c.returns) continue;
    const ReturningTechnician& back = b.state.returning[0];
    EXPECT_EQ(back.uid, 42u);
    // The window runs for 60 s from the end itself, not from the end of the grace.
    EXPECT_EQ(back.until, b.t0 + 60s);
    EXPECT_EQ(back.resume_key[0], 0xAB);
    EXPECT_EQ(back.accepted_by, proto::AcceptedBy::technician(9));
  }
}

TEST(EndingTechnician, LastTechnicianLeavingTurnsTheFirstJoinRequestIntoThePrompt) {
  Bench b;
  b.add(5, 42, "Ana");
  b.join_request(100, true, b.t0 + 40s);
  b.join_request(101, true, b.t0 + 50s);
  // Ends 10 s after t0, so request 100, whose deadline is at 40 s, has 30 s left. The prompt shows
  // those 30 s: the request keeps its deadline when it changes hands.
  end_viewer(b.state, b.state.viewers[0].leg, "viewer_left", false, b.t0 + 10s);
  // One prompt can be open at a time, so request 101 is turned away although its deadline was
  // still 50 s from t0.
  ASSERT_EQ(b.state.pending.size(), 1u);
  EXPECT_EQ(b.state.pending[0].leg, 100u);
  EXPECT_FALSE(b.state.pending[0].by_technicians);
  const auto prompts = b.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].guest.leg, 100u);
  EXPECT_EQ(prompts[0].seconds, 30u);
  EXPECT_EQ(prompts[0].guest.name, "P100");
}

TEST(EndingTechnician, JoinRequestIsBusyWhenAPromptIsAlreadyOpen) {
  Bench b;
  b.add(5, 42, "Ana");
  // This request is already put to the person at the computer, so there is no place for a second
  // prompt when the last technician leaves.
  b.join_request(100, false, b.t0 + 40s);
  b.join_request(101, true, b.t0 + 50s);
  end_viewer(b.state, b.state.viewers[0].leg, "viewer_left", false, b.t0);
  ASSERT_EQ(b.state.pending.size(), 1u);
  EXPECT_EQ(b.state.pending[0].leg, 100u);
  // The prompt that was open stays as it is and is not announced again.
  EXPECT_TRUE(b.prompts().empty());
}

TEST(EndingTechnician, JoinRequestsWaitWhileAnotherTechnicianIsInside) {
  Bench b;
  b.add(5, 42, "Ana");
  b.add(6, 43, "Luis");
  b.join_request(100, true, b.t0 + 40s);
  end_viewer(b.state, b.state.viewers[0].leg, "viewer_left", false, b.t0);
  ASSERT_EQ(b.state.pending.size(), 1u);
  EXPECT_TRUE(b.state.pending[0].by_technicians);
  // The last event is the new list of guests. Ana is already missing from it, although her entry
  // lives on in the state during the grace.
  const auto guests = std::get_if<host_event::Guests>(&b.events.back());
  ASSERT_TRUE(guests);
  ASSERT_EQ(guests->guests.size(), 1u);
  EXPECT_EQ(guests->guests[0].name, "Luis");
}

// After its grace the technician's session says goodbye and is kept, driven by the loop, until
// that is over; one whose technician has gone silent is dropped at the session's one-second
// limit, not sooner and not later.
TEST(EndingTechnician, KeptThroughItsSessionsGoodbyeAndDroppedAtTheLimitWhenNobodyAnswers) {
  testing::ConnectedBench b;
  ASSERT_TRUE(b.open());
  ASSERT_FALSE(b.state.paths) << "nothing the host sends reaches the technician now";
  const Instant t0 = Clock::now();
  end_viewer(b.state, 5, "cut_by_customer", false, t0);
  // The first pass at the end of the grace starts the goodbye instead of removing the technician.
  const Instant deadline = host_loop_timers(b.state, t0 + 250ms);
  ASSERT_EQ(b.state.viewers.size(), 1u) << "dropped before its goodbye was over";
  EXPECT_TRUE(b.peer().rtc->closing());
  EXPECT_LE(deadline, t0 + 250ms + 1s) << "the loop wakes for the closing session";
  Instant t = t0 + 250ms;
  // Time is simulated in steps of 20 ms, so the second costs no real waiting. The session gets
  // each instant through handle_timeout, as it has no clock of its own here; the 5 s bound ends
  // the loop if the technician is never dropped.
  while (!b.state.viewers.empty() && t - t0 < 5s) {
    t += 20ms;
    (void)host_loop_timers(b.state, t);
    for (HostPeer& peer : b.state.viewers) peer.rtc->handle_timeout(t);
  }
  EXPECT_TRUE(b.state.viewers.empty());
  EXPECT_GE(t - t0, 250ms + 1s);
  // The margin of 40 ms is two steps: one to reach the limit and one for the pass that notices it.
  EXPECT_LE(t - t0, 250ms + 1s + 40ms);
}

TEST(EndingTechnician, UnattendedTechniciansGoWhenUnattendedAccessIsRemoved) {
  testing::LogCapture log;
  Bench b;
  b.add(5, 42, "Ana", true, proto::AcceptedBy::permission());
  b.add(6, 43, "Luis", true, proto::AcceptedBy::customer());
  end_unattended_technicians(b.state, b.t0);
  EXPECT_TRUE(b.state.viewers[0].ending());
  EXPECT_FALSE(b.state.viewers[1].ending());
  EXPECT_TRUE(log.has("Ana sale: unenrolled"));
  // Losing unattended access also closes the way back, so no return entry may be left.
  EXPECT_TRUE(b.state.returning.empty());
}

TEST(EndingTechnician, RemovingTheEnrolmentFileEndsWhoCameInByPermission) {
  testing::LogCapture log;
  testing::TempDir folder;
  ASSERT_TRUE(write_enrolment(folder.path(), Enrolment{7, "Soporte", "", 1}));
  testing::PlatformRecord record;
  auto channel = make_channel<HostInbox>();
  HostConfig config;
  config.enrolment_folder = folder.path();
  const auto t0 = Clock::now();
  // Only the state and the log are looked at here, so no event sink is given.
  HostState state = new_host_state(std::move(config), testing::recording_platform(record), nullptr,
                                   channel.first, t0);
  ASSERT_TRUE(state.enrolment);
  state.viewers.push_back(
      testing::loose_peer(5, 42, "Ana", true, t0, proto::AcceptedBy::permission()));
  state.viewers.push_back(testing::loose_peer(6, 43, "Luis", true, t0));
  // With the file still in place a refresh changes nothing; this rules out that the refresh itself
  // ends Ana.
  refresh_enrolment(state);
  EXPECT_FALSE(state.viewers[0].ending());
  ASSERT_TRUE(remove_enrolment(folder.path()));
  refresh_enrolment(state);
  EXPECT_TRUE(state.viewers[0].ending());
  EXPECT_FALSE(state.viewers[1].ending());
  EXPECT_TRUE(log.has("un administrador de este equipo ha quitado el acceso sin aceptar"));
  EXPECT_TRUE(log.has("Ana sale: unenrolled"));
}

}  // namespace
}  // namespace tarvix::core::host
