// The sort of a listing, natively where every name is native text.
#ifndef SPLITMAKER_SORT_H
#define SPLITMAKER_SORT_H

#include <cstring>

#include "listing.h"

namespace splitmaker {

// Whether this build sorts native text itself (the build switch
// SPLITMAKER_NATIVE_SORT); without, every sort is the interpreter's.
#ifdef SPLITMAKER_NO_NATIVE_SORT
constexpr bool kSortsNatively = false;
#else
constexpr bool kSortsNatively = true;
#endif

// The interpreter's order of two native texts: by their bytes, a text that
// ends within the other's bytes first.
inline bool text_before(const Text& x, const Text& y) {
  const int order =
      std::memcmp(x.data, y.data, static_cast<std::size_t>(x.size < y.size ? x.size : y.size));
  return order < 0 || (order == 0 && x.size < y.size);
}

// Sorts the item array of a list or tuple the run owns, in the interpreter's
// order of its items, where every item is native text (whose byte order is
// its character order): true when done, false (and nothing done) when some
// item is not native text, or past 2**32 items. Only pointers move; no
// reference count changes. `sorted_position`, when given, receives for each
// item's former place its place in the sorted order, and `listed_order` the
// items in their former order.
bool sort_natively(PyObject** items, Py_ssize_t n,
                   std::vector<std::uint32_t>* sorted_position = nullptr,
                   std::vector<PyObject*>* listed_order = nullptr);
// Sorts a list the run owns: natively where it can, with the interpreter's
// own sort otherwise. False with the exception set on failure.
inline bool sort_list(PyObject* list) {
  return sort_natively(PySequence_Fast_ITEMS(list), PyList_GET_SIZE(list)) ||
         PyList_Sort(list) == 0;
}

// The listing in the interpreter's order of the names. The sorted list is
// what random.sample receives, and the run's copy follows it. Where it is
// sorted in place, `keep_listed_order` keeps the names' listed order and
// sorted places in the listing, for a walk in memory order.
bool sort_listing(Listing* listing, bool keep_listed_order);

// The run's own tuple of the listed names, copied when no code can run.
Ref snapshot_listing(PyObject* files_all);

}  // namespace splitmaker

#endif
