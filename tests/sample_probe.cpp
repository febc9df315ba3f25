// A module for the tests alone: sample_probe.draw(sample, population, k)
// draws as the split run draws, and tells whether it drew natively:
// (result, native); sample_probe.listdir lists as the run lists.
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

PyMethodDef methods[] = {{"draw", draw, METH_VARARGS, nullptr},
                         {"listdir", listdir, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

}  // namespace

#if PY_MAJOR_VERSION < 3
PyMODINIT_FUNC initsample_probe(void) {
  if (!Py_InitModule("sample_probe", methods)) return;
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
  if (!module || !splitmaker::record_library_sample()) return nullptr;
  return module.release();
}
#endif
