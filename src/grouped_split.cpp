// The grouped split: images whose names share the text before the first
// separator form one group, and whole groups are sampled, so that no group
// is split across train, val and test.
//
// Every listed name belongs to exactly one group, the one whose key is its
// own key (the text before the first separator, the whole name without one),
// and is written once, in its group's split. The keys are made unique through
// an interpreter set, whose iteration order is the order the groups are
// sampled from and walked in.
#include <cstring>

#include "selection.h"

namespace splitmaker {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

// The groups, with their names in listing order as linked lists of indices.
struct Groups {
  std::vector<std::uint32_t> head, tail, size;
  std::vector<std::uint32_t> next;  // per name: the next name of its group

  explicit Groups(Py_ssize_t num_names) : next(num_names, kNone) {}
  std::uint32_t add_group() {
    head.push_back(kNone);
    tail.push_back(kNone);
    size.push_back(0);
    return static_cast<std::uint32_t>(head.size() - 1);
  }
  void add_name(std::uint32_t group, std::uint32_t name) {
    if (head[group] == kNone)
      head[group] = name;
    else
      next[tail[group]] = name;
    tail[group] = name;
    ++size[group];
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

// Native keys: a hash table from key bytes to group, the keys pointing into
// the first name of their group.
class KeyTable {
 public:
  struct Key {
    const char* data;
    std::uint32_t size;
    std::uint64_t hash;
  };
  // The group of `key`, or kNone.
  std::uint32_t find(const Key& key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t s = key.hash & mask_;; s = (s + 1) & mask_) {
      std::uint32_t g = slots_[s];
      if (g == kNone) return kNone;
      const Key& k = keys_[g];
      if (k.hash == key.hash && k.size == key.size && std::memcmp(k.data, key.data, k.size) == 0)
        return g;
    }
  }
  void insert(const Key& key) {
    keys_.push_back(key);
    if (keys_.size() * 2 > slots_.size()) rehash(slots_.empty() ? 1024 : slots_.size() * 2);
    place(static_cast<std::uint32_t>(keys_.size() - 1));
  }
  const Key& key(std::uint32_t g) const { return keys_[g]; }
  std::size_t count() const { return keys_.size(); }

 private:
  void place(std::uint32_t g) {
    std::size_t s = keys_[g].hash & mask_;
    while (slots_[s] != kNone) s = (s + 1) & mask_;
    slots_[s] = g;
  }
  void rehash(std::size_t slots) {
    slots_.assign(slots, kNone);
    mask_ = slots - 1;
    for (std::uint32_t g = 0; g < keys_.size(); ++g) place(g);
  }
  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

KeyTable::Key key_of(const char* name, Py_ssize_t size, const char* sep, Py_ssize_t sep_size) {
  const void* at = memmem(name, size, sep, sep_size);
  auto key_size = at ? static_cast<const char*>(at) - name : size;
  return {name, static_cast<std::uint32_t>(key_size), hash_bytes(name, key_size)};
}

// What grouping hands on: the unique keys in set order, and for each of them
// its group.
struct KeyOrder {
  Ref base_names;
  std::vector<std::uint32_t> group_of_base;
};

// Keys computed natively, for a listing of native text and a native separator.
bool group_natively(const Listing& listing, PyObject* split_str, Groups* groups, KeyOrder* out) {
  const char* sep;
  Py_ssize_t sep_size;
  compat::native_text(split_str, &sep, &sep_size);
  const Py_ssize_t n = listing.size();
  PyObject* const* names = listing.items();
  KeyTable table;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* p = nullptr;
    Py_ssize_t size = 0;
    compat::native_text(names[i], &p, &size);
    KeyTable::Key key = key_of(p, size, sep, sep_size);
    std::uint32_t g = table.find(key);
    if (g == kNone) {
      table.insert(key);
      g = groups->add_group();
    }
    groups->add_name(g, static_cast<std::uint32_t>(i));
  }

  // Adding each key once, in order of first appearance, builds the very set
  // that adding every name's key in listing order would: a key already
  // present changes nothing in a set.
  Ref keys(PySet_New(nullptr));
  if (!keys) return FAILED;
  for (std::uint32_t g = 0; g < table.count(); ++g) {
    PyObject* first = names[groups->head[g]];
    const KeyTable::Key& key = table.key(g);
    // str.split gives the name itself back when the separator is absent.
    const char* p = nullptr;
    Py_ssize_t size = 0;
    compat::native_text(first, &p, &size);
    Ref key_object =
        key.size == size ? Ref::borrow(first) : Ref(compat::text_from_size(key.data, key.size));
    if (!key_object) return FAILED;
    if (PySet_Add(keys.get(), key_object.get()) < 0) return FAILED;
  }
  out->base_names = Ref(PySequence_List(keys.get()));
  if (!out->base_names) return FAILED;
  keys.reset();

  const Py_ssize_t num_base = PyList_GET_SIZE(out->base_names.get());
  out->group_of_base.resize(num_base);
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    const char* p = nullptr;
    Py_ssize_t size = 0;
    compat::native_text(PyList_GET_ITEM(out->base_names.get(), b), &p, &size);
    out->group_of_base[b] = table.find({p, static_cast<std::uint32_t>(size), hash_bytes(p, size)});
  }
  return true;
}

// Keys through the interpreter's own split, for any other listing.
bool group_generally(const Listing& listing, PyObject* split_str, Groups* groups, KeyOrder* out) {
  const Py_ssize_t n = listing.size();
  Ref keys(PyList_New(n));
  if (!keys) return FAILED;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref f = listing.item(i, n);
    if (!f) return false;
    Ref parts = call_attr(f.get(), k.split, split_str);
    if (!parts) return FAILED;
    Ref key(PyObject_GetItem(parts.get(), k.int_0));
    if (!key) return FAILED;
    PyList_SET_ITEM(keys.get(), i, key.release());
  }
  Ref unique(PySet_New(keys.get()));
  if (!unique) return FAILED;
  out->base_names = Ref(PySequence_List(unique.get()));
  if (!out->base_names) return FAILED;
  unique.reset();

  Ref group_ids(PyDict_New());
  if (!group_ids) return FAILED;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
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
  const Py_ssize_t num_base = PyList_GET_SIZE(out->base_names.get());
  out->group_of_base.resize(num_base);
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    Ref id(PyObject_GetItem(group_ids.get(), PyList_GET_ITEM(out->base_names.get(), b)));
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
  const Py_ssize_t num_base = PyList_GET_SIZE(base_names);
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

  // The key list is the run's own, but random.sample has seen it: read it
  // through the length check too.
  if (PyList_GET_SIZE(base_names) != num_base) {
    PyErr_SetString(PyExc_RuntimeError, "the group keys changed during the split run");
    return FAILED;
  }
  Membership in_train_val, in_val;
  PyObject* const* keys = PySequence_Fast_ITEMS(base_names);
  if (!in_train_val.build(names_train_val.get(), keys, num_base, true)) return false;
  if (!in_val.build(names_val.get(), keys, num_base, true)) return false;

  ListWriter train(lists.train), val(lists.val), train_val(lists.train_val), test(lists.test);
  Stems stems;
  if (!stems.start()) return false;
  Py_ssize_t num_train = 0, num_val = 0, num_train_val = 0, num_test = 0;
  const Listing key_listing = {base_names, base_names, nullptr, true};
  Stem stem;
  for (Py_ssize_t b = 0; b < num_base; ++b) {
    Ref name = key_listing.item(b, num_base);
    if (!name) return false;
    int chosen = in_train_val.contains(name.get());
    if (chosen < 0) return false;
    int is_val = 0;
    if (chosen && (is_val = in_val.contains(name.get())) < 0) return false;
    const std::uint32_t g = order.group_of_base[b];
    const Py_ssize_t files = groups.size[g];
    ListWriter* first = chosen ? (is_val ? &val : &train) : &test;
    ListWriter* second = chosen ? &train_val : nullptr;
    (chosen ? (is_val ? num_val : num_train) : num_test) += files;
    if (chosen) num_train_val += files;
    for (std::uint32_t i = groups.head[g]; i != kNone; i = groups.next[i]) {
      Ref f = listing.item(i, num_names);
      if (!f) return false;
      if (!stems.of(f.get(), &stem)) return false;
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
