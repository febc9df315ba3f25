// random.sample drawn natively, exactly as the library's own code draws it.
//
// The library's sample(population, k), for an exact list or tuple and an
// exact int k with 0 <= k <= len(population), does this, and nothing else
// that a caller can see:
//
//   setsize = 21, plus 4 ** ceil(log(3k, 4)) when k > 5
//   n <= setsize: a pool of the population; for i < k, j = below(n - i),
//                 result[i] = pool[j], pool[j] = pool[n - i - 1]
//   otherwise:    for i < k, j = below(n) until j is not drawn yet,
//                 result[i] = population[j]
//
// where below(m) is int(random() * m) on CPython 2.7, and _randbelow(m) on
// CPython 3: getrandbits(m.bit_length()) until the result is below m. The
// native draws call the same C method of the generator (random or
// getrandbits) on the same instance, with the same arguments, in the same
// order: the numbers, and the generator's state after them, are the
// library's. The generator's state is never read or written otherwise.
//
// That holds only while everything that code reads is what the library
// loaded: the function and its code, its globals, the class and its
// generator method, the instance's attributes, and no trace or profile
// function (which would see the library's code run). Each call checks all of
// it, and anything else calls random.sample.
#include "native_sample.h"

#include "number_table.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace splitmaker {

namespace {

// What the library's sample is, noted at initialization; every pointer a
// reference the module holds.
struct Library {
  bool usable = false;
  PyObject* random_class = nullptr;
  PyObject* globals = nullptr;  // the random module's dictionary
  PyObject* sample_function = nullptr;
  PyObject* sample_code = nullptr;
  PyObject* below_function = nullptr;  // CPython 3: Random._randbelow
  PyObject* below_code = nullptr;
  PyObject* generator_descriptor = nullptr;  // _random.Random.random or .getrandbits
  PyCFunction generator = nullptr;
  PyObject* generator_name = nullptr;
  PyObject* below_name = nullptr;
  PyObject* counts_name = nullptr;
  // Globals the code reads, and the objects they were imported from.
  std::vector<std::pair<PyObject*, PyObject*>> imported;
  // Names the code reads as built-ins: no module global may shadow them.
  std::vector<PyObject*> builtins;
  std::vector<PyObject*> held;  // every reference above, once
};
Library library;

// The names the library's code reads that are attributes (of the instance,
// a set, an int), or globals only on paths an exact list or tuple without
// counts never takes.
constexpr const char* kNotReadAsGlobals[] = {
    "random",      "add",        "sample",      "pop",     "_randbelow",
    "getrandbits", "bit_length", "_accumulate", "_bisect", "_warn"};
// Globals the code reads, and where the library imports them from.
constexpr const char* kImported[][3] = {{"_log", "math", "log"},
                                        {"_ceil", "math", "ceil"},
                                        {"_Sequence", "_collections_abc", "Sequence"},
                                        {"_Set", "_collections_abc", "Set"}};

PyObject* hold(PyObject* owned) {
  if (owned) library.held.push_back(owned);
  return owned;
}

// A code object loaded from the random module's own source file.
bool from_library_file(PyObject* code, PyObject* random_module) {
  Ref code_file(PyObject_GetAttrString(code, "co_filename"));
  Ref module_file(PyObject_GetAttrString(random_module, "__file__"));
  if (!code_file || !module_file) return false;
  const char* from_code = compat::text_chars(code_file.get());
  const char* from_module = compat::text_chars(module_file.get());
  if (!from_code || !from_module) return false;
  const std::size_t n = std::strlen(from_code), m = std::strlen(from_module);
  // CPython 2.7's module is its compiled file, random.pyc, beside random.py.
  return std::strncmp(from_code, from_module, n) == 0 && (m == n || (m == n + 1 && n > 0));
}

// A function of the random module whose code comes from its own file.
PyObject* library_function(PyTypeObject* type, const char* name, PyObject* random_module,
                           PyObject* globals) {
  PyObject* function = PyDict_GetItemString(type->tp_dict, name);  // borrowed
  if (!function || Py_TYPE(function) != &PyFunction_Type) return nullptr;
  if (PyFunction_GET_GLOBALS(function) != globals) return nullptr;
  if (!from_library_file(PyFunction_GET_CODE(function), random_module)) return nullptr;
  return function;
}

// Notes how the code reads each of its names; false when one of them is not
// what the library imported or is shadowed already.
bool note_names(PyObject* code) {
  Ref names(PyObject_GetAttrString(code, "co_names"));
  if (!names || !PyTuple_Check(names.get())) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names.get(), i);
    const char* text = compat::text_chars(name);
    if (!text) return false;
    bool attribute = false;
    for (const char* other : kNotReadAsGlobals) attribute = attribute || !std::strcmp(text, other);
    if (attribute) continue;
    bool imported = false;
    for (const auto& entry : kImported) {
      if (std::strcmp(text, entry[0]) != 0) continue;
      Ref module(PyImport_ImportModule(entry[1]));
      Ref origin(module ? PyObject_GetAttrString(module.get(), entry[2]) : nullptr);
      if (!origin || PyDict_GetItem(library.globals, name) != origin.get()) return false;
      Py_INCREF(name);
      library.imported.emplace_back(hold(name), hold(origin.release()));
      imported = true;
    }
    if (imported) continue;
    if (PyDict_GetItem(library.globals, name)) return false;
    Py_INCREF(name);
    library.builtins.push_back(hold(name));
  }
  return true;
}

bool inspect_library(PyObject* random_module) {
  Ref random_class(PyObject_GetAttrString(random_module, "Random"));
  Ref generator_module(PyImport_ImportModule("_random"));
  Ref generator_class(generator_module ? PyObject_GetAttrString(generator_module.get(), "Random")
                                       : nullptr);
  if (!random_class || !generator_class || !PyType_Check(random_class.get())) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(random_class.get());
  if (reinterpret_cast<PyObject*>(type->tp_base) != generator_class.get()) return false;
  library.globals = hold(Ref::borrow(PyModule_GetDict(random_module)).release());
  PyObject* sample = library_function(type, "sample", random_module, library.globals);
  if (!sample) return false;
  library.random_class = hold(random_class.release());
  library.sample_function = hold(Ref::borrow(sample).release());
  library.sample_code = hold(Ref::borrow(PyFunction_GET_CODE(sample)).release());
  if (!note_names(library.sample_code)) return false;
  if (!compat::kSampleDrawsFloats) {
    PyObject* below = library_function(type, "_randbelow", random_module, library.globals);
    if (!below) return false;
    library.below_function = hold(Ref::borrow(below).release());
    library.below_code = hold(Ref::borrow(PyFunction_GET_CODE(below)).release());
    if (!note_names(library.below_code)) return false;
  }
  PyObject* descriptor = PyDict_GetItemString(
      reinterpret_cast<PyTypeObject*>(generator_class.get())->tp_dict, compat::kGeneratorMethod);
  if (!descriptor || Py_TYPE(descriptor) != compat::method_descriptor_type()) return false;
  const PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
  if ((method->ml_flags & ~METH_COEXIST) != compat::kGeneratorFlags) return false;
  library.generator_descriptor = hold(Ref::borrow(descriptor).release());
  library.generator = method->ml_meth;
  library.generator_name = hold(compat::text_intern(compat::kGeneratorMethod));
  library.below_name = hold(compat::text_intern("_randbelow"));
  library.counts_name = hold(compat::text_intern("counts"));
  return library.generator_name && library.below_name && library.counts_name;
}

// A function still as the library defined it: its code, its globals, and
// no defaults but those it was defined with.
bool unchanged_function(PyObject* function, PyObject* code) {
  if (PyFunction_GET_CODE(function) != code ||
      PyFunction_GET_GLOBALS(function) != library.globals || PyFunction_GET_DEFAULTS(function))
    return false;
  PyObject* keywords = compat::keyword_defaults(function);
  if (function != library.sample_function || compat::kSampleDrawsFloats) return !keywords;
  // sample(population, k, *, counts=None)
  return keywords && PyDict_CheckExact(keywords) && PyDict_Size(keywords) == 1 &&
         PyDict_GetItem(keywords, library.counts_name) == Py_None;
}

// Everything the library's code would read, as the library loaded it, for
// the instance `self` of exactly random.Random, whose attribute dictionary is
// `own`. Reads only: nothing here allocates or runs Python code, so that the
// draw may follow it with no call in between.
bool library_as_loaded(PyObject* self, PyObject* own) {
  if (!unchanged_function(library.sample_function, library.sample_code)) return false;
  auto* type = Py_TYPE(self);
  if (type != reinterpret_cast<PyTypeObject*>(library.random_class) ||
      type->tp_getattro != PyObject_GenericGetAttr)
    return false;
  for (const auto& entry : library.imported)
    if (PyDict_GetItem(library.globals, entry.first) != entry.second) return false;
  for (PyObject* name : library.builtins)
    if (PyDict_GetItem(library.globals, name)) return false;
  if (_PyType_Lookup(type, library.generator_name) != library.generator_descriptor) return false;
  if (PyDict_GetItem(own, library.generator_name)) return false;
  if (library.below_function) {
    if (_PyType_Lookup(type, library.below_name) != library.below_function ||
        !unchanged_function(library.below_function, library.below_code))
      return false;
    if (PyDict_GetItem(own, library.below_name)) return false;
  }
  const PyThreadState* thread = PyThreadState_Get();
  return !thread->c_tracefunc && !thread->c_profilefunc;
}

// The library's rule: whether a pool of the population (rather than a set
// of the drawn places) tracks what is left to draw. log and ceil are the
// C library's, as math.log(x, 4) and math.ceil compute them.
bool draws_from_pool(Py_ssize_t n, Py_ssize_t k) {
  // Not folded by the compiler, whose logarithm may differ in the last bit.
  volatile double four = 4.0;
  double setsize = 21;
  if (k > 5) setsize += std::pow(4.0, std::ceil(std::log(3.0 * k) / std::log(four)));
  return static_cast<double>(n) <= setsize;
}

// below(m) of the library, for m >= 1, by the generator's C method.
class Below {
 public:
  explicit Below(PyObject* self) : self_(self) {}
  bool operator()(Py_ssize_t m, Py_ssize_t* out) {
    if (compat::kSampleDrawsFloats) {
      // int(random() * m): the product of two doubles, truncated.
      PyObject* drawn = library.generator(self_, nullptr);
      if (!drawn) return false;
      const double x = PyFloat_AsDouble(drawn);
      Py_DECREF(drawn);
      *out = static_cast<Py_ssize_t>(x * static_cast<double>(m));
    } else {
      const int bits = 64 - __builtin_clzll(static_cast<unsigned long long>(m));
      if (bits != bits_) {
        bits_object_ = Ref(PyLong_FromLong(bits));
        if (!bits_object_) return false;
        bits_ = bits;
      }
      unsigned long long r;
      do {
        PyObject* drawn = library.generator(self_, bits_object_.get());
        if (!drawn) return false;
        r = PyLong_AsUnsignedLongLong(drawn);
        Py_DECREF(drawn);
        if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      } while (r >= static_cast<unsigned long long>(m));
      *out = static_cast<Py_ssize_t>(r);
    }
    if (*out < 0 || *out >= m) {
      PyErr_SetString(PyExc_SystemError, "a native draw fell outside its range");
      return false;
    }
    return true;
  }

 private:
  PyObject* self_;
  int bits_ = -1;
  Ref bits_object_;
};

// The places of the population the library's draws pick, in draw order,
// each an Index (32 bits wherever the population allows).
template <class Index>
bool draw_places(PyObject* self, Py_ssize_t n, Py_ssize_t k, std::vector<Index>* places) {
  Below below(self);
  places->resize(static_cast<std::size_t>(k));
  if (draws_from_pool(n, k)) {
    std::vector<Index> pool(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) pool[i] = static_cast<Index>(i);
    // The draws do not depend on the pool: a block of them is drawn first
    // and the pool's places they name fetched, so that the block's swaps,
    // at random in the pool, do not wait on memory one after another.
    constexpr Py_ssize_t kBlock = 64;
    Py_ssize_t drawn[kBlock];
    for (Py_ssize_t i = 0; i < k; i += kBlock) {
      const Py_ssize_t end = i + kBlock < k ? i + kBlock : k;
      for (Py_ssize_t t = i; t < end; ++t) {
        if (!below(n - t, &drawn[t - i])) return false;
        __builtin_prefetch(&pool[static_cast<std::size_t>(drawn[t - i])]);
      }
      for (Py_ssize_t t = i; t < end; ++t) {
        const Py_ssize_t j = drawn[t - i];
        (*places)[t] = pool[j];
        pool[j] = pool[n - t - 1];
      }
    }
    return true;
  }
  // The places drawn so far (a place is kept plus one: zero is no key).
  NumberTable selected;
  selected.reset(static_cast<std::size_t>(k));
  for (Py_ssize_t i = 0; i < k; ++i) {
    for (;;) {
      Py_ssize_t j;
      if (!below(n, &j)) return false;
      const auto key = static_cast<std::uintptr_t>(j) + 1;
      const std::size_t s = selected.slot_of(key);
      if (selected.holds(s)) continue;  // drawn before: draw again
      selected.put(s, key);
      (*places)[i] = static_cast<Index>(j);
      break;
    }
  }
  return true;
}

// Draws the places, then fills `result` with the population's items there.
template <class Index>
bool fill(PyObject* self, PyObject* population, Py_ssize_t n, Py_ssize_t k, PyObject* result) {
  std::vector<Index> places;
  if (!draw_places(self, n, k, &places)) return false;
  PyObject* const* items = PySequence_Fast_ITEMS(population);
  // The references of a sample that takes much of the population are
  // taken in the population's order, where its items commonly lie in memory
  // in order (a listing is made in one pass), rather than in draw order,
  // which would touch every drawn object at random; the result gets the
  // items in draw order from the population's own array. A small sample
  // takes them as it draws: a mark for every item would cost more.
  if (k < n / 16) {
    for (Py_ssize_t i = 0; i < k; ++i) Py_INCREF(items[places[i]]);
  } else {
    std::vector<std::uint64_t> drawn((static_cast<std::size_t>(n) + 63) / 64);
    for (Py_ssize_t i = 0; i < k; ++i)
      drawn[places[i] >> 6] |= std::uint64_t{1} << (places[i] & 63);
    for (std::size_t w = 0; w < drawn.size(); ++w)
      for (std::uint64_t bits = drawn[w]; bits; bits &= bits - 1)
        Py_INCREF(items[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))]);
  }
  constexpr Py_ssize_t kAhead = 16;
  for (Py_ssize_t i = 0; i < k; ++i) {
    if (i + kAhead < k) __builtin_prefetch(&items[places[i + kAhead]]);
    PyList_SET_ITEM(result, i, items[places[i]]);
  }
  return true;
}

// The population and size the library would be called with, when they are
// ones the native draw follows; *n its size. Reads only.
bool drawable(PyObject* population, PyObject* k, Py_ssize_t* size, Py_ssize_t* n) {
  if (!PyList_CheckExact(population) && !PyTuple_CheckExact(population)) return false;
  if (!compat::is_exact_int(k)) return false;
  *size = PyNumber_AsSsize_t(k, nullptr);  // clipped, never raising
  *n = Py_SIZE(population);
  return *size >= 0 && *size <= *n;  // otherwise the library says how it fails
}

// 1 with *out the sample when it was drawn natively, 0 when the library's
// code must run, -1 on failure.
//
// The guard is in two steps. First every answer whose taking can run Python
// code: the result list and the instance's dictionary (an allocation may run
// a collection, and so any __del__) and the tracing check (which imports sys
// and reads sys.monitoring, both of which a caller may have replaced). Any
// of them may empty the population, rebind the library or set a trace. Then
// one check of everything, by reads alone, and the draw at once, with no
// call between the check and the reading of the population's items.
int try_native(PyObject* sample, PyObject* population, PyObject* k, Ref* out) {
  if (!library.usable || Py_TYPE(sample) != &PyMethod_Type) return 0;
  PyObject* self = PyMethod_GET_SELF(sample);
  if (PyMethod_GET_FUNCTION(sample) != library.sample_function || !self ||
      Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(library.random_class))
    return 0;
  Py_ssize_t size, n;
  if (!drawable(population, k, &size, &n)) return 0;
  // A bound method holds its instance; the population and k are the
  // caller's, held for this call.
  Ref result(PyList_New(size));
  if (!result) return -1;
  Ref own(compat::instance_dict(self));
  if (!own) {
    PyErr_Clear();
    return 0;
  }
  const int tracing = compat::tracing_active();
  if (tracing) return tracing < 0 ? -1 : 0;
  Py_ssize_t size_now, n_now;
  if (!drawable(population, k, &size_now, &n_now) || n_now != n || size_now != size ||
      !PyDict_Check(own.get()) || !library_as_loaded(self, own.get()))
    return 0;
  const bool drawn = n <= static_cast<Py_ssize_t>(UINT32_MAX)
                         ? fill<std::uint32_t>(self, population, n, size, result.get())
                         : fill<Py_ssize_t>(self, population, n, size, result.get());
  if (!drawn) return -1;
  *out = std::move(result);
  return 1;
}

}  // namespace

bool record_library_sample() {
  for (PyObject* owned : library.held) Py_DECREF(owned);
  library = Library{};
#ifdef SPLITMAKER_NO_NATIVE_SAMPLE
  constexpr bool kNativeSample = false;
#else
  constexpr bool kNativeSample = true;
#endif
  if (!kNativeSample || !compat::kLibrarySampleKnown) return true;
  Ref random_module(PyImport_ImportModule("random"));
  if (!random_module) return false;
  if (inspect_library(random_module.get())) {
    library.usable = true;
  } else {
    // A library unlike the one followed here: its own code draws.
    PyErr_Clear();
  }
  return true;
}

void forget_library_sample() {
  library = Library{};
}

Ref draw_sample(PyObject* sample, PyObject* population, PyObject* k, bool* native) {
  Ref drawn;
  const int took = try_native(sample, population, k, &drawn);
  if (native) *native = took == 1;
  if (took < 0) return Ref();
  if (took == 1) return drawn;
  return Ref(PyObject_CallFunctionObjArgs(sample, population, k, nullptr));
}

}  // namespace splitmaker
