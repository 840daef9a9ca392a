// PNG files of script steps (screen, pointer shape) and of the window photo.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace tarvix::desktop {

// Writes width × height RGBA pixels (8 bits a channel, rows from the top) as a PNG file,
// replacing one that exists; the error is the system's or the encoder's text.
std::expected<void, std::string> write_png_file(const std::filesystem::path& path,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba);

// A picture of a window as the GUI toolkit gives it: one colour a pixel, red in the lowest
// byte, then green, blue and alpha.
struct WindowPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

// Saves the window's picture, says so on `out` (or the failure on `err`), then asks the
// window application to close through `close`, in both cases.
void window_photo(const std::filesystem::path& path, const WindowPicture& picture,
                  const std::function<void()>& close, std::ostream& out, std::ostream& err);

}  // namespace tarvix::desktop
