// Following the input desktop: the desktop on the screen, which the capture and host threads
// attach to.
#pragma once

#include <expected>
#include <string>

#include "os/desktop.hpp"

namespace tarvix::capture {

// Attaches the calling thread to the desktop on the screen and returns its name. The handle
// of the thread's previous switch is closed once the new one is attached.
std::expected<std::string, std::string> switch_to_input_desktop(os::DesktopSystem& system);

}  // namespace tarvix::capture
