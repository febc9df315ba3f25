// The run's table of numbers: nonzero integer keys in open addressing, at
// most half full, probed linearly from a Fibonacci hash of the key. The
// draw keeps the places it drew in one, membership the pages of a
// population; a table of byte strings is compact_table.h.
#ifndef SPLITMAKER_NUMBER_TABLE_H
#define SPLITMAKER_NUMBER_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace splitmaker {

class NumberTable {
 public:
  // Room for `keys` keys, the table at most half full; emptied.
  void reset(std::size_t keys) {
    std::size_t slots = 16;
    while (slots < 2 * keys) slots *= 2;
    keys_.assign(slots, 0);
    mask_ = slots - 1;
  }
  void release() { std::vector<std::uintptr_t>().swap(keys_); }
  std::size_t slots() const { return keys_.size(); }

  // The slot of `key` (not 0): the one that holds it, or the empty one
  // where it goes.
  std::size_t slot_of(std::uintptr_t key) const {
    std::size_t s = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 20) & mask_;
    while (keys_[s] != 0 && keys_[s] != key) s = (s + 1) & mask_;
    return s;
  }
  bool holds(std::size_t slot) const { return keys_[slot] != 0; }
  void put(std::size_t slot, std::uintptr_t key) { keys_[slot] = key; }

 private:
  std::vector<std::uintptr_t> keys_;
  std::size_t mask_ = 0;
};

}  // namespace splitmaker

#endif
