// The console line, with the print statement's rules on sys.stdout.
#include "console.h"

#include "module_globals.h"

namespace splitmaker {

bool console_line(PyObject* value) {
  // Held while writing: a write method may rebind sys.stdout.
  Ref stream = Ref::borrow(compat::dict_get(state.sys_dict, k.stdout_name));
  if (!stream) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return false;
  }
  if (compat::take_softspace(stream.get()) && PyFile_WriteString(" ", stream.get()) < 0)
    return false;
  if (PyFile_WriteObject(value, stream.get(), Py_PRINT_RAW) < 0) return false;
  return PyFile_WriteString("\n", stream.get()) == 0;
}

}  // namespace splitmaker
