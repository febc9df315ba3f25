// parse_args(): the tool's command-line options, parsed from sys.argv by the
// interpreter's argparse: the four of the split, then --seed, --sort,
// --extend, --duplicates, --jobs and --max-distance, --stratify and
// --class-lists.
#include <initializer_list>
#include <utility>

#include "failures.h"
#include "functions.h"
#include "module_globals.h"

namespace splitmaker {

namespace {

// Calls parser.add_argument(option, **keywords), reading the method anew;
// `keywords` names and values in pairs, a null value left out.
bool add_argument(PyObject* parser, PyObject* option,
                  std::initializer_list<std::pair<PyObject*, PyObject*>> keywords) {
  Ref add(PyObject_GetAttr(parser, k.add_argument));
  if (!add) return false;
  Ref given(PyDict_New());
  if (!given) return false;
  for (const auto& keyword : keywords)
    if (keyword.second && PyDict_SetItem(given.get(), keyword.first, keyword.second) < 0)
      return false;
  return static_cast<bool>(Ref(PyObject_Call(add.get(), option, given.get())));
}

// An option with a value: help (none for a null help), default and type.
bool add_option(PyObject* parser, PyObject* option, PyObject* help, PyObject* default_value,
                PyObject* type) {
  return add_argument(parser, option,
                      {{k.help, help}, {k.default_, default_value}, {k.type, type}});
}

// A flag: action="store_true", and help.
bool add_flag(PyObject* parser, PyObject* option, PyObject* help) {
  return add_argument(parser, option, {{k.action, k.store_true}, {k.help, help}});
}

}  // namespace

// parse_args(): no parameters.
struct NoArgs {};

const int kParseArgsLine = __LINE__;
PyObject* parse_args(const NoArgs&) {
  Ref parser_type = global_attr(k.argparse, {k.ArgumentParser});
  if (!parser_type) return FAILED;
  Ref parser(PyObject_Call(parser_type.get(), k.empty_tuple, nullptr));
  if (!parser) return FAILED;
  PyObject* text = compat::text_type();
  PyObject* number = reinterpret_cast<PyObject*>(&PyFloat_Type);
  if (!add_option(parser.get(), k.opt_data_dir, k.help_data_dir, k.default_data_dir, text))
    return FAILED;
  if (!add_option(parser.get(), k.opt_train_percent, k.help_train_percent, k.float_0_9, number))
    return FAILED;
  if (!add_option(parser.get(), k.opt_val_percent, k.help_val_percent, k.float_0_1, number))
    return FAILED;
  if (!add_option(parser.get(), k.opt_split_str, nullptr, Py_None, text)) return FAILED;
  // Options beyond the four: a seed, the sorted order, an extended split.
  if (!add_option(parser.get(), k.opt_seed, k.help_seed, Py_None, compat::int_type()))
    return FAILED;
  if (!add_flag(parser.get(), k.opt_sort, k.help_sort)) return FAILED;
  if (!add_flag(parser.get(), k.opt_extend, k.help_extend)) return FAILED;
  // Duplicates kept together, and the threads that look for them.
  if (!add_option(parser.get(), k.opt_duplicates, k.help_duplicates, Py_None, text)) return FAILED;
  if (!add_option(parser.get(), k.opt_jobs, k.help_jobs, Py_None, compat::int_type()))
    return FAILED;
  if (!add_option(parser.get(), k.opt_max_distance, k.help_max_distance, Py_None,
                  compat::int_type()))
    return FAILED;
  // The labels: a split that spreads every class, and VOC's lists per class.
  if (!add_flag(parser.get(), k.opt_stratify, k.help_stratify)) return FAILED;
  if (!add_flag(parser.get(), k.opt_class_lists, k.help_class_lists)) return FAILED;
  Ref options = call_attr(parser.get(), k.parse_args);
  if (!options) return FAILED;
  return options.release();
}

// A binding failure of parse_args() adds no traceback entry.
extern const FunctionDef kParseArgs = {"parse_args",   nullptr, 0, run_body<NoArgs, parse_args>,
                                       kParseArgsLine, false};

}  // namespace splitmaker
