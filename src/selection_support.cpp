// The pieces both selection steps share: targets, samples, membership,
// stems and the chunked list writer.
#include "selection.h"

#include "output_files.h"

#include <algorithm>
#include <cstring>

namespace splitmaker {

Ref format_text(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref method(PyObject_GetAttr(format, k.format));
  if (!method) return Ref();
  return call_with(method.get(), values);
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
