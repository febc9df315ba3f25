// A module for the tests alone: sample_probe.draw(sample, population, k)
// draws as the split run draws, and tells whether it drew natively:
// (result, native); sample_probe.listdir lists as the run lists;
// sample_probe.many_keywords binds as the module's functions bind.
#include <cstddef>

#include "functions.h"
#include "module_globals.h"
#include "native_listing.h"
#include "native_sample.h"
#include "stratify.h"

namespace {

PyObject* draw(PyObject*, PyObject* args) {
  PyObject *sample, *population, *k;
  if (!PyArg_ParseTuple(args, "OOO", &sample, &population, &k)) return nullptr;
  bool native = false;
  splitmaker::Ref drawn = splitmaker::draw_sample(sample, population, k, &native);
  if (!drawn) return nullptr;
  return Py_BuildValue("(NO)", drawn.release(), native ? Py_True : Py_False);
}

// listdir(os_listdir, path): the run's native listing, by the given
// os.listdir where it cannot list natively.
PyObject* listdir(PyObject*, PyObject* args) {
  PyObject *os_listdir, *path;
  if (!PyArg_ParseTuple(args, "OO", &os_listdir, &path)) return nullptr;
  return splitmaker::list_natively(os_listdir, path).release();
}

// many_keywords(first, second, *, k0=None, ..., k13=None, flag=False): a
// function of more parameters than the module's own take, made from a
// table as theirs are; returns what its body read, in the table's order.
constexpr int kKeywords = 14;
struct ManyArgs {
  PyObject* first;
  PyObject* second;
  PyObject* keywords[kKeywords];
  bool flag;
};
#define KEYWORD(i)                                                                      \
  {                                                                                     \
    "k" #i, splitmaker::ParamKind::kKeywordOnly, Py_None,                               \
        offsetof(ManyArgs, keywords) + (i) * sizeof(PyObject*), splitmaker::read_object \
  }
const splitmaker::ParamDef kManyParams[] = {
    {"first", splitmaker::ParamKind::kPositional, nullptr, offsetof(ManyArgs, first),
     splitmaker::read_object},
    {"second", splitmaker::ParamKind::kPositional, nullptr, offsetof(ManyArgs, second),
     splitmaker::read_object},
    KEYWORD(0),
    KEYWORD(1),
    KEYWORD(2),
    KEYWORD(3),
    KEYWORD(4),
    KEYWORD(5),
    KEYWORD(6),
    KEYWORD(7),
    KEYWORD(8),
    KEYWORD(9),
    KEYWORD(10),
    KEYWORD(11),
    KEYWORD(12),
    KEYWORD(13),
    {"flag", splitmaker::ParamKind::kKeywordOnly, Py_False, offsetof(ManyArgs, flag),
     splitmaker::read_flag},
};
#undef KEYWORD

PyObject* many_keywords(const ManyArgs& args) {
  PyObject* read = PyTuple_New(2 + kKeywords + 1);
  if (!read) return nullptr;
  PyObject* values[2 + kKeywords + 1] = {args.first, args.second};
  for (int i = 0; i < kKeywords; ++i) values[2 + i] = args.keywords[i];
  values[2 + kKeywords] = args.flag ? Py_True : Py_False;
  for (int i = 0; i < 2 + kKeywords + 1; ++i) {
    Py_INCREF(values[i]);
    PyTuple_SET_ITEM(read, i, values[i]);
  }
  return read;
}

const splitmaker::FunctionDef kManyKeywords = {"many_keywords",
                                               kManyParams,
                                               std::size(kManyParams),
                                               splitmaker::run_body<ManyArgs, many_keywords>,
                                               __LINE__,
                                               true};

// The probe's copy of the module's state is its own: its globals are the
// probe's, which the function is bound to.
bool add_many_keywords(PyObject* module) {
  using splitmaker::state;
  state.globals = PyModule_GetDict(module);
  Py_INCREF(state.globals);
  state.builtins = PyImport_AddModule(splitmaker::compat::kBuiltinsName);
  if (!state.builtins) return false;
  Py_INCREF(state.builtins);
  if (!splitmaker::make_constants() || !splitmaker::ready_function_type()) return false;
  splitmaker::Ref fn = splitmaker::new_function(&kManyKeywords);
  return fn && PyDict_SetItemString(state.globals, "many_keywords", fn.get()) == 0;
}

// native_sample_built: whether this build draws the library's sample natively.
bool add_devices(PyObject* module) {
#ifdef SPLITMAKER_NO_NATIVE_SAMPLE
  PyObject* built = Py_False;
#else
  PyObject* built = Py_True;
#endif
  return PyDict_SetItemString(PyModule_GetDict(module), "native_sample_built", built) == 0;
}

// stratify(units, targets, fixed, seed[, complete[, images]]): the module's
// stratification of `units` (each a list of (class id, images) pairs) into
// `targets` (three counts), `fixed` None or each unit's kept split (-1 for
// none), `complete` false for the textbook algorithm alone, `images` None or
// each unit's images; a list of splits, or None where the targets do not
// hold the new units.
PyObject* stratify_units(PyObject*, PyObject* args) {
  PyObject *units, *fixed, *images = Py_None;
  unsigned long long seed;
  Py_ssize_t targets[3];
  int complete = 1;
  if (!PyArg_ParseTuple(args, "O(nnn)OK|iO", &units, &targets[0], &targets[1], &targets[2], &fixed,
                        &seed, &complete, &images))
    return nullptr;
  splitmaker::UnitLabels labels;
  if (images != Py_None) {
    const Py_ssize_t m = PySequence_Length(images);
    if (m < 0) return nullptr;
    for (Py_ssize_t u = 0; u < m; ++u) {
      splitmaker::Ref item(PySequence_GetItem(images, u));
      if (!item) return nullptr;
      const long v = PyLong_AsLong(item.get());
      if (v == -1 && PyErr_Occurred()) return nullptr;
      labels.images.push_back(static_cast<std::uint32_t>(v));
    }
  }
  const Py_ssize_t n = PySequence_Length(units);
  if (n < 0) return nullptr;
  for (Py_ssize_t u = 0; u < n; ++u) {
    splitmaker::Ref unit(PySequence_GetItem(units, u));
    if (!unit) return nullptr;
    const Py_ssize_t m = PySequence_Length(unit.get());
    if (m < 0) return nullptr;
    for (Py_ssize_t e = 0; e < m; ++e) {
      splitmaker::Ref pair(PySequence_GetItem(unit.get(), e));
      unsigned long c, count;
      if (!pair || !PyArg_ParseTuple(pair.get(), "kk", &c, &count)) return nullptr;
      labels.classes.push_back(static_cast<std::uint32_t>(c));
      labels.counts.push_back(static_cast<std::uint32_t>(count));
      if (c + 1 > labels.num_classes) labels.num_classes = c + 1;
    }
    labels.starts.push_back(static_cast<std::uint32_t>(labels.classes.size()));
  }
  std::vector<std::int8_t> kept;
  if (fixed != Py_None) {
    for (Py_ssize_t u = 0; u < n; ++u) {
      splitmaker::Ref item(PySequence_GetItem(fixed, u));
      if (!item) return nullptr;
      const long s = PyLong_AsLong(item.get());
      if (s == -1 && PyErr_Occurred()) return nullptr;
      kept.push_back(static_cast<std::int8_t>(s));
    }
  }
  const std::size_t counts[3] = {static_cast<std::size_t>(targets[0]),
                                 static_cast<std::size_t>(targets[1]),
                                 static_cast<std::size_t>(targets[2])};
  splitmaker::SplitGenerator generator(seed);
  const std::vector<std::int8_t> split =
      splitmaker::stratify(labels, counts, kept, &generator, complete != 0);
  if (split.empty() && n > 0) Py_RETURN_NONE;
  PyObject* result = PyList_New(static_cast<Py_ssize_t>(split.size()));
  if (!result) return nullptr;
  for (std::size_t u = 0; u < split.size(); ++u) {
    PyObject* s = PyLong_FromLong(split[u]);
    if (!s) {
      Py_DECREF(result);
      return nullptr;
    }
    PyList_SET_ITEM(result, static_cast<Py_ssize_t>(u), s);
  }
  return result;
}

PyMethodDef methods[] = {{"draw", draw, METH_VARARGS, nullptr},
                         {"listdir", listdir, METH_VARARGS, nullptr},
                         {"stratify", stratify_units, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

}  // namespace

#if PY_MAJOR_VERSION < 3
PyMODINIT_FUNC initsample_probe(void) {
  PyObject* module = Py_InitModule("sample_probe", methods);
  if (!module || !add_many_keywords(module) || !add_devices(module)) return;
  splitmaker::record_library_sample();
}
#else
PyMODINIT_FUNC PyInit_sample_probe(void) {
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                                   "sample_probe",
                                   nullptr,
                                   -1,
                                   methods,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
  splitmaker::Ref module(PyModule_Create(&definition));
  if (!module || !add_many_keywords(module.get()) || !add_devices(module.get()) ||
      !splitmaker::record_library_sample())
    return nullptr;
  return module.release();
}
#endif
