/*
 * Answers what the roles need to know about the console's user and the system, and acts on it:
 * starting programs as that user, guarding the clipboard, running tools and writing the licences.
 * The session helpers build on signed_in_session, except the lock query, which reads the session
 * directly. Each call asks for the session again and no answer is kept here, so a result describes
 * only the moment of the call. The licences text is the exception: it is read once and then reused
 * for the life of the process.
 */
#include "desktop/windows_helpers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "os/computer_name.hpp"
#include "os/console_session.hpp"
#include "os/known_folders.hpp"
#include "os/program_file.hpp"
#include "os/process.hpp"
#include "os/user_context.hpp"
#include "os/utf.hpp"

namespace tarvix::desktop {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset, so callers never get an empty path.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

// The licences text that the build put into the program file (read once): none in a build
// made where the libraries' packages could not be asked.
std::expected<std::optional<std::string>, std::string> licences_text() {
  // The file that runs, whatever its path holds by now.
  return os::program_file_section(os::running_program_image(), ".tarvix_licencias");
}

}  // namespace

std::optional<std::filesystem::path> user_media_folder(bool videos) {
  return videos ? os::videos_folder() : os::downloads_folder();
}

namespace {

// The console's session when a user is signed in to it.
std::optional<os::ConsoleSession> signed_in_session() {
  auto session = os::console_session();
  // Three cases end as none: the session could not be asked, nobody has the console, or the
  // session is a greeter's or closing. Callers cannot tell them apart.
  if (!session || !*session || !(*session)->signed_in()) return std::nullopt;
  return **session;
}

}  // namespace

std::optional<std::string> console_user_sid() {
  auto session = signed_in_session();
  if (!session) return std::nullopt;
  // The uid is the last part of the text: uid 1000 gives "S-1-22-1-1000".
  return fmt::format("S-1-22-1-{}", session->uid);
}

bool console_session_locked() {
  auto session = os::console_session();
  // This does not require a signed-in user, so false here does not mean that console_user_ready()
  // is true; with nobody at the console both are false.
  return session && *session && (*session)->locked;
}

bool console_user_ready() {
  auto session = signed_in_session();
  return session && !session->locked;
}

std::expected<void, std::string> spawn_as_console_user(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& folder) {
  // One copy of the session serves the whole start, so the identity and the environment below
  // belong to the same user even if the console changes hands meanwhile.
  auto session = signed_in_session();
  if (!session) return std::unexpected(std::string("nadie tiene la sesión iniciada"));
  auto user = os::session_user(*session);
  if (!user)
    return std::unexpected(
        fmt::format("no se pueden leer los ajustes del usuario: {}", user.error()));
  auto started = os::start_program_as(user->identity, program, args, folder,
                                      os::session_user_environment(*session, *user));
  if (!started)
    return std::unexpected(
        fmt::format("no se puede abrir la ventana de Tarvix como el usuario: {}", started.error()));
  return {};
}

// The rights taken here apply to the calling thread only and last until leave(), so a successful
// enter() must be paired with a leave() on that same thread.
std::optional<ConsoleUserFolders::Entered> ConsoleUserFolders::enter() const {
  auto folders = os::console_user_context()->enter();
  if (!folders) return std::nullopt;
  return Entered{folders->downloads, folders->profile};
}

void ConsoleUserFolders::leave() const {
  os::console_user_context()->leave();
}

std::optional<std::string> ConsoleUserClipboard::read() {
  // Checked at every read, so a locked or signed-out session gives none without asking the inner
  // clipboard.
  if (!console_user_ready()) return std::nullopt;
  return inner_->read();
}

void ConsoleUserClipboard::write(std::string_view text) {
  if (console_user_ready()) inner_->write(text);
}

std::filesystem::path program_data_dir() {
  return os::program_data() / "Tarvix";
}

std::filesystem::path program_files_dir() {
  return os::program_files() / "Tarvix";
}

std::filesystem::path system32_dir(std::string_view tool) {
  // An empty SystemRoot counts as none: it would make the tool's path relative, and a tool run
  // from wherever the process happens to be is not the system's.
  if (auto root = env_path("SystemRoot")) return *root / "System32" / fmt::format("{}.exe", tool);
  // With tool "ip" this gives /usr/bin/ip, while a SystemRoot of /win would have given
  // /win/System32/ip.exe.
  return std::filesystem::path("/usr/bin") / std::string(tool);
}

std::string win32_error_text(int error) {
  return os::system_error_text(error);
}

std::optional<std::string> run_system_tool(std::string_view tool,
                                           const std::vector<std::string>& args) {
  auto run = os::run_program(system32_dir(tool), args);
  // A tool that did not start and one that ended with another code look the same to the caller,
  // and any output of the latter is dropped.
  if (!run || run->exit_code != 0) return std::nullopt;
  return os::replace_invalid_utf8(run->out);
}

std::string quote_command_arg(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Only the quote gets a backslash before it: the text a "b" comes out as "a \"b\"".
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<std::uint64_t, std::string> write_licences(const std::filesystem::path& path) {
  // The first call's result is kept, a failure included, so a failed read is not tried again in
  // this process.
  static const auto text = licences_text();
  if (!text)
    return std::unexpected(
        fmt::format("no se pueden escribir las licencias en {}: {}", path.string(), text.error()));
  // Tested before the file is opened, so a build without the text leaves an existing file at the
  // path untouched.
  if (!*text || (*text)->empty())
    return std::unexpected(
        fmt::format("no se pueden escribir las licencias en {}: esta compilación de desarrollo "
                    "no lleva las licencias de terceros",
                    path.string()));
  const std::string& bytes = **text;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only at the end, as on a full disk.
  out.close();
  if (!out)
    return std::unexpected(fmt::format("no se pueden escribir las licencias en {}: {}",
                                       path.string(), os::system_error_text(errno)));
  return bytes.size();
}

std::expected<std::filesystem::path, std::string> write_licences_file(
    const std::filesystem::path& folder) {
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // the temporary folder takes over.
  std::filesystem::create_directories(folder, ec);
  auto first = folder / "LICENCIAS.txt";
  // This tests whether the write succeeded, not the size. The first error is dropped, so when both
  // places fail the caller sees only the second one's message.
  if (write_licences(first)) return first;
  auto second = os::temp_folder() / "Tarvix-LICENCIAS.txt";
  auto written = write_licences(second);
  if (!written) return std::unexpected(written.error());
  return second;
}

std::string device_name() {
  if (const char* n = std::getenv("COMPUTERNAME")) return n;
  if (const char* n = std::getenv("HOSTNAME")) return n;
  // A system service gets neither; the system itself knows the name.
  return os::computer_name().value_or("equipo");
}

std::string code_or_text(const std::variant<std::uint32_t, std::string>& value) {
  // The code is printed as unsigned decimal, so 0xFFFFFFFF reads 4294967295 and not -1.
  if (auto* code = std::get_if<std::uint32_t>(&value)) return fmt::format("{}", *code);
  return std::get<std::string>(value);
}

}  // namespace tarvix::desktop
