// A private X display for tests: Xvfb on a display number of its own, with RandR monitors,
// keyboard layouts and small test windows that draw and record what they receive.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace tarvix::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of that size (24-bit colour) on the first free display and
  // points this process's DISPLAY at it. Throws when it cannot be started.
  XvfbDisplay(int width, int height);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Adds (or replaces) a RandR monitor without an output; false when xrandr refuses it.
  bool set_monitor(const std::string& monitor, int x, int y, int width, int height);
  bool remove_monitor(const std::string& monitor);
  // The keyboard layout, as setxkbmap names it ("us", "es").
  bool set_layout(const std::string& layout);
  // Ends the server now (to see how its clients take a lost connection).
  void stop() { server_.stop(); }

 private:
  TempDir dir_;
  Child server_;
  std::string name_;
  std::optional<std::string> old_display_;
};

// An unmanaged window of a test, on its own connection. It records the events it receives.
class TestWindow {
 public:
  TestWindow(int x, int y, int width, int height);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Display* display() const { return d_; }
  Window window() const { return w_; }
  // Fills the window with a picture: BGRA bytes, width x height x 4, rows packed.
  void draw(const std::vector<std::uint8_t>& bgra);
  // Fills a rectangle of the window with one colour (0xRRGGBB).
  void fill(int x, int y, int width, int height, std::uint32_t rgb);
  // Gives the window the keyboard focus.
  void focus();
  // Sets the window's pointer shape (an ARGB cursor, premultiplied) and returns at once.
  void set_cursor(const std::vector<std::uint32_t>& argb, int width, int height, int hot_x,
                  int hot_y);

  struct Event {
    enum class Kind { Motion, ButtonDown, ButtonUp, KeyDown, KeyUp } kind;
    int x = 0, y = 0;  // window coordinates
    int x_root = 0, y_root = 0;
    unsigned button = 0;       // for buttons
    unsigned long keysym = 0;  // for keys
    std::string text;          // for key presses: the UTF-8 text typed (composed)
    unsigned state = 0;
  };
  // The events received so far (reads what is pending first).
  std::vector<Event> events();
  // Waits until `enough` holds for the events received so far.
  template <typename F>
  bool wait_events(F enough, std::chrono::milliseconds limit) {
    return wait_until([&] { return enough(events()); }, limit);
  }
  // All text typed into the window so far.
  std::string typed();

 private:
  void pump();
  Display* d_ = nullptr;
  Window w_ = 0;
  int width_ = 0, height_ = 0;
  void* im_ = nullptr;
  void* ic_ = nullptr;
  std::vector<Event> events_;
};

}  // namespace tarvix::testing
