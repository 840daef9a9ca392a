#pragma once

// Every dispatch over a variant's kinds names each kind it handles, and each it ignores on
// purpose, and ends in `else static_assert(always_false<T>)`: a kind added later then fails to
// compile instead of being dropped or taken for another.
namespace tarvix::proto {

template <class...>
inline constexpr bool always_false = false;

}  // namespace tarvix::proto
