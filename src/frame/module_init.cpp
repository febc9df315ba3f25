// Module initialization and the direct-run entry: creates the module, its
// constants and cached objects, imports os, argparse and random, stores the
// four functions, and runs one split from the command line when the module
// is initialized as "__main__".
#include <cstdio>

#include "failures.h"
#include "functions.h"
#include "module_globals.h"
#include "native_sample.h"
#include "version.h"

namespace splitmaker {

// The functions the module stores, each defined beside its body (the split
// tool's and the duplicates' own files).
extern const FunctionDef kParseArgs, kRemoveLastlineBlank, kMakeDataFiles, kFindDuplicates,
    kHashImages, kWriteHashes;

namespace {

constexpr const char* kModuleName = "data.splitmaker";

// Stores a new reference in a slot of the state, releasing the one a previous
// initialization in the same interpreter left there.
void store(PyObject** slot, PyObject* value) {
  PyObject* previous = *slot;
  *slot = value;
  Py_XDECREF(previous);
}

// Run by the interpreter at the end of its finalization: what the state and
// the constants point to belonged to that interpreter, so a later one starts
// from nothing rather than releasing objects it never owned.
bool forget_at_exit_registered = false;
void forget_interpreter_objects() {
  state = ModuleState{};
  forget_constants();
  forget_library_sample();
  forget_at_exit_registered = false;
}

bool warn_on_version_mismatch() {
  char build[16];
  std::snprintf(build, sizeof build, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (versions_match(build, runtime)) return true;
  char message[256];
  std::snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                build, kModuleName, release_of(runtime).c_str());
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// `import name` with the interpreter's own __import__, stored under the same
// name in the module globals.
bool import_into_globals(PyObject* name) {
  Ref import = Ref(PyObject_GetAttrString(state.builtins, "__import__"));
  if (!import) return STEP_FAILED;
  Ref locals(PyDict_New());
  if (!locals) return STEP_FAILED;
  Ref from_list(PyList_New(0));
  if (!from_list) return STEP_FAILED;
  Ref level(compat::int_from_ssize(compat::kImportLevel));
  if (!level) return STEP_FAILED;
  Ref module = call(import.get(), name, state.globals, locals.get(), from_list.get(), level.get());
  if (!module) return STEP_FAILED;
  if (PyDict_SetItem(state.globals, name, module.get()) < 0) return STEP_FAILED;
  return true;
}

// The interpreter's own functions whose identity tells the split run that it
// may take its native shortcuts. Imported absolutely, apart from the module
// globals, so that nothing the package holds can stand in for them.
bool fetch_real_functions() {
  Ref posix(PyImport_ImportModule("posix"));
  if (!posix) return STEP_FAILED;
  Ref listdir(PyObject_GetAttr(posix.get(), k.listdir));
  if (!listdir) return STEP_FAILED;
  store(&state.real_listdir, listdir.release());
  Ref posixpath(PyImport_ImportModule("posixpath"));
  if (!posixpath) return STEP_FAILED;
  Ref splitext(PyObject_GetAttr(posixpath.get(), k.splitext));
  if (!splitext) return STEP_FAILED;
  store(&state.real_splitext, splitext.release());
  return true;
}

bool store_functions() {
  for (const FunctionDef* def : {&kParseArgs, &kRemoveLastlineBlank, &kMakeDataFiles,
                                 &kFindDuplicates, &kHashImages, &kWriteHashes}) {
    Ref fn = new_function(def);
    if (!fn) return STEP_FAILED;
    if (PyDict_SetItemString(state.globals, def->name, fn.get()) < 0) return STEP_FAILED;
    if (def == &kRemoveLastlineBlank) store(&state.own_trim, fn.release());
  }
  return true;
}

// The direct-run entry: options, the data directory check, one split run.
bool run_as_program() {
  Ref name = lookup_global(k.name_dunder);
  if (!name) return STEP_FAILED;
  Ref is_main(PyObject_RichCompare(name.get(), k.main_name, Py_EQ));
  if (!is_main) return STEP_FAILED;
  int truth = PyObject_IsTrue(is_main.get());
  if (truth < 0) return STEP_FAILED;
  if (!truth) return true;

  Ref parse_args = lookup_global(k.parse_args);
  if (!parse_args) return STEP_FAILED;
  Ref args = call(parse_args.get());
  if (!args) return STEP_FAILED;
  if (PyDict_SetItem(state.globals, k.args, args.get()) < 0) return STEP_FAILED;

  const int optimized = compat::optimize_flag();
  if (optimized < 0) return STEP_FAILED;
  if (!optimized) {
    Ref exists = global_attr(k.os, {k.path, k.exists});
    if (!exists) return STEP_FAILED;
    Ref data_dir = global_attr(k.args, {k.data_dir});
    if (!data_dir) return STEP_FAILED;
    Ref found = call(exists.get(), data_dir.get());
    if (!found) return STEP_FAILED;
    int truth_found = PyObject_IsTrue(found.get());
    if (truth_found < 0) return STEP_FAILED;
    if (!truth_found) {
      Ref shown = global_attr(k.args, {k.data_dir});
      if (!shown) return STEP_FAILED;
      Ref message(PyNumber_Add(shown.get(), k.does_not_exist));
      if (!message) return STEP_FAILED;
      // Given as a one-element tuple so that a tuple message stays one argument.
      Ref exc_args(PyTuple_Pack(1, message.get()));
      if (!exc_args) return STEP_FAILED;
      PyErr_SetObject(PyExc_AssertionError, exc_args.get());
      return STEP_FAILED;
    }
  }

  Ref make_data_files = lookup_global(k.make_data_files);
  if (!make_data_files) return STEP_FAILED;
  PyObject* const option_names[] = {k.data_dir, k.train_percent, k.val_percent, k.split_str};
  Ref values[4];
  for (int i = 0; i < 4; ++i) {
    values[i] = global_attr(k.args, {option_names[i]});
    if (!values[i]) return STEP_FAILED;
  }
  // The options beyond the four go as keywords only when given (a flag when
  // set): otherwise the call is the four-argument one. Options a namespace
  // put in place of the parsed one may lack: such a namespace asks for none
  // of them.
  Ref keywords(PyDict_New());
  if (!keywords) return STEP_FAILED;
  Ref parsed = lookup_global(k.args);
  if (!parsed) return STEP_FAILED;
  for (std::size_t i = 0; i < kMakeDataFiles.num_params; ++i) {
    const ParamDef& param = kMakeDataFiles.params[i];
    if (param.kind != ParamKind::kKeywordOnly) continue;
    Ref value(PyObject_GetAttrString(parsed.get(), param.name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return STEP_FAILED;
      PyErr_Clear();
      continue;
    }
    if (param.read == read_flag) {
      const int set = PyObject_IsTrue(value.get());
      if (set < 0) return STEP_FAILED;
      value = Ref::borrow(set ? Py_True : Py_None);
    }
    if (value.get() != Py_None && PyDict_SetItemString(keywords.get(), param.name, value.get()) < 0)
      return STEP_FAILED;
  }
  Ref positional(
      PyTuple_Pack(4, values[0].get(), values[1].get(), values[2].get(), values[3].get()));
  if (!positional) return STEP_FAILED;
  Ref result(PyObject_Call(make_data_files.get(), positional.get(),
                           PyDict_Size(keywords.get()) ? keywords.get() : nullptr));
  if (!result) return STEP_FAILED;
  return true;
}

// Steps from the globals on: any failure here gets the "init" traceback entry.
bool initialize_globals(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  Py_INCREF(globals);
  store(&state.globals, globals);
  PyObject* builtins = PyImport_AddModule(compat::kBuiltinsName);
  if (!builtins) return STEP_FAILED;
  Py_INCREF(builtins);
  store(&state.builtins, builtins);
  if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) return STEP_FAILED;
  if (!make_constants()) return false;

  PyObject* open = PyObject_GetAttrString(state.builtins, "open");
  if (!open) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return STEP_FAILED;
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", "open");
    return STEP_FAILED;
  }
  store(&state.open, open);
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return STEP_FAILED;
  store(&state.sys_dict, Ref::borrow(PyModule_GetDict(sys.get())).release());
  for (PyObject* name : {k.os, k.argparse, k.random})
    if (!import_into_globals(name)) return false;
  if (!fetch_real_functions()) return false;
  if (!record_library_sample()) return STEP_FAILED;
  if (!ready_function_type()) return STEP_FAILED;
  if (!store_functions()) return false;
  if (!run_as_program()) return false;
  Ref tests(PyDict_New());
  if (!tests) return STEP_FAILED;
  if (PyDict_SetItem(state.globals, k.test_dunder, tests.get()) < 0) return STEP_FAILED;
  return true;
}

void forget_module(bool as_main) {
  // A failed import must not leave a half-made module for the next import
  // to find; the program's __main__ stays, as the interpreter's does.
  if (as_main || !state.module) return;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The module's own __name__, the package-qualified one; by a name of the
  // constants only once they are made (a failure may come before).
  PyObject* globals = PyModule_GetDict(state.module);  // borrowed
  Ref full_name = Ref::borrow(!globals        ? nullptr
                              : k.name_dunder ? PyDict_GetItem(globals, k.name_dunder)
                                              : PyDict_GetItemString(globals, "__name__"));
  if (full_name && PyDict_GetItem(modules, full_name.get()) == state.module &&
      PyDict_DelItem(modules, full_name.get()) < 0)
    PyErr_Clear();
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

PyObject* init_module(bool as_main) {
  if (!warn_on_version_mismatch()) return nullptr;

  if (!forget_at_exit_registered) {
    if (Py_AtExit(forget_interpreter_objects) < 0) {
      PyErr_SetString(PyExc_ImportError, "init data.splitmaker: no room for an exit function");
      return nullptr;
    }
    forget_at_exit_registered = true;
  }
  PyObject* module = compat::create_module(as_main ? "__main__" : "splitmaker");
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init data.splitmaker");
    return nullptr;
  }
  store(&state.module, module);
  take_failure_line();
  if (!initialize_globals(state.module)) {
    int line = take_failure_line();
    if (state.globals) add_traceback("init data.splitmaker", line);
    forget_module(as_main);
    Py_CLEAR(state.module);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init data.splitmaker");
    return nullptr;
  }
  return state.module;
}

}  // namespace splitmaker

SPLITMAKER_INIT_FUNCTION {
  PyObject* module = splitmaker::init_module(false);
  SPLITMAKER_INIT_RETURN(module);
}
