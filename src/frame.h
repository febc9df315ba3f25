// What the parts of the module share: the constants and cached objects made at
// initialization, the module globals lookup, the console line, the traceback
// entries of failures, and the function objects with their bodies.
#ifndef SPLITMAKER_FRAME_H
#define SPLITMAKER_FRAME_H

#include <initializer_list>

#include "ref.h"

namespace splitmaker {

// Identifiers (interned) and literals, each created once at initialization
// and alive for the life of the process.
struct Constants {
  // module globals and attributes
  PyObject *os, *argparse, *random, *path, *join, *exists, *makedirs, *abspath, *listdir, *splitext,
      *seek_end, *sample, *split, *format, *write, *close, *flush, *readlines, *read, *seek, *next,
      *truncate, *ArgumentParser, *add_argument, *parse_args, *remove_lastline_blank,
      *make_data_files, *args, *name_dunder, *test_dunder, *builtins_dunder;
  // option destinations and keywords
  PyObject *data_dir, *train_percent, *val_percent, *split_str, *help, *default_, *type;
  // parameter names
  PyObject* path_param;
  // literals
  PyObject *main_name, *image_sets, *main_dir, *dataset, *jpeg_images, *info_txt, *train_txt,
      *val_txt, *train_val_txt, *test_txt, *newline, *newline_bytes, *empty, *mode_write,
      *mode_update, *save_to, *does_not_exist, *report_train, *report_val, *report_train_val,
      *report_test, *console_train, *console_val, *console_train_val, *console_test, *total_images,
      *base_images, *group_targets, *default_data_dir, *help_data_dir, *help_train_percent,
      *help_val_percent;
  // numbers
  PyObject *float_0_9, *float_0_1, *int_0, *int_1, *int_minus_1;
  // one-element option-name tuples
  PyObject *opt_data_dir, *opt_train_percent, *opt_val_percent, *opt_split_str;
  // empty values for calls with no arguments
  PyObject *empty_tuple, *empty_bytes, *empty_unicode;
};
extern Constants k;

// Objects fetched once at initialization.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* globals = nullptr;  // the module's dictionary
  PyObject* builtins = nullptr;
  PyObject* open = nullptr;  // the built-in open: rebinding it later changes nothing here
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

// Writes one console line on sys.stdout with the print statement's rules.
bool console_line(PyObject* value);

// Calls `callable` with the given positional arguments.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
  return Ref(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr));
}
// Reads the attribute `name` of `obj` now and calls it.
template <class... Args>
Ref call_attr(PyObject* obj, PyObject* name, Args... args) {
  Ref attr(PyObject_GetAttr(obj, name));
  if (!attr) return Ref();
  return call(attr.get(), args...);
}
// Reads a module global and then the attribute path `names` of it.
Ref global_attr(PyObject* global, std::initializer_list<PyObject*> names);

// Failure lines. Only the functions that add a traceback entry record one:
// a body, or an init step, notes the source line of its failing statement,
// which the call interface (or the init) turns into the entry. Every other
// function fails as the C API does, with nullptr, false or -1.
void note_failure_line(int line);
int take_failure_line();
// `return FAILED;` in a body, `return STEP_FAILED;` in an init step.
#define FAILED (::splitmaker::note_failure_line(__LINE__), nullptr)
#define STEP_FAILED (::splitmaker::note_failure_line(__LINE__), false)

// Appends one traceback entry for the pending exception, on a frame whose
// globals are the module globals.
void add_traceback(const char* function_name, int line);

// The function objects.
using Body = PyObject* (*)(PyObject* const* args);
struct FunctionDef {
  const char* name;
  PyObject* const* params;  // interned parameter names
  Py_ssize_t arity;
  Body body;
  int line;            // the line of the definition
  bool trace_binding;  // whether a binding failure adds a traceback entry
};
bool ready_function_type();
// A new function object for `def`, bound to the module globals.
Ref new_function(const FunctionDef* def);

// The bodies.
PyObject* parse_args_body(PyObject* const* args);
PyObject* remove_lastline_blank_body(PyObject* const* args);
PyObject* make_data_files_body(PyObject* const* args);
extern const int kParseArgsLine, kRemoveLastlineBlankLine, kMakeDataFilesLine;

// Initialization under the package name, or as the program's __main__.
// Returns the module (the state keeps the reference) or null on failure.
PyObject* init_module(bool as_main);

}  // namespace splitmaker

#endif
