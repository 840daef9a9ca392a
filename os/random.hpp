// The system's random source (stands in for ProcessPrng).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvix::os {

// Fills the bytes from the kernel's random generator; it cannot fail short of a broken system,
// which stops the program.
void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();
// A random value of a fixed-size byte array type (an id, a seed, a nonce).
template <typename Array>
Array random_array() {
  Array a{};
  random_bytes(a);
  return a;
}

}  // namespace tarvix::os
