// The row of controls at the top of a session window: how the session stands, every session
// command, and short-lived badges about what just happened.
#include <fmt/format.h>

#include <cmath>

#include "desktop/ui/brand.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {

namespace cv = core::viewer;
using namespace std::chrono_literals;

namespace {

template <typename P>
bool is(const cv::ViewerPhase& phase) {
  return std::holds_alternative<P>(phase);
}

// A report stays while at most 9 whole seconds have passed since it arrived.
bool fresh(Instant at, Instant now) {
  // A stamp later than now counts as not fresh, not as age zero. With the strict comparison a
  // report 9.9 s old still shows and one exactly 10 s old does not.
  return now >= at && now - at < 10s;
}

// Compact mode moves the label into the tooltip and leaves the rest of the setup as it is, so the
// same call serves both widths and a button keeps its name when the row is short of room.
gui::Response toolbar_button(gui::Ui& ui, Icon icon, std::string_view label, bool enabled,
                             bool compact) {
  ButtonSetup setup;
  setup.icon = icon;
  setup.text = std::string(label);
  setup.height = 36;
  setup.font_size = 13;
  setup.kind = ButtonKind::Ghost;
  setup.weight = Weight::Regular;
  setup.enabled = enabled;
  setup.text_as_tooltip = compact;
  return icon_text_button(ui, setup);
}

void divider(gui::Ui& ui, float height, const SessionPalette& c) {
  gui::Rect cell = ui.allocate({1, height});
  ui.painter().line({cell.center().x, cell.min.y}, {cell.center().x, cell.max.y},
                    {1, c[pal::kLine]});
}

// A pill with an icon and a label.
gui::Response badge(gui::Ui& ui, Icon icon, gui::Colour icon_colour, std::string_view label,
                    gui::Colour label_colour, gui::Colour fill) {
  gui::Frame frame;
  frame.inner = {10, 10, 4, 4};
  frame.radius = 999;
  frame.fill = fill;
  // The frame's response is carried out of the nested layouts through r, so that callers can hang
  // a tooltip on the whole pill or lay a click area over r.rect.
  gui::Response r;
  ui.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& cell) {
    r = cell.frame(frame, false, [&](gui::Ui& inner) {
      inner.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
        row.set_spacing_x(5);
        gui::Rect square = row.allocate({14, 14});
        paint_svg_icon(row.painter(), square, icon, icon_colour, 1.5f);
        row.label(styled_text(label, 12, Weight::Semibold, label_colour));
      });
    });
  });
  return r;
}

// The session's number is part of the id, so two session windows open at once do not share the
// open or closed state of a popup with the same name.
gui::Id popup_id(std::string_view name, std::uint32_t number) {
  return gui::id_of_name_and_number(name, number);
}

// Must be called only while s.view.recording_file is set, because the tooltip dereferences it once
// the recording no longer waits. The caller tests it first. A click anywhere on the pill stops the
// recording by setting it to no file.
void recording_badge(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts,
                     Instant now) {
  // A start time not yet passed gives 0 s instead of a negative time. The cast drops fractions, so
  // 61.9 s shows as 01:01.
  auto elapsed =
      now > s.view.recording_since
          ? std::chrono::duration_cast<std::chrono::seconds>(now - s.view.recording_since)
          : 0s;
  std::string label = fmt::format("{} {}", texts[txt::kRecording], recording_time_text(elapsed));
  gui::Frame frame;
  frame.inner = {11, 11, 7, 7};
  frame.radius = 999;
  frame.fill = c[pal::kRecordFill];
  gui::Response r = ui.frame(frame, false, [&](gui::Ui& inner) {
    inner.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
      row.set_spacing_x(7);
      gui::Rect mark = row.allocate({9, 9});
      // While the recording still waits the mark is a hollow ring, and a filled dot once it runs.
      // The ring's radius is smaller because its 1.4 stroke adds to the outside: 3.8 + 0.7 = 4.5,
      // the radius of the dot.
      if (s.view.recording_waits)
        row.painter().circle(mark.center(), 3.8f, gui::Colour::transparent(),
                             {1.4f, c[pal::kRecord]});
      else
        row.painter().circle(mark.center(), 4.5f, c[pal::kRecord]);
      row.label(styled_text_owned(std::move(label), 13, Weight::Semibold, c[pal::kRecordText]));
    });
  });
  // The frame was only laid out, so its rectangle is registered again as a click area, and this
  // second response is the one that the tooltip, the accessibility entry and the click use.
  r = ui.interact(r.rect, ui.next_id(), gui::Sense::Click);
  ui.set_pointing_hand(r);
  std::string second = s.view.recording_waits ? std::string(texts[txt::kWaitingComputersPicture])
                                              : s.view.recording_file->string();
  with_tooltip_text(ui, r, fmt::format("{}\n{}", texts[txt::kStopRecording], second));
  ui.access(button_entry(texts[txt::kStopRecording], r));
  if (r.clicked) cv::set_recording(s.viewer, std::nullopt);
  // The time in the label moves on without any input, so the badge asks for its own next frame.
  // Half a second keeps each second from being skipped for long.
  ui.context().request_repaint_after(500ms);
}

// A warning that stays a while after the computer's news (its code and when it came). Under the
// pointer, the one code this window knows shows in the window's words, any other as it came.
void notice_badge(gui::Ui& row, gui::Context& context, const SessionPalette& c, Instant now,
                  const std::optional<std::pair<std::string, Instant>>& notice,
                  std::string_view title, std::pair<std::string_view, std::string_view> known) {
  if (!notice || !fresh(notice->second, now)) return;
  gui::Response r =
      badge(row, ICON_WARNING, c[pal::kDanger], title, c[pal::kText], c[pal::kSubtle]);
  with_tooltip_text(row, r,
                    notice->first == known.first ? std::string(known.second) : notice->first);
  // Asked for only while the badge shows. Without it a window with no other activity would keep
  // the badge on screen after its time has run out.
  context.request_repaint_after(1s);
}

// The button shows the state held in s.view and does not change it here: a click sends the
// opposite of that state to the viewer, and the look follows when the view does.
void sound_button(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  bool enabled = s.view.host_sound && ui.enabled();
  bool on = s.view.sound_on;
  gui::Rect square = ui.allocate({36, 36});
  gui::Response r =
      ui.interact(square, ui.next_id(), enabled ? gui::Sense::Click : gui::Sense::Hover);
  // A disabled button still senses the pointer, so that its tooltip can say why it is off. Click
  // and focus are cleared by hand so that neither the command nor the focus ring can follow.
  if (!enabled) r.clicked = r.has_focus = false;
  gui::Colour fill = gui::Colour::transparent();
  // The fill for sound that is on wins over the hover fill, so the pointer does not hide the
  // state.
  if (on)
    fill = c[pal::kAccentFill];
  else if (r.hovered && enabled)
    fill = c[pal::kHover];
  ui.painter().rect(square, 8, fill);
  gui::Colour ink = !enabled ? c[pal::kLine] : on ? c[pal::kAccentText] : c[pal::kWeak];
  paint_svg_icon(ui.painter(), gui::Rect::from_center_size(square.center(), {18, 18}),
                 on ? Icon(ICON_SPEAKER_ON) : Icon(ICON_SPEAKER_OFF), ink, 1.6f);
  if (r.has_focus)
    ui.painter().rect(square.expand(2), 10, gui::Colour::transparent(), {1.5f, c[pal::kAccent]},
                      gui::StrokeKind::Outside);
  std::string_view tip = !enabled ? texts[txt::kSoundNeedsTarvix]
                         : on     ? texts[txt::kStopHearingComputers]
                                  : texts[txt::kHearComputersSound];
  gui::AccessEntry e = button_entry(tip, r);
  e.enabled = enabled;
  e.checked = on;
  ui.access(std::move(e));
  with_tooltip_text(ui, r, tip);
  if (enabled) ui.set_pointing_hand(r);
  if (r.clicked) {
    // The old warning goes before the new request, so a badge that appears afterwards belongs to
    // this attempt and not to an earlier one.
    s.sound_notice.reset();
    cv::set_sound(s.viewer, !on);
  }
}

}  // namespace

// Hours appear only from 3600 s on and are not padded: 125 s gives 02:05 and 3725 s gives 1:02:05.
// Negative input counts as 0 and gives 00:00.
std::string recording_time_text(std::chrono::seconds elapsed) {
  auto secs = std::max<std::int64_t>(elapsed.count(), 0);
  if (secs >= 3600) return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

// The round trip is added only to a known path kind. An unknown kind gives an empty line even when
// a time is present, so a bare number never stands without its words.
std::string path_line_text(std::string_view path_kind, std::optional<float> round_trip_ms,
                           TextTable texts) {
  std::string_view words;
  if (path_kind == "directa_local") words = texts[txt::kDirectLocalNetwork];
  if (path_kind == "directa_internet") words = texts[txt::kDirect];
  if (path_kind == "relay_udp") words = texts[txt::kThroughServer];
  if (path_kind == "relay_tls") words = texts[txt::kThroughServerOver];
  // Rounding before formatting takes halves away from zero, so 2.5 becomes 3, while the format
  // alone would round it to the even 2. A relay_udp path at 23.6 ms ends in "24 ms".
  if (!words.empty() && round_trip_ms)
    return fmt::format("{} · {:.0f} ms", words, std::round(*round_trip_ms));
  return std::string(words);
}

// Draws the left group from left to right, then the right group from the far edge inwards, and at
// the end measures both for the next frame's choice between full and compact. Most controls depend
// on inside; outside a session only the name, the number and the right-hand buttons remain. A
// request to leave goes out through disconnect.
void session_toolbar(SessionWindow& s, gui::Ui& row, const SessionPalette& c, TextTable texts,
                     bool inside, bool& disconnect) {
  Instant now = Clock::now();
  gui::Context& context = row.context();
  // The width compared is that of the last frame drawn in full, not of the current one. If the
  // full row needs 900 and 880 are free, the row turns compact; the 900 is kept meanwhile, so the
  // labels return once there is room for them. Measuring the compact row instead would make the
  // two forms alternate.
  bool compact = s.toolbar_measure > row.available_size().x + 0.5f;
  float start = row.available_rect().min.x;
  row.set_spacing_x(6);
  bool ended = is<cv::phase::Ended>(s.view.phase);
  status_dot(row, 8, inside ? c[pal::kAccent] : ended ? c[pal::kDanger] : c[pal::kWeak]);
  row.set_spacing_x(2);
  row.scope(gui::Layout::top_down(), [&](gui::Ui& lines) {
    lines.set_spacing_y(0);
    lines.add_space(2);
    lines.label(styled_text_owned(session_name(s.known_name, s.view.host_name, s.number), 13,
                                  Weight::Semibold, c[pal::kText]));
    std::string second = inside ? path_line_text(s.view.path_kind, s.view.round_trip_ms, texts)
                                : proto::format_device_id(s.number);
    lines.label(styled_text_owned(std::move(second), 11, Weight::Regular, c[pal::kWeak]));
  });
  row.set_spacing_x(6);
  divider(row, 28, c);
  row.set_spacing_x(4);
  // The end of the left group when the session is not inside. The block below replaces it after
  // its last control.
  float used_end = row.min_rect().max.x;

  if (inside) {
    // The gap of 4 after the divider and of 2 after the monitor selector hold for the next
    // item; the rest of the row is 6 apart.
    if (s.view.monitors.size() >= 2) {
      gui::Frame cell;
      cell.inner = gui::Margins::same(3);
      cell.radius = 8;
      cell.fill = c[pal::kSubtle];
      row.frame(cell, false, [&](gui::Ui& inner) {
        inner.scope(gui::Layout::left_to_right(gui::Align::Center),
                    [&](gui::Ui& menu) { monitor_menu(menu, s, c, texts); });
      });
      row.set_spacing_x(2);
    }
    if (s.view.host_is_mac) {
      gui::Id id = popup_id("teclado", s.number);
      gui::Response r = toolbar_button(row, ICON_KEYBOARD, texts[txt::kKeyboard], true, compact);
      if (r.clicked) row.toggle_popup(id);
      bool changed = false;
      row.popup_below(id, r.rect, 280,
                      [&](gui::Ui& ui) { changed = mac_keyboard_popup(ui, s, c, texts); });
      // The popup only reports that the setting was clicked. Held keys are released before the
      // flag flips, so that no key pressed under the old setting stays down across the change.
      if (changed) {
        release_held_keys_of_session(s);
        s.ctrl_as_cmd = !s.ctrl_as_cmd;
      }
    } else {
      gui::Response r = toolbar_button(row, ICON_KEYBOARD, texts[txt::kCtrlAltDel],
                                       s.view.host_installed, compact);
      if (!s.view.host_installed) with_tooltip_text(row, r, texts[txt::kOnlyWhenTarvix]);
      // Ctrl+Alt+Del goes as a message of its own instead of as key presses, since Windows keeps
      // that combination for itself and does not accept it from ordinary simulated input.
      if (r.clicked) cv::send_to_host(s.viewer, proto::to_host::Sas{});
    }
    row.set_spacing_x(6);
    {
      gui::Id id = popup_id("portapapeles", s.number);
      gui::Response r = toolbar_button(row, ICON_CLIPBOARD, texts[txt::kClipboard], true, compact);
      if (r.clicked) row.toggle_popup(id);
      row.popup_below(id, r.rect, 280, [&](gui::Ui& ui) { clipboard_popup(ui, s, c, texts); });
    }
    {
      gui::Response r =
          toolbar_button(row, ICON_FOLDER_UP, texts[txt::kFiles], s.view.host_files, compact);
      if (!s.view.host_files) with_tooltip_text(row, r, texts[txt::kTarvixComputerOlder]);
      if (r.clicked) open_files_panel(s);
    }
    {
      gui::Id id = popup_id("calidad", s.number);
      gui::Response r = toolbar_button(row, ICON_SLIDERS, texts[txt::kQuality], true, compact);
      if (r.clicked) row.toggle_popup(id);
      row.popup_below(id, r.rect, 280, [&](gui::Ui& ui) { quality_popup(ui, s, c, texts); });
    }
    divider(row, 24, c);
    // One place in the row serves both states: with a recording file set it holds the badge that
    // stops the recording, otherwise the button that begins one.
    if (s.view.recording_file) {
      recording_badge(row, s, c, texts, now);
    } else if (toolbar_button(row, ICON_RECORD, texts[txt::kRecord], true, compact).clicked) {
      begin_session_recording(s, texts[txt::kThisSystemDoes]);
    }
    sound_button(row, s, c, texts);
    notice_badge(row, context, c, now, s.sound_notice, texts[txt::kNoSound],
                 {"no_output", texts[txt::kComputerHasNo]});
    if (s.view.host_installed) {
      gui::Id id = popup_id("reiniciar", s.number);
      gui::Response r = icon_button(row, ICON_POWER, texts[txt::kRestartComputer], 36, false);
      if (r.clicked) row.toggle_popup(id);
      row.popup_below(id, r.rect, 320, [&](gui::Ui& ui) {
        // The popup returns true when it is done, and is then closed by the id that opened it. The
        // power button itself only toggles the popup and sends nothing.
        if (restart_popup(ui, s, c, texts)) row.close_popup(id);
      });
    }
    if (s.view.restarting_by)
      badge(row, ICON_POWER, c[pal::kAccentText],
            fmt::format("{} {}", *s.view.restarting_by, texts[txt::kIsRestartingComputer]),
            c[pal::kAccentText], c[pal::kAccentFill]);
    notice_badge(row, context, c, now, s.reply_notice, texts[txt::kComputerDidNot],
                 {"not_installed", texts[txt::kOnlyWhenTarvix]});
    // The notice must hold either Saved or Failed: the second branch uses std::get, which throws
    // on any other alternative.
    if (s.recording_notice && fresh(s.recording_notice->second, now)) {
      if (const auto* saved =
              std::get_if<cv::recording_status::Saved>(&s.recording_notice->first)) {
        gui::Response r = badge(row, ICON_CIRCLE_CHECK, c[pal::kAccentText],
                                texts[txt::kRecordingSaved], c[pal::kText], c[pal::kSubtle]);
        r = row.interact(r.rect, row.next_id(), gui::Sense::Click);
        row.set_pointing_hand(r);
        with_tooltip_text(row, r, saved->path.string());
        // The tooltip names the recording itself, while the click opens the folder that holds it.
        if (r.clicked) open_folder_in_explorer(saved->path.parent_path());
      } else {
        const auto& failed = std::get<cv::recording_status::Failed>(s.recording_notice->first);
        gui::Response r = badge(row, ICON_WARNING, c[pal::kDanger], texts[txt::kRecordingStopped],
                                c[pal::kText], c[pal::kSubtle]);
        r = row.interact(r.rect, row.next_id(), gui::Sense::Click);
        with_tooltip_text(row, r, failed.text);
      }
      context.request_repaint_after(1s);
    }
    // Shows only when the picture sent is narrower than the host's own, such as 1280 of 1920. A
    // sent width of 0 is left out, as it would otherwise pass as narrower than any screen.
    if (s.view.host_status && s.view.host_status->sent_width != 0 &&
        s.view.host_status->sent_width < s.view.host_status->width) {
      gui::Response r = badge(row, ICON_WARNING, c[pal::kAccentText], texts[txt::kSmallerPicture],
                              c[pal::kAccentText], c[pal::kAccentFill]);
      with_tooltip_text(row, r, texts[txt::kNetworkCannotCarry]);
    }
    // Taken before the right-hand group is laid out, so that the group's width is not counted
    // twice in the measure below.
    used_end = row.min_rect().max.x;
  }

  float right_width = 0;
  // In a right-to-left layout the first item added sits outermost: the close or disconnect button
  // at the edge, then full screen, then the technicians. A new control must be added in that
  // order.
  row.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
    right.set_spacing_x(6);
    ButtonSetup setup;
    setup.text = std::string(texts[ended ? txt::kClose : txt::kDisconnect]);
    setup.height = 36;
    setup.font_size = 13;
    setup.kind = ButtonKind::Danger;
    setup.weight = Weight::Semibold;
    // The flag is only ever raised here, so the caller has to start it at false and act on it
    // after the call.
    if (icon_text_button(right, setup).clicked) disconnect = true;
    if (icon_button(right, ICON_FULL_SCREEN,
                    texts[s.full_screen ? txt::kLeaveFullScreen : txt::kFullScreen], 36, false)
            .clicked) {
      // The session's own flag changes first and the window command carries the new value, which
      // keeps the button's label and the request to the window in step.
      s.full_screen = !s.full_screen;
      context.send_command(session_viewport_of(s.number),
                           gui::ViewportCommand::fullscreen(s.full_screen));
    }
    if (inside && !s.view.participants.empty()) technicians_badge(right, s, c, texts);
    right_width = right.min_rect().width();
  });
  // Only a full row is measured. For example, a left group of 600 and a right group of 250 give
  // 862, where the 12 keeps some air between them.
  if (!compact) {
    float measure = (used_end - start) + right_width + 12;
    // A row that no longer fits turns compact in the very next frame.
    if (std::abs(measure - s.toolbar_measure) > 0.5f) context.request_repaint();
    s.toolbar_measure = measure;
  }
}

// Needs at least one participant: k - 1 is unsigned and would wrap around at zero. The toolbar
// calls it only when the list is not empty.
void technicians_badge(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  const Palette& p = palette_for(ui.dark());
  const auto& people = s.view.participants;
  std::string text = people.size() == 1 ? std::string(texts[txt::kOneTechnician])
                                        : fill_placeholders(texts[txt::kNTechnicians], "{}",
                                                            std::to_string(people.size()));
  std::size_t k = std::min<std::size_t>(people.size(), 3);
  // Up to three avatars overlap, each 16 further right than the one before. Three people give an
  // extra of 32, so the text starts at 70, and a width of text + 82 leaves 12 after it.
  float extra = 16.0f * static_cast<float>(k - 1);
  gui::FontSelection font = font_id(13, Weight::Regular);
  float width = gui::text_size(text, font).x + extra + 50;
  gui::Rect rect = ui.allocate({width, 36});
  gui::Response r = ui.interact(rect, ui.next_id(), gui::Sense::Click);
  ui.painter().rect(rect, 18, r.hovered ? c[pal::kHover] : gui::Colour::transparent(),
                    {1, c[pal::kLine]});
  // Runs from the last avatar to the first, so the first person ends up on top. The test reads i
  // before lowering it, which lets an unsigned index stop after 0.
  for (std::size_t i = k; i-- > 0;) {
    gui::Vec2 centre{rect.min.x + 18 + 16.0f * static_cast<float>(i), rect.center().y};
    // A disc in the surface colour, 2 wider all round than the avatar, cuts a visible gap between
    // overlapping avatars.
    ui.painter().circle(centre, 13, c[pal::kSurface]);
    initials_avatar(ui.painter(), gui::Rect::from_center_size(centre, {22, 22}), people[i].name, p,
                    people[i].you);
  }
  ui.painter().text({rect.min.x + 38 + extra, rect.center().y},
                    {gui::Align::Min, gui::Align::Center}, text, font, c[pal::kText]);
  ui.access(button_entry(text, r));
  with_tooltip_text(ui, r, text);
  ui.set_pointing_hand(r);
  gui::Id id = popup_id("tecnicos", s.number);
  if (r.clicked) ui.toggle_popup(id);
  ui.popup_below(id, rect, 220, [&](gui::Ui& popup) { technicians_popup(popup, s, c, texts); });
}

}  // namespace tarvix::desktop::ui
