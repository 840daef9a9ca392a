/*
 * Draws the home screen in three parts: the side panel with this computer's number and the field
 * for reaching another one, the header with settings and account, and the tabbed list of
 * computers. They all read and change the same MainWindow on every frame and keep no state of
 * their own. A click changes that window state directly, and a repaint is requested where
 * something already drawn in the frame has become out of date. Starting a connection, signing in
 * and drawing the rows are left to functions of other parts of the window.
 */
#include "desktop/ui/home.hpp"

#include "desktop/ui/technician.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/gui/browser.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/hosting.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {
namespace {

using Clock = std::chrono::steady_clock;
// Stands in the place of the number until the computer has one, drawn at the same size so that the
// card does not jump.
constexpr std::string_view kNoNumber = "··· ··· ···";

ButtonSetup plain_button(std::string_view text, float height, float font_size, ButtonKind kind,
                        Weight weight) {
  ButtonSetup b;
  b.text = std::string(text);
  b.height = height;
  b.font_size = font_size;
  b.kind = kind;
  b.weight = weight;
  return b;
}

void number_card(MainWindow& w, gui::Ui& ui, const Palette& p, TextTable t) {
  gui::Frame card;
  card.fill = p.surface;
  card.inner = gui::Margins::same(24);
  card.radius = 12;
  framed_content(card, ui, [&](gui::Ui& in) {
    in.set_spacing_y(10);
    in.label(styled_text(t[txt::kThisComputersNumber], 13, Weight::Semibold, p.text_muted));
    if (w.own_number)
      in.label(styled_text_owned(proto::format_device_id(*w.own_number), 40, Weight::Bold, p.text));
    else
      in.label(styled_text(kNoNumber, 40, Weight::Bold, p.border_strong));
    if (w.capture_available)
      in.label(styled_text(t[txt::kReadOutTechnician], 13, Weight::Regular, p.text_muted), true);
    in.add_space(6);
    list_row(in, {in.available_size().x, 34}, gui::Layout::left_to_right(gui::Align::Center),
             [&](gui::Ui& row) {
               row.set_spacing_x(10);
               // There is no timer to reset the label: each frame compares the clock with
               // copied_until.
               bool copied = Clock::now() < w.copied_until;
               ButtonSetup copy = plain_button(t[copied ? txt::kCopied : txt::kCopy], 34, 13,
                                               ButtonKind::Outline, Weight::Regular);
               copy.icon = Icon(ICON_COPY);
               copy.enabled = w.own_number.has_value();
               // The number is tested again beside the click, since it is dereferenced on the next
               // line.
               if (icon_text_button(row, copy).clicked && w.own_number) {
                 row.context().set_clipboard_text(proto::format_device_id(*w.own_number));
                 w.copied_until = Clock::now() + std::chrono::milliseconds(1500);
                 // The label of this frame was chosen before the click, so one repaint shows the
                 // copied text now. The second comes at 1600 ms, just after the 1500 ms have run
                 // out, and brings the normal label back even if nobody touches the window.
                 row.context().request_repaint();
                 row.context().request_repaint_after(std::chrono::milliseconds(1600));
               }
               // The first condition that holds decides: a required update hides the connection
               // state, and a missing connection hides readiness. What remains is a computer that
               // is online but cannot be captured, which keeps this text and the grey dot.
               TextId text = txt::kThisComputerOnly;
               gui::Colour dot = p.border_strong;
               if (w.update_required) {
                 text = txt::kThisVersionTarvix;
                 dot = p.danger;
               } else if (!w.online) {
                 text = txt::kConnectingServer;
               } else if (w.capture_available) {
                 text = txt::kReadyReceiveHelp;
                 dot = p.focus;
               }
               status_dot(row, 8, dot);
               fitted_label(row, std::string(t[text]), 13, Weight::Regular, p.text);
             });
  });
}

void ask_to_connect(MainWindow& w) {
  if (auto number = proto::parse_device_id(w.number_field)) {
    connect_to_number(w, *number);
    // An empty link_message after the call counts as success and empties the field. Otherwise the
    // typed number stays, so that it can be corrected or tried again.
    if (w.link_message.empty()) w.number_field.clear();
  } else {
    // Stored as a text id and looked up when it is drawn, so the message follows the text table of
    // the moment.
    w.link_message = ShownText::entry(txt::kNumberNotValid);
  }
}

void permissions_box(MainWindow& w, gui::Ui& ui, const Palette& p, TextTable t) {
  ui.add_space(20);
  // Once hosting has run for more than a second with permissions still missing, it is stopped and
  // the box is left out of this frame. A mock-up skips this and keeps the box on screen.
  if (!w.mock_up() && Clock::now() - w.hosting_started_at > std::chrono::seconds(1)) {
    stop_hosting(w);
    return;
  }
  // Makes sure that a later frame repeats the check above without any input. A box drawn 0.5 s
  // after the start is looked at again by about 2.5 s, when the second has passed.
  ui.context().request_repaint_after(std::chrono::seconds(2));
  gui::Frame box;
  box.fill = p.surface;
  box.inner = gui::Margins::same(18);
  box.radius = 12;
  framed_content(box, ui, [&](gui::Ui& in) {
    in.set_spacing_y(8);
    in.label(styled_text(t[txt::kControlled], 14, Weight::Semibold, p.text));
    in.label(styled_text(t[txt::kMacOSAsksSwitch], 12.5f, Weight::Regular, p.text_muted), true);
    for (std::uint8_t code : w.missing_permissions) {
      in.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
        row.set_spacing_x(8);
        status_dot(row, 8, p.danger);
        // Code 0 is screen recording; any other code is shown as accessibility.
        row.label(styled_text(t[code == 0 ? txt::kScreenRecording : txt::kAccessibility], 13,
                              Weight::Regular, p.text));
        // Nothing to open on this system.
        icon_text_button(row, plain_button(t[txt::kOpenSettings], 30, 13, ButtonKind::AccentOutline,
                                           Weight::Semibold));
      });
    }
    in.label(styled_text(t[txt::kIfMacOSAsks], 11.5f, Weight::Regular, p.text_muted), true);
  });
}

void download_notice(MainWindow& w, gui::Ui& ui, const Palette& p, TextTable t) {
  // A required update uses its own address and ignores the one of an optional newer version. With
  // no address there is nothing to open, so the whole notice is left out.
  std::string address = w.update_required ? w.download_url : w.newer_version_url.value_or("");
  if (address.empty()) return;
  ui.add_space(20);
  gui::Frame box;
  box.fill = p.surface;
  box.inner = gui::Margins::same(14);
  box.radius = 12;
  framed_content(box, ui, [&](gui::Ui& in) {
    in.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
      row.set_spacing_x(12);
      if (icon_text_button(row, plain_button(t[txt::kDownload], 32, 13, ButtonKind::AccentOutline,
                                             Weight::Semibold))
              .clicked) {
        // The address is checked at the click, right before it goes to the browser. A refused one
        // is only written to the log, and the notice stays as it is.
        if (!download_address_allowed(address)) {
          core::log_line(
              fmt::format("dirección de descarga que no es https: no se abre: {}", address));
        } else if (auto opened = gui::open_address(address); !opened) {
          core::log_line(fmt::format("no se puede abrir la descarga: {}", opened.error()));
        }
      }
      row.label(
          styled_text(t[w.update_required ? txt::kThisVersionTarvix : txt::kThereNewVersionTarvix],
                      13, Weight::Regular, p.text),
          true);
    });
  });
}

}  // namespace

bool download_address_allowed(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (address.size() <= scheme.size()) return false;
  // The size check above guarantees that these positions exist. The cast is needed because
  // std::tolower is undefined for negative values other than EOF.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
  // No blanks or control characters: the browser gets one plain address.
  return std::none_of(address.begin(), address.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

void home_side_panel(MainWindow& w, gui::Ui& ui, const Palette& p) {
  TextTable t = w.texts();
  ui.set_spacing_y(0);
  number_card(w, ui, p, t);
  ui.add_space(24);
  ui.label(styled_text(t[txt::kConnectAnotherComputer], 13, Weight::Semibold, p.text));
  ui.add_space(10);
  // The button and the Enter key set one flag, so a frame makes at most one attempt. It runs after
  // the row, because a change in the field clears link_message and would otherwise wipe out the
  // message of a new attempt.
  bool connect = false;
  list_row(ui, {ui.available_size().x, 44}, gui::Layout::left_to_right(gui::Align::Center),
           [&](gui::Ui& row) {
             row.set_spacing_x(8);
             ButtonSetup b =
                 plain_button(t[txt::kConnect], 44, 14, ButtonKind::Primary, Weight::Semibold);
             b.padding = 20;
             if (icon_text_button(row, b).clicked) connect = true;
             gui::Response field =
                 text_field(row, w.number_field, t[txt::kNineDigitNumber], 44, 15, false);
             if (field.changed) w.link_message.clear();
             if (field.submitted) connect = true;
           });
  if (connect) {
    ask_to_connect(w);
    // The field was drawn before the attempt could empty it, so another frame is needed to show it
    // as it is now.
    ui.context().request_repaint();
  }
  if (!w.link_message.empty()) {
    ui.add_space(8);
    ui.label(styled_text_owned(w.link_message.in(t), 13, Weight::Medium, p.danger), true);
  }
  if (!w.missing_permissions.empty()) permissions_box(w, ui, p, t);
  home_cards(w, ui, p);
  download_notice(w, ui, p, t);
}

void header_controls(MainWindow& w, gui::Ui& ui, const Palette& p) {
  TextTable t = w.texts();
  ui.set_spacing_x(12);
  // Right to left: the settings button is the rightmost.
  settings_popup(w, ui, icon_button(ui, ICON_GEAR, t[txt::kSettings], 36, true));
  // With a user the chip is drawn, and without a token the sign-in button. A token whose user is
  // not known gives neither.
  if (w.user) {
    const core::User& u = *w.user;
    gui::FontSelection name_font{13, "semibold"};
    gui::FontSelection org_font = font_id(11, Weight::Regular);
    float wide = std::max(gui::text_size(u.name, name_font).x, gui::text_size(u.org, org_font).x);
    // The text counts for at most 240. The other 58 are 6 before the avatar, 28 for it, 10 up to
    // the text and 14 after it.
    gui::Vec2 size{std::min(wide, 240.0f) + 58, 40};
    gui::Response chip = ui.allocate_response(size, gui::Sense::Click);
    if (chip.hovered) ui.painter().rect(chip.rect, 8, p.hover);
    if (chip.has_focus) focus_ring(ui.painter(), chip.rect, p);
    gui::Rect avatar =
        gui::Rect::from_min_size({chip.rect.min.x + 6, chip.rect.center().y - 14}, {28, 28});
    initials_avatar(ui.painter(), avatar, u.name, p, false);
    float x = avatar.max.x + 10;
    float name_h = gui::text_size(u.name, name_font).y, org_h = gui::text_size(u.org, org_font).y;
    // Centres the name and the organisation as one block: heights of 16 and 14 start 15 above the
    // middle of the chip.
    float top = chip.rect.center().y - (name_h + org_h) / 2;
    paint_text(ui.painter(), {x, top}, {}, u.name, name_font, p.text);
    paint_text(ui.painter(), {x, top + name_h}, {}, u.org, org_font, p.text_muted);
    // The chip is painted by hand, so its name and role have to be reported for screen readers
    // here.
    gui::AccessEntry e = button_entry(u.name, chip);
    e.value = u.org;
    ui.access(std::move(e));
    account_popup(w, ui, chip);
  } else if (!w.session_token) {
    if (icon_text_button(
            ui, plain_button(t[txt::kSignIn], 36, 13, ButtonKind::Outline, Weight::Semibold))
            .clicked)
      open_sign_in(w);
  }
}

void list_area(MainWindow& w, gui::Ui& ui, const Palette& p) {
  TextTable t = w.texts();
  ui.set_spacing_y(0);
  gui::Frame bar;
  bar.fill = p.surface;
  bar.radius = 10;
  bar.inner = gui::Margins::same(4);
  framed_content(bar, ui, [&](gui::Ui& in) {
    in.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
      row.set_spacing_x(4);
      // The position is the value kept in list_tab, and the tests below rely on it: 0 shows all
      // known computers, 1 the favourites and 2 the company's.
      const TextId tab_texts[] = {txt::kRecent, txt::kFavourites, txt::kComputers};
      for (std::uint8_t tab = 0; tab < 3; ++tab) {
        bool selected = w.list_tab == tab;
        gui::FontSelection font = font_id(13, selected ? Weight::Semibold : Weight::Medium);
        std::string_view label = t[tab_texts[tab]];
        gui::Vec2 size{gui::text_size(label, font).x + 28, 32};
        gui::Response r = row.allocate_response(size, gui::Sense::Click);
        if (selected) {
          // Painted before the tab's own fill and one unit lower, so only its bottom edge shows,
          // as a shadow.
          gui::Rect shadow{{r.rect.min.x, r.rect.min.y + 1}, {r.rect.max.x, r.rect.max.y + 1}};
          row.painter().rect(shadow, 7, gui::Colour{0, 0, 0, 26});
          row.painter().rect(r.rect, 7, p.bg);
        } else if (r.hovered) {
          row.painter().rect(r.rect, 7, p.hover);
        }
        if (r.has_focus) focus_ring(row.painter(), r.rect, p);
        paint_text(row.painter(), r.rect.center(), {gui::Align::Center, gui::Align::Center}, label,
                   font, selected ? p.text : p.text_muted);
        gui::AccessEntry e = button_entry(label, r);
        e.checked = selected;
        row.access(std::move(e));
        row.set_pointing_hand(r);
        if (r.clicked) {
          w.list_tab = tab;
          // A rename in progress belongs to a row of the tab being left, so it is dropped.
          w.renaming.reset();
          // Tabs already drawn in this frame still show the old selection, while the list below
          // follows the new one at once.
          row.context().request_repaint();
        }
      }
    });
  });
  ui.add_space(14);
  if (w.list_tab == 2) {
    computers_tab(w, ui, p);
    return;
  }
  // Copies, not pointers, so the rows stay valid even if drawing them changes the known computers
  // in w.
  std::vector<Known> rows;
  for (const Known& k : w.store.known)
    if (w.list_tab == 0 || k.favourite) rows.push_back(k);
  if (rows.empty()) {
    ui.add_space(6);
    ui.label(styled_text(t[w.list_tab == 0 ? txt::kComputersConnectAppear : txt::kStarComputerKeep],
                         13, Weight::Regular, p.text_muted),
             true);
    return;
  }
  scroll_area_content(ui, gui::id_of_name("conocidos"), 0, [&](gui::Ui& area) {
    known_computer_rows(area, rows, w, unix_now_secs());
    // Leaves some room under the last row at the end of the scroll.
    area.add_space(16);
  });
}

}  // namespace tarvix::desktop::ui
