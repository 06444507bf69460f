// The p-quantile (0 to 1) of a set of figures, the nearest one of them: 0.5 the median, 1 the
// largest; 0 for an empty set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pelzan::bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

}  // namespace pelzan::bench
