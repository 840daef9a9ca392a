/*
 * Checks the desktop's helpers against the Linux system the tests run on: quoting arguments,
 * finding folders and names from the environment, running tools, asking for the console session,
 * wording errors and counting down waiting requests. Environment cases go through one EnvScope per
 * test, and each value set stays in force for the lines after it, so the order of those lines is
 * part of the case. Cases that need files write them into a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/waiting_requests.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/computer_name.hpp"
#include "os/console_session.hpp"
#include "os/process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop {
namespace {

using testing::EnvScope;

TEST(Helpers, QuotingOfOneArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Program Files\\Tarvix\\tarvix.exe", "\"C:\\Program Files\\Tarvix\\tarvix.exe\""},
      {"di \"hola\"", "\"di \\\"hola\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"--bandeja", "--bandeja"},
      {"C:\\sin\\blancos\\", "C:\\sin\\blancos\\"},
      {"tab\there", "\"tab\there\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote_command_arg(c.in), c.out) << c.in;
}

TEST(Helpers, FoldersFromTheEnvironmentWithTheirFallbacks) {
  EnvScope env;
  env.set("SystemRoot", nullptr);
  EXPECT_EQ(system32_dir("icacls"), "/usr/bin/icacls");
  env.set("SystemRoot", "C:\\Windows");
  EXPECT_EQ(system32_dir("icacls"),
            std::filesystem::path("C:\\Windows") / "System32" / "icacls.exe");
  // Set but empty counts as unset: never a relative path that depends on the current folder.
  env.set("SystemRoot", "");
  EXPECT_EQ(system32_dir("reg"), "/usr/bin/reg");
  EXPECT_TRUE(system32_dir("reg").is_absolute());

  // ProgramW6432 is asked before ProgramFiles because in a 32-bit Windows process the latter names
  // the 32-bit folder. An empty value falls through to the next variable, and with neither set the
  // fixed /opt path is used.
  env.set("ProgramW6432", "");
  env.set("ProgramFiles", "/pf");
  EXPECT_EQ(program_files_dir(), "/pf/Tarvix");
  env.set("ProgramW6432", "/w64");
  EXPECT_EQ(program_files_dir(), "/w64/Tarvix");
  env.set("ProgramW6432", nullptr);
  env.set("ProgramFiles", nullptr);
  EXPECT_EQ(program_files_dir(), "/opt/Tarvix");

  env.set("ProgramData", "");
  EXPECT_EQ(program_data_dir(), "/var/lib/Tarvix");
  env.set("ProgramData", "/pd");
  EXPECT_EQ(program_data_dir(), "/pd/Tarvix");

  // Cleared so that the desktop settings of whoever runs the tests do not decide the answer.
  env.set("XDG_DOWNLOAD_DIR", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("USERPROFILE", "/home/ana");
  EXPECT_EQ(user_media_folder(false), std::filesystem::path("/home/ana/Downloads"));
  EXPECT_EQ(user_media_folder(true).value_or("").filename(), "Videos");
  env.set("USERPROFILE", nullptr);
  env.set("HOME", nullptr);
  env.set("XDG_VIDEOS_DIR", nullptr);
  EXPECT_EQ(user_media_folder(true), std::nullopt);

  env.set("COMPUTERNAME", nullptr);
  env.set("HOSTNAME", nullptr);
  // As a system service runs: the name is the computer's own.
  EXPECT_EQ(device_name(), os::computer_name().value_or("equipo"));
  // If the system gave no name, both sides of the comparison above would be "equipo" and it would
  // still pass, so a real name is required here.
  EXPECT_NE(device_name(), "equipo");
  env.set("HOSTNAME", "portatil");
  EXPECT_EQ(device_name(), "portatil");
  // COMPUTERNAME wins over HOSTNAME, and here set but empty is an answer, unlike with the folders:
  // "portatil" is not used.
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(device_name(), "");
}

// The computer's name: its pretty name when one is set, else its host name.
TEST(Helpers, TheComputersNameIsItsPrettyNameElseItsHostName) {
  testing::TempDir dir;
  std::string host = testing::read_file("/proc/sys/kernel/hostname");
  // The kernel ends the name with a line break. Were there nothing else, npos + 1 would wrap to 0
  // and erase the whole string.
  host.erase(host.find_last_not_of('\n') + 1);
  struct Case {
    const char* file;  // the machine information, none when null
    std::string name;
  } cases[] = {
      {nullptr, host},
      {"PRETTY_HOSTNAME=\"Portátil de Ana\"\n", "Portátil de Ana"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Sala 2'\n", "Sala 2"},
      {"PRETTY_HOSTNAME=Recepcion\n", "Recepcion"},
      {"PRETTY_HOSTNAME=\"Dice \\\"hola\\\"\"\n", "Dice \"hola\""},
      {"PRETTY_HOSTNAME=\n", host},
      {"ICON_NAME=computer\n", host},
  };
  for (const auto& c : cases) {
    const auto file = dir / "machine-info";
    std::filesystem::remove(file);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // name is read.
    if (c.file) std::ofstream(file) << c.file;
    EXPECT_EQ(os::computer_name(file), std::optional<std::string>(c.name))
        << (c.file ? c.file : "(none)");
  }
}

TEST(Helpers, SystemToolsGiveTheirOutputOnlyWhenTheyEndWell) {
  EnvScope env;
  env.set("SystemRoot", nullptr);
  // One argument stays one argument, blanks and quotes included: nothing reads it as a command.
  EXPECT_EQ(run_system_tool("printf", {"%s|", "a b", "\"c\"; rm -rf /"}),
            std::optional<std::string>("a b|\"c\"; rm -rf /|"));
  // Output already printed is dropped when the status is not 0, and a tool that cannot be run
  // gives the same empty answer.
  EXPECT_EQ(run_system_tool("sh", {"-c", "echo dice algo; exit 1"}), std::nullopt);
  EXPECT_EQ(run_system_tool("no-existe-esta-herramienta", {}), std::nullopt);
  auto bad = os::run_program("/no/existe", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no se puede ejecutar /no/existe: No such file or directory (0x00000002)");
}

TEST(Helpers, AStartedProgramRunsOnItsOwnInItsFolder) {
  testing::TempDir dir;
  auto started = os::start_program("/bin/sh", {"-c", "pwd > donde.txt"}, dir.path());
  ASSERT_TRUE(started) << started.error();
  // The program is not waited for, so its file is polled. The shell creates the file before pwd
  // writes to it, hence the wait for content and not for existence.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::read_file(dir / "donde.txt").empty(); },
                                  std::chrono::seconds(5)));
  EXPECT_EQ(testing::read_file(dir / "donde.txt"), dir.path().string() + "\n");
  auto missing = os::start_program("/no/existe", {}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("no se puede ejecutar /no/existe: ")) << missing.error();
}

// The console's session comes from logind; where there is none, nobody is signed in (the
// answers for a real session are the booted systemd's tests).
TEST(Helpers, WithoutAConsoleSessionNobodyIsSignedIn) {
  if (auto session = os::console_session(); session && *session)
    GTEST_SKIP() << "this machine has a console session";
  EXPECT_EQ(console_user_sid(), std::nullopt);
  EXPECT_FALSE(console_session_locked());
  EXPECT_FALSE(console_user_ready());
  testing::TempDir dir;
  auto started = spawn_as_console_user("/bin/sh", {"-c", "pwd > donde.txt"}, dir.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "nadie tiene la sesión iniciada");
}

TEST(Helpers, ErrorTextsAndCodes) {
  EXPECT_EQ(win32_error_text(2), "No such file or directory (0x00000002)");
  // Above the signed 32-bit range: read as signed it would come out negative.
  EXPECT_EQ(code_or_text(std::uint32_t{3221225477u}), "3221225477");
  EXPECT_EQ(code_or_text(std::string("sin permiso")), "sin permiso");
}

TEST(WaitingRequests, CountTheWholeSecondsLeft) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  core::host::Guest ana{4, 9, "Ana", "Soporte", 123456789, true, false};
  core::host::Guest luis{5, 10, "Luis", "", 0, false, false};
  // Seconds are cut, not rounded, so 59900 ms left shows 59, and a deadline one second in the past
  // shows 0 instead of a negative number. The same now goes to the list and to the call, so no
  // time passes between them.
  std::vector<WaitingRequest> waiting{{ana, now + milliseconds(59900)}, {luis, now - seconds(1)}};
  auto events = waiting_request_events(waiting, now);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], core::host::HostEvent(core::host::host_event::Prompt{ana, 59}));
  EXPECT_EQ(events[1], core::host::HostEvent(core::host::host_event::Prompt{luis, 0}));
  EXPECT_TRUE(waiting_request_events({}, now).empty());
}

}  // namespace
}  // namespace tarvix::desktop
