// Reading a running window from outside, as the GUI tests do: its accessibility list (the file
// that TARVIX_ACCESIBILIDAD names), its X11 window found by title, real pointer and keys
// through xdotool, and pictures compared with a tolerance against golden files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

struct Widget {
  std::string role;
  std::string label;
  double x = 0, y = 0, width = 0, height = 0;  // points, in the window
  bool enabled = false, hovered = false, pressed = false, focused = false;
  std::optional<bool> checked;  // switches and the item chosen among several
  std::string value;
};

struct WindowWidgets {
  std::string title;
  std::vector<Widget> widgets;
};

// The lists in the file now (empty when it does not read).
std::vector<WindowWidgets> read_access(const std::filesystem::path& file);
// Waits until the widget of that window and label satisfies `ok`; the widget then, or nothing
// when it never did.
std::optional<Widget> wait_widget(const std::filesystem::path& file, const std::string& title,
                                  const std::string& label,
                                  const std::function<bool(const Widget&)>& ok,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15));

// The n-th widget (from 0) of that role in that window, as the list has it now.
std::optional<Widget> nth_widget(const std::filesystem::path& file, const std::string& title,
                                 const std::string& role, std::size_t n);
// Every window's widgets on one line each, for a failure's message.
std::string describe_access(const std::filesystem::path& file);
// Every label of that window in the list now.
std::vector<std::string> window_labels(const std::filesystem::path& file,
                                       const std::string& title);
// Whether that window shows every one of these labels now.
bool shows_labels(const std::filesystem::path& file, const std::string& title,
                  const std::vector<std::string>& wanted);
// Clicks the widget of that window and label once its place has settled (a pop-up moves into
// place after the frame that opened it), with a frame of the pointer over it first, as a hand
// gives it; "" when clicked, else why not.
std::string click_widget(const std::filesystem::path& file, const std::string& title,
                         const std::string& label);

// The widget of that window with the keyboard focus now, if any.
std::optional<Widget> focused_widget(const std::filesystem::path& file, const std::string& title);
// Tab `count` times (Shift+Tab when `back`), each time waiting for the focus to move; the
// labels focused, in order.
std::vector<std::string> tab_through(const std::filesystem::path& file, const std::string& title,
                                     int count, bool back);

// xdotool with those arguments; its output.
std::string xdotool(const std::vector<std::string>& args);
// The mapped X11 window whose title is exactly that, waiting for it; 0 when none comes.
unsigned long find_window(const std::string& title,
                          std::chrono::milliseconds limit = std::chrono::seconds(15));
// Asks the window to close, as its close button does (WM_DELETE_WINDOW).
void ask_to_close(unsigned long window);
// Raises the window and moves the pointer to a point of it.
void pointer_to(unsigned long window, double x, double y);
// The colour (0xRRGGBB) of a pixel of a window on the display DISPLAY names; 0 when unread.
std::uint32_t window_pixel(unsigned long window, int x, int y);
// Whether two colours are within 40 of each other in every channel.
bool near_colour(std::uint32_t a, std::uint32_t b);

// Mean absolute difference per channel and the share of pixels off by more than 48 in some
// channel, between two PNG files of the same size; nothing when they differ in size or
// do not decode.
struct PictureDifference {
  double mean = 0;
  double share_far = 0;
};
std::optional<PictureDifference> compare_png(const std::filesystem::path& a,
                                             const std::filesystem::path& b);
// Compares a picture with its golden file under tests/…; with TARVIX_REHACER_FOTOS=1 the golden
// file is replaced instead. An empty text when they match.
std::string check_golden(const std::filesystem::path& picture, const std::string& golden_in_source);

}  // namespace tarvix::testing
