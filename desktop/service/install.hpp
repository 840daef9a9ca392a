// Install: the program copies itself to the program folder, closes the machine data folder to
// everybody but the administrators, keeps the window's computer identity, creates or updates
// the service "Tarvix" that runs it with --servicio, lets services ask for Ctrl+Alt+Del, adds
// the menu entry, the entry of the installed programs, the tray at every sign-in and the
// tarvix: scheme for every user, optionally enrols the computer, and starts the service. Also
// the small operations that the other commands of an installed computer share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/registry.hpp"
#include "os/service_manager.hpp"

namespace tarvix::desktop::service {

// --- The install layout -----------------------------------------------------------------

inline constexpr std::string_view kServiceName = "Tarvix";
inline constexpr std::string_view kInstalledProgramName = "tarvix.exe";
inline constexpr std::string_view kSetAsidePrefix = "tarvix.borrar-";
inline constexpr std::string_view kHandOverName = "equipo.traspaso";

// Registry keys of the machine hive.
inline constexpr std::string_view kTarvixKey = "SOFTWARE\\Tarvix";
inline constexpr std::string_view kSasBeforeValue = "SasAntes";
inline constexpr std::string_view kPolicyKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSasValue = "SoftwareSASGeneration";
inline constexpr std::string_view kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvix";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The options that an installed agent reads (and so the only words that the install passes
// to the service and the service to its agent); the ones that take a value say so.
struct AgentOption {
  std::string_view name;
  bool value;
};
inline constexpr AgentOption kAgentOptions[] = {
    {"--servidor", true}, {"--clave-servidor", true}, {"--datos", true},      {"--registro", true},
    {"--relay", true},    {"--sin-directa", false},   {"--sin-firma", false},
};

// The program folder + "tarvix.exe".
std::filesystem::path installed_program();
// The menu entry: the machine's applications folder + "tarvix.desktop".
std::filesystem::path start_menu_link_path();
// The tray at each sign-in: the machine's autostart folder + "tarvix-bandeja.desktop".
std::filesystem::path tray_autostart_path();
// Where the uninstall writes its lines: beside the machine data folder, not in it, so that the
// reason of a failure outlives the folders that the uninstall removes.
std::filesystem::path uninstall_log_path();

// The publisher's name as people read it (the entry of the installed programs, the service's
// description).
std::string publisher_display_name();

// Whether a test asks this step of the install, the uninstall or the update to fail as though
// the system had refused it. The shipped program never fails a step on purpose: only the test
// builds set the seam (tests/versions/fault_seam.cpp), so the switch is no part of the product.
bool injected_fault(std::string_view step);
using FaultSeam = bool (*)(std::string_view step);
void set_fault_seam(FaultSeam seam);

// --- Shared operations -----------------------------------------------------------------

// The administrator test of the commands that change the installation: the service manager
// when this process is an administrator, none when it is not, or "no se puede abrir el gestor
// de servicios: {}" when the manager cannot be reached.
std::expected<std::optional<os::ServiceManager>, std::string> open_service_manager();

// Runs this program again as an administrator with the words, waits for it: true when it ended
// with 0. "hace falta permiso de administrador y no se ha concedido" when the rights were not
// given.
std::expected<bool, std::string> rerun_elevated(const std::vector<std::string>& words);

// Asks the service to stop and waits up to 15 s for it.
void stop_service_and_wait(os::ServiceManager& manager);

// Makes a program file go away: deleted, else moved to "tarvix.borrar-{ms}.exe" beside it.
std::expected<void, std::string> set_aside_locked_file(const std::filesystem::path& path);
// Deletes the "tarvix.borrar-" files left in the folder.
void remove_set_aside_files(const std::filesystem::path& folder);

// Seals bytes for the machine.
std::expected<std::vector<std::uint8_t>, std::string> protect_machine_data(std::string_view bytes);

// "SoftwareSASGeneration" now: its value, none when there is none, or the registry's failure.
os::RegistryResult<std::optional<std::uint32_t>> read_sas_generation();
// Lets services ask for Ctrl+Alt+Del, saving the policy value that was there before the first
// install ("SasAntes"); a failure is logged.
void allow_secure_attention_from_services();
// Puts the policy value back as it was before the first install, and forgets the saved one.
void restore_secure_attention_policy();

// Waits for the agent's answer to a pending enrolment code: the text to show, or a failure
// text; without an answer in time the pending code is taken back.
std::expected<std::string, std::string> wait_enrolment_answer(
    const std::filesystem::path& folder,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// --- The command ---------------------------------------------------------------------

// Takes "--alta" and its code out of the words: the normalised code, none without "--alta".
std::expected<std::optional<std::string>, std::string> parse_install_options(
    std::vector<std::string>& words);

// The words that the service hands to its agent must all be options of an installed agent,
// with valid values: anything else would make every start of the agent fail.
std::expected<void, std::string> check_agent_words(const std::vector<std::string>& words);

// The installation proper, as an administrator.
std::expected<void, std::string> install_program(os::ServiceManager& manager,
                                                 std::vector<std::string> words);

// The mode --instalar with the words after it.
std::expected<void, std::string> run_install_command(const std::vector<std::string>& words);

// The hand-over file named by --clave-de: only a small regular "equipo.traspaso" of the user
// who asked for the install is taken. It is read as that user, wiped and deleted, and its seed
// opened; the failure text when it is not such a file (which is then left alone) or cannot be
// read.
std::expected<std::vector<std::uint8_t>, std::string> take_key_hand_over(
    const std::filesystem::path& path);

// --- Uninstall -------------------------------------------------------------------------

// The mode --desinstalar.
std::expected<void, std::string> run_uninstall_command();

// --- Enrolment and status on an installed computer ---------------------------------------

std::expected<void, std::string> run_enrol_command(const std::string& code);
std::expected<void, std::string> run_unenrol_command();
// One line about the service, also "no se puede preguntar por el servicio" when the service
// manager cannot be asked.
std::string print_service_status();
// Whether the service "Tarvix" exists; needs no administrator rights.
bool service_installed();

}  // namespace tarvix::desktop::service
