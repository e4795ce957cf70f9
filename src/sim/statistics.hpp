// Summaries of samples as the scenario tables print them.
#pragma once

#include <cstddef>
#include <vector>

namespace mirl::sim {

struct Summary {
  std::size_t count = 0;
  double mean = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
  double min = 0;
};

// Nearest-rank percentiles over `samples` (taken by value: it is sorted).
Summary summarize(std::vector<double> samples);

}  // namespace mirl::sim
