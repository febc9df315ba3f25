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
#include <cstring>

#include "selection.h"

namespace splitmaker {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

// The groups, each with its names in listing order as a linked list of
// indices, and, for native keys, the key's length and hash (the key itself is
// the start of the group's first name).
struct Group {
  std::uint32_t head = kNone, tail = kNone, count = 0;
  std::uint32_t key_size = 0, key_hash = 0;
};

struct Groups {
  std::vector<Group> groups;
  std::vector<std::uint32_t> next;  // per name: the next name of its group

  explicit Groups(Py_ssize_t num_names) : next(num_names, kNone) {
    // Address space only: the pages of the slots never used stay untouched.
    groups.reserve(num_names);
  }
  std::uint32_t add_group() {
    groups.emplace_back();
    return static_cast<std::uint32_t>(groups.size() - 1);
  }
  void add_name(std::uint32_t g, std::uint32_t name) {
    Group& group = groups[g];
    if (group.head == kNone)
      group.head = name;
    else
      next[group.tail] = name;
    group.tail = name;
    ++group.count;
  }
};

std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  mix(w ^ (std::uint64_t{n} << 56));
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 32);
}

const char* text_of(PyObject* o, Py_ssize_t* size) {
  const char* p = nullptr;
  *size = 0;
  compat::native_text(o, &p, size);
  return p;
}

// Native keys: an open-addressing table from key bytes to group.
class KeyTable {
 public:
  KeyTable(Groups& groups, PyObject* const* names) : groups_(groups), names_(names) {}

  // The group of the key `p[0:size]`, or kNone.
  std::uint32_t find(const char* p, std::uint32_t size, std::uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      std::uint32_t g = slots_[s];
      if (g == kNone) return kNone;
      const Group& group = groups_.groups[g];
      if (group.key_hash != short_hash || group.key_size != size) continue;
      Py_ssize_t first_size;
      if (std::memcmp(text_of(names_[group.head], &first_size), p, size) == 0) return g;
    }
  }
  // Adds the group of a key not in the table yet.
  std::uint32_t add(std::uint32_t size, std::uint64_t hash) {
    std::uint32_t g = groups_.add_group();
    groups_.groups[g].key_size = size;
    groups_.groups[g].key_hash = static_cast<std::uint32_t>(hash);
    if (groups_.groups.size() * 2 > slots_.size())
      rehash(slots_.empty() ? 1024 : slots_.size() * 2);
    place(g, hash);
    return g;
  }
  void release() {
    slots_.clear();
    slots_.shrink_to_fit();
  }

 private:
  void place(std::uint32_t g, std::uint64_t hash) {
    std::size_t s = hash & mask_;
    while (slots_[s] != kNone) s = (s + 1) & mask_;
    slots_[s] = g;
  }
  void rehash(std::size_t slots) {
    slots_.assign(slots, kNone);
    mask_ = slots - 1;
    for (std::uint32_t g = 0; g < groups_.groups.size(); ++g) {
      const Group& group = groups_.groups[g];
      if (group.head == kNone) {
        // The group being added: its first name is not linked yet.
        continue;
      }
      Py_ssize_t size;
      place(g, hash_bytes(text_of(names_[group.head], &size), group.key_size));
    }
  }
  Groups& groups_;
  PyObject* const* names_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// What grouping hands on: the unique keys in their order, as the list that
// random.sample receives and as the run's own tuple that the walk reads, and
// for each of them its group.
struct KeyOrder {
  Ref base_names;
  Ref keys;
  std::vector<std::uint32_t> group_of_base;
};

// The keys in `unique` (a set, or a dict whose keys keep their order) become
// the run's tuple and the list handed to random.sample.
bool take_key_order(PyObject* unique, KeyOrder* out) {
  out->keys = Ref(PySequence_Tuple(unique));
  if (!out->keys) return false;
  out->base_names = Ref(PySequence_List(out->keys.get()));
  return static_cast<bool>(out->base_names);
}

// Keys computed natively, for a listing of native text and a native separator.
bool group_natively(const Listing& listing, PyObject* split_str, Groups* groups, KeyOrder* out) {
  Py_ssize_t sep_size;
  const char* sep = text_of(split_str, &sep_size);
  const Py_ssize_t n = listing.size();
  PyObject* const* names = listing.items();
  KeyTable table(*groups, names);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t size;
    const char* p = text_of(names[i], &size);
    const void* at = memmem(p, size, sep, sep_size);
    const auto key_size = static_cast<std::uint32_t>(at ? static_cast<const char*>(at) - p : size);
    const std::uint64_t hash = hash_bytes(p, key_size);
    std::uint32_t g = table.find(p, key_size, hash);
    if (g == kNone) g = table.add(key_size, hash);
    groups->add_name(g, static_cast<std::uint32_t>(i));
  }

  // The unique keys: in order of first appearance, or through an interpreter
  // set. Adding each key once, in order of first appearance, builds the very
  // set that adding every name's key in listing order would: a key already
  // present changes nothing in a set.
  // The unique keys: in order of first appearance, or through an interpreter
  // set. Adding each key once, in order of first appearance, builds the very
  // set that adding every name's key in listing order would: a key already
  // present changes nothing in a set.
  const Py_ssize_t num_groups = static_cast<Py_ssize_t>(groups->groups.size());
  Ref first_keys(PyTuple_New(num_groups));
  if (!first_keys) return FAILED;
  for (Py_ssize_t g = 0; g < num_groups; ++g) {
    const Group& group = groups->groups[g];
    PyObject* first = names[group.head];
    Py_ssize_t size;
    const char* p = text_of(first, &size);
    // str.split gives the name itself back when the separator is absent.
    Ref key = group.key_size == size ? Ref::borrow(first)
                                     : Ref(compat::text_from_size(p, group.key_size));
    if (!key) return FAILED;
    PyTuple_SET_ITEM(first_keys.get(), g, key.release());
  }
  if (compat::kKeysInListingOrder) {
    out->keys = std::move(first_keys);
    out->base_names = Ref(PySequence_List(out->keys.get()));
    if (!out->base_names) return FAILED;
  } else {
    Ref unique(PySet_New(first_keys.get()));
    if (!unique) return FAILED;
    first_keys.reset();  // gone before the samples are drawn
    if (!take_key_order(unique.get(), out)) return FAILED;
  }

  const Py_ssize_t num_base = PyTuple_GET_SIZE(out->keys.get());
  out->group_of_base.resize(num_base);
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    Py_ssize_t size;
    const char* p = text_of(PyTuple_GET_ITEM(out->keys.get(), b), &size);
    out->group_of_base[b] = table.find(p, static_cast<std::uint32_t>(size), hash_bytes(p, size));
  }
  table.release();
  return true;
}

// Keys through the interpreter's own split, for any other listing.
bool group_generally(const Listing& listing, PyObject* split_str, Groups* groups, KeyOrder* out) {
  const Py_ssize_t n = listing.size();
  PyObject* const* names = listing.items();
  // The key of every name, in listing order; the run's own tuple.
  Ref keys(PyTuple_New(n));
  if (!keys) return FAILED;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref parts = call_attr(names[i], k.split, split_str);
    if (!parts) return FAILED;
    Ref key(PyObject_GetItem(parts.get(), k.int_0));
    if (!key) return FAILED;
    PyTuple_SET_ITEM(keys.get(), i, key.release());
  }
  // Each key once: dict.fromkeys(keys), in order of first appearance, or
  // the set's own order.
  Ref unique(compat::kKeysInListingOrder ? PyDict_New() : PySet_New(keys.get()));
  if (!unique) return FAILED;
  if (compat::kKeysInListingOrder) {
    for (Py_ssize_t i = 0; i < n; ++i)
      if (PyDict_SetItem(unique.get(), PyTuple_GET_ITEM(keys.get(), i), Py_None) < 0) return FAILED;
  }
  if (!take_key_order(unique.get(), out)) return FAILED;
  unique.reset();

  Ref group_ids(PyDict_New());
  if (!group_ids) return FAILED;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(keys.get(), i);
    Ref id(PyObject_GetItem(group_ids.get(), key));
    std::uint32_t g;
    if (id) {
      g = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(id.get()));
    } else {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return FAILED;
      PyErr_Clear();
      g = groups->add_group();
      Ref new_id(PyLong_FromUnsignedLong(g));
      if (!new_id || PyDict_SetItem(group_ids.get(), key, new_id.get()) < 0) return FAILED;
    }
    groups->add_name(g, static_cast<std::uint32_t>(i));
  }
  const Py_ssize_t num_base = PyTuple_GET_SIZE(out->keys.get());
  out->group_of_base.resize(num_base);
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    Ref id(PyObject_GetItem(group_ids.get(), PyTuple_GET_ITEM(out->keys.get(), b)));
    if (!id) return FAILED;
    out->group_of_base[b] = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(id.get()));
  }
  return true;
}

bool all_native(const Listing& listing, PyObject* split_str) {
  const char* p;
  Py_ssize_t size;
  if (!compat::native_text(split_str, &p, &size) || size == 0) return false;
  if (listing.size() >= static_cast<Py_ssize_t>(kNone)) return false;
  PyObject* const* names = listing.items();
  for (Py_ssize_t i = 0, n = listing.size(); i < n; ++i)
    if (!compat::native_text(names[i], &p, &size)) return false;
  return true;
}

bool print_format(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref line = format_text(format, values);
  if (!line) return false;
  if (!console_line(line.get())) return FAILED;
  return true;
}

}  // namespace

bool select_grouped(const Listing& listing, PyObject* train_percent, PyObject* val_percent,
                    PyObject* split_str, const ListFiles& lists, SplitCounts* counts) {
  if (!print_format(k.total_images, {listing.num_all})) return false;

  const Py_ssize_t num_names = listing.size();
  Groups groups(num_names);
  KeyOrder order;
  if (all_native(listing, split_str) ? !group_natively(listing, split_str, &groups, &order)
                                     : !group_generally(listing, split_str, &groups, &order))
    return false;
  PyObject* base_names = order.base_names.get();
  const Py_ssize_t num_base = PyTuple_GET_SIZE(order.keys.get());
  Ref num_base_all(compat::int_from_ssize(num_base));
  if (!num_base_all) return FAILED;
  if (!print_format(k.base_images, {num_base_all.get()})) return false;

  Targets targets;
  if (!compute_targets(num_base_all.get(), train_percent, val_percent, &targets)) return false;
  if (!print_format(k.group_targets, {targets.train_val.get(), targets.train.get(),
                                      targets.val.get(), targets.test.get()}))
    return false;
  Ref names_train_val, names_val;
  if (!draw_samples(base_names, targets, &names_train_val, &names_val)) return false;
  if (!console_line(k.empty)) return FAILED;

  Membership in_train_val, in_val;
  PyObject* const* keys = PySequence_Fast_ITEMS(order.keys.get());
  PageIndex pages;
  pages.build(keys, num_base);
  if (!in_train_val.build(names_train_val.get(), true, pages)) return false;
  if (!in_val.build(names_val.get(), true, pages)) return false;

  ListWriter train(lists.train), val(lists.val), train_val(lists.train_val), test(lists.test);
  Stems stems;
  if (!stems.start()) return false;
  Py_ssize_t num_train = 0, num_val = 0, num_train_val = 0, num_test = 0;
  PyObject* const* names = listing.items();
  Stem stem;
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    PyObject* name = keys[b];
    int chosen = in_train_val.contains(name);
    if (chosen < 0) return false;
    int is_val = 0;
    if (chosen && (is_val = in_val.contains(name)) < 0) return false;
    const Group& group = groups.groups[order.group_of_base[b]];
    const Py_ssize_t files = group.count;
    ListWriter* first = chosen ? (is_val ? &val : &train) : &test;
    ListWriter* second = chosen ? &train_val : nullptr;
    (chosen ? (is_val ? num_val : num_train) : num_test) += files;
    if (chosen) num_train_val += files;
    for (std::uint32_t i = group.head; i != kNone; i = groups.next[i]) {
      if (!stems.of(names[i], &stem)) return false;
      if (!first->add(stem, true)) return false;
      if (second && !second->add(stem, true)) return false;
    }
  }
  if (!train.flush() || !val.flush() || !train_val.flush() || !test.flush()) return false;

  counts->train = Ref(compat::int_from_ssize(num_train));
  counts->val = Ref(compat::int_from_ssize(num_val));
  counts->train_val = Ref(compat::int_from_ssize(num_train_val));
  counts->test = Ref(compat::int_from_ssize(num_test));
  if (!counts->train || !counts->val || !counts->train_val || !counts->test) return FAILED;
  return true;
}

}  // namespace splitmaker
