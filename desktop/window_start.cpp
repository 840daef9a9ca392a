/*
 * Gets a start request onto the screen, either through a window that already serves the same data
 * folder or by running a new one. start_window tries the hand-over first, then checks the device
 * key, and only then has build_window_options prepare what the runner receives. The hand-over and
 * the runner come in as functions, so the code here decides only whether and in which order they
 * are called. A runner failure passes through window_failure_box, whose text becomes the error
 * given to the caller.
 */
#include "desktop/window_start.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "desktop/entry.hpp"
#include "desktop/gui/graphics_probe.hpp"
#include "desktop/gui/message_box.hpp"
#include "desktop/script_png.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop {

std::expected<WindowOptions, std::string> build_window_options(
    const Options& options, const std::filesystem::path& data_folder) {
  // Server keys that cannot be read end the start here with their own error, before the runner is
  // called.
  auto keys = server_keys(options.server_key_texts);
  if (!keys) return std::unexpected(keys.error());
  WindowOptions w;
  w.server_url = options.server_url;
  w.agent_args = server_args_for_agent(options);
  w.server_keys = std::move(*keys);
  w.data_folder = data_folder;
  w.files_dir = options.files_dir;
  w.window_photo = options.window_photo;
  w.photo_delay_secs = options.photo_delay_secs;
  w.link = options.link;
  w.connect_to = options.connect_to;
  w.screen_width = options.screen_width;
  w.screen_height = options.screen_height;
  w.screens = options.screens;
  // Without the invented desktop the field stays empty, whatever activity the options hold.
  if (options.window_invented_desktop) w.invented_activity = options.activity;
  w.direct_paths = options.direct_paths;
  w.relay = options.relay;
  w.open_files = options.open_files;
  w.record = options.record;
  w.sound = options.sound;
  w.unsigned_install = options.unsigned_install;
  w.tray = options.tray;
  w.language = options.language;
  w.look = options.look;
  w.mock_screen = options.mock_screen;
  return w;
}

bool system_language_is_english() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An unset or empty variable leaves the choice to the next; the first one with a value settles
    // it, so LANGUAGE="es:en" gives false even beside LANG="en_GB.UTF-8".
    if (!value || !*value) continue;
    std::string first(value);
    // LANGUAGE lists several, separated by colons; the first is the preferred one.
    first = first.substr(0, first.find(':'));
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first.starts_with("en");
  }
  return false;
}

std::string window_failure_box(std::optional<Language> language, bool show_box,
                               const gui::RunFailure& failure) {
  Language lang =
      language.value_or(system_language_is_english() ? Language::English : Language::Spanish);
  bool english = lang == Language::English;
  core::log_line(fmt::format("la ventana no abre: {}", failure.message));
  for (const std::string& line : gui::graphics_diagnosis()) core::log_line(line);
  ui::TextTable texts = ui::text_table(english ? ui::Language::English : ui::Language::Spanish);
  // The headline goes into both the box and the returned text, so the paragraph added for a
  // graphics failure shows up in both.
  std::string headline(texts[ui::txt::kTarvixCouldNot]);
  if (failure.graphics)
    headline = fmt::format("{}\n\n{}", headline, texts[ui::txt::kFindsNoGraphics]);
  if (show_box) {
    gui::MessageBox box{"Tarvix", fmt::format("{}\n\n{}", headline, failure.message),
                        english ? "OK" : "Aceptar", ui::inter_font().instances.front().second};
    gui::show_message_box(box);
  }
  return fmt::format("{} {}", headline, failure.message);
}

std::expected<void, std::string> start_window(const Options& options,
                                              const std::filesystem::path& data_folder,
                                              const HandOver& hand_over, const WindowRunner& run) {
  if (options.link && hand_over(data_folder, *options.link)) {
    core::log_line("enlace pasado a la ventana ya abierta");
    return {};
  }
  // A link that gets this far was not taken by any window, so it needs a window of its own, like
  // the photo, mock and connection starts.
  bool second_window_wanted = options.window_photo || options.mock_screen != kNoMockScreen ||
                              options.window_invented_desktop || options.connect_to || options.link;
  // True for a link or a plain start, the two cases that try a hand-over. A start with only
  // connect_to gives false, so it skips the device key check below.
  const bool handed_over_in_vain = options.link || !second_window_wanted;
  if (!second_window_wanted &&
      hand_over(data_folder, options.tray ? "tarvix:abierta" : "tarvix:mostrar")) {
    core::log_line("ya hay una ventana de Tarvix abierta: se le pasa el paso");
    return {};
  }
  // The window there did not answer (or a console host runs on these data): a second window
  // would host the same computer beside it.
  if (handed_over_in_vain && core::device_key_held(data_folder))
    return std::unexpected(std::string(core::kHostAlreadyRunning));
  auto window_options = build_window_options(options, data_folder);
  if (!window_options) return std::unexpected(window_options.error());
  auto ran = run(*window_options);
  if (ran) {
    // The runner can succeed while the requested photo failed, so that failure is asked for
    // separately.
    if (auto photo = window_photo_failure()) return std::unexpected(*photo);
    return {};
  }
  // Tray and photo starts get no box, but the log lines and the returned text stay the same.
  bool show_box = !options.tray && !options.window_photo;
  return std::unexpected(window_failure_box(options.language, show_box, ran.error()));
}

}  // namespace tarvix::desktop
