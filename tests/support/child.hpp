// Helpers for tests that start real components: child processes, free ports, scratch folders.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

// A child process started from an argument vector; killed (SIGTERM, then SIGKILL) and
// reaped when the object goes away, so a failing test leaves nothing running.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
    std::optional<std::filesystem::path> cwd;
  };
  Child() = default;
  Child(const std::vector<std::string>& argv, const Options& options);
  Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  bool running();
  // Waits for the exit; the exit status, or 128 + signal; nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, up to `grace`, then SIGKILL; returns the status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  void signal(int sig);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Starts a child's wall clock at `at` (as the time-faking library reads it: "@2026-03-10
// 10:00:00") and leaves its monotonic clock alone, by preloading the library straight into the
// child. Its command-line wrapper keeps the start in a semaphore named after the wrapper's pid,
// which stays in /dev/shm when a signal stops the wrapper, and a later wrapper given the same
// pid then refuses to start; the library alone goes on past such a name. Throws when the
// library is not installed.
void fake_wall_clock(Child::Options& options, const std::string& at);

// Runs a command to its end and returns its exit status and standard output.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

// A loopback port that was free a moment ago (bound to port 0 and released).
int free_tcp_port();
int free_udp_port();

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` every 10 ms until it holds or `limit` passes.
template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {
      0, 10000000
    };
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Reads a whole file (empty when missing).
std::string read_file(const std::filesystem::path& path);
// Whether an executable is on PATH.
bool have_program(const std::string& name);

}  // namespace tarvix::testing

namespace tarvix::testing {

// Runs `body(i)` in `count` forked processes at once and gives each one's exit status and
// what it returned (empty when it returned nothing): for races between processes.
struct ForkResult {
  int status = -1;
  std::string out;
};
std::vector<ForkResult> run_in_processes(
    int count, const std::function<std::optional<std::string>(int)>& body);

}  // namespace tarvix::testing

namespace tarvix::testing {

// A program of the build, found beside the running test executable.
std::string test_program(const std::string& name);

// Starts a server that writes "PORT CONTROL_PORT" to `folder`/ports once it listens (its
// output goes to server.out and server.err there), waits for it, and opens its control
// channel on loopback. Throws with the server's error output when it does not come up.
struct ServedChild {
  Child child;
  std::uint16_t port = 0;
  int control = -1;  // the caller owns it
};
ServedChild start_served(const std::vector<std::string>& argv, const std::filesystem::path& folder);

}  // namespace tarvix::testing
