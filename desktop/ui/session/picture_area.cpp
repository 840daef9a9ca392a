// The central region of a session window: the remote picture fitted into it with the remote
// pointer, the technician's mouse, wheel, keys, text and clipboard turned into control
// messages, the keyboard focus and grab, and the card that shows the phase while there is no
// picture to show.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/session/keyboard_grab.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/widgets.hpp"
#include "os/keyboard.hpp"

namespace tarvix::desktop::ui {

namespace cv = core::viewer;
using namespace std::chrono_literals;

namespace {

template <typename P>
bool is(const cv::ViewerPhase& phase) {
  return std::holds_alternative<P>(phase);
}

// Edges included.
bool touches(gui::Rect r, gui::Vec2 p) {
  return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
}

// 2.5 gives 3 and -2.5 gives -3, so positions left of or above the origin round like the others.
float round_half_away(float v) {
  return v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f);
}

struct ReasonRow {
  std::string_view reason;
  TextId text;
};
// Searched from top to bottom by phase_text; a reason that is not listed is shown as its raw code.
constexpr ReasonRow kEndedReasons[] = {
    {"unknown_id", txt::kNumberDoesNot},
    {"offline", txt::kComputerNotConnectedNow},
    {"cannot_host", txt::kComputerCannotControlled},
    {"rejected", txt::kConnectionWasNot},
    {"timeout", txt::kNobodyAnsweredComputer},
    {"busy", txt::kComputerAlreadyHas},
    {"blocked", txt::kNotAllowedConnect},
    {"cut_by_customer", txt::kConnectionWasCut},
    {"lost", txt::kConnectionWasLost},
    {"failed", txt::kConnectionCouldNot},
    {"disabled", txt::kAccountDisabled},
    {"unenrolled", txt::kThisComputerNo},
    {"no_permission", txt::kMayNoLonger},
    {"device_closed", txt::kTarvixWasClosed},
    {"key_changed", txt::kThisComputerDoesNot},
    {"bad_signature", txt::kAnswerDoesNot},
    {"no_path", txt::kNoWayComputer},
    {"self", txt::kNumberThisVery},
    {"update_required", txt::kThisVersionTarvix},
    {"rate_limited", txt::kTooManyAttempts},
    {"no_server", txt::kServerCannotReached},
    {"unauthorized", txt::kSessionHasExpired},
};

// mac_key is applied only here, on the way out. held_keys keeps the code from before it, so the
// tests for 91 or 162 in this file hold whatever system the remote computer runs.
void send_key(SessionWindow& s, std::uint16_t vk, bool down) {
  cv::send_to_host(s.viewer,
                   proto::to_host::Key{mac_key(vk, s.view.host_is_mac, s.ctrl_as_cmd), down});
}

// Recorded as held before it is sent, so that a loss of focus can let go of it. A repeated
// key-down leaves one record but is sent each time.
void press(SessionWindow& s, std::uint16_t vk) {
  s.held_keys.insert(vk);
  send_key(s, vk, true);
}

void send_move(SessionWindow& s, const InputFrame& frame, gui::Vec2 at) {
  gui::Vec2 pos = picture_position(frame.picture, at, frame.remote, frame.pixels_per_point);
  cv::send_to_host(s.viewer, proto::to_host::MouseMove{pos.x, pos.y});
}

}  // namespace

// Takes the largest scale at which the whole picture fits, and centres it. At one pixel per point,
// 1920x1080 in a region of 1000x600 gets the smaller of 0.521 and 0.556, so it is 1000x562.5 and
// its top moves from 18.75 to 19.
gui::Rect fit_picture(gui::Rect region, float ppp, std::uint64_t width, std::uint64_t height) {
  // A size of 0 counts as 1, to keep the divisions finite.
  float w = static_cast<float>(std::max<std::uint64_t>(width, 1));
  float h = static_cast<float>(std::max<std::uint64_t>(height, 1));
  float by_width = region.width() / w, by_height = region.height() / h;
  float s = std::isnan(by_height) ? by_width : std::min(by_width, by_height);
  float exact = 1.0f / ppp;
  // Within 2 percent of one remote pixel per screen pixel the scale snaps to exactly that, which
  // avoids the blur of a slight resize. The picture may then overhang the region a little: 1920
  // wide in 1900 points gives 10 points on each side.
  if (std::abs(s - exact) < 0.02f * exact) s = exact;
  gui::Vec2 size{w * s, h * s};
  gui::Vec2 corner = region.center() - size * 0.5f;
  // The corner lands on a whole screen pixel, without which even the exact scale would be
  // resampled.
  corner = {round_half_away(corner.x * ppp) / ppp, round_half_away(corner.y * ppp) / ppp};
  return gui::Rect::from_min_size(corner, size);
}

gui::Vec2 picture_position(gui::Rect picture, gui::Vec2 point, gui::Vec2 remote,
                           float pixels_per_point) {
  // The window system gives the pointer's pixel by its top left corner; its middle is what
  // the technician points at. The remote computer puts 0..1 on its pixels' middles (0 on the
  // first, 1 on the last), so the plain share of the picture's width would land up to a
  // pixel short of the spot.
  double half = pixels_per_point > 0 ? 0.5 / pixels_per_point : 0.5;
  // With 1000 remote pixels shown one to one from x = 100, the pointer at 100 gives spot 0.5 and
  // so 0, and at 1099 gives spot 999.5 and so exactly 1.
  auto axis = [&](float v, float min, float size, float pixels) {
    // A single pixel has only one position, and dividing by pixels - 1 would be a division by
    // zero; written this way round, the test catches NaN too.
    if (!(pixels > 1)) return 0.0f;
    double spot = (v + half - min) / size * pixels;  // in remote pixels from the edge
    double f = (spot - 0.5) / (pixels - 1);
    // Tested before the clamp, which lets NaN through.
    if (std::isnan(f)) return 0.0f;
    return static_cast<float>(std::clamp(f, 0.0, 1.0));
  };
  return {axis(point.x, picture.min.x, picture.width(), remote.x),
          axis(point.y, picture.min.y, picture.height(), remote.y)};
}

// Sorts virtual key codes by how handle_input_events sends them. Text keys normally travel as the
// characters they produce and only go as keys within shortcuts, Command keys go as presses and
// releases, and Unmapped ones are not sent as keys.
KeyKind key_kind(std::uint16_t vk) {
  // The digits 0 to 9 and the letters A to Z.
  if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) return KeyKind::Text;
  // F1 to F12; higher function keys fall through to Unmapped.
  if (vk >= 112 && vk <= 123) return KeyKind::Command;
  switch (vk) {
    // The space bar and the punctuation keys, which also produce characters.
    case 32:
    case 186:
    case 187:
    case 188:
    case 189:
    case 190:
    case 191:
    case 192:
    case 219:
    case 220:
    case 221:
    case 222:
      return KeyKind::Text;
    // Editing, navigation, lock and modifier keys. A code must be listed here for its press and
    // release to reach the remote computer without the grab having swallowed it.
    case 8:
    case 9:
    case 13:
    case 19:
    case 20:
    case 27:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 44:
    case 45:
    case 46:
    case 91:
    case 92:
    case 93:
    case 144:
    case 145:
    case 160:
    case 161:
    case 162:
    case 163:
    case 164:
    case 165:
      return KeyKind::Command;
    default:
      // The numeric pad's codes, 96 to 111, end here, so what they type travels only as Text
      // events.
      return KeyKind::Unmapped;
  }
}

// For these endings phase_card asks for the window to close instead of showing a message.
bool closes_without_card(std::string_view reason) {
  return reason == "resumed" || reason == "cancelled" || reason == "viewer_left";
}

// Gives the wording for each phase. Inside means here that the session is up but has no picture
// yet, since the card is drawn only without one.
std::string phase_text(const cv::ViewerPhase& phase, bool host_is_windows,
                       bool unlock_after_restart, TextTable texts, Instant now) {
  if (is<cv::phase::Server>(phase)) return std::string(texts[txt::kSessionConnectingServer]);
  if (const auto* w = std::get_if<cv::phase::Waiting>(&phase)) {
    if (w->waiting == proto::Waiting::Customer) return std::string(texts[txt::kWaitingThemAccept]);
    if (w->waiting == proto::Waiting::Technicians)
      return std::string(texts[txt::kWaitingTechnicianSession]);
    return std::string(texts[txt::kTellingComputer]);
  }
  if (is<cv::phase::Searching>(phase)) return std::string(texts[txt::kAcceptedFindingBest]);
  if (is<cv::phase::Inside>(phase)) return std::string(texts[txt::kWaitingPicture]);
  if (is<cv::phase::Reconnecting>(phase)) return std::string(texts[txt::kConnectionLostConnecting]);
  if (const auto* r = std::get_if<cv::phase::HostRestarting>(&phase)) {
    // A start later than now counts as 0, so the clock never shows a negative time.
    auto secs = now > r->since
                    ? std::chrono::duration_cast<std::chrono::seconds>(now - r->since).count()
                    : 0;
    // Minutes and two-digit seconds: 5 s gives "0:05" and 75 s gives "1:15".
    std::string text = fmt::format(
        "{}  {}:{:02}\n{}", texts[txt::kRestartingComputer], secs / 60, secs % 60,
        texts[host_is_windows ? txt::kTarvixConnectAgain : txt::kTarvixConnectAgainSoon]);
    if (unlock_after_restart) text += fmt::format("\n{}", texts[txt::kThisMacHas]);
    return text;
  }
  // Whatever was not handled above has to be Ended. A phase added to the variant without a branch
  // of its own would make std::get throw here.
  const auto& ended = std::get<cv::phase::Ended>(phase);
  for (const ReasonRow& row : kEndedReasons)
    if (row.reason == ended.reason) return std::string(texts[row.text]);
  return fmt::format("{} ({})", texts[txt::kEndedCouldNotConnect], ended.reason);
}

namespace {

// A key-up goes out in every case while the window has the focus; without it only for a held
// key, since the focus loss let go of every held key already.
void release(SessionWindow& s, std::uint16_t vk, bool focused) {
  // The erase runs first and in every case, so the key leaves held_keys even when the focus alone
  // would be enough to send the key-up.
  if (s.held_keys.erase(vk) > 0 || focused) send_key(s, vk, false);
}

}  // namespace

// Turns one frame's events into messages in the order they came. Only pointer motion is put off:
// the last position is kept and sent at the end, or earlier when a wheel event depends on it.
// held_keys and pressed_buttons carry over between frames, so that what went down is let go of
// later.
void handle_input_events(SessionWindow& s, const InputFrame& frame) {
  // Looked up for the whole frame, because a key and the character it produced are separate
  // events. It tells a shortcut from a combination that types, such as AltGr with a digit.
  bool no_text =
      std::none_of(frame.events.begin(), frame.events.end(),
                   [](const gui::FrameEvent& e) { return e.kind == gui::FrameEvent::Kind::Text; });
  std::optional<gui::Vec2> pending_move;
  using Kind = gui::FrameEvent::Kind;
  for (const gui::FrameEvent& e : frame.events) {
    // Worked out anew for each event, as an earlier one in the same frame may have pressed or
    // released a Windows key.
    bool windows_held = s.held_keys.contains(91) || s.held_keys.contains(92);
    switch (e.kind) {
      // The shortcut arrives already recognised, so only the letter's key is pressed here (67 is
      // C, 88 is X, 86 is V); Ctrl went out by its own key event. The letter's key-up releases it
      // in the Text branch below.
      case Kind::Copy:
        press(s, 67);
        break;
      case Kind::Cut:
        press(s, 88);
        break;
      case Kind::Paste:
        // The text goes before the V, so that the remote computer pastes this clipboard and not
        // its previous one.
        send_clipboard_text(s, e.text);
        press(s, 86);
        break;
      case Kind::Text:
        // With a Windows key held the letter goes as a key; its character as well would type into
        // the remote window.
        if (windows_held) break;
        // Held Ctrl, Alt and Windows keys are let go of first, or the remote computer could take
        // the characters for a shortcut. With AltGr (165) held and "@" arriving, the key-up of 165
        // is sent and then "@". Shift is left alone.
        for (std::uint16_t vk : {162, 163, 164, 165, 91, 92})
          if (s.held_keys.erase(vk) > 0) send_key(s, vk, false);
        cv::send_to_host(s.viewer, proto::to_host::Text{e.text});
        break;
      case Kind::Key: {
        std::optional<std::uint16_t> vk =
            frame.virtual_key ? frame.virtual_key(e.scan_code) : std::nullopt;
        KeyKind kind = vk ? key_kind(*vk) : KeyKind::Unmapped;
        // A key the keyboard grab swallowed goes to the computer as it came, whatever its kind.
        if (e.withheld && vk) kind = KeyKind::Command;
        if (kind == KeyKind::Command) {
          if (e.pressed)
            press(s, *vk);
          else
            release(s, *vk, frame.focused);
        } else if (kind == KeyKind::Text) {
          if (e.pressed) {
            // A plain "a" sends nothing here, as its Text event carries it. Ctrl+S yields no text
            // and so goes as key 83.
            if (windows_held || (no_text && (e.modifiers.alt || e.modifiers.ctrl))) press(s, *vk);
          } else if (s.held_keys.erase(*vk) > 0) {
            send_key(s, *vk, false);
          }
        }
        break;
      }
      case Kind::PointerMoved:
        // Each motion replaces the one before, so many in a frame cost one message; those outside
        // the picture are dropped.
        if (touches(frame.picture, e.pos)) pending_move = e.pos;
        break;
      case Kind::PointerButton: {
        // pressed_buttons has one bit for each button from 0 to 7: button 2 is the value 4.
        if (e.button < 0 || e.button > 7) break;
        auto bit = static_cast<std::uint8_t>(1u << e.button);
        if (e.pressed && touches(frame.picture, e.pos)) {
          s.pressed_buttons |= bit;
          // The position goes before the button, so the click lands where it was made.
          send_move(s, frame, e.pos);
          cv::send_to_host(s.viewer,
                           proto::to_host::MouseButton{static_cast<std::uint8_t>(e.button), true});
        } else if (!e.pressed && (s.pressed_buttons & bit) != 0) {
          s.pressed_buttons = static_cast<std::uint8_t>(s.pressed_buttons & ~bit);
          send_move(s, frame, e.pos);
          cv::send_to_host(s.viewer,
                           proto::to_host::MouseButton{static_cast<std::uint8_t>(e.button), false});
        }
        // Older motion is dropped, since sending it at the end would move the pointer back from
        // the click.
        pending_move.reset();
        break;
      }
      case Kind::Wheel:
        // The window system counts the wheel in lines: one notch is one line.
        if (frame.hover && touches(frame.picture, *frame.hover)) {
          // Motion before the wheel in the same frame goes first, so that the remote
          // computer scrolls where the pointer is, not where it was in the last frame.
          if (pending_move) send_move(s, frame, *std::exchange(pending_move, std::nullopt));
          cv::send_to_host(s.viewer, proto::to_host::Wheel{e.delta.x, e.delta.y});
        }
        break;
      case Kind::PointerGone:
        break;
    }
  }
  if (pending_move) send_move(s, frame, *pending_move);
}

namespace {

// Shifted by the scaled hot spot, so that this point and not the image's corner falls on the
// position: hot spot (4, 2) at scale 0.5 moves the corner by (2, 1).
void draw_pointer(const gui::Painter& painter, const PointerTexture& pointer, gui::Vec2 at,
                  float k) {
  gui::Vec2 corner = at - pointer.hot * k;
  painter.image(pointer.texture,
                gui::Rect::from_min_size(corner, {pointer.width * k, pointer.height * k}));
}

void pointer_label(const gui::Painter& painter, gui::Vec2 at, const std::string& text,
                   const SessionPalette& c) {
  gui::FontSelection font = font_id(11, Weight::Semibold);
  gui::Vec2 size = gui::text_size(text, font);
  gui::Rect box = gui::Rect::from_min_size(at + gui::Vec2{14, 16}, size + gui::Vec2{10, 4});
  painter.rect(box, 4, c[pal::kBrand]);
  painter.text(box.min + gui::Vec2{5, 2}, {}, text, font, gui::Colour::rgb(255, 255, 255));
}

// The remote pointer over the picture, and the label of whoever else moves it.
void remote_pointer(SessionWindow& s, gui::Ui& area, gui::Rect picture, float scale, bool over,
                    std::optional<gui::Vec2> hover, const SessionPalette& c, TextTable texts) {
  // Until the pointer's image is there nothing is drawn, and the system's own pointer stays
  // visible.
  if (!s.pointer_texture || !s.pointer_texture->texture) return;
  gui::Painter painter = area.painter().with_clip(picture);
  // In a strongly reduced picture the pointer stops shrinking at half size, to remain visible.
  float k = std::max(scale, 0.5f);
  std::optional<gui::Vec2> host;
  if (s.view.pointer)
    host = picture.min +
           gui::Vec2{picture.width() * s.view.pointer->x, picture.height() * s.view.pointer->y};
  // With no pointer reported yet, nobody else counts as moving it.
  bool by_you = !s.view.pointer || s.view.pointer->by == proto::PointerBy::You;
  // Over the picture the technician's pointer is drawn at the local position, without waiting for
  // the remote one to follow. The remote position is drawn beside it, with a label, only when
  // someone else moves it.
  if (over && hover) {
    if (!by_you && host) {
      draw_pointer(painter, *s.pointer_texture, *host, k);
      bool named = s.view.pointer->by == proto::PointerBy::Other && !s.view.pointer->name.empty();
      pointer_label(painter, *host,
                    named ? s.view.pointer->name : std::string(texts[txt::kAtComputer]), c);
    }
    draw_pointer(painter, *s.pointer_texture, *hover, k);
    area.hide_pointer();
  } else if (host) {
    draw_pointer(painter, *s.pointer_texture, *host, k);
  }
}

void phase_card(SessionWindow& s, gui::Ui& area, const SessionPalette& c, TextTable texts,
                bool& close) {
  const Palette& p = palette_for(area.dark());
  gui::Context& context = area.context();
  Instant now = Clock::now();
  // Checked before anything is drawn, so the card does not flash up in a window about to close.
  if (const auto* ended = std::get_if<cv::phase::Ended>(&s.view.phase);
      ended && closes_without_card(ended->reason)) {
    close = true;
    return;
  }
  bool ended = is<cv::phase::Ended>(s.view.phase);
  gui::Rect region = area.max_rect();
  float width = std::min(region.width() - 40, 420.0f);
  // The card is drawn before its content, so it uses the height measured in the previous frame.
  gui::Rect card = gui::Rect::from_center_size(region.center(), {width, s.card_height});
  area.painter().rect(card, 12, c[pal::kSurface], {1, c[pal::kLine]});
  gui::Ui content = area.child(card.shrink(24), gui::Layout::top_down(gui::Align::Center));
  SessionRecord record{s.known_name, s.view.host_name, s.number, s.view.phase};
  bool leave = false;
  bool retry = false;
  session_notice(
      content,
      phase_text(s.view.phase, s.view.host_is_windows, s.view.unlock_after_restart, texts, now),
      record, p, ended, texts, leave, [&](gui::Ui& row) {
        row.set_spacing_x(10);
        // 310 is two buttons of 150 and the 10 between them. In a card 420 wide the row has 372,
        // which leaves 31 on each side.
        float indent = std::max((row.available_size().x - 310) / 2, 0.0f);
        row.add_space(std::round(indent * 32) / 32);
        ButtonSetup setup;
        setup.height = 36;
        setup.width = 150;
        setup.font_size = 13;
        setup.weight = Weight::Semibold;
        setup.text = std::string(texts[txt::kClose]);
        setup.kind = ButtonKind::Outline;
        if (icon_text_button(row, setup).clicked) leave = true;
        setup.text = std::string(texts[txt::kTryAgain]);
        setup.kind = ButtonKind::Primary;
        if (icon_text_button(row, setup).clicked) retry = true;
      });
  if (leave) close = true;
  // The 48 restores the margin of 24 above and below: content 180 high needs a card of 228.
  // Differences up to half a point are ignored, so rounding cannot keep the window repainting.
  float needed = std::max(content.min_rect().height() + 48, 150.0f);
  if (std::abs(needed - s.card_height) > 0.5f) {
    s.card_height = needed;
    context.request_repaint();
  }
  // The text counts seconds, and without input nothing else would redraw it.
  if (is<cv::phase::HostRestarting>(s.view.phase)) context.request_repaint_after(1s);
  // Left to the end, because the drawing above still reads the session being replaced.
  if (retry) reconnect_session(s, context);
}

}  // namespace

// The picture may be held as one texture or as planes. While reconnecting the last one stays in
// view; when this is false, session_input shows the phase card.
bool picture_shown(const SessionWindow& s) {
  bool reconnecting = is<cv::phase::Reconnecting>(s.view.phase);
  return (s.picture_texture || s.picture_planes) &&
         (is<cv::phase::Inside>(s.last_phase) || reconnecting);
}

// Draws the central region and then, only with a live picture and no popup open, forwards input.
// Focus and grab are settled before the events are handled, so keys are never sent from a window
// whose state is out of date.
void session_input(SessionWindow& s, gui::Ui& area, bool inside, const SessionPalette& c,
                   TextTable texts, bool& close_requested) {
  gui::Context& context = area.context();
  gui::Id vp = session_viewport_of(s.number);
  if (!picture_shown(s)) {
    phase_card(s, area, c, texts, close_requested);
    return;
  }
  float ppp = context.pixels_per_point();
  gui::Rect region = area.max_rect();
  gui::Rect picture = fit_picture(region, ppp, s.picture_width, s.picture_height);
  // The background around the picture: the bands above, below, left and right of it.
  for (gui::Rect band : {gui::Rect{region.min, {region.max.x, picture.min.y}},
                         gui::Rect{{region.min.x, picture.max.y}, region.max},
                         gui::Rect{{region.min.x, picture.min.y}, {picture.min.x, picture.max.y}},
                         gui::Rect{{picture.max.x, picture.min.y}, {region.max.x, picture.max.y}}})
    if (band.positive()) area.painter().rect(band, 0, c[pal::kBackground]);
  // While reconnecting, the last picture is darkened to show that it is not live.
  gui::Colour tint = inside ? gui::Colour::rgb(255, 255, 255) : gui::Colour::rgb(120, 120, 120);
  if (s.picture_planes)
    s.picture_planes.draw(area.painter(), picture, tint);
  else
    area.painter().image(s.picture_texture, picture, tint);
  gui::AccessEntry image;
  image.role = gui::AccessRole::Image;
  image.label = "remoto";
  image.rect = picture;
  area.access(std::move(image));
  if (!inside) {
    float width = std::min(picture.width(), 360.0f);
    gui::Rect box = gui::Rect::from_center_size(picture.center(), {width, 56});
    area.painter().rect(box, 10, c[pal::kSurface], {1, c[pal::kLine]});
    gui::Rect text = area.painter().text(box.center(), {gui::Align::Center, gui::Align::Center},
                                         texts[txt::kConnectionLostConnecting],
                                         font_id(14, Weight::Medium), c[pal::kText]);
    gui::AccessEntry e;
    e.label = std::string(texts[txt::kConnectionLostConnecting]);
    e.rect = text;
    area.access(std::move(e));
    // This path returns before the events are handled, so a key-up arriving now would be missed
    // and the key would stay down remotely.
    release_held_keys_of_session(s);
    return;
  }
  bool popup = area.any_popup_open();
  area.interact(picture, gui::id_of_name_and_number("imagen", s.number), gui::Sense::Click);
  // An open popup needs the keyboard for itself.
  if (!popup) area.hold_keyboard();
  std::optional<gui::Vec2> hover = context.pointer_position(vp);
  bool over = hover && touches(picture, *hover) && !popup;
  float scale = picture.width() / static_cast<float>(std::max<std::uint64_t>(s.picture_width, 1));
  remote_pointer(s, area, picture, scale, over, hover, c, texts);

  bool focused = context.viewport_focused(vp);
  bool drop_input = false;
  if (focused) {
    // Only the frame that gains the focus sends the clipboard, so text copied elsewhere meanwhile
    // is ready to paste remotely.
    if (!s.had_focus) {
      std::string local = context.clipboard_text();
      if (!local.empty()) send_clipboard_text(s, local);
    }
    s.had_focus = true;
  } else {
    // Later key-ups go to another window, so the held keys are let go of now.
    release_held_keys_of_session(s);
    s.had_focus = false;
  }
  // A popup takes the input: the system's shortcuts are given back and this frame's events are not
  // forwarded.
  if (popup) {
    end_keyboard_grab(s.number);
    drop_input = true;
  } else if (focused) {
    begin_keyboard_grab(context, s.number, vp);
  }
  if (drop_input) return;
  InputFrame frame;
  frame.events = context.frame_events(vp);
  frame.picture = picture;
  frame.remote = {static_cast<float>(std::max<std::uint64_t>(s.picture_width, 1)),
                  static_cast<float>(std::max<std::uint64_t>(s.picture_height, 1))};
  frame.pixels_per_point = ppp;
  // Empty outside the picture, which makes handle_input_events ignore the wheel there.
  frame.hover = over ? hover : std::nullopt;
  frame.virtual_key = [&context](int scan) { return window_keyboard(context).virtual_key(scan); };
  frame.focused = focused;
  handle_input_events(s, frame);
}

}  // namespace tarvix::desktop::ui
