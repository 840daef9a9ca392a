// Small helpers that the roles share: well-known folders, the user of this session, error
// texts, system tools, argument quoting, the licences text and the computer's name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/capture_platform.hpp"

namespace tarvix::desktop {

// The user's Videos (true) or Downloads (false) folder as the desktop names it
// (os/known_folders.hpp); none when nothing names a home.
std::optional<std::filesystem::path> user_media_folder(bool videos);

// The session, below, is the console's session: the one that has the screen now.
// The session's user as a security identifier text ("S-1-22-1-UID" for a local account); none
// when nobody is signed in (the sign-in screen is nobody's) or the session cannot be asked.
std::optional<std::string> console_user_sid();
// Whether the session's screen is locked; false when it cannot be told.
bool console_session_locked();
// A user is signed in to the session and it is not locked.
bool console_user_ready();

// Starts a program as the session's user, in the folder, with that user's own environment
// (not this process's). The argument vector goes to the program as it is: nothing is joined
// into a command line. "nadie tiene la sesión iniciada" when nobody is signed in.
std::expected<void, std::string> spawn_as_console_user(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::filesystem::path& folder);

// The user's folders while a file worker acts as the user.
struct ConsoleUserFolders {
  struct Entered {
    std::optional<std::filesystem::path> received;  // Downloads joined with "Tarvix"
    std::optional<std::filesystem::path> profile;
  };
  std::optional<Entered> enter() const;
  void leave() const;
};

// The clipboard, used only while a user is signed in and the session is not locked.
class ConsoleUserClipboard final : public core::TextClipboard {
 public:
  explicit ConsoleUserClipboard(std::unique_ptr<core::TextClipboard> inner)
      : inner_(std::move(inner)) {}
  std::optional<std::string> read() override;
  // Dropped (the inner clipboard untouched) when nobody could see it.
  void write(std::string_view text) override;

 private:
  std::unique_ptr<core::TextClipboard> inner_;
};

// The program data (os/known_folders.hpp) joined with "Tarvix".
std::filesystem::path program_data_dir();
// The program files folder (os/known_folders.hpp) joined with "Tarvix".
std::filesystem::path program_files_dir();
// The system tools' folder: SystemRoot joined with "System32" and the tool's ".exe" when
// SystemRoot is set and not empty; the tool in /usr/bin otherwise.
std::filesystem::path system32_dir(std::string_view tool);

// The system's message for an error number, trimmed, and "(0x%08X)".
std::string win32_error_text(int error);

// Runs a system tool with each argument passed as one argument; its standard output (invalid
// UTF-8 replaced) only when it started and ended with code 0.
std::optional<std::string> run_system_tool(std::string_view tool,
                                           const std::vector<std::string>& args);

// One argument as a command line spells it: unchanged without blank, tab or double quote;
// else quotes escaped with a backslash and the whole between double quotes; "" when empty.
// Only for showing or logging a command: children get argument vectors.
std::string quote_command_arg(std::string_view text);

// Writes the licences text (created or truncated) and gives its size in bytes.
std::expected<std::uint64_t, std::string> write_licences(const std::filesystem::path& path);
// "LICENCIAS.txt" in the folder (made with its parents), else "Tarvix-LICENCIAS.txt" in the
// temporary folder; the path written.
std::expected<std::filesystem::path, std::string> write_licences_file(
    const std::filesystem::path& folder);

// COMPUTERNAME, else HOSTNAME (each used even when empty), else the computer's own name (its
// pretty name, else its host name), else "equipo".
std::string device_name();

// An exit code as an unsigned number, or the message itself.
std::string code_or_text(const std::variant<std::uint32_t, std::string>& value);

}  // namespace tarvix::desktop
