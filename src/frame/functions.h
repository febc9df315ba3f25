// The module's function objects: each function's parameters, declared once
// in a table beside its body, the arguments a body reads by name, and the
// initialization that stores the functions.
#ifndef SPLITMAKER_FUNCTIONS_H
#define SPLITMAKER_FUNCTIONS_H

#include <cstddef>
#include <iterator>

#include "ref.h"

namespace splitmaker {

enum class ParamKind : unsigned char { kPositional, kKeywordOnly };

struct ParamDef;
// Converts a bound value into its field of the body's arguments; false with
// the exception set (naming the parameter) where the value is not one the
// parameter takes.
using ReadValue = bool (*)(const ParamDef& param, PyObject* value, void* field);

// One parameter: its name, whether it is given by place or by keyword only
// (the positional ones come first), the value a keyword-only one takes when
// not given, where the body finds it and how it is read.
//
// An option that means something only beside another names a rule: given
// (not None) where `applies` does not hold for the arguments read before it,
// it fails with ValueError "<name> is <meaning>: it needs <needs>"; where the
// rule does not hold and it is None, it is not read and its field keeps its
// initial value.
struct OptionRule {
  bool (*applies)(const void* args);
  const char* meaning;
  const char* needs;
};
struct ParamDef {
  const char* name;
  ParamKind kind;
  PyObject* default_value;
  std::size_t offset;
  ReadValue read;
  const OptionRule* rule = nullptr;
};

// The readers of the parameters' kinds of value.
// PyObject*, borrowed for the call.
bool read_object(const ParamDef& param, PyObject* value, void* field);
// bool, the value's truth.
bool read_flag(const ParamDef& param, PyObject* value, void* field);
// unsigned: None for the CPUs the process may use, or an exact integer from
// 1 to 4096.
bool read_jobs(const ParamDef& param, PyObject* value, void* field);
// int: None for kDefaultMaxDistance, or an exact integer from 0 to 32.
bool read_distance(const ParamDef& param, PyObject* value, void* field);
constexpr int kDefaultMaxDistance = 12;
// DuplicatesMode: None, or the text "exact" or "near".
enum class DuplicatesMode : unsigned char { kNone, kExact, kNear };
bool read_duplicates(const ParamDef& param, PyObject* value, void* field);

// What max_distance is, in the rules that tie it to a search for near
// duplicates.
constexpr const char* kNearDistanceMeaning = "a distance of near duplicates";

struct FunctionDef;
// Reads every bound value (in the order of the table) into `args`.
bool read_arguments(const FunctionDef* def, PyObject* const* values, void* args);

// Reads the arguments into an `Args` of their fields, then runs the body.
template <class Args, PyObject* (*Run)(const Args&)>
PyObject* run_body(const FunctionDef* def, PyObject* const* values) {
  Args args{};
  if (!read_arguments(def, values, &args)) return nullptr;
  return Run(args);
}

struct FunctionDef {
  const char* name;
  const ParamDef* params;
  std::size_t num_params;
  PyObject* (*body)(const FunctionDef* def, PyObject* const* values);
  int line;            // the line of the definition
  bool trace_binding;  // whether a binding failure adds a traceback entry
};

bool ready_function_type();
// A new function object for `def`, bound to the module globals.
Ref new_function(const FunctionDef* def);

// Initialization under the package name, or as the program's __main__.
// Returns the module (the state keeps the reference) or null on failure.
PyObject* init_module(bool as_main);

}  // namespace splitmaker

#endif
