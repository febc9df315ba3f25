// `item in sample` for the items of the population a sample was drawn from,
// answered from the items' addresses where it can be.
#ifndef SPLITMAKER_MEMBERSHIP_H
#define SPLITMAKER_MEMBERSHIP_H

#include <cstdint>
#include <vector>

#include "number_table.h"
#include "ref.h"

namespace splitmaker {

// The addresses of the items of a population: one bit per 8 bytes of each
// 4 KiB page that holds an item, the pages found through a small hash table.
// Live objects never share an address and are at least 16 bytes apart, so a
// bit stands for one object, and an object is a population item exactly when
// the bit of its address is set. Items listed one after the other mostly sit
// on the same page, which the last lookup keeps at hand.
class PageIndex {
 public:
  static constexpr std::size_t kWordsPerPage = 4096 / 8 / 64;
  // Leaves the index not ready when the items are spread over too many pages
  // to be worth it.
  void build(PyObject* const* items, Py_ssize_t size);
  bool ready() const { return ready_; }
  std::size_t pages() const { return page_count_; }

  // Where the bit of `o` is: its word in a page-indexed bitmap and the bit
  // in that word; false when no population item lies on its page.
  bool locate(PyObject* o, std::size_t* word, std::uint64_t* bit) const {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(o);
    const std::uintptr_t page = (address >> 12) + 1;
    if (page != last_page_) {
      const std::size_t s = pages_.slot_of(page);
      if (!pages_.holds(s)) return false;
      last_page_ = page;
      last_slot_ = slots_[s];
    }
    const std::size_t offset = (address & 4095) >> 3;
    *word = last_slot_ * kWordsPerPage + (offset >> 6);
    *bit = std::uint64_t{1} << (offset & 63);
    return true;
  }
  // Whether `o` is an item of the population.
  bool is_member(PyObject* o) const {
    std::size_t word = 0;
    std::uint64_t bit = 0;
    return locate(o, &word, &bit) && (members_[word] & bit);
  }

 private:
  bool ready_ = false;
  std::size_t page_count_ = 0;
  NumberTable pages_;                 // page number + 1
  std::vector<std::uint32_t> slots_;  // each page's place in members_, by its slot
  std::vector<std::uint64_t> members_;
  mutable std::uintptr_t last_page_ = 0;
  mutable std::size_t last_slot_ = 0;
};

// `item in sample`, as the interpreter's `in` answers it for the items of the
// population the sample was drawn from.
class Membership {
 public:
  // `pages` indexes the population the sample was drawn from;
  // `population_unique`: no two items of the population are equal.
  bool build(PyObject* sample, bool population_unique, const PageIndex& pages);
  // 1, 0, or -1 on failure.
  int contains(PyObject* item) const;
  // Whether contains() answers from the addresses alone: it then runs no
  // code and cannot fail.
  bool by_identity() const { return mode_ == Mode::kIdentity; }

 private:
  enum class Mode { kIdentity, kHashed, kScan };
  bool build_identity();

  Mode mode_ = Mode::kScan;
  PyObject* sample_ = nullptr;  // borrowed: the caller holds the sample
  const PageIndex* pages_ = nullptr;
  std::vector<std::uint64_t> bits_;
  Ref set_;
};

}  // namespace splitmaker

#endif
