// The interpreter's procedures the module uses that differ between the
// interpreters as a whole, not as a name: see compat.h for those.
#ifndef SPLITMAKER_INTERPRETER_BRIDGE_H
#define SPLITMAKER_INTERPRETER_BRIDGE_H

#include "compat.h"

namespace splitmaker {
namespace compat {

// A code object that carries a function's parameter names, as a Python
// function's __code__ does; it has no byte code of its own.
PyObject* new_code(const char* name, PyObject* params, int line);
// A text file object for writing on the descriptor `fd`, which it owns from
// here on, as open(name, mode) would give.
PyObject* open_descriptor(PyObject* open, int fd, PyObject* name, PyObject* mode);
// The embedded interpreter of the program, named after the real interpreter
// so that it finds its library and reads its environment settings
// (PYTHONHOME, PYTHONOPTIMIZE, ...) as that one does; sys.argv is the
// program's own command line.
bool start_interpreter(const char* interpreter, int argc, char** argv);
// Ends it; the status the program exits with.
int finish_interpreter(int status);

}  // namespace compat
}  // namespace splitmaker

#endif
