// One remote computer's session window: the record the main window keeps for it, its life
// from opening to closing, and what the main window calls on each pass and each frame. The
// window runs on the GUI thread and reads its viewer session only through a per-frame copy of
// the session's state; it writes to the session only by queueing events on its handle.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/viewer/viewer.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/gui/planes.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/photo_request.hpp"
#include "desktop/ui/report.hpp"
#include "desktop/ui/texts.hpp"
#include "os/clock.hpp"

namespace tarvix::desktop::ui {

// The session window's 21 colours by index, light or dark: the program's palette in its order.
using SessionPalette = std::array<gui::Colour, 21>;
const SessionPalette& session_palette(bool dark);

// The display fields of the session's state, copied once per frame under its lock.
struct SessionView {
  std::string host_name;
  std::string host_key;
  std::optional<proto::HostStatus> host_status;
  std::vector<proto::Participant> participants;
  std::vector<core::viewer::JoinRequestEntry> join_requests;
  proto::Platform platform = proto::Platform::Windows;
  bool host_is_mac = false;
  bool host_is_windows = true;
  bool host_sound = false;
  bool sound_on = false;
  bool host_files = false;
  bool host_installed = false;
  bool unlock_after_restart = false;
  std::vector<proto::Monitor> monitors;
  std::uint32_t current_monitor = 0;
  std::optional<core::viewer::ViewerPointer> pointer;
  std::string path_kind;
  std::optional<float> round_trip_ms;
  std::optional<float> delay_ms;
  float fps = 0;
  float kbps = 0;
  std::optional<std::filesystem::path> recording_file;
  Instant recording_since{};
  bool recording_waits = false;
  std::optional<std::string> restarting_by;
  core::viewer::ViewerPhase phase = core::viewer::phase::Server{};
};

// What a session window queues for the main window.
namespace session_notice_kind {
struct Connected {
  std::string name;
  std::string key;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
}  // namespace session_notice_kind
using SessionNotice = std::variant<session_notice_kind::Connected, session_notice_kind::Closed,
                                   session_notice_kind::Unauthorized>;

// The files panel's own state, kept as long as the session window lives.
struct FilesPanel {
  bool open = false;
  bool bring_to_front = false;
  bool first_shown = false;
  std::optional<core::files::FolderListing> local_listing;
  std::optional<core::files::FolderListing> remote_listing;
  bool local_pending = false;
  bool remote_pending = false;
  std::optional<std::string> received_folder;
  std::vector<core::files::TransferEntry> transfers;
  std::optional<proto::DirEntry> local_selection;
  std::optional<proto::DirEntry> remote_selection;
  // The last click on a file row (its side and path, and when): a second one soon after on
  // the same row is a double click.
  std::optional<std::pair<std::string, Instant>> last_click;
};

struct PointerTexture {
  gui::Texture texture;
  float width = 0;
  float height = 0;
  gui::Vec2 hot;
  std::uint32_t serial = 0;
};

// Starts the viewer session of a window; the real one unless a test hands in its own.
using SessionLauncher =
    std::function<core::viewer::ViewerHandle(core::viewer::ViewerConfig, core::viewer::Repaint)>;

struct SessionWindow {
  std::uint32_t number = 0;
  std::string known_name;
  core::viewer::ViewerConfig config;
  core::viewer::ViewerHandle viewer;
  SessionReport report;
  std::filesystem::path data_folder;
  TextTable texts{Language::Spanish};
  std::shared_ptr<const gui::Picture> icon;
  std::shared_ptr<std::atomic<bool>> files_window_open = std::make_shared<std::atomic<bool>>(false);
  FilesPanel files_panel;
  SessionView view;
  // The picture as it came: a decoded one as its planes, one given in colour pixels as those.
  gui::Texture picture_texture;
  gui::PlanesTexture picture_planes;
  std::uint64_t picture_width = 0;
  std::uint64_t picture_height = 0;
  std::optional<PointerTexture> pointer_texture;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_size;
  bool first_picture_seen = false;
  std::optional<std::uint64_t> attention_mark;
  core::viewer::ViewerPhase last_phase = core::viewer::phase::Server{};
  bool connected_once = false;
  std::vector<SessionNotice> notices;
  std::string last_title;
  std::optional<std::string> last_clipboard;
  std::uint32_t clipboard_serial = 0;
  std::set<std::uint16_t> held_keys;
  bool share_clipboard = true;
  bool ctrl_as_cmd = true;
  bool lossless_colour = false;
  bool full_screen = false;
  bool closed = false;
  bool open_files_on_entry = false;
  bool record_on_entry = false;
  bool sound_on_entry = false;
  std::optional<std::pair<std::string, Instant>> sound_notice;
  std::optional<std::pair<std::string, Instant>> reply_notice;
  std::optional<std::pair<core::viewer::RecordingStatus, Instant>> recording_notice;
  Instant toolbar_until{};
  std::optional<Instant> folder_drop_until;
  std::shared_ptr<PhotoRequest> window_photo;
  float card_height = 190.0f;
  float toolbar_measure = 0.0f;
  bool had_focus = false;
  std::uint8_t pressed_buttons = 0;
  SessionLauncher launcher;
};

// A session window behind its own lock, shared between the main window's list and its
// viewports' content. The files viewport is drawn inside the session viewport's frame and
// locks the session again there, hence a lock its holder can take twice.
struct SharedSession {
  std::recursive_mutex mutex;
  SessionWindow window;
};
using SessionHandle = std::shared_ptr<SharedSession>;

gui::Id session_viewport_of(std::uint32_t number);
gui::Id files_viewport_of(std::uint32_t number);

// The viewer session's repaint callable: the session viewport, and the files viewport while
// its window is open. Safe from any thread.
core::viewer::Repaint request_session_repaint(gui::Context& context,
                                              std::shared_ptr<std::atomic<bool>> files_window_open);
core::viewer::ViewerHandle launch_session_viewer(gui::Context& context,
                                                 const core::viewer::ViewerConfig& config,
                                                 std::shared_ptr<std::atomic<bool>> files_open,
                                                 const SessionLauncher& launcher = {});

// Opens the window's record and starts its viewer session. The caller sets the on-entry
// wishes and the photograph, then keeps it in its list.
SessionHandle open_session_window(gui::Context& context, core::viewer::ViewerConfig config,
                                  std::string known_name, std::shared_ptr<const gui::Picture> icon,
                                  std::filesystem::path data_folder, TextTable texts,
                                  SessionLauncher launcher = {});

// Each frame, for every session in the main window's list.
void show_session_viewport(const SessionHandle& session, gui::Context& context, TextTable texts);
// On each pass of the main window's logic, under the session's lock.
void session_frame_tick(SessionWindow& session, gui::Context& context,
                        Instant now = Clock::now());
// What the main window does with the queues of its sessions on each pass: drops the closed
// ones, ticks the others and hands their notices to `notice`.
void session_list_pass(
    std::vector<SessionHandle>& sessions, gui::Context& context,
    const std::function<void(std::uint32_t number, const SessionNotice&)>& notice);
// The steps that end a session on the technician's side (closing, quitting, signing out).
void disconnect_session(SessionWindow& session);
void reconnect_session(SessionWindow& session, gui::Context& context);

void release_held_keys_of_session(SessionWindow& session);
void send_clipboard_text(SessionWindow& session, std::string_view text);
void begin_session_recording(SessionWindow& session, std::string_view failure_text);
std::string session_title(const SessionWindow& session);

// The Mac mapping of a key code: with a macOS host and "Ctrl llega como Cmd" on, each Ctrl key
// reaches the Mac as the Command key of its side and each Windows key as Ctrl.
std::uint16_t mac_key(std::uint16_t vk, bool host_is_mac, bool ctrl_as_cmd);

// The window's first size in points for a remote screen, or none for maximising; `monitor`
// is the monitor's size in points.
std::optional<gui::Vec2> first_window_size(gui::Vec2 remote, float pixels_per_point,
                                           gui::Vec2 monitor);

}  // namespace tarvix::desktop::ui
