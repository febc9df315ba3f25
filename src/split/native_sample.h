// random.sample drawn natively: when the sample the run looks up is the
// standard library's own, on the library's own generator, the run draws the
// very numbers the library's code would draw (calling the generator's C
// method for each), and builds the same list from them: the same objects in
// the same order, and the generator left in the same state.
//
// Anything else calls random.sample, as the interpreter would.
#ifndef SPLITMAKER_NATIVE_SAMPLE_H
#define SPLITMAKER_NATIVE_SAMPLE_H

#include "ref.h"

namespace splitmaker {

// Notes what the library's random.Random.sample is, at initialization. A
// library unlike the one the native draws follow leaves them off; false
// with the exception set only when the library cannot be imported.
bool record_library_sample();
// Forgets it, at the interpreter's finalization.
void forget_library_sample();

// sample(population, k), drawn natively when it may be. *native tells which
// way it went. Returns a new reference, or null with the exception set.
Ref draw_sample(PyObject* sample, PyObject* population, PyObject* k, bool* native = nullptr);

}  // namespace splitmaker

#endif
