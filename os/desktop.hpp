// The input desktop: the desktop that is on the screen, which threads attach to so that they
// capture and inject there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::os {

using DesktopHandle = std::uint64_t;

class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;
  // Opens the desktop that is on the screen; the system's error text on failure.
  virtual std::expected<DesktopHandle, std::string> open_input_desktop() = 0;
  // The desktop's name; none when it cannot be read.
  virtual std::optional<std::string> desktop_name(DesktopHandle desktop) = 0;
  // Attaches the calling thread to the desktop.
  virtual std::expected<void, std::string> set_thread_desktop(DesktopHandle desktop) = 0;
  virtual void close_desktop(DesktopHandle desktop) = 0;
};

// This system has one desktop, "Default", which every thread is on.
std::shared_ptr<DesktopSystem> default_desktop_system();

}  // namespace tarvix::os
