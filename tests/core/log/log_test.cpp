/*
 * Tests the log, the clocks, the process figures, the data folder and the file-writing helpers of
 * the core. Functions that map input to a value are checked with tables of cases. The log target
 * tests start a separate program through run_probe, hand it steps as arguments, and then compare
 * its exit status, its two output streams and the log file, so opening a log there leaves this
 * process alone. The data folder test changes environment variables, and the last test installs a
 * process-wide signal handler that it puts back after its threads have ended.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::core {
namespace {

using tarvix::testing::Child;
using tarvix::testing::read_file;
using tarvix::testing::TempDir;

// The probe is built next to this test executable.
std::string probe() {
  return tarvix::testing::test_program("tarvix_logprobe");
}

struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the steps by value because the probe's path is inserted in front of them to form the
// command line. Both outputs go to fixed names inside dir, so two runs in one folder would share
// those files.
ProbeRun run_probe(const TempDir& dir, std::vector<std::string> steps) {
  steps.insert(steps.begin(), probe());
  Child::Options o;
  o.stdout_file = dir / "probe.out";
  o.stderr_file = dir / "probe.err";
  Child c(steps, o);
  ProbeRun r;
  // Waiting comes before reading so that the files hold the finished output. An empty result
  // becomes -1, which the callers' checks for status 0 turn into a failure.
  r.status = c.wait(std::chrono::seconds(30)).value_or(-1);
  r.out = read_file(dir / "probe.out");
  r.err = read_file(dir / "probe.err");
  return r;
}

// std::getline drops the line end and yields nothing after a final one: a line end, A and another
// line end give two elements, an empty one and A. An empty first element is therefore a real empty
// line, and the size can be compared with the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Escaping goes by character, not by byte: the bytes c2 85 are the control character U+0085 and
// are shown as an escape, while c2 a0 and accented letters pass unchanged. A backslash already in
// the text is not doubled. The NUL case states its length of 7 because a view built from the bare
// literal would end at the NUL.
TEST(LogLine, Form) {
  struct Case {
    double seconds;
    std::string_view text;
    const char* line;
  };
  // The time has three decimals and is padded to nine characters: 0.5 gets four spaces, and 4.0027
  // rounds to 4.003. 123456.789 needs ten characters, so the field widens instead of cutting
  // digits.
  const Case cases[] = {
      {0.5, "hola", "[    0.500] hola"},
      {4.0027, "x", "[    4.003] x"},
      {0.0, "", "[    0.000] "},
      {123456.7894, "largo", "[123456.789] largo"},
      {99999.9994, "y", "[99999.999] y"},
      // Control characters are shown, so that a text with a line end cannot forge a line.
      {12.3456, "dos\nlíneas «ñ»", "[   12.346] dos\\nlíneas «ñ»"},
      {1.0, "Ana\n[    2.000] ha entrado Eva", "[    1.000] Ana\\n[    2.000] ha entrado Eva"},
      {1.0, "a\r\tb\x1b[2Jc\x7f", "[    1.000] a\\r\\tb\\u{1b}[2Jc\\u{7f}"},
      {1.0, "nel\xc2\x85 nbsp\xc2\xa0 \\n", "[    1.000] nel\\u{85} nbsp\xc2\xa0 \\n"},
      {1.0, std::string_view("nul\0fin", 7), "[    1.000] nul\\u{0}fin"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.seconds, c.text), c.line);
}

TEST(UtcText, CivilDates) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Times before 1970 are clamped to the epoch. 2000 is a leap year because 400 divides it, but
  // 2100 is not, so the second after 2100-02-28 23:59:59 is already 1 March. From the year 10000
  // the text grows by one digit.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1970-01-01 00:00:00 UTC"},
      {-86400LL * 365 * 100, "1970-01-01 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {951868799, "2000-02-29 23:59:59 UTC"},
      {1700000000, "2023-11-14 22:13:20 UTC"},
      {1709164800, "2024-02-29 00:00:00 UTC"},
      {4107542399, "2100-02-28 23:59:59 UTC"},
      {4107542400, "2100-03-01 00:00:00 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {253402300800, "10000-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(run_header(0), "\n=== 1970-01-01 00:00:00 UTC ===\n");
  // The current time has no fixed text to compare with, so its form is checked instead.
  const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC)");
  EXPECT_TRUE(std::regex_match(utc_timestamp_text(), form));
}

TEST(LogTarget, StandardErrorOnlyUntilAFileIsOpen) {
  TempDir dir;
  const auto log = dir / "ventana.log";
  // The place of a step relative to open decides where its text goes. A fileonly text before it
  // reaches neither output, a line before it reaches standard error alone, a line after it reaches
  // both, and a fileonly text after it reaches just the file.
  auto r = run_probe(dir, {"fileonly:oculto", "line:antes", "open:" + log.string(), "line:después",
                           "fileonly:solo fichero"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const std::regex line(R"(\[ {0,4}\d+\.\d{3}\] (.*))");
  auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  // The match keeps iterators into the matched string, so the strings must be named objects that
  // are still alive when m[1] is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err[0], m, line)) << err[0];
  EXPECT_EQ(m[1], "antes");
  ASSERT_TRUE(std::regex_match(err[1], m, line)) << err[1];
  EXPECT_EQ(m[1], "después");
  // The file: empty line, header, then the two lines written after it opened.
  auto file = read_file(log);
  auto fl = lines_of(file);
  // Four lines leave no room for the text antes: what was logged before the file opened is not
  // carried over into it.
  ASSERT_EQ(fl.size(), 4u) << file;
  EXPECT_EQ(fl[0], "");
  EXPECT_TRUE(
      std::regex_match(fl[1], std::regex(R"(=== \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC ===)")))
      << fl[1];
  ASSERT_TRUE(std::regex_match(fl[2], m, line));
  EXPECT_EQ(m[1], "después");
  ASSERT_TRUE(std::regex_match(fl[3], m, line));
  EXPECT_EQ(m[1], "solo fichero");
  EXPECT_EQ(file.find('\r'), std::string::npos);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.find("oculto"), std::string::npos);
  EXPECT_EQ(r.err.find("oculto"), std::string::npos);
  EXPECT_EQ(r.err.find("solo fichero"), std::string::npos);
}

TEST(LogTarget, TimesCountFromTheFirstClockReading) {
  TempDir dir;
  // The clock step takes the first reading and the line comes half a second later. If time counted
  // from the first logged line instead, it would show about 0.000 and miss the lower bound. The
  // upper bound leaves room for a slow machine.
  auto r = run_probe(dir, {"clock", "sleep:500", "line:medio segundo"});
  ASSERT_EQ(r.status, 0);
  std::smatch m;
  const std::string err = r.err;
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(^\[ +(\d+\.\d{3})\] medio segundo\n$)")))
      << err;
  const double seconds = std::stod(m[1]);
  EXPECT_GE(seconds, 0.5);
  EXPECT_LT(seconds, 5.0);
}

TEST(LogTarget, ReopeningAppendsAndAFailedOpenKeepsTheTarget) {
  TempDir dir;
  const auto log = dir / "servicio.log";
  // The file has content before the probe starts, so an open that truncated it would lose the
  // first line.
  tarvix::testing::run({"/bin/sh", "-c", "printf 'run anterior\\n' > '" + log.string() + "'"});
  auto r = run_probe(dir, {"open:" + log.string(), "line:uno", "open:" + log.string(), "line:dos",
                           "open:" + (dir / "no" / "existe.log").string(), "line:tres"});
  ASSERT_EQ(r.status, 0);
  // The third path lies in a folder that does not exist, so that open reports fail, yet the probe
  // goes on and exits with 0.
  EXPECT_EQ(r.out, "ok\nok\nfail\n");
  auto fl = lines_of(read_file(log));
  // One old line, twice an empty line, a header and a text, then tres: 1 + 3 + 3 + 1 = 8. The
  // failed open adds no header, and tres still lands in the file opened before it.
  ASSERT_EQ(fl.size(), 8u) << read_file(log);
  EXPECT_EQ(fl[0], "run anterior");
  EXPECT_EQ(fl[1], "");
  EXPECT_TRUE(fl[2].starts_with("=== "));
  EXPECT_TRUE(fl[3].ends_with("] uno"));
  EXPECT_EQ(fl[4], "");
  EXPECT_TRUE(fl[5].starts_with("=== "));
  EXPECT_TRUE(fl[6].ends_with("] dos"));
  EXPECT_TRUE(fl[7].ends_with("] tres"));
}

TEST(LogTarget, LinesOfThreadsNeverInterleave) {
  TempDir dir;
  const auto log = dir / "agente.log";
  auto r = run_probe(dir, {"open:" + log.string(), "threads:8:250"});
  ASSERT_EQ(r.status, 0);
  auto fl = lines_of(read_file(log));
  ASSERT_EQ(fl.size(), 2u + 8 * 250);
  // The back reference asks for the same letter 199 more times, 200 in all, so a piece of another
  // thread's line inside the run breaks the match. Thread 3 must write the letter d, which ties
  // the run to its number.
  const std::regex line(R"(\[ *\d+\.\d{3}\] hilo (\d) ([a-z])\2{199})");
  for (std::size_t i = 2; i < fl.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(fl[i], m, line)) << fl[i];
    EXPECT_EQ(m[2].str()[0], static_cast<char>('a' + std::stoi(m[1])));
  }
}

TEST(Clock, MicrosecondsAndInstants) {
  const auto a = clock_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto b = clock_us();
  EXPECT_GE(b - a, 20000u);
  instant_to_us(std::chrono::steady_clock::now());  // takes the reference pair
  // Read after the reference pair was taken, so the offsets below are measured against a reference
  // that is already fixed.
  const auto base = std::chrono::steady_clock::now();
  const auto here = instant_to_us(base);
  // Whole microseconds from the reference instant: exact up to one microsecond of rounding.
  EXPECT_NEAR(static_cast<double>(instant_to_us(base + std::chrono::microseconds(1500)) - here),
              1500.0, 1.0);
  EXPECT_NEAR(static_cast<double>(here - instant_to_us(base - std::chrono::microseconds(10))), 10.0,
              1.0);
  // An instant a year back must give 0, not a wrapped unsigned count.
  EXPECT_EQ(instant_to_us(base - std::chrono::hours(24 * 365)), 0u);
  // The two clocks are read one after the other, so a tenth of a second of difference is allowed.
  EXPECT_NEAR(static_cast<double>(instant_to_us(std::chrono::steady_clock::now())),
              static_cast<double>(clock_us()), 100000.0);
}

TEST(ProcessFigures, NeverFail) {
  EXPECT_GE(processor_count(), 1u);
  const double before = process_cpu_seconds();
  // The writes to a volatile cannot be optimised away, so the loop really uses processor time;
  // sleeping for 60 ms would add hardly any.
  volatile double sink = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  while (std::chrono::steady_clock::now() < end) sink = sink + 1;
  EXPECT_GT(process_cpu_seconds(), before);
}

TEST(ProcessFigures, ProcessorsOfACpuQuota) {
  struct Case {
    const char* text;
    std::optional<unsigned> processors;
  };
  // Quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, and 1 / 100000 still
  // gives 1. A missing period counts as 100000, so 400000 alone gives 4. No limit, a zero, a
  // negative or unreadable text gives no value.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},
      {"50000 100000", 1u},
      {"1 100000", 1u},
      {"400000", 4u},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"abc 100000", std::nullopt},
      {"-1 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.processors) << c.text;
}

// The smallest quota of the process's group and the groups above it counts, never more than
// the affinity allows.
TEST(ProcessFigures, ProcessorCountFollowsTheQuotasAboveTheGroup) {
  TempDir dir;
  const auto root = dir.path() / "cgroup";
  std::filesystem::create_directories(root / "a" / "b");
  auto put = [](const std::filesystem::path& p, const char* text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(p / "cpu.max") << text;
  };
  EXPECT_EQ(processor_count_for(8, root, "/a/b"), 8u);  // no quota anywhere
  put(root / "a" / "b", "max 100000\n");
  put(root / "a", "300000 100000\n");
  put(root, "max 100000\n");
  // The group itself has no limit, but its parent allows 300000 / 100000 = 3, which is below the 8
  // of the affinity. In the next check the affinity of 2 is the smaller one.
  EXPECT_EQ(processor_count_for(8, root, "/a/b"), 3u);
  EXPECT_EQ(processor_count_for(2, root, "/a/b"), 2u);
  EXPECT_EQ(processor_count_for(8, root, "/"), 8u);
  // A count of zero is raised to one.
  EXPECT_EQ(processor_count_for(0, root, "/"), 1u);
  // Climbing out of this root would meet the quota of 3 in the folder a; the result of 8 shows
  // that it was not applied.
  EXPECT_EQ(processor_count_for(8, root / "a" / "b", "/../.."), 8u);  // never leaves the root
}

TEST(DataFolder, FromLocalAppData) {
  tarvix::testing::EnvScope env;
  // These variables would otherwise carry values from the machine that runs the test into the
  // fallbacks below.
  for (const char* name : {"USERPROFILE", "XDG_DATA_HOME"}) env.set(name, nullptr);
  env.set("HOME", "/home/ana");
  env.set("LOCALAPPDATA", "/datos/usuario");
  EXPECT_EQ(data_folder(), std::filesystem::path("/datos/usuario/Tarvix"));
  // Without LOCALAPPDATA the user's data folder of the platform, never the current folder.
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(data_folder(), std::filesystem::path("/home/ana/.local/share/Tarvix"));
  env.set("LOCALAPPDATA", nullptr);
  EXPECT_EQ(data_folder(), std::filesystem::path("/home/ana/.local/share/Tarvix"));
  // HOME is still set here, so this shows that XDG_DATA_HOME goes before it.
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(data_folder(), std::filesystem::path("/xdg/Tarvix"));
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  // With neither variable left, the home folder comes from the account database, looked up by
  // effective user. An account without an entry gives a null pointer, hence the check before its
  // use.
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(data_folder(), std::filesystem::path(account->pw_dir) / ".local/share/Tarvix");
}

TEST(WriteViaTmp, TmpNames) {
  // The extension is replaced, not added to, and a name without one gains .tmp.
  EXPECT_EQ(tmp_path_for("/d/alta-resultado.json"), std::filesystem::path("/d/alta-resultado.tmp"));
  EXPECT_EQ(tmp_path_for("/d/alta-codigo.txt"), std::filesystem::path("/d/alta-codigo.tmp"));
  EXPECT_EQ(tmp_path_for("/d/equipo"), std::filesystem::path("/d/equipo.tmp"));
  // A target that is itself named .tmp must not be written in place.
  EXPECT_NE(tmp_path_for("/d/cola.tmp"), std::filesystem::path("/d/cola.tmp"));
}

TEST(WriteViaTmp, ReplacesWholeAndReportsTheTarget) {
  TempDir dir;
  const auto target = dir / "alta-resultado.json";
  ASSERT_TRUE(write_via_tmp(target, "viejo").has_value());
  ASSERT_TRUE(write_via_tmp(target, "nuevo contenido").has_value());
  EXPECT_EQ(read_file(target), "nuevo contenido");
  EXPECT_FALSE(std::filesystem::exists(dir / "alta-resultado.tmp"));
  const auto secret = dir / "equipo.key";
  ASSERT_TRUE(write_via_tmp(secret, "s", 0600).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto same = dir / "cola.tmp";
  ASSERT_TRUE(write_via_tmp(same, "uno").has_value());
  ASSERT_TRUE(write_via_tmp(same, "dos").has_value());
  EXPECT_EQ(read_file(same), "dos");
  const auto missing = dir / "no" / "alta.json";
  auto r = write_via_tmp(missing, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("no se puede escribir " + missing.string() + ": "))
      << r.error();
  // Being longer than the prefix proves that a reason follows, without fixing its wording.
  EXPECT_GT(r.error().size(), ("no se puede escribir " + missing.string() + ": ").size());
}

}  // namespace
}  // namespace tarvix::core

namespace tarvix::core {
namespace {

// A blocking write into a pipe that a signal interrupts returns what it has written so far:
// every byte must still arrive, in order.
TEST(WriteAllBytes, GoesOnAfterShortWritesAndInterruptions) {
  struct sigaction quiet {};
  // The handler does nothing but must exist, because the default action of SIGUSR1 ends the
  // process.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: interrupted writes come back short
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four megabytes are far more than a pipe holds by default, so the writer has to block. The
  // pattern repeats every 251 bytes; losing one block of 4096 would shift it by 80 and show up in
  // the comparison.
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    // Zero means that the write end is closed. A negative result is skipped and the read tried
    // again.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::atomic<bool> done{false};
  int result = -1;
  std::thread writer([&] {
    result = write_all_bytes(fds[1], bytes);
    done = true;
  });
  // The handle stays valid until join, even if the writer has already finished, so a late signal
  // still has a legal target.
  const pthread_t target = writer.native_handle();
  while (!done) {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Joining the writer first makes result safe to read and the descriptor free to close. The write
  // end must then be closed before the reader is joined, or the reader would wait for more bytes
  // without end.
  writer.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(result, 0);
  // The contents are compared as a plain condition, so a failure does not print megabytes.
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

}  // namespace
}  // namespace tarvix::core
