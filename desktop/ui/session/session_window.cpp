/*
 * Runs the window of one remote session from opening to closing, with its files panel, clipboard,
 * recording and join requests. On each frame session_window_ui first copies the viewer's shared
 * state into the window through take_session_state, then draws from that copy and sends the user's
 * actions back through the viewer handle. The session's own mutex guards the window; the viewer
 * state's mutex guards what the session produces and is taken inside the first one, for short
 * copies. Closing only marks the window, and session_list_pass later drops marked windows, ticks
 * the others and passes on their notices.
 */
#include "desktop/ui/session/session_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/files/names.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/session/keyboard_grab.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/widgets.hpp"
#include "desktop/windows_helpers.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {

namespace cv = core::viewer;
using namespace std::chrono_literals;

namespace {

// The order is the contract with the indexes in pal: the entry at position 6 is what kAccent
// reads, the one at 15 what kBackground reads. An entry inserted or swapped here compiles, yet
// gives every role behind it another colour.
constexpr SessionPalette palette_of(const Palette& p) {
  return {p.bg,          p.surface, p.border,       p.border_strong, p.text,         p.text_muted,
          p.focus,       p.accent_soft, p.accent_text, p.accent,     p.accent_hover, p.on_accent,
          p.danger,      p.danger_hover, p.warning,  p.sunken,        p.brand,        p.error,
          p.error_soft,  p.error_text,   p.hover};
}
constexpr SessionPalette kLightSession = palette_of(kLightPalette);
constexpr SessionPalette kDarkSession = palette_of(kDarkPalette);

template <typename P>
bool is(const cv::ViewerPhase& phase) {
  return std::holds_alternative<P>(phase);
}

// Whole seconds since 1970 of the system clock; 0 before 1970.
std::uint64_t now_unix() {
  return unix_now_secs();
}

}  // namespace

// Returns a reference to a constant that lives as long as the program, so callers can hold it
// through a whole frame.
const SessionPalette& session_palette(bool dark) {
  return dark ? kDarkSession : kLightSession;
}

// Built from the session number alone, so any code that knows the number reaches the same viewport
// without storing the id.
gui::Id session_viewport_of(std::uint32_t number) {
  return gui::id_of_name_and_number("sesion", number);
}
gui::Id files_viewport_of(std::uint32_t number) {
  return gui::id_of_name_and_number("archivos", number);
}

// Exchanges Ctrl and the Windows key by virtual-key code: 162 and 91 swap, 163 and 92 swap, and
// the sideless Ctrl, 17, also becomes 91. Press and release of a key must pass the same two flags,
// or the host gets the release of a key that was never pressed.
std::uint16_t mac_key(std::uint16_t vk, bool host_is_mac, bool ctrl_as_cmd) {
  if (!host_is_mac || !ctrl_as_cmd) return vk;
  switch (vk) {
    case 17:
    case 162:
      return 91;
    case 91:
      return 162;
    case 92:
      return 163;
    case 163:
      return 92;
    default:
      return vk;
  }
}

// Below a scale of 2, one remote pixel gets one physical pixel; from 2 on, one point. The width is
// at least 1000, and 48 is added to the height. A 1920×1080 screen at scale 1.5 gives 1280×768,
// which fits a 1440×900 monitor, whose limit is 1400×780. When the size doesn't fit, nothing is
// returned and apply_first_size maximises the window.
std::optional<gui::Vec2> first_window_size(gui::Vec2 remote, float pixels_per_point,
                                           gui::Vec2 monitor) {
  float divisor = pixels_per_point < 2.0f ? pixels_per_point : 1.0f;
  float width = std::max(remote.x / divisor, 1000.0f);
  float height = remote.y / divisor + 48.0f;
  if (width <= monitor.x - 40 && height <= monitor.y - 120) return gui::Vec2{width, height};
  return std::nullopt;
}

// --- Life ------------------------------------------------------------------------------------

cv::Repaint request_session_repaint(gui::Context& context,
                                    std::shared_ptr<std::atomic<bool>> files_window_open) {
  // One runner draws every viewport: a repaint of it repaints the session viewport and, while
  // it is open, the files viewport.
  return [repaint = context.repaint_handle(), files = std::move(files_window_open)] {
    repaint.request_repaint();
  };
}

cv::ViewerHandle launch_session_viewer(gui::Context& context, const cv::ViewerConfig& config,
                                       std::shared_ptr<std::atomic<bool>> files_open,
                                       const SessionLauncher& launcher) {
  cv::Repaint repaint = request_session_repaint(context, std::move(files_open));
  // A launcher handed in replaces the normal start. The window keeps it, so a reconnect goes
  // through the same one.
  if (launcher) return launcher(config, std::move(repaint));
  return cv::start_viewer_session(config, std::move(repaint));
}

SessionHandle open_session_window(gui::Context& context, cv::ViewerConfig config,
                                  std::string known_name, std::shared_ptr<const gui::Picture> icon,
                                  std::filesystem::path data_folder, TextTable texts,
                                  SessionLauncher launcher) {
  auto shared = std::make_shared<SharedSession>();
  SessionWindow& s = shared->window;
  // The number and the colour choice are read before the config is moved into the window below.
  s.number = config.target;
  s.known_name = std::move(known_name);
  s.lossless_colour = config.i444.value_or(false);
  s.config = std::move(config);
  // What the sound button asks for is heard here, on this computer's speakers; when they
  // cannot start, the toolbar says so.
  s.config.play_sound = true;
  s.data_folder = std::move(data_folder);
  s.texts = texts;
  s.icon = std::move(icon);
  s.report = new_session_report(s.data_folder, s.number);
  // The deadline starts out expired, so in full screen the toolbar stays hidden until the pointer
  // or a popup calls for it.
  s.toolbar_until = Clock::now();
  s.launcher = std::move(launcher);
  // Comes last because the viewer is started from the window's own config, which must be complete
  // by now, sound included.
  s.viewer = launch_session_viewer(context, s.config, s.files_window_open, s.launcher);
  return shared;
}

std::string session_title(const SessionWindow& s) {
  return session_name_and_number(s.known_name, s.view.host_name, s.number);
}

// Sends a release for each key still down, so that none stays pressed on the host. The set holds
// local codes, which are mapped here with the current settings, so it has to run before those
// settings change. The set is emptied first, and a second call sends no releases.
void release_held_keys_of_session(SessionWindow& s) {
  end_keyboard_grab(s.number);
  std::set<std::uint16_t> held = std::exchange(s.held_keys, {});
  for (std::uint16_t vk : held)
    cv::send_to_host(s.viewer,
                     proto::to_host::Key{mac_key(vk, s.view.host_is_mac, s.ctrl_as_cmd), false});
}

void send_clipboard_text(SessionWindow& s, std::string_view text) {
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a '\r' only in front of '\n': "a\r\nb" becomes "a\nb", while a lone '\r' is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  if (!s.share_clipboard) return;
  // The limit counts bytes after the conversion: 1048576 still goes out, one more and the text is
  // silently not sent.
  if (unix_text.empty() || unix_text.size() > 1048576) return;
  // last_clipboard holds the last text of either direction, since take_session_state stores the
  // host's text there as well. Without this test a text just received would be sent straight back.
  if (s.last_clipboard == unix_text) return;
  cv::send_to_host(s.viewer, proto::to_host::Clipboard{unix_text});
  s.last_clipboard = std::move(unix_text);
}

// Only a missing media folder is reported from here, at once and with failure_text. What becomes
// of the recording after set_recording arrives through the viewer's recording_status.
void begin_session_recording(SessionWindow& s, std::string_view failure_text) {
  std::optional<std::filesystem::path> videos = user_media_folder(true);
  if (!videos) {
    s.recording_notice = std::pair{
        cv::RecordingStatus{cv::recording_status::Failed{std::string(failure_text)}}, Clock::now()};
    return;
  }
  std::filesystem::path folder = *videos / "Tarvix";
  std::uint64_t secs = now_unix();
  std::string stamp = format_date_time(static_cast<std::int64_t>(secs), local_utc_offset_secs());
  std::string name = session_name(s.known_name, s.view.host_name, s.number);
  std::string file = core::files::recording_file_name(name, stamp);
  // An earlier recording's notice is removed so that it isn't read as the result of this one.
  s.recording_notice.reset();
  cv::set_recording(s.viewer, core::files::unique_file_path(folder, file));
}

// The key releases and the Bye travel through the session, so they have to be sent before
// leave_session ends it.
void disconnect_session(SessionWindow& s) {
  append_session_report(s.report, "el técnico desconecta");
  release_held_keys_of_session(s);
  end_keyboard_grab(s.number);
  cv::send_to_host(s.viewer, proto::to_host::Bye{});
  cv::leave_session(s.viewer);
}

// Starts a new viewer from the stored config, so the monitor and colour chosen during the session
// are kept. connected_once and first_picture_seen are left set: a reconnect neither announces the
// connection again nor resizes the window.
void reconnect_session(SessionWindow& s, gui::Context& context) {
  s.report = new_session_report(s.data_folder, s.number);
  cv::leave_session(s.viewer);
  s.viewer = launch_session_viewer(context, s.config, s.files_window_open, s.launcher);
  // take_session_state acts only when the phase differs from last_phase. With the old Ended left
  // here, a new session ending in the same way could pass unnoticed.
  s.last_phase = cv::phase::Server{};
  // Both forms of the picture are dropped, so the old session's last image isn't held over into
  // the new one.
  s.picture_texture = {};
  s.picture_planes = {};
  // Cleared without sending releases, since nothing has been pressed in the new session.
  s.held_keys.clear();
}

void open_files_panel(SessionWindow& s) {
  // Must read the old value of open before the next line sets it: a first opening leaves the flag
  // false, and a repeated one asks for focus.
  s.files_panel.bring_to_front = s.files_panel.open;
  s.files_panel.open = true;
}

namespace {

// The newest pending join request's number, when there is one that has not asked for the
// user's attention yet.
std::optional<std::uint64_t> newer_join_request(const std::vector<cv::JoinRequestEntry>& requests,
                                                std::optional<std::uint64_t> mark) {
  // Only a number above the mark counts. With mark 5, requests 3 and 5 give nothing, while 3 and 7
  // give 7; without a mark the highest number is returned.
  if (requests.empty()) return std::nullopt;
  std::uint64_t newest = 0;
  for (const auto& r : requests) newest = std::max(newest, r.join);
  if (mark && newest <= *mark) return std::nullopt;
  return newest;
}

// Does for a drawn frame what session_frame_tick does from the live state. Both raise the same
// mark, so a request asks for attention once, whichever sees it first.
void ask_attention(SessionWindow& s, gui::Context& context) {
  if (auto newest = newer_join_request(s.view.join_requests, s.attention_mark)) {
    s.attention_mark = *newest;
    context.send_command(session_viewport_of(s.number),
                         gui::ViewportCommand::request_attention(false));
  }
}

}  // namespace

void session_frame_tick(SessionWindow& s, gui::Context& context, Instant now) {
  if (s.closed) return;
  std::optional<std::uint64_t> newest;
  {
    // Only the report's tick and the search for the newest request happen under the viewer's lock;
    // the window command waits until it is released.
    std::lock_guard lock(s.viewer.state->mutex);
    const cv::ViewerState& st = s.viewer.state->state;
    session_stats_tick(s.report, st, now);
    newest = newer_join_request(st.join_requests, s.attention_mark);
  }
  if (newest) {
    s.attention_mark = *newest;
    context.send_command(session_viewport_of(s.number),
                         gui::ViewportCommand::request_attention(false));
  }
}

void session_list_pass(std::vector<SessionHandle>& sessions, gui::Context& context,
                       const std::function<void(std::uint32_t, const SessionNotice&)>& notice) {
  // Closed windows go first, so the loop below no longer meets them. The predicate's lock ends
  // before the handle is erased, so a mutex isn't destroyed while it is held.
  std::erase_if(sessions, [](const SessionHandle& h) {
    std::lock_guard lock(h->mutex);
    return h->window.closed;
  });
  for (const SessionHandle& h : sessions) {
    std::vector<SessionNotice> notices;
    std::uint32_t number = 0;
    {
      std::lock_guard lock(h->mutex);
      session_frame_tick(h->window, context);
      // Swapping in an empty list hands out each notice once.
      notices = std::exchange(h->window.notices, {});
      number = h->window.number;
    }
    // Called with the session's lock released, so the callback can lock the session itself. It
    // must not add or remove entries in the list, because the loop is still walking over it.
    for (const SessionNotice& n : notices) notice(number, n);
  }
}

// --- One frame ---------------------------------------------------------------------------------

void take_session_state(SessionWindow& s, gui::Context& context, Instant now) {
  std::optional<cv::ViewerPicture> picture;
  std::shared_ptr<const cv::ViewerPointerShape> shape;
  {
    std::lock_guard lock(s.viewer.state->mutex);
    cv::ViewerState& st = s.viewer.state->state;
    session_stats_tick(s.report, st, now);
    // The picture is moved out to avoid copying its pixels. The reset is needed because a
    // moved-from optional still counts as filled, and the next frame would take the emptied
    // picture as a new one.
    if (st.picture) {
      picture = std::move(st.picture);
      st.picture.reset();
    }
    // The serial tells whether the shape is new. The entry is created here with an empty texture,
    // which is filled at the end, after the lock is released; the shared pointer keeps the pixels
    // alive until then.
    if (st.pointer_shape &&
        (!s.pointer_texture || s.pointer_texture->serial != st.pointer_shape_serial)) {
      shape = st.pointer_shape;
      s.pointer_texture = PointerTexture{{}, static_cast<float>(shape->width),
                                         static_cast<float>(shape->height),
                                         {shape->hot_x, shape->hot_y}, st.pointer_shape_serial};
    }
    if (!(st.phase == s.last_phase)) {
      s.last_phase = st.phase;
      // connected_once limits the notice to the first time inside, so re-entering after a
      // reconnect stays quiet.
      if (is<cv::phase::Inside>(st.phase) && !s.connected_once) {
        s.connected_once = true;
        s.notices.emplace_back(std::in_place_type<session_notice_kind::Connected>, st.device_name,
                               st.device_key);
        context.request_repaint();
      }
      if (const auto* ended = std::get_if<cv::phase::Ended>(&st.phase)) {
        if (ended->reason == "unauthorized") {
          s.notices.emplace_back(std::in_place_type<session_notice_kind::Unauthorized>);
          context.request_repaint();
        }
        append_session_report(s.report, fmt::format("{} ({})", ended->message, ended->reason));
      }
    }
    if (st.clipboard_serial != s.clipboard_serial) {
      // The serial is noted even while sharing is off. Otherwise a text that arrived in that time
      // would land on the local clipboard once sharing is turned on.
      s.clipboard_serial = st.clipboard_serial;
      if (st.remote_clipboard && s.share_clipboard) {
        std::string local;
        // The reverse of send_clipboard_text: "a\nb" becomes "a\r\nb" for the local clipboard.
        for (char c : *st.remote_clipboard) {
          if (c == '\n') local += '\r';
          local += c;
        }
        context.set_clipboard_text(local);
        // Stored with the host's line ends, because send_clipboard_text compares after converting
        // to that form.
        s.last_clipboard = *st.remote_clipboard;
      }
    }
    // Copied field by field so that the drawing code can read s.view without the viewer's lock.
    SessionView& v = s.view;
    v.host_name = st.device_name;
    v.host_key = st.device_key;
    v.host_status = st.host_status;
    v.participants = st.participants;
    v.join_requests = st.join_requests;
    v.platform = st.host_platform;
    v.host_is_mac = st.host_platform == proto::Platform::MacOs;
    v.host_is_windows = st.host_platform == proto::Platform::Windows;
    v.host_sound = st.host_sound_available;
    v.sound_on = st.sound_on;
    v.host_files = st.host_files;
    v.host_installed = st.host_installed;
    v.unlock_after_restart = st.host_unlock_after_restart;
    v.monitors = st.monitors;
    v.current_monitor = st.current_monitor;
    v.pointer = st.pointer;
    v.path_kind = st.path_kind;
    // Falls back to rtt_max_ms while there is no rtt_ms; with neither, the value stays empty.
    v.round_trip_ms = st.stats.rtt_ms ? st.stats.rtt_ms : st.stats.rtt_max_ms;
    v.delay_ms = st.stats.age_ms;
    v.fps = st.stats.fps;
    v.kbps = st.stats.video_kbps;
    v.recording_file = st.recording_file;
    v.recording_since = st.recording_since;
    v.recording_waits = st.recording_waits_key;
    v.restarting_by = st.restarting_by;
    v.phase = st.phase;
    // These three messages are taken out of the state, so each is seen once, and are stamped with
    // this frame's time. An empty one leaves the notice already in the window as it is.
    if (auto problem = std::exchange(st.sound_problem, std::nullopt))
      s.sound_notice = std::pair{std::move(*problem), now};
    if (auto refused = std::exchange(st.restart_refused, std::nullopt))
      s.reply_notice = std::pair{std::move(*refused), now};
    if (auto outcome = std::exchange(st.recording_status, std::nullopt))
      s.recording_notice = std::pair{std::move(*outcome), now};
  }
  // Uploads happen outside the state's lock, so that the session thread never waits for them.
  if (picture) {
    s.picture_width = picture->width;
    s.picture_height = picture->height;
    // Only the first picture of the window's life sets first_size, which apply_first_size uses up.
    // Later pictures leave the size the user chose alone.
    if (!s.first_picture_seen) {
      s.first_picture_seen = true;
      s.first_size = std::pair<std::uint64_t, std::uint64_t>{picture->width, picture->height};
    }
    std::vector<std::uint8_t> spare;
    // A picture comes as planes or as RGBA. Each branch clears the other form, so an outdated
    // image can't remain beside the current one.
    if (!picture->planes.empty()) {
      // Uploaded as it is drawn, and only then.
      spare = s.picture_planes.set(picture->width, picture->height, picture->i444,
                                   std::move(picture->planes));
      s.picture_texture = {};
    } else {
      gui::Picture image{picture->width, picture->height, std::move(picture->rgba)};
      // An existing texture is updated in place; a new one is loaded for the first picture and
      // after a reconnect or a picture in planes, which leave it empty.
      if (s.picture_texture && s.picture_texture.size() != gui::Vec2{})
        context.update_texture(s.picture_texture, image);
      else
        s.picture_texture = context.load_texture(fmt::format("remoto-{}", s.number), image,
                                                 gui::TextureFilter::Linear);
      s.picture_planes = {};
      spare = std::move(image.rgba);
    }
    // The pixels' storage goes back to the session for its next picture.
    std::lock_guard lock(s.viewer.state->mutex);
    s.viewer.state->state.picture_spare = std::move(spare);
  }
  if (shape) {
    gui::Picture image{shape->width, shape->height, shape->rgba};
    // pointer_texture is sure to be set here, because the branch that set shape also filled it.
    // Nearest filtering keeps the pointer's pixels sharp when enlarged.
    s.pointer_texture->texture = context.load_texture(fmt::format("puntero-{}", s.number), image,
                                                      gui::TextureFilter::Nearest);
  }
}

namespace {

void apply_first_size(SessionWindow& s, gui::Context& context) {
  if (!s.first_size) return;
  auto [w, h] = *s.first_size;
  // Cleared before the monitor is known, so this is tried once; if the monitor can't be told, the
  // window keeps the size it has.
  s.first_size.reset();
  gui::Vec2 used{static_cast<float>(w), static_cast<float>(h)};
  // The host's reported screen is preferred to the picture, which can be sent at a smaller size. A
  // reported side of 0 falls back to the picture.
  if (s.view.host_status && s.view.host_status->width > 0 && s.view.host_status->height > 0)
    used = {static_cast<float>(s.view.host_status->width),
            static_cast<float>(s.view.host_status->height)};
  gui::Id vp = session_viewport_of(s.number);
  std::optional<gui::Vec2> monitor = context.monitor_size(vp);
  if (!monitor) return;
  if (auto size = first_window_size(used, context.pixels_per_point(), *monitor))
    context.send_command(vp, gui::ViewportCommand::inner_size(*size));
  else
    context.send_command(vp, gui::ViewportCommand::maximized(true));
}

void join_request_panel(SessionWindow& s, gui::Ui& root, const SessionPalette& c,
                        const Palette& p) {
  gui::PanelSetup setup;
  setup.side = gui::Side::Top;
  setup.frame.inner = {12, 12, 8, 8};
  setup.frame.fill = c[pal::kAccentFill];
  // Collected while drawing and handled after it, because removing a request inside the loop would
  // invalidate the list being walked. If two rows answer in one frame, the first is kept, and the
  // other request stays listed.
  JoinAnswer answer;
  gui::Rect r = root.panel(gui::id_of_name("uniones"), setup, [&](gui::Ui& ui) {
    ui.set_spacing_y(8);
    for (const cv::JoinRequestEntry& request : s.view.join_requests) {
      list_row(ui, {ui.available_size().x, 36}, gui::Layout::left_to_right(gui::Align::Center),
               [&](gui::Ui& row) {
                 row.set_spacing_x(10);
                 gui::Rect avatar = row.allocate({32, 32});
                 initials_avatar(row.painter(), avatar, request.name, p, true);
                 row.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& card) {
                   JoinAnswer mine;
                   join_request_card(card, s.texts[txt::kReject], s.texts[txt::kAccept],
                                     s.texts[txt::kWantsJoinSession], mine, request, p);
                   if (mine && !answer) answer = mine;
                 });
               });
    }
  });
  root.painter().line({r.min.x, r.max.y - 0.5f}, {r.max.x, r.max.y - 0.5f}, {1, c[pal::kLine]});
  if (!answer) return;
  cv::send_to_host(s.viewer, proto::to_host::JoinAnswer{answer->first, answer->second});
  {
    // Removed from the viewer's state as well as from the view: the next take_session_state would
    // otherwise copy the answered request back and show it again.
    std::lock_guard lock(s.viewer.state->mutex);
    std::erase_if(s.viewer.state->state.join_requests,
                  [&](const cv::JoinRequestEntry& e) { return e.join == answer->first; });
  }
  std::erase_if(s.view.join_requests,
                [&](const cv::JoinRequestEntry& e) { return e.join == answer->first; });
}

void take_dropped_files(SessionWindow& s, gui::Context& context, Instant now) {
  bool offered = false;
  for (const std::string& dropped : context.dropped_files(session_viewport_of(s.number))) {
    std::error_code ec;
    std::filesystem::path path(dropped);
    // The overload with an error code doesn't throw for a path that can't be read. Whatever isn't
    // a regular file, a folder for instance, starts the five-second notice, while the other files
    // of the same drop are still offered.
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
      s.folder_drop_until = now + 5s;
      continue;
    }
    cv::send_file_command(s.viewer, cv::file_command::Offer{path});
    offered = true;
  }
  if (offered) open_files_panel(s);
}

void drop_notice(gui::Ui& root, gui::Rect window, std::string_view text, const SessionPalette& c) {
  gui::FontSelection font = font_id(15, Weight::Semibold);
  // The box follows the text, with 20 points to spare on the left and right and 14 above and
  // below.
  gui::Vec2 size = gui::text_size(text, font) + gui::Vec2{40, 28};
  gui::Rect box = gui::Rect::from_center_size(window.center(), size);
  root.painter().rect(box, 10, c[pal::kSurface], {1, c[pal::kLine]});
  gui::Rect covered = root.painter().text(box.center(), {gui::Align::Center, gui::Align::Center},
                                          text, font, c[pal::kText]);
  // Painted text isn't a widget, so its accessibility entry is added by hand, with the rectangle
  // the text covers.
  gui::AccessEntry e;
  e.label = std::string(text);
  e.rect = covered;
  root.access(std::move(e));
}

}  // namespace

// Runs with the session's lock held by show_session_viewport. The state is taken first because
// everything after it draws from the view, and closing is settled near the end because the
// toolbar, the picture area and the window system can each ask for it.
void session_window_ui(SessionWindow& s, gui::Ui& root, gui::Context& context,
                       const SessionHandle& shared) {
  const SessionPalette& c = session_palette(context.dark());
  const Palette& p = palette_for(context.dark());
  gui::Id vp = session_viewport_of(s.number);
  Instant now = Clock::now();

  // A closed window can still be drawn until session_list_pass removes it; until then it shows
  // plain background and is hidden.
  if (s.closed) {
    root.painter().rect(root.max_rect(), 0, c[pal::kBackground]);
    context.send_command(vp, gui::ViewportCommand::visible(false));
    return;
  }

  gui::Rect window = root.max_rect();  // the whole window, before the panels take their parts
  take_session_state(s, context, now);
  ask_attention(s, context);
  std::string title = session_title(s);
  if (title != s.last_title) s.last_title = title;
  apply_first_size(s, context);

  bool inside = is<cv::phase::Inside>(s.last_phase);
  bool close = false;
  std::optional<gui::Vec2> hover = context.pointer_position(vp);
  // A popup open under the toolbar keeps it shown in full screen.
  bool popup = root.any_popup_open();
  // Touching the top 6 points brings the toolbar back in full screen and keeps it for 700 ms after
  // the last touch.
  if ((hover && hover->y < 6) || popup) s.toolbar_until = now + 700ms;
  if (!s.full_screen || now < s.toolbar_until) {
    gui::PanelSetup setup;
    setup.side = gui::Side::Top;
    setup.frame.inner = {12, 12, 6, 6};
    setup.frame.fill = c[pal::kSurface];
    bool disconnect = false;
    gui::Rect r = root.panel(gui::id_of_name("mandos"), setup, [&](gui::Ui& ui) {
      ui.scope(gui::Layout::left_to_right(gui::Align::Center),
               [&](gui::Ui& row) { session_toolbar(s, row, c, s.texts, inside, disconnect); });
    });
    root.painter().line({r.min.x, r.max.y - 0.5f}, {r.max.x, r.max.y - 0.5f}, {1, c[pal::kLine]});
    if (s.full_screen && hover && r.contains(*hover)) s.toolbar_until = now + 700ms;
    // Set just beyond the 700 ms, so the toolbar's disappearance gets drawn even if no input
    // arrives.
    if (s.full_screen) context.request_repaint_after(750ms);
    close = close || disconnect;
  }
  if (inside && !s.view.join_requests.empty()) join_request_panel(s, root, c, p);

  gui::Frame central;
  // Under the picture the background would be drawn for nothing, at a software rasteriser's
  // full cost.
  central.fill = picture_shown(s) ? gui::Colour::transparent() : c[pal::kBackground];
  root.frame(central, true,
             [&](gui::Ui& area) { session_input(s, area, inside, c, s.texts, close); });

  if (inside && s.view.host_files) take_dropped_files(s, context, now);
  // While files hover over the window this takes precedence over the folder notice, whose deadline
  // keeps running meanwhile.
  if (inside && s.view.host_files && context.files_dragged_over(vp)) {
    // Files on their way over the window: the whole of it is where they can be dropped.
    root.painter().rect(window, 0, gui::Colour{0, 0, 0, 110});
    root.painter().rect(window.shrink(10), 12, gui::Colour::transparent(), {2, c[pal::kAccent]});
    drop_notice(root, window, s.texts[txt::kDropSendComputer], c);
  } else if (s.folder_drop_until) {
    if (now < *s.folder_drop_until) {
      drop_notice(root, window, s.texts[txt::kFoldersNotSent], c);
      // Rounded up so that the repaint doesn't come before the deadline: 0.4 ms left becomes 1 ms,
      // not 0.
      context.request_repaint_after(
          std::chrono::ceil<std::chrono::milliseconds>(*s.folder_drop_until - now));
    } else {
      s.folder_drop_until.reset();
    }
  }

  // Draws at least about twice a second without input, so figures and elapsed times keep moving.
  context.request_repaint_after(500ms);
  repaint_until_deadline(s.window_photo, context, PhotoTarget::Session);

  // The three entry wishes are each cleared before acting, so they run once. Recording needs the
  // session to be inside; sound and files wait until the host reports that it offers them.
  if (s.record_on_entry && inside) {
    s.record_on_entry = false;
    begin_session_recording(s, s.texts[txt::kThisSystemDoes]);
  }
  if (s.sound_on_entry && s.view.host_sound) {
    s.sound_on_entry = false;
    cv::set_sound(s.viewer, true);
  }
  if (s.open_files_on_entry && s.view.host_files) {
    s.open_files_on_entry = false;
    open_files_panel(s);
  }

  bool closing = context.close_requested(vp) || close;
  if (!closing && s.files_panel.open) {
    gui::Id files = files_viewport_of(s.number);
    // The flag is used up here, so focus is requested once per call of open_files_panel and not on
    // every frame.
    if (s.files_panel.bring_to_front) {
      s.files_panel.bring_to_front = false;
      context.send_command(files, gui::ViewportCommand::focus());
    }
    std::string name = session_name(s.known_name, s.view.host_name, s.number);
    context.show_viewport(files, files_viewport(s.texts, name, s.icon), [&](gui::Ui& ui) {
      std::lock_guard lock(shared->mutex);
      session_files_panel(shared->window, ui, context);
    });
  } else if (closing) {
    // Disconnecting comes before the mark, since a window marked closed returns early from this
    // function and would never send its goodbye.
    disconnect_session(s);
    s.closed = true;
    context.send_command(vp, gui::ViewportCommand::visible(false));
    s.notices.emplace_back(std::in_place_type<session_notice_kind::Closed>);
    context.request_repaint();
  }
  // Written after the closing decision, so the shared flag matches this frame's outcome.
  s.files_window_open->store(s.files_panel.open && !s.closed);
}

void session_files_panel(SessionWindow& s, gui::Ui& area, gui::Context& context) {
  // The panel or the whole session may have been closed before its viewport is drawn; then there
  // is nothing to show.
  if (s.closed || !s.files_panel.open) return;
  std::string title = session_name(s.known_name, s.view.host_name, s.number);
  if (files_panel(s.files_panel, area, context, s.texts, s.viewer, title, s.window_photo)) {
    s.files_window_open->store(false);
    context.request_repaint();
  }
}

// Locks twice: once to build the setup, then again inside the callback. The first lock has to end
// before show_viewport, or a callback run at once would wait for it forever.
void show_session_viewport(const SessionHandle& session, gui::Context& context, TextTable texts) {
  gui::ViewportSetup setup;
  std::uint32_t number = 0;
  {
    std::lock_guard lock(session->mutex);
    SessionWindow& s = session->window;
    // Stored on each call, so a changed text table reaches a window that is already open.
    s.texts = texts;
    number = s.number;
    setup.title = session_title(s);
    setup.app_id = "tarvix";
    setup.icon = s.icon;
    // The starting size, until apply_first_size fits the window to the remote screen.
    setup.inner_size = {1280, 800};
    setup.min_inner_size = gui::Vec2{720, 420};
  }
  context.show_viewport(session_viewport_of(number), setup, [&](gui::Ui& ui) {
    std::lock_guard lock(session->mutex);
    session_window_ui(session->window, ui, context, session);
  });
}

}  // namespace tarvix::desktop::ui
