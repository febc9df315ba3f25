// os.listdir done natively, where the run's os.listdir is the interpreter's
// own: the same list of the same names in the same order (the kernel's), each
// made as os.listdir makes it, from a large buffer of directory entries read
// with the interpreter lock released, rather than an entry at a time.
#ifndef SPLITMAKER_NATIVE_LISTING_H
#define SPLITMAKER_NATIVE_LISTING_H

#include "ref.h"

namespace splitmaker {

// The listing of `path` by `listdir`, the interpreter's own os.listdir: made
// natively for a text or byte string path; anything the native listing
// cannot do (another kind of path, a directory that fails to open or read)
// is left to listdir itself, whose result or exception it then is.
Ref list_natively(PyObject* listdir, PyObject* path);

}  // namespace splitmaker

#endif
