// The commands of an installed computer: enrol it for unattended access, remove that access,
// and tell whether the service is installed and running. The enrolment itself is the agent's:
// these commands meet it only through the enrolment files of the machine data folder.
#include <fmt/format.h>

#include "core/data/enrolment.hpp"
#include "core/log.hpp"
#include "desktop/service/install.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/folder_access.hpp"

namespace tarvix::desktop::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path enrolment_log() {
  return program_data_dir() / "alta.log";
}

// The folder that the pending code waits in: root's alone, whatever made it first.
void open_enrolment_log() {
  (void)os::make_administrators_folder(program_data_dir());
  (void)core::open_log_file(enrolment_log());
}

}  // namespace

std::expected<void, std::string> run_enrol_command(const std::string& code) {
  if (!service_installed())
    return std::unexpected(fmt::format(
        "Tarvix no está instalado en este equipo: tarvix --instalar {} CÓDIGO", "--alta"));
  auto manager = open_service_manager();
  if (!manager) return std::unexpected(manager.error());
  if (!*manager) {
    auto ended = rerun_elevated({"--alta", code});
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
    return std::unexpected(
        fmt::format("no se ha dado de alta. El motivo está en {}", enrolment_log().string()));
  }
  open_enrolment_log();
  const fs::path data = program_data_dir();
  if (auto stored = core::store_enrolment_code(data, code); !stored) {
    core::log_line_file_only(fmt::format("no se ha dado de alta: {}", stored.error()));
    return stored;
  }
  auto answer = wait_enrolment_answer(data);
  if (!answer) {
    core::log_line_file_only(fmt::format("no se ha dado de alta: {}", answer.error()));
    return std::unexpected(answer.error());
  }
  core::log_line(fmt::format("equipo {}", *answer));
  return {};
}

std::expected<void, std::string> run_unenrol_command() {
  auto manager = open_service_manager();
  if (!manager) return std::unexpected(manager.error());
  if (!*manager) {
    auto ended = rerun_elevated({"--quitar-alta"});
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
    return std::unexpected(
        fmt::format("no se ha quitado. El motivo está en {}", enrolment_log().string()));
  }
  open_enrolment_log();
  const fs::path data = program_data_dir();
  core::remove_enrolment_outcome(data);
  auto removed = core::remove_enrolment(data);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) {
    core::log_line("este equipo no tenía acceso sin aceptar");
    return {};
  }
  auto outcome = core::wait_enrolment_outcome(data, 10s);
  if (outcome && std::holds_alternative<proto::outcome::Unenrolled>(*outcome))
    core::log_line("acceso sin aceptar quitado; el servidor lo sabe");
  else
    core::log_line(
        "acceso sin aceptar quitado; el servidor se enterará cuando el equipo vuelva a conectar");
  return {};
}

std::string print_service_status() {
  os::ServiceManager manager;
  auto status = manager.query(kServiceName);
  if (!status) {
    if (status.error().code == os::kServiceDoesNotExist)
      return std::string("Tarvix no está instalado");
    // Still an answer, on its one line: the question is all this mode is for.
    return std::string("no se puede preguntar por el servicio");
  }
  if (status->state == os::ServiceState::Running)
    return std::string("Tarvix está instalado y su servicio funciona");
  return std::string("Tarvix está instalado y su servicio está parado");
}

bool service_installed() {
  os::ServiceManager manager;
  return static_cast<bool>(manager.query(kServiceName));
}

}  // namespace tarvix::desktop::service
