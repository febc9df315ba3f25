// The native sort of a listing: names in the interpreter's order, ordered
// by numbers made of their bytes past the beginning they all share.
#include "sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace splitmaker {

namespace {

// A name with sixteen bytes of it, from past the beginning all names share,
// as two numbers; a name that ends within them has zeros there.
// Packed into twenty bytes: a million names take 20 MB rather than 24.
struct __attribute__((packed)) Keyed {
  std::uint64_t high, low;
  std::uint32_t listed;  // where the name stands in the unsorted items
};
static_assert(sizeof(Keyed) == 20, "a keyed name stays twenty bytes");

// The interpreter's order of two native texts, the keys first. A name that
// ends within the keys' bytes sorts first among its equals there, as a
// shorter name does.
struct KeyedBefore {
  PyObject* const* items;  // the unsorted items
  bool operator()(const Keyed& a, const Keyed& b) const {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return text_before(text_of(items[a.listed]), text_of(items[b.listed]));
  }
};

}  // namespace

bool sort_natively(PyObject** items, Py_ssize_t n, std::vector<std::uint32_t>* sorted_position,
                   std::vector<PyObject*>* listed_order) {
  if (!kSortsNatively) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!text_of(items[i]).data) return false;
  // Places are counted in 32 bits; no listing comes near that.
  if (static_cast<std::uint64_t>(n) > UINT32_MAX) return false;
  if (n < 2) {
    if (sorted_position) sorted_position->assign(static_cast<std::size_t>(n), 0);
    if (listed_order) listed_order->assign(items, items + n);
    return true;
  }
  const Text first = text_of(items[0]);
  Py_ssize_t common = first.size;
  for (Py_ssize_t i = 1; i < n && common > 0; ++i) {
    const Text t = text_of(items[i]);
    const Py_ssize_t limit = t.size < common ? t.size : common;
    Py_ssize_t same = 0;
    while (same < limit && t.data[same] == first.data[same]) ++same;
    common = same;
  }
  // The names lie in memory in listing order, which on a real disk is far
  // from sorted: the sort works on numbers kept together, sixteen bytes of
  // each name past the beginning all of them share (names of one group
  // commonly agree well past eight), and reads a name again only where
  // those are equal. No code runs while it reads the names' bytes.
  auto word_at = [](const Text& t, Py_ssize_t from) {
    std::uint64_t word = 0;
    for (Py_ssize_t j = from; j < from + 8; ++j)
      word = word << 8 | (j < t.size ? static_cast<unsigned char>(t.data[j]) : 0u);
    return word;
  };
  std::vector<Keyed> keyed(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Text t = text_of(items[i]);
    keyed[static_cast<std::size_t>(i)] = {word_at(t, common), word_at(t, common + 8),
                                          static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end(), KeyedBefore{items});
  // The sorted order alone, and the keys freed before the rest is made, so
  // that the keys are the most the sort ever holds.
  std::vector<std::uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].listed;
  std::vector<Keyed>().swap(keyed);
  std::vector<PyObject*> unsorted;
  std::vector<PyObject*>& original = listed_order ? *listed_order : unsorted;
  original.assign(items, items + n);
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = original[order[static_cast<std::size_t>(i)]];
  if (sorted_position) {
    sorted_position->resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < order.size(); ++i)
      (*sorted_position)[order[i]] = static_cast<std::uint32_t>(i);
  }
  return true;
}

namespace {

// Where nothing but the run holds the listed list and its tuple, and both
// still hold the same names, sorts both in place, natively: to the rest of
// the program that is a sorted copy. It saves taking new references to every
// name in sorted order, which on a real disk, whose listing comes in hash
// order, reads memory at random once a name. False when it does not apply;
// nothing has changed then.
bool sort_own_listing(Listing* listing, bool keep_listed_order) {
  PyObject* list = listing->files_all.get();
  PyObject* names = listing->names.get();
  if (!PyList_CheckExact(list) || Py_REFCNT(list) != 1 || !PyTuple_CheckExact(names) ||
      Py_REFCNT(names) != 1 || PyList_GET_SIZE(list) != PyTuple_GET_SIZE(names))
    return false;
  PyObject** listed = PySequence_Fast_ITEMS(list);
  PyObject** items = PySequence_Fast_ITEMS(names);
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (listed[i] != items[i]) return false;
  if (!sort_natively(items, n, keep_listed_order ? &listing->sorted_position : nullptr,
                     keep_listed_order ? &listing->listed_order : nullptr))
    return false;
  // The list holds one reference to each of the tuple's items, as before.
  std::copy(items, items + n, listed);
  return true;
}

}  // namespace

// The listing in the interpreter's order of the names: sorted natively where
// every name is native text, with the interpreter's own sort otherwise. The
// sorted list is what random.sample receives, and the run's copy follows it.
bool sort_listing(Listing* listing, bool keep_listed_order) {
  if (sort_own_listing(listing, keep_listed_order)) return true;
  Ref sorted(PySequence_List(listing->names.get()));
  if (!sorted) return false;
  if (!sort_list(sorted.get())) return false;
  Ref names = snapshot_listing(sorted.get());
  if (!names) return false;
  listing->files_all = std::move(sorted);
  listing->names = std::move(names);
  return true;
}

}  // namespace splitmaker
