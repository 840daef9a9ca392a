// A small list of measurements and the order statistics drawn from it.
#pragma once

#include <vector>

namespace tarvix::core {

struct Samples {
  std::vector<double> values;  // in the order pushed; the owner decides how long it keeps them
};

void samples_push(Samples& samples, double value);
// The largest value, folded from 0.0 ignoring NaN: never below 0.0.
double samples_max(const Samples& samples);
// One stored value (no interpolation): the element at round((n − 1) × p / 100) of a sorted
// copy (IEEE total order), 0.0 for an empty list.
double samples_percentile(const Samples& samples, double p);

}  // namespace tarvix::core
