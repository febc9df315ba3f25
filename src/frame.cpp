// The helpers every body uses: the module globals lookup, attribute paths,
// the console line and the failure lines of traceback entries.
#include "frame.h"

namespace splitmaker {

Constants k;
ModuleState state;

namespace {
int failure_line = 0;
}

void note_failure_line(int line) {
  failure_line = line;
}

int take_failure_line() {
  int line = failure_line;
  failure_line = 0;
  return line;
}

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

Ref global_attr(PyObject* global, std::initializer_list<PyObject*> names) {
  Ref obj = lookup_global(global);
  for (PyObject* name : names) {
    if (!obj) break;
    obj = Ref(PyObject_GetAttr(obj.get(), name));
  }
  return obj;
}

bool console_line(PyObject* value) {
  // Held while writing: a write method may rebind sys.stdout.
  Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!stream) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return false;
  }
  if (compat::take_softspace(stream.get()) && PyFile_WriteString(" ", stream.get()) < 0)
    return false;
  if (PyFile_WriteObject(value, stream.get(), Py_PRINT_RAW) < 0) return false;
  return PyFile_WriteString("\n", stream.get()) == 0;
}

void add_traceback(const char* function_name, int line) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty("data\\splitmaker", function_name, line)));
  Ref frame;
  if (code) {
    frame = Ref(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.globals, nullptr)));
  }
  // The failure being reported wins over one in making its entry.
  PyErr_Restore(type, value, traceback);
  if (!frame) return;
  compat::set_frame_line(reinterpret_cast<PyFrameObject*>(frame.get()), line);
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace splitmaker
