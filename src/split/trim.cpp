// remove_lastline_blank(path): drops one trailing line feed from a file, in
// place, so that a list written with a line feed after every entry ends right
// after its last entry.
#include "failures.h"
#include "functions.h"
#include "module_globals.h"

namespace splitmaker {

namespace {

bool seek_to_last_byte(PyObject* file) {
  Ref seek_end = global_attr(k.os, {k.seek_end});
  if (!seek_end) return false;
  return static_cast<bool>(call_attr(file, k.seek, k.int_minus_1, seek_end.get()));
}

}  // namespace

// remove_lastline_blank(path)
struct TrimArgs {
  PyObject* path;
};
const ParamDef kTrimParams[] = {
    {"path", ParamKind::kPositional, nullptr, offsetof(TrimArgs, path), read_object},
};

const int kRemoveLastlineBlankLine = __LINE__;
PyObject* remove_lastline_blank(const TrimArgs& args) {
  // Binary update mode: no truncation on open, no newline translation.
  Ref file = call(state.open, args.path, k.mode_update);
  if (!file) return FAILED;
  // Whether the file is empty. Reading its first byte answers that as well
  // as reading all its lines would, without holding a list the size of the
  // file.
  Ref head = call_attr(file.get(), k.read, k.int_1);
  if (!head) return FAILED;
  Py_ssize_t count = PyObject_Length(head.get());
  if (count < 0) return FAILED;
  if (count > 0) {
    if (!seek_to_last_byte(file.get())) return FAILED;
    // From the last byte, the next line is that byte alone.
    Ref last = call_attr(file.get(), k.next);
    if (!last) return FAILED;
    int is_newline = PyObject_RichCompareBool(last.get(), k.newline_bytes, Py_EQ);
    if (is_newline < 0) return FAILED;
    if (is_newline) {
      if (!seek_to_last_byte(file.get())) return FAILED;
      if (!call_attr(file.get(), k.truncate)) return FAILED;
    }
  }
  if (!call_attr(file.get(), k.close)) return FAILED;
  Py_RETURN_NONE;
}

extern const FunctionDef kRemoveLastlineBlank = {
    "remove_lastline_blank",  kTrimParams,
    std::size(kTrimParams),   run_body<TrimArgs, remove_lastline_blank>,
    kRemoveLastlineBlankLine, true};

}  // namespace splitmaker
