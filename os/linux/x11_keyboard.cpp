// The keyboard of the program's windows on X: key codes through XKB's names and symbols, and
// the keyboard kept for a window by an active grab, which X honours before the passive grabs
// with which a desktop takes its shortcuts.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>

#include <cstring>
#include <string>

#include "os/keyboard.hpp"
#include "os/linux/x11_keys.hpp"

namespace tarvix::os {
namespace {

Display* display_of(void* d) {
  return static_cast<Display*>(d);
}

// The result is empty when the server gave no symbols name, and spanish_layout then answers false.
// The text is copied because the string from XGetAtomName has to go back through XFree.
std::string symbols_name(Display* d, XkbDescPtr desc) {
  if (desc->names == nullptr || desc->names->symbols == None) return {};
  std::string out;
  if (char* s = XGetAtomName(d, desc->names->symbols)) {
    out = s;
    XFree(s);
  }
  return out;
}

}  // namespace

WindowKeyboard::~WindowKeyboard() {
  release();
  if (layout_ != nullptr) XkbFreeKeyboard(static_cast<XkbDescPtr>(layout_), XkbAllComponentsMask, True);
}

// The scan code is the X key code itself. The limit of 255 also lets the later cast to KeyCode, an
// 8-bit type, keep its value.
std::optional<std::uint16_t> WindowKeyboard::virtual_key(int scan_code) {
  Display* d = display_of(display_);
  if (d == nullptr || scan_code <= 0 || scan_code > 255) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // A layout switched meanwhile shows within a few seconds; one round trip each time.
  if (layout_ == nullptr || now - layout_read_ > std::chrono::seconds(3)) {
    if (layout_ != nullptr) XkbFreeKeyboard(static_cast<XkbDescPtr>(layout_), XkbAllComponentsMask, True);
    XkbDescPtr desc = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
    // XkbGetMap brings no names, so they are asked for apart: the key names give positions and the
    // symbols name tells the kind of layout.
    if (desc != nullptr) XkbGetNames(d, XkbKeyNamesMask | XkbSymbolsNameMask, desc);
    layout_ = desc;
    layout_read_ = now;
    spanish_ = desc != nullptr && x11::spanish_layout(symbols_name(d, desc));
  }
  auto* desc = static_cast<XkbDescPtr>(layout_);
  if (desc == nullptr) return std::nullopt;
  std::string position;
  if (desc->names != nullptr && desc->names->keys != nullptr && scan_code >= desc->min_key_code &&
      scan_code <= desc->max_key_code) {
    const char* name = desc->names->keys[scan_code].name;
    // An XKB key name fills up to four bytes and has no terminating zero when it uses them all, as
    // "AE01" does, so its length must be bounded.
    position.assign(name, strnlen(name, XkbKeyNameLength));
  }
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  // The active group follows a layout switch at once, while level 0 ignores Shift: the A key gives
  // the same symbol with or without it.
  KeySym first = XkbKeycodeToKeysym(d, static_cast<KeyCode>(scan_code), state.group, 0);
  return x11::virtual_key_of(position, first, spanish_);
}

std::expected<void, std::string> WindowKeyboard::grab(std::uintptr_t window) {
  Display* d = display_of(display_);
  if (d == nullptr || window == 0) return std::unexpected("no hay ventana a la que dar el teclado");
  // Asking again for the window that already holds the keyboard succeeds without another request
  // to the server.
  if (grabbed_ == window) return {};
  int got = XGrabKeyboard(d, static_cast<Window>(window), True, GrabModeAsync, GrabModeAsync,
                          CurrentTime);
  switch (got) {
    case GrabSuccess:
      grabbed_ = window;
      XFlush(d);
      return {};
    case AlreadyGrabbed:
      return std::unexpected("otro programa tiene el teclado para sí");
    case GrabNotViewable:
      return std::unexpected("la ventana no está a la vista");
    case GrabFrozen:
      return std::unexpected("otro programa tiene el teclado parado");
    default:
      return std::unexpected("el sistema no da el teclado a la ventana");
  }
}

// Safe to repeat: grabbed_ is 0 once the keyboard is given back. The flush matters because Xlib
// would otherwise hold the request in its buffer, and other programs would stay without keys.
void WindowKeyboard::release() {
  Display* d = display_of(display_);
  if (grabbed_ == 0 || d == nullptr) return;
  XUngrabKeyboard(d, CurrentTime);
  XFlush(d);
  grabbed_ = 0;
}

}  // namespace tarvix::os
