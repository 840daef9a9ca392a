// Child processes, always from an argument vector: no text is ever read by a shell, so no
// blank, quote or metacharacter inside an argument can change what runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::os {

struct ProgramRun {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;     // standard output
  std::string err;     // standard error
};

struct RunOptions {
  std::string input;  // standard input, then its end
  // Replaces this process's environment when given ("NAME=value" texts).
  std::optional<std::vector<std::string>> environment;
  // Killed when it runs longer; its exit code is then -1.
  std::optional<std::chrono::milliseconds> limit;
};

// Runs the program with the arguments (without its own name), both outputs captured, and waits
// for its end. Fails with a Spanish text when it cannot start.
std::expected<ProgramRun, std::string> run_program(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const RunOptions& options = {});

// Starts the program in the folder and does not wait for it; it is nobody's child to reap
// (the process that starts it is gone at once). `environment` replaces this process's
// environment when given ("NAME=value" texts).
std::expected<void, std::string> start_program(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& folder,
    const std::optional<std::vector<std::string>>& environment = std::nullopt);

// The account a started program runs as: its user, its primary group and its other groups.
struct ProcessIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

// `start_program` as another account (this process must be root to take on another one).
std::expected<void, std::string> start_program_as(
    const ProcessIdentity& identity, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::filesystem::path& folder,
    const std::optional<std::vector<std::string>>& environment);

// A started program that this process watches, as a process handle does: its end waited for
// with a time limit, its exit code read, ended at once. The program gets an empty signal mask.
class WatchedProcess {
 public:
  // Starts the program in the folder (the environment replaces this process's when given).
  static std::expected<WatchedProcess, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::filesystem::path& folder,
      const std::optional<std::vector<std::string>>& environment = std::nullopt);
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  // Forgets the process without ending it (one still running is left a zombie once it ends).
  ~WatchedProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Waits up to `limit` for its end: the exit code (128 + signal) once it has ended.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends it at once; a failure is ignored.
  void terminate();

 private:
  WatchedProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// The system's message for an error number, blanks trimmed, and the number as "(0x%08X)".
std::string system_error_text(int error);

}  // namespace tarvix::os
