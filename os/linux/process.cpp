/*
 * Starts other programs in three ways: run to the end with its input and outputs piped, started
 * detached, or started as a child that can be waited for and killed. All of them prepare arguments
 * and environment before fork, then pass exec's error back through a close-on-exec pipe, so a
 * program that cannot be executed is told apart from one that ran and failed. The parent must
 * close its own write end of that pipe before reading it, or the read would not end.
 */
#include "os/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "os/clock.hpp"

extern char** environ;

namespace tarvix::os {
namespace {

// Everything exec needs, built before fork: the child may only make async-signal-safe calls.
struct ExecArgs {
  // The pointers lead into these strings, so they are taken only after the last insertion: a
  // vector that grows moves its strings, and short ones keep their characters inside themselves.
  // Program /bin/ls with the argument -l gives /bin/ls, -l and a closing null.
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  ExecArgs(const std::filesystem::path& program, const std::vector<std::string>& args) {
    texts.push_back(program.string());
    texts.insert(texts.end(), args.begin(), args.end());
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
};

// An environment for exec, built before fork: this process's own unless one is given.
class Environment {
 public:
  // No value and an empty list differ: without a value the program inherits this process's
  // environment, while an empty list leaves just the closing null, an environment with no
  // variables.
  explicit Environment(const std::optional<std::vector<std::string>>& given)
      : given_(given.has_value()) {
    if (!given) return;
    texts_ = *given;
    for (auto& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  char** pointers() { return given_ ? pointers_.data() : environ; }

 private:
  bool given_;
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// A write to a child that has closed its input must fail with EPIPE, not end this process:
// SIGPIPE is held back on this thread for the write and a pending one taken away.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it here is enough and other
  // threads are not affected.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec now{0, 0};
    // A zero time limit makes this take a pending SIGPIPE or return at once. It must happen before
    // the old mask comes back, or the signal would be delivered then.
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The caller decides by errno whether to retry or close, so the write's own error is put back
  // over whatever the signal calls left.
  errno = err;
  return n;
}

std::string start_failure(const std::filesystem::path& program, int error) {
  return fmt::format("no se puede ejecutar {}: {}", program.string(), system_error_text(error));
}

// Reports exec's failure to the parent through a close-on-exec pipe. Signals that this
// process holds back (a service leaves its stop signal to one thread) are not the program's.
[[noreturn]] void exec_or_report(const ExecArgs& a, char** env, int report) {
  // The signal mask survives exec, so it has to be emptied explicitly.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a.pointers[0], a.pointers.data(), env);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Reaps the child and turns its status into one number: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137. A failure of waitpid itself gives -1.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The error exec reported, or 0 when the program started.
int exec_error(int report) {
  int err = 0;
  ssize_t n;
  // Blocks until the child writes its errno or the last write end closes. A successful exec closes
  // it without a byte, so n is 0 and the result is 0.
  while ((n = ::read(report, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

std::string system_error_text(int error) {
  std::string message = std::strerror(error);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.pop_back();
  return fmt::format("{} (0x{:08X})", message, static_cast<unsigned>(error));
}

// An error means that the pipes, the fork or the exec failed; a program that ran and returned
// nonzero is an ordinary result. When the limit passes, the program is killed and the result has
// exit code -1 with the output read so far. Without a limit this lasts until both outputs are
// closed, also by any descendants that inherited them.
std::expected<ProgramRun, std::string> run_program(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const RunOptions& options) {
  ExecArgs a(program, args);
  Environment env(options.environment);
  // Standard input, both outputs, and exec's report.
  int pipes[4][2];
  // Counts the complete pairs, so that a failure halfway closes just those.
  int made = 0;
  for (; made < 4; ++made)
    if (::pipe2(pipes[made], O_CLOEXEC) != 0) break;
  if (made < 4) {
    int e = errno;
    for (int i = 0; i < made; ++i) ::close(pipes[i][0]), ::close(pipes[i][1]);
    return std::unexpected(start_failure(program, e));
  }
  auto& [in, out, err, report] = pipes;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The copies dup2 puts on 0, 1 and 2 do not carry close-on-exec, so they outlast the exec that
    // closes the pipes' original descriptors.
    exec_or_report(a, env.pointers(), report[1]);
  }
  // Saved before the closes can overwrite it. The parent has to give up the child's ends: while it
  // held a write end, the outputs would never reach their end.
  int fork_error = errno;
  ::close(in[0]), ::close(out[1]), ::close(err[1]), ::close(report[1]);
  if (pid < 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]), ::close(report[0]);
    return std::unexpected(start_failure(program, fork_error));
  }
  ProgramRun run;
  std::size_t written = 0;
  // With nothing to send, closing the pipe at once shows the child an end of input. Otherwise the
  // pipe is made non-blocking: a blocking write of a large input could wait on a child that is
  // itself waiting for its output to be read.
  if (options.input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  // The slots keep their order: output, error output, input. A closed one is set to -1, which poll
  // ignores. The first two match the indexes of sinks.
  std::array<pollfd, 3> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  auto deadline = options.limit ? Clock::now() + *options.limit : Instant::max();
  bool late = false;
  // Only the outputs keep the loop going; input still unsent when both have closed is dropped.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (options.limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        late = true;
        break;
      }
      // Capped to fit poll's int, at about 12 days; a longer limit just goes round the loop again.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not only POLLOUT: when the child has closed its input poll reports an
    // error, and the write then fails with EPIPE, which closes this end.
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write_without_sigpipe(fds[2].fd, options.input.data() + written,
                                        options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == options.input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      // A hang-up can arrive with data still in the pipe, so the end is taken from a read of 0
      // bytes and not from revents.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // Has to come before wait_status, which has no time limit.
  if (late) ::kill(pid, SIGKILL);
  int started = exec_error(report[0]);
  run.exit_code = wait_status(pid);
  // Replaces the 137 that the kill would give, so that a timeout can be told from a program killed
  // by somebody else.
  if (late) run.exit_code = -1;
  if (started != 0) return std::unexpected(start_failure(program, started));
  return run;
}

namespace {

// Takes on the account in a child between fork and exec (async-signal-safe calls only).
bool become(const ProcessIdentity* identity, const std::vector<gid_t>& groups) {
  // Already running as that user, nothing is changed, groups included. Otherwise setuid comes
  // last, because giving up root also gives up the right to set the groups.
  if (identity == nullptr || ::geteuid() == identity->uid) return true;
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(identity->gid) == 0 &&
         ::setuid(identity->uid) == 0;
}

std::expected<void, std::string> start_detached(
    const ProcessIdentity* identity, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::filesystem::path& folder,
    const std::optional<std::vector<std::string>>& environment) {
  ExecArgs a(program, args);
  Environment environment_for_exec(environment);
  char** env = environment_for_exec.pointers();
  std::string folder_text = folder.string();
  std::vector<gid_t> groups;
  if (identity != nullptr) groups.assign(identity->groups.begin(), identity->groups.end());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(start_failure(program, errno));
  // Two forks: the middle process ends at once, so the program is never left a zombie of ours.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    // Forked after setsid, so the program is in the new session without leading it, and opening a
    // terminal does not make that its controlling one.
    pid_t child = ::fork();
    if (child == 0) {
      int e = 0;
      // The account is taken on before chdir, so the folder is entered with that account's rights
      // and not with this process's.
      if (!become(identity, groups))
        e = errno;
      else if (!folder_text.empty() && ::chdir(folder_text.c_str()) != 0)
        e = errno;
      if (e != 0) {
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
      exec_or_report(a, env, report[1]);
    }
    ::_exit(child < 0 ? 1 : 0);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (middle < 0) {
    ::close(report[0]);
    return std::unexpected(start_failure(program, fork_error));
  }
  // Reaps the middle process, which exits right after its fork, so this wait is short however long
  // the program runs.
  wait_status(middle);
  if (int e = exec_error(report[0]); e != 0) return std::unexpected(start_failure(program, e));
  return {};
}

}  // namespace

std::expected<void, std::string> start_program(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& folder,
    const std::optional<std::vector<std::string>>& environment) {
  return start_detached(nullptr, program, args, folder, environment);
}

std::expected<void, std::string> start_program_as(
    const ProcessIdentity& identity, const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::filesystem::path& folder,
    const std::optional<std::vector<std::string>>& environment) {
  return start_detached(&identity, program, args, folder, environment);
}

// --- WatchedProcess -------------------------------------------------------------------------
// The end of the process is seen through a pidfd (poll), so that a wait has a time limit and
// the pid, still a zombie of ours until it is reaped, cannot be reused meanwhile.

namespace {

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Forks once, unlike start_detached, because only a direct child can be reaped for its exit
// status. It returns after exec has succeeded or failed. If no pidfd can be had, pidfd_ is
// negative and wait and terminate work by pid.
std::expected<WatchedProcess, std::string> WatchedProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& folder,
    const std::optional<std::vector<std::string>>& environment) {
  ExecArgs a(program, args);
  Environment environment_for_exec(environment);
  char** env = environment_for_exec.pointers();
  std::string folder_text = folder.string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(start_failure(program, errno));
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!folder_text.empty() && ::chdir(folder_text.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    exec_or_report(a, env, report[1]);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(start_failure(program, fork_error));
  }
  if (int e = exec_error(report[0]); e != 0) {
    // The child that reported the error is exiting with 127; reaping it here leaves no zombie,
    // since no object is returned to do it later.
    wait_status(pid);
    return std::unexpected(start_failure(program, e));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return WatchedProcess(pid, pidfd);
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(other.status_) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

WatchedProcess::~WatchedProcess() {
  // Only the descriptor is closed; the program is neither killed nor waited for.
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Gives the exit status once the process has ended and keeps it, so later calls return it at once.
// An empty result means that the limit passed, that waitpid failed or that the object was moved
// from. A limit of 0 makes one check without sleeping.
std::optional<int> WatchedProcess::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status_code(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      // The pidfd becomes readable when the process ends; the loop then goes back to waitpid,
      // which fetches the status and reaps it.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) == 0)
        return std::nullopt;
    } else {
      // Without pidfds, in short slices.
      timespec slice{0, 10'000'000};
      ::nanosleep(&slice, nullptr);
    }
  }
}

void WatchedProcess::terminate() {
  // Once the status is known the pid has been reaped and its number may belong to another process,
  // so nothing is sent. This does not wait for the end: a later wait collects the status, 137 if
  // the kill ended it.
  if (status_ || pid_ <= 0) return;
  // Through the pidfd when there is one: the pid itself cannot be another process's yet (it
  // is not reaped), but the pidfd says so without any doubt.
  if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0) return;
  ::kill(pid_, SIGKILL);
}

}  // namespace tarvix::os
