// What the service and the agent do about a version on trial: the agent ends a trial of its own
// version once online and reports rolled-back versions once; the service at its start watches a
// trial again, accepts it, or leaves it to the watcher that holds it.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/json_forms.hpp"
#include "desktop/service/updates.hpp"
#include "os/file_lock.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::service {
namespace {

using testing::read_file;
using testing::TempDir;

// ASSERT_TRUE returns from this helper alone, so after a failed save the calling test is marked as
// failed but still runs on.
void write(const std::filesystem::path& p, const std::string& text) {
  ASSERT_TRUE(save_state_file(p, text));
}

// confirm_update_trial is given no version, so it matches the trial against the one it knows
// itself. The literals must agree with that: a trial from 0.1.13 to 0.1.14 has to end here, while
// one from 0.1.14 to 0.1.15 has to stay in the next test.
TEST(ConfirmTrial, ATrialOfThisVersionEndsAndEachRollbackIsReportedOnce) {
  TempDir dir;
  write(dir / "actualizando.json", to_compact_json(Trial{"0.1.13", "0.1.14", 5}));
  // The last field of each entry is told. 0.1.12 already has it set, so three failures must give
  // two messages, in list order.
  write(
      dir / "actualizacion-fallida.json",
      to_pretty_json(Failures{{{"0.1.15", "no se ha registrado con el servidor en 120 s", 7, false},
                               {"0.1.12", "vieja", 3, true},
                               {"0.1.16", "otra", 9, false}}}));
  std::vector<std::string> sent;
  auto to_host = [&](core::host::HostCommand c) { sent.push_back(serialize_host_command(c)); };
  confirm_update_trial(dir.path(), to_host);
  EXPECT_FALSE(std::filesystem::exists(dir / "actualizando.json"));
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "{\"RolledBack\":{\"version\":\"0.1.15\",\"reason\":\"no se ha registrado "
                      "con el servidor en 120 s\"}}",
                      "{\"RolledBack\":{\"version\":\"0.1.16\",\"reason\":\"otra\"}}"}));
  // Read back from disk, because the saved flags are what keeps a later registration from
  // repeating the reports.
  auto failures = load_state_file<Failures>(dir / "actualizacion-fallida.json");
  ASSERT_TRUE(failures);
  for (const auto& f : failures->list) EXPECT_TRUE(f.told) << f.version;
  EXPECT_TRUE(read_file(dir / "actualizacion-fallida.json").starts_with("{\n  \"list\": [\n"));
  // The second registration reports nothing.
  sent.clear();
  // By now the trial file is gone too, so this call also covers a confirmation with nothing on
  // trial.
  confirm_update_trial(dir.path(), to_host);
  EXPECT_TRUE(sent.empty());
}

TEST(ConfirmTrial, ATrialOfAnotherVersionIsLeftAlone) {
  TempDir dir;
  const std::string other = to_compact_json(Trial{"0.1.14", "0.1.15", 5});
  write(dir / "actualizando.json", other);
  // The folder holds no failure list, so any command sent at all is an error.
  confirm_update_trial(dir.path(), [](core::host::HostCommand) { FAIL(); });
  EXPECT_EQ(read_file(dir / "actualizando.json"), other);
}

TEST(ResumeTrial, AfterARestartTheTrialIsWatchedAgainOrAcceptedOrLeftToItsWatcher) {
  struct Case {
    const char* name;
    std::string trial;  // empty: no file
    bool previous_program;
    // Three answers are possible: running, not running, or an error when it can't be told. The
    // error must act like "running": nothing is launched and the trial stays, since a second
    // watcher could otherwise join a live one.
    std::expected<bool, std::string> watcher;
    std::vector<std::string> launches;  // "PATH resumed"
    bool trial_stays;
  };
  const Case cases[] = {
      {"no trial", "", true, false, {}, false},
      {"a trial of another version",
       to_compact_json(Trial{"0.1.14", "0.1.15", 5}),
       true,
       false,
       {},
       true},
      {"its watcher still runs",
       to_compact_json(Trial{"0.1.13", "0.1.14", 5}),
       true,
       true,
       {},
       true},
      {"nobody knows whether it runs",
       to_compact_json(Trial{"0.1.13", "0.1.14", 5}),
       true,
       std::unexpected(std::string("no se sabe")),
       {},
       true},
      {"gone, with the previous program",
       to_compact_json(Trial{"0.1.13", "0.1.14", 5}),
       true,
       false,
       {"tarvix.anterior.exe resumed"},
       true},
      {"gone, with nothing to go back to",
       to_compact_json(Trial{"0.1.13", "0.1.14", 5}),
       false,
       false,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, program;
    if (!c.trial.empty()) write(data / "actualizando.json", c.trial);
    // Only the file's presence matters, as the launch is replaced below. The temporary stream
    // closes at the end of the statement, so the file is complete before the resume.
    if (c.previous_program) std::ofstream(program / "tarvix.anterior.exe") << "x";
    std::vector<std::string> launches;
    // Starts from the real steps and replaces the two that would look for or start a real watcher.
    UpdateSteps steps = update_steps();
    steps.watcher_running = [&] { return c.watcher; };
    steps.launch_watcher = [&](const std::filesystem::path& p,
                               bool resumed) -> std::expected<void, std::string> {
      // Just the file name is kept, because the temporary folder differs on each run.
      launches.push_back(p.filename().string() + (resumed ? " resumed" : ""));
      return {};
    };
    resume_pending_trial(data.path(), program.path(), steps);
    EXPECT_EQ(launches, c.launches);
    EXPECT_EQ(std::filesystem::exists(data / "actualizando.json"), c.trial_stays);
    if (!c.launches.empty()) {
      // The watch starts afresh.
      auto trial = load_state_file<Trial>(data / "actualizando.json");
      ASSERT_TRUE(trial);
      // The trial was written with 5, so a larger value proves it was saved again with a new
      // start.
      EXPECT_GT(trial->at, 5u);
    }
  }
}

TEST(ResumeTrial, ATrialWhoseWatcherHoldsItsLockIsLeftToIt) {
  TempDir data, program;
  const std::string trial = to_compact_json(Trial{"0.1.13", "0.1.14", 5});
  write(data / "actualizando.json", trial);
  // With the previous program in place and no live watcher, this setup would launch one, as the
  // table above shows. The lock is thus the only thing that prevents it.
  std::ofstream(program / "tarvix.anterior.exe") << "x";
  // The lock must stay in scope until resume_pending_trial returns.
  auto lock = os::FileLock::try_take(data / "vigilante.lock");
  ASSERT_TRUE(lock && *lock);
  UpdateSteps steps = update_steps();
  // Unlike the table's canned answers, this calls the real check on the data folder.
  steps.watcher_running = [&] { return watcher_running(data.path()); };
  steps.launch_watcher = [](const std::filesystem::path&, bool) -> std::expected<void, std::string> {
    ADD_FAILURE() << "a second watcher";
    return {};
  };
  resume_pending_trial(data.path(), program.path(), steps);
  EXPECT_EQ(read_file(data / "actualizando.json"), trial);
}

}  // namespace
}  // namespace tarvix::desktop::service
