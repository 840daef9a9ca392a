// Shared checks of the signalling fuzz targets: what is read must write back to a text that
// reads again to the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvix::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads with `read`; when it reads, writing it and reading that again must be stable.
template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  std::string once = write(*first);
  auto second = read(once);
  if (!second) __builtin_trap();
  if (write(*second) != once) __builtin_trap();
}

}  // namespace tarvix::fuzz
