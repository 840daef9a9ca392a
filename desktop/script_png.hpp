// PNG files of script steps (screen, pointer shape) and of the window photo.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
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

// Saves the window's picture and says so on `out`, then asks the window application to close
// through `close`, also when the save failed: the failure is kept for the program's end, which
// it makes a failure (window_photo_failure).
void window_photo(const std::filesystem::path& path, const WindowPicture& picture,
                  const std::function<void()>& close, std::ostream& out);
// The failed save of this process's window photo, naming the file; none when there was none.
std::optional<std::string> window_photo_failure();

}  // namespace tarvix::desktop
