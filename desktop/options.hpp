// The command line: one record of settings and the mode that chooses the role.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/net/official.hpp"

namespace tarvix::desktop {

// The deployment's signalling server (its host is the official API name); --servidor
// replaces it.
inline constexpr std::string_view kBuiltInServerUrl = core::default_server_url;

namespace mode {
struct Window {};
struct ConsoleHost {};
struct ConsoleViewer {
  std::uint32_t id = 0;
};
struct SignIn {
  std::string email;
};
struct TestHelp {};
struct ScriptHelp {};
struct Install {
  std::vector<std::string> args;
};
struct Uninstall {};
struct ServiceStatus {};
struct Signature {
  std::filesystem::path path;
};
struct Licences {
  std::filesystem::path path;
};
struct Service {
  std::vector<std::string> args;
};
struct Agent {};
struct UpdateWatcher {};
struct Enrol {
  std::string code;
};
struct Unenrol {};
}  // namespace mode

// The 16 modes, in dispatch order.
using Mode = std::variant<mode::Window, mode::ConsoleHost, mode::ConsoleViewer, mode::SignIn,
                          mode::TestHelp, mode::ScriptHelp, mode::Install, mode::Uninstall,
                          mode::ServiceStatus, mode::Signature, mode::Licences, mode::Service,
                          mode::Agent, mode::UpdateWatcher, mode::Enrol, mode::Unenrol>;

enum class RelayChoice { Udp3478, Udp443, Tls443, Default, All, Nothing };
enum class DesktopActivity { Rest, Typing, Scroll, Pauses };
enum class Language { Spanish, English };
enum class Look { Light, Dark };

// The mock-up screens of the window; 255 is none.
using MockScreen = std::uint8_t;
inline constexpr MockScreen kNoMockScreen = 255;

struct Options {
  Mode mode = mode::Window{};
  std::string server_url{kBuiltInServerUrl};
  std::vector<std::pair<std::uint32_t, std::string>> server_key_texts;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> files_dir;
  std::optional<std::filesystem::path> token_file;
  std::optional<std::filesystem::path> log_copy;
  std::optional<std::filesystem::path> script;
  std::optional<std::string> totp_code;
  std::optional<std::filesystem::path> window_photo;
  std::optional<std::string> enrol_code;
  std::optional<std::string> link;
  std::optional<std::uint32_t> kick_after_secs;
  std::optional<std::uint32_t> kbps;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> monitor;
  std::optional<std::uint32_t> cut_net_after_secs;
  std::optional<std::uint32_t> give_up_after_secs;
  std::optional<std::uint32_t> connect_to;
  std::vector<std::uint32_t> slow_net_kbps;
  std::uint64_t screen_width = 1920;
  std::uint64_t screen_height = 1080;
  std::uint64_t screens = 1;
  std::uint32_t seconds = 10;
  float photo_delay_secs = 3.0f;
  bool direct_paths = true;
  RelayChoice relay = RelayChoice::Default;
  DesktopActivity activity = DesktopActivity::Scroll;
  std::optional<Language> language;
  std::optional<Look> look;
  MockScreen mock_screen = kNoMockScreen;
  bool accept_all = false;
  bool accept_joins = false;
  bool invented_desktop = false;
  bool window_invented_desktop = false;
  bool invented_restart = false;
  bool invented_filevault = false;
  bool time_strip = false;
  bool move_mouse = false;
  bool open_files = false;
  bool record = false;
  bool sound = false;
  bool full_chroma = false;
  bool unsigned_install = false;
  bool tray = false;
};

// Reads the arguments (without the program's name); the error is the Spanish text to print.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);
// The mock-up screen of a name, 255 for any other text.
MockScreen parse_maqueta(std::string_view name);
// The arguments that carry this process's server settings to an installed agent.
std::vector<std::string> server_args_for_agent(const Options& options);
// The test help text, 84 lines.
std::string test_help_text();

}  // namespace tarvix::desktop
