// The constants of the module: identifiers (interned) and literals, each
// created once per interpreter and alive until it is finalized. Each
// comes from one entry of the lists below, which make both the member and its
// creation, so that no member can be left without its object.
#ifndef SPLITMAKER_CONSTANTS_H
#define SPLITMAKER_CONSTANTS_H

#include "compat.h"
#include "output_names.h"  // the X list of the output files' names

namespace splitmaker {

// X(member, text): module globals, attributes, option destinations and
// keywords, parameter names.
#define SPLITMAKER_IDENTIFIERS(X)                   \
  X(os, "os")                                       \
  X(argparse, "argparse")                           \
  X(random, "random")                               \
  X(path, "path")                                   \
  X(join, "join")                                   \
  X(exists, "exists")                               \
  X(makedirs, "makedirs")                           \
  X(abspath, "abspath")                             \
  X(listdir, "listdir")                             \
  X(splitext, "splitext")                           \
  X(seek_end, "SEEK_END")                           \
  X(sample, "sample")                               \
  X(stdout_name, "stdout")                          \
  X(split, "split")                                 \
  X(format, "format")                               \
  X(write, "write")                                 \
  X(close, "close")                                 \
  X(flush, "flush")                                 \
  X(seek, "seek")                                   \
  X(next, compat::kNextMethod)                      \
  X(truncate, "truncate")                           \
  X(read, "read")                                   \
  X(ArgumentParser, "ArgumentParser")               \
  X(add_argument, "add_argument")                   \
  X(parse_args, "parse_args")                       \
  X(remove_lastline_blank, "remove_lastline_blank") \
  X(make_data_files, "make_data_files")             \
  X(args, "args")                                   \
  X(name_dunder, "__name__")                        \
  X(test_dunder, "__test__")                        \
  X(data_dir, "data_dir")                           \
  X(train_percent, "train_percent")                 \
  X(val_percent, "val_percent")                     \
  X(split_str, "split_str")                         \
  X(help, "help")                                   \
  X(default_, "default")                            \
  X(type, "type")                                   \
  X(seed, "seed")                                   \
  X(sort, "sort")                                   \
  X(extend, "extend")                               \
  X(image_dir, "image_dir")                         \
  X(near, "near")                                   \
  X(jobs, "jobs")                                   \
  X(duplicates, "duplicates")                       \
  X(exact, "exact")                                 \
  X(max_distance, "max_distance")                   \
  X(paths, "paths")                                 \
  X(records, "records")                             \
  X(action, "action")                               \
  X(stratify, "stratify")                           \
  X(class_lists, "class_lists")                     \
  X(getrandbits, "getrandbits")

// X(member, text): texts the module writes or compares.
#define SPLITMAKER_LITERALS(X)                                                                    \
  X(main_name, "__main__")                                                                        \
  X(image_sets, "ImageSets")                                                                      \
  X(main_dir, "Main")                                                                             \
  X(dataset, "dataset")                                                                           \
  X(jpeg_images, "JPEGImages")                                                                    \
  X(annotations, "Annotations")                                                                   \
  SPLITMAKER_OUTPUT_FILES(X)                                                                      \
  X(newline, "\n")                                                                                \
  X(empty, "")                                                                                    \
  X(mode_write, "w")                                                                              \
  X(mode_update, "rb+")                                                                           \
  X(save_to, "Save splits files to ")                                                             \
  X(dry_run_to, "Dry run, nothing is written: the splits files would go to ")                     \
  X(dry_run_pending,                                                                              \
    "Dry run: a stopped run left a half-finished commit in {}; the real run finishes it first")   \
  X(does_not_exist, "does not exist")                                                             \
  X(report_train, "train: {}/{} \n")                                                              \
  X(report_val, "val: {}/{} \n")                                                                  \
  X(report_train_val, "trainval: {}/{} \n")                                                       \
  X(report_test, "test: {}/{} \n")                                                                \
  X(console_train, "train: {}/{}")                                                                \
  X(console_val, "val: {}/{}")                                                                    \
  X(console_train_val, "trainval: {}/{}")                                                         \
  X(console_test, "test: {}/{}")                                                                  \
  X(total_images, "total images: {}")                                                             \
  X(base_images, "base images: {}")                                                               \
  X(group_targets, "tran_val: {}, train: {}, val: {}, test: {}")                                  \
  X(default_data_dir, "./data")                                                                   \
  X(help_data_dir, "rcnn dataset dir")                                                            \
  X(help_train_percent, "percent for train images (train+val = all * train_percent)")             \
  X(help_val_percent, "percent for val images (val = (train+val) * val_percent)")                 \
  X(help_seed, "seed the random generator with this integer first")                               \
  X(help_sort, "take the images in sorted order, not in listing order")                           \
  X(help_extend, "keep the existing split and split only the new images")                         \
  X(extension_report, "extend: {} kept, {} new, {} dropped")                                      \
  X(duplicates_report,                                                                            \
    "duplicates: {} clusters join {} images ({} exact, {} near, {} not decodable)")               \
  X(duplicates_left_out,                                                                          \
    "duplicates: never joined: {} empty, {} unreadable or no "                                    \
    "regular file, {} changed while read")                                                        \
  X(duplicates_largest, "duplicates: the largest cluster holds {} images, first {}")              \
  X(duplicates_near_largest,                                                                      \
    "duplicates: the largest near cluster holds {} images, first {}, {} bits across")             \
  X(duplicates_near_largest_bound,                                                                \
    "duplicates: the largest near cluster holds {} images, first {}, at most {} bits across")     \
  X(duplicates_too_large,                                                                         \
    "warning: the largest cluster of duplicates ({} images) exceeds the {} target "               \
    "of {} images")                                                                               \
  X(labels_folder, "labels: annotations in {}")                                                   \
  X(labels_missing, "labels: {} images without annotation, first {}")                             \
  X(classes_report,                                                                               \
    "classes: {} classes, {} objects in {} images ({} without annotation, {} only difficult)")    \
  X(class_left_empty, "warning: class '{}' has no image in {}")                                   \
  X(help_stratify,                                                                                \
    "spread every class of the annotations over train, val and test (iterative "                  \
    "stratification)")                                                                            \
  X(help_class_lists, "also write VOC's per-class lists (<class>_train.txt ...) and classes.txt") \
  X(train_name, "train")                                                                          \
  X(val_name, "val")                                                                              \
  X(test_name, "test")                                                                            \
  X(help_duplicates,                                                                              \
    "keep duplicate images together: exact (byte-identical files) or near (also "                 \
    "re-encoded, resized, toned, mirrored, turned or cropped copies)")                            \
  X(help_max_distance, "bits in which the hashes of near duplicates may differ (default 12)")     \
  X(help_jobs, "threads that look for duplicates (default: the usable CPUs)")                     \
  X(store_true, "store_true")

// Gives the module its ready-made Python objects for names, texts and numbers, so that a lookup,
// comparison or call passes a held pointer instead of building a string first. The lists above are
// expanded here to declare the string members; the members after them are declared by hand.
// Initialization calls make_constants after the globals and builtins are stored and before the
// imports, because from there on the steps read members such as k.os and k.listdir without testing
// them. Code that may run earlier tests for null, as forget_module does with k.name_dunder.
struct Constants {
// Only the member half of an entry is used here: X(seed, "seed") becomes PyObject* seed; and the
// text is left for the creation. The semicolon sits in the macro because the lists put nothing
// between their entries. A member must be a usable C++ name, which its text need not be: default
// is a keyword, so its member is default_, and stdout is a macro of the C library, so a member
// spelled that way could be replaced by the preprocessor, which stdout_name avoids.
#define SPLITMAKER_MEMBER(member, text) PyObject* member;
  // Both lists open into the one struct, so a member name may occur only once across them, the
  // entries pulled in by SPLITMAKER_OUTPUT_FILES and the fields written out below; a second use
  // stops the compilation. Two members may still hold equal texts. A new string needs just its
  // entry: X(limit, "limit") in the first list gives k.limit. Names looked up as attributes or
  // dictionary keys belong in that first list, because a dictionary can usually match an interned
  // key by its address before it compares characters.
  SPLITMAKER_IDENTIFIERS(SPLITMAKER_MEMBER)
  SPLITMAKER_LITERALS(SPLITMAKER_MEMBER)
#undef SPLITMAKER_MEMBER
  // Made otherwise: raw bytes, numbers, one-element option-name tuples and
  // the empty tuple of calls with no arguments.
  PyObject *newline_bytes, *float_0_9, *float_0_1, *int_0, *int_1, *int_minus_1;
  // No list entry makes these, so a new field here also needs its own creation in make_constants,
  // or it stays null. Each option tuple has an identifier of the same name without the prefix, as
  // opt_seed has seed. PyObject_Call takes its positional arguments as a tuple, so an option name
  // in this form can be passed as it stands, with keywords such as help and type in a dictionary
  // beside it. The asterisk is repeated because it binds to the name, not to the type: without it
  // a field would be declared as a whole PyObject.
  PyObject *opt_data_dir, *opt_train_percent, *opt_val_percent, *opt_split_str, *opt_seed,
      *opt_sort, *opt_extend, *opt_duplicates, *opt_jobs, *opt_max_distance, *opt_stratify,
      *opt_class_lists;
  // PyObject_Call requires a tuple for the positional arguments and does not take null there, even
  // when a call has keywords only or nothing at all: f(sort=True) is PyObject_Call with f, this
  // tuple and a dictionary that holds sort. Keeping one spares a call site its own PyTuple_New(0),
  // with the null check and the release that go with it. Calls can share it because a tuple of
  // length zero has no slot to fill.
  PyObject* empty_tuple;
};
// The one instance has static storage, so its pointers are null before anything runs, and a null
// member means not made yet. Reading a member only lends the object: the reference stays with k,
// so code that gives a reference away must first take one of its own. PyDict_SetItem takes its
// own, so k.args goes in as it is; PyTuple_SET_ITEM steals, so call_with counts each argument up
// first. A Ref over a member has to come from Ref::borrow, since the plain constructor would take
// over the reference k holds.
extern Constants k;

// Creates every constant not made yet; an init step. A second
// initialization in the same interpreter keeps the first one's constants:
// they are immutable, and a body of the first module may still be using them.
bool make_constants();
// Drops the pointers without a reference count: for when the interpreter
// that owned the objects has been finalized.
void forget_constants();

}  // namespace splitmaker

#endif
