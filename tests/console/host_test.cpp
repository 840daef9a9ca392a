// The console host as the program itself against the test server, and its invented restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/console_host.hpp"
#include "desktop/json_forms.hpp"
#include "os/protect.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

using core::host::ReturnEntry;

// Permission bits of a file, without the type and set-id bits that the mask 0777 cuts off. A file
// that cannot be read by stat gives 0, which fails a comparison with 0600 instead of stopping the
// test.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The key is worked out from the uid, so every run builds the same entry and different small uids
// get different keys. Byte i is i * 7 + uid, cut to eight bits: uid 5 gives 5, 12, 19 and so on,
// the numbers that the restart test looks for in the file.
ReturnEntry entry(std::uint64_t uid, proto::AcceptedBy by, std::uint64_t until) {
  ReturnEntry e;
  e.uid = uid;
  for (std::size_t i = 0; i < e.resume_key.size(); ++i)
    e.resume_key[i] = static_cast<std::uint8_t>(i * 7 + uid);
  e.accepted_by = by;
  e.until = until;
  return e;
}

TEST(ConsoleHost, ComesOnlineWithItsNumberAndStops) {
  (void)trusted_test_certificates();
  TestServer server;
  TempDir dir;
  std::filesystem::create_directories(dir / "datos");
  // Both outputs go to files because the test has to read what the host says while it is still
  // running.
  Child::Options o;
  o.stderr_file = dir / "host.err";
  o.stdout_file = dir / "host.out";
  Child host({tarvix_program(), "--equipo-inventado", "--tam", "640x360", "--datos",
              (dir / "datos").string(), "--servidor", server.url(), "--carpeta-archivos",
              (dir / "recibidos").string()},
             o);
  bool online = wait_until(
      [&] {
        // The text ends with its line feed, so a line that is only half written when the file is
        // polled does not count yet.
        return read_file(dir / "host.err").find("] ID de este equipo: 123 456 789\n") !=
               std::string::npos;
      },
      std::chrono::seconds(20));
  std::string err = read_file(dir / "host.err");
  EXPECT_TRUE(online) << err;
  EXPECT_NE(err.find("] Tarvix 0.1.14 como equipo con escritorio inventado, en "),
            std::string::npos)
      << err;
  EXPECT_TRUE(server.wait_event("welcome"));
  EXPECT_TRUE(std::filesystem::exists(dir / "datos" / "equipo.key"));
  // The stop request is an orderly end, with one line saying so.
  EXPECT_EQ(host.stop(std::chrono::seconds(10)), 0);
  // A check on the end of the log, not just on its content: anything logged after the goodbye
  // makes it fail.
  EXPECT_TRUE(read_file(dir / "host.err")
                  .ends_with("] SIGTERM: el equipo se despide de quien está dentro y se cierra\n"))
      << read_file(dir / "host.err");
}

// One data folder, one computer number, one host: the console host, the window and the agent
// each refuse to start beside a host already running on the same data.
TEST(ConsoleHost, NoSecondHostStartsOnTheSameData) {
  TempDir dir;
  const std::string data = (dir / "datos").string();
  // No test server is started here. The host's "sin servidor" line is the sign that it is up, so
  // these hosts need a port where nothing answers.
  const std::string nowhere = fmt::format("wss://127.0.0.1:{}", free_tcp_port());
  const std::vector<std::string> host_args = {
      "--equipo-inventado", "--tam", "640x360", "--datos", data, "--servidor", nowhere};
  // A console host on the data, running once it has tried its server.
  auto start_host = [&](const std::filesystem::path& err) {
    std::vector<std::string> argv = {tarvix_program()};
    argv.insert(argv.end(), host_args.begin(), host_args.end());
    Child::Options o;
    o.stderr_file = err;
    Child host(argv, o);
    // Without this wait the second process could be first to claim the data folder, and the
    // refusal would fall on the wrong one. It is an EXPECT because the lambda returns a value, and
    // a gtest ASSERT can only leave a function that returns void.
    EXPECT_TRUE(
        wait_until([&] { return read_file(err).find("] sin servidor: ") != std::string::npos; },
                   std::chrono::seconds(20)))
        << read_file(err);
    return host;
  };
  Child host = start_host(dir / "host.err");
  const std::vector<std::vector<std::string>> seconds = {
      host_args,
      {"--datos", data, "--servidor", nowhere},              // the window
      {"--agente", "--datos", data, "--servidor", nowhere},  // the agent
  };
  for (const auto& args : seconds) {
    // Each second start must end by itself with status 1. The line feed in front of "tarvix:" in
    // the expected text means that the refusal stands on its own line, after earlier output.
    auto r = run_tarvix(args);
    EXPECT_EQ(r.status, 1) << args.front() << r.err;
    EXPECT_TRUE(r.err.ends_with("\ntarvix: ya hay un equipo con estos datos en marcha\n"))
        << args.front() << r.err;
  }
  // The refused starts must leave the first host untouched.
  EXPECT_TRUE(host.running());
  // With the first gone, the same data start a host again.
  EXPECT_EQ(host.stop(std::chrono::seconds(10)), 0);
  // A new log file is used, so the first host's "sin servidor" line cannot satisfy the wait inside
  // start_host.
  Child again = start_host(dir / "otra.err");
  EXPECT_TRUE(again.running());
}

TEST(ConsoleHost, TheRealDesktopListsItsMonitorsThenComesOnline) {
  (void)trusted_test_certificates();
  XvfbDisplay display(1024, 768);
  // The two monitors split the display's width exactly: 640 + 384 = 1024. The second therefore
  // starts at x = 640, as the log lines below must show.
  ASSERT_TRUE(display.set_monitor("IZQ", 0, 0, 640, 768));
  ASSERT_TRUE(display.set_monitor("DER", 640, 0, 384, 768));
  TestServer server;
  TempDir dir;
  std::filesystem::create_directories(dir / "datos");
  Child::Options o;
  o.stderr_file = dir / "host.err";
  // Set for the child alone; the test's own environment keeps whatever display it had.
  o.env["DISPLAY"] = display.name();
  Child host({tarvix_program(), "--equipo", "--datos", (dir / "datos").string(), "--servidor",
              server.url()},
             o);
  bool online = wait_until(
      [&] {
        return read_file(dir / "host.err").find("] ID de este equipo: ") != std::string::npos;
      },
      std::chrono::seconds(20));
  std::string err = read_file(dir / "host.err");
  EXPECT_TRUE(online) << err;
  EXPECT_NE(err.find("] Tarvix 0.1.14 como equipo, en "), std::string::npos) << err;
  EXPECT_NE(err.find("] pantalla 1: IZQ 640x768 en 0,0, principal\n"), std::string::npos) << err;
  // The line feed straight after the position shows that the second monitor is not marked
  // "principal".
  EXPECT_NE(err.find("] pantalla 2: DER 384x768 en 640,0\n"), std::string::npos) << err;
  // Compares positions in the log, so the monitors must be listed before the host says its number.
  // The checks above and the wait have already reported either text if it is missing.
  EXPECT_LT(err.find("] pantalla 1: "), err.find("] ID de este equipo: ")) << err;
  host.stop();
}

TEST(ConsoleHost, TheRealDesktopWithoutADisplayFailsWithItsReason) {
  TempDir dir;
  ConsoleRunOptions o;
  // A display inherited from whoever runs the tests would let the host start, and there would be
  // no failure to look at.
  o.unset = {"DISPLAY"};
  auto r = run_tarvix({"--equipo", "--datos", dir.path().string()}, o);
  EXPECT_EQ(r.status, 1);
  auto last = r.err.rfind("tarvix: ");
  ASSERT_NE(last, std::string::npos) << r.err;
  // There must be a reason after the prefix. "tarvix: " has 8 characters, so an empty reason with
  // its line feed would end exactly at last + 9; being longer takes at least one more character.
  EXPECT_GT(r.err.size(), last + 9) << r.err;
  EXPECT_EQ(r.err.find("ID de este equipo"), std::string::npos);
}

TEST(ConsoleHost, TheInsideLineNamesWhoIsRecording) {
  using core::host::Guest;
  EXPECT_EQ(desktop::inside_line({}), "dentro: nadie");
  Guest ana, luis;
  ana.name = "Ana";
  // Luis keeps the default value of this field, so the expected line shows both forms, with and
  // without the mark.
  ana.recording = true;
  luis.name = "Luis";
  EXPECT_EQ(desktop::inside_line({ana, luis}), "dentro: Ana (grabando), Luis");
}

// The list's content as sealed in the file, for this computer.
std::string unsealed(const std::filesystem::path& file) {
  // A failure comes back as text instead of stopping the test: the comparisons in the caller then
  // fail and print the reason.
  auto plain = os::unprotect(read_file(file), os::ProtectScope::Machine);
  if (!plain) return "no se abre: " + plain.error();
  return std::string(plain->begin(), plain->end());
}

std::string sealed(const std::string& text) {
  // Uses the same machine scope as unsealed. A failed sealing gives an empty string.
  auto blob = os::protect(text, os::ProtectScope::Machine);
  return blob ? std::string(blob->begin(), blob->end()) : std::string();
}

TEST(InventedRestart, WritesTheListForTheOwnerOnlyAndEndsTheProcessAfterThreeSeconds) {
  TempDir dir;
  EnvScope env;
  // Must be set before the child process starts, so that the child seals the list and this process
  // opens it with the same machine folder.
  env.set("ProgramData", (dir / "maquina").string());
  // One entry for each way of being accepted. The checks on the text below fix how two of them are
  // stored: permission as 1, and technician 40 as 42.
  std::vector<ReturnEntry> list{entry(5, proto::AcceptedBy::customer(), 1700000000),
                                entry(6, proto::AcceptedBy::permission(), 1700000001),
                                entry(7, proto::AcceptedBy::technician(40), 1700000002)};
  auto started = std::chrono::steady_clock::now();
  // Runs in a process of its own because invented_restart ends the process that calls it about
  // three seconds later.
  auto results = run_in_processes(1, [&](int) -> std::optional<std::string> {
    auto r = desktop::invented_restart(dir.path(), list);
    if (!r) return r.error();
    // Far longer than the three seconds, so the return below is reached only if the process was
    // not ended, and its text then shows up as the failure.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return "no se ha cerrado";
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, 0) << results[0].out;
  EXPECT_EQ(results[0].out, "");
  // The lower limit leaves a tenth of a second of slack under the three seconds. The upper one
  // allows for a slow machine but stays well below the 20-second sleep.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
  auto file = dir / "vuelta-inventada.json";
  EXPECT_EQ(mode_of(file), 0600u);
  // Sealed for this computer: the resume keys are not in the file as they are.
  const std::string raw = read_file(file);
  // These are the first bytes of the key for uid 5: 0 + 5, 7 + 5 and 14 + 5. The same digits must
  // appear once the file is unsealed.
  EXPECT_EQ(raw.find("[5,12,19,"), std::string::npos);
  std::string text = unsealed(file);
  EXPECT_TRUE(text.starts_with("[[5,[5,12,19,")) << text;
  EXPECT_NE(text.find("],1,1700000001],[7,["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("],42,1700000002]]")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);

  // The next start takes the same technicians back, once.
  EXPECT_EQ(desktop::load_invented_return_list(dir.path()), list);
  // Loading also deletes the file, which is what makes the return good for one start. The second
  // load finds no file and gives an empty list, not an error.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(desktop::load_invented_return_list(dir.path()).empty());
}

TEST(InventedRestart, AnUnreadableListLetsNobodyBackAndIsStillDeleted) {
  TempDir machine;
  EnvScope env;
  env.set("ProgramData", machine.path().string());
  // A valid list with one entry, for uid 2. Its text is used twice below: as it is, and without
  // its opening bracket to follow a broken entry.
  const std::string good =
      desktop::to_compact_json(desktop::ReturnList{entry(2, proto::AcceptedBy::customer(), 9)});
  struct Case {
    std::string text;
    // How many entries the loader should keep. In the third case the entry for uid 1 has a key of
    // three numbers, too short, so it is dropped while the good one after it is kept.
    std::size_t kept;
  } cases[] = {
      {sealed("no es json"), 0},
      {sealed("{\"a\":1}"), 0},
      {sealed("[[1,[1,2,3],0,5]," + good.substr(1)), 1},
      // A list that somebody wrote in the clear is nobody's to trust.
      {good, 0},
  };
  for (auto& c : cases) {
    TempDir dir;
    {
      // The inner block closes the stream, which writes out the contents before the loader reads
      // them. Binary mode keeps sealed bytes as they are.
      std::ofstream f(dir / "vuelta-inventada.json", std::ios::binary);
      f << c.text;
    }
    auto list = desktop::load_invented_return_list(dir.path());
    EXPECT_EQ(list.size(), c.kept) << c.text;
    if (c.kept == 1) {
      // Shows that the entry kept is the good one and not the one with the short key.
      EXPECT_EQ(list[0].uid, 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "vuelta-inventada.json")) << c.text;
  }
}

}  // namespace
}  // namespace tarvix::testing
