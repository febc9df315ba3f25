// Iterative stratification over units: the exact unit counts, kept units
// that never move, and the classes spread over the splits, on a long-tail
// corpus where a random split leaves many (class, split) cells empty.
#include "stratify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace splitmaker {
namespace {

// `units` units, each with up to three classes drawn from a long tail of
// `classes`, one to four images each.
UnitLabels long_tail(std::size_t units, std::size_t classes, std::uint32_t seed) {
  std::mt19937 draw(seed);
  UnitLabels labels;
  labels.num_classes = classes;
  for (std::size_t u = 0; u < units; ++u) {
    std::vector<std::uint32_t> mine;
    const int n = static_cast<int>(draw() % 4);  // 0 to 3 classes; a fourth of the units none
    for (int k = 0; k < n; ++k) {
      // Zipf-like: class c with weight about 1 / (c + 1).
      const double x = std::uniform_real_distribution<double>(0, 1)(draw);
      mine.push_back(static_cast<std::uint32_t>(std::pow(classes + 1.0, x) - 1) % classes);
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    for (std::uint32_t c : mine) {
      labels.classes.push_back(c);
      labels.counts.push_back(1 + draw() % 4);
    }
    labels.starts.push_back(static_cast<std::uint32_t>(labels.classes.size()));
  }
  return labels;
}

// The (class, split) cells a split should fill (the split's images times
// the class's images are at least all the images) that it leaves empty.
std::size_t empty_required(const UnitLabels& labels, const std::vector<std::int8_t>& split) {
  std::vector<std::uint64_t> total(labels.num_classes, 0), held(3 * labels.num_classes, 0);
  std::uint64_t sizes[3] = {0, 0, 0};
  for (std::size_t u = 0; u < labels.units(); ++u) {
    sizes[split[u]] += labels.images_of(u);
    for (std::uint32_t e = labels.starts[u]; e < labels.starts[u + 1]; ++e) {
      total[labels.classes[e]] += labels.counts[e];
      held[3 * labels.classes[e] + split[u]] += labels.counts[e];
    }
  }
  const std::uint64_t all = sizes[0] + sizes[1] + sizes[2];
  std::size_t empty = 0;
  for (std::size_t c = 0; c < labels.num_classes; ++c)
    for (int s = 0; s < 3; ++s)
      if (total[c] > 0 && total[c] * sizes[s] >= all && held[3 * c + s] == 0) ++empty;
  return empty;
}

// The required cells no split of these units can fill: a class of fewer
// units than required cells leaves the rest empty.
std::size_t unfillable(const UnitLabels& labels, const std::vector<std::int8_t>& split) {
  std::vector<std::uint64_t> total(labels.num_classes, 0), units(labels.num_classes, 0);
  std::uint64_t sizes[3] = {0, 0, 0};
  for (std::size_t u = 0; u < labels.units(); ++u) {
    sizes[split[u]] += labels.images_of(u);
    for (std::uint32_t e = labels.starts[u]; e < labels.starts[u + 1]; ++e) {
      total[labels.classes[e]] += labels.counts[e];
      ++units[labels.classes[e]];
    }
  }
  const std::uint64_t all = sizes[0] + sizes[1] + sizes[2];
  std::size_t short_of = 0;
  for (std::size_t c = 0; c < labels.num_classes; ++c) {
    std::uint64_t required = 0;
    for (int s = 0; s < 3; ++s) required += total[c] > 0 && total[c] * sizes[s] >= all;
    if (required > units[c]) short_of += required - units[c];
  }
  return short_of;
}

// Units of one to four images: each class's images are at most its unit's.
UnitLabels with_images(UnitLabels labels) {
  for (std::size_t u = 0; u < labels.units(); ++u) {
    std::uint32_t most = 1;
    for (std::uint32_t e = labels.starts[u]; e < labels.starts[u + 1]; ++e)
      most = std::max(most, labels.counts[e]);
    labels.images.push_back(most + static_cast<std::uint32_t>(u % 2));
  }
  return labels;
}

TEST(StratifyTest, ExactCountsAndNoFillableCellLeftEmpty) {
  const UnitLabels labels = with_images(long_tail(4000, 600, 7));
  const std::size_t targets[3] = {2880, 320, 800};  // 0.9 trainval, 0.1 of it val
  std::size_t random_empty = 0, textbook_empty = 0, filled_empty = 0, short_of = 0;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    SplitGenerator textbook_generator(seed), generator(seed);
    const std::vector<std::int8_t> textbook =
        stratify(labels, targets, {}, &textbook_generator, false);
    const std::vector<std::int8_t> split = stratify(labels, targets, {}, &generator);
    ASSERT_EQ(split.size(), labels.units());
    for (int s = 0; s < 3; ++s)
      EXPECT_EQ(static_cast<std::size_t>(std::count(split.begin(), split.end(), s)), targets[s]);
    textbook_empty += empty_required(labels, textbook);
    filled_empty += empty_required(labels, split);
    short_of += unfillable(labels, split);
    // A random split of the same counts, for comparison.
    std::vector<std::int8_t> shuffled(split);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(seed)));
    random_empty += empty_required(labels, shuffled);
  }
  // Units that share classes are placed by the rarest of them first, which
  // leaves some cells empty on this corpus; the exchanges fill those that a
  // unit elsewhere can: a class of fewer units than required cells stays
  // short.
  EXPECT_LT(2 * textbook_empty, random_empty) << textbook_empty << " " << random_empty;
  EXPECT_LT(4 * filled_empty, textbook_empty)
      << filled_empty << " " << textbook_empty << " " << short_of;
  EXPECT_GT(random_empty, 50u);
}

TEST(StratifyTest, KeptUnitsStayAndCount) {
  const UnitLabels labels = long_tail(1000, 50, 3);
  std::vector<std::int8_t> fixed(labels.units(), -1);
  std::size_t held[3] = {0, 0, 0};
  for (std::size_t u = 0; u < labels.units(); u += 3) {
    fixed[u] = static_cast<std::int8_t>(u % 2 ? 0 : 2);
    ++held[fixed[u]];
  }
  const std::size_t free_units = labels.units() - held[0] - held[1] - held[2];
  const std::size_t targets[3] = {free_units - 100 - 50, 100, 50};
  SplitGenerator generator(11);
  const std::vector<std::int8_t> split = stratify(labels, targets, fixed, &generator);
  ASSERT_EQ(split.size(), labels.units());
  std::size_t moved = 0, count[3] = {0, 0, 0};
  for (std::size_t u = 0; u < labels.units(); ++u) {
    if (fixed[u] >= 0) {
      moved += split[u] != fixed[u];
    } else {
      ++count[split[u]];
    }
  }
  EXPECT_EQ(moved, 0u);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(count[s], targets[s]);
}

TEST(StratifyTest, TheSameSeedTheSameSplit) {
  const UnitLabels labels = long_tail(2000, 100, 5);
  const std::size_t targets[3] = {1400, 200, 400};
  SplitGenerator a(42), b(42), c(43);
  const auto first = stratify(labels, targets, {}, &a);
  EXPECT_EQ(stratify(labels, targets, {}, &b), first);
  EXPECT_NE(stratify(labels, targets, {}, &c), first);
}

TEST(StratifyTest, CountsThatDoNotHoldTheUnitsAreRefused) {
  const UnitLabels labels = long_tail(10, 3, 1);
  const std::size_t targets[3] = {5, 2, 2};
  SplitGenerator generator(1);
  EXPECT_TRUE(stratify(labels, targets, {}, &generator).empty());
  UnitLabels none;
  const std::size_t nothing[3] = {0, 0, 0};
  EXPECT_TRUE(stratify(none, nothing, {}, &generator).empty());
}

}  // namespace
}  // namespace splitmaker
