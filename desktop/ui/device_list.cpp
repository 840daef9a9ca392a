/*
 * Decides when to ask the server for the computers, keeps its answer and draws it as a searchable
 * list. The caller asks device_list_due, marks the request when it starts and applies the answer
 * when it ends; these steps and the tab's body share one DeviceListState. On each frame the body
 * shows a message for the signed-out, loading, empty or no-match case, or else groups the kept
 * devices and draws them row by row. A chosen row passes its id up through the sections and leaves
 * as a Connect action, which the caller must carry out.
 */
#include "desktop/ui/device_list.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/files/names.hpp"
#include "desktop/gui/overlay.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/code_texts.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/widgets.hpp"
#include "os/utf.hpp"
#include "proto/invitation.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop::ui {
namespace {

using gui::Colour;
using gui::Rect;
using gui::Vec2;

// Two missing groups count as equal, but a missing group differs from one with an empty name.
bool same_group(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Number of the local calendar day, counted from the Unix epoch. Plain division rounds towards
// zero and would put the day before the epoch into day 0, so negative times are rounded down
// instead: -1 gives -((1 + 86399) / 86400) = -1, and -86401 gives -2.
std::int64_t local_day(std::int64_t secs, std::int64_t offset) {
  std::int64_t t = secs + offset;
  return t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
}

void state_message(gui::Ui& ui, std::string_view text, const Palette& p) {
  ui.add_space(6);
  ui.label(styled_text(text, 13, Weight::Regular, p.text_muted), true);
}

ButtonSetup plain(std::string_view text, ButtonKind kind, bool enabled) {
  ButtonSetup b;
  b.text = std::string(text);
  b.height = 34;
  b.font_size = 13;
  b.kind = kind;
  b.weight = Weight::Semibold;
  b.enabled = enabled;
  return b;
}

void search_field(gui::Ui& ui, std::string& search, TextTable t, const Palette& p) {
  // The 12 left free at the right matches the margin that device_rows leaves, so the box and the
  // rows end at the same edge.
  Rect rect = ui.allocate({ui.available_size().x - 12, 38});
  gui::Response box = ui.interact(rect, ui.next_id(), gui::Sense::Hover);
  float mid = rect.center().y;
  paint_svg_icon(ui.painter(), Rect::from_center_size({rect.min.x + 20, mid}, {16, 16}),
                 ICON_SEARCH, p.text_muted, 1.6f);
  Rect edit{{rect.min.x + 36, mid - 11}, {rect.max.x - 12, mid + 11}};
  gui::TextEditSetup setup;
  setup.hint = std::string(t[txt::kSearchNameGroup]);
  setup.font = font_id(14, Weight::Regular);
  setup.text_colour = p.text;
  setup.hint_colour = p.text_muted;
  // Equals the width of edit: the box is already 12 narrower than the space, and edit loses 36 on
  // its left and 12 on its right.
  setup.desired_width = ui.available_size().x - 60;
  // A click anywhere in the box puts the cursor in the search.
  setup.take_focus = gui::clicked_on(box) && !edit.contains(ui.pointer());
  // The edit runs before the outline is drawn, because the outline's colour and width depend on
  // the focus it reports.
  gui::Response r = ui.text_edit(edit, search, setup);
  gui::Stroke outline = r.has_focus ? gui::Stroke{1.5f, p.focus} : gui::Stroke{1, p.border_strong};
  ui.painter().rect(rect, 8, Colour::transparent(), outline, gui::StrokeKind::Inside);
  ui.add_space(12);
}

void inside_pill(gui::Ui& ui, const core::Device& d, TextTable t, const Palette& p) {
  // At most three avatars are drawn; the tooltip below names everyone who is inside.
  std::size_t k = std::min<std::size_t>(d.inside.size(), 3);
  gui::FontSelection font = font_id(12, Weight::Regular);
  float label_w = gui::text_size(t[txt::kInside], font).x;
  float fk = static_cast<float>(k);
  // The width adds up from 3 before the avatars, 16 for each one, 10 before the label, the label
  // itself and 8 after it. With two avatars that is the label plus 53.
  gui::Response pill = ui.allocate_response({label_w + 16 * fk + 21, 26}, gui::Sense::Hover);
  const gui::Painter& painter = ui.painter();
  Rect r = pill.rect;
  painter.rect(r, 13, p.surface);
  for (std::size_t i = 0; i < k; ++i) {
    Rect avatar = Rect::from_min_size({r.min.x + 3 + 16 * static_cast<float>(i), r.center().y - 10},
                                      {20, 20});
    // The avatars are 20 wide but only 16 apart, so they overlap by 4. This slightly larger disc
    // in the pill's own colour leaves a thin ring between neighbours.
    painter.circle(avatar.center(), 10.5f, p.surface);
    initials_avatar(painter, avatar, d.inside[i], p, false);
  }
  painter.text({r.min.x + 3 + 16 * fk + 10, r.center().y}, {gui::Align::Min, gui::Align::Center},
               t[txt::kInside], font, p.text_muted);
  with_tooltip_text(ui, pill, inside_names_text(t, d.inside));
}

// One computer; true when it was chosen.
bool device_row(gui::Ui& ui, const core::Device& d, TextTable t, const Palette& p,
                std::uint64_t fetched_at, std::uint64_t now, std::int64_t offset) {
  Rect rect = ui.allocate({ui.available_size().x, 50});
  // The row takes no click of its own, so that its Connect button keeps every click.
  gui::Response row = ui.interact(rect, ui.next_id(), gui::Sense::Hover);
  std::string name = device_display_name(d);
  std::string status = device_status_text(t, d, fetched_at, now, offset);
  // Only the row's own frame is skipped when it is out of view. The rest still runs, so the
  // accessibility entry is reported for rows that are scrolled away too.
  if (ui.is_visible(rect))
    ui.painter().rect(rect, 10, row.hovered ? p.surface : Colour::transparent(), {1, p.border},
                      gui::StrokeKind::Inside);
  gui::AccessEntry entry;
  entry.role = gui::AccessRole::Group;
  entry.label = name;
  entry.value = status;
  entry.rect = rect;
  entry.hovered = row.hovered;
  ui.access(std::move(entry));

  bool chosen = false;
  bool over_button = false;
  Rect inner{{rect.min.x + 12, rect.min.y + 8}, {rect.max.x - 10, rect.max.y - 8}};
  gui::Ui content = ui.child(inner, gui::Layout::left_to_right(gui::Align::Center));
  content.set_spacing_x(12);
  Rect tile = content.allocate({32, 32});
  content.painter().rect(tile, 8, row.hovered ? p.bg : p.surface);
  paint_svg_icon(content.painter(), Rect::from_center_size(tile.center(), {17, 17}), ICON_SERVERS,
                 p.text_muted, 1.6f);
  // Laid out from the right: the button comes first and takes the edge, then the pill, and the
  // name and status get the width that remains. Changing the order of these calls moves the
  // pieces.
  content.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
    right.set_spacing_x(8);
    gui::Response connect =
        icon_text_button(right, plain(t[txt::kConnect], ButtonKind::AccentOutline, d.online));
    // Remembered for the checks after the layout, where the row must not react to a pointer that
    // is over its button.
    over_button = connect.hovered;
    if (connect.clicked) chosen = true;
    if (!d.online) with_tooltip_text(right, connect, t[txt::kComputerNotConnected]);
    if (!d.inside.empty()) inside_pill(right, d, t, p);
    right.scope(gui::Layout::top_down(), [&](gui::Ui& column) {
      column.set_spacing_y(2);
      fitted_label(column, name, 14, Weight::Semibold, d.online ? p.text : p.text_muted);
      column.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& line) {
        line.set_spacing_x(6);
        status_dot(line, 7, d.online ? p.focus : p.border_strong);
        fitted_label(line, fmt::format("{} · {}", status, proto::format_device_id(d.id)), 12,
                     Weight::Regular, p.text_muted);
      });
    });
  });
  if (d.version && !over_button) with_tooltip_text(ui, row, fmt::format("Tarvix {}", *d.version));
  // A double click on the row does the same as the button, under the same condition that the
  // computer is online. Over the button it is ignored, since the button has already handled the
  // click.
  if (d.online && !over_button && gui::double_clicked(row)) chosen = true;
  return chosen;
}

std::optional<std::uint32_t> device_rows(gui::Ui& ui, const std::vector<DeviceSection>& sections,
                                         TextTable t, const Palette& p, std::uint64_t fetched_at,
                                         std::uint64_t now, std::int64_t offset) {
  std::optional<std::uint32_t> chosen;
  Rect avail = ui.available_rect();
  // The rows go into a child narrowed by 12, so the parent has to be told afterwards how much
  // space they took; advance_past does that below.
  gui::Ui column =
      ui.child(Rect{avail.min, {avail.max.x - 12, avail.max.y}}, gui::Layout::top_down());
  column.set_spacing_y(0);
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const DeviceSection& section = sections[s];
    if (s > 0) column.add_space(14);
    column.add_space(2);
    // Counts only the devices that the search kept, as does the total beside it, so the header
    // describes what is listed under it.
    std::size_t online =
        static_cast<std::size_t>(std::count_if(section.devices.begin(), section.devices.end(),
                                               [](const core::Device* d) { return d->online; }));
    column.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& header) {
      // The conditional yields a string of its own, and binding it to a const reference keeps it
      // alive to the end of the lambda, so the view passed to the label stays valid.
      const std::string& group = *section.group ? **section.group : std::string();
      header.label(styled_text(*section.group ? std::string_view(group) : t[txt::kNoGroup], 13,
                               Weight::Bold, p.text));
      header.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
        right.add_space(2);
        right.label(styled_text_owned(computer_count_text(t, section.devices.size(), online), 12,
                                      Weight::Regular, p.text_muted));
      });
    });
    column.add_space(6);
    for (const core::Device* d : section.devices) {
      // The loop goes on after a choice so that the remaining rows are still drawn. If several
      // rows reported one in the same frame, the last would win.
      if (device_row(column, *d, t, p, fetched_at, now, offset)) chosen = d->id;
      column.add_space(6);
    }
  }
  column.add_space(10);
  ui.advance_past(column.min_rect());
  return chosen;
}

}  // namespace

// The sections hold pointers into devices, for the group as well as for the computers, so that
// storage must outlive the result and stay unchanged while it is used.
std::vector<DeviceSection> group_devices(std::string_view search,
                                         std::span<const core::Device> devices) {
  std::string query = core::files::unicode_lower(proto::trim_white_space(search));
  std::string digits;
  std::size_t solid = 0;  // characters that are not white space
  for (char32_t c : os::utf8_to_utf32(query)) {
    if (!proto::is_unicode_white_space(c)) ++solid;
    if (c >= U'0' && c <= U'9') digits += static_cast<char>(c);
  }
  // True when the query is made of digits and white space alone. "456 78" gives the digits 45678
  // with solid at 5, and so finds the computer 123456789; "pc 12" has solid at 4 against two
  // digits and is matched as text only.
  bool number_query = !digits.empty() && solid == digits.size();
  auto keep = [&](const core::Device& d) {
    if (query.empty()) return true;
    if (core::files::unicode_lower(d.name).find(query) != std::string::npos) return true;
    if (d.group && core::files::unicode_lower(*d.group).find(query) != std::string::npos)
      return true;
    return number_query && std::to_string(d.id).find(digits) != std::string::npos;
  };
  std::vector<DeviceSection> sections;
  for (const core::Device& d : devices) {
    if (!keep(d)) continue;
    // Compares with the last section only, so the server's order is kept: groups A, B, A give
    // three sections, not two.
    if (sections.empty() || !same_group(*sections.back().group, d.group))
      sections.push_back({&d.group, {}});
    sections.back().devices.push_back(&d);
  }
  return sections;
}

bool device_list_due(const DeviceListState& state, std::chrono::steady_clock::time_point now,
                     bool signed_in, bool mock_up, bool has_token) {
  // The fetching flag keeps a second request from starting while one runs, however long it takes.
  if (!signed_in || mock_up || state.fetching || !has_token) return false;
  if (!state.last_request) return true;
  // The cast drops fractions, so 9.9 s counts as 9 and the list is not due yet.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_request);
  return elapsed.count() >= (state.failed ? kDeviceListRetrySecs : kDeviceListRefreshSecs);
}

// Call it as the request starts. The waiting time is then measured from the start of a request,
// not from its answer.
void mark_device_list_requested(DeviceListState& state, std::chrono::steady_clock::time_point now) {
  state.fetching = true;
  state.last_request = now;
}

void apply_device_list_result(DeviceListState& state, const core::ApiResult<core::Devices>& answer,
                              std::uint64_t now_secs) {
  state.fetching = false;
  // Set on failure as well: it means that an answer came, not that there is a list.
  state.loaded = true;
  if (!answer) {
    // The old devices and their fetched_at stay together, so the list remains on screen and its
    // last-seen times still come out right.
    state.failed = true;
    return;
  }
  state.devices = answer->devices;
  state.fetched_at = now_secs;
  state.failed = false;
}

// Resets everything, including the search text and the fetching flag. With last_request empty
// again, the next check is due at once if its other conditions hold.
void clear_device_list(DeviceListState& state) {
  state = DeviceListState{};
}

std::string device_status_text(TextTable t, const core::Device& d, std::uint64_t fetched_at,
                               std::uint64_t now_secs, std::int64_t offset) {
  if (d.online) return std::string(t[txt::kOnline]);
  if (!d.seen_ago) return std::string(t[txt::kOffline]);
  // seen_ago counts back from the moment of the answer, not from now, so the time shown stays put
  // while the list ages. An age greater than fetched_at gives 0 instead of wrapping round.
  std::uint64_t last = fetched_at >= *d.seen_ago ? fetched_at - *d.seen_ago : 0;
  // Both times are capped at half the signed range, which leaves room to add the offset without
  // overflow.
  auto last_secs = static_cast<std::int64_t>(std::min<std::uint64_t>(last, INT64_MAX / 2));
  auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_secs, INT64_MAX / 2));
  std::int64_t days = local_day(now, offset) - local_day(last_secs, offset);
  if (days == 0 || days == 1) {
    // Seconds since local midnight. With last_secs 96000 and an offset of 3600, the local time is
    // 99600 in day 1, so 13200 remain and the text shows 03:40.
    std::int64_t in_day = last_secs + offset - local_day(last_secs, offset) * 86400;
    std::string when = fmt::format("{}, {:02}:{:02}", t[days == 0 ? txt::kToday : txt::kYesterday],
                                   in_day / 3600, in_day % 3600 / 60);
    return fill_placeholders(t[txt::kOfflineSince], "{when}", when);
  }
  // Two or more days ago, and also a last sighting that falls on a later day than now, which makes
  // days negative.
  return fill_placeholders(t[txt::kOfflineSinceDate], "{when}",
                           format_last_seen(t, last_secs, now, offset));
}

std::string device_display_name(const core::Device& d) {
  return d.name.empty() ? proto::format_device_id(d.id) : d.name;
}

ComputersListAction computers_list_body(gui::Ui& ui, DeviceListState& state, TextTable t,
                                        const Palette& p, bool signed_in, std::int64_t offset) {
  if (!signed_in) {
    state_message(ui, t[txt::kSignSeeComputers], p);
    ui.add_space(12);
    if (icon_text_button(ui, plain(t[txt::kSignIn], ButtonKind::Outline, true)).clicked)
      return {ComputersListAction::SignIn, 0};
    return {};
  }
  search_field(ui, state.search, t, p);
  // Until the first answer there is nothing to list; the search field above is already usable by
  // then.
  if (!state.loaded) {
    state_message(ui, t[state.failed ? txt::kListCouldNot : txt::kAskingServerList], p);
    return {};
  }
  // A first request that failed ends up here too, because it sets loaded and leaves devices empty.
  // The failed flag then keeps the text from claiming that there are no computers.
  if (state.devices.empty()) {
    state_message(ui, t[state.failed ? txt::kListCouldNot : txt::kCompanyHasNo], p);
    return {};
  }
  std::vector<DeviceSection> sections = group_devices(state.search, state.devices);
  if (sections.empty()) {
    state_message(ui, t[txt::kNoComputerMatches], p);
    return {};
  }
  // Here an older list is still available, so the failure is a line above it instead of a
  // replacement for it.
  if (state.failed) {
    ui.label(styled_text(t[txt::kListCouldNotBrought], 12, Weight::Regular, p.danger), true);
    ui.add_space(8);
  }
  // Read once, so that all rows of a frame agree on what today is.
  std::uint64_t now = unix_now_secs();
  ComputersListAction action;
  ui.scroll_area(gui::id_of_name("equipos-de-la-empresa"), 0, [&](gui::Ui& inner) {
    if (auto chosen = device_rows(inner, sections, t, p, state.fetched_at, now, offset))
      action = {ComputersListAction::Connect, *chosen};
  });
  return action;
}

}  // namespace tarvix::desktop::ui
