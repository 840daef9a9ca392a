// Uninstall: removes what the install put in place, in the install's own layout: the computer's
// unattended access, the service, the Ctrl+Alt+Del policy change, the registry entries, the
// desktop entries, the machine data folder and the program folder.
#include <thread>

#include <fmt/format.h>

#include "core/data/enrolment.hpp"
#include "core/log.hpp"
#include "desktop/service/install.hpp"
#include "desktop/service/pipe_lines.hpp"
#include "desktop/service/service.hpp"
#include "desktop/url_scheme.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/local_pipe.hpp"
#include "os/registry.hpp"

namespace tarvix::desktop::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

// A service stopped within 15 s is gone with its agent (the manager ends every process of the
// service when it stops); one that is still stopping gets the manager's own stop time limit, at
// whose end it ends them by force.
constexpr auto kStopLimit = 30s;

void remove_unattended_access(const fs::path& data) {
  core::remove_enrolment_outcome(data);
  auto removed = core::remove_enrolment(data);
  if (!removed || !*removed) return;
  auto outcome = core::wait_enrolment_outcome(data, 8s);
  if (outcome && std::holds_alternative<proto::outcome::Unenrolled>(*outcome))
    core::log_line("acceso sin aceptar quitado; el servidor lo sabe");
  else
    core::log_line(
        "acceso sin aceptar quitado, sin respuesta del servidor: hay que darlo de baja allí");
}

Result remove_service(os::ServiceManager& manager) {
  auto found = manager.query(kServiceName);
  if (!found) {
    if (found.error().code == os::kServiceDoesNotExist) return {};
    return std::unexpected(fmt::format("no se puede abrir el servicio: {}", found.error().text));
  }
  stop_service_and_wait(manager);
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    auto status = manager.query(kServiceName);
    if (status && status->state == os::ServiceState::Stopped && !injected_fault("parar")) break;
    if (std::chrono::steady_clock::now() >= until || injected_fault("parar"))
      return std::unexpected(std::string(
          "el servicio de Tarvix no se para y su agente sigue en marcha: no se ha quitado nada "
          "más"));
    std::this_thread::sleep_for(500ms);
  }
  auto removed = injected_fault("quitar") ? std::expected<void, os::ServiceError>(std::unexpected(
                                                os::service_error(os::kServiceFailure)))
                                          : manager.remove(kServiceName);
  if (!removed)
    return std::unexpected(fmt::format("no se puede quitar el servicio: {}", removed.error().text));
  return {};
}

// Removes one of the two folders of the install, with everything in it. Only these two known
// folders are ever removed whole, and only under their own name.
Result remove_install_folder(const fs::path& folder) {
  if (folder.filename() != "Tarvix") return {};
  std::error_code ec;
  if (injected_fault("borrar-carpeta"))
    ec = std::make_error_code(std::errc::device_or_resource_busy);
  else
    fs::remove_all(folder, ec);
  if (ec)
    return std::unexpected(
        fmt::format("no se puede quitar {}: {}", folder.string(), win32_error_text(ec.value())));
  return {};
}

Result uninstall(os::ServiceManager& manager) {
  using os::RegistryHive;
  const fs::path data = program_data_dir();
  remove_unattended_access(data);
  if (auto r = remove_service(manager); !r) return r;
  // What the service shared with its agent and its window goes with it.
  remove_service_objects();
  os::remove_pipe(kPipeName);
  std::error_code ec;
  restore_secure_attention_policy();
  (void)os::registry_delete_tree(RegistryHive::Machine, kUninstallKey);
  (void)os::registry_delete_value(RegistryHive::Machine, kRunKey, "Tarvix");
  (void)os::registry_delete_tree(RegistryHive::Machine, kSchemeKey);
  fs::remove(tray_autostart_path(), ec);
  fs::remove(scheme_desktop_entry_path(RegistryHive::Machine), ec);
  fs::remove(start_menu_link_path(), ec);
  // Their folders too, when the install made them and nothing else is in them.
  for (const auto& folder :
       {start_menu_link_path().parent_path(), tray_autostart_path().parent_path()})
    fs::remove(folder, ec);
  // The data folder goes even when it cannot go whole; the program folder must.
  if (auto r = remove_install_folder(data); !r) core::log_line(r.error());
  return remove_install_folder(program_files_dir());
}

}  // namespace

std::expected<void, std::string> run_uninstall_command() {
  auto manager = open_service_manager();
  if (!manager) return std::unexpected(manager.error());
  const fs::path log = uninstall_log_path();
  if (!*manager) {
    auto ended = rerun_elevated({"--desinstalar"});
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
    return std::unexpected(
        fmt::format("Tarvix no se ha podido quitar. El motivo está en {}", log.string()));
  }
  (void)core::open_log_file(log);
  auto done = uninstall(**manager);
  if (done) {
    core::log_line("Tarvix quitado");
    return {};
  }
  core::log_line_file_only(fmt::format("no se ha quitado: {}", done.error()));
  return done;
}

}  // namespace tarvix::desktop::service
