// The small procedures that differ between the interpreters; with compat.h
// and interpreter_bridge.cpp the only code that branches on the interpreter
// version.
#include <cstdio>
#include <cstring>

#include "ref.h"

namespace splitmaker {
namespace compat {

#if PY_MAJOR_VERSION < 3
// ---------------------------------------------------------------- CPython 2.7

// 1 when the keyword names the parameter, 0 when not, -1 on failure.
int keyword_equals(PyObject* key, PyObject* name) {
  if (key == name) return 1;
  if (PyString_Check(key)) {
    return PyString_GET_SIZE(key) == PyString_GET_SIZE(name) &&
           memcmp(PyString_AS_STRING(key), PyString_AS_STRING(name), PyString_GET_SIZE(key)) == 0;
  }
  int order = PyUnicode_Compare(key, name);
  if (order == -1 && PyErr_Occurred()) {
    // A key the default encoding cannot compare names no parameter.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return order == 0;
}

// A byte string that shows a keyword name in a message; never fails on text
// the default encoding cannot convert.
PyObject* keyword_display(PyObject* key) {
  if (PyString_Check(key)) {
    Py_INCREF(key);
    return key;
  }
  return PyUnicode_AsEncodedString(key, "ascii", "backslashreplace");
}

// 1 when a name holds a line feed or a carriage return, 0 when not; names
// that are not text hold none.
int line_break_in(PyObject* o) {
  if (PyString_Check(o)) {
    const char* p = PyString_AS_STRING(o);
    Py_ssize_t n = PyString_GET_SIZE(o);
    return memchr(p, '\n', n) != nullptr || memchr(p, '\r', n) != nullptr;
  }
  if (PyUnicode_Check(o)) {
    const Py_UNICODE* p = PyUnicode_AS_UNICODE(o);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_SIZE(o); i < n; ++i)
      if (p[i] == '\n' || p[i] == '\r') return 1;
  }
  return 0;
}

// A path as the bytes the file system sees: byte strings as they are,
// unicode in the file system encoding. Returns a new byte string.
PyObject* path_to_fs_bytes(PyObject* path) {
  if (PyString_Check(path)) {
    Py_INCREF(path);
    return path;
  }
  if (PyUnicode_Check(path))
    return PyUnicode_AsEncodedString(path, Py_FileSystemDefaultEncoding, "strict");
  PyErr_Format(PyExc_TypeError, "coercing to Unicode: need string or buffer, %.80s found",
               Py_TYPE(path)->tp_name);
  return nullptr;
}

// The 2.7 interface returns the module table's borrowed reference, and
// replaces a short name by the package-qualified one the importer has set up.
PyObject* create_module(const char* name) {
  PyObject* module = Py_InitModule4(name, nullptr, nullptr, nullptr, PYTHON_API_VERSION);
  Py_XINCREF(module);
  return module;
}

#else
// ------------------------------------------------------------------ CPython 3

int keyword_equals(PyObject* key, PyObject* name) {
  if (key == name) return 1;
  int order = PyUnicode_Compare(key, name);
  if (order == -1 && PyErr_Occurred()) return -1;
  return order == 0;
}

// Shown as on CPython 2.7: non-ASCII characters as backslash escapes.
PyObject* keyword_display(PyObject* key) {
  return PyUnicode_AsEncodedString(key, "ascii", "backslashreplace");
}

int line_break_in(PyObject* o) {
  if (!PyUnicode_Check(o)) return 0;
  Py_ssize_t n = PyUnicode_GET_LENGTH(o);
  for (Py_UCS4 c : {Py_UCS4('\n'), Py_UCS4('\r')}) {
    Py_ssize_t at = PyUnicode_FindChar(o, c, 0, n, 1);
    if (at == -2) return -1;
    if (at >= 0) return 1;
  }
  return 0;
}

// Paths in the file system encoding and its error handler, so that names
// listed with surrogate escapes come back as the bytes they were.
PyObject* path_to_fs_bytes(PyObject* path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path, &out)) return nullptr;
  return out;
}

// A module definition for the package module; the program's __main__ is the
// interpreter's own, as on CPython 2.7.
PyObject* create_module(const char* name) {
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                                   "splitmaker",
                                   nullptr,
                                   -1,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
  if (std::strcmp(name, "__main__") == 0) {
    PyObject* main = PyImport_AddModule("__main__");
    Py_XINCREF(main);
    return main;
  }
  return PyModule_Create(&definition);
}

#endif

#if PY_VERSION_HEX >= 0x030C0000
// ------------------------------------------------- CPython 3.12 and later

namespace {

// sys.<name>, as a new reference: RuntimeError "lost sys.<name>" when sys has
// none, and a lookup that fails otherwise keeps its own exception.
Ref sys_entry(const char* name) {
  Ref sys(PyImport_ImportModule("sys"));
  Ref entry(sys ? PyObject_GetAttrString(sys.get(), name) : nullptr);
  if (!entry && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
  }
  return entry;
}

}  // namespace

int tracing_active() {
  PyThreadState* thread = PyThreadState_Get();
  if (thread->c_tracefunc || thread->c_profilefunc) return 1;
  // No sys.monitoring, or one that cannot be read: the library's own code
  // runs, as with a tool. A failed allocation fails the run.
  auto unreadable = []() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return -1;
    PyErr_Clear();
    return 1;
  };
  Ref monitoring = sys_entry("monitoring");
  if (!monitoring) return unreadable();
  Ref get_tool(PyObject_GetAttrString(monitoring.get(), "get_tool"));
  if (!get_tool) return unreadable();
  for (long tool = 0; tool < 6; ++tool) {
    Ref id(PyLong_FromLong(tool));
    if (!id) return -1;
    Ref name(PyObject_CallOneArg(get_tool.get(), id.get()));
    if (!name) return unreadable();
    if (name.get() != Py_None) return 1;
  }
  return 0;
}

int optimize_flag() {
  Ref flags = sys_entry("flags");
  if (!flags) return -1;
  Ref level(PyObject_GetAttrString(flags.get(), "optimize"));
  if (!level) return -1;
  const long value = PyLong_AsLong(level.get());
  if (value == -1 && PyErr_Occurred()) return -1;
  return value != 0;
}

PyObject* file_system_keywords() {
  Ref keywords(PyDict_New());
  if (!keywords) return nullptr;
  static const char* const kAsked[][2] = {{"encoding", "getfilesystemencoding"},
                                          {"errors", "getfilesystemencodeerrors"}};
  for (const auto& asked : kAsked) {
    Ref tell = sys_entry(asked[1]);
    if (!tell) return nullptr;
    Ref value(PyObject_CallNoArgs(tell.get()));
    if (!value) return nullptr;
    if (PyDict_SetItemString(keywords.get(), asked[0], value.get()) < 0) return nullptr;
  }
  return keywords.release();
}
#endif

}  // namespace compat
}  // namespace splitmaker
