// The window mode's start: the hand-overs to a window that is already open, the window's share
// of the command line, and the failure box with its diagnosis when the window cannot open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gui/context.hpp"
#include "desktop/options.hpp"
#include "proto/signed.hpp"

namespace tarvix::desktop {

struct WindowOptions {
  std::string server_url;
  std::vector<std::string> agent_args;
  std::vector<proto::TrustedKey> server_keys;
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> files_dir;
  std::optional<std::filesystem::path> window_photo;
  float photo_delay_secs = 3.0f;
  std::optional<std::string> link;
  std::optional<std::uint32_t> connect_to;
  std::uint64_t screen_width = 1920;
  std::uint64_t screen_height = 1080;
  std::uint64_t screens = 1;
  std::optional<DesktopActivity> invented_activity;
  bool direct_paths = true;
  RelayChoice relay = RelayChoice::Default;
  bool open_files = false;
  bool record = false;
  bool sound = false;
  bool unsigned_install = false;
  bool tray = false;
  std::optional<Language> language;
  std::optional<Look> look;
  MockScreen mock_screen = kNoMockScreen;
};

std::expected<WindowOptions, std::string> build_window_options(
    const Options& options, const std::filesystem::path& data_folder);

// Hands a message ("tarvix:…" link, "tarvix:mostrar", "tarvix:abierta") to the window already
// open for this data folder; true when one took it.
using HandOver =
    std::function<bool(const std::filesystem::path& data_folder, const std::string& message)>;

// Runs the window. Success, or the runner's failure.
using WindowRunner = std::function<std::expected<void, gui::RunFailure>(const WindowOptions&)>;

// From the hand-overs on: hands a link or the show request over when a window takes it,
// otherwise builds the options and runs the window; a window that cannot open ends in the
// failure box's text.
std::expected<void, std::string> start_window(const Options& options,
                                              const std::filesystem::path& data_folder,
                                              const HandOver& hand_over, const WindowRunner& run);

// The user's first preferred language is English (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
bool system_language_is_english();

// Logs the failure and the graphics, shows the box when asked, and gives main's text.
std::string window_failure_box(std::optional<Language> language, bool show_box,
                               const gui::RunFailure& failure);

}  // namespace tarvix::desktop
