// The toolkit's look, one editable style per theme: colours of text and widgets, corner radii,
// spacing and the sizes of its text styles. Widgets of the program paint with their own
// palette; the style serves the toolkit's own parts (text edits, popups, tooltips, scroll bars).
#pragma once

#include "desktop/gui/geometry.hpp"

namespace tarvix::desktop::gui {

enum class Theme { Light, Dark };
enum class ThemePreference { Light, Dark, System };

struct WidgetLook {
  Colour fill;
  Colour weak_fill;
  Stroke border;
  Stroke foreground;
  float corner_radius = 2;
  float expansion = 0;
};

struct TextStyles {
  float small = 9;
  float body = 13;
  float button = 13;
  float heading = 18;
  float monospace = 13;
};

struct Style {
  Colour text_override;  // transparent: the foreground of the widget state
  WidgetLook noninteractive;
  WidgetLook inactive;
  WidgetLook hovered;
  WidgetLook active;
  WidgetLook open;
  Stroke window_stroke;
  Colour window_fill;
  Colour panel_fill;
  float window_radius = 6;
  float menu_radius = 6;
  Colour selection_fill;
  Stroke selection_stroke;
  Colour hyperlink;
  Colour faint_bg;
  Colour extreme_bg;
  Vec2 item_spacing{8, 3};
  Vec2 button_padding{4, 1};
  float menu_margin = 6;
  float interact_height = 18;
  TextStyles text;

  static Style defaults(Theme theme);
};

}  // namespace tarvix::desktop::gui
