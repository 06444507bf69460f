#include "agent/requests.hpp"

#include <algorithm>

namespace pelzan::agent {

json::Node members_in_key_order(const json::Node& n) {
  if (!n.is_object()) return n;
  json::Node sorted = n;
  std::stable_sort(sorted.members.begin(), sorted.members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

}  // namespace pelzan::agent
