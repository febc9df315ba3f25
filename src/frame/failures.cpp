// The failing line of a body or an init step, and its traceback entry.
#include "failures.h"

#include "module_globals.h"
#include "ref.h"

namespace splitmaker {

namespace {
// Per thread: threads that fail at once each report their own line.
thread_local int failure_line = 0;
}  // namespace

void note_failure_line(int line) {
  failure_line = line;
}

int take_failure_line() {
  int line = failure_line;
  failure_line = 0;
  return line;
}

bool fail_with_errno(PyObject* path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, path);
  return false;
}

bool fail_with_errno_message(int error, const char* message, PyObject* path) {
  Ref text(compat::text_format("%s", message));
  if (!text) return false;
  Ref number(compat::int_from_ssize(error));
  if (!number) return false;
  Ref exception(
      PyObject_CallFunctionObjArgs(PyExc_IOError, number.get(), text.get(), path, nullptr));
  if (!exception) return false;
  PyErr_SetObject(PyExc_IOError, exception.get());
  return false;
}

bool fail_with_repr(PyObject* type, const char* format, PyObject* object) {
  Ref shown(PyObject_Repr(object));
  if (!shown) return false;
  Ref text(compat::path_to_fs_bytes(shown.get()));
  if (!text) return false;
  PyErr_Format(type, format, PyBytes_AS_STRING(text.get()));
  return false;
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
