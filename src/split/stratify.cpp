// Iterative stratification over units (see stratify.h).
#include "stratify.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <utility>

namespace splitmaker {

namespace {

// How many units of a lacking split an exchange looks at, at most.
constexpr std::size_t kPartnersLooked = 256;
// How many units of the class an exchange looks at, at most.
constexpr std::size_t kDonorsLooked = 64;
// The least fall of the measure's sum an exchange must bring: below it, a
// fall is rounding.
constexpr double kLeastChange = 1e-12;
// How many passes over the classes the filling makes, at most.
constexpr int kPasses = 4;

// The filling of required cells left empty (see stratify.h).
class CellFilling {
 public:
  CellFilling(const UnitLabels& labels, const std::vector<std::int8_t>& fixed,
              const std::vector<std::uint32_t>& class_start,
              const std::vector<std::uint32_t>& units_of, std::vector<std::int8_t>& split)
      : labels_(labels),
        fixed_(fixed),
        class_start_(class_start),
        units_of_(units_of),
        split_(split),
        held_(3 * labels.num_classes, 0),
        total_(labels.num_classes, 0),
        place_(labels.units(), 0) {
    for (std::size_t u = 0; u < labels.units(); ++u) {
      const int s = split[u];
      sizes_[s] += labels.images_of(u);
      for (std::uint32_t e = labels.starts[u]; e < labels.starts[u + 1]; ++e) {
        held_[3 * labels.classes[e] + s] += labels.counts[e];
        total_[labels.classes[e]] += labels.counts[e];
      }
      if (is_fixed(u)) continue;
      place_[u] = static_cast<std::uint32_t>(members_[s].size());
      members_[s].push_back(static_cast<std::uint32_t>(u));
    }
    all_ = sizes_[0] + sizes_[1] + sizes_[2];
  }

  void fill(SplitGenerator* generator) {
    // The classes, fewest images first (the smaller id among equals).
    std::vector<std::uint32_t> order(labels_.num_classes);
    for (std::uint32_t c = 0; c < order.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return total_[a] < total_[b]; });
    // An exchange can change the splits' images, and with them which cells
    // are required: the pass goes again while it fills any, a few times.
    for (int pass = 0; pass < kPasses; ++pass) {
      bool filled = false;
      for (std::uint32_t c : order)
        for (int s = 0; s < 3; ++s)
          if (held_[3 * c + s] == 0 && required(c, s) && fill_cell(c, s, generator)) filled = true;
      if (!filled) break;
    }
  }

 private:
  bool is_fixed(std::size_t u) const { return !fixed_.empty() && fixed_[u] >= 0; }
  bool required(std::uint32_t c, int s) const {
    return total_[c] > 0 && sizes_[s] * total_[c] >= all_;
  }
  // Whether unit u can leave split s without emptying a required cell.
  bool may_leave(std::uint32_t u, int s) const {
    for (std::uint32_t e = labels_.starts[u]; e < labels_.starts[u + 1]; ++e) {
      const std::uint32_t c = labels_.classes[e];
      if (held_[3 * c + s] == labels_.counts[e] && required(c, s)) return false;
    }
    return true;
  }

  // A class's term of the label distribution measure (Sechidis' LD): over
  // the splits not made of its positives alone, the mean distance of the
  // split's ratio of positives to negatives from the whole's; `held` its
  // images of label 1 in each split, `sizes` the splits' images.
  double term(std::uint32_t c, const std::uint64_t held[3], const std::uint64_t sizes[3]) const {
    const std::uint64_t positives = total_[c];
    if (positives == 0 || positives >= all_) return 0;
    const double whole = static_cast<double>(positives) / static_cast<double>(all_ - positives);
    double sum = 0;
    int terms = 0;
    for (int s = 0; s < 3; ++s) {
      if (sizes[s] <= held[s]) continue;
      sum +=
          std::fabs(static_cast<double>(held[s]) / static_cast<double>(sizes[s] - held[s]) - whole);
      ++terms;
    }
    return terms ? sum / terms : 0;
  }

  // How the measure's sum over the classes changes when u goes from t to s
  // and v from s to t. `all_classes`: every class counts, as where the two
  // differ in images the splits' sizes change; otherwise only theirs.
  double exchange_change(std::uint32_t u, std::uint32_t v, int t, int s, bool all_classes) const {
    std::uint64_t new_sizes[3] = {sizes_[0], sizes_[1], sizes_[2]};
    new_sizes[t] = new_sizes[t] - labels_.images_of(u) + labels_.images_of(v);
    new_sizes[s] = new_sizes[s] + labels_.images_of(u) - labels_.images_of(v);
    auto change_of = [&](std::uint32_t c, std::uint64_t from_u, std::uint64_t from_v) {
      const std::uint64_t* held = &held_[3 * c];
      std::uint64_t moved[3] = {held[0], held[1], held[2]};
      moved[t] = moved[t] - from_u + from_v;
      moved[s] = moved[s] + from_u - from_v;
      return term(c, moved, new_sizes) - term(c, held, sizes_);
    };
    double change = 0;
    if (all_classes) {
      std::vector<std::uint64_t> from_u(labels_.num_classes, 0), from_v(labels_.num_classes, 0);
      for (std::uint32_t e = labels_.starts[u]; e < labels_.starts[u + 1]; ++e)
        from_u[labels_.classes[e]] = labels_.counts[e];
      for (std::uint32_t e = labels_.starts[v]; e < labels_.starts[v + 1]; ++e)
        from_v[labels_.classes[e]] = labels_.counts[e];
      for (std::uint32_t c = 0; c < labels_.num_classes; ++c)
        change += change_of(c, from_u[c], from_v[c]);
      return change;
    }
    for (std::uint32_t e = labels_.starts[u]; e < labels_.starts[u + 1]; ++e) {
      std::uint64_t in_v = 0;
      for (std::uint32_t f = labels_.starts[v]; f < labels_.starts[v + 1]; ++f)
        if (labels_.classes[f] == labels_.classes[e]) in_v = labels_.counts[f];
      change += change_of(labels_.classes[e], labels_.counts[e], in_v);
    }
    for (std::uint32_t f = labels_.starts[v]; f < labels_.starts[v + 1]; ++f) {
      bool in_u = false;
      for (std::uint32_t e = labels_.starts[u]; e < labels_.starts[u + 1]; ++e)
        in_u = in_u || labels_.classes[e] == labels_.classes[f];
      if (!in_u) change += change_of(labels_.classes[f], 0, labels_.counts[f]);
    }
    return change;
  }

  // Whether unit w may leave split s for unit x to take its place: every
  // required cell of s that w alone holds is one of x's classes too.
  bool may_give_way(std::uint32_t w, int s, std::uint32_t x) const {
    for (std::uint32_t e = labels_.starts[w]; e < labels_.starts[w + 1]; ++e) {
      const std::uint32_t c = labels_.classes[e];
      if (held_[3 * c + s] != labels_.counts[e] || !required(c, s)) continue;
      bool brought = false;
      for (std::uint32_t f = labels_.starts[x]; f < labels_.starts[x + 1] && !brought; ++f)
        brought = labels_.classes[f] == c;
      if (!brought) return false;
    }
    return true;
  }

  // Whether an exchange filled the cell: of the units of the class that
  // may leave their splits (the first kDonorsLooked) and the units of the
  // lacking split that may leave it (kPartnersLooked of them, from a place
  // the generator draws), the pair that lowers the measure most, where the
  // measure stays below where the assignment left it. Where no such pair
  // is found, the units that alone hold a required cell of their split
  // are tried too, each with a unit that brings that class in its place
  // (the lacking split's only holders of its other classes can leave so).
  // An exchange of units that differ in images is measured over every
  // class.
  bool fill_cell(std::uint32_t c, int s, SplitGenerator* generator) {
    const std::vector<std::uint32_t>& lacking = members_[s];
    if (lacking.empty()) return false;
    const std::size_t start = generator->below(lacking.size());
    std::vector<std::uint32_t> partners, held_back;
    for (std::size_t k = 0; k < lacking.size() && partners.size() < kPartnersLooked; ++k) {
      const std::uint32_t v = lacking[(start + k) % lacking.size()];
      if (may_leave(v, s))
        partners.push_back(v);
      else if (held_back.size() < kPartnersLooked)
        held_back.push_back(v);
    }
    std::uint32_t donor = UINT32_MAX, partner = UINT32_MAX;
    // What the exchanges so far lowered the measure by may be spent, so
    // that it ends no higher than the assignment left it.
    const double allowed = -kLeastChange - lowered_;
    double best = allowed;
    std::size_t donors = 0;
    for (std::uint32_t at = class_start_[c]; at < class_start_[c + 1] && donors < kDonorsLooked;
         ++at) {
      const std::uint32_t u = units_of_[at];
      const int t = split_[u];
      if (t == s || is_fixed(u) || !may_leave(u, t)) continue;
      ++donors;
      for (std::uint32_t v : partners) {
        const double change = exchange_change(u, v, t, s, false);
        if (change < best) {
          best = change;
          donor = u;
          partner = v;
        }
      }
    }
    if (donor == UINT32_MAX) {
      partners.insert(partners.end(), held_back.begin(), held_back.end());
      donors = 0;
      for (std::uint32_t at = class_start_[c]; at < class_start_[c + 1] && donors < kDonorsLooked;
           ++at) {
        const std::uint32_t u = units_of_[at];
        const int t = split_[u];
        if (t == s || is_fixed(u)) continue;
        ++donors;
        for (std::uint32_t v : partners) {
          if (!may_give_way(u, t, v) || !may_give_way(v, s, u)) continue;
          const double change = exchange_change(u, v, t, s, false);
          if (change < best) {
            best = change;
            donor = u;
            partner = v;
          }
        }
      }
    }
    if (donor == UINT32_MAX) return false;
    const int t = split_[donor];
    if (labels_.images_of(donor) != labels_.images_of(partner)) {
      best = exchange_change(donor, partner, t, s, true);
      if (!(best < allowed)) return false;
    }
    lowered_ += best;
    move(donor, t, s);
    move(partner, s, t);
    std::swap(members_[s][place_[partner]], members_[t][place_[donor]]);
    std::swap(place_[partner], place_[donor]);
    return true;
  }

  void move(std::uint32_t u, int from, int to) {
    split_[u] = static_cast<std::int8_t>(to);
    sizes_[from] -= labels_.images_of(u);
    sizes_[to] += labels_.images_of(u);
    for (std::uint32_t e = labels_.starts[u]; e < labels_.starts[u + 1]; ++e) {
      held_[3 * labels_.classes[e] + from] -= labels_.counts[e];
      held_[3 * labels_.classes[e] + to] += labels_.counts[e];
    }
  }

  const UnitLabels& labels_;
  const std::vector<std::int8_t>& fixed_;
  const std::vector<std::uint32_t>& class_start_;
  const std::vector<std::uint32_t>& units_of_;
  std::vector<std::int8_t>& split_;
  std::vector<std::uint64_t> held_, total_;
  std::uint64_t sizes_[3] = {0, 0, 0}, all_ = 0;
  double lowered_ = 0;  // the change of the measure's sum the exchanges made
  // The units each split may give (not kept), and each one's place there.
  std::vector<std::uint32_t> members_[3];
  std::vector<std::uint32_t> place_;
};

}  // namespace

std::vector<std::int8_t> stratify(const UnitLabels& labels, const std::size_t targets[3],
                                  const std::vector<std::int8_t>& fixed, SplitGenerator* generator,
                                  bool complete) {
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
  if (complete && units > 0)
    CellFilling(labels, fixed, class_start, units_of, split).fill(generator);
  return split;
}

}  // namespace splitmaker
