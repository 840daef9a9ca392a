/*
 * Starts, watches and ends child processes for tests, and holds the helpers around them: temporary
 * folders, free ports, program lookup and served children. Child and run() both start programs
 * through spawn(), which returns once the exec has succeeded or throws with its error. Child reaps
 * its process once and keeps the decoded status, while run() collects the output itself.
 * run_in_processes() forks without exec, so that a function runs in several processes at the same
 * time.
 */
#include "tests/support/child.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvix::testing {
namespace {

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign, so a value may contain more of them.
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Comes after the copy of this process's environment, so entries in extra win over inherited
  // ones of the same name.
  for (auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The program's path as execvp would find it, resolved before the fork.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* p = std::getenv("PATH");
  std::stringstream ss(p != nullptr ? p : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry in PATH means the current folder.
    auto candidate = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

int open_on(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  // The copy made by dup2 does not carry O_CLOEXEC, so it survives the exec while the opened
  // descriptor does not.
  const int r = ::dup2(opened, fd);
  ::close(opened);
  return r;
}

// Starts the child in its own process group (so that stopping it also stops what it
// started), with the death of this process as its own: the kernel kills it when the test's
// process ends, even by a crash that runs no destructor. The signal follows the thread that
// starts the child, and the helpers here start children from the test's own thread.
int spawn(const std::vector<std::string>& argv, const Child::Options& o, int stdout_fd) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  const std::string program = find_program(argv[0]);
  // Both pointer arrays are built before the fork, because the child may not allocate. They point
  // into argv and env, which must stay unchanged until the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env = merged_env(o.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Tells the parent how the exec went. Success closes the write end through O_CLOEXEC and the
  // parent reads zero bytes; a failure sends errno through it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::close(report[0]);
    auto fail = [&] {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    // Done before the exec, so the group already exists when spawn returns and stop() can signal
    // it by the negative pid.
    if (::setpgid(0, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the test ended before the prctl
    if (open_on(0, "/dev/null", O_RDONLY) < 0) fail();
    // A descriptor passed by run() takes precedence over a stdout file in the options.
    if (stdout_fd >= 0) {
      if (::dup2(stdout_fd, 1) < 0) fail();
    } else if (o.stdout_file) {
      if (open_on(1, o.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC) < 0) fail();
    }
    if (o.stderr_file && open_on(2, o.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC) < 0)
      fail();
    // After the redirections, so relative output paths count from the parent's folder, while a
    // relative program path counts from the new one.
    if (o.cwd && ::chdir(o.cwd->c_str()) != 0) fail();
    ::execve(program.c_str(), args.data(), envp.data());
    fail();
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // The child has already given up, so it is reaped here to leave no zombie before throwing.
  if (n > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

// Binding to port zero lets the kernel choose, and getsockname reads the choice. The type matters
// because TCP and UDP ports are separate sets.
int free_port(int type) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Options& options)
    : pid_(spawn(argv, options, -1)) {}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // Leaves the source without a process, so its destructor does not stop the child that moved
  // here.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held until now is stopped first; otherwise nothing would be left to end or reap
    // it.
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop();
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  // A successful waitpid reaps the process, and its status cannot be asked for again, hence the
  // copy in status_ and the early return above.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return true;
}

// Gives nothing when the limit passes with the child still running. A limit of zero checks once
// without sleeping.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Child::signal(int sig) {
  // Once the status is known the pid has been reaped and may belong to another process, so no
  // signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Asks with SIGTERM, waits for the grace period, then uses SIGKILL. The group and the child are
// signalled separately, which also reaches a child that has moved to another group. A repeated
// call finds pid_ at -1 and returns the stored status, or -1 if there is none.
int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_.value_or(-1);
  if (running()) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
  }
  ::kill(-pid_, SIGKILL);  // anything the child left in its group
  pid_ = -1;
  return status_.value_or(-1);
}

// Changes just the options, so it has to be called before the Child is made from them. The library
// is searched for once per process and the result kept.
void fake_wall_clock(Child::Options& options, const std::string& at) {
  static const std::string library = [] {
    // In the architecture's own folder of libraries, or in the plain one.
    std::vector<std::filesystem::path> folders = {"/usr/lib"};
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec))
      folders.push_back(dir.path());
    for (const auto& folder : folders)
      if (auto candidate = folder / "faketime" / "libfaketime.so.1";
          std::filesystem::exists(candidate, ec))
        return candidate.string();
    return std::string();
  }();
  if (library.empty()) throw std::runtime_error("no está libfaketime (la instala scripts/deps.sh)");
  options.env["LD_PRELOAD"] = library;
  options.env["FAKETIME"] = at;
  // Leaves the monotonic clock real, so timeouts measured with it keep working under the faked
  // date.
  options.env["DONT_FAKE_MONOTONIC"] = "1";
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  RunResult r;
  int pid = spawn(argv, Child::Options{}, fds[1]);
  ::close(fds[1]);
  auto end = std::chrono::steady_clock::now() + limit;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  int st = 0;
  bool done = false;
  // Output is read while waiting, because a child that fills the pipe would block and not exit.
  // The end is taken from waitpid and not from end of file, so a grandchild holding the pipe open
  // does not delay the result.
  while (!done) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      // Picks up what the child wrote between the last empty read and its exit.
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
      r.status = decode_status(st);
      done = true;
    } else if (std::chrono::steady_clock::now() >= end) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.status = -1;
      done = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::close(fds[0]);
  return r;
}

int free_tcp_port() {
  return free_port(SOCK_STREAM);
}
int free_udp_port() {
  return free_port(SOCK_DGRAM);
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("tarvix-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False when the name already exists, and then another random number is tried, so two tests do
    // not share a folder.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, which lets callers poll for a file not
// yet written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool have_program(const std::string& name) {
  const char* p = std::getenv("PATH");
  // Unlike find_program, assumes no default folders when PATH is unset.
  if (p == nullptr) return false;
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace tarvix::testing

namespace tarvix::testing {

std::vector<ForkResult> run_in_processes(
    int count, const std::function<std::optional<std::string>(int)>& body) {
  std::vector<int> reads;
  std::vector<pid_t> pids;
  // All processes are started before any output is read, so the bodies run side by side. The
  // parent closes each write end before the next fork; a later child would otherwise inherit it
  // and delay the end of file.
  for (int i = 0; i < count; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      // Runs on a copy of this process's memory, so changes made by the body do not reach the
      // parent; just the returned text and the status do. A text gives status 0, none gives 1.
      auto out = body(i);
      if (out) (void)!::write(fds[1], out->data(), out->size());
      ::_exit(out ? 0 : 1);
    }
    ::close(fds[1]);
    reads.push_back(fds[0]);
    pids.push_back(pid);
  }
  std::vector<ForkResult> results(static_cast<std::size_t>(count));
  // Read in start order, so results[i] belongs to body(i) whichever finishes first.
  for (int i = 0; i < count; ++i) {
    auto& r = results[static_cast<std::size_t>(i)];
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reads[i], buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<std::size_t>(n));
    ::close(reads[i]);
    int st = 0;
    ::waitpid(pids[i], &st, 0);
    r.status = decode_status(st);
  }
  return results;
}

}  // namespace tarvix::testing

namespace tarvix::testing {

// Searches from the running executable, so the working folder does not matter. From /b/bench/x it
// tries /b/bench/name and then /b/tests/name.
std::string test_program(const std::string& name) {
  const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // Beside the running test, or in the build's tests folder for a benchmark beside it.
  for (const auto& candidate : {here / name, here.parent_path() / "tests" / name})
    if (std::filesystem::exists(candidate)) return candidate.string();
  throw std::runtime_error(name + " no encontrado");
}

// The program in argv must write its two port numbers to "ports" in this folder. The caller takes
// over the child and the control socket; if an exception leaves here, the Child's destructor stops
// the server.
ServedChild start_served(const std::vector<std::string>& argv,
                         const std::filesystem::path& folder) {
  Child::Options options;
  options.stderr_file = folder / "server.err";
  options.stdout_file = folder / "server.out";
  ServedChild s{Child(argv, options)};
  std::string ports;
  if (!wait_until(
          [&] { return !(ports = read_file(folder / "ports")).empty() || !s.child.running(); },
          std::chrono::seconds(10)) ||
      ports.empty())
    throw std::runtime_error(std::filesystem::path(argv.at(0)).filename().string() +
                             " no arranca: " + read_file(folder / "server.err"));
  // "40001 40002" gives service port 40001 and control port 40002.
  std::istringstream in(ports);
  int port = 0, control = 0;
  in >> port >> control;
  s.port = static_cast<std::uint16_t>(port);
  s.control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(control));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.control, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s.control);
    throw std::runtime_error("no se puede abrir el canal de control");
  }
  return s;
}

}  // namespace tarvix::testing
