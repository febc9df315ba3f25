// The labels of a split run (see run_labels.h).
#include "run_labels.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "annotation.h"
#include "failures.h"
#include "list_writer.h"
#include "module_globals.h"
#include "output_directory.h"
#include "watched_work.h"

namespace splitmaker {

namespace {

// The folder of the annotations, open: dataset/Annotations beside the
// images, else Annotations in the data directory. The folder itself is
// never reached through a link, so that no annotation outside the data
// directory is read.
bool open_annotations(PyObject* data_dir, Ref* folder, int* fd) {
  // Both paths are built before either is tried; a join that failed is noticed when the loop
  // reaches it.
  const Ref candidates[2] = {join_path({data_dir, k.dataset, k.annotations}),
                             join_path({data_dir, k.annotations})};
  for (const Ref& candidate : candidates) {
    if (!candidate) return false;
    Ref bytes(compat::path_to_fs_bytes(candidate.get()));
    if (!bytes) return false;
    int opened;
    // The interpreter lock is released while the file system is waited for; `bytes` keeps the
    // path's characters alive meanwhile.
    Py_BEGIN_ALLOW_THREADS;
    opened = open(PyBytes_AS_STRING(bytes.get()),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    Py_END_ALLOW_THREADS;
    // The descriptor passes to the caller, which has to close it.
    if (opened >= 0) {
      *fd = opened;
      *folder = Ref::borrow(candidate.get());
      return true;
    }
    // Only a path that does not exist leads to the second candidate. A link or a plain file at
    // dataset/Annotations ends the run with an error, even where Annotations is a proper folder.
    if (errno == ENOENT) continue;
    // A link refused by O_NOFOLLOW may be reported as either error, depending on how the system
    // weighs it against O_DIRECTORY, so both get the same message.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail_with_repr(PyExc_ValueError,
                            "the annotations folder %s is a link or no folder: annotations are "
                            "read only from a folder of the data directory",
                            candidate.get());
    return fail_with_errno(candidate.get());
  }
  return fail_with_repr(PyExc_ValueError,
                        "the labels are read from Annotations/, and %s has none: neither "
                        "dataset/Annotations nor Annotations is there",
                        data_dir);
}

// The stems of the listed names as file-system bytes, as the annotations
// are named.
bool listed_stems(const Listing& listing, std::vector<std::string>* stems) {
  PyObject* const* names = listing.items();
  const Py_ssize_t n = listing.size();
  // One stem is added per name, in order, so that a place in `stems` is also a place in the
  // listing; read_labels reports its failures by that place.
  try {
    stems->reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref bytes(compat::path_to_fs_bytes(names[i]));
      if (!bytes) return false;
      const char* data = PyBytes_AS_STRING(bytes.get());
      const Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
      const std::string stem(data, static_cast<std::size_t>(native_stem_size(data, size)));
      // The stem is later opened relative to the annotations folder. A slash, as in a/b, would
      // lead to another directory, and a null byte would end the name early for the system call.
      if (stem.empty() || stem.find('\0') != std::string::npos ||
          stem.find('/') != std::string::npos)
        return fail_with_repr(PyExc_ValueError,
                              "the listed name %s is no file name of the directory", names[i]);
      stems->push_back(stem);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// The ValueError of an annotation that is none, naming its path.
bool fail_on_annotation(PyObject* folder, const std::string& stem, const LabelsFailure& failure) {
  const std::string file_name = stem + ".xml";
  Ref name(compat::path_from_fs_bytes(file_name.data(), file_name.size()));
  if (!name) return false;
  Ref path = join_path({folder, name.get()});
  if (!path) return false;
  Ref shown(PyObject_Repr(path.get()));
  if (!shown) return false;
  std::string message = "the annotation ";
  message += compat::text_chars(shown.get());
  // A name is recorded only when a class name was the reason, and it may have failed either of two
  // tests. Control characters are looked at first, because such a name cannot be shown as it
  // stands.
  if (!failure.name.empty() && !listable_class_name(failure.name)) {
    // Shown with its control characters escaped.
    std::string shown_name;
    char escape[8];
    for (unsigned char c : failure.name) {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters whole. A tab (0x09) becomes
      // the four characters \x09, which fit in `escape` with their ending null.
      if (c >= 0x20 && c != 0x7f) {
        shown_name += static_cast<char>(c);
        continue;
      }
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown_name += escape;
    }
    message += " names the class '" + shown_name +
               "', whose control characters cannot stand in a list or classes.txt";
  } else if (!failure.name.empty()) {
    message += " names the class '" + failure.name + "', which cannot be part of a file name";
  } else {
    message += " cannot be read: " + failure.message;
    if (failure.line) message += " (line " + std::to_string(failure.line) + ")";
  }
  Ref text(compat::text_from_size(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) {
    // Bytes of a class name that are no text: shown as the name's escapes.
    PyErr_Clear();
    text = Ref(compat::text_from("an annotation names a class that cannot be part of a file name"));
    if (!text) return false;
  }
  PyErr_SetObject(PyExc_ValueError, text.get());
  return false;
}

// Formats once, so that the info file and the console show the same text. The file comes first: if
// its write fails, nothing is printed.
bool report_line(PyObject* info_file, PyObject* format, std::initializer_list<PyObject*> values) {
  Ref line = format_text(format, values);
  if (!line) return false;
  Ref with_newline(PyNumber_Add(line.get(), k.newline));
  return with_newline && call_attr(info_file, k.write, with_newline.get()) &&
         console_line(line.get());
}

}  // namespace

bool read_run_labels(PyObject* data_dir, const Listing& listing, unsigned jobs, RunLabels* out) {
  std::vector<std::string> stems;
  // Done before the folder is opened, so that a bad name returns with no descriptor to close.
  if (!listed_stems(listing, &stems)) return false;
  int dir_fd = -1;
  if (!open_annotations(data_dir, &out->folder, &dir_fd)) return false;
  LabelsFailure failure;
  LabelsEnd ended = LabelsEnd::kDone;
  std::atomic<std::size_t> done{0};
  WorkEnd end = WorkEnd::kDone;
  const bool watched = run_watched(
      [&](const std::atomic<bool>& stop) {
        // The outcome is kept in `ended` as well, because the value returned below has no case for
        // a failed annotation: kFailed goes back as kDone and is picked up after the watch. The
        // Python exception is built only then, not inside the work.
        ended = read_labels(dir_fd, stems, jobs, stop, &out->labels, &failure, &done);
        return ended == LabelsEnd::kStopped       ? WorkEnd::kStopped
               : ended == LabelsEnd::kOutOfMemory ? WorkEnd::kOutOfMemory
                                                  : WorkEnd::kDone;
      },
      [&] { return "labels: " + std::to_string(done.load()) + "/" + std::to_string(stems.size()); },
      &end);
  // Closed before any outcome is looked at, so that every return below leaves no descriptor open.
  close(dir_fd);
  if (!watched) return false;
  if (end == WorkEnd::kOutOfMemory) {
    PyErr_NoMemory();
    return false;
  }
  // Only with kFailed does `failure.image` hold a real place; otherwise it is still SIZE_MAX and
  // must not index `stems`.
  if (ended == LabelsEnd::kFailed)
    return fail_on_annotation(out->folder.get(), stems[failure.image], failure);
  return true;
}

bool report_labels(PyObject* info_file, const Listing& listing, const RunLabels& run) {
  const Labels& labels = run.labels;
  // The folder was joined from the data directory as given, which may be relative; the report
  // shows it as an absolute path.
  Ref abspath = global_attr(k.os, {k.path, k.abspath});
  if (!abspath) return false;
  Ref shown = call(abspath.get(), run.folder.get());
  if (!shown || !report_line(info_file, k.labels_folder, {shown.get()})) return false;
  // Made even when the count is zero, since the closing line shows it too.
  Ref without(compat::int_from_ssize(static_cast<Py_ssize_t>(labels.without_annotation)));
  if (!without) return false;
  // The count guards the index: with no image lacking an annotation, `first_without` is SIZE_MAX.
  // It is a place in the listing, so `listing` must be the one the labels were read from.
  if (labels.without_annotation &&
      !report_line(info_file, k.labels_missing,
                   {without.get(), listing.items()[labels.first_without]}))
    return false;
  Ref classes(compat::int_from_ssize(static_cast<Py_ssize_t>(labels.classes.size())));
  Ref objects(compat::int_from_ssize(static_cast<Py_ssize_t>(labels.objects)));
  Ref only_difficult(compat::int_from_ssize(static_cast<Py_ssize_t>(labels.only_difficult)));
  // One check serves all three conversions, before any of them is handed to the format.
  if (!classes || !objects || !only_difficult) return false;
  return report_line(
      info_file, k.classes_report,
      {classes.get(), objects.get(), listing.num_all.get(), without.get(), only_difficult.get()});
}

}  // namespace splitmaker
