// What a split run warns its user of, after its report: what its split and
// the image folder's names say, in lines that change no list. The programs
// print them on standard error ("warning: " and the line); a library call
// asked for them (warnings=True) hands each to Python's warnings module.
#ifndef SPLITMAKER_RUN_WARNINGS_H
#define SPLITMAKER_RUN_WARNINGS_H

#include <string>
#include <vector>

#include "listing.h"
#include "module_globals.h"

namespace splitmaker {

// The warnings of the run that listed `listing` from `image_dir` (the
// options as the run took them), whose train, val and test lists hold
// `entries`, in order: entries that are no pictures by their names (or by
// the type the listing saw), two files of one stem, each empty split, an
// empty folder, every image in one group, a group larger than the val or
// the test target. False with an exception only where a name or an option
// cannot be read.
bool run_warnings(const Listing& listing, PyObject* image_dir, PyObject* split_str,
                  bool images_only, PyObject* train_percent, PyObject* val_percent,
                  const Py_ssize_t entries[3], std::vector<std::string>* lines);

// Where a program runs the split, the run's warnings are gathered here, to
// be printed after its report; the run that finds it set takes it, so that
// a run inside that run gathers nothing into it.
extern std::vector<std::string>* program_warnings;

}  // namespace splitmaker

#endif
