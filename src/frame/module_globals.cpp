// The module globals lookup and attribute paths.
#include "module_globals.h"

namespace splitmaker {

// Reads names at the moment of use, globals first and then builtins, and builds attribute walks
// such as os.path.exists on that lookup, passing each failure on as an empty Ref with the
// exception set.
ModuleState state;

Ref lookup_global(PyObject* name) {
  PyObject* found = PyDict_GetItem(state.globals, name);
  if (found) return Ref::borrow(found);
  Ref from_builtins(PyObject_GetAttr(state.builtins, name));
  if (from_builtins) return from_builtins;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Ref shown(compat::keyword_display(name));
    if (!shown) return Ref();
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyBytes_AS_STRING(shown.get()));
  }
  return Ref();
}

Ref call_with(PyObject* callable, std::initializer_list<PyObject*> args) {
  Ref tuple(PyTuple_New(args.size()));
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* arg : args) {
    // PyTuple_SET_ITEM steals a reference while the list only lends its objects; without this,
    // freeing the tuple would release the caller's.
    Py_INCREF(arg);
    PyTuple_SET_ITEM(tuple.get(), i++, arg);
  }
  return Ref(PyObject_Call(callable, tuple.get(), nullptr));
}

Ref global_attr(PyObject* global, std::initializer_list<PyObject*> names) {
  Ref obj = lookup_global(global);
  for (PyObject* name : names) {
    if (!obj) break;
    obj = Ref(PyObject_GetAttr(obj.get(), name));
  }
  return obj;
}

}  // namespace splitmaker
