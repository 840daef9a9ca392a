// Where the main window keeps its session windows: one shared record per remote computer, with
// its viewer session, report and notices, and the small viewport that follows the session's
// connecting phases and its end. The full session window (picture, toolbar, input, files)
// takes this record over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/viewer/viewer.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/options.hpp"
#include "desktop/ui/report.hpp"
#include "desktop/ui/session/keyboard_grab.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

// What a session window tells the main window's frame.
struct PlaceNotice {
  enum class Kind { Connected, SessionRefused } kind = Kind::Connected;
  std::string key;   // Connected: the host's verified key
  std::string name;  // Connected: the name the host reported
};

struct SessionOpen {
  std::uint32_t number = 0;
  std::string server_url;
  std::string token;
  std::uint32_t own_number = 0;
  std::optional<std::string> known_key;
  bool direct_paths = true;
  RelayChoice relay = RelayChoice::Default;
  std::optional<std::filesystem::path> files_folder;
  std::optional<std::string> stored_name;
  std::filesystem::path data_folder;
  TextTable texts{Language::Spanish};
  bool open_files = false;
  bool record = false;
  bool sound = false;
};

struct SessionPlace {
  std::mutex mutex;
  std::uint32_t number = 0;
  bool open = true;
  SessionOpen opened;
  core::viewer::ViewerHandle handle;
  std::set<std::uint16_t> held_keys;
  SessionReport report;
  std::vector<PlaceNotice> notices;
  bool connected_noticed = false;
  bool refusal_noticed = false;
};
using SharedSessionPlace = std::shared_ptr<SessionPlace>;

// Starts the viewer session; the window keeps the record in its list.
SharedSessionPlace open_session_place(SessionOpen open, const gui::RepaintHandle& repaint);
// The per-frame work: report statistics and the notices for the main window.
void session_place_tick(SessionPlace& window);
// Draws the session's own viewport, id ("sesion", number).
void show_session_place(SessionPlace& window, gui::Context& context, TextTable texts,
                           std::shared_ptr<const gui::Picture> icon);
// Key-ups for what is still held, and the keyboard grab let go.
void release_held_keys_of_place(SessionPlace& window);

}  // namespace tarvix::desktop::ui
