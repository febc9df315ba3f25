// The page index of a population and membership in a sample of it.
#include "membership.h"

namespace splitmaker {

void PageIndex::build(PyObject* const* items, Py_ssize_t size) {
  ready_ = false;
  // Room for every item on a page of its own would cost more than a hash set
  // of the sample; items that sparse take the other ways.
  const std::size_t max_pages = static_cast<std::size_t>(size) / 8 + 64;
  pages_.reset(max_pages < 32 ? 32 : max_pages);
  slots_.assign(pages_.slots(), 0);
  page_count_ = 0;
  last_page_ = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const std::uintptr_t page = (reinterpret_cast<std::uintptr_t>(items[i]) >> 12) + 1;
    if (page == last_page_) continue;
    const std::size_t s = pages_.slot_of(page);
    if (!pages_.holds(s)) {
      if (++page_count_ > max_pages) {
        pages_.release();
        slots_ = std::vector<std::uint32_t>();
        return;
      }
      pages_.put(s, page);
      slots_[s] = static_cast<std::uint32_t>(page_count_ - 1);
    }
    last_page_ = page;
    last_slot_ = slots_[s];
  }
  members_.assign(page_count_ * kWordsPerPage, 0);
  last_page_ = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::size_t word = 0;
    std::uint64_t bit = 0;
    locate(items[i], &word, &bit);
    members_[word] |= bit;
  }
  ready_ = true;
}

// Identity: the sample holds only items of the population itself, which is
// what random.sample returns. With no two population items equal, `x in
// sample` is then true exactly for the items the sample holds, and marking
// their addresses answers it.
bool Membership::build_identity() {
  if (!pages_->ready()) return false;
  bits_.assign(pages_->pages() * PageIndex::kWordsPerPage, 0);
  PyObject* const* items = PySequence_Fast_ITEMS(sample_);
  for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(sample_); i < n; ++i) {
    if (!pages_->is_member(items[i])) return false;  // an object from elsewhere
    std::size_t word = 0;
    std::uint64_t bit = 0;
    pages_->locate(items[i], &word, &bit);
    bits_[word] |= bit;
  }
  return true;
}

bool Membership::build(PyObject* sample, bool population_unique, const PageIndex& pages) {
  sample_ = sample;
  pages_ = &pages;
  mode_ = Mode::kScan;
  // The fast ways read the items of a list or a tuple; anything else that
  // random.sample may be rebound to return is scanned with `in`.
  if (!PyList_CheckExact(sample) && !PyTuple_CheckExact(sample)) return true;
  mode_ = Mode::kIdentity;
#ifdef SPLITMAKER_NO_IDENTITY_MEMBERSHIP
  (void)population_unique;
#else
  if (population_unique && build_identity()) return true;
#endif
  bits_.clear();
  bits_.shrink_to_fit();
  mode_ = Mode::kScan;
  // A hash set answers as `in` does when every item is exact text, whose
  // equality agrees with its hash.
  Py_ssize_t n = PySequence_Fast_GET_SIZE(sample);
  PyObject** items = PySequence_Fast_ITEMS(sample);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!compat::is_exact_text(items[i])) return true;
  set_ = Ref(PySet_New(sample));
  if (!set_) return false;
  mode_ = Mode::kHashed;
  return true;
}

int Membership::contains(PyObject* item) const {
  switch (mode_) {
    case Mode::kIdentity: {
      std::size_t word = 0;
      std::uint64_t bit = 0;
      return pages_->locate(item, &word, &bit) && (bits_[word] & bit) ? 1 : 0;
    }
    case Mode::kHashed:
      if (compat::is_exact_text(item)) return PySet_Contains(set_.get(), item);
      break;
    case Mode::kScan:
      break;
  }
  int found = PySequence_Contains(sample_, item);
  if (found < 0) return -1;
  return found;
}

}  // namespace splitmaker
