/*
 * Drives a program's windows from outside and checks what they show. Widget state comes from a
 * JSON file that is read afresh on every query, so each answer is a snapshot and code that follows
 * an input has to poll. Keys and clicks go out through xdotool, while single pixels and close
 * requests use short-lived Xlib connections. A click joins these paths: the file gives the
 * widget's place, the window title gives the X window, and the pointer moves there before the
 * button is pressed. Saved pictures are compared with golden ones by two measures of difference.
 */
#include "tests/support/gui_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/child.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {

// Parsing runs with exceptions off: a missing, empty or half-written file gives an empty list,
// which pollers take as "not yet". Once the JSON parses, each widget needs a rect of four numbers
// in the order x, y, width, height.
std::vector<WindowWidgets> read_access(const std::filesystem::path& file) {
  std::vector<WindowWidgets> out;
  auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("viewports")) return out;
  for (auto& v : parsed["viewports"]) {
    WindowWidgets w;
    w.title = v.value("title", "");
    for (auto& e : v["widgets"]) {
      Widget x;
      x.role = e.value("role", "");
      x.label = e.value("label", "");
      auto r = e["rect"];
      x.x = r[0];
      x.y = r[1];
      x.width = r[2];
      x.height = r[3];
      x.enabled = e.value("enabled", false);
      x.hovered = e.value("hovered", false);
      x.pressed = e.value("pressed", false);
      x.focused = e.value("focused", false);
      x.value = e.value("value", "");
      if (e.contains("checked")) x.checked = e["checked"].get<bool>();
      w.widgets.push_back(std::move(x));
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Several widgets may share the label; the search goes on past those that fail `ok`, so the one
// returned is the one that passed. On timeout the last match seen is dropped and nothing is
// returned.
std::optional<Widget> wait_widget(const std::filesystem::path& file, const std::string& title,
                                  const std::string& label,
                                  const std::function<bool(const Widget&)>& ok,
                                  std::chrono::milliseconds limit) {
  std::optional<Widget> seen;
  bool held = wait_until(
      [&] {
        for (auto& w : read_access(file)) {
          if (w.title != title) continue;
          for (auto& x : w.widgets)
            if (x.label == label) {
              seen = x;
              if (ok(x)) return true;
            }
        }
        return false;
      },
      limit);
  return held ? seen : std::nullopt;
}

std::vector<std::string> window_labels(const std::filesystem::path& file,
                                       const std::string& title) {
  std::vector<std::string> out;
  for (const WindowWidgets& w : read_access(file))
    if (w.title == title)
      for (const Widget& x : w.widgets) out.push_back(x.label);
  return out;
}

// Order and repeats don't matter: one widget satisfies a label wanted twice, and an empty list
// holds even when the window is absent.
bool shows_labels(const std::filesystem::path& file, const std::string& title,
                  const std::vector<std::string>& wanted) {
  auto have = window_labels(file, title);
  for (const std::string& text : wanted)
    if (std::find(have.begin(), have.end(), text) == have.end()) return false;
  return true;
}

std::optional<Widget> focused_widget(const std::filesystem::path& file, const std::string& title) {
  for (const WindowWidgets& w : read_access(file))
    if (w.title == title)
      for (const Widget& x : w.widgets)
        if (x.focused) return x;
  return std::nullopt;
}

std::vector<std::string> tab_through(const std::filesystem::path& file, const std::string& title,
                                     int count, bool back) {
  using namespace std::chrono_literals;
  std::vector<std::string> seen;
  for (int i = 0; i < count; ++i) {
    // Read before the key goes out, as the wait below needs the old focus to tell that it moved.
    // Position counts as well as label, so moving between two widgets with the same label is
    // noticed.
    std::optional<Widget> before = focused_widget(file, title);
    xdotool({"key", back ? "shift+Tab" : "Tab"});
    std::optional<Widget> now;
    wait_until(
        [&] {
          now = focused_widget(file, title);
          return now && (!before || now->label != before->label || now->x != before->x ||
                         now->y != before->y);
        },
        5s);
    // After a timeout this records the last reading: the old label again if focus stayed put, or
    // "(nada)" if nothing has it.
    seen.push_back(now ? now->label : "(nada)");
  }
  return seen;
}

// Returns an empty text once the click is sent, or the reason it was not. It does not wait for the
// click's effect.
std::string click_widget(const std::filesystem::path& file, const std::string& title,
                         const std::string& label) {
  using namespace std::chrono_literals;
  auto any = [](const Widget&) { return true; };
  auto w = wait_widget(file, title, label, any, 20s);
  if (!w) return fmt::format("no «{}» in {}", label, describe_access(file));
  // Waits for the layout to settle: two readings at least 150 ms apart must give the same x and y.
  // After 20 rounds it goes on with the latest position even if the widget is still moving.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(150ms);
    auto again = wait_widget(file, title, label, any, 1s);
    if (!again) return fmt::format("«{}» went: {}", label, describe_access(file));
    bool same = again->x == w->x && again->y == w->y;
    w = again;
    if (same) break;
  }
  auto window = find_window(title);
  if (!window) return "no window " + title;
  // Aims at the centre, in window coordinates: x 10 with width 80 gives 50.
  pointer_to(window, w->x + w->width / 2, w->y + w->height / 2);
  std::this_thread::sleep_for(150ms);
  xdotool({"click", "1"});
  return "";
}

// `n` counts from zero among widgets of that role, and the count restarts for each window with the
// title.
std::optional<Widget> nth_widget(const std::filesystem::path& file, const std::string& title,
                                 const std::string& role, std::size_t n) {
  for (const auto& w : read_access(file))
    if (w.title == title) {
      std::size_t seen = 0;
      for (const auto& widget : w.widgets)
        if (widget.role == role && seen++ == n) return widget;
    }
  return std::nullopt;
}

std::string describe_access(const std::filesystem::path& file) {
  std::string text;
  for (const auto& w : read_access(file)) {
    text += w.title + ":";
    for (const auto& widget : w.widgets)
      text += " [" + widget.role + " " + widget.label + " " + widget.value + "]";
    text += "\n";
  }
  return text;
}

// Only standard output is returned; the exit status is dropped, so a failed command typically
// looks like an empty answer.
std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, std::chrono::seconds(10)).out;
}

// The anchors make the whole title match, so "Chat" does not find "Chat 2"; the title itself is
// read as a regular expression. The first id printed wins, and 0 means none appeared within the
// limit.
unsigned long find_window(const std::string& title, std::chrono::milliseconds limit) {
  unsigned long found = 0;
  wait_until(
      [&] {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}));
        unsigned long id = 0;
        if (ids >> id) found = id;
        return found != 0;
      },
      limit);
  return found;
}

// Sends the WM_DELETE_WINDOW message a window manager sends for its close button, so the program
// runs its own closing path. Returns without waiting for the window to go.
void ask_to_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

void pointer_to(unsigned long window, double x, double y) {
  // Raised first: a window of the same program may lie over that point.
  xdotool({"windowraise", std::to_string(window), "mousemove", "--window", std::to_string(window),
           std::to_string(std::lround(x)), std::to_string(std::lround(y))});
}

// Gives 0xRRGGBB on the usual 24-bit layout. 0 stands for black and also for a failed read.
std::uint32_t window_pixel(unsigned long window, int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
  std::uint32_t rgb = image ? static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF) : 0;
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return rgb;
}

// Each channel is judged alone and a difference of 40 still passes: 0x80 is near 0xA8 but not
// 0xA9.
bool near_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0})
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 40)
      return false;
  return true;
}

// Alpha is ignored. Nothing is returned when either file fails to decode or the sizes differ.
std::optional<PictureDifference> compare_png(const std::filesystem::path& a,
                                             const std::filesystem::path& b) {
  auto pa = decode_png(read_file(a));
  auto pb = decode_png(read_file(b));
  if (!pa || !pb || pa->width != pb->width || pa->height != pb->height) return std::nullopt;
  PictureDifference d;
  std::size_t far = 0, pixels = pa->rgba.size() / 4;
  double sum = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      int diff = std::abs(int(pa->rgba[i * 4 + c]) - int(pb->rgba[i * 4 + c]));
      sum += diff;
      worst = std::max(worst, diff);
    }
    // A pixel is judged by its worst channel, so a strong change in one colour is enough.
    if (worst > 48) ++far;
  }
  d.mean = sum / double(pixels * 3);
  d.share_far = double(far) / double(pixels);
  return d;
}

std::string check_golden(const std::filesystem::path& picture,
                         const std::string& golden_in_source) {
  const char* source = std::getenv("TARVIX_SOURCE_DIR");
  if (!source) return "TARVIX_SOURCE_DIR no está puesta";
  auto golden = std::filesystem::path(source) / golden_in_source;
  const char* remake = std::getenv("TARVIX_REHACER_FOTOS");
  // In this mode the picture becomes the new golden and no comparison is made.
  if (remake && std::string(remake) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    std::filesystem::copy_file(picture, golden, std::filesystem::copy_options::overwrite_existing);
    return {};
  }
  // The two limits catch different changes: in 10,000 pixels, 30 that are off by 255 in every
  // channel give a mean of only 0.765, under 1.5, but a far share of 0.003, over 0.002. A faint
  // shift over the whole picture trips the mean instead.
  auto d = compare_png(picture, golden);
  if (!d) return fmt::format("{} y {} no se pueden comparar", picture.string(), golden.string());
  // Anti-aliasing may differ by a shade between Mesa builds; a moved or missing widget does not.
  if (d->mean > 1.5 || d->share_far > 0.002)
    return fmt::format("{} se aparta de {}: media {:.3f}, lejanos {:.4f}", picture.string(),
                       golden.string(), d->mean, d->share_far);
  return {};
}

}  // namespace tarvix::testing
