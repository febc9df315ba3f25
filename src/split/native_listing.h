// os.listdir done natively, where the run's os.listdir is the interpreter's
// own: the same list of the same names in the same order (the kernel's), each
// made as os.listdir makes it, from a large buffer of directory entries read
// with the interpreter lock released, rather than an entry at a time.
#ifndef SPLITMAKER_NATIVE_LISTING_H
#define SPLITMAKER_NATIVE_LISTING_H

#include <string>
#include <vector>

#include "ref.h"

namespace splitmaker {

// The listing of `path` by `listdir`, the interpreter's own os.listdir: made
// natively for a text or byte string path; anything the native listing
// cannot do (another kind of path, a directory that fails to open or read)
// is left to listdir itself, whose result or exception it then is. Where
// `not_regular` is given, it receives the names of the entries the directory
// says are no regular files (directories, links, pipes ...) as the native
// listing reads them, and nothing where listdir lists.
Ref list_natively(PyObject* listdir, PyObject* path,
                  std::vector<std::string>* not_regular = nullptr);

}  // namespace splitmaker

#endif
