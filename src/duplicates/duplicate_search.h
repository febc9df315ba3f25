// The exact duplicates among names of an image directory, for a split run
// and for find_duplicates: the scan of exact_duplicates.h in native threads,
// with the interpreter lock released and the signal handlers run every tenth
// of a second, so that Ctrl-C ends it at once.
#ifndef SPLITMAKER_DUPLICATE_SEARCH_H
#define SPLITMAKER_DUPLICATE_SEARCH_H

#include <functional>

#include "duplicate_scan.h"
#include "module_globals.h"

namespace splitmaker {

// Whether this build finds near duplicates (it decodes pictures); where it
// does not, false with RuntimeError.
bool near_search_built();

// Scans the files `names` (the listed name objects) of the directory
// `image_dir`; the clusters hold places among `names`. A name that is no
// file name of the directory fails with ValueError, a build without xxhash
// with RuntimeError, Ctrl-C with KeyboardInterrupt.
// `known` (may be null): hashes an earlier scan took. A `max_distance` of 0
// or more looks for near duplicates too; a build that decodes no images
// fails then with RuntimeError.
bool scan_listed_names(PyObject* image_dir, PyObject* const* names, Py_ssize_t n, unsigned jobs,
                       const KnownHashes* known, DuplicateScan* scan, int max_distance = -1);

// Runs `work` on a thread of its own while this one, with the interpreter
// lock released, waits for it a tenth of a second at a time, shows how far
// `progress` is on a terminal, and runs the signal handlers in between.
// False with the handler's exception once one raises; `work` is stopped
// first (its argument is set).
bool run_watching_signals(const std::function<ScanEnd(const std::atomic<bool>&)>& work,
                          const DuplicateScan& progress, ScanEnd* end);

}  // namespace splitmaker

#endif
