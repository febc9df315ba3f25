// The module's function objects, their bodies and the initialization that
// stores them.
#ifndef SPLITMAKER_FUNCTIONS_H
#define SPLITMAKER_FUNCTIONS_H

#include "ref.h"

namespace splitmaker {

// The function objects.
using Body = PyObject* (*)(PyObject* const* args);
struct FunctionDef {
  const char* name;
  PyObject* const* params;  // interned parameter names
  Py_ssize_t arity;
  Body body;
  int line;            // the line of the definition
  bool trace_binding;  // whether a binding failure adds a traceback entry
  // Parameters given by keyword only, after the positional ones, and the
  // values they take when not given. The body receives them after the
  // positional arguments.
  PyObject* const* keyword_only = nullptr;
  PyObject* const* keyword_defaults = nullptr;
  Py_ssize_t num_keyword_only = 0;
};
bool ready_function_type();
// A new function object for `def`, bound to the module globals.
Ref new_function(const FunctionDef* def);

// The bodies.
PyObject* parse_args_body(PyObject* const* args);
PyObject* remove_lastline_blank_body(PyObject* const* args);
PyObject* make_data_files_body(PyObject* const* args);
PyObject* find_duplicates_body(PyObject* const* args);
PyObject* hash_images_body(PyObject* const* args);
PyObject* write_hashes_body(PyObject* const* args);
extern const int kParseArgsLine, kRemoveLastlineBlankLine, kMakeDataFilesLine, kFindDuplicatesLine,
    kHashImagesLine, kWriteHashesLine;

// Initialization under the package name, or as the program's __main__.
// Returns the module (the state keeps the reference) or null on failure.
PyObject* init_module(bool as_main);

}  // namespace splitmaker

#endif
