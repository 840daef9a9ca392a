/*
 * Draws the connection request and the panel of connected technicians, and decides which clicks
 * and keys count as an answer. Both windows are redrawn each frame from what the caller passes and
 * hand back the user's choice as a return value, without acting on it. The request dialog first
 * tells ConsentPresses which guest is on screen, then feeds it each button's press and click, so
 * an answer belongs to the guest it was meant for. That object has to be the same one from frame
 * to frame, because the guard time and the press under way live in it. The time helpers at the
 * middle serve the panel.
 */
#include "desktop/ui/host_dialogs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {

// Runs each frame, but the clock starts just when the leg changes. Restarting it for the same leg
// would keep the guard from ever running out. A press still held from the previous guest is left
// in place; released() discards it because its leg no longer matches.
void ConsentPresses::shown(std::uint64_t leg, Instant now) {
  if (leg_ == leg) return;
  leg_ = leg;
  shown_at_ = now;
}

// The guard is measured from the moment the press begins, not from its release. With the guest
// shown at 0 ms, an accept begun at 500 ms and released at 1000 ms gives nothing, while one begun
// at 800 ms counts. Reject counts at once.
void ConsentPresses::press_began(bool accept, Instant now) {
  bool counts = !accept || now - shown_at_ >= kAcceptGuard;
  // With no guest shown the leg becomes 0 as a filler, and counts is false, so that 0 can't pass
  // for a real guest.
  press_ = Press{leg_.value_or(0), accept, counts && leg_.has_value()};
}

// The press is used up before it is checked, so one press gives at most one answer even when it is
// turned down. It must have begun on the same button, for the leg still shown, and outside the
// guard.
std::optional<bool> ConsentPresses::released(bool accept) {
  if (!press_) return std::nullopt;
  Press p = *press_;
  press_.reset();
  if (!leg_ || p.leg != *leg_ || p.accept != accept || !p.counts) return std::nullopt;
  return accept;
}

// Drops any mouse press under way, so its later release can't give a second answer. The guard is
// checked at the time of the key itself, since there is no earlier press to measure.
std::optional<bool> ConsentPresses::keyed(bool accept, Instant now) {
  press_.reset();
  if (!leg_ || (accept && now - shown_at_ < kAcceptGuard)) return std::nullopt;
  return accept;
}

// Returns 2 on each frame without a valid answer, so the caller keeps drawing until it gets 0 or
// 1. The seconds left are just displayed here; running out of time is not handled in this
// function.
std::uint8_t request_dialog_content(gui::Ui& ui, TextTable t, const Palette& p,
                                    const core::host::Guest& guest, std::uint64_t seconds_left,
                                    ConsentPresses& presses, Instant now) {
  // Must come before the buttons are drawn: a press in this same frame is then tied to this guest
  // and measured against its first appearance.
  presses.shown(guest.leg, now);
  std::uint8_t result = 2;
  gui::Frame frame;
  frame.inner = {32, 32, 26, 26};
  frame.fill = p.bg;
  panel_content(ui, frame, [&](gui::Ui& in) {
    in.set_spacing_y(0);
    in.label(styled_text(t[txt::kTechnicianWantsConnect], 21, Weight::Bold, p.text), true);
    in.add_space(20);
    gui::Frame card;
    card.fill = p.surface;
    card.inner = gui::Margins::same(16);
    card.radius = 12;
    framed_content(card, in, [&](gui::Ui& c) {
      c.scope(gui::Layout::left_to_right(gui::Align::Min), [&](gui::Ui& row) {
        row.set_spacing_x(14);
        initials_avatar(row.painter(), row.allocate({48, 48}), guest.name, p, true);
        row.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
          col.set_spacing_y(3);
          fitted_label(col, guest.name, 17, Weight::Semibold, p.text);
          // A vdev of 0 means there is no device number to show, so the line holds the
          // organisation alone.
          std::string org = guest.vdev != 0 ? fmt::format("{} · {}", guest.org,
                                                          proto::format_device_id(guest.vdev))
                                            : guest.org;
          fitted_label(col, org, 13, Weight::Regular, p.text_muted);
          verified_badge(col, t[txt::kIdentityCheckedTarvix], p);
        });
      });
    });
    in.add_space(20);
    in.label(styled_text(t[txt::kIfAcceptThey], 14, Weight::Regular, p.text_muted), true);
    in.add_space(10);
    in.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
      col.set_spacing_y(10);
      list_row(col, {col.available_size().x, 48}, gui::Layout::left_to_right(gui::Align::Center),
               [&](gui::Ui& row) {
                 row.set_spacing_x(12);
                 // The 12 taken off is the gap set above, so both buttons fill the row exactly:
                 // 400 wide gives (400 - 12) / 2 = 194 each.
                 float width = (row.available_size().x - 12) / 2;
                 for (bool accept : {false, true}) {
                   ButtonSetup b;
                   b.text = std::string(t[accept ? txt::kAccept : txt::kReject]);
                   b.height = 48;
                   b.width = width;
                   b.font_size = 15;
                   b.kind = accept ? ButtonKind::Primary : ButtonKind::Outline;
                   b.weight = Weight::Semibold;
                   gui::Response r = icon_text_button(row, b);
                   // The flag lives in presses because it must last between frames. It lets
                   // press_began run on the first frame of a hold only; calling it on each frame
                   // would move the start forward, and holding accept down from the start would
                   // outlast the guard.
                   bool& was_down = accept ? presses.accept_down : presses.reject_down;
                   if (r.pressed && !was_down) presses.press_began(accept, now);
                   was_down = r.pressed;
                   if (r.clicked) {
                     // A click by mouse needs the press recorded earlier, while a key is judged by
                     // itself. Either may give no answer, and result then stays 2.
                     auto answer =
                         r.by_keyboard ? presses.keyed(accept, now) : presses.released(accept);
                     if (answer) result = *answer ? 1 : 0;
                   }
                 }
               });
      col.label(styled_text_owned(
          fill_placeholders(t[txt::kSecondsLeftAnswer], "{}", std::to_string(seconds_left)), 12,
          Weight::Regular, p.text_muted));
    });
  });
  return result;
}

// Hours appear from 3600 seconds on and don't wrap at a day: 90061 seconds gives "25:01:01".
std::string elapsed_text(std::uint64_t secs) {
  std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h == 0) return fmt::format("{:02}:{:02}", m, s);
  return fmt::format("{}:{:02}:{:02}", h, m, s);
}

// Both parts are cut to within a day before they are added, so the sum can fall below zero or pass
// midnight by less than a day. For 1800 (00:30 UTC) and an offset of -3600 the sum is -1800;
// adding 86400 gives 84600, shown as "23:30".
std::string local_hours_minutes(std::uint64_t unix_secs, std::int64_t utc_offset_secs) {
  std::int64_t local =
      (static_cast<std::int64_t>(unix_secs % 86400) + utc_offset_secs % 86400) % 86400;
  if (local < 0) local += 86400;
  return fmt::format("{:02}:{:02}", local / 3600, local / 60 % 60);
}

namespace {

void pill(gui::Ui& ui, gui::Colour fill, const std::function<void(gui::Ui&)>& content) {
  gui::Frame f;
  f.fill = fill;
  f.inner = {7, 7, 3, 3};
  f.radius = 100;
  framed_content(f, ui, [&](gui::Ui& in) {
    in.scope(gui::Layout::left_to_right(gui::Align::Center), content);
  });
}

}  // namespace

// Returns monostate unless something was clicked in this frame. Nobody is removed here: the caller
// carries out the Kick or KickAll and passes a shorter list later.
PanelResult technicians_panel_content(gui::Ui& ui, TextTable t, const Palette& p,
                                      const BrandPicture& isologo,
                                      std::span<const TechnicianInside> technicians,
                                      std::int64_t utc_offset_secs, std::uint64_t elapsed_secs) {
  PanelResult result;
  gui::PanelSetup band;
  band.side = gui::Side::Top;
  band.exact_size = 40;
  band.frame.fill = p.brand;
  band.frame.inner = {14, 14, 0, 0};
  const gui::Colour white = gui::Colour::rgb(255, 255, 255);
  ui.panel(gui::id_of_name("banda"), band, [&](gui::Ui& in) {
    list_row(in, {in.available_size().x, 40}, gui::Layout::left_to_right(gui::Align::Center),
             [&](gui::Ui& row) {
               row.set_spacing_x(8);
               // The height is fixed at 18 and the width follows the picture's aspect, so the logo
               // isn't stretched.
               gui::Rect at = row.allocate({18 * isologo.aspect, 18});
               row.painter().image(isologo.texture, at);
               row.label(styled_text(t[txt::kSessionProgress], 13, Weight::Semibold, white));
               row.label(styled_text_owned(elapsed_text(elapsed_secs), 12, Weight::Medium, white));
             });
  });
  gui::Frame body;
  body.inner = gui::Margins::same(16);
  body.fill = p.bg;
  panel_content(ui, body, [&](gui::Ui& in) {
    in.set_spacing_y(0);
    in.label(styled_text(t[txt::kConnectedThisComputer], 12, Weight::Semibold, p.text_muted), true);
    in.add_space(10);
    ButtonSetup cut;
    cut.text = std::string(t[txt::kCutConnection]);
    cut.height = 44;
    cut.width = in.available_size().x;
    cut.font_size = 14;
    cut.kind = ButtonKind::Danger;
    cut.weight = Weight::Semibold;
    if (icon_text_button(in, cut).clicked) result = panel_result::KickAll{};
    in.add_space(10);
    scroll_area_content(in, gui::id_of_name("tecnicos-dentro"), 0, [&](gui::Ui& area) {
      card_list<TechnicianInside>(
          area, technicians, p, [&](gui::Ui& c, const TechnicianInside& who) {
            c.scope(gui::Layout::left_to_right(gui::Align::Min), [&](gui::Ui& row) {
              row.set_spacing_x(10);
              initials_avatar(row.painter(), row.allocate({32, 32}), who.guest.name, p, true);
              // The label names the technician, but the result carries the leg, which tells apart
              // two people with the same name.
              std::string kick = fill_placeholders(t[txt::kThrowOut], "{}", who.guest.name);
              if (icon_button(row, ICON_CLOSE, kick, 32, false).clicked)
                result = panel_result::Kick{who.guest.leg};
              row.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
                col.set_spacing_y(1);
                fitted_label(col, who.guest.name, 13, Weight::Semibold, p.text);
                std::string since = fmt::format(" · {} {}", t[txt::kSince],
                                                local_hours_minutes(who.since, utc_offset_secs));
                col.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& line) {
                  // No gap between the two labels, because the " · " that parts them is already
                  // inside the time text and is measured with it.
                  line.set_spacing_x(0);
                  // The time of entry always shows: the organisation takes what it leaves.
                  float since_w = gui::text_size(since, font_id(11, Weight::Regular)).x;
                  fitted_label(line, who.guest.org, 11, Weight::Regular, p.text_muted,
                               std::max(24.0f, line.available_size().x - since_w));
                  line.label(
                      styled_text_owned(std::move(since), 11, Weight::Regular, p.text_muted));
                });
                // Leaving here also skips the gap, so a row without badges stays compact.
                if (!who.guest.recording && !who.guest.sound) return;
                col.add_space(3);
                col.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& badges) {
                  badges.set_spacing_x(5);
                  if (who.guest.recording)
                    pill(badges, p.error_soft, [&](gui::Ui& b) {
                      b.set_spacing_x(5);
                      gui::Rect dot = b.allocate({7, 7});
                      b.painter().circle(dot.center(), 3.5f, p.error);
                      b.label(styled_text(t[txt::kRecording], 11, Weight::Semibold, p.error_text));
                    });
                  if (who.guest.sound)
                    pill(badges, p.accent_soft, [&](gui::Ui& b) {
                      b.set_spacing_x(4);
                      paint_svg_icon(b.painter(), b.allocate({12, 12}), ICON_SPEAKER_ON,
                                     p.accent_text, 1.4f);
                      b.label(
                          styled_text(t[txt::kHearsSound], 11, Weight::Semibold, p.accent_text));
                    });
                });
              });
            });
          });
    });
  });
  return result;
}

}  // namespace tarvix::desktop::ui
