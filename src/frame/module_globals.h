// The module's own state, fetched once at initialization, and how a body
// reaches the module globals: looked up at each use, never cached.
#ifndef SPLITMAKER_MODULE_GLOBALS_H
#define SPLITMAKER_MODULE_GLOBALS_H

#include <initializer_list>

#include "constants.h"
#include "ref.h"

namespace splitmaker {

// Objects fetched once at initialization.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* globals = nullptr;  // the module's dictionary
  PyObject* builtins = nullptr;
  PyObject* open = nullptr;  // the built-in open: rebinding it later changes nothing here
  // The interpreter's sys dictionary, where print finds sys.stdout: read
  // with names the module holds, so that only a missing entry reads as one.
  PyObject* sys_dict = nullptr;
  // The interpreter's own os.listdir and os.path.splitext, kept only to tell
  // whether the names the run sees still are these functions: a listing from
  // the real listdir holds every name once, and the real splitext may be
  // computed natively. Whatever the globals hold is still what gets called.
  PyObject* real_listdir = nullptr;
  PyObject* real_splitext = nullptr;
  // The module's own remove_lastline_blank, held so that its address stays
  // its own: while the globals hold it, the run trims its lists itself.
  PyObject* own_trim = nullptr;
};
extern ModuleState state;

// The module globals lookup: the globals dictionary, then the builtins module;
// NameError when neither has the name. Returns a new reference.
Ref lookup_global(PyObject* name);

// Calls `callable` with the given positional arguments.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
  return Ref(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr));
}
// Calls `callable` with the positional arguments of a list made at run time.
Ref call_with(PyObject* callable, std::initializer_list<PyObject*> args);
// Reads the attribute `name` of `obj` now and calls it.
template <class... Args>
Ref call_attr(PyObject* obj, PyObject* name, Args... args) {
  Ref attr(PyObject_GetAttr(obj, name));
  if (!attr) return Ref();
  return call(attr.get(), args...);
}
// Reads a module global and then the attribute path `names` of it.
Ref global_attr(PyObject* global, std::initializer_list<PyObject*> names);

}  // namespace splitmaker

#endif
