// The toolbar's monitor selector and the popups under its buttons: the Mac keyboard, the
// clipboard, picture quality with the live figures, the restart confirmation and the list of
// technicians.
#include <fmt/format.h>

#include <cmath>

#include "desktop/ui/brand.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/widgets.hpp"

namespace tarvix::desktop::ui {

namespace cv = core::viewer;

namespace {

void description(gui::Ui& ui, std::string_view text, const SessionPalette& c) {
  ui.label(styled_text(text, 11.5f, Weight::Regular, c[pal::kWeak]), true);
}

}  // namespace

// The size is the smaller of the host's screen and the picture it sends, taken per axis: a
// 2560×1440 screen sent as 1920×1080 reads 1920×1080, and a picture sent larger than the screen
// reads as the screen's own size. Without a status the size stays empty.
std::string statistics_text(const std::optional<proto::HostStatus>& status, float fps, float kbps,
                            TextTable texts) {
  std::string size;
  if (status) {
    // A side of 0 counts as 1, for the width here and the height below, so the text never shows a
    // 0.
    auto w = std::min(std::max<std::uint32_t>(status->width, 1),
                      std::max<std::uint32_t>(status->sent_width, 1));
    auto h = std::min(std::max<std::uint32_t>(status->height, 1),
                      std::max<std::uint32_t>(status->sent_height, 1));
    size = fmt::format("{}×{}", w, h);
  }
  // Rounded before formatting because {:.0f} alone takes an exact half to the even digit: 12.5
  // would print as 12, here it prints as 13.
  return fmt::format("{} · {:.0f} {} · {:.0f} kbit/s", size, std::round(fps),
                     texts[txt::kPicturesPerSecond], std::round(kbps));
}

void monitor_menu(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  ui.set_spacing_x(2);
  gui::Rect icon = ui.allocate({28, 28});
  paint_svg_icon(ui.painter(), gui::Rect::from_center_size(icon.center(), {16, 16}), ICON_MONITOR,
                 c[pal::kWeak], 1.6f);
  for (std::size_t i = 0; i < s.view.monitors.size(); ++i) {
    const proto::Monitor& m = s.view.monitors[i];
    gui::Rect cell = ui.allocate({32, 28});
    gui::Response r = ui.interact(cell, ui.next_id(), gui::Sense::Click);
    // Comes from the view that take_session_state fills, so the highlight moves once the session
    // state names the new monitor, not at the click.
    bool shown = i == s.view.current_monitor;
    // Indexes count from 0, the buttons from 1: index 0 is drawn and announced as "1".
    std::string number = std::to_string(i + 1);
    if (shown) {
      ui.painter().rect(cell, 6, c[pal::kSurface], {1, c[pal::kLine]});
      ui.painter().text(cell.center(), {gui::Align::Center, gui::Align::Center}, number,
                        font_id(13, Weight::Bold), c[pal::kAccentText]);
    } else {
      if (r.hovered) ui.painter().rect(cell, 6, c[pal::kHover]);
      ui.painter().text(cell.center(), {gui::Align::Center, gui::Align::Center}, number,
                        font_id(13, Weight::Semibold), c[pal::kWeak]);
    }
    with_tooltip_text(ui, r, fmt::format("{} · {}×{}", m.name, m.width, m.height));
    gui::AccessEntry e = button_entry(fmt::format("{} {}", texts[txt::kMonitor], number), r);
    e.checked = shown;
    ui.access(std::move(e));
    ui.set_pointing_hand(r);
    // A click on the shown monitor sends nothing. The choice is also kept in the config, because
    // reconnect_session starts the next viewer from it.
    if (r.clicked && !shown) {
      auto index = static_cast<std::uint32_t>(i);
      s.config.monitor = index;
      cv::send_to_host(s.viewer, proto::to_host::Monitor{index});
    }
  }
}

// The box works on a copy and s.ctrl_as_cmd keeps its old value, so the caller has to apply the
// change. Keys held at that moment went out under the old mapping and have to be released under
// it: a left Ctrl sent as 91 would otherwise be released as 162, and 91 would stay down on the
// Mac.
bool mac_keyboard_popup(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  bool copy = s.ctrl_as_cmd;
  ui.check_box(copy, styled_text(texts[txt::kCtrlArrivesCmd], 13, Weight::Regular, c[pal::kText]));
  description(ui, texts[txt::kMacShortcutsUse], c);
  return copy != s.ctrl_as_cmd;
}

// The box writes straight into s.share_clipboard. Both directions test that field for each text,
// so a change counts from the next text on and needs no message to the host.
void clipboard_popup(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  ui.check_box(s.share_clipboard,
               styled_text(texts[txt::kShareClipboard], 13, Weight::Regular, c[pal::kText]));
  description(ui, texts[txt::kWhatCopyHere], c);
}

void quality_popup(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  gui::Response r = ui.check_box(s.lossless_colour, styled_text(texts[txt::kLosslessColour4], 13,
                                                                Weight::Regular, c[pal::kText]));
  description(ui, texts[txt::kColouredTextLooks], c);
  // This runs on every frame while the popup is open, so the message is tied to the change. The
  // config gets the value too, for a later reconnect; the two empty fields of Video carry no
  // value.
  if (r.changed) {
    s.config.i444 = s.lossless_colour;
    cv::send_to_host(s.viewer,
                     proto::to_host::Video{std::nullopt, s.lossless_colour, std::nullopt});
  }
  ui.separator();
  ui.label(styled_text_owned(statistics_text(s.view.host_status, s.view.fps, s.view.kbps, texts),
                             12, Weight::Regular, c[pal::kWeak]));
  // The delay is optional; until there is one, the line is left out instead of showing 0.
  if (s.view.delay_ms)
    ui.label(styled_text_owned(
        fmt::format("{}: {:.0f} ms", texts[txt::kDelay], std::round(*s.view.delay_ms)), 12,
        Weight::Regular, c[pal::kWeak]));
}

// Both buttons make it return true, but only Restart sends anything to the host.
bool restart_popup(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  const Palette& p = palette_for(ui.dark());
  ui.set_spacing_y(0);
  ui.label(styled_text(texts[txt::kRestartComputerQuestion], 15, Weight::Bold, c[pal::kText]));
  ui.add_space(4);
  // Only a host reported as Windows gets the Windows text; every other platform gets the general
  // one.
  ui.label(
      styled_text(
          texts[s.view.host_is_windows ? txt::kWindowsWarnWhoever : txt::kComputerRestartRight],
          12.5f, Weight::Regular, c[pal::kWeak]),
      true);
  if (s.view.unlock_after_restart) {
    ui.add_space(6);
    ui.scope(gui::Layout::left_to_right(), [&](gui::Ui& row) { filevault_notice(row, p, texts); });
  }
  ui.add_space(8);
  bool close = false;
  ui.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
    row.set_spacing_x(8);
    // One setup serves both buttons: height, font size and weight carry over, and only text and
    // kind are set again for the second.
    ButtonSetup setup;
    setup.height = 36;
    setup.font_size = 13;
    setup.weight = Weight::Semibold;
    setup.text = std::string(texts[txt::kCancel]);
    setup.kind = ButtonKind::Outline;
    if (icon_text_button(row, setup).clicked) close = true;
    setup.text = std::string(texts[txt::kRestart]);
    setup.kind = ButtonKind::Primary;
    // The popup closes without waiting for a reply. A refusal comes later, when take_session_state
    // turns it into s.reply_notice.
    if (icon_text_button(row, setup).clicked) {
      close = true;
      cv::send_to_host(s.viewer, proto::to_host::Restart{});
    }
  });
  return close;
}

void technicians_popup(gui::Ui& ui, SessionWindow& s, const SessionPalette& c, TextTable texts) {
  const Palette& p = palette_for(ui.dark());
  (void)c;
  for (const proto::Participant& person : s.view.participants) {
    ui.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
      row.set_spacing_x(10);
      gui::Rect avatar = row.allocate({28, 28});
      initials_avatar(row.painter(), avatar, person.name, p, person.you);
      name_and_detail(row, SessionPerson{person.name, person.org, person.you}, texts[txt::kYou], p);
    });
  }
}

}  // namespace tarvix::desktop::ui
