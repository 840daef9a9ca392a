/*
 * Keeps the error state of each X connection in one mutex-guarded map keyed by `Display*`, because
 * Xlib's handlers are process-wide functions that get nothing else to find their caller by.
 * Opening a display installs the handlers first and then adds its entry. A trap empties the
 * entry's error slot, the handlers fill it while requests run, and `check` takes the error out
 * again or reports the connection as lost. Closing erases the entry.
 */
#include "os/linux/x11_display.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace tarvix::os::x11 {
namespace {

struct DisplayState {
  std::optional<std::string> first_error;
  bool dead = false;
};

std::mutex g_mutex;
std::map<Display*, DisplayState> g_states;

int on_error(Display* d, XErrorEvent* e) {
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::string line =
      fmt::format("error de X: {} (petición {}.{})", text, static_cast<unsigned>(e->request_code),
                  static_cast<unsigned>(e->minor_code));
  std::lock_guard lock(g_mutex);
  auto& s = g_states[d];
  if (!s.first_error) s.first_error = std::move(line);
  return 0;
}

int on_io_error(Display* d) {
  std::lock_guard lock(g_mutex);
  g_states[d].dead = true;
  return 0;
}

// Returning from the exit handler keeps the process alive; the connection stays unusable.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(g_mutex);
  g_states[d].dead = true;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

void DisplayClose::operator()(Display* d) const {
  if (d == nullptr) return;
  bool dead;
  {
    // The lock ends before `XCloseDisplay`, which can deliver pending errors to `on_error`; that
    // handler takes the same non-recursive mutex and would deadlock.
    std::lock_guard lock(g_mutex);
    dead = g_states[d].dead;
  }
  // A dead connection is closed without talking to the server.
  if (!dead) XCloseDisplay(d);
  std::lock_guard lock(g_mutex);
  g_states.erase(d);
}

std::expected<DisplayPtr, std::string> open_display() {
  init_once();
  const char* name = std::getenv("DISPLAY");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return std::unexpected(fmt::format("no se puede abrir la pantalla X {}",
                                       name != nullptr ? name : "(sin DISPLAY)"));
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  {
    std::lock_guard lock(g_mutex);
    g_states[d] = DisplayState{};
  }
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  // Errors arrive later than the requests that cause them, so the sync brings in those of earlier
  // requests before the slot is cleared.
  if (!display_dead(d_)) XSync(d_, False);
  std::lock_guard lock(g_mutex);
  g_states[d_].first_error.reset();
}

ErrorTrap::~ErrorTrap() = default;

std::optional<std::string> ErrorTrap::check() {
  if (display_dead(d_)) return std::string(kDisplayLost);
  XSync(d_, False);
  std::lock_guard lock(g_mutex);
  auto& s = g_states[d_];
  // Tested again because the sync itself can be what finds the connection broken.
  if (s.dead) return std::string(kDisplayLost);
  return std::exchange(s.first_error, std::nullopt);
}

bool display_dead(Display* d) {
  std::lock_guard lock(g_mutex);
  auto it = g_states.find(d);
  return it != g_states.end() && it->second.dead;
}

}  // namespace tarvix::os::x11
