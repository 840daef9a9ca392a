/*
 * Drives the install, enrol, unenrol and uninstall commands with a shell script in the role of the
 * elevation tool. The script notes what it was asked to run and exits with a chosen status, so a
 * test can compare both the command line built and the sentence made from the status. The fixture
 * first points the machine's and the user's folders into a temporary one, and the tests read the
 * script's notes back from there.
 */
#include "desktop/installed_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "os/protect.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop {
namespace {

namespace fs = std::filesystem;

// The machine's and the user's folders of one test.
class InstalledCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ProgramData", (dir_ / "datos-del-equipo").string());
    env_.set("ProgramW6432", (dir_ / "programas").string());
    env_.set("LOCALAPPDATA", (dir_ / "usuario").string());
  }
  // An elevation tool that notes its arguments and the hand-over file's mode, then exits so.
  fs::path elevator(int exit_code) {
    // The status is part of the name, so scripts with different statuses can stand side by side in
    // one test.
    fs::path script = dir_ / fmt::format("elevar-{}", exit_code);
    // The arguments go one per line into a file that each run overwrites. sed then takes the line
    // after --clave-de as the hand-over file, whose mode and content are copied while the command
    // is still running, since the file is gone once the install returns. The exit comes last, so
    // the status does not depend on whether there was a hand-over.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > " << (dir_ / "argumentos").string() << "\n"
                          << "f=$(printf '%s\\n' \"$@\" | sed -n '/^--clave-de$/{n;p}')\n"
                          << "[ -n \"$f\" ] && stat -c %a \"$f\" > " << (dir_ / "modo").string()
                          << " && cp \"$f\" " << (dir_ / "traspaso").string() << "\n"
                          << "exit " << exit_code << "\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }
  CommandRunner elevated(int exit_code) { return {testing::tarvix_program(), elevator(exit_code)}; }
  // Gives the arguments of the latest elevated run. They are split at line breaks, so an argument
  // holding one would come back as two.
  std::vector<std::string> arguments() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir_ / "argumentos"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path log_of(const char* name) { return dir_ / "datos-del-equipo" / "Tarvix" / name; }

  // Declared before env_, so it is destroyed after it: the folder outlives the scope whose values
  // point into it.
  testing::TempDir dir_;
  testing::EnvScope env_;
};

TEST_F(InstalledCommands, AnInstallHandsTheKeyOverPrivatelyAndReportsTheElevatedRun) {
  // The flag set to true becomes --sin-firma, the code follows --alta, the extra arguments keep
  // their order and the hand-over file closes the line.
  InstallRequest request{dir_ / "ventana", true, "P3XNH8RW6TDJ", {"--servidor", "wss://x"}};
  ASSERT_TRUE(install_from_window(request, elevated(0)));
  fs::path hand_over = request.data_folder / "equipo.traspaso";
  EXPECT_EQ(arguments(),
            (std::vector<std::string>{testing::tarvix_program(), "--instalar", "--sin-firma",
                                      "--alta", "P3XNH8RW6TDJ", "--servidor", "wss://x",
                                      "--clave-de", hand_over.string()}));
  // The mode was read during the run: the key's file is readable and writable by its owner alone.
  EXPECT_EQ(testing::read_file(dir_ / "modo"), "600\n");
  EXPECT_FALSE(fs::exists(hand_over)) << "the hand-over outlives the install";
  // What went over is this window's key, sealed for this user: the installer opens it as them.
  EXPECT_EQ(os::sealed_scope(testing::read_file(dir_ / "traspaso")), os::ProtectScope::User);
  auto seed = core::dpapi_wrap(testing::read_file(dir_ / "traspaso"), core::Direction::Unprotect);
  ASSERT_TRUE(seed) << seed.error();
  // Loaded from the window's own data folder, so equal seeds show that the installer received this
  // window's key and not a newly made one.
  auto key = core::load_device_key(request.data_folder);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(seed->begin(), seed->end()),
            std::string(key->seed().begin(), key->seed().end()));

  // Status 126 and an elevation tool that does not exist both read as permission not granted.
  // Status 1 means the command ran and failed, so the sentence points to the log instead.
  EXPECT_EQ(install_from_window(request, elevated(126)).error(),
            "hace falta permiso de administrador y no se ha concedido");
  EXPECT_EQ(install_from_window(request, {testing::tarvix_program(), dir_ / "no-hay"}).error(),
            "hace falta permiso de administrador y no se ha concedido");
  EXPECT_EQ(
      install_from_window(request, elevated(1)).error(),
      "Tarvix no se ha podido instalar. El motivo está en " + log_of("instalacion.log").string());
  // The hand-over is removed after failed runs as well.
  EXPECT_FALSE(fs::exists(hand_over));
}

// As an administrator the command's own sentence comes back, never a success it did not have.
TEST_F(InstalledCommands, AnAdministratorsRunReportsTheCommandsOwnFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Without an elevation tool the command is run directly.
  CommandRunner admin{testing::tarvix_program(), std::nullopt};
  // Runs the same command line by itself and turns its end into a CommandResult. The first line of
  // standard error loses the 8 characters of "tarvix: ", which leaves the bare sentence the window
  // should get.
  auto expected = [](const std::vector<std::string>& args) -> CommandResult {
    auto run = testing::run_tarvix(args);
    if (run.status == 0) return {};
    std::string line = run.err.substr(0, run.err.find('\n'));
    EXPECT_TRUE(line.starts_with("tarvix: ")) << run.err;
    return std::unexpected(line.substr(8));
  };
  InstallRequest bad{dir_ / "ventana", false, "MAL", {}};
  CommandResult install = install_from_window(bad, admin);
  ASSERT_FALSE(install);
  EXPECT_EQ(install, expected({"--instalar", "--alta", "MAL"}));
  EXPECT_EQ(run_enrol_command("MAL", true, admin).error(),
            "«MAL» no es un código de alta: son 12 letras y cifras");
  EXPECT_EQ(run_unenrol_command(admin), expected({"--quitar-alta"}));
}

TEST_F(InstalledCommands, EnrolmentAndRemovalTexts) {
  // This has to come before the runs below: once one of them has written the arguments file, its
  // absence could no longer show that nothing ran.
  EXPECT_EQ(run_enrol_command("P3XNH8RW6TDJ", false, elevated(0)).error(),
            "Tarvix no está instalado en este equipo: tarvix --instalar --alta CÓDIGO");
  EXPECT_FALSE(fs::exists(dir_ / "argumentos")) << "nothing runs on a computer without the service";
  ASSERT_TRUE(run_enrol_command("P3XNH8RW6TDJ", true, elevated(0)));
  EXPECT_EQ(arguments(),
            (std::vector<std::string>{testing::tarvix_program(), "--alta", "P3XNH8RW6TDJ"}));
  EXPECT_EQ(run_enrol_command("P3XNH8RW6TDJ", true, elevated(1)).error(),
            "no se ha dado de alta. El motivo está en " + log_of("alta.log").string());
  // Removing an enrolment points to the same log as making one, while a failed uninstall names no
  // log.
  EXPECT_EQ(run_unenrol_command(elevated(1)).error(),
            "no se ha quitado. El motivo está en " + log_of("alta.log").string());
  EXPECT_EQ(run_uninstall_command(elevated(1)).error(), "Tarvix no se ha podido quitar");
  ASSERT_TRUE(run_uninstall_command(elevated(0)));
  EXPECT_EQ(arguments(), (std::vector<std::string>{testing::tarvix_program(), "--desinstalar"}));
}

TEST_F(InstalledCommands, AFailedInstallCountsOnlyWhenItsServiceIsNewlyThere) {
  // Whether the service exists, as each question finds it.
  std::vector<bool> answers;
  // Hands out the answers in order and keeps repeating the last one. With {false, true} the job's
  // first question gets false, and later ones get true however many there are.
  auto installed = [&answers] {
    bool now = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return now;
  };
  InstallRequest request{dir_ / "ventana", false, std::nullopt, {}};
  struct Case {
    int exit_code;
    std::vector<bool> service;  // at the job's start, then afterwards
    // What the window knew before the job began. In the last case the answers are the same false
    // and true as in the third, and this flag alone turns the success into a failure.
    bool window_saw_service;
    bool success;
  };
  const Case cases[] = {
      {0, {false, false}, false, true},   // the command says so
      {1, {false, false}, false, false},  // failed, and nothing is there
      {1, {false, true}, false, true},    // failed as it ended, yet the service is in place
      {1, {true, true}, false, false},    // the service was there before: proves nothing
      {1, {false, true}, true, false},    // the window already had it: an uninstall failed
  };
  for (const Case& c : cases) {
    answers = c.service;
    InstallOutcome done = run_install_job(true, request, elevated(c.exit_code), installed);
    EXPECT_EQ(done.service_was_there, c.service[0]);
    // The outcome keeps the command's own result. Whether the install counts is decided apart from
    // it, by asking for the service again.
    EXPECT_EQ(done.outcome.has_value(), c.exit_code == 0);
    EXPECT_EQ(install_succeeded(done, c.window_saw_service, installed), c.success)
        << c.exit_code << " " << c.service[0] << c.service[1] << " " << c.window_saw_service;
  }
  // The uninstall takes the same road.
  answers = {true};
  // The first argument chooses between install (true) and uninstall (false). A service that is
  // still there does not turn a failed removal into a success.
  InstallOutcome removed = run_install_job(false, request, elevated(1), installed);
  EXPECT_EQ(removed.outcome.error(), "Tarvix no se ha podido quitar");
  EXPECT_FALSE(install_succeeded(removed, true, installed));
}

}  // namespace
}  // namespace tarvix::desktop
