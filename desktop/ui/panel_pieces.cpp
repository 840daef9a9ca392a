/*
 * Draws small pieces of a session's panels and builds the texts they show, directly into the Ui
 * the caller passes in. Nothing is kept between calls: each piece is rebuilt from its arguments,
 * and a press goes back through a returned response or a reference the caller owns. Names and
 * request lines that may be too long go through the ellipsis fitting, while the session notice
 * wraps its message line by line instead. Number formatting is shared, so a nameless computer
 * reads the same in every text built here.
 */
#include "desktop/ui/panel_pieces.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/brand.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {

std::string session_name(std::string_view own_name, std::string_view reported_name,
                         std::uint32_t number) {
  if (!own_name.empty()) return std::string(own_name);
  if (!reported_name.empty()) return std::string(reported_name);
  return proto::format_device_id(number);
}

std::string session_name_and_number(std::string_view own_name, std::string_view reported_name,
                                    std::uint32_t number) {
  std::string number_text = proto::format_device_id(number);
  std::string name = session_name(own_name, reported_name, number);
  // The name falls back to the same formatted number, so one comparison catches both a computer
  // without names and one whose name is its number, and the number is not printed twice.
  if (name == number_text) return number_text;
  return fmt::format("{} · {}", name, number_text);
}

// Shortens from the end and measures again with the ellipsis included, because the mark takes up
// width too. With 10 per character and a width of 40, "Madrid" measures 60, "Madri…" 60, "Madr…"
// 50 and "Mad…" 40, which is returned with the flag set.
std::pair<std::string, bool> fit_with_ellipsis(std::string_view text, float width,
                                               const std::function<float(std::string_view)>& measure) {
  if (measure(text) <= width) return {std::string(text), false};
  std::string cut(text);
  while (!cut.empty()) {
    // One whole character at a time: its continuation bytes, then the byte that starts it.
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty()) cut.pop_back();
    std::string candidate = cut + "…";
    if (measure(candidate) <= width) return {candidate, true};
  }
  // Reached when not even the ellipsis alone fits, so the result can be wider than the width asked
  // for.
  return {"…", true};
}

std::pair<std::string, bool> fit_with_ellipsis(std::string_view text, const gui::FontSelection& font,
                                               float width) {
  return fit_with_ellipsis(text, width,
                           [&](std::string_view s) { return gui::text_size(s, font).x; });
}

gui::Response fitted_label(gui::Ui& ui, const std::string& text, float size, Weight weight,
                           gui::Colour colour, float width) {
  gui::FontSelection font = font_id(size, weight);
  // Only a negative width means the space available; 0 is taken as a real width and cuts any text
  // that measures wider.
  auto [shown, cut] = fit_with_ellipsis(text, font, width >= 0 ? width : ui.available_size().x);
  if (!cut) return ui.label(styled_text_owned(std::move(shown), size, weight, colour));
  // Cut on the screen, whole for whoever reads the accessibility list (the cut text as value).
  gui::Rect at = ui.allocate(gui::text_size(shown, font));
  ui.painter().text(at.min, {}, shown, font, colour);
  gui::Response r = ui.interact(at, ui.next_id(), gui::Sense::Hover);
  gui::AccessEntry e;
  e.role = gui::AccessRole::Label;
  e.label = text;
  // The cut text is moved out here, so the measuring and painting that use it have to come before.
  e.value = std::move(shown);
  e.rect = at;
  e.enabled = ui.enabled();
  e.hovered = r.hovered;
  ui.access(std::move(e));
  with_tooltip_text(ui, r, text);
  return r;
}

void centred_wrapped_text(gui::Ui& ui, const gui::TextRun& run) {
  ImFont* font = gui::font_for(run.font);
  float width = ui.available_size().x;
  // The wrap call takes a scale relative to the font's own size, not a size: a run of 15 in a font
  // of 30 gives 0.5. A font size of 0 would divide by zero, hence the fallback to 1.
  float scale = font->FontSize > 0 ? run.font.size / font->FontSize : 1.0f;
  std::string_view rest = run.text;
  ui.scope(gui::Layout::top_down(gui::Align::Center), [&](gui::Ui& column) {
    column.set_spacing_y(0);
    while (true) {
      std::size_t newline = rest.find('\n');
      std::string_view paragraph = rest.substr(0, newline);
      // The body runs once even for an empty paragraph, so a blank line still gets its own empty
      // label: "a\n\nb" gives three labels.
      do {
        const char* begin = paragraph.data();
        const char* end = begin + paragraph.size();
        const char* cut = font->CalcWordWrapPositionA(scale, begin, end, width);
        if (cut == begin && begin != end) ++cut;  // a word wider than the line goes whole
        std::string_view line(begin, static_cast<std::size_t>(cut - begin));
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        column.label({std::string(line), run.font, run.colour});
        while (cut != end && *cut == ' ') ++cut;
        // Both ends still point into the run's own text, so the remainder is a view and only the
        // finished lines are copied.
        paragraph = std::string_view(cut, static_cast<std::size_t>(end - cut));
      } while (!paragraph.empty());
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
  });
}

gui::Response folder_up_button(gui::Ui& ui, bool has_parent, std::string_view tooltip) {
  gui::Response r;
  ui.scope(gui::Layout::left_to_right(), [&](gui::Ui& area) {
    if (!has_parent) area.disable();
    r = icon_button(area, ICON_ARROW_UP, tooltip, 30, true);
  });
  // A button without a parent folder never reports a click, whatever the response held, so a
  // caller can act on the click without checking again.
  if (!has_parent) r.clicked = false;
  return r;
}

void listing_spinner(gui::Ui& ui, const Palette& p) {
  ui.spinner(20, p.focus);
}

void filevault_notice(gui::Ui& ui, const Palette& p, TextTable texts) {
  ui.set_spacing_x(6);
  gui::Response square = ui.allocate_response({14, 14}, gui::Sense::Hover);
  paint_svg_icon(ui.painter(), square.rect, ICON_WARNING, p.danger, 1.5f);
  ui.label(styled_text(texts[txt::kThisMacHas], 12.5f, Weight::Semibold, p.text), true);
}

std::uint64_t seconds_left(Instant deadline, Instant now) {
  // Tested before the cast, since a negative difference turned unsigned would become a huge count.
  if (deadline <= now) return 0;
  // Part seconds are dropped: 2.9 s left gives 2, and the last second already shows 0.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

void join_request_lines(gui::Ui& ui, std::string_view name_line,
                        const core::viewer::JoinRequestEntry& request, const Palette& p) {
  ui.set_spacing_y(1);
  fitted_label(ui, fill_placeholders(name_line, "{}", request.name), 13, Weight::Semibold, p.text);
  // A vdev of 0 stands for no number, and then the organisation is shown alone.
  std::string detail =
      request.vdev != 0
          ? fmt::format("{} · {}", request.org, proto::format_device_id(request.vdev))
          : request.org;
  fitted_label(ui, detail, 11, Weight::Regular, p.text_muted);
}

// The answer is written only on a press and otherwise left as it was, so the caller has to empty
// it beforehand to tell a new one. The reject caption comes before the accept one in the
// parameters although accept is drawn first; both have the same type, so swapping them would still
// compile.
void join_request_card(gui::Ui& ui, std::string_view reject, std::string_view accept,
                       std::string_view name_line, JoinAnswer& answer,
                       const core::viewer::JoinRequestEntry& request, const Palette& p,
                       Instant now) {
  ui.set_spacing_x(8);
  ButtonSetup setup;
  setup.text = std::string(accept);
  setup.height = 34;
  setup.font_size = 13;
  setup.padding = 18;
  setup.kind = ButtonKind::Primary;
  setup.weight = Weight::Semibold;
  if (icon_text_button(ui, setup).clicked) answer = std::pair{request.join, true};
  // The same setup is reused, so the reject button keeps the height, font and padding set above
  // and differs only in text and kind.
  setup.text = std::string(reject);
  setup.kind = ButtonKind::Outline;
  if (icon_text_button(ui, setup).clicked) answer = std::pair{request.join, false};
  ui.label(styled_text_owned(fmt::format("{} s", seconds_left(request.deadline, now)), 12,
                             Weight::Regular, p.text_muted));
  ui.scope(gui::Layout::top_down(), [&](gui::Ui& lines) {
    join_request_lines(lines, name_line, request, p);
  });
}

// While the session has not ended, it shows a spinner and one button; afterwards, the caller's row
// of buttons takes their place. The leave flag is only ever set to true here, so clearing it is up
// to the caller.
void session_notice(gui::Ui& ui, std::string message, const SessionRecord& record,
                    const Palette& p, bool ended, TextTable texts, bool& leave,
                    const std::function<void(gui::Ui&)>& ended_row) {
  ui.add_space(6);
  ui.label(styled_text_owned(
      session_name_and_number(record.own_name, record.reported_name, record.number), 13,
      Weight::Semibold, p.text_muted));
  ui.add_space(4);
  if (!ended) ui.spinner(22, p.focus);
  // Wrapped lines are centred one by one, as the column centres its items.
  centred_wrapped_text(ui, styled_text_owned(std::move(message), 15, Weight::Medium, p.text));
  ui.add_space(8);
  if (!ended) {
    ButtonSetup setup;
    // The phase changes only the caption: stopping the wait for a restarting host and cancelling
    // both set the same flag.
    setup.text =
        std::string(texts[std::holds_alternative<core::viewer::phase::HostRestarting>(record.phase)
                              ? txt::kStopWaiting
                              : txt::kCancel]);
    setup.height = 36;
    setup.width = 150;
    setup.font_size = 13;
    setup.kind = ButtonKind::Outline;
    setup.weight = Weight::Semibold;
    if (icon_text_button(ui, setup).clicked) leave = true;
    return;
  }
  list_row_boxed(ui, ended_row);
}

}  // namespace tarvix::desktop::ui
