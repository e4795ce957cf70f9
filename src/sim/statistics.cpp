/*
 * Reduces a set of samples to count, mean, extremes and two percentiles by sorting its own copy
 * and indexing into it.
 */
#include "sim/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace mirl::sim {

Summary summarize(std::vector<double> samples) {
  Summary out;
  out.count = samples.size();
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double fraction) {
    const auto index = static_cast<std::size_t>(
        std::ceil(fraction * static_cast<double>(samples.size())));
    // With 10 samples, 0.5 gives ceil(5) = 5, the 5th smallest; 0.99 gives ceil(9.9) = 10, the
    // largest.
    return samples[std::min(samples.size(), std::max<std::size_t>(index, 1)) - 1];
  };
  out.mean = std::accumulate(samples.begin(), samples.end(), 0.0) /
             static_cast<double>(samples.size());
  out.median = rank(0.5);
  out.p99 = rank(0.99);
  out.max = samples.back();
  out.min = samples.front();
  return out;
}

}  // namespace mirl::sim
