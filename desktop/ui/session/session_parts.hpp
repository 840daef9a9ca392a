// Inside the session window: the pieces its frame is made of (toolbar and popups, picture area
// and input, files panel and transfer list), and the small rules they are built from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/gui/ui.hpp"
#include "desktop/ui/session/session_window.hpp"

namespace tarvix::desktop::ui {

// Indexes of the session palette by role.
namespace pal {
inline constexpr int kSurface = 0, kSubtle = 1, kLine = 2, kLineStrong = 3, kText = 4, kWeak = 5,
                     kAccent = 6, kAccentFill = 7, kAccentText = 8, kDanger = 12, kWarning = 14,
                     kBackground = 15, kBrand = 16, kRecord = 17, kRecordFill = 18,
                     kRecordText = 19, kHover = 20;
}

// --- Content of the session viewport ---------------------------------------------------------

void session_window_ui(SessionWindow& session, gui::Ui& root, gui::Context& context,
                       const SessionHandle& shared);
// The files viewport's content; false once its window was closed.
void session_files_panel(SessionWindow& session, gui::Ui& area, gui::Context& context);
// Opens the files panel, bringing its window to the front when it was open already.
void open_files_panel(SessionWindow& session);
void technicians_badge(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                       TextTable texts);
// Takes what the session produced since the last frame into the window (under the state's
// lock): statistics, picture, pointer shape, phase hooks, remote clipboard, the view, notices.
void take_session_state(SessionWindow& session, gui::Context& context, Instant now);

// --- Picture area ----------------------------------------------------------------------------

// Whether the central region shows the picture (else the card of the phase). The picture's
// region paints its own background, around the picture only.
bool picture_shown(const SessionWindow& session);
void session_input(SessionWindow& session, gui::Ui& area, bool inside,
                   const SessionPalette& palette, TextTable texts, bool& close_requested);

// The picture's rectangle in the region: fitted whole, one remote pixel on one physical pixel
// when within 2 % of that, its corner on whole physical pixels.
gui::Rect fit_picture(gui::Rect region, float pixels_per_point, std::uint64_t width,
                      std::uint64_t height);
// Where a point over the picture lands on the remote screen, as 0..1 of it, each coordinate
// clamped: the remote spot under the middle of the physical pixel at the point, measured so
// that 0 and 1 are the middles of the first and the last remote pixel, as the remote computer
// places the pointer. `remote` is the picture's size in remote pixels.
gui::Vec2 picture_position(gui::Rect picture, gui::Vec2 point, gui::Vec2 remote,
                           float pixels_per_point);

// How the key table classes a virtual-key code.
enum class KeyKind { Unmapped, Command, Text };
KeyKind key_kind(std::uint16_t vk);

// What the picture area needs of the window system to read one frame's input.
struct InputFrame {
  std::span<const gui::FrameEvent> events;
  gui::Rect picture;
  gui::Vec2 remote{1, 1};  // the picture's size in remote pixels
  float pixels_per_point = 1;
  std::optional<gui::Vec2> hover;  // the pointer over the viewport, when no layer covers it
  std::function<std::optional<std::uint16_t>(int scan_code)> virtual_key;
  bool focused = true;  // the window has the keyboard focus
};
// Turns the frame's input events into control messages in their order (the table of the input
// events; the keys the keyboard grab swallowed among them), then the pending move.
void handle_input_events(SessionWindow& session, const InputFrame& frame);

// The phase card's text for a phase.
std::string phase_text(const core::viewer::ViewerPhase& phase, bool host_is_windows,
                       bool unlock_after_restart, TextTable texts,
                       Instant now = Clock::now());
// Ended reasons after which the window closes without a card.
bool closes_without_card(std::string_view reason);

// --- Toolbar and popups ----------------------------------------------------------------------

void session_toolbar(SessionWindow& session, gui::Ui& row, const SessionPalette& palette,
                     TextTable texts, bool inside, bool& disconnect);
// "mm:ss", from an hour on "h:mm:ss".
std::string recording_time_text(std::chrono::seconds elapsed);
// The path line: the path's words and the round trip ("Directa · 12 ms").
std::string path_line_text(std::string_view path_kind, std::optional<float> round_trip_ms,
                           TextTable texts);
// The statistics line of the quality popup.
std::string statistics_text(const std::optional<proto::HostStatus>& status, float fps, float kbps,
                            TextTable texts);

void monitor_menu(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                  TextTable texts);
// Each popup's content; the Mac keyboard popup tells whether its switch was changed.
bool mac_keyboard_popup(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                        TextTable texts);
void clipboard_popup(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                     TextTable texts);
void quality_popup(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                   TextTable texts);
// True when the popup is to close (a button in it was pressed).
bool restart_popup(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                   TextTable texts);
void technicians_popup(gui::Ui& ui, SessionWindow& session, const SessionPalette& palette,
                       TextTable texts);

// --- Files panel and transfer list -----------------------------------------------------------

gui::ViewportSetup files_viewport(TextTable texts, std::string_view name,
                                 std::shared_ptr<const gui::Picture> icon);
// True when the window was asked to close (its close button or Escape).
bool files_panel(FilesPanel& panel, gui::Ui& area, gui::Context& context, TextTable texts,
                 const core::viewer::ViewerHandle& viewer, const std::string& remote_title,
                 const std::shared_ptr<PhotoRequest>& photo);
void transfers_area(gui::Ui& ui, const std::vector<core::files::TransferEntry>& transfers,
                    const std::optional<std::string>& received_folder,
                    const SessionPalette& palette, TextTable texts,
                    const core::viewer::ViewerHandle& viewer,
                    Instant now = Clock::now());
// Byte counts as the files panel shows them: "999 B", "1,0 kB", "10 kB", "1,5 MB".
std::string format_transfer_size(std::uint64_t bytes, TextTable texts);
// The status text of one transfer row and its palette index.
std::pair<std::string, int> transfer_status_text(const core::files::TransferEntry& entry,
                                                 TextTable texts, Instant now);
// Shows a folder in the desktop's file manager; a failure to start it is ignored.
void open_folder_in_explorer(const std::filesystem::path& folder);

}  // namespace tarvix::desktop::ui
