// Reading a call's bound values into the fields its body reads: the kinds of
// value the parameters take, their checks and messages, and the rules that
// tie one option to another.
#include "compat.h"
#include "thread_pool.h"
#include "failures.h"
#include "functions.h"
#include "module_globals.h"

namespace splitmaker {

namespace {

// An integer option: None for `by_default`, or an exact integer from `low`
// to `high`; anything else fails with TypeError or ValueError naming it.
bool int_option(PyObject* given, const char* name, Py_ssize_t by_default, Py_ssize_t low,
                Py_ssize_t high, Py_ssize_t* out) {
  // None stores the default as it is, without holding it to `low` and `high`.
  if (given == Py_None) {
    *out = by_default;
    return true;
  }
  if (!compat::is_exact_int(given)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer or None", name);
    return false;
  }
  const Py_ssize_t n = PyNumber_AsSsize_t(given, PyExc_OverflowError);
  // -1 can also be a converted value, so only a pending exception marks failure. An integer too
  // big for Py_ssize_t leaves here with OverflowError, before the range message.
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < low || n > high) {
    PyErr_Format(PyExc_ValueError, "%s must be between %zd and %zd", name, low, high);
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

// Stores the pointer without taking a reference, so the value must outlive the use of the field.
bool read_object(const ParamDef&, PyObject* value, void* field) {
  *static_cast<PyObject**>(field) = value;
  return true;
}

bool read_flag(const ParamDef&, PyObject* value, void* field) {
  // Truth testing can run the object's own code and raise; the field is then left unwritten.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return false;
  *static_cast<bool*>(field) = truth != 0;
  return true;
}

bool read_jobs(const ParamDef& param, PyObject* value, void* field) {
  Py_ssize_t n;
  if (!int_option(value, param.name, static_cast<Py_ssize_t>(usable_cpus()), 1, 4096, &n))
    return false;
  *static_cast<unsigned*>(field) = static_cast<unsigned>(n);
  return true;
}

bool read_distance(const ParamDef& param, PyObject* value, void* field) {
  Py_ssize_t d;
  if (!int_option(value, param.name, kDefaultMaxDistance, 0, 32, &d)) return false;
  *static_cast<int*>(field) = static_cast<int>(d);
  return true;
}

bool read_duplicates(const ParamDef& param, PyObject* value, void* field) {
  auto* mode = static_cast<DuplicatesMode*>(field);
  *mode = DuplicatesMode::kNone;
  if (value == Py_None) return true;
  // Only strings, subclasses included, are compared; any other object goes straight to the error
  // without its own equality being run.
  if (PyUnicode_Check(value) ||
      PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(compat::text_type()))) {
    const int is_exact = PyObject_RichCompareBool(value, k.exact, Py_EQ);
    if (is_exact < 0) return false;
    const int is_near = is_exact ? 0 : PyObject_RichCompareBool(value, k.near, Py_EQ);
    if (is_near < 0) return false;
    if (is_exact || is_near) {
      *mode = is_exact ? DuplicatesMode::kExact : DuplicatesMode::kNear;
      return true;
    }
  }
  char format[96];
  // Formatted in two steps: the name goes in now, while `%%s` comes out as `%s`, the slot left for
  // the value.
  PyOS_snprintf(format, sizeof format, "%s must be None, 'exact' or 'near', not %%s", param.name);
  return fail_with_repr(PyExc_ValueError, format, value);
}

bool read_arguments(const FunctionDef* def, PyObject* const* values, void* args) {
  // Order matters: a rule looks at the fields filled so far, so a parameter it depends on must
  // stand earlier in `params`. A failure leaves the earlier fields written.
  for (std::size_t i = 0; i < def->num_params; ++i) {
    const ParamDef& param = def->params[i];
    if (param.rule && !param.rule->applies(args)) {
      // None counts as not given; the reader is skipped, so the field keeps what the caller put
      // there.
      if (values[i] == Py_None) continue;
      PyErr_Format(PyExc_ValueError, "%s is %s: it needs %s", param.name, param.rule->meaning,
                   param.rule->needs);
      return false;
    }
    // `offset` counts bytes from the start of `args`, and the field there must have the type this
    // reader casts to.
    if (!param.read(param, values[i], static_cast<char*>(args) + param.offset)) return false;
  }
  return true;
}

}  // namespace splitmaker
