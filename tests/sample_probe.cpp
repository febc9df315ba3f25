// A module for the tests alone: sample_probe.draw(sample, population, k)
// draws as the split run draws, and tells whether it drew natively:
// (result, native); sample_probe.listdir lists as the run lists;
// sample_probe.many_keywords binds as the module's functions bind.
#include <cstddef>

#include "functions.h"
#include "module_globals.h"
#include "native_listing.h"
#include "native_sample.h"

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

PyMethodDef methods[] = {{"draw", draw, METH_VARARGS, nullptr},
                         {"listdir", listdir, METH_VARARGS, nullptr},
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
