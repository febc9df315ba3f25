// Everything that differs between the interpreters the module is built for.
//
// The rest of the code includes this header instead of <Python.h> and never
// branches on the interpreter version itself: each difference is a name here,
// defined once in the CPython 2.7 block and once in the CPython 3 block, or,
// where only its spelling differs, once in the table after both. The
// few that differ as whole procedures (the program's embedding, code objects,
// file objects on descriptors) are in interpreter_bridge.h.
#ifndef SPLITMAKER_COMPAT_H
#define SPLITMAKER_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <structmember.h>
#include <pythread.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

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
// The names that only differ in spelling, in the table after both blocks:
// the CPython 2.7 one.
#define SPLITMAKER_2_OR_3(two, three) two
// The byte content of a text object the native fast paths may read, or
// false when the object must go through the interpreter's own methods.
inline bool native_text(PyObject* o, const char** data, Py_ssize_t* size) {
  if (!PyString_CheckExact(o)) return false;
  *data = PyString_AS_STRING(o);
  *size = PyString_GET_SIZE(o);
  return true;
}

// A dictionary's entry, borrowed: null without an exception when there is
// none (CPython 2.7's lookup of a text key never fails).
inline PyObject* dict_get(PyObject* dict, PyObject* key) {
  return PyDict_GetItem(dict, key);
}

// Keyword names may be byte strings or unicode strings.
inline bool is_keyword_name(PyObject* o) {
  return PyString_Check(o) || PyUnicode_Check(o);
}

// The exact text types of a listing, whose equality agrees with their hash.
inline bool is_exact_text(PyObject* o) {
  return PyString_CheckExact(o) || PyUnicode_CheckExact(o);
}

// The exact integer types whose value the native code may read directly.
inline bool is_exact_int(PyObject* o) {
  return PyInt_CheckExact(o) || PyLong_CheckExact(o);
}

// The print statement's soft-space rule: clears the flag and tells whether a
// blank is owed before the next item.
inline bool take_softspace(PyObject* stream) {
  return PyFile_SoftSpace(stream, 0) != 0;
}

inline void set_frame_line(PyFrameObject* frame, int line) {
  frame->f_lineno = line;
}

// The library's random.sample the native draws follow: int(random() * n),
// on the generator's C method `random`.
constexpr bool kLibrarySampleKnown = true;
constexpr const char* kGeneratorMethod = "random";
constexpr int kGeneratorFlags = METH_NOARGS;
constexpr bool kSampleDrawsFloats = true;
// The type of a C method of a built-in type, which CPython 2.7 does not
// export: that of list.append.
inline PyTypeObject* method_descriptor_type() {
  return Py_TYPE(PyDict_GetItemString(PyList_Type.tp_dict, "append"));
}
// os.listdir's names: of a byte string path, byte strings; of a unicode
// path, unicode in the file system encoding, or the bytes where they do not
// decode. No audit events on CPython 2.7.
inline bool is_listing_path(PyObject* path) {
  return PyString_CheckExact(path) || PyUnicode_CheckExact(path);
}
inline PyObject* listed_name(const char* name, Py_ssize_t size, PyObject* path) {
  if (PyString_CheckExact(path)) return PyString_FromStringAndSize(name, size);
  PyObject* text = PyUnicode_Decode(name, size, Py_FileSystemDefaultEncoding, "strict");
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
  PyErr_Clear();
  return PyString_FromStringAndSize(name, size);
}
inline int audit_listing(PyObject*) {
  return 0;
}
// The keyword-only defaults of a function: none on CPython 2.7.
inline PyObject* keyword_defaults(PyObject*) {
  return nullptr;
}
// An instance's own attributes, as a new reference.
inline PyObject* instance_dict(PyObject* o) {
  return PyObject_GetAttrString(o, "__dict__");
}

// CPython 2.7 hashes a string alike in every process (unless told to
// randomize): a set of strings iterates in the same order at every run.
constexpr bool kStringHashesVaryByProcess = false;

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
// The names that only differ in spelling, in the table after both blocks:
// the CPython 3 one.
#define SPLITMAKER_2_OR_3(two, three) three
// Only ASCII text is read natively: its bytes are its characters.
inline bool native_text(PyObject* o, const char** data, Py_ssize_t* size) {
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
  *data = static_cast<const char*>(PyUnicode_DATA(o));
  *size = PyUnicode_GET_LENGTH(o);
  return true;
}

inline PyObject* dict_get(PyObject* dict, PyObject* key) {
  return PyDict_GetItemWithError(dict, key);
}

inline bool is_keyword_name(PyObject* o) {
  return PyUnicode_Check(o);
}

inline bool is_exact_text(PyObject* o) {
  return PyUnicode_CheckExact(o);
}

inline bool is_exact_int(PyObject* o) {
  return PyLong_CheckExact(o);
}

// CPython 3's print() has no soft space.
inline bool take_softspace(PyObject*) {
  return false;
}

// A new frame reports its code's first line, which PyCode_NewEmpty sets.
inline void set_frame_line(PyFrameObject*, int) {}

// randbelow(n) on the generator's C method getrandbits. 3.10 to 3.13 draw
// alike for an exact list or tuple; a later library is not followed until
// it has been checked.
constexpr bool kLibrarySampleKnown = PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000;
constexpr const char* kGeneratorMethod = "getrandbits";
constexpr int kGeneratorFlags = METH_O;
constexpr bool kSampleDrawsFloats = false;
inline PyTypeObject* method_descriptor_type() {
  return &PyMethodDescr_Type;
}
// os.listdir's names: of a str path, str in the file system encoding and its
// error handler; of a bytes path, bytes. Its audit event comes first.
inline bool is_listing_path(PyObject* path) {
  return PyUnicode_CheckExact(path) || PyBytes_CheckExact(path);
}
inline PyObject* listed_name(const char* name, Py_ssize_t size, PyObject* path) {
  return PyBytes_CheckExact(path) ? PyBytes_FromStringAndSize(name, size)
                                  : PyUnicode_DecodeFSDefaultAndSize(name, size);
}
inline int audit_listing(PyObject* path) {
  return PySys_Audit("os.listdir", "O", path);
}
inline PyObject* keyword_defaults(PyObject* function) {
  return PyFunction_GET_KW_DEFAULTS(function);
}
inline PyObject* instance_dict(PyObject* o) {
  return PyObject_GenericGetDict(o, nullptr);
}

// CPython 3 randomizes string hashes per process: a set's order changes
// from run to run.
constexpr bool kStringHashesVaryByProcess = true;

#endif

// ------------------------------------------------- spelled apart, alike else
// The import rule of `import name` (CPython 2.7's classic rule: relative to
// the package first, then absolute; CPython 3 has no implicit relative
// import), and the method that reads a file object's next line.
constexpr int kImportLevel = SPLITMAKER_2_OR_3(-1, 0);
constexpr const char* kNextMethod = SPLITMAKER_2_OR_3("next", "__next__");
inline PyObject* text_type() {
  return reinterpret_cast<PyObject*>(&SPLITMAKER_2_OR_3(PyString_Type, PyUnicode_Type));
}
inline PyObject* int_type() {
  return reinterpret_cast<PyObject*>(&SPLITMAKER_2_OR_3(PyInt_Type, PyLong_Type));
}
// Text: the type of identifiers, option names and file names.
inline constexpr auto& text_from = SPLITMAKER_2_OR_3(PyString_FromString, PyUnicode_FromString);
inline constexpr auto& text_intern =
    SPLITMAKER_2_OR_3(PyString_InternFromString, PyUnicode_InternFromString);
inline constexpr auto& text_from_size =
    SPLITMAKER_2_OR_3(PyString_FromStringAndSize, PyUnicode_FromStringAndSize);
inline constexpr auto& text_chars = SPLITMAKER_2_OR_3(PyString_AsString, PyUnicode_AsUTF8);
inline constexpr auto& text_format = SPLITMAKER_2_OR_3(PyString_FromFormat, PyUnicode_FromFormat);
// The path object to hand to open() for file system bytes.
inline constexpr auto& path_from_fs_bytes =
    SPLITMAKER_2_OR_3(PyString_FromStringAndSize, PyUnicode_DecodeFSDefaultAndSize);
inline constexpr auto& number_to_int = SPLITMAKER_2_OR_3(PyNumber_Int, PyNumber_Long);
inline constexpr auto& int_from_ssize = SPLITMAKER_2_OR_3(PyInt_FromSsize_t, PyLong_FromSsize_t);

// ------------------------------------------------- CPython 3.12 and later
// The interpreter's settings the module reads: from 3.12 on, whose globals
// for them are deprecated, as sys shows them (in compat.cpp), and from the
// globals before.
//
// tracing_active: 1 when this thread has a trace or profile function (from
// 3.12 on, or a sys.monitoring tool is registered): Python code then tells
// what it runs, so nothing of it may be run natively instead; 0 when not, -1
// with the exception set on failure.
// optimize_flag: the optimization level (-O, PYTHONOPTIMIZE), 0 when off,
// -1 with the exception set on failure. file_system_keywords (CPython 3):
// the encoding and errors keywords that make open() read and write names as
// the file system has them, as a new dict.
#if PY_VERSION_HEX >= 0x030C0000
int tracing_active();
int optimize_flag();
PyObject* file_system_keywords();
#else
inline int tracing_active() {
  PyThreadState* thread = PyThreadState_Get();
  return thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
}
inline int optimize_flag() {
  return Py_OptimizeFlag;
}
#if PY_MAJOR_VERSION >= 3
inline PyObject* file_system_keywords() {
  return Py_BuildValue("{ssss}", "encoding", Py_FileSystemDefaultEncoding, "errors",
                       Py_FileSystemDefaultEncodeErrors);
}
#endif
#endif

// Procedures that differ between the interpreters, in compat.cpp, each
// returning a new reference or null with the exception set.

// Keyword names: 1 when `key` names the parameter `name`, 0 when not, -1 on
// failure; and a byte string that shows a key in a message, which never
// fails on text the default encoding cannot convert.
int keyword_equals(PyObject* key, PyObject* name);
PyObject* keyword_display(PyObject* key);
// 1 when a name holds a line feed or a carriage return, 0 when not (names
// that are not text hold none), -1 on failure.
int line_break_in(PyObject* o);
// A path as the bytes the file system sees, as a new byte string.
PyObject* path_to_fs_bytes(PyObject* path);

// Creates the module under `name` (the program's "__main__" is the
// interpreter's own module).
PyObject* create_module(const char* name);
}  // namespace compat
}  // namespace splitmaker

#endif
