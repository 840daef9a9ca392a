/*
 * Derives both themes from five base colours picked by light or dark, so the widget states differ
 * between themes in colour alone and share their stroke widths, radii and expansions.
 */
#include "desktop/gui/style.hpp"

namespace tarvix::desktop::gui {

Style Style::defaults(Theme theme) {
  Style s;
  bool dark = theme == Theme::Dark;
  Colour fg = dark ? Colour::rgb(220, 220, 220) : Colour::rgb(40, 40, 40);
  Colour bg = dark ? Colour::rgb(27, 27, 27) : Colour::rgb(248, 248, 248);
  Colour idle = dark ? Colour::rgb(60, 60, 60) : Colour::rgb(230, 230, 230);
  Colour hover = dark ? Colour::rgb(70, 70, 70) : Colour::rgb(220, 220, 220);
  Colour line = dark ? Colour::rgb(60, 60, 60) : Colour::rgb(190, 190, 190);
  // The values follow the field order of WidgetLook: fill, weak fill, border, foreground, corner
  // radius, expansion. Changing that order would shift them without an error wherever the types
  // still fit.
  s.noninteractive = {bg, bg, {1, line}, {1, fg}, 2, 0};
  s.inactive = {idle, idle, {0, {}}, {1, fg}, 2, 0};
  s.hovered = {hover, hover, {1, line}, {1.5f, fg}, 3, 1};
  s.active = {hover, hover, {1, fg}, {2, fg}, 2, 1};
  s.open = {idle, idle, {1, line}, {1, fg}, 2, 0};
  s.window_stroke = {1, line};
  s.window_fill = bg;
  s.panel_fill = bg;
  s.selection_fill = dark ? Colour::rgb(0, 92, 128) : Colour::rgb(144, 209, 255);
  s.selection_stroke = {1, dark ? Colour::rgb(192, 222, 255) : Colour::rgb(0, 83, 125)};
  s.hyperlink = dark ? Colour::rgb(90, 170, 255) : Colour::rgb(0, 155, 255);
  s.faint_bg = dark ? Colour::rgb(32, 32, 32) : Colour::rgb(242, 242, 242);
  s.extreme_bg = dark ? Colour::rgb(10, 10, 10) : Colour::rgb(255, 255, 255);
  return s;
}

}  // namespace tarvix::desktop::gui
