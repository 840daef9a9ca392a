// The machine's service manager: installing, configuring, starting, stopping, removing and
// asking after one service, and the service process's own side (being started by the manager,
// reporting its state, hearing the stop request). Failures carry the Windows error numbers that
// callers branch on, with a Spanish sentence written as `system_error_text` writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::os {

inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kNotStartedByServiceManager = 1063;
inline constexpr std::uint32_t kServiceProcessEnded = 1067;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kServiceBadArgument = 87;
inline constexpr std::uint32_t kServiceFailure = 1;

struct ServiceError {
  std::uint32_t code = kServiceFailure;
  std::string text;  // "sentence (0x%08X)"
};

// What is done when the service's process ends without having been asked to stop.
struct FailureRestart {
  std::chrono::milliseconds delay{5000};  // the restart comes after this long
  std::chrono::seconds reset{60};         // failures older than this are forgotten
};

struct ServiceConfig {
  std::string display_name;
  std::string description;
  std::vector<std::string> command;  // the program's absolute path, then its arguments
  bool auto_start = true;            // started at every boot
  std::optional<FailureRestart> on_failure;
};

enum class ServiceState { Stopped, StartPending, StopPending, Running };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t pid = 0;       // the service's main process, 0 when none
  std::uint32_t restarts = 0;  // restarts after failures since the manager started
  // Removed while its process still runs: it goes away once that process ends.
  bool marked_for_delete = false;
};

class ServiceManager {
 public:
  struct Paths {
    std::filesystem::path units = "/etc/systemd/system";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  };
  ServiceManager() = default;
  explicit ServiceManager(Paths paths) : paths_(std::move(paths)) {}

  // 1073 when it exists, 1072 while a removed one still runs.
  std::expected<void, ServiceError> create(std::string_view name, const ServiceConfig& config);
  // Replaces the whole configuration of an existing service; 1060 when there is none.
  std::expected<void, ServiceError> change(std::string_view name, const ServiceConfig& config);
  // Waits until the service reports that it runs. 1056 when it already runs.
  std::expected<void, ServiceError> start(std::string_view name);
  // Asks the service to stop and does not wait for it. 1062 when it is not running.
  std::expected<void, ServiceError> stop(std::string_view name);
  // Removes the service; one that still runs is marked for deletion.
  std::expected<void, ServiceError> remove(std::string_view name);
  std::expected<ServiceStatus, ServiceError> query(std::string_view name);
  // Restarts the computer through the manager after `grace`, with the message for its users;
  // the restart is under way when this returns.
  std::expected<void, ServiceError> restart_computer(std::chrono::seconds grace,
                                                     std::string_view message);

 private:
  Paths paths_;
};

// The manager's own name for the service ("Tarvix" is "tarvix.service"); the name must be
// letters, digits, "-" and "_".
std::optional<std::string> service_unit_name(std::string_view name);
// The unit file written for the configuration; an argument that no unit can hold (a line
// break or another control character) gives 87.
std::expected<std::string, ServiceError> service_unit_text(std::string_view name,
                                                           const ServiceConfig& config);

// The text of a service error number, as the manager's errors carry it.
ServiceError service_error(std::uint32_t code, std::string_view detail = {});

// The control requests a service receives.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// The service process's side. Made once, on the main thread, before any other thread starts
// (the stop request is a signal that every later thread must leave to the control thread).
class ServiceControl {
 public:
  // 1063 when the manager did not start this process as the service `name`. `on_control` is
  // called on the control thread with each request.
  static std::expected<std::unique_ptr<ServiceControl>, ServiceError> connect(
      std::string_view name, std::function<void(std::uint32_t control)> on_control);
  virtual ~ServiceControl() = default;
  // Tells the manager the service's state (Running once started, StopPending, Stopped).
  virtual void report(ServiceState state) = 0;
};

// Whether this process runs inside the service `name`: its own process, or one that it
// started (its agent); a program started by hand, as root or not, does not.
bool runs_in_service(std::string_view name);

}  // namespace tarvix::os
