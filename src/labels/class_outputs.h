// What a split that reads labels writes beside its lists: classes.txt (each
// class's images of label 1 in train, val and test), a warning for each
// required (class, split) cell left empty, and VOC's per-class lists with
// the tool's record of them, so that a later run removes only the lists an
// earlier commit of the tool wrote.
#ifndef SPLITMAKER_CLASS_OUTPUTS_H
#define SPLITMAKER_CLASS_OUTPUTS_H

#include "commit.h"
#include "split_units.h"

namespace splitmaker {

// classes.txt in the output directory `txt_dir` (a path), and a console
// warning for each required cell left empty: a cell is required where the
// split's share of the images times the class's images is at least one.
// A dry run (no `outputs`) prints the warnings and writes no table.
bool write_class_table(OutputFiles* outputs, PyObject* txt_dir, const Labels& labels,
                       const LabelledSplit& split);

// With `write_lists`, `<class>_<list>.txt` for every class and each of
// train, val, trainval and test: every image of the list in the list's
// order, with its label right-aligned in two characters, and the record of
// them. The per-class lists an earlier commit recorded as its own, which
// this run does not write again and which are still what it wrote, go with
// the commit (all of them, and the record, where `write_lists` is false).
bool write_class_lists(OutputFiles& outputs, const OutputDirectory& dir, PyObject* txt_dir,
                       const Listing& listing, const Labels* labels, const LabelledSplit* split,
                       bool write_lists);

}  // namespace splitmaker

#endif
