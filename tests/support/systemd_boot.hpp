// A real systemd for tests: booted as PID 1 of new PID, mount, UTS and network namespaces, on an
// overlay of the machine's root with its own /tmp, /run and /dev/shm, under a base folder of
// its own (never under /tmp, which the overlay hides). A build folder under /tmp, /run or /dev/shm
// is bound inside at its own path, read-only. The machine's own services and timers are masked
// inside, and the console has no virtual terminals there, so that sessions made on
// seat0 become its active session. Writes inside land in the overlay only. One boot at a time
// per machine (the booted systemd shares the machine's cgroup tree).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace tarvix::testing {

class BootedSystemd {
 public:
  // Boots and waits until the system runs; the reason when it cannot (then the test skips).
  static std::expected<std::unique_ptr<BootedSystemd>, std::string> boot();
  ~BootedSystemd();
  BootedSystemd(const BootedSystemd&) = delete;
  BootedSystemd& operator=(const BootedSystemd&) = delete;

  // Runs a command inside (`nsenter -t PID -a -r`) to its end.
  RunResult run(const std::vector<std::string>& argv,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts a command inside that the test ends (or that ends with the system).
  Child start(const std::vector<std::string>& argv, const Child::Options& options = {});
  // Waits for this boot's PID 1 to end (a reboot asked inside), then boots again on the same
  // disk. The reason when it did not end in time or did not come up again.
  std::expected<void, std::string> wait_reboot(std::chrono::milliseconds limit);
  // Whether this boot's PID 1 still runs.
  bool running();
  // This boot's PID 1 as the machine sees it (its namespaces are this boot's), -1 when none.
  int pid() const { return init_pid_; }
  // How long the last boot took to come up.
  std::chrono::milliseconds boot_time() const { return boot_time_; }

 private:
  explicit BootedSystemd(std::filesystem::path base, int lock)
      : base_(std::move(base)), lock_(lock) {}
  std::expected<void, std::string> start_boot();
  // Ends this boot: SIGKILL to its PID 1 (only while it is still our namespace's), then waits.
  void end_boot();
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;

  std::filesystem::path base_;
  int lock_ = -1;
  Child unshare_;
  int init_pid_ = -1;
  std::vector<std::filesystem::path> cgroups_before_;
  std::chrono::milliseconds boot_time_{0};
};

}  // namespace tarvix::testing
