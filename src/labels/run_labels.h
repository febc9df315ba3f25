// The labels of a split run: the annotations folder of the data directory,
// the labels of the listed images read on the pool's threads (watched, so
// that Ctrl-C ends the reading within a second), and the report's lines on
// them.
#ifndef SPLITMAKER_RUN_LABELS_H
#define SPLITMAKER_RUN_LABELS_H

#include "labels.h"
#include "listing.h"

namespace splitmaker {

struct RunLabels {
  Labels labels;  // by place in the run's listing
  Ref folder;     // the annotations folder read, as the report names it
};

// Reads `<stem>.xml` for every listed name from `<data_dir>/dataset/Annotations`,
// or `<data_dir>/Annotations` where that is missing. No folder, a folder that
// is a link, an annotation that is none or a class name that cannot be part
// of a file name fail with ValueError naming the file (and its line).
bool read_run_labels(PyObject* data_dir, const Listing& listing, unsigned jobs, RunLabels* out);

// The report's lines on the labels, in the info file and on the console:
// the folder, the images without annotation (the first named), and the
// classes' line.
bool report_labels(PyObject* info_file, const Listing& listing, const RunLabels& labels);

}  // namespace splitmaker

#endif
