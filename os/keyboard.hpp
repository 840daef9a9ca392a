// This computer's own keyboard as the program's windows see it: the virtual-key code of a key
// a window receives, and the whole keyboard kept for one window while it is in front, so that
// the system's shortcuts (the Windows keys, Alt+Tab, Print Screen…) reach that window instead
// of acting here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tarvix::os {

// Used by the thread that runs the windows, on the connection they were made on.
class WindowKeyboard {
 public:
  // `display`: the windows' own connection to the window system (an X Display here).
  explicit WindowKeyboard(void* display) : display_(display) {}
  ~WindowKeyboard();
  WindowKeyboard(const WindowKeyboard&) = delete;
  WindowKeyboard& operator=(const WindowKeyboard&) = delete;

  // The code of the key with that scan code on the layout in use; none when no code names it.
  std::optional<std::uint16_t> virtual_key(int scan_code);
  // Takes the whole keyboard for the window; the system's reason when it refuses.
  std::expected<void, std::string> grab(std::uintptr_t window);
  // Gives the keyboard back (nothing when it was not taken).
  void release();
  bool grabbed() const { return grabbed_ != 0; }
  std::uintptr_t grabbed_window() const { return grabbed_; }

 private:
  void* display_;
  void* layout_ = nullptr;  // the layout's description, read again every few seconds
  bool spanish_ = false;
  std::chrono::steady_clock::time_point layout_read_{};
  std::uintptr_t grabbed_ = 0;
};

}  // namespace tarvix::os
