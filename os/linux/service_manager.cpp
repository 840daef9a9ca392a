// The service manager is systemd. A service "Name" is the unit "name.service", a file that we
// write under /etc/systemd/system; every action is `systemctl` run with an argument vector.
//   create/change      the unit file (written whole, then renamed into place) + daemon-reload,
//                      then enable (auto start: wanted by multi-user.target) or disable
//   failure actions    Restart=on-failure with RestartSec; with one action every failure
//                      restarts, so there is no start limit for the reset period to clear
//   start              `systemctl start`, which waits for the service's READY=1 (Type=notify)
//   stop               `systemctl stop --no-block`: asked, not waited for
//   remove             disable, the file removed, daemon-reload; a unit whose process still runs
//                      stays loaded without its file: that is "marked for deletion"
//   query              `systemctl show` of LoadState, ActiveState, MainPID, NRestarts
//   restart computer   `systemctl reboot`, after a grace period through a transient timer
//                      (systemd-run --on-active)
// The service's side: systemd starts the main process with INVOCATION_ID in its environment,
// as a child of PID 1, inside the unit's own cgroup; the state is told through sd_notify and
// the stop request is SIGTERM, read from a signalfd on a control thread.
#include "os/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

std::string_view error_sentence(std::uint32_t code) {
  switch (code) {
    case kServiceRequestTimeout:
      return "el servicio no ha contestado a tiempo";
    case kServiceAlreadyRunning:
      return "el servicio ya está en marcha";
    case kServiceDoesNotExist:
      return "el servicio no existe";
    case kServiceNotActive:
      return "el servicio no está en marcha";
    case kNotStartedByServiceManager:
      return "este proceso no lo ha arrancado el gestor de servicios";
    case kServiceProcessEnded:
      return "el proceso del servicio ha terminado de repente";
    case kServiceMarkedForDelete:
      return "el servicio está marcado para quitarlo";
    case kServiceExists:
      return "el servicio ya existe";
    case kServiceBadArgument:
      return "la configuración del servicio no vale";
    default:
      return "el gestor de servicios ha fallado";
  }
}

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A value of a unit setting: specifiers ("%") doubled; a trailing backslash would join lines.
std::string unit_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  if (!out.empty() && out.back() == '\\') out += ' ';
  return out;
}

// One word of ExecStart: always in double quotes, with C escapes, "%" and "$" doubled, so that
// no blank, quote, specifier or variable inside an argument changes what runs.
std::string exec_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// A tool's message as one line of ours: a sentence never breaks the line it is reported on.
std::string trimmed(std::string_view text) {
  std::string line;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\r')) piece.remove_suffix(1);
    if (!piece.empty()) line += (line.empty() ? "" : "; ") + std::string(piece);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return line;
}

struct Shown {
  std::map<std::string, std::string> values;
  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

}  // namespace

ServiceError service_error(std::uint32_t code, std::string_view detail) {
  std::string text = detail.empty() ? std::string(error_sentence(code))
                                    : fmt::format("{}: {}", error_sentence(code), detail);
  return {code, fmt::format("{} (0x{:08X})", text, code)};
}

std::optional<std::string> service_unit_name(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  std::string unit;
  for (char c : name) unit += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return unit + ".service";
}

std::expected<std::string, ServiceError> service_unit_text(std::string_view name,
                                                           const ServiceConfig& config) {
  auto unit = service_unit_name(name);
  if (!unit) return std::unexpected(service_error(kServiceBadArgument, "el nombre"));
  if (config.command.empty() || !config.command[0].starts_with('/'))
    return std::unexpected(service_error(kServiceBadArgument, "el programa no es una ruta entera"));
  for (auto& word : config.command)
    if (has_control(word))
      return std::unexpected(service_error(kServiceBadArgument, "un argumento salta de línea"));
  if (has_control(config.description) || has_control(config.display_name))
    return std::unexpected(service_error(kServiceBadArgument, "la descripción salta de línea"));

  std::string exec;
  for (auto& word : config.command) {
    if (!exec.empty()) exec += ' ';
    exec += exec_word(word);
  }
  std::string text = fmt::format(
      "# The service \"{}\", written by its installer.\n"
      "[Unit]\n"
      "Description={}\n"
      "X-Tarvix-Name={}\n",
      name, unit_value(config.description), unit_value(config.display_name));
  if (config.on_failure) text += "StartLimitIntervalSec=0\n";
  // The stop request reaches the service's own process alone, as a stop control does; what is
  // left of the service once that process has ended (its agent, after a crash) is killed at
  // once, so that the restart comes after its delay and not after the stop's time limit.
  text += fmt::format(
      "\n[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "TimeoutStartSec=30s\n"
      "TimeoutStopSec=20s\n"
      "KillMode=mixed\n",
      exec);
  if (config.on_failure) {
    text += fmt::format(
        "Restart=on-failure\n"
        "RestartSec={}ms\n"
        "X-Tarvix-ResetSec={}\n",
        config.on_failure->delay.count(), config.on_failure->reset.count());
  }
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

namespace {

std::expected<ProgramRun, ServiceError> systemctl(const std::filesystem::path& tool,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  RunOptions options;
  options.limit = limit;
  auto run = run_program(tool, args, options);
  if (!run) return std::unexpected(service_error(kServiceFailure, run.error()));
  if (run->exit_code == -1)
    return std::unexpected(service_error(kServiceRequestTimeout, "systemctl no acaba"));
  return *run;
}

std::expected<void, ServiceError> systemctl_ok(const std::filesystem::path& tool,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit) {
  auto run = systemctl(tool, args, limit);
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0) {
    std::string what = args.empty() ? std::string() : args[0];
    return std::unexpected(
        service_error(kServiceFailure, fmt::format("systemctl {}: {}", what, trimmed(run->err))));
  }
  return {};
}

std::expected<Shown, ServiceError> show(const std::filesystem::path& tool,
                                        const std::string& unit) {
  auto run = systemctl(tool,
                       {"show", unit, "--property=LoadState", "--property=ActiveState",
                        "--property=SubState", "--property=MainPID", "--property=NRestarts",
                        "--property=Result", "--property=FragmentPath"},
                       std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0)
    return std::unexpected(
        service_error(kServiceFailure, fmt::format("systemctl show: {}", trimmed(run->err))));
  Shown shown;
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) shown.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return shown;
}

bool inactive(const std::string& active) {
  return active == "inactive" || active == "failed" || active.empty();
}

std::expected<void, ServiceError> write_unit(const std::filesystem::path& path,
                                             const std::string& text) {
  auto tmp = path;
  tmp += ".nueva";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return std::unexpected(service_error(
        kServiceFailure, fmt::format("{}: {}", path.string(), system_error_text(errno))));
  bool ok = ::fchmod(fd, 0644) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(service_error(
        kServiceFailure, fmt::format("{}: {}", path.string(), system_error_text(err))));
  }
  return {};
}

}  // namespace

std::expected<ServiceStatus, ServiceError> ServiceManager::query(std::string_view name) {
  auto unit = service_unit_name(name);
  if (!unit) return std::unexpected(service_error(kServiceDoesNotExist));
  auto shown = show(paths_.systemctl, *unit);
  if (!shown) return std::unexpected(shown.error());
  std::string load = shown->get("LoadState"), active = shown->get("ActiveState");
  if (load != "loaded" && inactive(active))
    return std::unexpected(service_error(kServiceDoesNotExist));
  ServiceStatus status;
  if (active == "active" || active == "reloading")
    status.state = ServiceState::Running;
  else if (active == "activating")
    status.state = ServiceState::StartPending;
  else if (active == "deactivating")
    status.state = ServiceState::StopPending;
  status.pid = static_cast<std::uint32_t>(std::strtoul(shown->get("MainPID").c_str(), nullptr, 10));
  status.restarts =
      static_cast<std::uint32_t>(std::strtoul(shown->get("NRestarts").c_str(), nullptr, 10));
  // Loaded from a file that is no longer there: removed while it ran.
  std::string fragment = shown->get("FragmentPath");
  std::error_code ec;
  status.marked_for_delete =
      load != "loaded" || (!fragment.empty() && !std::filesystem::exists(fragment, ec));
  return status;
}

std::expected<void, ServiceError> ServiceManager::create(std::string_view name,
                                                         const ServiceConfig& config) {
  auto text = service_unit_text(name, config);
  if (!text) return std::unexpected(text.error());
  auto unit = *service_unit_name(name);
  auto now = query(name);
  if (now) {
    return std::unexpected(
        service_error(now->marked_for_delete ? kServiceMarkedForDelete : kServiceExists));
  }
  if (now.error().code != kServiceDoesNotExist) return std::unexpected(now.error());
  auto made = change(name, config);
  if (!made) {
    std::error_code ec;
    std::filesystem::remove(paths_.units / unit, ec);
  }
  return made;
}

std::expected<void, ServiceError> ServiceManager::change(std::string_view name,
                                                         const ServiceConfig& config) {
  auto text = service_unit_text(name, config);
  if (!text) return std::unexpected(text.error());
  auto unit = *service_unit_name(name);
  if (auto w = write_unit(paths_.units / unit, *text); !w) return w;
  if (auto r = systemctl_ok(paths_.systemctl, {"daemon-reload"}, std::chrono::seconds(60)); !r)
    return r;
  return systemctl_ok(paths_.systemctl, {config.auto_start ? "enable" : "disable", "--quiet", unit},
                      std::chrono::seconds(60));
}

std::expected<void, ServiceError> ServiceManager::start(std::string_view name) {
  auto now = query(name);
  if (!now) return std::unexpected(now.error());
  if (now->marked_for_delete) return std::unexpected(service_error(kServiceMarkedForDelete));
  if (now->state != ServiceState::Stopped)
    return std::unexpected(service_error(kServiceAlreadyRunning));
  auto unit = *service_unit_name(name);
  auto run = systemctl(paths_.systemctl, {"start", unit}, std::chrono::seconds(45));
  if (!run) return std::unexpected(run.error());
  if (run->exit_code == 0) return {};
  auto shown = show(paths_.systemctl, unit);
  std::string result = shown ? shown->get("Result") : std::string();
  if (result == "timeout") return std::unexpected(service_error(kServiceRequestTimeout));
  return std::unexpected(service_error(kServiceProcessEnded, trimmed(run->err)));
}

std::expected<void, ServiceError> ServiceManager::stop(std::string_view name) {
  auto now = query(name);
  if (!now) return std::unexpected(now.error());
  if (now->state == ServiceState::Stopped) return std::unexpected(service_error(kServiceNotActive));
  return systemctl_ok(paths_.systemctl, {"stop", "--no-block", *service_unit_name(name)},
                      std::chrono::seconds(30));
}

std::expected<void, ServiceError> ServiceManager::remove(std::string_view name) {
  auto now = query(name);
  if (!now) return std::unexpected(now.error());
  if (now->marked_for_delete) return std::unexpected(service_error(kServiceMarkedForDelete));
  auto unit = *service_unit_name(name);
  if (auto r =
          systemctl_ok(paths_.systemctl, {"disable", "--quiet", unit}, std::chrono::seconds(60));
      !r)
    return r;
  std::error_code ec;
  std::filesystem::remove(paths_.units / unit, ec);
  if (ec) return std::unexpected(service_error(kServiceFailure, ec.message()));
  if (auto r = systemctl_ok(paths_.systemctl, {"daemon-reload"}, std::chrono::seconds(60)); !r)
    return r;
  // A failed unit stays listed until its failure is forgotten.
  (void)systemctl(paths_.systemctl, {"reset-failed", unit}, std::chrono::seconds(30));
  return {};
}

std::expected<void, ServiceError> ServiceManager::restart_computer(std::chrono::seconds grace,
                                                                   std::string_view message) {
  std::vector<std::string> reboot = {"reboot", fmt::format("--message={}", message)};
  if (grace.count() <= 0) return systemctl_ok(paths_.systemctl, reboot, std::chrono::seconds(30));
  // The grace period is a timer of the manager's own, so the restart comes even when this
  // process has ended by then.
  std::vector<std::string> timed = {
      "--quiet", "--collect", fmt::format("--on-active={}s", grace.count()),
      "--timer-property=AccuracySec=100ms", paths_.systemctl.string()};
  timed.insert(timed.end(), reboot.begin(), reboot.end());
  auto run = systemctl(paths_.systemd_run, timed, std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0)
    return std::unexpected(
        service_error(kServiceFailure, fmt::format("systemd-run: {}", trimmed(run->err))));
  return {};
}

// --- The service's own side ---------------------------------------------------------------

namespace {

// Whether this process is in the unit's own control group.
bool in_unit(const std::string& unit) {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  std::string tail = "/" + unit;
  while (std::getline(cgroup, line))
    if (line.ends_with(tail)) return true;
  return false;
}

// Whether systemd started this process as the unit's main process.
bool started_as_unit(const std::string& unit) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0' || ::getppid() != 1) return false;
  return in_unit(unit);
}

class SystemdServiceControl final : public ServiceControl {
 public:
  SystemdServiceControl(int signals, int wake, std::function<void(std::uint32_t)> on_control)
      : signals_(signals), wake_(wake), thread_([this, on = std::move(on_control)] { run(on); }) {}
  ~SystemdServiceControl() override {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(signals_);
    ::close(wake_);
  }
  void report(ServiceState state) override {
    switch (state) {
      case ServiceState::Running:
        sd_notify(0, "READY=1\nSTATUS=en marcha");
        break;
      case ServiceState::StartPending:
        sd_notify(0, "STATUS=arrancando");
        break;
      case ServiceState::StopPending:
        sd_notify(0, "STOPPING=1\nSTATUS=parando");
        break;
      case ServiceState::Stopped:
        sd_notify(0, "STOPPING=1\nSTATUS=parado");
        break;
    }
  }

 private:
  void run(const std::function<void(std::uint32_t)>& on_control) {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        on_control(kServiceControlStop);
    }
  }
  int signals_;
  int wake_;
  std::thread thread_;
};

}  // namespace

bool runs_in_service(std::string_view name) {
  auto unit = service_unit_name(name);
  return unit && in_unit(*unit);
}

std::expected<std::unique_ptr<ServiceControl>, ServiceError> ServiceControl::connect(
    std::string_view name, std::function<void(std::uint32_t control)> on_control) {
  auto unit = service_unit_name(name);
  if (!unit || !started_as_unit(*unit))
    return std::unexpected(service_error(kNotStartedByServiceManager));
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
    return std::unexpected(service_error(kServiceFailure, "no se puede apartar SIGTERM"));
  int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || wake < 0) {
    int err = errno;
    if (signals >= 0) ::close(signals);
    if (wake >= 0) ::close(wake);
    return std::unexpected(service_error(kServiceFailure, system_error_text(err)));
  }
  return std::make_unique<SystemdServiceControl>(signals, wake, std::move(on_control));
}

}  // namespace tarvix::os
