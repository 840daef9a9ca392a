/*
 * Checks when an open window gives way to a newer installed version, and how that version is
 * started. hand_over_step takes the facts of the moment and a state kept between calls, and
 * answers with nothing to do, wait, or give way. The environment variable TARVIX_TRAS_ACTUALIZAR
 * links both halves: the relaunch sets it to the new version, and a window started with it does
 * not hand over for that version again. That keeps two windows from relaunching each other without
 * end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/ui/update_hand_over.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/host2_log.hpp"

namespace tarvix::desktop::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The facts that allow a hand-over as far as the agent goes. The window still counts as visible,
// so a test must set hidden to get GiveWay.
HandOverFacts agent_at(std::string version) {
  HandOverFacts f;
  f.installed = true;
  f.agent_road = true;
  f.agent_version = std::move(version);
  return f;
}

TEST(UpdateHandOver, OnlyANewerAgentThatThisWindowWasNotStartedFor) {
  testing::EnvScope env;
  env.set("TARVIX_TRAS_ACTUALIZAR", nullptr);
  EXPECT_FALSE(should_hand_over("0.1.14"));
  EXPECT_TRUE(should_hand_over("0.1.15"));
  // The marker rules out its own version alone: after a start for 0.1.15, the agent at 0.1.15 is
  // no reason to go, but 0.1.16 is.
  env.set("TARVIX_TRAS_ACTUALIZAR", "0.1.15");
  EXPECT_FALSE(should_hand_over("0.1.15"));
  EXPECT_TRUE(should_hand_over("0.1.16"));

  HandOverState state;
  auto now = Clock::now();
  EXPECT_EQ(hand_over_step(agent_at("0.1.15"), state, now), HandOverStep::Nothing);
  env.set("TARVIX_TRAS_ACTUALIZAR", nullptr);
  HandOverFacts f = agent_at("0.1.15");
  f.agent_road = false;  // hosting in this process
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Nothing);
  f = agent_at("0.1.15");
  f.agent_version.reset();  // no greeting yet
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Nothing);
  f = agent_at("0.1.15");
  f.quitting = true;
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Nothing);
}

TEST(UpdateHandOver, EachWaitingReasonIsLoggedOnceAndAFailedStartWaitsAMinute) {
  testing::EnvScope env;
  env.set("TARVIX_TRAS_ACTUALIZAR", nullptr);
  testing::LogCapture log;
  HandOverState state;
  auto now = Clock::now();
  HandOverFacts f = agent_at("0.1.15");
  const std::string head = "Tarvix 0.1.15 está instalado y esta ventana es la 0.1.14: espera ";
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Wait);
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Wait);
  EXPECT_EQ(log.count(head + "a que se cierre la ventana"), 1u);
  f.someone_inside = true;
  // All three reasons hold now, and the log names the guest. Once the guest is gone the busy
  // window is named, ahead of the window being open.
  f.window_busy = true;
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Wait);
  EXPECT_EQ(log.count(head + "a que no haya nadie dentro"), 1u);
  f.someone_inside = false;
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::Wait);
  EXPECT_EQ(log.count(head + "a que acabe lo que se está haciendo en la ventana"), 1u);
  f.window_busy = false;
  f.hidden = true;
  // The earlier waiting lines hold the same word, so the search below must begin after this mark.
  log.mark();
  EXPECT_EQ(hand_over_step(f, state, now), HandOverStep::GiveWay);
  EXPECT_EQ(log.text().find("espera"), std::string::npos) << "no reason, no waiting line";
  // The caller notes the time of the attempt; hand_over_step then holds back until 60 seconds have
  // passed, and at 59 still says Nothing.
  state.checked_at = now;
  EXPECT_EQ(hand_over_step(f, state, now + 59s), HandOverStep::Nothing);
  EXPECT_EQ(hand_over_step(f, state, now + 60s), HandOverStep::GiveWay);
}

TEST(UpdateHandOver, TheInstalledProgramStartsInTheTrayWithTheMarker) {
  testing::TempDir dir;
  testing::EnvScope env;
  env.set("ProgramW6432", (dir / "programas").string());
  // An old marker in this process must not reach the new one: the script's output has to show
  // 0.1.15.
  env.set("TARVIX_TRAS_ACTUALIZAR", "vieja");
  testing::LogCapture log;
  EXPECT_FALSE(relaunch_installed_window(true, "0.1.15"));
  std::string program = (dir / "programas" / "Tarvix" / "tarvix.exe").string();
  EXPECT_TRUE(log.has("no se puede abrir " + program + ": ")) << log.text();

  std::filesystem::create_directories(dir / "programas" / "Tarvix");
  // The temporary stream closes at the end of the statement, which matters because Linux refuses
  // to run a file still open for writing. The script writes to a second name and renames it, so
  // "visto" never exists half written.
  std::ofstream(program) << "#!/bin/sh\necho \"$@ $TARVIX_TRAS_ACTUALIZAR\" > "
                         << (dir / "visto").string() << ".tmp && mv " << (dir / "visto").string()
                         << ".tmp " << (dir / "visto").string() << "\n";
  ::chmod(program.c_str(), 0755);
  ASSERT_TRUE(relaunch_installed_window(true, "0.1.15"));
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "visto"); }, 5s));
  EXPECT_EQ(testing::read_file(dir / "visto"), "--bandeja 0.1.15\n");
}

}  // namespace
}  // namespace tarvix::desktop::ui
