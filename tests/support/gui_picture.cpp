/*
 * Copies a window's pixels from the X server over a connection of its own, turns them into opaque
 * RGBA rows and writes those as a PNG. Failures come back as text, and each early return after the
 * connection opens closes it first.
 */
#include "tests/support/gui_picture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

#include "desktop/script_png.hpp"

namespace tarvix::testing {

std::string save_window_png(unsigned long window, const std::filesystem::path& path) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "no display";
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) {
    XCloseDisplay(display);
    return "no such window";
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) {
    XCloseDisplay(display);
    return "XGetImage failed";
  }
  auto width = static_cast<std::uint32_t>(attributes.width);
  auto height = static_cast<std::uint32_t>(attributes.height);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
      // The shifts expect eight bits per channel with red at bit 16, green at bit 8 and blue at
      // bit 0: 0x336699 gives 0x33, 0x66, 0x99.
      rgba[i] = static_cast<std::uint8_t>((p & image->red_mask) >> 16);
      rgba[i + 1] = static_cast<std::uint8_t>((p & image->green_mask) >> 8);
      rgba[i + 2] = static_cast<std::uint8_t>(p & image->blue_mask);
      rgba[i + 3] = 255;
    }
  // The pixels are already copied into rgba, so the X resources can go before the file is written.
  XDestroyImage(image);
  XCloseDisplay(display);
  auto written = desktop::write_png_file(path, width, height, rgba);
  return written ? std::string() : written.error();
}

}  // namespace tarvix::testing
