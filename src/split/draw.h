// The draw of a split: its targets, what an extended split leaves of them
// to the new units, and the samples through the module global `random`.
#ifndef SPLITMAKER_DRAW_H
#define SPLITMAKER_DRAW_H

#include "module_globals.h"

namespace splitmaker {

// The targets: train_val = int(num * train_percent), val = int(train_val *
// val_percent), train = train_val - val, test = num - train_val.
struct Targets {
  Ref train_val, val, train, test;
};
bool compute_targets(PyObject* num, PyObject* train_percent, PyObject* val_percent,
                     Targets* targets);

// The new targets of an extended run: what the kept entries leave of the
// targets over the whole listing of `num_whole` images (or groups),
// `train_val` and `val`, held between 0 and the number of new ones (and the
// new trainval target), as interpreter integers in `out` (train_val and val).
// Targets that do not fit the whole listing fail with ValueError, as
// random.sample would fail a run that is not extended.
bool extension_targets(const Targets& whole, Py_ssize_t num_whole, Py_ssize_t kept_train_val,
                       Py_ssize_t kept_val, Py_ssize_t num_new, Targets* out);

// names_train_val = random.sample(population, train_val), then names_val =
// random.sample(names_train_val, val), each through `random` as it is bound
// at the moment of the call.
bool draw_samples(PyObject* population, const Targets& targets, Ref* train_val, Ref* val);

}  // namespace splitmaker

#endif
