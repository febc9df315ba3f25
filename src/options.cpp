// parse_args(): the tool's command-line options, parsed from sys.argv by the
// interpreter's argparse: the four of the split, then --seed, --sort and
// --extend.
#include "failures.h"
#include "functions.h"
#include "module_globals.h"

namespace splitmaker {

namespace {

// Calls parser.add_argument(option, **keywords), reading the method anew.
bool add_option(PyObject* parser, PyObject* option, PyObject* help, PyObject* default_value,
                PyObject* type) {
  Ref add(PyObject_GetAttr(parser, k.add_argument));
  if (!add) return false;
  Ref keywords(PyDict_New());
  if (!keywords) return false;
  // A null help leaves the keyword out, so argparse lists the option with no text beside it.
  if (help && PyDict_SetItem(keywords.get(), k.help, help) < 0) return false;
  if (PyDict_SetItem(keywords.get(), k.default_, default_value) < 0) return false;
  if (PyDict_SetItem(keywords.get(), k.type, type) < 0) return false;
  // The option goes in as the whole positional argument list, so it has to be a tuple already. The
  // action object that comes back is dropped at once; only whether the call succeeded counts.
  return static_cast<bool>(Ref(PyObject_Call(add.get(), option, keywords.get())));
}

// Calls parser.add_argument(option, action="store_true", help=help).
bool add_flag(PyObject* parser, PyObject* option, PyObject* help) {
  Ref add(PyObject_GetAttr(parser, k.add_argument));
  if (!add) return false;
  Ref keywords(PyDict_New());
  if (!keywords) return false;
  // With store_true the option takes no value and reads False when absent, so neither a type nor a
  // default is passed.
  if (PyDict_SetItem(keywords.get(), k.action, k.store_true) < 0) return false;
  if (PyDict_SetItem(keywords.get(), k.help, help) < 0) return false;
  return static_cast<bool>(Ref(PyObject_Call(add.get(), option, keywords.get())));
}

}  // namespace

// Takes the number of the line it stands on, so it moves with every edit above it.
const int kParseArgsLine = __LINE__;
PyObject* parse_args_body(PyObject* const*) {
  Ref parser_type = global_attr(k.argparse, {k.ArgumentParser});
  if (!parser_type) return FAILED;
  Ref parser(PyObject_Call(parser_type.get(), k.empty_tuple, nullptr));
  if (!parser) return FAILED;
  PyObject* text = compat::text_type();
  // argparse calls the type on the option's text: "0.8" becomes 0.8, while "abc" ends in a usage
  // error.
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
  // Called without arguments, it reads sys.argv; --help or a bad option raises SystemExit, which
  // arrives here as a null result.
  Ref options = call_attr(parser.get(), k.parse_args);
  if (!options) return FAILED;
  return options.release();
}

}  // namespace splitmaker
