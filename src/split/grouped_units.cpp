// The grouped split: images whose names share the text before the first
// separator form one group, and whole groups are sampled, so that no group
// is split across train, val and test.
//
// Every listed name belongs to exactly one group, the one whose key is its
// own key (the text before the first separator, the whole name without one),
// and is written once, in its group's split. The keys are made unique through
// an interpreter set (or in order of first appearance where string hashes
// change from run to run), and that order is the one the groups are sampled
// from and walked in.
//
// What it costs does not depend on the listing's order (a real disk lists a
// group's images far apart): keys are compared with the key bytes of the
// groups, kept together, never with names elsewhere in memory, and the names
// are laid out group by group in one sequential pass (a counting sort), so
// that the walk in key order finds each group's names in one place.
#include <algorithm>
#include <cstring>
#include <utility>

#include "compact_table.h"
#include "failures.h"
#include "hash_join.h"
#include "membership.h"
#include "byte_hash.h"
#include "split_units.h"
#include "sort.h"
#include "split_units.h"
#include "union_find.h"

namespace splitmaker {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

// Where string hashes change from process to process (CPython 3), a set's
// order, and so the split, would change at every run: the keys keep their
// order of first appearance in the listing instead, and a seed reproduces
// the split. Elsewhere the keys keep the set's own order.
constexpr bool kKeysInListingOrder = compat::kStringHashesVaryByProcess;

// The groups of the listing, numbered in order of first appearance.
struct Grouping {
  std::vector<std::uint32_t> group_of_name;
  std::uint32_t num_groups = 0;
  Ref first_keys;  // a tuple: the key of each group, by number
  // The unique keys in the order the groups are sampled from and walked in,
  // as the run's own tuple, and the group of each.
  Ref keys;
  std::vector<std::uint32_t> group_of_key;
  // Groups merged into others by duplicates: their numbers hold no name
  // and have no key.
  std::uint32_t merged_away = 0;
};

// The group of each key of `keys`, which holds the very objects of
// first_keys (a set or a sort of them keeps the objects), distinct text:
// the places of both sorted by the address of their object (a radix sort
// over the bytes the addresses differ in) meet in one forward sweep.
bool map_keys_to_groups(Grouping* out) {
  PyObject* const* const group_keys = PySequence_Fast_ITEMS(out->first_keys.get());
  PyObject* const* const keys = PySequence_Fast_ITEMS(out->keys.get());
  const std::uint32_t num_groups = out->num_groups;
  const auto num_keys = static_cast<std::size_t>(PyTuple_GET_SIZE(out->keys.get()));
  auto address = [](PyObject* object) { return reinterpret_cast<std::uintptr_t>(object); };
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  for (std::uint32_t g = 0; g < num_groups; ++g) {
    low = std::min(low, address(group_keys[g]));
    high = std::max(high, address(group_keys[g]));
  }
  int digits = 0;
  for (std::uintptr_t span = high - low; span != 0; span >>= 8) ++digits;
  auto by_address = [&](PyObject* const* objects, std::vector<std::uint32_t>* places,
                        std::vector<std::uint32_t>* scratch) {
    for (std::uint32_t i = 0; i < places->size(); ++i) (*places)[i] = i;
    auto offset = [&](std::uint32_t i) { return address(objects[i]) - low; };
    radix_sort(places, scratch, 0, digits, offset,
               [&offset](std::uint32_t x, std::uint32_t y) { return offset(x) < offset(y); });
  };
  std::vector<std::uint32_t> groups(num_groups), sorted_keys(num_keys), scratch;
  by_address(group_keys, &groups, &scratch);
  by_address(keys, &sorted_keys, &scratch);
  std::vector<std::uint32_t>().swap(scratch);
  out->group_of_key.resize(num_keys);
  std::size_t g = 0;
  for (std::uint32_t b : sorted_keys) {
    while (g < groups.size() && address(group_keys[groups[g]]) < address(keys[b])) ++g;
    if (g == groups.size() || group_keys[groups[g]] != keys[b]) {
      PyErr_SetString(PyExc_RuntimeError, "a group key was lost while the keys were ordered");
      return false;
    }
    out->group_of_key[b] = groups[g];
  }
  return true;
}

// Keys computed natively, for a listing of native text and a native separator.
bool group_natively(const Listing& listing, PyObject* split_str, bool sorted_keys, Grouping* out) {
  const Text sep = text_of(split_str);
  const Py_ssize_t n = listing.size();
  PyObject* const* names = listing.items();
  std::uint32_t num_groups;
  {
    // The keys met so far, numbered in order of first appearance: the
    // groups' numbers. Address space for as many keys as names; the index
    // grows with the keys.
    CompactTable<> table;
    table.reserve(n, 0, 0);
    std::vector<std::uint32_t>& group_of_name = out->group_of_name;
    group_of_name.resize(n);
    // The names are taken a block at a time: first the block's keys are cut
    // and hashed and their index slots fetched, then their entries, then
    // their bytes, and only then is each looked up, so that the block's
    // fetches from the table, at random where a real disk lists a group's
    // images far apart, overlap instead of following one another.
    struct Ahead {
      const char* data;
      std::size_t size;
      std::uint64_t hash;
    };
    constexpr Py_ssize_t kBlock = 32;
    Ahead ahead[kBlock];
    for (Py_ssize_t i = 0; i < n; i += kBlock) {
      const Py_ssize_t end = i + kBlock < n ? i + kBlock : n;
      for (Py_ssize_t at = i; at < end; ++at) {
        const Text name = text_of(names[at]);
        const void* found = memmem(name.data, name.size, sep.data, sep.size);
        const std::size_t key_size =
            found ? static_cast<const char*>(found) - name.data : name.size;
        ahead[at - i] = {name.data, key_size, hash_bytes(name.data, key_size)};
        table.prefetch_index(ahead[at - i].hash);
      }
      for (Py_ssize_t at = i; at < end; ++at) table.prefetch_entry(ahead[at - i].hash);
      for (Py_ssize_t at = i; at < end; ++at) table.prefetch_text(ahead[at - i].hash);
      for (Py_ssize_t at = i; at < end; ++at) {
        const Ahead& a = ahead[at - i];
        const std::uint32_t g = table.find_or_add(a.data, a.size, a.hash);
        if (g == table.kNone) {
          PyErr_SetString(PyExc_MemoryError, "the group keys pass 4 GiB");
          return false;
        }
        group_of_name[at] = g;
      }
    }
    num_groups = out->num_groups = table.size();
    out->first_keys = Ref(PyTuple_New(num_groups));
    if (!out->first_keys) return false;
    for (std::uint32_t g = 0; g < num_groups; ++g) {
      PyObject* key = compat::text_from_size(table.text(table[g]), table[g].size);
      if (!key) return false;
      PyTuple_SET_ITEM(out->first_keys.get(), g, key);
    }
  }  // the table goes before the keys are made unique, where memory peaks
  if (kKeysInListingOrder || sorted_keys) return true;
  // Adding each key once, in order of first appearance, builds the very set
  // that adding every name's key in listing order would: a key already
  // present changes nothing in a set.
  Ref unique(PySet_New(out->first_keys.get()));
  if (!unique) return false;
  out->keys = Ref(PySequence_Tuple(unique.get()));
  if (!out->keys) return false;
  unique.reset();
  return map_keys_to_groups(out);
}

// Keys through the interpreter's own split, for any other listing.
bool group_generally(const Listing& listing, PyObject* split_str, bool sorted_keys, Grouping* out) {
  const Py_ssize_t n = listing.size();
  PyObject* const* names = listing.items();
  // The key of every name, in listing order; the run's own tuple.
  Ref keys(PyTuple_New(n));
  if (!keys) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref parts = call_attr(names[i], k.split, split_str);
    if (!parts) return false;
    Ref key(PyObject_GetItem(parts.get(), k.int_0));
    if (!key) return false;
    PyTuple_SET_ITEM(keys.get(), i, key.release());
  }
  // Groups by equality of keys, numbered in order of first appearance: the
  // order of dict.fromkeys(keys).
  Ref group_ids(PyDict_New());
  if (!group_ids) return false;
  Ref first_keys(PyList_New(0));
  if (!first_keys) return false;
  std::vector<std::uint32_t>& group_of_name = out->group_of_name;
  group_of_name.resize(n);
  std::uint32_t& num_groups = out->num_groups;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(keys.get(), i);
    Ref id(PyObject_GetItem(group_ids.get(), key));
    std::uint32_t g;
    if (id) {
      g = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(id.get()));
    } else {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
      g = num_groups++;
      Ref new_id(PyLong_FromUnsignedLong(g));
      if (!new_id || PyDict_SetItem(group_ids.get(), key, new_id.get()) < 0) return false;
      if (PyList_Append(first_keys.get(), key) < 0) return false;
    }
    group_of_name[i] = g;
  }
  out->first_keys = Ref(PySequence_Tuple(first_keys.get()));
  if (!out->first_keys) return false;
  if (kKeysInListingOrder || sorted_keys) return true;
  Ref unique(PySet_New(keys.get()));
  if (!unique) return false;
  out->keys = Ref(PySequence_Tuple(unique.get()));
  if (!out->keys) return false;
  const Py_ssize_t num_base = PyTuple_GET_SIZE(out->keys.get());
  out->group_of_key.resize(num_base);
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    Ref id(PyObject_GetItem(group_ids.get(), PyTuple_GET_ITEM(out->keys.get(), b)));
    if (!id) return false;
    out->group_of_key[b] = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(id.get()));
  }
  return true;
}

// Duplicates in two groups merge them: the merged group takes the place of
// the one whose key comes first in the order the groups are sampled from,
// and the others lose their keys. `*by_number` says whether the b-th key is
// the b-th group's; after a merge the keys say it through group_of_key.
bool merge_duplicate_groups(const Duplicates& duplicates, Grouping* g, bool* by_number) {
  const Py_ssize_t num_keys = PyTuple_GET_SIZE(g->keys.get());
  // Keys that compare inconsistently are refused by the layout.
  if (num_keys != static_cast<Py_ssize_t>(g->num_groups)) return true;
  auto group_at = [&](Py_ssize_t b) {
    return *by_number ? static_cast<std::uint32_t>(b) : g->group_of_key[b];
  };
  // The sets are joined by the keys' ranks: a set's root is its smallest
  // rank, the group whose key comes first.
  std::vector<std::uint32_t> rank(g->num_groups);
  for (Py_ssize_t b = 0; b < num_keys; ++b) rank[group_at(b)] = static_cast<std::uint32_t>(b);
  UnionFind joins(g->num_groups);
  bool merged = false;
  for (const auto& members : duplicates.clusters) {
    const std::uint32_t first = rank[g->group_of_name[members.front()]];
    for (std::uint32_t place : members) merged |= joins.join(first, rank[g->group_of_name[place]]);
  }
  auto root = [&](std::uint32_t group) { return group_at(joins.root(rank[group])); };
  if (!merged) return true;
  for (std::uint32_t& group : g->group_of_name) group = root(group);
  std::vector<std::uint32_t> group_of_key;
  for (Py_ssize_t b = 0; b < num_keys; ++b)
    if (root(group_at(b)) == group_at(b)) group_of_key.push_back(group_at(b));
  Ref keys(PyTuple_New(static_cast<Py_ssize_t>(group_of_key.size())));
  if (!keys) return false;
  for (Py_ssize_t b = 0, at = 0; b < num_keys; ++b) {
    if (root(group_at(b)) != group_at(b)) continue;
    PyObject* key = PyTuple_GET_ITEM(g->keys.get(), b);
    Py_INCREF(key);
    PyTuple_SET_ITEM(keys.get(), at++, key);
  }
  g->merged_away = g->num_groups - static_cast<std::uint32_t>(group_of_key.size());
  g->keys = std::move(keys);
  g->group_of_key = std::move(group_of_key);
  *by_number = false;
  return true;
}

bool print_format(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref line = format_text(format, values);
  if (!line) return false;
  if (!console_line(line.get())) return false;
  return true;
}

}  // namespace

bool groups_natively(const Listing& listing, PyObject* split_str) {
#ifdef SPLITMAKER_NO_NATIVE_KEYS
  (void)listing;
  (void)split_str;
  return false;
#endif
  const char* p;
  Py_ssize_t size;
  if (!compat::native_text(split_str, &p, &size) || size == 0) return false;
  if (listing.size() >= static_cast<Py_ssize_t>(kNone)) return false;
  PyObject* const* names = listing.items();
  for (Py_ssize_t i = 0, n = listing.size(); i < n; ++i)
    if (!compat::native_text(names[i], &p, &size)) return false;
  return true;
}

bool group_units(Listing& listing, PyObject* split_str, bool sorted_keys, bool sort_in_groups,
                 const Duplicates* duplicates, Units* units) {
  // random.sample draws from the keys here: the run's copy of the names is
  // all it reads of the listing.
  listing.files_all.reset();
  if (!print_format(k.total_images, {listing.num_all.get()})) return false;

  const bool native_names = sort_in_groups || groups_natively(listing, split_str);
  Grouping grouping;
  if (native_names ? !group_natively(listing, split_str, sorted_keys, &grouping)
                   : !group_generally(listing, split_str, sorted_keys, &grouping))
    return false;
  // The groups in order of their number, of their keys' set, or of their
  // sorted keys.
  const bool in_number_order = kKeysInListingOrder && !sorted_keys;
  if (sorted_keys) {
    Ref sorted(PySequence_List(grouping.first_keys.get()));
    if (!sorted) return false;
    // Sorted natively, the keys' sorted places give each its group at once;
    // sorted by the interpreter, the keys are found again by address.
    std::vector<std::uint32_t> sorted_place;
    const bool native_sort = sort_natively(PySequence_Fast_ITEMS(sorted.get()),
                                           PyList_GET_SIZE(sorted.get()), &sorted_place);
    if (!native_sort && PyList_Sort(sorted.get()) < 0) return false;
    grouping.keys = Ref(PySequence_Tuple(sorted.get()));
    if (!grouping.keys) return false;
    if (native_sort) {
      grouping.group_of_key.resize(grouping.num_groups);
      for (std::uint32_t g = 0; g < grouping.num_groups; ++g)
        grouping.group_of_key[sorted_place[g]] = g;
    } else if (!map_keys_to_groups(&grouping)) {
      return false;
    }
  }
  if (in_number_order) grouping.keys = Ref::borrow(grouping.first_keys.get());
  bool by_number = in_number_order;
  if (duplicates && !merge_duplicate_groups(*duplicates, &grouping, &by_number)) return false;

  // A unit's id is its group's number.
  units->count = grouping.num_groups;
  units->unit_of_name = std::move(grouping.group_of_name);
  units->keys = std::move(grouping.keys);
  if (!by_number) units->unit_of_key = std::move(grouping.group_of_key);
  units->group_keys = std::move(grouping.first_keys);
  units->num_all = Ref(compat::int_from_ssize(units->num_keys()));
  if (!units->num_all) return false;
  // The keys were made unique: no two of the population are equal.
  units->keys_unique = true;
  units->console_lines = true;
  units->grouped = true;
  units->sort_in_groups = sort_in_groups;
  units->merged_away = grouping.merged_away;
  return true;
}

// The counting sort of the names by the rank of their group's key, one
// pass in listing order. Made once the samples are drawn, when less else is
// held; the group of each name goes with it.
// Keys whose equality disagrees with their hash can make the set of keys
// and the groups differ: such a run fails with RuntimeError.
bool lay_out_groups(const Listing& listing, Units* units) {
  const auto num_groups = static_cast<std::uint32_t>(units->count);
  const Py_ssize_t num_keys = units->num_keys();
  std::vector<std::uint32_t> rank(num_groups, kNone);
  bool consistent = num_keys + units->merged_away == static_cast<Py_ssize_t>(num_groups);
  const auto num_ranked = static_cast<std::uint32_t>(num_keys);
  for (std::uint32_t b = 0; consistent && b < num_ranked; ++b) {
    std::uint32_t& r = rank[units->unit_at(b)];
    consistent = r == kNone;
    r = b;
  }
  if (!consistent) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the group keys compare inconsistently: their set and their groups differ");
    return false;
  }
  std::vector<std::uint32_t>& starts = units->starts;
  std::vector<std::uint32_t>& group_of_name = units->unit_of_name;
  starts.assign(num_ranked + 1, 0);
  for (std::uint32_t g : group_of_name) ++starts[rank[g] + 1];
  for (std::uint32_t b = 0; b < num_ranked; ++b) starts[b + 1] += starts[b];
  std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
  units->order.resize(group_of_name.size());
  if (units->keep_places) units->order_places.resize(group_of_name.size());
  for (std::size_t i = 0; i < group_of_name.size(); ++i) {
    const std::uint32_t at = next[rank[group_of_name[i]]]++;
    units->order[at] = listing.items()[i];
    if (units->keep_places) units->order_places[at] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t>().swap(group_of_name);
  return true;
}

}  // namespace splitmaker
