// The agent's loop on its own: what a new window is told, when the user's window is opened,
// what goes to the host, and how the agent ends. Its clock, host and windows are the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "desktop/json_forms.hpp"
#include "desktop/service/agent.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;
using core::host::Guest;
using core::host::HostCommand;
using core::host::HostEvent;
namespace host_event = core::host::host_event;
namespace host_command = core::host::host_command;

// The uid is made from the leg so that each guest's JSON can be foretold: leg 7 gives uid 47.
// Organisation, vdev and both flags are the same for all.
Guest guest(std::uint64_t leg, std::string name) {
  return Guest{leg, 40 + leg, std::move(name), "Soporte", 123456789, false, false};
}

// The loop's ports write into the members below, so a test feeds messages in and then reads what
// came out. The ports hold this fixture's address. loop_ is declared after the members they use,
// so it is destroyed before them.
class AgentLoopTest : public ::testing::Test {
 protected:
  AgentLoopTest() { make_loop(false); }

  // Replaces any earlier loop. What the old one recorded, the clock and the window receivers carry
  // over, so a test that calls this again does not start with empty records.
  void make_loop(bool auto_accept) {
    AgentPorts ports;
    ports.to_host = [this](HostCommand c) { to_host_.push_back(serialize_host_command(c)); };
    ports.open_window = [this](bool tray) { openings_.push_back(tray); };
    // Read at each call, as now_ is, so a test can change the answer halfway through.
    ports.user_signed_in = [this] { return signed_in_; };
    ports.confirm_trial = [this] { ++confirmations_; };
    ports.now = [this] { return now_; };
    ports.log = [this](std::string_view text) { log_.emplace_back(text); };
    loop_.emplace(std::move(ports), auto_accept,
                  new_updater("", false, [](UpdateWork) { return false; }),
                  core::host::HostSender());
  }

  // An empty result from handle means that the agent goes on. An event that ends it must therefore
  // be given to loop_->handle directly, as the fatal Offline is.
  void host(HostEvent e) { EXPECT_FALSE(loop_->handle(agent_message::HostSessionEvent{e})); }

  // Connects window `number` and gives what it was sent on connecting.
  std::vector<std::string> connect(std::uint64_t number) {
    auto [sender, lines] = make_window_lines(nullptr);
    // The receiving end is kept here under the window's number, and a number used again replaces
    // the earlier receiver.
    windows_.insert_or_assign(number, std::move(lines));
    EXPECT_FALSE(loop_->handle(
        agent_message::WindowConnected{number, std::make_shared<WindowSender>(std::move(sender))}));
    return drain(number);
  }
  // What window `number` was sent since the last look.
  std::vector<std::string> drain(std::uint64_t number) {
    // Takes the lines out as it reads them, so a second call gives only newer ones. A number that
    // was never connected throws from at().
    std::vector<std::string> out;
    while (auto line = windows_.at(number).try_next()) out.push_back(*line);
    return out;
  }

  std::vector<std::string> to_host_;
  std::vector<bool> openings_;
  bool signed_in_ = true;
  int confirmations_ = 0;
  // Time stands still until a test adds to it, which makes the seconds left and the ten-second
  // limit exact.
  AgentInstant now_ = AgentInstant() + 1000s;
  std::vector<std::string> log_;
  std::optional<AgentLoop> loop_;
  std::map<std::uint64_t, WindowLineReceiver> windows_;
};

TEST_F(AgentLoopTest, ANewWindowHearsTheLinkTheEnrolmentThePromptsWithTheirTimeLeftAndWhoIsInside) {
  // Before the host is online: only who is inside (nobody).
  EXPECT_EQ(connect(1), std::vector<std::string>{"{\"Guests\":[]}"});

  host(host_event::Online{123456789, "", "", ""});
  EXPECT_EQ(log_.back(), "ID de este equipo: 123 456 789");
  EXPECT_EQ(confirmations_, 1);
  host(host_event::Offline{"", "sin red", false});
  host(host_event::Enrolment{std::nullopt, std::string("expired_code")});
  host(host_event::Prompt{guest(7, "Ana"), 60});
  host(host_event::Prompt{guest(7, "Ana"), 60});  // the same leg again: still one
  host(host_event::Prompt{guest(8, "Luis"), 10});
  host(host_event::Guests{{guest(3, "Eva")}});
  // Legs 7 and 8 are pending. The repeated prompt adds no entry, yet it is still forwarded: it is
  // one of the seven lines that the first window gets for seven events.
  EXPECT_EQ(loop_->pending_prompts().size(), 2u);
  // The first window heard all of it as it came.
  EXPECT_EQ(drain(1).size(), 7u);

  // Of 60 s, 39.5 s remain and are told as 39; the 10 s prompt is overdue and is told as 0, not as
  // a negative number, since it stays pending until the host closes it. Only the latest link state
  // is repeated, so Offline comes without the Online before it.
  now_ += 20500ms;
  EXPECT_EQ(connect(2),
            (std::vector<std::string>{
                "{\"Offline\":{\"code\":\"\",\"why\":\"sin red\",\"fatal\":false}}",
                "{\"Enrolment\":{\"enrolled\":null,\"refused\":\"expired_code\"}}",
                "{\"Prompt\":{\"guest\":{\"leg\":7,\"uid\":47,\"name\":\"Ana\","
                "\"org\":\"Soporte\",\"vdev\":123456789,\"recording\":false,"
                "\"sound\":false},\"seconds\":39}}",
                "{\"Prompt\":{\"guest\":{\"leg\":8,\"uid\":48,\"name\":\"Luis\","
                "\"org\":\"Soporte\",\"vdev\":123456789,\"recording\":false,"
                "\"sound\":false},\"seconds\":0}}",
                "{\"Guests\":[{\"leg\":3,\"uid\":43,\"name\":\"Eva\",\"org\":"
                "\"Soporte\",\"vdev\":123456789,\"recording\":false,\"sound\":false}]}"}));
  host(host_event::PromptClosed{7});
  EXPECT_EQ(loop_->pending_prompts().size(), 1u);
  EXPECT_EQ(drain(1), std::vector<std::string>{"{\"PromptClosed\":{\"leg\":7}}"});
  EXPECT_EQ(drain(2), std::vector<std::string>{"{\"PromptClosed\":{\"leg\":7}}"});
  // A window that is gone hears nothing more.
  EXPECT_FALSE(loop_->handle(agent_message::WindowGone{1}));
  // The test still holds window 1's receiver after WindowGone, so the empty drain shows that the
  // loop itself stopped sending.
  host(host_event::PromptClosed{8});
  EXPECT_TRUE(drain(1).empty());
  EXPECT_EQ(drain(2).size(), 1u);
  EXPECT_EQ(loop_->windows(), 1u);
}

TEST_F(AgentLoopTest, TheUsersWindowOpensForAnAskingOrNewTechnicianAtMostOnceInTenSeconds) {
  struct Step {
    const char* what;
    std::chrono::milliseconds later;
    HostEvent event;
    // Each entry is the tray argument of one opening, false in all of them, so the length of the
    // list tells how many times the window was opened.
    std::vector<bool> openings;  // all so far
  };
  // Each delay counts from the step before. The openings come at 0, 11 and 42 s. At 21 s Pablo is
  // new but just 10 s have passed; at 41 s the limit is long over, but he is already known, so a
  // guest who came in during the limit does not open the window later.
  const std::vector<Step> steps{
      {"a prompt with no window", 0ms, host_event::Prompt{guest(1, "Ana"), 60}, {false}},
      {"another 4 s later", 4s, host_event::Prompt{guest(2, "Luis"), 60}, {false}},
      {"a third 11 s after the first", 7s, host_event::Prompt{guest(3, "Eva"), 60}, {false, false}},
      {"a new technician inside, 10 s later: exactly 10 s is not enough",
       10s,
       host_event::Guests{{guest(4, "Pablo")}},
       {false, false}},
      {"the same list in another order, later",
       20s,
       host_event::Guests{{guest(4, "Pablo")}},
       {false, false}},
      {"a new one joins",
       1s,
       host_event::Guests{{guest(5, "Rosa"), guest(4, "Pablo")}},
       {false, false, true}},
      {"one leaves", 30s, host_event::Guests{{guest(5, "Rosa")}}, {false, false, true}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    now_ += s.later;
    host(s.event);
    EXPECT_EQ(openings_, s.openings);
  }
  // Nobody signed in: a new technician inside opens nothing; a prompt still tries.
  signed_in_ = false;
  // Now 60 s after the last opening, so the limit cannot be what holds the window back; the
  // sign-in state decides.
  now_ += 30s;
  host(host_event::Guests{{guest(6, "Juan")}});
  EXPECT_EQ(openings_.size(), 3u);
  host(host_event::Prompt{guest(9, "Ana"), 60});
  EXPECT_EQ(openings_.size(), 4u);
  // With a window connected, nothing opens; the window hears it all.
  signed_in_ = true;
  // Past the limit again, so the connected window is the reason that nothing opens.
  now_ += 30s;
  connect(1);
  host(host_event::Prompt{guest(10, "Ana"), 60});
  host(host_event::Guests{{guest(11, "Luis")}});
  EXPECT_EQ(openings_.size(), 4u);
  EXPECT_EQ(drain(1).size(), 2u);
  EXPECT_EQ(log_.back(), "dentro: Luis (Soporte)");
}

TEST_F(AgentLoopTest, WindowsAnswerAndKickButCannotStopTheHost) {
  connect(1);
  // The first three reach the host in order. The other three are dropped, and none of the six ends
  // the agent.
  for (const HostCommand& c : std::vector<HostCommand>{
           host_command::Answer{7, true}, host_command::Kick{3}, host_command::KickAll{},
           host_command::Stop{}, host_command::RolledBack{"0.1.13", "x"},
           host_command::CheckUpdate{"x64"}})
    EXPECT_FALSE(loop_->handle(agent_message::WindowCommand{c}));
  EXPECT_EQ(to_host_, (std::vector<std::string>{"{\"Answer\":{\"leg\":7,\"accept\":true}}",
                                                "{\"Kick\":{\"leg\":3}}", "\"KickAll\""}));
}

TEST_F(AgentLoopTest, WithAcceptAllEveryPromptIsAnsweredAndStillPendingUntilClosed) {
  make_loop(true);
  host(host_event::Prompt{guest(7, "Ana"), 60});
  EXPECT_EQ(to_host_, std::vector<std::string>{"{\"Answer\":{\"leg\":7,\"accept\":true}}"});
  // No window is connected and the user is signed in, so an ordinary prompt would have opened one
  // here.
  EXPECT_TRUE(openings_.empty());
  EXPECT_EQ(loop_->pending_prompts().size(), 1u);
  EXPECT_EQ(log_.back(),
            "aviso: Ana (Soporte), desde el equipo 123 456 789, pide entrar; 60 s para contestar");
}

TEST_F(AgentLoopTest, TheAgentEndsOnTheStopEventOrAFatalOffline) {
  // A filled result ends the agent: it holds success for the stop event and the error text for a
  // fatal Offline.
  auto stop = loop_->handle(agent_message::StopRequested{});
  ASSERT_TRUE(stop);
  EXPECT_TRUE(*stop);
  EXPECT_EQ(log_.back(), "el servicio pide parar");
  // The loop sends the host its own Stop, the command that it refuses to pass on from a window.
  EXPECT_EQ(to_host_, std::vector<std::string>{"\"Stop\""});

  make_loop(false);
  connect(1);
  auto fatal = loop_->handle(agent_message::HostSessionEvent{
      host_event::Offline{"update_required", "hay que actualizar", true}});
  ASSERT_TRUE(fatal);
  // The error is the event's readable reason, not its code.
  EXPECT_EQ(*fatal, std::unexpected(std::string("hay que actualizar")));
  // Neither kept nor forwarded.
  EXPECT_TRUE(drain(1).empty());
}

TEST_F(AgentLoopTest, AWindowThatStopsReadingIsDroppedAtTheBound) {
  connect(1);
  connect(2);
  drain(2);
  // connect has already emptied both queues, so window 1 gathers one line per round and the last
  // round is one more than kWindowQueueLines. The legs are not pending, but their closing is
  // forwarded all the same.
  for (std::size_t i = 0; i < kWindowQueueLines + 1; ++i) {
    host(host_event::PromptClosed{i});
    drain(2);  // this one keeps reading
  }
  EXPECT_EQ(loop_->windows(), 1u);
  // Dropping one window leaves the other served as before.
  host(host_event::PromptClosed{1});
  EXPECT_EQ(drain(2).size(), 1u);
}

}  // namespace
}  // namespace tarvix::desktop::service
