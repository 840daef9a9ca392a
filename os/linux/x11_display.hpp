// One X connection per user of the X backends, with X errors turned into texts.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::os::x11 {

struct DisplayClose {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Opens a connection to the display named by DISPLAY. X errors on it never end the process:
// they are kept for `take_error`, and a lost connection marks it dead.
std::expected<DisplayPtr, std::string> open_display();

// Collects the errors of the requests made while it lives (it syncs first and at `check`).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs with the server and returns the first error since the trap was set, if any.
  std::optional<std::string> check();

 private:
  Display* d_;
};

// Whether the connection was lost; every later request on it does nothing.
bool display_dead(Display* d);

// The text for a lost connection.
inline constexpr const char* kDisplayLost = "se ha perdido la conexión con la pantalla X";

}  // namespace tarvix::os::x11
