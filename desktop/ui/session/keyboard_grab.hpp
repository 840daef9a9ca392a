// The keyboard grab: while a session window is in front, the shortcuts that the technician's
// own system would take first (the Windows keys, Print Screen, Alt+Tab, Alt+Esc, Alt+Space,
// Alt+F4, Ctrl+Esc) are kept from it and handed to that session, which sends them to the
// remote computer. One record per process; at most one session window owns it at a time.
// Here the window keeps the whole keyboard for itself while it owns the grab, and every key
// event its windows receive goes through the rules below before the windows see it; a
// swallowed one reaches the session window in its place among the window's own key events.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "desktop/gui/context.hpp"
#include "os/keyboard.hpp"

namespace tarvix::desktop::ui {

struct GrabOwner {
  gui::Id viewport;
  std::uintptr_t window = 0;  // the owner's window while it was in front
  std::uint32_t session = 0;
};

struct KeyboardGrab {
  std::mutex mutex;
  std::optional<GrabOwner> owner;
  std::set<std::uint16_t> swallowed;  // key-downs swallowed whose key-ups are still due
  std::set<std::uint16_t> ctrl_down;  // 162 and 163 while down
};

// The process's one record.
KeyboardGrab& keyboard_grab();

// The record's operations, each under its mutex. `foreground` is the window that has the
// keyboard now (0 for one that is not the program's); true when the event is swallowed.
void grab_begin(KeyboardGrab& grab, GrabOwner owner);
void grab_end(KeyboardGrab& grab, std::uint32_t session);
bool grab_key_event(KeyboardGrab& grab, std::uint16_t vk, bool up, bool alt_down,
                    std::uintptr_t foreground);

// The program windows' keyboard, on their connection to the window system; it lives as long as
// the process.
os::WindowKeyboard& window_keyboard(gui::Context& context);

// What the session windows call. The first begin puts the rules in front of the windows' key
// events; each begin keeps the keyboard for the owner's window while it has the focus. The
// keys swallowed come to the owner as its viewport's `withheld` key events.
void begin_keyboard_grab(gui::Context& context, std::uint32_t session, gui::Id viewport);
void end_keyboard_grab(std::uint32_t session);

}  // namespace tarvix::desktop::ui
