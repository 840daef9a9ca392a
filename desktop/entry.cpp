/*
 * Carries the program from its command line to an exit status. program_main prepares what the
 * whole process shares, parses the options, opens the log copy if one was asked for and calls
 * run_mode, which picks the code for the parsed mode. Failures come back as text to program_main,
 * which logs and prints them in one place and gives 1. The server's keys are parsed here, before
 * the console host or the agent is started with them.
 */
#include "desktop/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "capture/helpers.hpp"
#include "core/log.hpp"
#include "core/media/video_codec.hpp"
#include "core/net/api.hpp"
#include "core/net/runtime.hpp"
#include "desktop/console_host.hpp"
#include "desktop/console_sign_in.hpp"
#include "desktop/console_viewer.hpp"
#include "desktop/script_runner.hpp"
#include "desktop/service/agent.hpp"
#include "desktop/service/install.hpp"
#include "desktop/service/service.hpp"
#include "desktop/service/trust.hpp"
#include "desktop/service/updates.hpp"
#include "desktop/ui/links.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/window_start.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/heap.hpp"
#include "os/utf.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop {
namespace {

using Result = std::expected<void, std::string>;

void print_out(std::string_view text) {
  // Written by length, because a string_view need not end in a zero byte; flushed at once so that
  // the text shows even when standard output is a pipe or a file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr std::uintmax_t kWindowLogLimit = 1048576;

// The window's own log: moved aside when over 1 MiB, then opened; failures leave the log on
// standard error only.
void open_window_log(const std::filesystem::path& data_folder) {
  std::error_code ec;
  auto log = data_folder / "ventana.log";
  auto size = std::filesystem::file_size(log, ec);
  // A missing log sets ec and skips the move. The limit itself is still allowed: 1048576 bytes
  // stay, 1048577 are moved. The rename replaces the earlier "ventana.anterior.log", so one old
  // log is kept at most, and it has to happen before the log is opened below.
  if (!ec && size > kWindowLogLimit)
    std::filesystem::rename(log, data_folder / "ventana.anterior.log", ec);
  (void)core::make_private_folder(data_folder);
  (void)core::open_log_file(log);
}

Result run_window_mode(const Options& options, const std::filesystem::path& data_folder) {
  // A tray start without the installed service is a success that opens no window and no log.
  if (options.tray && !service::service_installed()) return {};
  // With a log copy, program_main has already opened the log file that the user chose, so the
  // window's own log is not opened over it.
  if (!options.log_copy && !options.window_photo) open_window_log(data_folder);
  core::log_line(fmt::format("Tarvix {}, en {}; libvpx {}", core::program_version,
                             capture::windows_version(), core::libvpx_version()));
  auto hand_over = [](const std::filesystem::path& folder, const std::string& message) {
    return ui::hand_over_to_open_window(folder, message);
  };
  return start_window(options, data_folder, hand_over, ui::run_window);
}

Result run_console_host_mode(const Options& options, const std::filesystem::path& data_folder) {
  core::log_line(fmt::format("Tarvix {} como equipo{}, en {}; libvpx {}", core::program_version,
                             options.invented_desktop ? " con escritorio inventado" : "",
                             capture::windows_version(), core::libvpx_version()));
  // Keys are read before the host starts, so a malformed one ends the mode with its own message.
  auto keys = server_keys(options.server_key_texts);
  if (!keys) return std::unexpected(keys.error());
  return run_console_host(options, data_folder, *keys);
}

}  // namespace

std::string failure_line(std::string_view text) {
  // Its own line breaks stay (a failure may be a paragraph); every other control is shown.
  std::string shown;
  // Each pass takes one line: "a\nb" gives "a", a line break, then "b". On the last pass at is
  // npos, and the oversized count makes substr stop at the end of the text. A text that ends in a
  // line break leaves from equal to its size, which substr accepts and answers with an empty
  // piece.
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find('\n', from);
    shown += proto::with_visible_controls(text.substr(from, at - from));
    if (at == std::string_view::npos) break;
    shown += '\n';
    from = at + 1;
  }
  return fmt::format("tarvix: {}\n", shown);
}

void print_line(std::string_view text) {
  // The final line break is added after the conversion, so it stays a real one.
  print_out(proto::with_visible_controls(text) + "\n");
}

std::expected<std::vector<proto::TrustedKey>, std::string> server_keys(
    const std::vector<std::pair<std::uint32_t, std::string>>& key_texts) {
  std::vector<std::pair<std::uint32_t, std::string>> texts = key_texts;
  // The built-in key joins only an empty list: a single key from the command line replaces it,
  // whatever its number. The list is a copy so that the caller's options stay as they were.
  if (texts.empty()) texts.emplace_back(1, std::string(kBuiltInServerKey));
  std::vector<proto::TrustedKey> keys;
  for (auto& [kid, text] : texts) {
    auto key = proto::parse_public_key(text);
    if (!key) return std::unexpected(fmt::format("la clave {} del servidor no es válida", kid));
    keys.push_back({kid, *key});
  }
  return keys;
}

std::optional<std::string> invitation_from_exe_name() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // A file name on Linux is bytes in no promised encoding, so it is made valid UTF-8 before the
  // parser sees it.
  return proto::parse_invitation_code(os::replace_invalid_utf8(exe.filename().string()));
}

std::filesystem::path chosen_data_folder(const Options& options) {
  return options.data_dir ? *options.data_dir : core::data_folder();
}

std::expected<void, std::string> run_mode(const Options& options,
                                          const std::filesystem::path& data_folder) {
  // The visitor is compiled once for each type of mode, and if constexpr keeps just the branch
  // that fits, so a branch may use fields such as m.id that other modes lack. Some branches also
  // look at the options outside the mode, such as script or data_dir.
  return std::visit(
      [&](const auto& m) -> Result {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mode::Window>) {
          return run_window_mode(options, data_folder);
        } else if constexpr (std::is_same_v<M, mode::ConsoleHost>) {
          return run_console_host_mode(options, data_folder);
        } else if constexpr (std::is_same_v<M, mode::ConsoleViewer>) {
          // The same mode serves both uses: a script, when given, drives the session in place of
          // the console viewer.
          if (options.script) return run_script(options, m.id, data_folder, *options.script);
          return run_console_viewer(options, m.id, data_folder);
        } else if constexpr (std::is_same_v<M, mode::SignIn>) {
          return console_sign_in(options, m.email);
        } else if constexpr (std::is_same_v<M, mode::TestHelp>) {
          print_out(test_help_text());
          return {};
        } else if constexpr (std::is_same_v<M, mode::ScriptHelp>) {
          print_out(script_help_text());
          return {};
        } else if constexpr (std::is_same_v<M, mode::Install>) {
          return service::run_install_command(m.args);
        } else if constexpr (std::is_same_v<M, mode::Uninstall>) {
          return service::run_uninstall_command();
        } else if constexpr (std::is_same_v<M, mode::ServiceStatus>) {
          print_out(service::print_service_status() + "\n");
          return {};
        } else if constexpr (std::is_same_v<M, mode::Signature>) {
          auto signer = service::program_signer(m.path);
          if (!signer) return std::unexpected(signer.error());
          print_line(service::signer_line(m.path, *signer));
          return {};
        } else if constexpr (std::is_same_v<M, mode::Licences>) {
          auto written = write_licences(m.path);
          if (!written) return std::unexpected(written.error());
          print_out(fmt::format("{}: {} bytes de licencias\n", m.path.string(), *written));
          return {};
        } else if constexpr (std::is_same_v<M, mode::Service>) {
          return service::run_service_dispatcher(m.args);
        } else if constexpr (std::is_same_v<M, mode::Agent>) {
          auto keys = server_keys(options.server_key_texts);
          if (!keys) return std::unexpected(keys.error());
          return service::run_agent(options, *keys);
        } else if constexpr (std::is_same_v<M, mode::UpdateWatcher>) {
          return service::run_update_watcher();
        } else if constexpr (std::is_same_v<M, mode::Enrol>) {
          // An explicit data folder means a test computer whose enrolment lives in that folder;
          // without one the service's own command does the work. Unenrol below must make the same
          // choice, or it would undo a different enrolment.
          if (options.data_dir) return enrol_test_computer(data_folder, m.code);
          return service::run_enrol_command(m.code);
        } else if constexpr (std::is_same_v<M, mode::Unenrol>) {
          if (options.data_dir) return unenrol_test_computer(data_folder);
          return service::run_unenrol_command();
        } else {
          // Reached by a mode type with no branch above, which then stops the build. The condition
          // depends on M, so it is not checked for the types that have a branch.
          static_assert(proto::always_false<M>);
        }
      },
      options.mode);
}

void end_process(int status) {
  // _exit does not flush the C streams, so text still in their buffers would be lost without this
  // call.
  std::fflush(nullptr);
  ::_exit(status);
}

int program_main(const std::vector<std::string>& args) {
  // Console attachment, DPI awareness and the timer resolution have no counterpart here: a
  // console program already writes to its terminal. The log's clock starts now, so its
  // seconds count from the start of the process.
  (void)core::clock_us();
  // Before any thread: freed buffers go back to the system instead of staying in the threads'
  // heaps.
  os::tune_heap();
  core::install_crypto_provider();
  // Gives 1 so that a caller can report and leave in one statement. The log call writes to the
  // file only, since the same text goes to standard error just below.
  auto fail = [](std::string_view text) {
    // A program started by the service has no one reading its standard error: its log says why
    // it ended.
    core::log_line_file_only(text);
    std::fputs(failure_line(text).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  };
  auto options = parse_options(args);
  if (!options) return fail(options.error());
  // Opened before the mode runs, so that the log copy has the mode's first lines; a file that
  // cannot be opened ends the program here.
  if (options->log_copy && !core::open_log_file(*options->log_copy))
    return fail(fmt::format("no se puede escribir en {}", options->log_copy->string()));
  auto result = run_mode(*options, chosen_data_folder(*options));
  // Standard output goes out before any failure text, which keeps the two in order when both
  // streams lead to the same place.
  std::fflush(stdout);
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace tarvix::desktop
