// What the module makes of the interpreter beyond its names: the embedded
// interpreter of the program, the code objects of the functions, and file
// objects on descriptors. Each differs between the interpreters as a whole
// procedure, not as a name.
#include "interpreter_bridge.h"

#include <unistd.h>

#include <cstdio>

#include "ref.h"

namespace splitmaker {
namespace compat {

#if PY_MAJOR_VERSION < 3
// ---------------------------------------------------------------- CPython 2.7

PyObject* new_code(const char* name, PyObject* params, int line) {
  Ref bytes(PyString_FromString(""));
  Ref none(PyTuple_New(0));
  Ref file(PyString_FromString("data\\splitmaker"));
  Ref function(PyString_FromString(name));
  if (!bytes || !none || !file || !function) return nullptr;
  const int count = static_cast<int>(PyTuple_GET_SIZE(params));
  return reinterpret_cast<PyObject*>(
      PyCode_New(count, count, 0, CO_OPTIMIZED | CO_NEWLOCALS, bytes.get(), none.get(), none.get(),
                 params, none.get(), none.get(), file.get(), function.get(), line, bytes.get()));
}

// The file type of CPython 2.7 takes a C stream; the built-in open takes no
// descriptor there.
PyObject* open_descriptor(PyObject*, int fd, PyObject* name, PyObject* mode) {
  FILE* stream = fdopen(fd, PyString_AS_STRING(mode));
  if (!stream) {
    PyErr_SetFromErrno(PyExc_IOError);
    close(fd);
    return nullptr;
  }
  return PyFile_FromFile(stream, PyString_AS_STRING(name), PyString_AS_STRING(mode), fclose);
}

bool start_interpreter(const char* interpreter, int argc, char** argv) {
  Py_SetProgramName(const_cast<char*>(interpreter));
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);
  return true;
}

int finish_interpreter(int status) {
  Py_Finalize();
  return status;
}

#else
// ------------------------------------------------------------------ CPython 3

PyObject* new_code(const char* name, PyObject* params, int line) {
  Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty("data\\splitmaker", name, line)));
  if (!code) return nullptr;
  Ref replace(PyObject_GetAttrString(code.get(), "replace"));
  if (!replace) return nullptr;
  Ref args(PyTuple_New(0));
  if (!args) return nullptr;
  Ref count(PyLong_FromSsize_t(PyTuple_GET_SIZE(params)));
  if (!count) return nullptr;
  Ref keywords(Py_BuildValue("{sOsOsO}", "co_argcount", count.get(), "co_nlocals", count.get(),
                             "co_varnames", params));
  if (!keywords) return nullptr;
  return PyObject_Call(replace.get(), args.get(), keywords.get());
}

// Names come back as the bytes they were: the file system encoding and its
// error handler, as for the names os.listdir gives.
PyObject* open_descriptor(PyObject* open, int fd, PyObject*, PyObject* mode) {
  Ref keywords(file_system_keywords());
  Ref descriptor(keywords ? PyLong_FromLong(fd) : nullptr);
  Ref args(descriptor ? PyTuple_Pack(2, descriptor.get(), mode) : nullptr);
  if (!args) {
    close(fd);
    return nullptr;
  }
  // open() owns the descriptor from here: a file object that fails to be
  // made closes it.
  return PyObject_Call(open, args.get(), keywords.get());
}

bool start_interpreter(const char* interpreter, int argc, char** argv) {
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

int finish_interpreter(int status) {
  // As the interpreter does when flushing its streams at exit fails.
  return Py_FinalizeEx() < 0 ? 120 : status;
}

#endif

}  // namespace compat
}  // namespace splitmaker
