// The pieces both selection steps share: targets, samples, membership,
// stems and the chunked list writer.
#include "selection.h"

#include "output_files.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace splitmaker {

Ref format_text(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref method(PyObject_GetAttr(format, k.format));
  if (!method) return Ref();
  return call_with(method.get(), values);
}

Listing::~Listing() {
  files_all.reset();
  // Only the run ever holds its tuple; its items are the listed ones in
  // another order.
  if (names && !listed_order.empty() &&
      static_cast<std::size_t>(PyTuple_GET_SIZE(names.get())) == listed_order.size())
    std::copy(listed_order.begin(), listed_order.end(), PySequence_Fast_ITEMS(names.get()));
  names.reset();
}

namespace {

struct Text {
  const char* data;
  Py_ssize_t size;
};

Text text_of(PyObject* o) {
  Text t{nullptr, 0};
  compat::native_text(o, &t.data, &t.size);
  return t;
}

// A name with sixteen bytes of it, from past the beginning all names share,
// as two numbers; a name that ends within them has zeros there.
struct Keyed {
  std::uint64_t high, low;
  std::uint32_t listed;  // where the name stands in the unsorted items

  unsigned byte(int position) const {
    const std::uint64_t word = position < 8 ? high : low;
    return static_cast<unsigned>(word >> (56 - 8 * (position % 8))) & 0xffu;
  }
};

// The interpreter's order of two native texts, the keys first. A name that
// ends within the keys' bytes sorts first among its equals there, as a
// shorter name does.
struct KeyedBefore {
  PyObject* const* items;  // the unsorted items
  bool operator()(const Keyed& a, const Keyed& b) const {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const Text x = text_of(items[a.listed]), y = text_of(items[b.listed]);
    const int order =
        std::memcmp(x.data, y.data, static_cast<std::size_t>(x.size < y.size ? x.size : y.size));
    return order < 0 || (order == 0 && x.size < y.size);
  }
};

// Where each byte value's bucket ends at each of the sixteen key bytes, and
// the running fill of the buckets being made: on the heap, so that the sort
// asks little of the stack of whatever thread runs it.
struct RadixScratch {
  std::uint32_t next[256];
  std::uint32_t ends[16][256];
};

// Sorts names whose keys agree before byte `position`, a byte of the keys at
// a time, in place: each round counts the byte's values and moves every
// entry into its value's bucket by swaps, and the buckets are sorted on the
// next byte. The first rounds stream over the whole table and the later
// ones over buckets small enough for the caches; small buckets, and names
// whose whole keys agree, go to a comparison sort.
void radix_sort(Keyed* entries, std::uint32_t n, int position, const KeyedBefore& before,
                RadixScratch& scratch) {
  constexpr std::uint32_t kSmall = 48;
  for (;;) {
    if (n < kSmall || position == 16) {
      std::sort(entries, entries + n, before);
      return;
    }
    std::uint32_t* next = scratch.next;
    std::uint32_t* end = scratch.ends[position];
    std::fill(next, next + 256, 0u);
    for (std::uint32_t i = 0; i < n; ++i) ++next[entries[i].byte(position)];
    if (next[entries[0].byte(position)] == n) {
      ++position;  // one value throughout: the next byte decides
      continue;
    }
    std::uint32_t at = 0;
    for (int v = 0; v < 256; ++v) {
      const std::uint32_t count = next[v];
      next[v] = at;
      at += count;
      end[v] = at;
    }
    for (unsigned v = 0; v < 256; ++v) {
      while (next[v] < end[v]) {
        Keyed moving = entries[next[v]];
        unsigned value = moving.byte(position);
        while (value != v) {
          std::swap(moving, entries[next[value]++]);
          value = moving.byte(position);
        }
        entries[next[v]++] = moving;
      }
    }
    // The deeper rounds use `next` and the ends of later bytes only.
    std::uint32_t start = 0;
    for (int v = 0; v < 256; ++v) {
      if (end[v] - start > 1)
        radix_sort(entries + start, end[v] - start, position + 1, before, scratch);
      start = end[v];
    }
    return;
  }
}

}  // namespace

bool sort_natively(PyObject** items, Py_ssize_t n, std::vector<std::uint32_t>* sorted_position) {
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!text_of(items[i]).data) return false;
  // Places are counted in 32 bits; no listing comes near that.
  if (static_cast<std::uint64_t>(n) > UINT32_MAX) return false;
  if (n < 2) {
    if (sorted_position) sorted_position->assign(static_cast<std::size_t>(n), 0);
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
  std::unique_ptr<RadixScratch> scratch(new RadixScratch);
  radix_sort(keyed.data(), static_cast<std::uint32_t>(keyed.size()), 0, KeyedBefore{items},
             *scratch);
  if (sorted_position) {
    sorted_position->resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < keyed.size(); ++i)
      (*sorted_position)[keyed[i].listed] = static_cast<std::uint32_t>(i);
  }
  // The items in sorted order, kept in the keys' room while the unsorted
  // items are still read.
  static_assert(sizeof(std::uint64_t) >= sizeof(PyObject*), "an item fits a key");
  for (Keyed& entry : keyed) entry.high = reinterpret_cast<std::uintptr_t>(items[entry.listed]);
  for (Py_ssize_t i = 0; i < n; ++i)
    items[i] = reinterpret_cast<PyObject*>(keyed[static_cast<std::size_t>(i)].high);
  return true;
}

bool compute_targets(PyObject* num, PyObject* train_percent, PyObject* val_percent, Targets* t) {
  Ref product(PyNumber_Multiply(num, train_percent));
  if (!product) return false;
  t->train_val = Ref(compat::number_to_int(product.get()));
  if (!t->train_val) return false;
  product = Ref(PyNumber_Multiply(t->train_val.get(), val_percent));
  if (!product) return false;
  t->val = Ref(compat::number_to_int(product.get()));
  if (!t->val) return false;
  t->train = Ref(PyNumber_Subtract(t->train_val.get(), t->val.get()));
  if (!t->train) return false;
  t->test = Ref(PyNumber_Subtract(num, t->train_val.get()));
  if (!t->test) return false;
  return true;
}

bool extension_targets(const Targets& whole, Py_ssize_t num_whole, Py_ssize_t kept_train_val,
                       Py_ssize_t kept_val, Py_ssize_t num_new, Targets* out) {
  const Py_ssize_t train_val = PyNumber_AsSsize_t(whole.train_val.get(), PyExc_OverflowError);
  if (train_val == -1 && PyErr_Occurred()) return false;
  const Py_ssize_t val = PyNumber_AsSsize_t(whole.val.get(), PyExc_OverflowError);
  if (val == -1 && PyErr_Occurred()) return false;
  if (train_val < 0 || train_val > num_whole || val < 0 || val > train_val) {
    PyErr_SetString(PyExc_ValueError, "sample larger than population or is negative");
    return false;
  }
  auto held = [](Py_ssize_t v, Py_ssize_t high) { return v < 0 ? 0 : v > high ? high : v; };
  const Py_ssize_t new_train_val = held(train_val - kept_train_val, num_new);
  out->train_val = Ref(compat::int_from_ssize(new_train_val));
  if (!out->train_val) return false;
  out->val = Ref(compat::int_from_ssize(held(val - kept_val, new_train_val)));
  return static_cast<bool>(out->val);
}

bool draw_samples(PyObject* population, const Targets& t, Ref* train_val, Ref* val) {
  Ref sample = global_attr(k.random, {k.sample});
  if (!sample) return false;
  *train_val = call(sample.get(), population, t.train_val.get());
  if (!*train_val || !refuse_forked_run()) return false;
  sample = global_attr(k.random, {k.sample});
  if (!sample) return false;
  *val = call(sample.get(), train_val->get(), t.val.get());
  if (!*val || !refuse_forked_run()) return false;
  return true;
}

bool ListWriter::add(const Stem& stem, bool newline) {
  if (!stem.object) {
    if (!append(stem.data, stem.size)) return false;
    return !newline || add_newline();
  }
  // Written as tests/reference_split.py writes it: the stem, or stem + "\n".
  if (!flush() || !refuse_forked_run()) return false;
  Ref entry =
      newline ? Ref(PyNumber_Add(stem.object.get(), k.newline)) : Ref::borrow(stem.object.get());
  if (!entry) return false;
  if (!call_attr(file_, k.write, entry.get())) return false;
  return true;
}

bool ListWriter::flush() {
  if (used_ == 0) return true;
  if (!refuse_forked_run()) return false;
  Ref chunk(compat::text_from_size(buffer_.data(), used_));
  if (!chunk) return false;
  used_ = 0;
  if (!call_attr(file_, k.write, chunk.get())) return false;
  return true;
}

void PageIndex::build(PyObject* const* items, Py_ssize_t size) {
  ready_ = false;
  // Room for every item on a page of its own would cost more than a hash set
  // of the sample; items that sparse take the other ways.
  const std::size_t max_pages = static_cast<std::size_t>(size) / 8 + 64;
  std::size_t capacity = 64;
  while (capacity < 2 * max_pages) capacity *= 2;
  keys_.assign(capacity, 0);
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  page_count_ = 0;
  last_page_ = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const std::uintptr_t page = (reinterpret_cast<std::uintptr_t>(items[i]) >> 12) + 1;
    if (page == last_page_) continue;
    std::size_t s = hash_page(page) & mask_;
    while (keys_[s] != 0 && keys_[s] != page) s = (s + 1) & mask_;
    if (keys_[s] == 0) {
      if (++page_count_ > max_pages) {
        keys_ = std::vector<std::uintptr_t>();
        slots_ = std::vector<std::uint32_t>();
        return;
      }
      keys_[s] = page;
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

bool Stems::start() {
  Ref splitext = global_attr(k.os, {k.path, k.splitext});
  if (!splitext) return false;
#ifdef SPLITMAKER_NO_NATIVE_STEMS
  native_ = false;
#else
  native_ = splitext.get() == state.real_splitext;
#endif
  return true;
}

bool Stems::of(PyObject* name, Stem* stem) {
  const char* p;
  Py_ssize_t n;
  if (native_ && compat::native_text(name, &p, &n)) {
    stem->data = p;
    stem->size = native_stem_size(p, n);
    stem->object.reset();
    return true;
  }
  Ref splitext = global_attr(k.os, {k.path, k.splitext});
  if (!splitext) return false;
  Ref parts = call(splitext.get(), name);
  if (!parts) return false;
  stem->object = Ref(PyObject_GetItem(parts.get(), k.int_0));
  if (!stem->object) return false;
  return true;
}

}  // namespace splitmaker
