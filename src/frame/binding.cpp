// The function objects: a small callable type that carries a function's
// names, module, globals and parameters, binds a call's arguments to the
// parameters and reports misuse with the interpreter's own wording.
#include <new>
#include <stdexcept>
#include <vector>

#include "failures.h"
#include "functions.h"
#include "interpreter_bridge.h"
#include "module_globals.h"

namespace splitmaker {

namespace {

struct FunctionObject {
  PyObject_HEAD const FunctionDef* def;
  Py_ssize_t arity;       // the positional parameters, which come first
  PyObject* param_names;  // interned, every parameter's, in the order of the table
  PyObject* name;
  PyObject* qualname;
  PyObject* module_name;
  PyObject* globals;
  PyObject* code;  // carries the parameter names, as a Python function's does
};

PyObject* count_error(const FunctionDef* def, Py_ssize_t arity, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def->name, "exactly", arity, arity == 1 ? "" : "s", given);
  return nullptr;
}

PyObject* keyword_error(const char* format, const FunctionDef* def, PyObject* key) {
  Ref shown(compat::keyword_display(key));
  if (shown) PyErr_Format(PyExc_TypeError, format, def->name, PyBytes_AS_STRING(shown.get()));
  return nullptr;
}

PyObject* not_strings_error(const FunctionDef* def) {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def->name);
  return nullptr;
}

// Binds positional `args` and keyword `kwds` (may be null) to the parameters
// of `fn`; fills `bound` (one a parameter) with new references. False with
// TypeError set on misuse.
bool bind_arguments(const FunctionObject* fn, PyObject* args, PyObject* kwds, Ref* bound) {
  const FunctionDef* def = fn->def;
  PyObject* const* names = &PyTuple_GET_ITEM(fn->param_names, 0);
  const Py_ssize_t num_params = PyTuple_GET_SIZE(fn->param_names);
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  const Py_ssize_t arity = fn->arity;
  if (given > arity || (!kwds && given != arity)) return count_error(def, arity, given);
  for (Py_ssize_t i = 0; i < given; ++i) bound[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
  Py_ssize_t consumed = 0;
  for (Py_ssize_t j = arity; j < num_params; ++j) {
    PyObject* value = kwds ? PyDict_GetItem(kwds, names[j]) : nullptr;
    if (value) ++consumed;
    bound[j] = Ref::borrow(value ? value : def->params[j].default_value);
  }
  if (!kwds) return true;

  for (Py_ssize_t i = given; i < arity; ++i) {
    PyObject* value = PyDict_GetItem(kwds, names[i]);
    if (!value) return count_error(def, arity, i);
    bound[i] = Ref::borrow(value);
    ++consumed;
  }
  if (PyDict_Size(kwds) <= consumed) return true;

  // Entries left over: find the first one that is wrong, in dictionary order.
  // With no parameters every key is checked to be a string before any is
  // named.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  if (num_params == 0) {
    while (PyDict_Next(kwds, &pos, &key, &value))
      if (!compat::is_keyword_name(key)) return not_strings_error(def);
    pos = 0;
    PyDict_Next(kwds, &pos, &key, &value);
    return keyword_error("%.200s() got an unexpected keyword argument '%.200s'", def, key);
  }
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    if (!compat::is_keyword_name(key)) return not_strings_error(def);
    Py_ssize_t j = 0;
    for (; j < num_params; ++j) {
      int same = compat::keyword_equals(key, names[j]);
      if (same < 0) return false;
      if (same) break;
    }
    if (j < given)
      return keyword_error("%s() got multiple values for keyword argument '%s'", def, key);
    if (j == num_params)
      return keyword_error("%.200s() got an unexpected keyword argument '%.200s'", def, key);
  }
  return true;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwds) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  const FunctionDef* def = fn->def;
  const auto num_params = static_cast<std::size_t>(PyTuple_GET_SIZE(fn->param_names));
  std::vector<Ref> bound;
  std::vector<PyObject*> values;
  try {
    bound.resize(num_params);
    values.resize(num_params);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!bind_arguments(fn, args, kwds, bound.data())) {
    if (def->trace_binding) add_traceback(compat::text_chars(fn->qualname), def->line);
    return nullptr;
  }
  for (std::size_t i = 0; i < num_params; ++i) values[i] = bound[i].get();
  // The body may run Python code that calls one of these functions again,
  // which notes lines of its own: the line an outer body noted before that
  // call is put back when the inner one returns.
  const int outer_line = take_failure_line();
  PyObject* result = nullptr;
  // The run's own tables are standard containers: a failed allocation of one,
  // or a size no container can hold, is the interpreter's MemoryError,
  // unwinding through the owning references; no C++ exception goes further.
  try {
    result = def->body(def, values.data());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "%.200s() failed in native code: %.200s", def->name, e.what());
  } catch (...) {
    PyErr_Format(PyExc_SystemError, "%.200s() failed in native code", def->name);
  }
  const int line = take_failure_line();
  note_failure_line(outer_line);
  if (!result) add_traceback(compat::text_chars(fn->qualname), line ? line : def->line);
  return result;
}

// The references a cycle can run through: the collector visits and clears
// them.
void held_in_cycles(FunctionObject* fn, PyObject** (&held)[3]) {
  held[0] = &fn->globals;
  held[1] = &fn->code;
  held[2] = &fn->param_names;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  PyObject** held[3];
  held_in_cycles(reinterpret_cast<FunctionObject*>(self), held);
  for (PyObject** ref : held) Py_VISIT(*ref);
  return 0;
}

int function_clear(PyObject* self) {
  PyObject** held[3];
  held_in_cycles(reinterpret_cast<FunctionObject*>(self), held);
  for (PyObject** ref : held) Py_CLEAR(*ref);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->module_name);
  PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
  auto* fn = reinterpret_cast<FunctionObject*>(self);
  return compat::text_format("<function %s at %p>", fn->def->name, self);
}

// Both spellings the interpreters use for a function's attributes.
PyMemberDef function_members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {const_cast<char*>("func_name"), T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(FunctionObject, qualname), READONLY,
     nullptr},
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(FunctionObject, module_name), READONLY,
     nullptr},
    {const_cast<char*>("__globals__"), T_OBJECT, offsetof(FunctionObject, globals), READONLY,
     nullptr},
    {const_cast<char*>("func_globals"), T_OBJECT, offsetof(FunctionObject, globals), READONLY,
     nullptr},
    {const_cast<char*>("__code__"), T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {const_cast<char*>("func_code"), T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The slots are filled in by ready_function_type(); only the head is set here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace

bool ready_function_type() {
  // Made once: readying it again would replace its dictionary and bases.
  if (function_type.tp_flags & Py_TPFLAGS_READY) return true;
  function_type.tp_name = "splitmaker_function";
  function_type.tp_basicsize = sizeof(FunctionObject);
  function_type.tp_dealloc = function_dealloc;
  function_type.tp_repr = function_repr;
  function_type.tp_call = function_call;
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  function_type.tp_traverse = function_traverse;
  function_type.tp_clear = function_clear;
  function_type.tp_members = function_members;
  return PyType_Ready(&function_type) == 0;
}

Ref new_function(const FunctionDef* def) {
  Ref module_name = lookup_global(k.name_dunder);
  if (!module_name) return Ref();
  Ref name(compat::text_intern(def->name));
  if (!name) return Ref();
  Ref qualname(compat::text_format("%s.%s", compat::text_chars(module_name.get()), def->name));
  if (!qualname) return Ref();
  const auto num_params = static_cast<Py_ssize_t>(def->num_params);
  Ref param_names(PyTuple_New(num_params));
  if (!param_names) return Ref();
  Py_ssize_t arity = 0;
  for (Py_ssize_t i = 0; i < num_params; ++i) {
    PyObject* param_name = compat::text_intern(def->params[i].name);
    if (!param_name) return Ref();
    PyTuple_SET_ITEM(param_names.get(), i, param_name);
    if (def->params[i].kind == ParamKind::kPositional) arity = i + 1;
  }
  // The positional parameters, as a Python function's code lists them.
  Ref params(PyTuple_GetSlice(param_names.get(), 0, arity));
  if (!params) return Ref();
  Ref code(compat::new_code(def->name, params.get(), def->line));
  if (!code) return Ref();

  auto* fn = PyObject_GC_New(FunctionObject, &function_type);
  if (!fn) return Ref();
  fn->def = def;
  fn->arity = arity;
  fn->param_names = param_names.release();
  fn->name = name.release();
  fn->qualname = qualname.release();
  fn->module_name = module_name.release();
  Py_INCREF(state.globals);
  fn->globals = state.globals;
  fn->code = code.release();
  PyObject_GC_Track(fn);
  return Ref(reinterpret_cast<PyObject*>(fn));
}

}  // namespace splitmaker
