// The program's own widgets, painted with the toolkit's painter so that buttons, fields and
// avatars look alike on every screen in either theme.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/gui/ui.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"

namespace tarvix::desktop::ui {

enum class ButtonKind : std::uint8_t {
  Primary = 0,
  Outline = 1,
  AccentOutline = 2,
  Danger = 3,
  Ghost = 4
};

struct ButtonSetup {
  std::optional<Icon> icon;
  std::string text;
  float height = 36;
  float width = 0;
  float font_size = 13;
  float padding = 0;
  ButtonKind kind = ButtonKind::Primary;
  Weight weight = Weight::Semibold;
  bool enabled = true;
  bool text_as_tooltip = false;
};

// The colours of a kind of button in a palette.
struct ButtonLook {
  gui::Colour fill;
  gui::Colour fill_hovered;
  gui::Stroke outline;
  gui::Colour text;
  gui::Colour icon;
  float padding = 14;
};
ButtonLook button_look(ButtonKind kind, const Palette& palette);
float button_radius(float height);
// The button's rectangle size for a visible text of that width.
gui::Vec2 button_size(const ButtonSetup& setup, float text_width);

// The keyboard focus ring around a widget's rectangle (drawn by the widgets while focused).
void focus_ring(const gui::Painter& painter, gui::Rect rect, const Palette& palette);
gui::Response icon_text_button(gui::Ui& ui, const ButtonSetup& setup);
gui::Response icon_button(gui::Ui& ui, Icon icon, std::string_view tooltip, float size,
                          bool bordered, std::optional<gui::Colour> colour = std::nullopt);
gui::Response text_field(gui::Ui& ui, std::string& buffer, std::string_view hint, float height,
                         float font_size, bool password);
// What a field lets be typed into it.
struct FieldLimits {
  bool digits_only = false;
  std::size_t max_chars = 0;  // 0 for no limit
  bool take_focus = false;    // the field takes the keyboard focus in this frame
};
gui::Response text_field(gui::Ui& ui, std::string& buffer, std::string_view hint, float height,
                         float font_size, bool password, FieldLimits limits);
// The initials an avatar shows for a name.
std::string initials(std::string_view name);
void initials_avatar(const gui::Painter& painter, gui::Rect rect, std::string_view name,
                     const Palette& palette, bool selected);
gui::Response status_dot(gui::Ui& ui, float diameter, gui::Colour colour);
gui::Rect paint_text(const gui::Painter& painter, gui::Vec2 at, gui::Anchor anchor,
                     std::string_view text, const gui::FontSelection& font, gui::Colour colour);
gui::Response with_tooltip_text(gui::Ui& ui, const gui::Response& response, std::string_view text);
gui::Response with_tooltip_rich(gui::Ui& ui, const gui::Response& response,
                                const gui::TextRun& run);

gui::Response panel_content(gui::Ui& ui, const std::optional<gui::Frame>& frame,
                            const std::function<void(gui::Ui&)>& content);
// The accessibility entry of a button drawn by hand, from its response.
gui::AccessEntry button_entry(std::string_view label, const gui::Response& r);

gui::Response framed_content(const gui::Frame& frame, gui::Ui& ui,
                             const std::function<void(gui::Ui&)>& content);
void scroll_area_content(gui::Ui& ui, gui::Id id, float max_height,
                         const std::function<void(gui::Ui&)>& content);
gui::Response list_row(gui::Ui& ui, gui::Vec2 size, gui::Layout inner,
                       const std::function<void(gui::Ui&)>& content);
gui::Response list_row_boxed(gui::Ui& ui, const std::function<void(gui::Ui&)>& content);
gui::Rect child_ui_scope(gui::Ui& ui, gui::Layout layout,
                         const std::function<void(gui::Ui&)>& content);
void columns_instance(gui::Ui& ui, int count,
                      const std::function<void(std::span<gui::Ui>)>& content);
using gui::id_of_name;
using gui::id_of_name_and_number;
bool close_requested(const gui::Context& context);
gui::Texture load_static_texture(gui::Context& context, std::string name,
                                 const gui::Picture& picture);
gui::Texture load_named_texture(gui::Context& context, std::string name,
                                const gui::Picture& picture, gui::TextureFilter filter);
void update_texture(gui::Context& context, gui::Texture& texture, const gui::Picture& picture);

template <typename T>
void card_list(gui::Ui& ui, std::span<const T> entries, const Palette& palette,
               const std::function<void(gui::Ui&, const T&)>& content) {
  gui::Frame card;
  card.fill = palette.surface;
  card.radius = 10;
  card.inner = {10, 8, 8, 8};
  ui.scope(gui::Layout::top_down().justified(), [&](gui::Ui& list) {
    list.set_spacing_y(8);
    for (const T& entry : entries)
      list.frame(card, false, [&](gui::Ui& inner) { content(inner, entry); });
  });
}

void verified_badge(gui::Ui& ui, std::string_view text, const Palette& palette);
void icon_row(gui::Ui& ui, Icon icon, gui::Colour colour,
              const std::function<void(gui::Ui&)>& content);

// One person of a session, as the session window's list of technicians shows them.
struct SessionPerson {
  std::string name;
  std::string org;
  bool is_self = false;
};
// `you` is the word the text table has for the viewer himself.
void name_and_detail(gui::Ui& ui, const SessionPerson& person, std::string_view you,
                     const Palette& palette);

}  // namespace tarvix::desktop::ui
