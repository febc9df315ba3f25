// The pieces both selection steps share: targets, samples, stems and the
// chunked list writer.
#include "selection.h"

#include "native_sample.h"
#include "output_files.h"

#include <algorithm>
#include <cstring>

namespace splitmaker {

// Supplies what a split run needs around its walk of the names: targets computed from the
// percents, two nested samples drawn to those targets, a stem cut from each name, and buffered
// writes of the entries. Arithmetic and sampling go through interpreter objects, so a failing step
// returns false or an empty Ref and the caller must stop. Stems::start has to run before
// Stems::of, and each ListWriter needs a last flush.
bool written_counts(const Py_ssize_t written[3], SplitCounts* counts) {
  counts->train = Ref(compat::int_from_ssize(written[0]));
  counts->val = Ref(compat::int_from_ssize(written[1]));
  counts->train_val = Ref(compat::int_from_ssize(written[0] + written[1]));
  counts->test = Ref(compat::int_from_ssize(written[2]));
  return counts->train && counts->val && counts->train_val && counts->test;
}

Ref format_text(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref method(PyObject_GetAttr(format, k.format));
  if (!method) return Ref();
  return call_with(method.get(), values);
}

// Each product is cut to an integer before the next step uses it, and train and test are
// differences, so the three lists add up to num. With num 7 and both percents 0.5: train_val 3,
// val 1, train 2, test 4.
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
  // -1 is also a legitimate value, so only a pending exception marks a failure; a real -1 goes on
  // to the range check.
  if (train_val == -1 && PyErr_Occurred()) return false;
  const Py_ssize_t val = PyNumber_AsSsize_t(whole.val.get(), PyExc_OverflowError);
  if (val == -1 && PyErr_Occurred()) return false;
  if (train_val < 0 || train_val > num_whole || val < 0 || val > train_val) {
    PyErr_SetString(PyExc_ValueError, "sample larger than population or is negative");
    return false;
  }
  // With targets of 50 and 10, kept counts of 45 and 3 and 20 new names, train_val gets 5, and
  // val's remaining 7 is held to 5. Kept entries beyond a target give 0.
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
  *train_val = draw_sample(sample.get(), population, t.train_val.get());
  if (!*train_val || !refuse_forked_run()) return false;
  // Looked up again because the first draw may have run code that rebinds it. Sampling from the
  // first result makes val a subset of train_val.
  sample = global_attr(k.random, {k.sample});
  if (!sample) return false;
  *val = draw_sample(sample.get(), train_val->get(), t.val.get());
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

// No destructor writes the rest, so entries still buffered are lost unless the caller flushes. An
// empty buffer makes no write call.
bool ListWriter::flush() {
  if (used_ == 0) return true;
  if (!refuse_forked_run()) return false;
  Ref chunk(compat::text_from_size(buffer_.data(), used_));
  if (!chunk) return false;
  // Emptied before the write, so a later flush cannot send the same entries again after a failure.
  used_ = 0;
  if (!call_attr(file_, k.write, chunk.get())) return false;
  return true;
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
    // The caller reuses one Stem, and add() prefers the object: one left from an earlier name
    // would be written instead of this text. The data points into the name, which must outlive its
    // use.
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
