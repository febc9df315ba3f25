// The targets of a split and its samples.
#include "draw.h"

#include "native_sample.h"
#include "output_directory.h"

namespace splitmaker {

// The arithmetic runs on interpreter objects, so each step can raise, and a failure leaves the
// fields set before it in place. With num 10 and percents 0.9 and 0.2, train_val is 9, val is
// int(1.8) = 1, train 8 and test 1.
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
  // -1 is also a valid value, so only a pending exception marks a failed conversion.
  if (train_val == -1 && PyErr_Occurred()) return false;
  const Py_ssize_t val = PyNumber_AsSsize_t(whole.val.get(), PyExc_OverflowError);
  if (val == -1 && PyErr_Occurred()) return false;
  // Checked before the clamping below, which would otherwise hide a target out of range.
  if (train_val < 0 || train_val > num_whole || val < 0 || val > train_val) {
    PyErr_SetString(PyExc_ValueError, "sample larger than population or is negative");
    return false;
  }
  auto held = [](Py_ssize_t v, Py_ssize_t high) { return v < 0 ? 0 : v > high ? high : v; };
  // With a target of 90, 95 kept gives -5, held to 0; 60 kept with 20 new gives 30, held to 20.
  const Py_ssize_t new_train_val = held(train_val - kept_train_val, num_new);
  out->train_val = Ref(compat::int_from_ssize(new_train_val));
  if (!out->train_val) return false;
  // Capped by the new trainval target, since val is drawn from that sample. Train and test of
  // `out` stay unset.
  out->val = Ref(compat::int_from_ssize(held(val - kept_val, new_train_val)));
  return static_cast<bool>(out->val);
}

bool draw_samples(PyObject* population, const Targets& t, Ref* train_val, Ref* val) {
  Ref sample = global_attr(k.random, {k.sample});
  if (!sample) return false;
  *train_val = draw_sample(sample.get(), population, t.train_val.get());
  if (!*train_val || !refuse_forked_run()) return false;
  // Looked up again because the first draw can run interpreter code that rebinds it.
  sample = global_attr(k.random, {k.sample});
  if (!sample) return false;
  *val = draw_sample(sample.get(), train_val->get(), t.val.get());
  if (!*val || !refuse_forked_run()) return false;
  return true;
}

}  // namespace splitmaker
