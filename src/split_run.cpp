#include "frame.h"

namespace splitmaker {
const int kMakeDataFilesLine = __LINE__;
PyObject* make_data_files_body(PyObject* const*) {
  PyErr_SetString(PyExc_NotImplementedError, "make_data_files");
  return FAILED;
}
}  // namespace splitmaker
