// Iterative stratification over units (see stratify.h).
#include "stratify.h"

#include <functional>
#include <queue>
#include <utility>

namespace splitmaker {

std::vector<std::int8_t> stratify(const UnitLabels& labels, const std::size_t targets[3],
                                  const std::vector<std::int8_t>& fixed,
                                  SplitGenerator* generator) {
  const std::size_t units = labels.units();
  const std::size_t num_classes = labels.num_classes;
  std::vector<std::int8_t> split(units, -1);
  std::size_t capacity[3] = {targets[0], targets[1], targets[2]};
  std::size_t held[3] = {0, 0, 0};
  std::size_t free_units = 0;
  for (std::size_t u = 0; u < units; ++u) {
    if (!fixed.empty() && fixed[u] >= 0) {
      split[u] = fixed[u];
      ++held[fixed[u]];
    } else {
      ++free_units;
    }
  }
  if (capacity[0] + capacity[1] + capacity[2] != free_units) return {};
  const double all_units = static_cast<double>(units);
  double share[3];
  for (int s = 0; s < 3; ++s)
    share[s] = all_units > 0 ? static_cast<double>(targets[s] + held[s]) / all_units : 0;

  // Per class: its images of label 1, what each split still lacks of them,
  // its units (a list per class), and its positives still unassigned.
  std::vector<double> class_total(num_classes, 0), desired(3 * num_classes, 0);
  std::vector<std::uint32_t> class_start(num_classes + 1, 0);
  std::vector<std::uint64_t> remaining(num_classes, 0);
  for (std::size_t e = 0; e < labels.classes.size(); ++e) {
    class_total[labels.classes[e]] += labels.counts[e];
    ++class_start[labels.classes[e] + 1];
  }
  for (std::size_t c = 0; c < num_classes; ++c) {
    class_start[c + 1] += class_start[c];
    for (int s = 0; s < 3; ++s) desired[3 * c + s] = share[s] * class_total[c];
  }
  std::vector<std::uint32_t> units_of(labels.classes.size());
  {
    std::vector<std::uint32_t> next(class_start.begin(), class_start.end() - 1);
    for (std::size_t u = 0; u < units; ++u)
      for (std::uint32_t e = labels.starts[u]; e < labels.starts[u + 1]; ++e) {
        const std::uint32_t c = labels.classes[e];
        units_of[next[c]++] = static_cast<std::uint32_t>(u);
        if (split[u] >= 0)
          desired[3 * c + split[u]] -= labels.counts[e];
        else
          remaining[c] += labels.counts[e];
      }
  }

  auto assign = [&](std::size_t u, int s) {
    split[u] = static_cast<std::int8_t>(s);
    --capacity[s];
    for (std::uint32_t e = labels.starts[u]; e < labels.starts[u + 1]; ++e) {
      desired[3 * labels.classes[e] + s] -= labels.counts[e];
      remaining[labels.classes[e]] -= labels.counts[e];
    }
  };
  // The classes by their positives still unassigned, the fewest first (the
  // smaller class id among equals); an entry whose count is stale is
  // passed, and the class queued again with its count.
  using Entry = std::pair<std::uint64_t, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (std::size_t c = 0; c < num_classes; ++c)
    if (remaining[c] > 0) queue.emplace(remaining[c], static_cast<std::uint32_t>(c));
  while (!queue.empty()) {
    const Entry top = queue.top();
    queue.pop();
    const std::uint32_t c = top.second;
    if (remaining[c] == 0) continue;
    if (top.first != remaining[c]) {
      queue.emplace(remaining[c], c);
      continue;
    }
    for (std::uint32_t at = class_start[c]; at < class_start[c + 1]; ++at) {
      const std::uint32_t u = units_of[at];
      if (split[u] >= 0) continue;
      // The split that most lacks the class, then units, then the generator.
      int best[3];
      int ties = 0;
      for (int s = 0; s < 3; ++s) {
        if (capacity[s] == 0) continue;
        if (ties > 0) {
          const double d = desired[3 * c + s], lead = desired[3 * c + best[0]];
          const bool ahead = d > lead || (d == lead && capacity[s] > capacity[best[0]]);
          const bool level = d == lead && capacity[s] == capacity[best[0]];
          if (ahead) ties = 0;
          if (!ahead && !level) continue;
        }
        best[ties++] = s;
      }
      if (ties == 0) return {};  // cannot be: the capacities hold every free unit
      assign(u, best[ties > 1 ? generator->below(static_cast<std::uint64_t>(ties)) : 0]);
    }
  }

  // The units without a label fill what is left, in an order drawn at
  // random: train first, then val, then test.
  std::vector<std::uint32_t> rest;
  for (std::size_t u = 0; u < units; ++u)
    if (split[u] < 0) rest.push_back(static_cast<std::uint32_t>(u));
  for (std::size_t i = rest.size(); i > 1; --i) std::swap(rest[i - 1], rest[generator->below(i)]);
  int s = 0;
  for (std::uint32_t u : rest) {
    while (capacity[s] == 0) ++s;
    split[u] = static_cast<std::int8_t>(s);
    --capacity[s];
  }
  return split;
}

}  // namespace splitmaker
