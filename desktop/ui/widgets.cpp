/*
 * Paints buttons, fields, avatars, badges and rows on top of gui::Ui, and wraps a few of its
 * layout, tooltip and texture calls. The interactive widgets first reserve a rectangle, then ask
 * for the response under a fresh id, and then paint from that response, so hover and focus show in
 * the same frame. Nothing is kept here between frames: typed text lives in the caller's buffer,
 * and colours come from the palette on each call. The container helpers run the caller's content
 * callback inside the frame, scope or row they set up.
 */
#include "desktop/ui/widgets.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "os/utf.hpp"

namespace tarvix::desktop::ui {

using gui::Colour;
using gui::Rect;
using gui::Vec2;

// Only the filled kinds, Primary and Danger, have an opaque fill at rest; the others are
// transparent until hovered. Danger uses plain white for text and icon instead of a palette
// colour, so they are the same in both themes.
ButtonLook button_look(ButtonKind kind, const Palette& p) {
  Colour none = Colour::transparent();
  switch (kind) {
    case ButtonKind::Primary:
      return {p.accent, p.accent_hover, {}, p.on_accent, p.on_accent, 14};
    case ButtonKind::Outline:
      return {none, p.hover, {1, p.border_strong}, p.text, p.text_muted, 14};
    case ButtonKind::AccentOutline:
      return {none, p.accent_soft, {1, p.border_strong}, p.accent_text, p.accent_text, 14};
    case ButtonKind::Danger:
      return {p.danger, p.danger_hover, {}, Colour::rgb(255, 255, 255), Colour::rgb(255, 255, 255),
              14};
    case ButtonKind::Ghost:
      return {none, p.hover, {}, p.text, p.text_muted, 11};
  }
  // Reached only by a value outside the enumerators; it gives a default look instead of running
  // off the end of the function.
  return {};
}

// The step is at exactly 44: a height of 43 gives 8 and a height of 44 gives 9.
float button_radius(float height) {
  return height < 44 ? 8.0f : 9.0f;
}

// Copies the response as it stands, so a caller that corrects the flags, as icon_text_button does
// for a disabled button, must do so before calling this.
gui::AccessEntry button_entry(std::string_view label, const gui::Response& r) {
  gui::AccessEntry e;
  e.role = gui::AccessRole::Button;
  e.label = std::string(label);
  e.rect = r.rect;
  e.enabled = r.enabled;
  e.hovered = r.hovered;
  e.pressed = r.pressed;
  e.focused = r.has_focus;
  return e;
}

namespace {

// Text gives way to a tooltip only when there is an icon to show in its place; without one the
// text stays visible even if text_as_tooltip is set.
bool text_hidden(const ButtonSetup& setup) {
  return setup.text_as_tooltip && setup.icon.has_value();
}

// The icon's side is the font size plus 4, and the gap of 7 is added only between an icon and
// visible text. At font size 13 an icon alone takes 17, and with a text 60 wide the content takes
// 17 + 7 + 60 = 84. icon_text_button repeats these numbers when it paints, so they must change
// together.
float content_width(const ButtonSetup& setup, float text_width) {
  bool visible_text = !text_hidden(setup) && !setup.text.empty();
  float w = visible_text ? text_width : 0;
  if (setup.icon) w += setup.font_size + 4 + (visible_text ? 7 : 0);
  return w;
}

// Upper case of the letters the program's texts can hold (Latin, Greek, Cyrillic).
std::u32string upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return {static_cast<char32_t>(c - 32)};
  if (c == 0xDF) return U"SS";
  // 0xF7 is the division sign, which lies among the letters but has no upper case; subtracting 32
  // would turn it into the multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return {static_cast<char32_t>(c - 32)};
  if (c == 0xFF) return {0x178};
  if (c == 0x131) return {U'I'};
  if (c >= 0x100 && c <= 0x17F) {
    // Upper and lower case alternate in this block, but which of them is even changes on the way.
    // 0x101 is lower case and goes to 0x100, while in the ranges named here the even one is lower
    // case, as 0x13A, which goes to 0x139.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 0) : (c % 2 == 1)) return {static_cast<char32_t>(c - 1)};
    return {c};
  }
  // Final sigma shares its capital with the ordinary sigma. It must be caught before the Greek
  // range below, where subtracting 32 would give 0x3A2, which is not a letter.
  if (c == 0x3C2) return {0x3A3};
  if (c >= 0x3B1 && c <= 0x3C9) return {static_cast<char32_t>(c - 32)};
  if (c >= 0x430 && c <= 0x44F) return {static_cast<char32_t>(c - 32)};
  if (c >= 0x450 && c <= 0x45F) return {static_cast<char32_t>(c - 80)};
  return {c};
}

// Includes the no-break spaces 0xA0 and 0x202F, so initials splits a name at those as well.
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

void focus_ring(const gui::Painter& painter, Rect rect, const Palette& p) {
  painter.rect(rect.expand(2), 10, Colour::transparent(), {1.5f, p.focus},
               gui::StrokeKind::Outside);
}

// A width set by the caller wins outright, even if the content is wider. Otherwise the height is
// the least width, so a button with only an icon, which has no padding, comes out square: max(17,
// 36) = 36 with the default sizes. With the 84 of content above and the usual padding of 14 the
// width is 112.
Vec2 button_size(const ButtonSetup& setup, float text_width) {
  bool visible_text = !text_hidden(setup) && !setup.text.empty();
  float padding =
      setup.padding > 0 ? setup.padding : (setup.kind == ButtonKind::Ghost ? 11.0f : 14.0f);
  if (!visible_text) padding = 0;
  float width = setup.width > 0
                    ? setup.width
                    : std::max(2 * padding + content_width(setup, text_width), setup.height);
  return {width, setup.height};
}

gui::Response icon_text_button(gui::Ui& ui, const ButtonSetup& setup) {
  const Palette& p = palette_for(ui.dark());
  std::string_view visible = text_hidden(setup) ? std::string_view{} : std::string_view(setup.text);
  gui::FontSelection font = font_id(setup.font_size, setup.weight);
  float text_w = gui::text_size(visible, font).x;
  Rect rect = ui.allocate(button_size(setup, text_w));
  bool enabled = setup.enabled && ui.enabled();
  // A disabled button senses hovering only, so it takes no clicks but its response can still carry
  // a tooltip.
  gui::Response r =
      ui.interact(rect, ui.next_id(), enabled ? gui::Sense::Click : gui::Sense::Hover);
  r.enabled = enabled;
  if (!enabled) r.clicked = r.pressed = r.has_focus = false;
  // The full text is the accessible label even when only the icon is painted; otherwise such a
  // button would have no name for a screen reader.
  ui.access(button_entry(setup.text, r));
  if (text_hidden(setup)) with_tooltip_text(ui, r, setup.text);
  const gui::Painter& painter = ui.painter();
  // Leaving here skips only the painting. The space is already reserved and the response and
  // accessibility entry are made, so a button scrolled out of view keeps its place in the layout.
  if (!painter.is_visible(rect)) return r;
  ButtonLook look = button_look(setup.kind, p);
  bool hovered = r.hovered && enabled;
  Colour fill = hovered ? look.fill_hovered : look.fill;
  Colour text = look.text;
  Colour icon = look.icon;
  if (!enabled) {
    fill = fill.faded(kDisabledOpacity);
    text = text.faded(kDisabledOpacity);
    icon = icon.faded(kDisabledOpacity);
  }
  painter.rect(rect, button_radius(setup.height), fill, look.outline, gui::StrokeKind::Inside);
  if (r.has_focus) focus_ring(painter, rect, p);
  // Centres icon and text as one group. In a button 200 wide with 84 of content the icon starts 58
  // from the left edge, and the text 17 + 7 further on, at 82.
  float x = rect.center().x - content_width(setup, text_w) / 2;
  if (setup.icon) {
    float side = setup.font_size + 4;
    paint_svg_icon(painter, Rect::from_min_size({x, rect.center().y - side / 2}, {side, side}),
                   *setup.icon, icon, 1.6f);
    x += side + (visible.empty() ? 0 : 7);
  }
  painter.text({x, rect.center().y}, {gui::Align::Min, gui::Align::Center}, visible, font, text);
  if (hovered) ui.set_pointing_hand(r);
  return r;
}

// The button shows no text, so the tooltip doubles as its accessible label. The icon takes half
// the button's side, rounded to a whole number: a size of 33 gives 17.
gui::Response icon_button(gui::Ui& ui, Icon icon, std::string_view tooltip, float size,
                          bool bordered, std::optional<Colour> colour) {
  const Palette& p = palette_for(ui.dark());
  Rect rect = ui.allocate({size, size});
  gui::Response r = ui.interact(rect, ui.next_id(), gui::Sense::Click);
  ui.access(button_entry(tooltip, r));
  const gui::Painter& painter = ui.painter();
  if (painter.is_visible(rect)) {
    gui::Stroke border = bordered ? gui::Stroke{1, p.border} : gui::Stroke{};
    painter.rect(rect, 8, r.hovered ? p.hover : Colour::transparent(), border,
                 gui::StrokeKind::Inside);
    if (r.has_focus) focus_ring(painter, rect, p);
    float side = std::round(size / 2);
    paint_svg_icon(painter, Rect::from_center_size(rect.center(), {side, side}), icon,
                   colour.value_or(p.text_muted), 1.6f);
  }
  ui.set_pointing_hand(r);
  return with_tooltip_text(ui, r, tooltip);
}

gui::Response text_field(gui::Ui& ui, std::string& buffer, std::string_view hint, float height,
                         float font_size, bool password) {
  // Default limits: any characters, no maximum length, and no request for focus.
  return text_field(ui, buffer, hint, height, font_size, password, {});
}

gui::Response text_field(gui::Ui& ui, std::string& buffer, std::string_view hint, float height,
                         float font_size, bool password, FieldLimits limits) {
  const Palette& p = palette_for(ui.dark());
  Rect rect = ui.allocate({ui.available_size().x, height});
  // The whole box senses hovering only, while typing and focus belong to the smaller edit area
  // inside it. The two responses are merged at the end so that the caller sees one field.
  gui::Response outer = ui.interact(rect, ui.next_id(), gui::Sense::Hover);
  // The edit area is a little taller than the font and centred in the box: at font size 13 it is
  // 21 high, which leaves 9.5 above and below in a field of 40. The 14 on each side is the 28
  // taken from desired_width, so both have to change together.
  float edit_h = font_size + 8;
  Rect edit{{rect.min.x + 14, rect.center().y - edit_h / 2},
            {rect.max.x - 14, rect.center().y + edit_h / 2}};
  gui::TextEditSetup setup;
  setup.hint = std::string(hint);
  setup.font = font_id(font_size, Weight::Regular);
  setup.text_colour = p.text;
  setup.hint_colour = p.text_muted;
  setup.desired_width = rect.width() - 28;
  setup.password = password;
  setup.digits_only = limits.digits_only;
  setup.max_chars = limits.max_chars;
  setup.take_focus = limits.take_focus;
  gui::Response r = ui.text_edit(edit, buffer, setup);
  gui::Stroke outline = r.has_focus ? gui::Stroke{1.5f, p.focus} : gui::Stroke{1, p.border_strong};
  // Painted after the edit because the outline depends on the focus the edit has just reported;
  // the transparent fill leaves the text uncovered.
  ui.painter().rect(rect, 8, Colour::transparent(), outline, gui::StrokeKind::Inside);
  return r.merge(outer);
}

// One word gives its first two letters and several give the first letters of the first and last:
// "ana" becomes "AN" and "Ana de Luna" becomes "AL". The name is split as UTF-32 so that an
// accented letter is never cut in half. A name that is empty or all spaces gives "?", and a German
// sharp s makes the result longer, since its capital is two letters.
std::string initials(std::string_view name) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : os::utf8_to_utf32(name)) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::u32string picked;
  if (words.empty()) return "?";
  if (words.size() == 1)
    picked = words[0].substr(0, 2);
  else
    picked = {words.front()[0], words.back()[0]};
  std::u32string up;
  for (char32_t c : picked) up += upper(c);
  return os::utf32_to_utf8(up);
}

// The diameter comes from the width alone, so the rectangle is expected to be square. The letters
// scale with it: a width of 36 gives a font size of 14, from 13.68.
void initials_avatar(const gui::Painter& painter, Rect rect, std::string_view name,
                     const Palette& p, bool selected) {
  float d = rect.width();
  painter.circle(rect.center(), d / 2, selected ? p.accent_soft : p.surface);
  painter.text(rect.center(), {gui::Align::Center, gui::Align::Center}, initials(name),
               font_id(std::round(0.38f * d), Weight::Semibold),
               selected ? p.accent_text : p.text_muted);
}

gui::Response status_dot(gui::Ui& ui, float diameter, Colour colour) {
  gui::Response r = ui.allocate_response({diameter, diameter}, gui::Sense::Hover);
  ui.painter().circle(r.rect.center(), diameter / 2, colour);
  return r;
}

Rect paint_text(const gui::Painter& painter, Vec2 at, gui::Anchor anchor, std::string_view text,
                const gui::FontSelection& font, Colour colour) {
  return painter.text(at, anchor, text, font, colour);
}

// Returns the response it was given, so a widget can end with this call, as icon_button does.
gui::Response with_tooltip_text(gui::Ui& ui, const gui::Response& response, std::string_view text) {
  ui.show_tooltip(response, {std::string(text), {ui.style().text.body, gui::kProportional}, {}});
  return response;
}

gui::Response with_tooltip_rich(gui::Ui& ui, const gui::Response& response,
                                const gui::TextRun& run) {
  ui.show_tooltip(response, run);
  return response;
}

// Without a frame of the caller's the panel gets a margin of 8 and the style's panel fill. A frame
// that is given is used whole, with neither default added to it.
gui::Response panel_content(gui::Ui& ui, const std::optional<gui::Frame>& frame,
                            const std::function<void(gui::Ui&)>& content) {
  gui::Frame f;
  if (frame) {
    f = *frame;
  } else {
    f.inner = gui::Margins::same(8);
    f.fill = ui.style().panel_fill;
  }
  return ui.frame(f, true, content);
}

gui::Response framed_content(const gui::Frame& frame, gui::Ui& ui,
                             const std::function<void(gui::Ui&)>& content) {
  return ui.frame(frame, false, content);
}

void scroll_area_content(gui::Ui& ui, gui::Id id, float max_height,
                         const std::function<void(gui::Ui&)>& content) {
  ui.scroll_area(id, max_height, content);
}

// The row's rectangle is fixed before the content runs, so the response covers the size asked for,
// however much the content draws. The id is taken after the content has run.
gui::Response list_row(gui::Ui& ui, Vec2 size, gui::Layout inner,
                       const std::function<void(gui::Ui&)>& content) {
  Rect rect = ui.allocate(size);
  gui::Ui row = ui.child(rect, inner);
  content(row);
  return ui.interact(rect, ui.next_id(), gui::Sense::Hover);
}

// Keeps a right-to-left parent's direction; a parent with any other direction, a vertical one
// included, gets a left-to-right row.
gui::Response list_row_boxed(gui::Ui& ui, const std::function<void(gui::Ui&)>& content) {
  gui::Layout layout = ui.layout().direction == gui::Direction::RightToLeft
                           ? gui::Layout::right_to_left(gui::Align::Center)
                           : gui::Layout::left_to_right(gui::Align::Center);
  return list_row(ui, {ui.available_size().x, ui.style().interact_height}, layout, content);
}

Rect child_ui_scope(gui::Ui& ui, gui::Layout layout, const std::function<void(gui::Ui&)>& content) {
  return ui.scope(layout, content);
}

void columns_instance(gui::Ui& ui, int count,
                      const std::function<void(std::span<gui::Ui>)>& content) {
  ui.columns(count, content);
}

// Asks about the viewport being drawn at the moment, so it has to be called from within the window
// it is meant for.
bool close_requested(const gui::Context& context) {
  return context.close_requested(context.current_viewport());
}

gui::Texture load_static_texture(gui::Context& context, std::string name,
                                 const gui::Picture& picture) {
  return context.load_texture(std::move(name), picture, gui::TextureFilter::Linear);
}

gui::Texture load_named_texture(gui::Context& context, std::string name,
                                const gui::Picture& picture, gui::TextureFilter filter) {
  return context.load_texture(std::move(name), picture, filter);
}

void update_texture(gui::Context& context, gui::Texture& texture, const gui::Picture& picture) {
  context.update_texture(texture, picture);
}

void verified_badge(gui::Ui& ui, std::string_view text, const Palette& p) {
  ui.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
    row.set_spacing_x(5);
    Rect square = row.allocate({14, 14});
    paint_svg_icon(row.painter(), square, ICON_SHIELD_CHECK, p.accent_text, 1.7f);
    row.label(styled_text(text, 12, Weight::Semibold, p.accent_text));
  });
}

// The content gets a top-down scope of its own beside the icon, so several labels stack there
// instead of running on along the row.
void icon_row(gui::Ui& ui, Icon icon, Colour colour, const std::function<void(gui::Ui&)>& content) {
  list_row_boxed(ui, [&](gui::Ui& row) {
    row.set_spacing_x(10);
    gui::Response square = row.allocate_response({18, 18}, gui::Sense::Hover);
    paint_svg_icon(row.painter(), square.rect, icon, colour, 1.8f);
    row.scope(gui::Layout::top_down(), content);
  });
}

void name_and_detail(gui::Ui& ui, const SessionPerson& person, std::string_view you,
                     const Palette& p) {
  ui.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
    col.set_spacing_y(0);
    // The viewer's own entry has the given word after the name, as in "Ana (you)". The result is a
    // local string, so it is moved into the label's text, while org stays with the person.
    std::string name = person.is_self ? fmt::format("{} ({})", person.name, you) : person.name;
    col.label(styled_text_owned(std::move(name), 13, Weight::Semibold, p.text));
    col.label(styled_text(person.org, 11, Weight::Regular, p.text_muted));
  });
}

}  // namespace tarvix::desktop::ui
