// Everything that differs between the interpreters the module is built for.
//
// The rest of the code includes this header instead of <Python.h> and never
// branches on the interpreter version itself: each difference is a name here,
// defined once in the CPython 2.7 block and once in the CPython 3 block.
#ifndef SPLITMAKER_COMPAT_H
#define SPLITMAKER_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <structmember.h>
#include <pythread.h>
#include <unistd.h>

#include <cstring>

namespace splitmaker {
namespace compat {

#if PY_MAJOR_VERSION < 3
// ---------------------------------------------------------------- CPython 2.7

#define SPLITMAKER_INIT_FUNCTION PyMODINIT_FUNC initsplitmaker(void)
// The module table owns the module on CPython 2.7; the init returns nothing.
#define SPLITMAKER_INIT_RETURN(module) \
  do {                                 \
    (void)(module);                    \
    return;                            \
  } while (0)

// The module that holds the built-in functions.
constexpr const char* kBuiltinsName = "__builtin__";
// The classic rule: relative to the package first, then absolute.
constexpr int kImportLevel = -1;
// The method that reads a file object's next line.
constexpr const char* kNextMethod = "next";
inline PyObject* text_type() {
  return reinterpret_cast<PyObject*>(&PyString_Type);
}
inline int optimize_flag() {
  return Py_OptimizeFlag;
}

// Text: the type of identifiers, option names and file names.
inline PyObject* text_from(const char* s) {
  return PyString_FromString(s);
}
inline PyObject* text_intern(const char* s) {
  return PyString_InternFromString(s);
}
inline PyObject* text_from_size(const char* s, Py_ssize_t n) {
  return PyString_FromStringAndSize(s, n);
}
inline const char* text_chars(PyObject* o) {
  return PyString_AsString(o);
}
inline constexpr auto& text_format = PyString_FromFormat;
// The byte content of a text object the native fast paths may read, or
// false when the object must go through the interpreter's own methods.
inline bool native_text(PyObject* o, const char** data, Py_ssize_t* size) {
  if (!PyString_CheckExact(o)) return false;
  *data = PyString_AS_STRING(o);
  *size = PyString_GET_SIZE(o);
  return true;
}

// Keyword names may be byte strings or unicode strings.
inline bool is_keyword_name(PyObject* o) {
  return PyString_Check(o) || PyUnicode_Check(o);
}
// 1 when the keyword names the parameter, 0 when not, -1 on failure.
inline int keyword_equals(PyObject* key, PyObject* name) {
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
inline PyObject* keyword_display(PyObject* key) {
  if (PyString_Check(key)) {
    Py_INCREF(key);
    return key;
  }
  return PyUnicode_AsEncodedString(key, "ascii", "backslashreplace");
}

// The exact text types of a listing, whose equality agrees with their hash.
inline bool is_exact_text(PyObject* o) {
  return PyString_CheckExact(o) || PyUnicode_CheckExact(o);
}

// 1 when a name holds a line feed or a carriage return, 0 when not; names
// that are not text hold none.
inline int line_break_in(PyObject* o) {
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
inline PyObject* path_to_fs_bytes(PyObject* path) {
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
// The path object to hand to open() for file system bytes.
inline PyObject* path_from_fs_bytes(const char* s, Py_ssize_t n) {
  return PyString_FromStringAndSize(s, n);
}

inline PyObject* number_to_int(PyObject* o) {
  return PyNumber_Int(o);
}
inline PyObject* int_from_ssize(Py_ssize_t v) {
  return PyInt_FromSsize_t(v);
}
// The exact integer types whose value the native code may read directly.
inline bool is_exact_int(PyObject* o) {
  return PyInt_CheckExact(o) || PyLong_CheckExact(o);
}

// Creates the module under `name` and returns a new reference. The 2.7
// interface returns the module table's borrowed one, and replaces a short
// name by the package-qualified one the importer has set up.
inline PyObject* create_module(const char* name) {
  PyObject* module = Py_InitModule4(name, nullptr, nullptr, nullptr, PYTHON_API_VERSION);
  Py_XINCREF(module);
  return module;
}

// The print statement's soft-space rule: clears the flag and tells whether a
// blank is owed before the next item.
inline bool take_softspace(PyObject* stream) {
  return PyFile_SoftSpace(stream, 0) != 0;
}

inline void set_frame_line(PyFrameObject* frame, int line) {
  frame->f_lineno = line;
}

// A code object that carries a function's parameter names, as a Python
// function's __code__ does; it has no byte code of its own.
inline PyObject* new_code(const char* name, PyObject* params, int line) {
  PyObject* bytes = PyString_FromString("");
  PyObject* none = PyTuple_New(0);
  PyObject* file = PyString_FromString("data\\splitmaker");
  PyObject* func = PyString_FromString(name);
  PyObject* code = nullptr;
  if (bytes && none && file && func) {
    int count = static_cast<int>(PyTuple_GET_SIZE(params));
    code = reinterpret_cast<PyObject*>(PyCode_New(count, count, 0, CO_OPTIMIZED | CO_NEWLOCALS,
                                                  bytes, none, none, params, none, none, file, func,
                                                  line, bytes));
  }
  Py_XDECREF(bytes);
  Py_XDECREF(none);
  Py_XDECREF(file);
  Py_XDECREF(func);
  return code;
}

inline const char* interpreter_version() {
  return Py_GetVersion();
}

// A text file object for writing on the descriptor `fd`, which it owns from
// here on, as open(name, "w") would give; `name` is what it reports.
inline PyObject* open_descriptor(PyObject*, int fd, PyObject* name, PyObject* mode) {
  FILE* stream = fdopen(fd, PyString_AS_STRING(mode));
  if (!stream) {
    PyErr_SetFromErrno(PyExc_IOError);
    close(fd);
    return nullptr;
  }
  return PyFile_FromFile(stream, PyString_AS_STRING(name), PyString_AS_STRING(mode), fclose);
}

// The order of the unique group keys: the set's own iteration order, which
// CPython 2.7's fixed string hashes make the same at every run.
constexpr bool kKeysInListingOrder = false;

// The embedded interpreter of the program. It is named after the real
// interpreter so that it finds its library and reads its environment
// settings (PYTHONHOME, PYTHONOPTIMIZE, ...) just as that one does; sys.argv
// is the program's own command line.
inline bool start_interpreter(const char* interpreter, int argc, char** argv) {
  Py_SetProgramName(const_cast<char*>(interpreter));
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);
  return true;
}
inline int finish_interpreter(int status) {
  Py_Finalize();
  return status;
}

#else
// ------------------------------------------------------------------ CPython 3

#define SPLITMAKER_INIT_FUNCTION PyMODINIT_FUNC PyInit_splitmaker(void)
// CPython 3 takes a new reference from the init function.
#define SPLITMAKER_INIT_RETURN(module) \
  do {                                 \
    Py_XINCREF(module);                \
    return (module);                   \
  } while (0)

constexpr const char* kBuiltinsName = "builtins";
// CPython 3 has no implicit relative import.
constexpr int kImportLevel = 0;
constexpr const char* kNextMethod = "__next__";
inline PyObject* text_type() {
  return reinterpret_cast<PyObject*>(&PyUnicode_Type);
}
inline int optimize_flag() {
  return Py_OptimizeFlag;
}

inline PyObject* text_from(const char* s) {
  return PyUnicode_FromString(s);
}
inline PyObject* text_intern(const char* s) {
  return PyUnicode_InternFromString(s);
}
inline PyObject* text_from_size(const char* s, Py_ssize_t n) {
  return PyUnicode_FromStringAndSize(s, n);
}
inline const char* text_chars(PyObject* o) {
  return PyUnicode_AsUTF8(o);
}
inline constexpr auto& text_format = PyUnicode_FromFormat;
// Only ASCII text is read natively: its bytes are its characters.
inline bool native_text(PyObject* o, const char** data, Py_ssize_t* size) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
  *data = static_cast<const char*>(PyUnicode_DATA(o));
  *size = PyUnicode_GET_LENGTH(o);
  return true;
}

inline bool is_keyword_name(PyObject* o) {
  return PyUnicode_Check(o);
}
inline int keyword_equals(PyObject* key, PyObject* name) {
  if (key == name) return 1;
  int order = PyUnicode_Compare(key, name);
  if (order == -1 && PyErr_Occurred()) return -1;
  return order == 0;
}
// Shown as on CPython 2.7: non-ASCII characters as backslash escapes.
inline PyObject* keyword_display(PyObject* key) {
  return PyUnicode_AsEncodedString(key, "ascii", "backslashreplace");
}

inline bool is_exact_text(PyObject* o) {
  return PyUnicode_CheckExact(o);
}

inline int line_break_in(PyObject* o) {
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
inline PyObject* path_to_fs_bytes(PyObject* path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path, &out)) return nullptr;
  return out;
}
inline PyObject* path_from_fs_bytes(const char* s, Py_ssize_t n) {
  return PyUnicode_DecodeFSDefaultAndSize(s, n);
}

inline PyObject* number_to_int(PyObject* o) {
  return PyNumber_Long(o);
}
inline PyObject* int_from_ssize(Py_ssize_t v) {
  return PyLong_FromSsize_t(v);
}
inline bool is_exact_int(PyObject* o) {
  return PyLong_CheckExact(o);
}

// A module definition for the package module; the program's __main__ is
// the interpreter's own, as on CPython 2.7.
inline PyObject* create_module(const char* name) {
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

// CPython 3's print() has no soft space.
inline bool take_softspace(PyObject*) {
  return false;
}

// A new frame reports its code's first line, which PyCode_NewEmpty sets.
inline void set_frame_line(PyFrameObject*, int) {}

inline PyObject* new_code(const char* name, PyObject* params, int line) {
  PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty("data\\splitmaker", name, line));
  if (!code) return nullptr;
  PyObject* replace = PyObject_GetAttrString(code, "replace");
  PyObject* args = PyTuple_New(0);
  PyObject* count = PyLong_FromSsize_t(PyTuple_GET_SIZE(params));
  PyObject* keywords = nullptr;
  PyObject* result = nullptr;
  if (replace && args && count)
    keywords =
        Py_BuildValue("{sOsOsO}", "co_argcount", count, "co_nlocals", count, "co_varnames", params);
  if (keywords) result = PyObject_Call(replace, args, keywords);
  Py_XDECREF(keywords);
  Py_XDECREF(count);
  Py_XDECREF(args);
  Py_XDECREF(replace);
  Py_DECREF(code);
  return result;
}

inline const char* interpreter_version() {
  return Py_GetVersion();
}

inline PyObject* open_descriptor(PyObject* open, int fd, PyObject*, PyObject* mode) {
  PyObject* descriptor = PyLong_FromLong(fd);
  if (!descriptor) {
    close(fd);
    return nullptr;
  }
  PyObject* args = PyTuple_Pack(2, descriptor, mode);
  Py_DECREF(descriptor);
  PyObject* keywords = Py_BuildValue("{ssss}", "encoding", Py_FileSystemDefaultEncoding, "errors",
                                     Py_FileSystemDefaultEncodeErrors);
  PyObject* file = args && keywords ? PyObject_Call(open, args, keywords) : nullptr;
  Py_XDECREF(args);
  Py_XDECREF(keywords);
  return file;
}

// String hashes are randomized per process on CPython 3, so a set's order
// would change from run to run: the keys keep their order of first
// appearance in the listing instead, and a seed reproduces the split.
constexpr bool kKeysInListingOrder = true;

inline bool start_interpreter(const char* interpreter, int argc, char** argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The program's options are its own, not the interpreter's.
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, interpreter);
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
    return false;
  }
  return true;
}
inline int finish_interpreter(int status) {
  // As the interpreter does when flushing its streams at exit fails.
  return Py_FinalizeEx() < 0 ? 120 : status;
}

#endif

}  // namespace compat
}  // namespace splitmaker

#endif
