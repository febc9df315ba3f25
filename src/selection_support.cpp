// The pieces both selection steps share: targets, samples, membership,
// stems and the chunked list writer.
#include "selection.h"

#include <algorithm>
#include <cstring>

namespace splitmaker {

Ref Listing::item(Py_ssize_t i, Py_ssize_t expected) const {
  if (size() != expected) {
    PyErr_SetString(PyExc_RuntimeError, "the image listing changed during the split run");
    return FAILED;
  }
  return Ref::borrow(items()[i]);
}

Ref format_text(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref method(PyObject_GetAttr(format, k.format));
  if (!method) return FAILED;
  Ref args(PyTuple_New(values.size()));
  if (!args) return FAILED;
  Py_ssize_t i = 0;
  for (PyObject* v : values) {
    Py_INCREF(v);
    PyTuple_SET_ITEM(args.get(), i++, v);
  }
  Ref text(PyObject_Call(method.get(), args.get(), nullptr));
  if (!text) return FAILED;
  return text;
}

bool compute_targets(PyObject* num, PyObject* train_percent, PyObject* val_percent, Targets* t) {
  Ref product(PyNumber_Multiply(num, train_percent));
  if (!product) return FAILED;
  t->train_val = Ref(compat::number_to_int(product.get()));
  if (!t->train_val) return FAILED;
  product = Ref(PyNumber_Multiply(t->train_val.get(), val_percent));
  if (!product) return FAILED;
  t->val = Ref(compat::number_to_int(product.get()));
  if (!t->val) return FAILED;
  t->train = Ref(PyNumber_Subtract(t->train_val.get(), t->val.get()));
  if (!t->train) return FAILED;
  t->test = Ref(PyNumber_Subtract(num, t->train_val.get()));
  if (!t->test) return FAILED;
  return true;
}

bool draw_samples(PyObject* population, const Targets& t, Ref* train_val, Ref* val) {
  Ref sample = global_attr(k.random, {k.sample});
  if (!sample) return FAILED;
  *train_val = call(sample.get(), population, t.train_val.get());
  if (!*train_val) return FAILED;
  sample = global_attr(k.random, {k.sample});
  if (!sample) return FAILED;
  *val = call(sample.get(), train_val->get(), t.val.get());
  if (!*val) return FAILED;
  return true;
}

bool ListWriter::add(const Stem& stem, bool newline) {
  if (!stem.object) {
    if (!append(stem.data, stem.size)) return false;
    return !newline || add_newline();
  }
  // Written as the plain algorithm writes it: the stem, or stem + "\n".
  if (!flush()) return false;
  Ref entry =
      newline ? Ref(PyNumber_Add(stem.object.get(), k.newline)) : Ref::borrow(stem.object.get());
  if (!entry) return FAILED;
  if (!call_attr(file_, k.write, entry.get())) return FAILED;
  return true;
}

bool ListWriter::flush() {
  if (buffer_.empty()) return true;
  Ref chunk(compat::text_from_size(buffer_.data(), buffer_.size()));
  if (!chunk) return FAILED;
  buffer_.clear();
  if (!call_attr(file_, k.write, chunk.get())) return FAILED;
  return true;
}

// Identity: the sample holds only items of the population itself, which is
// what random.sample returns. With no two population items equal, `x in
// sample` is then true exactly for the items the sample holds, and a bitmap
// over the items' addresses answers it. Live objects never share an address,
// and objects are at least 16 bytes apart, so one bit per 8 bytes suffices.
bool Membership::build_identity(PyObject* const* population, Py_ssize_t size) {
  if (size == 0 || !PyList_CheckExact(sample_)) return false;
  auto address = [](PyObject* o) { return reinterpret_cast<std::uintptr_t>(o); };
  std::uintptr_t low = address(population[0]), high = low;
  for (Py_ssize_t i = 1; i < size; ++i) {
    low = std::min(low, address(population[i]));
    high = std::max(high, address(population[i]));
  }
  std::uintptr_t slots = ((high - low) >> 3) + 1;
  // Items scattered over far more memory than they fill: not worth a bitmap.
  if (slots / 64 > static_cast<std::uintptr_t>(size) + 1024) return false;
  base_ = low;
  top_ = high;
  bits_.assign(slots / 64 + 1, 0);

  Py_ssize_t marked = 0;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(sample_); i < n; ++i) {
    std::uintptr_t a = address(PyList_GET_ITEM(sample_, i));
    if (a < low || a > high || ((a - low) & 7) != 0) return false;
    std::uintptr_t slot = (a - low) >> 3;
    std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    if (!(bits_[slot >> 6] & bit)) {
      bits_[slot >> 6] |= bit;
      ++marked;
    }
  }
  // Every marked address must be a population item's, or some sample item
  // is an object from elsewhere.
  Py_ssize_t found = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::uintptr_t slot = (address(population[i]) - low) >> 3;
    found += (bits_[slot >> 6] >> (slot & 63)) & 1;
  }
  return found == marked;
}

bool Membership::build(PyObject* sample, PyObject* const* population, Py_ssize_t size,
                       bool population_unique) {
  sample_ = sample;
  if (population_unique && build_identity(population, size)) {
    mode_ = Mode::kIdentity;
    return true;
  }
  bits_.clear();
  bits_.shrink_to_fit();
  mode_ = Mode::kScan;
  // A hash set answers as `in` does when every item is exact text, whose
  // equality agrees with its hash.
  if (!PyList_CheckExact(sample) && !PyTuple_CheckExact(sample)) return true;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(sample);
  PyObject** items = PySequence_Fast_ITEMS(sample);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!compat::is_exact_text(items[i])) return true;
  set_ = Ref(PySet_New(sample));
  if (!set_) return FAILED;
  mode_ = Mode::kHashed;
  return true;
}

int Membership::contains(PyObject* item) {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(item);
  switch (mode_) {
    case Mode::kIdentity: {
      if (a < base_ || a > top_) return 0;
      std::uintptr_t slot = (a - base_) >> 3;
      return static_cast<int>((bits_[slot >> 6] >> (slot & 63)) & 1);
    }
    case Mode::kHashed:
      if (compat::is_exact_text(item)) return PySet_Contains(set_.get(), item);
      break;
    case Mode::kScan:
      break;
  }
  int found = PySequence_Contains(sample_, item);
  if (found < 0) return FAILED, -1;
  return found;
}

bool Stems::start() {
  Ref splitext = global_attr(k.os, {k.path, k.splitext});
  if (!splitext) return FAILED;
  native_ = splitext.get() == state.real_splitext;
  return true;
}

bool Stems::of(PyObject* name, Stem* stem) {
  const char* p;
  Py_ssize_t n;
  if (native_ && compat::native_text(name, &p, &n)) {
    // posixpath.splitext: the last dot after the last slash starts the
    // extension, unless only dots come before it in the last component.
    stem->data = p;
    stem->size = n;
    stem->object.reset();
    const char* slash = static_cast<const char*>(memrchr(p, '/', n));
    const char* start = slash ? slash + 1 : p;
    const char* dot = static_cast<const char*>(memrchr(start, '.', n - (start - p)));
    if (!dot) return true;
    for (const char* c = start; c < dot; ++c) {
      if (*c != '.') {
        stem->size = dot - p;
        return true;
      }
    }
    return true;
  }
  Ref splitext = global_attr(k.os, {k.path, k.splitext});
  if (!splitext) return FAILED;
  Ref parts = call(splitext.get(), name);
  if (!parts) return FAILED;
  stem->object = Ref(PyObject_GetItem(parts.get(), k.int_0));
  if (!stem->object) return FAILED;
  return true;
}

}  // namespace splitmaker
