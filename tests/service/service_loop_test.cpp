// The service's loop on its own: launching and watching the agent, following the console,
// the restart hold, stopping; with the test's clock, console and agents, and the real named
// objects in a machine folder of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "desktop/service/objects.hpp"
#include "desktop/service/return_list.hpp"
#include "desktop/service/service.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;
using testing::EnvScope;
using testing::TempDir;

// What became of one agent; the test sets its exit code to end it.
struct AgentRecord {
  // Empty while the agent runs. Once it holds a value, FakeAgent::wait reports the agent as ended
  // with that code.
  std::optional<int> code;
  bool terminated = false;
};

// An agent that ends on the stop event, or never by itself; or when the test says.
struct FakeAgent final : AgentProcess {
  // A WhenStopped agent answers the stop event with code 0. A Never agent ignores the event and
  // runs until terminate() or the test gives it a code.
  enum class Ends { WhenStopped, Never };
  FakeAgent(Ends ends, os::NamedEvent* stop, std::shared_ptr<AgentRecord> record)
      : ends_(ends), stop_(stop), record_(std::move(record)) {}
  // Only a WhenStopped agent without a code spends the limit, blocked on the stop event. A Never
  // agent answers at once, so no test has to sit out a real grace period.
  std::optional<int> wait(std::chrono::milliseconds limit) override {
    if (!record_->code && ends_ == Ends::WhenStopped && stop_->wait(limit)) record_->code = 0;
    return record_->code;
  }
  void terminate() override {
    record_->terminated = true;
    record_->code = 137;
  }
  Ends ends_;
  // Not owned: it points into the fixture's agent_stop_, which is declared before loop_ and so
  // outlives the agents the loop holds.
  os::NamedEvent* stop_;
  // Shared with the fixture, so a test can still read how an agent ended after the loop has let go
  // of it.
  std::shared_ptr<AgentRecord> record_;
};

// Drives a real ServiceLoop through ports that the fields below feed: a test sets console_,
// failures_ or ends_, calls round() with an instant, then reads launched_in_, agent_ and logged().
class ServiceLoopTest : public ::testing::Test {
 protected:
  // The order matters: ProgramData must name the temporary folder before the objects are made
  // there, and the stop event can be opened by name only once it exists.
  void SetUp() override {
    env_.set("ProgramData", dir_.path().string());
    objects_ = create_service_objects([this](std::string_view t) { log_.emplace_back(t); });
    // The agent's own end of the stop event, as it opens it.
    agent_stop_ = std::move(*os::NamedEvent::open(kStopEvent));
    ServicePorts ports;
    // Gives three different answers: an error when the console cannot be asked, an empty optional
    // when there is no screen, and otherwise the session to launch in.
    ports.console = [this]() -> std::expected<std::optional<ConsoleSpot>, std::string> {
      if (console_failure_) return std::unexpected(*console_failure_);
      return console_;
    };
    ports.launch =
        [this](
            const ConsoleSpot& spot) -> std::expected<std::unique_ptr<AgentProcess>, std::string> {
      // Noted before failures_ is looked at, so launched_in_ counts refused attempts as well as
      // agents that started.
      launched_in_.push_back(spot.session);
      // The stop event is never left set for a new agent.
      stale_stop_.push_back(agent_stop_->wait(0ms));
      // Each attempt uses up one queued failure; with the queue empty, launches succeed.
      if (!failures_.empty()) {
        auto f = failures_.front();
        failures_.pop_front();
        return std::unexpected(f);
      }
      // A fresh record for each launch, so a test that kept the earlier pointer can tell the old
      // agent from the new one.
      agent_ = std::make_shared<AgentRecord>();
      // ends_ is read here, at the launch; changing it later does not affect an agent already
      // running.
      return std::make_unique<FakeAgent>(ends_, &*agent_stop_, agent_);
    };
    ports.secure_attention = [] { return os::SecureAttention::NoLibrary; };
    ports.log = [this](std::string_view t) { log_.emplace_back(t); };
    // The real update steps, with just the put replaced below.
    ports.update = update_steps();
    // The put itself is the updater's (tested there); here it fails, as a full disk would.
    ports.update.put_new_version = [](bool) -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("no se puede poner la versión nueva: disco lleno"));
    };
    loop_.emplace(std::move(ports), objects_, false, start_);
  }
  // Runs before the fixture's members are destroyed, so ProgramData still names the temporary
  // folder while the objects are removed.
  void TearDown() override { remove_service_objects(); }
  // The instant is an offset from start_, not from the round before, and no real time passes. The
  // result is true while the service goes on and false once it has stopped.
  bool round(std::chrono::milliseconds at, ServiceSignals signals = {}) {
    return loop_->round(signals, start_ + at);
  }
  // Takes the log away as it reads it, so each check sees only the lines since the last one. The
  // clear() is there because a moved-from vector has no guaranteed content.
  std::vector<std::string> logged() {
    auto out = std::move(log_);
    log_.clear();
    return out;
  }

  EnvScope env_;
  TempDir dir_;
  ServiceObjects objects_;
  std::optional<os::NamedEvent> agent_stop_;
  Instant start_ = Clock::now();
  std::optional<ConsoleSpot> console_ = ConsoleSpot{"2", ":5", {"DISPLAY=:5"}};
  std::optional<std::string> console_failure_;
  std::deque<std::string> failures_;
  FakeAgent::Ends ends_ = FakeAgent::Ends::WhenStopped;
  std::shared_ptr<AgentRecord> agent_;
  std::vector<std::string> launched_in_;
  std::vector<bool> stale_stop_;
  std::vector<std::string> log_;
  // Declared last and so destroyed first: its ports capture the fixture and write to the members
  // above.
  std::optional<ServiceLoop> loop_;
};

// The end is noticed in the round at 5000 ms and the two seconds count from there: 6999 ms is
// still too early, 7000 ms launches.
TEST_F(ServiceLoopTest, TheAgentIsLaunchedAtOnceAndAgainTwoSecondsAfterItEnds) {
  EXPECT_TRUE(logged().empty());  // every object was made
  ASSERT_TRUE(round(1000ms));
  EXPECT_EQ(logged(), std::vector<std::string>{"agente lanzado en la sesión 2"});
  agent_->code = 9;
  ASSERT_TRUE(round(5000ms));
  EXPECT_EQ(logged(), std::vector<std::string>{"el agente ha terminado con el código 9"});
  ASSERT_TRUE(round(6999ms));
  EXPECT_EQ(launched_in_.size(), 1u);
  ASSERT_TRUE(round(7000ms));
  EXPECT_EQ(launched_in_.size(), 2u);
  EXPECT_EQ(stale_stop_, (std::vector<bool>{false, false}));
}

// Attempts fall at 0, 3000 and 6000 ms, while 2999 ms is one short. Three attempts give two log
// lines, because the second failure repeats the first text.
TEST_F(ServiceLoopTest, AFailingLaunchIsRetriedEveryThreeSecondsAndEachNewTextLoggedOnce) {
  failures_ = {"no se lanza el agente: a", "no se lanza el agente: a", "no se lanza el agente: b"};
  ASSERT_TRUE(round(0ms));
  ASSERT_TRUE(round(2999ms));
  ASSERT_TRUE(round(3000ms));
  ASSERT_TRUE(round(6000ms));
  EXPECT_EQ(launched_in_.size(), 3u);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"no se lanza el agente: a", "no se lanza el agente: b"}));
  // The queue is empty by now, so this launch succeeds. The agent's end is seen at 9500 ms, which
  // puts the next attempt at 11500 ms, two seconds later and not three.
  ASSERT_TRUE(round(9000ms));
  agent_->code = 1;
  ASSERT_TRUE(round(9500ms));
  failures_ = {"no se lanza el agente: b"};
  ASSERT_TRUE(round(11500ms));
  // After a success the same failure is news again.
  EXPECT_EQ(logged(), (std::vector<std::string>{"agente lanzado en la sesión 2",
                                                "el agente ha terminado con el código 1",
                                                "no se lanza el agente: b"}));
}

TEST_F(ServiceLoopTest, NoAgentWithoutAScreenAndOneThatStaysWhileTheConsoleCannotBeAsked) {
  console_.reset();
  ASSERT_TRUE(round(0ms));
  ASSERT_TRUE(round(3000ms));
  ASSERT_TRUE(round(6000ms));
  EXPECT_TRUE(launched_in_.empty());
  // Said once, not at every look.
  EXPECT_EQ(logged(), std::vector<std::string>{std::string(kNoConsoleDisplay)});
  console_ = ConsoleSpot{"2", ":5", {"DISPLAY=:5"}};
  ASSERT_TRUE(round(7000ms));
  // An error is not the same as no screen: the loop does not know that the session changed, so it
  // leaves the running agent alone.
  console_failure_ = "no se puede preguntar a logind: x";
  ASSERT_TRUE(round(8000ms));
  EXPECT_FALSE(agent_->terminated);
  EXPECT_EQ(launched_in_.size(), 1u);
}

TEST_F(ServiceLoopTest, TheAgentFollowsTheConsoleToAnotherSession) {
  ASSERT_TRUE(round(0ms));
  auto first = agent_;
  // Drops the first launch's line, so the check below holds only what the move logs.
  logged();
  console_ = ConsoleSpot{"5", ":7", {"DISPLAY=:7", "XDG_SESSION_ID=5"}};
  // One round both ends the old agent and launches the new one, without the two-second pause. The
  // old one is ended by terminate(), though it would have heeded the stop event.
  ASSERT_TRUE(round(1000ms));
  EXPECT_NE(agent_, first);
  EXPECT_TRUE(first->terminated);
  EXPECT_EQ(launched_in_, (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"la pantalla ha pasado a la sesión 5: se para el agente de "
                                      "la anterior",
                                      "agente lanzado en la sesión 5"}));
}

TEST_F(ServiceLoopTest, ARestartHoldsTheAgentBackFor180Seconds) {
  ASSERT_TRUE(round(0ms));
  ServiceSignals restart;
  restart.restart = true;
  // The signal is given in this round alone and the loop remembers it. The hold runs from here,
  // 1000 + 180000 = 181000 ms; without it the agent that ends at 2000 ms would be replaced at 4000
  // ms.
  ASSERT_TRUE(round(1000ms, restart));
  // The restart ends the running agent, not the service.
  EXPECT_FALSE(agent_->terminated);
  agent_->code = 0;
  ASSERT_TRUE(round(2000ms));
  ASSERT_TRUE(round(180999ms));
  EXPECT_EQ(launched_in_.size(), 1u);
  ASSERT_TRUE(round(181000ms));
  EXPECT_EQ(launched_in_.size(), 2u);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "agente lanzado en la sesión 2",
                          "el equipo se reinicia: no se lanza otro agente hasta que vuelva",
                          "el agente ha terminado con el código 0",
                          "el equipo no se ha reiniciado: se vuelve a lanzar el agente",
                          "agente lanzado en la sesión 2"}));
}

TEST_F(ServiceLoopTest, CtrlAltDelAndANewVersionAreLoggedAndTheAgentGoesOn) {
  ASSERT_TRUE(round(0ms));
  ServiceSignals sas;
  sas.sas = true;
  ASSERT_TRUE(round(1000ms, sas));
  ServiceSignals update;
  update.update = true;
  // Everything happens in this round: the stop event ends the agent, the put fails, and an agent
  // is launched again without the two-second pause.
  ASSERT_TRUE(round(2000ms, update));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "agente lanzado en la sesión 2", "Ctrl+Alt+Supr: este Windows no tiene sas.dll",
                "hay una versión nueva lista y nadie dentro: se para el agente para ponerla",
                "no se pone la versión nueva: no se puede poner la versión nueva: disco lleno",
                "agente lanzado en la sesión 2"}));
  // The agent was asked to stop, and ended on its own.
  EXPECT_EQ(launched_in_.size(), 2u);
}

TEST_F(ServiceLoopTest, AStopAsksTheAgentThenEndsAnAgentThatDoesNotListen) {
  struct Case {
    const char* name;
    FakeAgent::Ends ends;
    bool terminated;
  } cases[] = {{"an agent that hears the stop event", FakeAgent::Ends::WhenStopped, false},
               {"an agent that does not", FakeAgent::Ends::Never, true}};
  // Both cases use the same loop, so the second also shows that a stopped loop launches again when
  // it is given another round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ends_ = c.ends;
    ASSERT_TRUE(round(0ms));
    auto agent = agent_;
    ServiceSignals stop;
    stop.stop = true;
    EXPECT_FALSE(round(1000ms, stop));
    EXPECT_EQ(agent->terminated, c.terminated);
    EXPECT_FALSE(loop_->agent_running());
    // Cleared by hand, so that the next case's agent does not start with a stop already signalled.
    objects_.stop->reset();
  }
}

TEST_F(ServiceLoopTest, TheWaitWakesForTheEventsAndTheAgentsEnd) {
  std::atomic<bool> stop{false};
  auto quiet = loop_->wait(stop, 100ms);
  EXPECT_FALSE(quiet.stop || quiet.sas || quiet.restart || quiet.update);
  // Opened by name, as another process would do it, and not taken from the loop's own objects.
  auto sas = os::NamedEvent::open(kSasEvent);
  ASSERT_TRUE(sas);
  ASSERT_TRUE(sas->set());
  auto started = Clock::now();
  auto fired = loop_->wait(stop, 5000ms);
  EXPECT_TRUE(fired.sas);
  // Far below the 5000 ms limit, so it was the event that ended the wait and not the timeout.
  EXPECT_LT(Clock::now() - started, 1000ms);
  ASSERT_TRUE(round(0ms));
  // Writing the code signals nothing, so the loop can learn of this end only by asking the agent's
  // wait() while it waits itself.
  agent_->code = 3;
  started = Clock::now();
  (void)loop_->wait(stop, 5000ms);
  EXPECT_LT(Clock::now() - started, 1000ms);
  stop = true;
  EXPECT_TRUE(loop_->wait(stop, 5000ms).stop);
}

// What a service before left in the objects (a stop still signalled, a return list) is gone
// when the next one starts, and the uninstall's removal leaves none to open.
TEST(ServiceObjects, EachStartMakesThemNewAndTheirRemovalLeavesNone) {
  EnvScope env;
  TempDir dir;
  env.set("ProgramData", dir.path().string());
  {
    // In a scope of its own, so these handles are closed before the second start makes the objects
    // again.
    auto before = create_service_objects([](std::string_view) {});
    ASSERT_TRUE(before.stop && before.returns && before.keys);
    ASSERT_TRUE(before.stop->set());
    // Any value but zero would do: the checks after the second start expect zeros, so a mapping
    // that was kept would show.
    before.returns->data()[0] = 7;
    before.keys->data()[0] = 1;
  }
  auto again = create_service_objects([](std::string_view) {});
  ASSERT_TRUE(again.stop && again.returns && again.keys);
  EXPECT_FALSE(again.stop->wait(0ms));
  EXPECT_EQ(again.returns->data()[0], 0);
  EXPECT_EQ(again.keys->data()[0], 0);
  remove_service_objects();
  // Opening by name must fail even though "again" still holds its own handles.
  for (auto name : {kSasEvent, kStopEvent, kRestartEvent, kUpdateEvent})
    EXPECT_FALSE(os::NamedEvent::open(name)) << name;
  EXPECT_FALSE(os::SharedMemory::open(kKeysMapping, kKeysMappingSize));
  EXPECT_FALSE(os::SharedMemory::open(kReturnListMapping, 4096));
}

// A refused option takes its value with it: "100,200" and "5" appear neither in passed nor in
// refused. A word without dashes is refused by itself, and --sin-firma is both passed on and
// reported in unsigned_ok.
TEST(ServiceArguments, OnlyTheOptionsOfAnInstalledComputerReachTheAgent) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> passed;
    std::vector<std::string> refused;
    bool unsigned_ok;
  } cases[] = {
      {{}, {}, {}, false},
      {{"--servidor", "wss://x:1", "--clave-servidor", "1:abc", "--sin-firma"},
       {"--servidor", "wss://x:1", "--clave-servidor", "1:abc", "--sin-firma"},
       {},
       true},
      {{"suelto", "--aceptar", "--red-lenta", "100,200", "--relay", "tls", "--echar-tras", "5",
        "--sin-directa", "--equipo-inventado"},
       {"--relay", "tls", "--sin-directa"},
       {"suelto", "--aceptar", "--red-lenta", "--echar-tras", "--equipo-inventado"},
       false},
  };
  for (const auto& c : cases) {
    auto got = agent_arguments(c.args);
    EXPECT_EQ(got.passed, c.passed);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.unsigned_ok, c.unsigned_ok);
  }
}

}  // namespace
}  // namespace tarvix::desktop::service
