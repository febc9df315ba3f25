// The console line, the one way the module prints.
#ifndef SPLITMAKER_CONSOLE_H
#define SPLITMAKER_CONSOLE_H

#include "compat.h"

namespace splitmaker {

// Writes one console line on sys.stdout with the print statement's rules.
bool console_line(PyObject* value);

}  // namespace splitmaker

#endif
