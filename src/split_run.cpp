// make_data_files(): one split run. Derives the paths, prepares the output
// directory, lists the images, hands over to one selection step, writes the
// report and finishes the list files.
//
// The five output files are replaced together once the run has succeeded up
// to the report, and the trims of the list files follow on their final paths;
// a run that fails at any step, the trims included, leaves the previous split
// as it was.
#include "output_files.h"
#include "selection.h"

namespace splitmaker {

namespace {

Ref join_path(std::initializer_list<PyObject*> parts) {
  Ref join = global_attr(k.os, {k.path, k.join});
  if (!join) return Ref();
  Ref args(PyTuple_New(parts.size()));
  if (!args) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* part : parts) {
    Py_INCREF(part);
    PyTuple_SET_ITEM(args.get(), i++, part);
  }
  return Ref(PyObject_Call(join.get(), args.get(), nullptr));
}

// A list entry is one line: a name with a line break in it cannot be one.
bool check_names(const Listing& listing) {
  PyObject* const* names = listing.items();
  for (Py_ssize_t i = 0, n = listing.size(); i < n; ++i) {
    int broken = compat::line_break_in(names[i]);
    if (broken < 0) return false;
    if (!broken) continue;
    Ref shown(PyObject_Repr(names[i]));
    if (!shown) return false;
    Ref text(compat::path_to_fs_bytes(shown.get()));
    if (!text) return false;
    PyErr_Format(PyExc_ValueError,
                 "image name %s holds a line break and cannot be written to a list",
                 PyBytes_AS_STRING(text.get()));
    return false;
  }
  return true;
}

bool write_report(PyObject* info_file, const SplitCounts& counts, PyObject* num_all) {
  struct Line {
    PyObject* file_format;
    PyObject* console_format;
    PyObject* count;
  } const lines[] = {
      {k.report_train, k.console_train, counts.train.get()},
      {k.report_val, k.console_val, counts.val.get()},
      {k.report_train_val, k.console_train_val, counts.train_val.get()},
      {k.report_test, k.console_test, counts.test.get()},
  };
  for (const Line& line : lines) {
    Ref text = format_text(line.file_format, {line.count, num_all});
    if (!text) return false;
    if (!call_attr(info_file, k.write, text.get())) return FAILED;
  }
  for (const Line& line : lines) {
    Ref text = format_text(line.console_format, {line.count, num_all});
    if (!text) return false;
    if (!console_line(text.get())) return FAILED;
  }
  return true;
}

}  // namespace

const int kMakeDataFilesLine = __LINE__;
PyObject* make_data_files_body(PyObject* const* args) {
  PyObject* data_dir = args[0];
  PyObject* train_percent = args[1];
  PyObject* val_percent = args[2];
  PyObject* split_str = args[3];

  Ref txt_dir = join_path({data_dir, k.image_sets, k.main_dir});
  if (!txt_dir) return FAILED;
  Ref exists = global_attr(k.os, {k.path, k.exists});
  if (!exists) return FAILED;
  Ref found = call(exists.get(), txt_dir.get());
  if (!found) return FAILED;
  int is_there = PyObject_IsTrue(found.get());
  if (is_there < 0) return FAILED;
  if (!is_there) {
    Ref makedirs = global_attr(k.os, {k.makedirs});
    if (!makedirs) return FAILED;
    if (!call(makedirs.get(), txt_dir.get())) return FAILED;
  }
  Ref abspath = global_attr(k.os, {k.path, k.abspath});
  if (!abspath) return FAILED;
  Ref shown_dir = call(abspath.get(), txt_dir.get());
  if (!shown_dir) return FAILED;
  Ref saving(PyNumber_Add(k.save_to, shown_dir.get()));
  if (!saving) return FAILED;
  if (!console_line(saving.get())) return FAILED;

  PyObject* const file_names[] = {k.info_txt, k.train_txt, k.val_txt, k.train_val_txt, k.test_txt};
  Ref paths[5];  // info, train, val, train_val, test
  for (int i = 0; i < 5; ++i) {
    paths[i] = join_path({txt_dir.get(), file_names[i]});
    if (!paths[i]) return FAILED;
  }
  OutputFiles outputs;
  PyObject* files[5];
  for (int i = 0; i < 5; ++i) {
    files[i] = outputs.open(paths[i].get());
    if (!files[i]) return FAILED;
  }

  Ref image_dir = join_path({data_dir, k.dataset, k.jpeg_images});
  if (!image_dir) return FAILED;
  Ref listdir = global_attr(k.os, {k.listdir});
  if (!listdir) return FAILED;
  const bool real_listdir = listdir.get() == state.real_listdir;
  Ref files_all = call(listdir.get(), image_dir.get());
  if (!files_all) return FAILED;
  Py_ssize_t length = PyObject_Length(files_all.get());
  if (length < 0) return FAILED;
  Ref num_all(compat::int_from_ssize(length));
  if (!num_all) return FAILED;
  Ref sequence(PySequence_Fast(files_all.get(), "the image listing is not a sequence"));
  if (!sequence) return FAILED;
  const Listing listing = {files_all.get(), sequence.get(), num_all.get(),
                           real_listdir && PyList_CheckExact(files_all.get())};
  if (!check_names(listing)) return FAILED;

  const ListFiles lists = {files[1], files[2], files[3], files[4]};
  SplitCounts counts;
  bool selected =
      split_str == Py_None
          ? select_per_file(listing, train_percent, val_percent, lists, &counts)
          : select_grouped(listing, train_percent, val_percent, split_str, lists, &counts);
  if (!selected) return FAILED;
  if (!write_report(files[0], counts, num_all.get())) return FAILED;
  if (!outputs.commit()) return FAILED;

  for (int i = 1; i < 5; ++i) {
    Ref trim = lookup_global(k.remove_lastline_blank);
    if (!trim) return FAILED;
    if (!call(trim.get(), paths[i].get())) return FAILED;
  }
  outputs.finish();
  Py_RETURN_NONE;
}

}  // namespace splitmaker
