// A small message box of the toolkit's own, drawn straight on X11 with FreeType, for when the
// window itself cannot open (no OpenGL): no dialog program is guaranteed on Linux.
#pragma once

#include <span>
#include <string>

namespace tarvix::desktop::gui {

struct MessageBox {
  std::string caption;
  std::string text;  // line breaks are kept; long lines wrap
  std::string button;
  std::span<const unsigned char> font;  // a TrueType font file
};

// Shows the box until its button, Enter, Escape or the close button; false when no display
// can be opened (nothing is shown then).
bool show_message_box(const MessageBox& box);

}  // namespace tarvix::desktop::gui
