// What lies over a viewport's panels: pop-up menus that open below a control, modal dialogs
// over a backdrop, and the few pieces drawn inside them (menu items, separators, a text that
// can be selected and copied); with the keys and focus requests that dialogs and forms need.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/gui/ui.hpp"

namespace tarvix::desktop::gui {

enum class Key { Enter, Escape };

// Whether the key went down in this frame of the viewport being drawn.
bool key_pressed(Key key);
// The keyboard focus goes to the next text edit drawn.
void focus_next_edit();
// Whether the primary button was pressed twice quickly on what the response covers.
bool double_clicked(const Response& response);
// Whether the primary button went down on what the response covers (any sense).
bool clicked_on(const Response& response);
Vec2 pointer_position();

// Opens the pop-up from this frame on (it closes by itself on a click outside or Escape).
void open_popup(Id id);
bool popup_open(Id id);
// Closes the pop-up whose content is being drawn.
void close_current_popup();
// Draws the open pop-up with that id under the anchor, its right edge on the anchor's when
// `align_right`, at least `min_width` wide and as wide as its widest item; the content lays
// itself out top-down. Nothing is drawn while it is closed.
void popup_below(Ui& ui, Id id, Rect anchor, bool align_right, float min_width,
                 const std::function<void(Ui&)>& content);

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
