// A window's picture as the X server shows it, saved as a PNG file (what a person would see,
// and what a QR reader reads from the screen).
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::testing {

// The window's picture on the display of DISPLAY; an empty text, or what went wrong.
std::string save_window_png(unsigned long window, const std::filesystem::path& path);

}  // namespace tarvix::testing
