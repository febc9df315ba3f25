// The one union-find: sets of places that threads join at once, without a
// lock. A root is linked under the smaller of the two roots by a compare and
// swap, and paths are halved as they are walked. Sets only ever merge, so
// two places found in one set stay in one set; which pairs join first, and
// on which thread, changes the links, never the sets. Each set's root is
// its smallest place once the joins are done.
#ifndef SPLITMAKER_UNION_FIND_H
#define SPLITMAKER_UNION_FIND_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace splitmaker {

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i)
      parent_[i].store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
  }
  std::uint32_t root(std::uint32_t i) {
    for (;;) {
      std::uint32_t p = parent_[i].load(std::memory_order_acquire);
      if (p == i) return i;
      const std::uint32_t grand = parent_[p].load(std::memory_order_acquire);
      if (grand != p) parent_[i].compare_exchange_weak(p, grand, std::memory_order_acq_rel);
      i = grand;
    }
  }
  // True where the join merged two sets.
  bool join(std::uint32_t a, std::uint32_t b) {
    for (;;) {
      a = root(a);
      b = root(b);
      if (a == b) return false;
      if (a < b) std::swap(a, b);
      std::uint32_t expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return true;
    }
  }
  bool same(std::uint32_t a, std::uint32_t b) {
    for (;;) {
      a = root(a);
      b = root(b);
      if (a == b) return true;
      // a may have been linked meanwhile: only a root that still is one
      // says no.
      if (parent_[a].load(std::memory_order_acquire) == a) return false;
    }
  }

 private:
  std::vector<std::atomic<std::uint32_t>> parent_;
};

}  // namespace splitmaker

#endif
