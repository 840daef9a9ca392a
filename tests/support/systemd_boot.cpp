#include "tests/support/systemd_boot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// Mounts the overlay and boots. Every mount is made in the new mount namespace only; nothing
// goes on without the overlay in place. The machine's enabled services and timers (read from
// the machine's own /etc before the root changes) are masked, with the consoles' gettys and
// the network daemon; the virtual terminals are hidden so that seat0 has none.
constexpr const char* kBootScript = R"(
b=$1
build=$2
mount -t overlay overlay -o lowerdir=/,upperdir=$b/upper,workdir=$b/work $b/root
mountpoint -q $b/root || exit 1
# The first boot starts from a computer without Tarvix: whatever the machine itself holds of
# it is hidden in the overlay (later boots keep what the test made).
if [ ! -e $b/root/.tarvix-primer-arranque ]; then
  rm -rf $b/root/var/lib/Tarvix $b/root/opt/Tarvix $b/root/root/.local/share/Tarvix \
    $b/root/etc/systemd/system/tarvix*.service $b/root/etc/systemd/system/*.wants/tarvix*.service \
    $b/root/run/tarvix \
    $b/root/var/lib/Tarvix-registro $b/root/var/lib/Tarvix-desinstalacion.log \
    $b/root/usr/local/share/applications/tarvix*.desktop \
    $b/root/etc/xdg/autostart/tarvix-bandeja.desktop
  touch $b/root/.tarvix-primer-arranque
fi
mount -t proc proc $b/root/proc
mount --rbind /sys $b/root/sys; mount --rbind /dev $b/root/dev
mount -t tmpfs tmpfs $b/root/tmp; mount -t tmpfs tmpfs $b/root/run
mount -t tmpfs -o mode=1777 tmpfs $b/root/dev/shm
# The build's programs where the system's own /tmp, /run or /dev/shm would hide them: bound at
# their own path, read-only, so that nothing inside can change or remove the build.
case $build in /tmp/*|/run/*|/dev/shm/*)
  mkdir -p "$b/root$build"
  mount --bind "$build" "$b/root$build"
  mount -o remount,bind,ro "$b/root$build";;
esac
# The system's /tmp is a new one: nothing in it to clear at boot.
mkdir -p $b/root/etc/tmpfiles.d; : > $b/root/etc/tmpfiles.d/tmp.conf
mount -t tmpfs tmpfs $b/root/sys/devices/virtual/tty/tty0
for u in coturn getty@tty1 console-getty systemd-networkd systemd-timesyncd; do
  ln -sf /dev/null $b/root/etc/systemd/system/$u.service; done
for f in /etc/systemd/system/*.wants/*.service /etc/systemd/system/*.wants/*.timer; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  n=${f##*/}
  case $n in tarvix*|prueba*) continue;; esac
  ln -sf /dev/null $b/root/etc/systemd/system/$n; done
cd $b/root && exec chroot . env container=other /lib/systemd/systemd --system
)";

std::vector<std::filesystem::path> cgroup_dirs() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto& h : std::filesystem::directory_iterator("/sys/fs/cgroup", ec))
    for (auto& d : std::filesystem::directory_iterator(h.path(), ec))
      if (d.is_directory(ec)) out.push_back(d.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the empty cgroup folders that a boot left (a folder with processes cannot go).
void remove_cgroup_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto& d : std::filesystem::directory_iterator(dir, ec))
    if (d.is_directory(ec)) remove_cgroup_tree(d.path());
  ::rmdir(dir.c_str());
}

bool systemd_cgroup(const std::filesystem::path& dir) {
  auto name = dir.filename().string();
  return name.ends_with(".slice") || name.ends_with(".scope") || name.ends_with(".mount") ||
         name.ends_with(".service");
}

std::optional<int> parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  int ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

// Whether anything is mounted at or under the folder in this process's namespace.
bool mounted_under(const std::filesystem::path& base) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, prefix = base.string();
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == prefix || point.starts_with(prefix + "/")) return true;
  }
  return false;
}

// The build folder: the tests' programs are in its folder "tests", the program itself in it.
std::filesystem::path build_folder() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  return exe.parent_path().parent_path();
}

}  // namespace

std::expected<std::unique_ptr<BootedSystemd>, std::string> BootedSystemd::boot() {
  if (::geteuid() != 0) return std::unexpected(std::string("systemd is booted by root only"));
  for (auto tool : {"setpriv", "unshare", "nsenter", "chroot", "mountpoint"})
    if (!have_program(tool)) return std::unexpected(std::string("no ") + tool);
  if (!std::filesystem::exists("/lib/systemd/systemd"))
    return std::unexpected(std::string("no /lib/systemd/systemd"));
  if (!std::filesystem::exists("/sys/devices/virtual/tty/tty0"))
    return std::unexpected(std::string("no /sys/devices/virtual/tty/tty0 to hide"));
  // One booted systemd at a time on this machine: they would share the cgroup tree.
  std::filesystem::create_directories("/var/tmp");
  int lock = ::open("/var/tmp/tarvix-systemd-pruebas.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return std::unexpected(std::string("cannot take the systemd lock"));
  }
  // What a test killed before its end left: its base folder, and the cgroups of its systemd
  // (no boot runs while we hold the lock; a machine that runs systemd itself keeps its own).
  std::error_code ec;
  std::string comm = read_file("/proc/1/comm");
  if (!comm.starts_with("systemd"))
    for (auto& dir : cgroup_dirs())
      if (systemd_cgroup(dir)) remove_cgroup_tree(dir);
  for (auto& entry : std::filesystem::directory_iterator("/var/tmp", ec)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("tarvix-systemd-") || !entry.is_directory(ec)) continue;
    int owner = std::atoi(name.c_str() + 15);
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH && !mounted_under(entry.path()))
      std::filesystem::remove_all(entry.path(), ec);
  }
  static std::atomic<int> counter{0};
  std::filesystem::path base =
      "/var/tmp/tarvix-systemd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::filesystem::remove_all(base, ec);
  for (auto sub : {"upper", "work", "root"}) std::filesystem::create_directories(base / sub);
  std::unique_ptr<BootedSystemd> booted(new BootedSystemd(base, lock));
  if (auto started = booted->start_boot(); !started) return std::unexpected(started.error());
  return booted;
}

std::expected<void, std::string> BootedSystemd::start_boot() {
  auto began = std::chrono::steady_clock::now();
  if (cgroups_before_.empty()) cgroups_before_ = cgroup_dirs();
  Child::Options options;
  options.stdout_file = base_ / "boot.log";
  options.stderr_file = base_ / "boot.err";
  // Should this test process die without its destructors, unshare dies with it, and PID 1
  // with unshare: nothing booted outlives the test.
  unshare_ = Child({"setpriv", "--pdeathsig", "KILL", "unshare", "--kill-child=SIGKILL", "--pid",
                    "--fork", "--mount", "--uts", "--net", "--propagation", "private", "bash",
                    "-euo", "pipefail", "-c", kBootScript, "_", base_.string(),
                    build_folder().string()},
                   options);
  // PID 1 of the new namespace is the only child of unshare.
  init_pid_ = -1;
  bool found = wait_until(
      [&] {
        std::ifstream children("/proc/" + std::to_string(unshare_.pid()) + "/task/" +
                               std::to_string(unshare_.pid()) + "/children");
        int pid = -1;
        if (children >> pid && parent_of(pid) == unshare_.pid()) init_pid_ = pid;
        return init_pid_ > 0 || !unshare_.running();
      },
      10s);
  if (!found || init_pid_ <= 0)
    return std::unexpected("systemd did not start: " + read_file(base_ / "boot.err"));
  std::string state;
  bool up = wait_until(
      [&] {
        if (!running()) return true;
        state = run({"systemctl", "is-system-running"}, 10s).out;
        return state.starts_with("running") || state.starts_with("degraded");
      },
      60s);
  if (!up || !running())
    return std::unexpected("systemd did not come up (" + state +
                           "): " + read_file(base_ / "boot.err"));
  boot_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  return {};
}

bool BootedSystemd::running() {
  return init_pid_ > 0 && unshare_.running() && parent_of(init_pid_) == unshare_.pid();
}

std::vector<std::string> BootedSystemd::inside(const std::vector<std::string>& argv) const {
  // Both outputs of the command come back together.
  std::vector<std::string> out = {"nsenter", "-t", std::to_string(init_pid_), "-a", "-r", "-w",
                                  "/bin/sh", "-c", "exec \"$@\" 2>&1",        "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult BootedSystemd::run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit) {
  if (init_pid_ <= 0) return {};
  return testing::run(inside(argv), limit);
}

Child BootedSystemd::start(const std::vector<std::string>& argv, const Child::Options& options) {
  return Child(inside(argv), options);
}

void BootedSystemd::end_boot() {
  // The pid is killed only while it is still the child of our own unshare, which we have not
  // reaped: it cannot have been handed to another process meanwhile.
  if (running()) ::kill(init_pid_, SIGKILL);
  if (!unshare_.wait(20s)) unshare_.stop();
  unshare_.stop();
  init_pid_ = -1;
}

std::expected<void, std::string> BootedSystemd::wait_reboot(std::chrono::milliseconds limit) {
  if (!wait_until([&] { return !running(); }, limit))
    return std::unexpected(std::string("no reboot"));
  end_boot();
  return start_boot();
}

BootedSystemd::~BootedSystemd() {
  end_boot();
  auto before = cgroups_before_;
  for (auto& dir : cgroup_dirs())
    if (systemd_cgroup(dir) && !std::binary_search(before.begin(), before.end(), dir))
      remove_cgroup_tree(dir);
  // The overlay lived in the namespace that has just ended; the base goes only when nothing
  // of it is mounted here.
  if (!mounted_under(base_)) {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  if (lock_ >= 0) ::close(lock_);
}

}  // namespace tarvix::testing
