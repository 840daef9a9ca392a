/*
 * Collects measurements and answers maximum and percentile queries without changing the stored
 * list.
 */
#include "core/media/samples.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace tarvix::core {

void samples_push(Samples& samples, double value) {
  samples.values.push_back(value);
}

double samples_max(const Samples& samples) {
  double m = 0.0;
  for (double v : samples.values) m = std::fmax(m, v);  // fmax skips NaN
  return m;
}

double samples_percentile(const Samples& samples, double p) {
  if (samples.values.empty()) return 0.0;
  std::vector<double> sorted = samples.values;
  // The total order gives NaN a fixed place; plain < would break the ordering std::sort requires.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::size_t n = sorted.size();
  // With 20 values and p = 95, 19 × 0.95 = 18.05 rounds to index 18.
  double index = std::round(static_cast<double>(n - 1) * (p / 100.0));
  std::size_t i = 0;
  // Clamping before the cast keeps p outside 0 to 100 within the list.
  if (index > 0.0)
    i = index >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(index);
  return sorted[i];  // NaN p gives index NaN: neither test holds, the smallest value
}

}  // namespace tarvix::core
