// Iterative stratification (Sechidis, Tsoumakas and Vlahavas, "On the
// stratification of multi-label data", 2011) over a split's units: each
// unit carries, per class, its images of label 1, and goes to train, val or
// test so that every class is spread as the splits' shares are, within the
// exact unit counts the plain split computes.
//
// The class with the fewest positives still unassigned comes first; each of
// its unassigned units goes to the split that most lacks that class (the
// largest remaining desired count: the split's share of the class's images
// less what it already holds), ties to the split that most lacks units,
// then to the generator. A split that reached its count takes no more.
// Units without a label fill what is left at random.
//
// Then the cells the assignment left empty are filled where an exchange
// can: a (class, split) cell is required where the split's images times the
// class's images are at least all the images (its expected count is at
// least one). For each empty required cell, rarest class first, a unit of
// the class changes places with a unit of the lacking split, neither of
// whose leaving empties a required cell: of a bounded number of each, the
// pair that lowers the label distribution measure (LD) the most, and only
// where the measure stays below where the assignment left it. The counts
// stay exact, no required cell is emptied, and the measure ends no higher
// than the textbook algorithm's.
//
// The cost grows with the units and their label entries (a priority queue
// of classes, a list of units per class), never with units times classes.
#ifndef SPLITMAKER_STRATIFY_H
#define SPLITMAKER_STRATIFY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace splitmaker {

// A small, fast generator for the ties and the fill: splitmix64, seeded
// from the interpreter's random.
class SplitGenerator {
 public:
  explicit SplitGenerator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n > 0, without modulo bias.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      const std::uint64_t x = next();
      if (x < limit) return x % n;
    }
  }

 private:
  std::uint64_t state_;
};

// The units' labels: unit u's classes are classes[starts[u]] up to
// classes[starts[u + 1]], each with its images of label 1 in `counts` at
// the same place; `num_classes` class ids in all.
struct UnitLabels {
  std::size_t num_classes = 0;
  std::vector<std::uint32_t> starts{0};
  std::vector<std::uint32_t> classes;
  std::vector<std::uint32_t> counts;
  // Each unit's images, where they are not one each.
  std::vector<std::uint32_t> images;
  std::size_t units() const { return starts.size() - 1; }
  std::uint64_t images_of(std::size_t u) const { return images.empty() ? 1 : images[u]; }
};

// The split of each unit (0 train, 1 val, 2 test), `targets[s]` units to
// each split (they sum to the units), and `fixed[u]` where it is not -1 (a
// kept unit, which counts toward what its split holds but is not moved;
// `targets` are then the new units' counts only).
// `complete` false leaves out the filling of empty cells: the textbook
// algorithm alone.
std::vector<std::int8_t> stratify(const UnitLabels& labels, const std::size_t targets[3],
                                  const std::vector<std::int8_t>& fixed, SplitGenerator* generator,
                                  bool complete = true);

}  // namespace splitmaker

#endif
