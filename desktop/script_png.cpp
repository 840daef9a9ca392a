/*
 * Writes RGBA pixels to PNG files through libspng and saves the photo of a window. The photo's
 * packed colours are first spread into bytes and then go through the same writer that takes pixels
 * directly. A failed photo leaves its text in one record for the whole process, guarded by a
 * mutex, which can be read later; the window is asked to close either way.
 */
#include "desktop/script_png.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <spng.h>

namespace tarvix::desktop {

std::expected<void, std::string> write_png_file(const std::filesystem::path& path,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(std::generic_category().message(errno));
  char buffer[8192];
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);

  std::string failure;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) {
    failure = "no hay memoria para el codificador PNG";
  } else {
    spng_ihdr header{};
    header.width = width;
    header.height = height;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    // A result of 0 is success in libspng, and each later call runs only if the ones before it
    // succeeded.
    int rc = spng_set_png_file(ctx, file);
    if (rc == 0) rc = spng_set_ihdr(ctx, &header);
    // The encoder checks that the pixels are exactly width × height × 4 bytes.
    if (rc == 0) {
      rc = spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    }
    if (rc != 0) failure = spng_strerror(rc);
    spng_ctx_free(ctx);
  }
  // The buffer lives on this frame: the file is closed before it goes.
  int closed = std::fclose(file);
  // The encoder's error goes first because it is the earlier cause. The result of fclose matters
  // as well: buffered bytes are written there, so a full disk may show up only at that point.
  if (!failure.empty()) return std::unexpected(failure);
  if (closed != 0) return std::unexpected(std::generic_category().message(errno));
  return {};
}

namespace {

struct PhotoFailure {
  std::mutex mutex;
  std::optional<std::string> text;
};

// The static is created on the first call, and both the writer and the reader reach the same
// record through it.
PhotoFailure& photo_failure() {
  static PhotoFailure failure;
  return failure;
}

}  // namespace

std::optional<std::string> window_photo_failure() {
  PhotoFailure& f = photo_failure();
  std::lock_guard lock(f.mutex);
  return f.text;
}

void window_photo(const std::filesystem::path& path, const WindowPicture& picture,
                  const std::function<void()>& close, std::ostream& out) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(picture.pixels.size() * 4);
  for (std::uint32_t colour : picture.pixels) {
    for (int shift = 0; shift < 32; shift += 8) {
      // Shifting takes the lowest byte first whatever the machine's byte order: 0xFF102030 becomes
      // 30, 20, 10, FF, that is red, green, blue, alpha.
      bytes.push_back(static_cast<std::uint8_t>(colour >> shift));
    }
  }
  auto written = write_png_file(path, picture.width, picture.height, bytes);
  if (written) {
    out << fmt::format("ventana guardada en {}\n", path.string()) << std::flush;
  } else {
    PhotoFailure& f = photo_failure();
    std::lock_guard lock(f.mutex);
    f.text =
        fmt::format("no se ha podido guardar la ventana en {}: {}", path.string(), written.error());
  }
  // The lock above ended with its block, so `close` may itself read the failure without blocking.
  if (close) close();
}

}  // namespace tarvix::desktop
