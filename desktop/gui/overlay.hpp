// What lies over a viewport's panels: modal dialogs over a backdrop, and the few pieces drawn
// inside them and in pop-up menus (menu items, separators, a text that can be selected and
// copied); with the keys that dialogs and forms need.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/gui/ui.hpp"

namespace tarvix::desktop::gui {

enum class Key { Enter, Escape };

// Whether the key went down in this frame of the viewport being drawn.
bool key_pressed(Key key);
// Whether the primary button was pressed twice quickly on what the response covers.
bool double_clicked(const Response& response);
// Whether the primary button went down on what the response covers (any sense).
bool clicked_on(const Response& response);

// A modal dialog of that id, centred over a backdrop that covers the viewport and takes every
// click outside the dialog; the frame is drawn around the content, `width` wide inside. The
// answer tells whether the dialog asks to be closed (a click on the backdrop, or Escape).
struct ModalShadow {
  Vec2 offset;
  float blur = 0;
  Colour colour;
};
bool modal(Ui& ui, Id id, const Frame& frame, const ModalShadow& shadow, float width,
           const std::function<void(Ui&)>& content);

// An item of a menu as wide as the menu: framed only while hovered or pressed, or with the
// selection look when `selected`; a disabled one is dimmed and ignores the pointer.
struct MenuItemLook {
  Colour hover_fill;
  Colour selected_fill;
  Stroke selected_stroke;
  float radius = 7;
  Vec2 padding{8, 5};
};
Response menu_item(Ui& ui, const TextRun& run, bool selected, bool enabled,
                   const MenuItemLook& look);
// A line across the area, with the area's spacing above and below.
void separator(Ui& ui, Stroke stroke);
// A one-line text that the pointer can select and copy, with no frame.
Response selectable_text(Ui& ui, const std::string& text, const FontSelection& font, Colour colour);

}  // namespace tarvix::desktop::gui
