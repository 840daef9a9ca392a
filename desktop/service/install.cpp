/*
 * Installs the running program as a machine-wide service and puts things back when that fails.
 * run_install_command checks the words, then either calls install_program, when it has
 * administrator rights, or starts the program again elevated and judges it by its exit code.
 * install_program works in a fixed order and notes its changes in a RollBack, which undoes them
 * from the last to the first. Once the service configuration stands, the old program is discarded
 * and later failures leave the installation in place. The injected_fault calls let a test make a
 * chosen step fail.
 */
#include "desktop/service/install.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "core/data/enrolment.hpp"
#include "core/log.hpp"
#include "core/net/api.hpp"
#include "desktop/desktop_entries.hpp"
#include "desktop/entry.hpp"
#include "desktop/options.hpp"
#include "desktop/service/trust.hpp"
#include "desktop/url_scheme.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/console_session.hpp"
#include "os/elevation.hpp"
#include "os/folder_access.hpp"
#include "os/known_folders.hpp"
#include "os/process.hpp"
#include "os/program_file.hpp"
#include "os/protect.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

// Bounds the buffer that read_hand_over_file sizes from the file's length: 4096 bytes are
// accepted, 4097 are refused before anything is read.
constexpr std::uintmax_t kHandOverLimit = 4096;

std::string error_text(const std::error_code& ec) {
  return win32_error_text(ec.value());
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::uint64_t unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A new name beside the file for a program that has to go: "tarvix.borrar-{ms}.exe".
fs::path set_aside_name(const fs::path& path) {
  // The name stays in the same folder, so the move is a plain rename within one file system. The
  // prefix is what remove_set_aside_files looks for later, so both must use the same constant.
  return path.parent_path() / fmt::format("{}{}.exe", kSetAsidePrefix, unix_millis());
}

// The copy of the running program, made with the program's rights (root's, readable and
// runnable by everyone), never over a file that is there.
Result copy_program(const fs::path& from, const fs::path& to) {
  auto fail = [&](int err) {
    return std::unexpected(
        fmt::format("no se puede copiar Tarvix a {}: {}", to.string(), win32_error_text(err)));
  };
  if (injected_fault("copiar")) return fail(ENOSPC);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  // O_EXCL makes the call fail if the name exists, so install_program has to move the old program
  // aside first. O_NOFOLLOW refuses a link in its place.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    // Kept before the close, which may set errno itself and so change the reported reason.
    int err = errno;
    ::close(in);
    return fail(err);
  }
  std::array<char, 1 << 16> buffer{};
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (int w = core::write_all_bytes(out, {buffer.data(), static_cast<std::size_t>(n)}); w != 0) {
      err = w;
      break;
    }
  }
  // The mode given to open is reduced by the process's umask, so it is set again here in full. The
  // sync brings out write errors while the copy can still be reported as failed.
  if (err == 0 && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) err = errno;
  ::close(in);
  // Closing may report a late write error, which counts as a failure but does not replace an
  // earlier reason.
  if (::close(out) != 0 && err == 0) err = errno;
  // A partial copy is deleted here and not by RollBack, because the caller sets copied only after
  // this function succeeds.
  if (err != 0) {
    ::unlink(to.c_str());
    return fail(err);
  }
  return {};
}

// What the install changed before the service was set up, so that a failure until then leaves
// the computer as it was: the old program is only moved aside, never deleted, until the new
// service configuration stands.
struct RollBack {
  explicit RollBack(os::ServiceManager& m) : manager(m) {}
  os::ServiceManager& manager;
  // A service was registered before the install and has been asked to stop, so run tries to start
  // it again.
  bool old_service = false;
  fs::path folder;
  // Set only when this install creates the folder; one that was there before is not removed.
  bool folder_made = false;
  fs::path target;
  std::optional<fs::path> set_aside;  // the old program, to be put back
  bool copied = false;
  fs::path licences;
  bool licences_written = false;
  // The text of the earlier licence file, held in memory. Empty means that there was none, so
  // undoing deletes the new file instead of restoring one.
  std::optional<std::string> old_licences;
  std::optional<fs::path> key_written;
  std::optional<fs::path> machine_key_made;  // the machine's sealing key, made for that key

  // Undoes the recorded changes and returns the failure text, extended when the earlier service is
  // running again. The order matters: the new program goes before the old one takes its name back,
  // the folder goes after its contents, and the service starts last because it needs its program
  // in place. Errors while deleting are ignored so that the remaining steps still run.
  std::string run(std::string text) {
    std::error_code ec;
    if (key_written) fs::remove(*key_written, ec);
    if (machine_key_made) {
      fs::remove(*machine_key_made, ec);
      fs::remove(machine_key_made->parent_path(), ec);  // only when it is empty again
    }
    if (licences_written) {
      if (old_licences)
        (void)core::write_via_tmp(licences, *old_licences, 0644);
      else
        fs::remove(licences, ec);
    }
    if (copied) fs::remove(target, ec);
    if (set_aside) {
      fs::rename(*set_aside, target, ec);
      if (ec)
        core::log_line(fmt::format("no se puede devolver {} a su sitio ({}): {}",
                                   set_aside->string(), target.string(), error_text(ec)));
    }
    if (folder_made) fs::remove(folder, ec);  // only when it is empty again
    if (old_service && manager.start(kServiceName))
      return fmt::format("{}; el Tarvix que había sigue en marcha", text);
    return text;
  }

  // The new program stands: the old one is no longer needed.
  void discard() {
    // Nothing was set aside on a first install, or when the program already ran from its installed
    // place.
    if (!set_aside) return;
    std::error_code ec;
    // If the delete fails, the file stays under its set-aside name and a later install that copies
    // a program tries again through remove_set_aside_files.
    fs::remove(*set_aside, ec);
    set_aside.reset();
  }
};

// Reads the hand-over file as the user who owns it may: opened without following a link,
// checked, read, overwritten with zeros and deleted. Runs with that user's rights.
std::expected<std::string, std::string> read_hand_over_file(const fs::path& path,
                                                            std::uint32_t owner) {
  auto refused = [&](std::string why) {
    return std::unexpected(fmt::format("{}: {}", path.string(), why));
  };
  // Checked before the file is opened, so a mistyped path to some other file cannot lead to that
  // file being wiped.
  if (path.filename() != kHandOverName)
    return refused(fmt::format("no es un archivo «{}»", kHandOverName));
  // Opened for writing too, because the wipe uses the same descriptor. O_NONBLOCK keeps the open
  // from hanging on a special file such as a pipe with no partner.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refused(win32_error_text(errno));
  struct stat st {};
  std::string why;
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // and wiped even if the name changes meanwhile. A link count above 1 is refused because wiping
  // would also destroy the content under the other name.
  if (::fstat(fd, &st) != 0)
    why = win32_error_text(errno);
  else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    why = "no es un archivo corriente";
  else if (st.st_uid != owner)
    why = "no es de quien pide la instalación";
  else if (static_cast<std::uintmax_t>(st.st_size) > kHandOverLimit)
    why = "es demasiado grande para ser una clave";
  if (!why.empty()) {
    ::close(fd);
    return refused(why);
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  // Saved at once, since the wipe, the sync and the delete that follow can each overwrite errno.
  int err = errno;
  // Wiping and deleting happen even when the read failed or came up short: from this point the
  // file is used up either way.
  const std::string zeros(bytes.size(), '\0');
  (void)!::pwrite(fd, zeros.data(), zeros.size(), 0);
  (void)::fsync(fd);
  ::close(fd);
  ::unlink(path.c_str());
  // A short read is an error, as a cut-off key would be useless. An empty file passes as an empty
  // string and is left to the unsealing step.
  if (n != static_cast<ssize_t>(bytes.size()))
    return refused(n < 0 ? win32_error_text(err) : "se ha leído a medias");
  return bytes;
}

// The file is destroyed before its content is unsealed, so a failed unsealing cannot be tried
// again. It has to run as the owner, whose own sealing key is needed.
std::expected<std::vector<std::uint8_t>, std::string> open_hand_over(const fs::path& path,
                                                                     std::uint32_t owner) {
  auto sealed = read_hand_over_file(path, owner);
  if (!sealed) return std::unexpected(sealed.error());
  return core::dpapi_wrap(*sealed, core::Direction::Unprotect);
}

// The same as the user who asked for the install: a child process with only that user's
// rights, so that no file is read, wiped or deleted that the user could not touch.
std::expected<std::vector<std::uint8_t>, std::string> open_hand_over_as(const fs::path& path,
                                                                        std::uint32_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) return std::unexpected(fmt::format("no hay cuenta {}", uid));
  // The group and the home are copied because getpwuid returns storage that a later lookup may
  // overwrite.
  const gid_t gid = pw->pw_gid;
  const std::string home = pw->pw_dir;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(win32_error_text(errno));
  // A separate process takes on the user's identity because dropping root this way cannot be
  // reversed, and the install still needs its rights afterwards.
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(win32_error_text(err));
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The first letter tells the parent what follows: K and the raw key bytes, or E and a message.
    // A 32-byte key travels as 33 bytes.
    std::string reply;
    // Groups go first and the user last: once the user id is dropped, the process may no longer
    // change its groups. If a step fails, the file is not touched at all.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::getuid() != uid) {
      reply = "E no se puede actuar como quien pide la instalación";
    } else {
      // The user's own sealing key, from their own folders.
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("LOCALAPPDATA");
      ::unsetenv("XDG_DATA_HOME");
      auto seed = open_hand_over(path, uid);
      if (seed)
        reply = "K" + std::string(seed->begin(), seed->end());
      else
        reply = "E" + seed.error();
    }
    (void)core::write_all_bytes(pipe_fds[1], reply);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reply;
  std::array<char, 4096> buffer{};
  // Ends when the child exits, because the parent has closed its own copy of the writing end; with
  // that copy open the read would wait forever. Reading before waiting also keeps a long reply
  // from blocking the child on a full pipe.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Collects the child so that it does not linger as a zombie. Its status is not used; the reply's
  // letter decides.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (reply.starts_with("K")) return std::vector<std::uint8_t>(reply.begin() + 1, reply.end());
  if (reply.starts_with("E")) return std::unexpected(reply.substr(1));
  // Reached when the child ended without writing a reply.
  return std::unexpected(std::string("no se ha podido leer"));
}

// The installed computer's key, sealed for the machine: the one that the window handed over
// when it can be read, else a new one (a new number), unless the computer has one installed
// already. The agent, which runs as root without a home of its own, never seals it itself.
std::expected<void, std::string> install_computer_key(const std::optional<fs::path>& hand_over,
                                                      RollBack& rb) {
  std::optional<std::vector<std::uint8_t>> seed;
  if (hand_over) {
    // Taken, and so deleted, even when the computer has a key already, which leaves no copy of it
    // lying about. A failure is not fatal: a new key is made further down.
    auto taken = take_key_hand_over(*hand_over);
    if (taken)
      seed = std::move(*taken);
    else
      core::log_line(fmt::format(
          "no se puede leer la clave que tenía el equipo ({}): tendrá otro ID", taken.error()));
  }
  const fs::path key = program_data_dir() / "equipo.key";
  std::error_code ec;
  // An error while looking counts as "installed", so a key that cannot be examined is not
  // overwritten.
  bool installed_key = fs::exists(key, ec) || ec;
  if (installed_key || (seed && seed->size() != 32)) {
    if (seed) std::fill(seed->begin(), seed->end(), 0);
    return {};
  }
  // Noted before a fresh key fills seed, after which the two cases could no longer be told apart.
  const bool kept = seed.has_value();
  if (!seed) {
    proto::DeviceKey fresh = core::new_device_key();
    seed.emplace(fresh.seed().begin(), fresh.seed().end());
  }
  const fs::path machine_key = os::protect_key_path(os::ProtectScope::Machine);
  // Recorded for undoing only when it does not exist yet. An older machine key may have sealed
  // other data, and removing it would make that unreadable.
  if (!fs::exists(machine_key, ec)) {
    rb.machine_key_made = machine_key;
    // Made inside the closed folder, as closed as the rest of it.
    (void)os::make_administrators_folder(machine_key.parent_path());
  }
  auto sealed = protect_machine_data(
      std::string_view(reinterpret_cast<const char*>(seed->data()), seed->size()));
  // Cleared right after sealing and before the result is looked at, so the plain key is wiped from
  // this buffer on the failure path as well.
  std::fill(seed->begin(), seed->end(), 0);
  if (!sealed) return std::unexpected(sealed.error());
  std::expected<void, std::string> written =
      injected_fault("clave")
          ? std::unexpected(win32_error_text(ENOSPC))
          : core::write_via_tmp(
                key,
                std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()),
                0600);
  if (!written)
    return std::unexpected(
        fmt::format("no se puede guardar la clave del equipo: {}", written.error()));
  // Set after the write succeeded, so RollBack deletes only a key file that this install wrote.
  rb.key_written = key;
  if (kept) core::log_line("el equipo conserva su ID");
  return {};
}

os::ServiceConfig service_config(const fs::path& target, const std::vector<std::string>& words) {
  os::ServiceConfig config;
  config.display_name = std::string(kServiceName);
  config.description = fmt::format(
      "Escritorio remoto de {}. Deja ver la pantalla de inicio de sesión y los avisos de permisos "
      "durante una sesión de soporte; cada conexión se acepta en pantalla.",
      publisher_display_name());
  // The remaining install words follow --servicio, so what check_agent_words accepted becomes a
  // lasting part of the service's command line.
  config.command = {target.string(), "--servicio"};
  config.command.insert(config.command.end(), words.begin(), words.end());
  config.auto_start = true;
  config.on_failure = os::FailureRestart{std::chrono::milliseconds(5000), std::chrono::seconds(60)};
  return config;
}

void write_menu_entry(const fs::path& target) {
  DesktopEntry entry{"Tarvix", "Escritorio remoto", target, {}, {"Terminal=false"}};
  if (auto w = write_desktop_entry(start_menu_link_path(), entry); !w)
    core::log_line(
        fmt::format("no se ha podido dejar el acceso en el menú de inicio: {}", w.error()));
}

void write_uninstall_entry(const fs::path& folder, const fs::path& target) {
  using V = os::RegistryValue;
  const std::pair<std::string_view, V> values[] = {
      {"DisplayName", V(std::string("Tarvix"))},
      {"DisplayVersion", V(std::string(core::program_version))},
      {"Publisher", V(publisher_display_name())},
      {"DisplayIcon", V(target.string())},
      {"InstallLocation", V(folder.string())},
      {"UninstallString", V(quote_command_arg(target.string()) + " --desinstalar")},
      {"NoModify", V(std::uint32_t{1})},
      {"NoRepair", V(std::uint32_t{1})},
  };
  // The results are ignored on purpose of the step's place in the install: the service already
  // stands, and it does not depend on these entries.
  for (const auto& [name, value] : values)
    (void)os::registry_write(os::RegistryHive::Machine, kUninstallKey, name, value);
}

void write_tray_at_sign_in(const fs::path& target) {
  auto run = os::registry_write(os::RegistryHive::Machine, kRunKey, "Tarvix",
                                quote_command_arg(target.string()) + " --bandeja");
  DesktopEntry entry{"Tarvix",
                     "Tarvix en la bandeja",
                     target,
                     {"--bandeja"},
                     {"Terminal=false", "NoDisplay=true", "X-GNOME-Autostart-enabled=true"}};
  auto autostart = write_desktop_entry(tray_autostart_path(), entry);
  // Both places are tried before either result is looked at, so one failing does not keep the
  // other from being written.
  if (!run || !autostart)
    core::log_line("no se ha podido poner Tarvix en la bandeja al iniciar sesión");
}

}  // namespace

// --- Layout ------------------------------------------------------------------------------

fs::path installed_program() {
  return program_files_dir() / kInstalledProgramName;
}

fs::path start_menu_link_path() {
  return applications_folder(os::RegistryHive::Machine) / "tarvix.desktop";
}

fs::path tray_autostart_path() {
  return machine_autostart_folder() / "tarvix-bandeja.desktop";
}

fs::path uninstall_log_path() {
  return os::program_data() / "Tarvix-desinstalacion.log";
}

std::string publisher_display_name() {
  return expected_publisher().name;
}

namespace {
// Constant-initialised, so a test build's seam set during static start-up is never overwritten.
constinit FaultSeam fault_seam = nullptr;
}  // namespace

// Passing null switches the faults off again.
void set_fault_seam(FaultSeam seam) {
  fault_seam = seam;
}

// False when no seam is set. Otherwise the seam gets the step's word, such as "copiar", and true
// makes the caller take its failure path as if the system had refused.
bool injected_fault(std::string_view step) {
  return fault_seam != nullptr && fault_seam(step);
}

// --- Shared operations -------------------------------------------------------------------

std::expected<std::optional<os::ServiceManager>, std::string> open_service_manager() {
  // Three results: an empty optional without administrator rights, which run_install_command
  // answers by asking for elevation, a manager that is ready for use, or an error.
  if (!os::is_administrator()) return std::optional<os::ServiceManager>();
  os::ServiceManager manager;
  // Asking after the service tells whether the manager answers at all.
  auto asked = manager.query(kServiceName);
  // A service that does not exist is a valid answer here, as it is the normal state before a first
  // install.
  if (!asked && asked.error().code != os::kServiceDoesNotExist)
    return std::unexpected(
        fmt::format("no se puede abrir el gestor de servicios: {}", asked.error().text));
  return std::optional<os::ServiceManager>(std::move(manager));
}

std::expected<bool, std::string> rerun_elevated(const std::vector<std::string>& words) {
  auto program = os::running_program();
  if (!program) return std::unexpected(program.error());
  auto ended = os::run_elevated(*program, words);
  if (!ended)
    return std::unexpected(std::string("hace falta permiso de administrador y no se ha concedido"));
  // False means that the elevated process ran and ended with another code than 0; an error means
  // that it could not be run. Callers word the two cases differently.
  return *ended == 0;
}

void stop_service_and_wait(os::ServiceManager& manager) {
  (void)manager.stop(kServiceName);
  // Up to 75 rounds of 200 ms, so about 15 s plus the time of the queries. A failed query also
  // ends the wait. After the last round it returns without a report, so a caller cannot tell a
  // slow stop from a finished one.
  for (int i = 0; i < 75; ++i) {
    auto status = manager.query(kServiceName);
    if (!status || status->state == os::ServiceState::Stopped) return;
    std::this_thread::sleep_for(200ms);
  }
}

std::expected<void, std::string> set_aside_locked_file(const fs::path& path) {
  std::error_code ec;
  // Looks at the name itself and does not follow a link, so a link that points nowhere still
  // counts as present and gets removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // Deleting is tried first; renaming is the fallback. With the "borrar" fault the delete is not
  // attempted, which leads a test straight to the rename.
  if (!injected_fault("borrar") && fs::remove(path, ec)) return {};
  auto aside = set_aside_name(path);
  fs::rename(path, aside, ec);
  if (ec)
    return std::unexpected(
        fmt::format("no se puede quitar ni apartar {}: {}", path.string(), error_text(ec)));
  // The next install or update deletes it (remove_set_aside_files).
  core::log_line(fmt::format("{} está en uso: apartado como {}, que Windows borrará al reiniciar",
                             path.string(), aside.string()));
  return {};
}

void remove_set_aside_files(const fs::path& folder) {
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec and gives an empty walk, so nothing
  // happens.
  for (auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.path().filename().string().starts_with(kSetAsidePrefix)) continue;
    // A separate error for each file: one that cannot be deleted yet does not stop the others.
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> protect_machine_data(std::string_view bytes) {
  return os::protect(bytes, os::ProtectScope::Machine);
}

os::RegistryResult<std::optional<std::uint32_t>> read_sas_generation() {
  auto value = os::registry_read_dword(os::RegistryHive::Machine, kPolicyKey, kSasValue);
  if (value) return std::optional<std::uint32_t>(*value);
  // A missing value is a normal state, returned as an empty optional, so callers can tell it from
  // a registry that could not be read.
  if (value.error().not_found()) return std::optional<std::uint32_t>();
  return std::unexpected(value.error());
}

void allow_secure_attention_from_services() {
  using os::RegistryHive;
  auto failed = [] { core::log_line("no se ha podido permitir Ctrl+Alt+Supr desde servicios"); };
  auto now = read_sas_generation();
  if (!now) return failed();
  // The value from before the first install is saved once, and only when the registry says that
  // nothing is saved yet: a registry that cannot be read must not lose it.
  auto saved = os::registry_read(RegistryHive::Machine, kTarvixKey, kSasBeforeValue);
  if (!saved && saved.error().not_found()) {
    // The word for a missing value is not a number, and restore_secure_attention_policy relies on
    // that to delete the policy value instead of writing one.
    std::string text = *now ? fmt::format("{}", **now) : std::string("ninguno");
    (void)os::registry_write(RegistryHive::Machine, kTarvixKey, kSasBeforeValue, text);
  } else if (!saved) {
    core::log_line(fmt::format("no se puede leer {}: {}", kSasBeforeValue, saved.error().text));
  }
  // Sets the lowest bit and keeps the others: 2 becomes 3, 3 stays 3 and a missing value becomes
  // 1.
  std::uint32_t allowed = *now ? (**now | 1u) : 1u;
  if (!os::registry_write(RegistryHive::Machine, kPolicyKey, kSasValue, allowed)) failed();
}

void restore_secure_attention_policy() {
  using os::RegistryHive;
  auto saved = os::registry_read_string(RegistryHive::Machine, kTarvixKey, kSasBeforeValue);
  if (!saved) {
    // Nothing saved: the policy value stays as it is. A saved value that cannot be read is kept
    // for a later uninstall rather than lost.
    if (!saved.error().not_found())
      core::log_line(fmt::format("no se puede leer {}: {}", kSasBeforeValue, saved.error().text));
    return;
  }
  std::string_view text = *saved;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t before = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), before);
  // The text must be a number to its last character. "2" restores 2, while "ninguno", "3x" and a
  // value too large for 32 bits do not pass.
  bool number = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  // A number is written back and anything else deletes the policy value. The saved copy is then
  // removed with its key, so a later install saves the state afresh.
  if (number)
    (void)os::registry_write(RegistryHive::Machine, kPolicyKey, kSasValue, before);
  else
    (void)os::registry_delete_value(RegistryHive::Machine, kPolicyKey, kSasValue);
  (void)os::registry_delete_tree(RegistryHive::Machine, kTarvixKey);
}

std::expected<std::string, std::string> wait_enrolment_answer(const fs::path& folder,
                                                              std::chrono::milliseconds limit) {
  // Without a screen the service starts no agent, and nobody would answer.
  if (!os::console_display()) {
    (void)core::read_enrolment_code(folder);
    return std::unexpected(std::string(
        "no hay ninguna pantalla en la consola, y sin ella el servicio no lanza el agente que da "
        "de alta el equipo"));
  }
  auto outcome = core::wait_enrolment_outcome(folder, limit);
  if (!outcome) {
    (void)core::read_enrolment_code(folder);
    // The agent's log, when an agent ever ran; else the service's says why none did.
    std::error_code ec;
    fs::path why = program_data_dir() / "agente.log";
    // Chosen when no agent log exists, which means that the reason has to be in what the service
    // wrote.
    if (!fs::exists(why, ec)) why = program_data_dir() / "servicio.log";
    return std::unexpected(fmt::format(
        "el equipo no ha contestado en un minuto; el motivo estará en {}", why.string()));
  }
  std::string text = core::describe_outcome(*outcome);
  // Only an enrolled computer counts as success. The other outcomes return their description as
  // the error, so the caller can show it as it is.
  if (std::holds_alternative<proto::outcome::Enrolled>(*outcome)) return text;
  return std::unexpected(text);
}

// --- The command -------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> parse_install_options(
    std::vector<std::string>& words) {
  auto at = std::find(words.begin(), words.end(), "--alta");
  // Without the option the result is an empty optional, which install_program reads as "no
  // enrolment asked for".
  if (at == words.end()) return std::optional<std::string>();
  if (at + 1 == words.end())
    return std::unexpected(std::string("falta el código de alta tras --alta"));
  std::string typed = *(at + 1);
  // Both words leave the caller's list before the code is judged, so they do not reach the
  // service. {"--alta", "X", "--y"} leaves {"--y"}.
  words.erase(at, at + 2);
  auto code = proto::parse_enrolment_code(typed);
  if (!code)
    return std::unexpected(
        fmt::format("«{}» no es un código de alta: son 12 letras y cifras", typed));
  return code;
}

std::expected<void, std::string> check_agent_words(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    auto known = std::find_if(std::begin(kAgentOptions), std::end(kAgentOptions),
                              [&](const AgentOption& o) { return o.name == word; });
    if (known == std::end(kAgentOptions)) {
      // The option reader names a word that is no option at all; any other option is one of
      // the test and console modes, which an installed computer never runs.
      auto alone = parse_options({word});
      // Depends on the wording of parse_options: if that message changes, an unknown word gets the
      // second text below, which calls it a test option.
      if (!alone && alone.error().starts_with("opción desconocida"))
        return std::unexpected(alone.error());
      return std::unexpected(
          fmt::format("{} no vale para un equipo instalado: es una opción de pruebas", word));
    }
    std::vector<std::string> one = {word};
    if (known->value) {
      if (i + 1 >= words.size()) return std::unexpected(fmt::format("falta el valor de {}", word));
      // Moves past the value as well, so the loop does not take it for an option of its own.
      one.push_back(words[++i]);
    }
    // Each option is read alone with its value, so an error belongs to that option and is found
    // before anything is installed, not when the service starts.
    auto read = parse_options(one);
    if (!read) return std::unexpected(read.error());
    if (auto keys = server_keys(read->server_key_texts); !read->server_key_texts.empty() && !keys)
      return std::unexpected(keys.error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> take_key_hand_over(const fs::path& path) {
  const std::uint32_t caller = os::elevation_caller();
  // The same user can read the file directly. Otherwise the work goes to a child process with the
  // rights of the user who asked for the elevation.
  if (caller == ::geteuid()) return open_hand_over(path, caller);
  return open_hand_over_as(path, caller);
}

std::expected<void, std::string> install_program(os::ServiceManager& manager,
                                                 std::vector<std::string> words) {
  // 1, 2: the install's own words come out; what is left goes to the service.
  auto code = parse_install_options(words);
  if (!code) return std::unexpected(code.error());
  std::optional<fs::path> hand_over;
  if (auto at = std::find(words.begin(), words.end(), "--clave-de");
      at != words.end() && at + 1 != words.end()) {
    hand_over = fs::path(*(at + 1));
    words.erase(at, at + 2);
  }
  // Runs after the install's own two options are taken out, since it accepts only options that the
  // agent can use.
  if (auto checked = check_agent_words(words); !checked) return checked;

  // 3-5: the program that installs itself.
  auto program = os::running_program();
  if (!program) return std::unexpected(program.error());
  // The word is looked up but not removed, so it also ends up in the service's command line.
  const bool unsigned_ok = has_word(words, "--sin-firma");
  // Nothing has been changed yet, so this failure returns directly. From the creation of the
  // program folder on, failures go through rb.run until the service stands.
  if (auto signed_ok = check_publisher(*program); !signed_ok) {
    if (!unsigned_ok)
      return std::unexpected(fmt::format("este Tarvix no se instala: {}", signed_ok.error()));
    core::log_line(
        fmt::format("sin comprobar la firma, como se ha pedido ({})", signed_ok.error()));
  }

  // 6: an old service is stopped before its program is replaced.
  RollBack rb(manager);
  rb.old_service = static_cast<bool>(manager.query(kServiceName));
  if (rb.old_service) stop_service_and_wait(manager);

  // 7: the program folder.
  std::error_code ec;
  rb.folder = program_files_dir();
  rb.target = rb.folder / kInstalledProgramName;
  // Asked before the folder is created, as afterwards the answer would always be yes.
  rb.folder_made = !fs::exists(rb.folder, ec);
  if (injected_fault("carpeta"))
    ec = std::make_error_code(std::errc::permission_denied);
  else
    fs::create_directories(rb.folder, ec);
  if (ec) {
    // Cleared so that undoing does not try to remove a folder that this install failed to make.
    rb.folder_made = false;
    return std::unexpected(
        rb.run(fmt::format("no se puede crear {}: {}", rb.folder.string(), error_text(ec))));
  }

  // 8, 9: the copy, unless the program already runs from its installed place.
  std::error_code same_ec;
  // Compares the files themselves and not the text of the paths, so a link to the installed
  // program counts as the same. A target that does not exist gives false and leads to the copy.
  const bool same_file = fs::equivalent(*program, rb.target, same_ec);
  if (!same_file) {
    remove_set_aside_files(rb.folder);
    fs::remove(rb.folder / "tarvix.viejo.exe", ec);
    if (fs::exists(fs::symlink_status(rb.target, ec))) {
      auto aside = set_aside_name(rb.target);
      if (injected_fault("apartar"))
        ec = std::make_error_code(std::errc::device_or_resource_busy);
      else
        fs::rename(rb.target, aside, ec);
      if (ec)
        return std::unexpected(rb.run(fmt::format(
            "no se puede apartar el Tarvix que había: no se puede quitar ni apartar {}: {}",
            rb.target.string(), error_text(ec))));
      // Recorded only once the rename has succeeded; otherwise undoing would look for a file that
      // is not there.
      rb.set_aside = aside;
    }
    // From the file that runs, not from its path: whoever can write the folder it was started
    // from could have put another file there since.
    if (auto copied = copy_program(os::running_program_image(), rb.target); !copied)
      return std::unexpected(rb.run(copied.error()));
    // Set before the second signature check, so a copy that fails it is removed and the old
    // program returns to its place.
    rb.copied = true;
    // What will run as the service is checked where it now lies, out of others' reach.
    if (!unsigned_ok)
      if (auto signed_ok = check_publisher(rb.target); !signed_ok)
        return std::unexpected(
            rb.run(fmt::format("este Tarvix no se instala: {}", signed_ok.error())));
  }

  // 10: the licences.
  rb.licences = rb.folder / "LICENCIAS.txt";
  if (fs::exists(rb.licences, ec)) {
    std::ifstream in(rb.licences, std::ios::binary);
    // Read before the file is overwritten, as this is the only copy from which undoing can restore
    // it.
    rb.old_licences = std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Set before the write, unlike copied, because write_licences may fail with the file half
  // written and that state has to be undone too.
  rb.licences_written = true;
  auto licences = injected_fault("licencias")
                      ? std::expected<std::uint64_t, std::string>(std::unexpected(
                            fmt::format("no se pueden escribir las licencias en {}: {}",
                                        rb.licences.string(), win32_error_text(ENOSPC))))
                      : write_licences(rb.licences);
  if (!licences) return std::unexpected(rb.run(licences.error()));

  // 11: the machine data folder, for the administrators only.
  const fs::path data = program_data_dir();
  // Closed before the next step writes the computer's key into it, so the key is at no moment in
  // an open folder.
  if (injected_fault("cerrar") || !os::make_administrators_folder(data) ||
      !os::close_to_administrators(data))
    return std::unexpected(
        rb.run(fmt::format("no se puede cerrar {} a quien no es administrador", data.string())));

  // 12: the identity that the window had.
  if (auto kept = install_computer_key(hand_over, rb); !kept)
    return std::unexpected(rb.run(kept.error()));

  // 13-15: the service.
  const os::ServiceConfig config = service_config(rb.target, words);
  // An existing service is reconfigured in place rather than deleted and made again, which avoids
  // the state where a deletion is still pending.
  if (rb.old_service) {
    auto changed = injected_fault("servicio")
                       ? std::expected<void, os::ServiceError>(
                             std::unexpected(os::service_error(os::kServiceFailure)))
                       : manager.change(kServiceName, config);
    if (!changed)
      return std::unexpected(rb.run(
          fmt::format("no se puede cambiar el servicio que ya había: {}", changed.error().text)));
  } else {
    auto made = injected_fault("servicio") ? std::expected<void, os::ServiceError>(std::unexpected(
                                                 os::service_error(os::kServiceFailure)))
                                           : manager.create(kServiceName, config);
    if (!made) {
      if (made.error().code == os::kServiceMarkedForDelete)
        return std::unexpected(
            rb.run("el servicio se está quitando todavía: prueba otra vez en un momento"));
      return std::unexpected(
          rb.run(fmt::format("no se puede crear el servicio: {}", made.error().text)));
    }
  }
  // From here on nothing is rolled back: the service configuration names the new program, so the
  // old one can go.
  rb.discard();

  // 16-20: what the desktop and the registry learn; failures are only logged.
  allow_secure_attention_from_services();
  write_menu_entry(rb.target);
  write_uninstall_entry(rb.folder, rb.target);
  write_tray_at_sign_in(rb.target);
  if (auto r = register_url_scheme(os::RegistryHive::Machine, rb.target); !r)
    core::log_line(fmt::format("no se ha podido registrar tarvix://: {}", r.error()));

  // 21-23: the code, the start and the answer.
  if (*code)
    if (auto stored = core::store_enrolment_code(data, **code); !stored)
      return std::unexpected(stored.error());
  // Started after the code is stored, so the agent that the service launches finds it waiting. A
  // failure here leaves everything installed and says so.
  auto started = injected_fault("arrancar") ? std::expected<void, os::ServiceError>(std::unexpected(
                                                  os::service_error(os::kServiceProcessEnded)))
                                            : manager.start(kServiceName);
  if (!started)
    return std::unexpected(
        fmt::format("instalado, pero el servicio no arranca: {}", started.error().text));
  // Without a code the install ends as soon as the service starts. With one it also waits for the
  // outcome, and a refused enrolment is returned as an error although the program stays installed.
  if (*code) {
    auto answer = wait_enrolment_answer(data);
    if (!answer)
      return std::unexpected(
          fmt::format("Tarvix está instalado, pero sin acceso sin aceptar: {}", answer.error()));
    core::log_line(fmt::format("equipo {}", *answer));
  }
  return {};
}

std::expected<void, std::string> run_install_command(const std::vector<std::string>& words) {
  // 1: the words are read before anything is asked or changed.
  {
    // Works on a copy because parsing removes words. The full list is still needed, either by
    // install_program, which parses it again, or by the elevated run.
    auto copy = words;
    auto code = parse_install_options(copy);
    if (!code) return std::unexpected(code.error());
    if (auto at = std::find(copy.begin(), copy.end(), "--clave-de"); at != copy.end()) {
      if (at + 1 == copy.end()) return std::unexpected(std::string("falta el valor de --clave-de"));
      copy.erase(at, at + 2);
    }
    if (auto checked = check_agent_words(copy); !checked) return checked;
  }
  auto manager = open_service_manager();
  if (!manager) return std::unexpected(manager.error());
  // A manager is present only with administrator rights, so this branch does the work itself; the
  // code after it hands the same words to an elevated process.
  if (*manager) {
    const fs::path data = program_data_dir();
    (void)os::make_administrators_folder(data);
    (void)core::open_log_file(data / "instalacion.log");
    auto installed = install_program(**manager, words);
    if (installed) {
      core::log_line("Tarvix instalado y en marcha");
      return {};
    }
    // Goes to the file because the caller receives the same text as the result, and an elevated
    // run is judged by its exit code alone.
    core::log_line_file_only(fmt::format("no se ha instalado: {}", installed.error()));
    return installed;
  }
  // Checked before the permission prompt, so the user is not asked for rights that an unsigned
  // program would then fail to use.
  if (!has_word(words, "--sin-firma")) {
    auto program = os::running_program();
    if (!program) return std::unexpected(program.error());
    if (auto signed_ok = check_publisher(*program); !signed_ok)
      return std::unexpected(fmt::format("este Tarvix no se instala: {}", signed_ok.error()));
  }
  std::vector<std::string> again = {"--instalar"};
  again.insert(again.end(), words.begin(), words.end());
  auto ended = rerun_elevated(again);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return {};
  // The elevated process hands back no text, only its exit code, so the message points to the log
  // that it keeps.
  return std::unexpected(fmt::format("Tarvix no se ha podido instalar. El motivo está en {}",
                                     (program_data_dir() / "instalacion.log").string()));
}

}  // namespace tarvix::desktop::service
