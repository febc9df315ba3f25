// How a failure reaches the traceback: the line of the failing statement of
// a body or an init step, and the entry made of it.
#ifndef SPLITMAKER_FAILURES_H
#define SPLITMAKER_FAILURES_H

#include "compat.h"

namespace splitmaker {

// Failure lines. Only the functions that add a traceback entry record one:
// a body, or an init step, notes the source line of its failing statement,
// which the call interface (or the init) turns into the entry. Every other
// function fails as the C API does, with nullptr, false or -1.
void note_failure_line(int line);
int take_failure_line();
// `return FAILED;` in a body, `return STEP_FAILED;` in an init step.
#define FAILED (::splitmaker::note_failure_line(__LINE__), nullptr)
#define STEP_FAILED (::splitmaker::note_failure_line(__LINE__), false)

// Sets an exception of `type` whose message is `format` with its one %s
// filled by the repr of `object`, as the file system shows it; returns false.
bool fail_with_repr(PyObject* type, const char* format, PyObject* object);

// Sets the IOError that errno describes, for `path`; returns false.
bool fail_with_errno(PyObject* path);
// The same with a message of the tool's own in place of strerror's.
bool fail_with_errno_message(int error, const char* message, PyObject* path);

// Appends one traceback entry for the pending exception, on a frame whose
// globals are the module globals.
void add_traceback(const char* function_name, int line);

}  // namespace splitmaker

#endif
