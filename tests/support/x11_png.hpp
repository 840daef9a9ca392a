// Reading a PNG file back as RGBA bytes, for tests that check what was saved.
#pragma once

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvix::testing {

struct DecodedPng {
  bool ok = false;  // false when libspng refused the bytes
  spng_ihdr header{};
  std::vector<std::uint8_t> rgba;  // four bytes a pixel, rows from the top
};

inline DecodedPng decode_png(const std::string& bytes) {
  DecodedPng out;
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return out;
  std::size_t size = 0;
  out.ok = spng_set_png_buffer(ctx, bytes.data(), bytes.size()) == 0 &&
           spng_get_ihdr(ctx, &out.header) == 0 &&
           spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (out.ok) {
    out.rgba.resize(size);
    out.ok = spng_decode_image(ctx, out.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  return out;
}

}  // namespace tarvix::testing
