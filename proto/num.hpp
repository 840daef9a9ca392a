// The one conversion from floating point to an integer for values from peers or from
// arithmetic that can leave the range: saturating, NaN gives 0.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace tarvix::proto {

// Truncates toward zero; values beyond the range give the nearest end, NaN gives 0.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
  if (std::isnan(value)) return 0;
  // The bounds as F: max() may round up (2^64 for uint64), so compare with >=.
  constexpr F low = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F high = static_cast<F>(std::numeric_limits<I>::max());
  if (value <= low) return std::numeric_limits<I>::min();
  if (value >= high) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// Sums of times and counters that come from outside: the largest value instead of wrapping.
template <std::unsigned_integral U>
constexpr U saturating_add(U a, U b) {
  U sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<U>::max() : sum;
}

}  // namespace tarvix::proto
