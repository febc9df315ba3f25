// make_data_files(): one split run. Derives the paths, prepares the output
// directory, lists the images, hands over to one selection step, writes the
// report and finishes the list files.
//
// The five output files are replaced together once the run has succeeded up
// to the report, and the trims of the list files follow on their final paths;
// a run that fails at any step, the trims included, leaves the previous split
// as it was. A dry run takes every step but these: it reads what a real run
// reads, writes its files to the null device, and creates, locks, recovers
// and replaces nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

#include "duplicate_search.h"
#include "image_hash.h"
#include "interpreter_bridge.h"
#include "failures.h"
#include "hash_cache_file.h"
#include "functions.h"
#include "native_listing.h"
#include "run_warnings.h"
#include "commit.h"
#include "class_outputs.h"
#include "run_labels.h"
#include "sort.h"
#include "split_units.h"

namespace splitmaker {

namespace {

// A list entry is one line: a name with a line break in it cannot be one.
bool check_names(const Listing& listing) {
  PyObject* const* names = listing.items();
  for (Py_ssize_t i = 0, n = listing.size(); i < n; ++i) {
    int broken = compat::line_break_in(names[i]);
    if (broken < 0) return false;
    if (!broken) continue;
    return fail_with_repr(PyExc_ValueError,
                          "image name %s holds a line break and cannot be written to a list",
                          names[i]);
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
    if (!call_attr(info_file, k.write, text.get())) return false;
  }
  for (const Line& line : lines) {
    Ref text = format_text(line.console_format, {line.count, num_all});
    if (!text) return false;
    if (!console_line(text.get())) return false;
  }
  return true;
}

}  // namespace

// The run's own tuple of the listed names. CPython's copy of a list into a
// tuple reads the list's item array across the tuple's allocation, which may
// start a collection and so run Python code that changes the list: here the
// tuple is made first and the items are copied after it, when no code can
// run any more, or, where the list changed meanwhile, one at a time, as
// iterating it would.
Ref snapshot_listing(PyObject* files_all) {
  if (!PyList_Check(files_all)) return Ref(PySequence_Tuple(files_all));
  Py_ssize_t capacity = PyList_GET_SIZE(files_all);
  PyObject* names = PyTuple_New(capacity);
  if (!names) return Ref();
  if (PyList_CheckExact(files_all) && PyList_GET_SIZE(files_all) == capacity) {
    for (Py_ssize_t i = 0; i < capacity; ++i) {
      PyObject* name = PyList_GET_ITEM(files_all, i);
      Py_INCREF(name);
      PyTuple_SET_ITEM(names, i, name);
    }
    return Ref(names);
  }
  Ref items(PyObject_GetIter(files_all));
  if (!items) {
    Py_DECREF(names);
    return Ref();
  }
  Py_ssize_t count = 0;
  while (PyObject* name = PyIter_Next(items.get())) {
    // A resize that fails releases the tuple.
    if (count == capacity && _PyTuple_Resize(&names, capacity += capacity / 4 + 16) < 0) {
      Py_DECREF(name);
      return Ref();
    }
    PyTuple_SET_ITEM(names, count++, name);
  }
  if (PyErr_Occurred()) {
    Py_DECREF(names);
    return Ref();
  }
  if (count != capacity && _PyTuple_Resize(&names, count) < 0) return Ref();
  return Ref(names);
}

// make_data_files(data_dir, train_percent, val_percent, split_str, *,
//                 seed=None, sort=False, extend=False, duplicates=None,
//                 max_distance=None, jobs=None, stratify=False, class_lists=False,
//                 images_only=False, warnings=False, dry_run=False)
struct SplitArgs {
  PyObject* data_dir;
  PyObject* train_percent;
  PyObject* val_percent;
  PyObject* split_str;
  PyObject* seed;  // None, or what random.seed receives
  bool sort;
  bool extend;
  // None looks for no duplicates; "exact" joins byte-identical images,
  // "near" also pictures whose hashes lie within max_distance bits.
  DuplicatesMode duplicates;
  int max_distance = -1;  // -1 without a search for near duplicates
  unsigned jobs;
  // The labels of Annotations/: every class spread over the splits, and
  // VOC's per-class lists.
  bool stratify;
  bool class_lists;
  // Only regular files of a picture's extension, not hidden, are listed.
  bool images_only;
  // The run's warnings, through the warnings module.
  bool warnings;
  // The report and the summaries, with nothing written.
  bool dry_run;
};

const OptionRule kDistanceNeedsNearDuplicates = {
    [](const void* args) {
      return static_cast<const SplitArgs*>(args)->duplicates == DuplicatesMode::kNear;
    },
    kNearDistanceMeaning, "duplicates='near'"};

const ParamDef kSplitParams[] = {
    {"data_dir", ParamKind::kPositional, nullptr, offsetof(SplitArgs, data_dir), read_object},
    {"train_percent", ParamKind::kPositional, nullptr, offsetof(SplitArgs, train_percent),
     read_object},
    {"val_percent", ParamKind::kPositional, nullptr, offsetof(SplitArgs, val_percent), read_object},
    {"split_str", ParamKind::kPositional, nullptr, offsetof(SplitArgs, split_str), read_object},
    {"seed", ParamKind::kKeywordOnly, Py_None, offsetof(SplitArgs, seed), read_object},
    {"sort", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, sort), read_flag},
    {"extend", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, extend), read_flag},
    {"duplicates", ParamKind::kKeywordOnly, Py_None, offsetof(SplitArgs, duplicates),
     read_duplicates},
    {"max_distance", ParamKind::kKeywordOnly, Py_None, offsetof(SplitArgs, max_distance),
     read_distance, &kDistanceNeedsNearDuplicates},
    {"jobs", ParamKind::kKeywordOnly, Py_None, offsetof(SplitArgs, jobs), read_jobs},
    {"stratify", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, stratify), read_flag},
    {"class_lists", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, class_lists), read_flag},
    {"images_only", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, images_only), read_flag},
    {"warnings", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, warnings), read_flag},
    {"dry_run", ParamKind::kKeywordOnly, Py_False, offsetof(SplitArgs, dry_run), read_flag},
};

// The files a run writes, open on their temporaries, and the final paths
// of the four lists, which a trim bound in place of the module's own gets.
struct RunFiles {
  PyObject* info = nullptr;
  ListFiles lists{};
  PyObject* duplicates = nullptr;  // with duplicates only
  PyObject* hashes = nullptr;      // where the cache's place is free
  Ref list_paths[4];
  Ref null_files[6];  // a dry run's files, on the null device
};

// A dry run's files: what it writes goes to the null device, through file
// objects like a real run's, so that what would fail to be written fails.
bool open_null_files(bool find_duplicates, RunFiles* files) {
  PyObject** const opened[6] = {&files->info,       &files->lists.train,
                                &files->lists.val,  &files->lists.train_val,
                                &files->lists.test, &files->duplicates};
  Ref name(compat::path_from_fs_bytes("/dev/null", 9));
  if (!name) return false;
  for (int f = 0; f < (find_duplicates ? 6 : 5); ++f) {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno(name.get());
    files->null_files[f] = Ref(compat::open_descriptor(state.open, fd, name.get(), k.mode_write));
    if (!files->null_files[f]) return false;
    *opened[f] = files->null_files[f].get();
  }
  return true;
}

// A dry run's first lines: where the files would go, and a commit that a
// stopped run left, which the real run finishes before it splits. The split
// an extended run keeps is the one that commit leaves, which a dry run does
// not make: it is refused then.
bool start_dry_run(const OutputDirectory& output_dir, PyObject* shown_dir, bool extend) {
  Ref line(PyNumber_Add(k.dry_run_to, shown_dir));
  if (!line || !console_line(line.get())) return false;
  bool pending = false;
  std::string work;
  if (!output_dir.pending_commit(&pending, &work)) return false;
  if (!pending) return true;
  Ref work_name(compat::path_from_fs_bytes(work.data(), static_cast<Py_ssize_t>(work.size())));
  if (!work_name) return false;
  if (extend) {
    fail_with_repr(PyExc_RuntimeError,
                   "a stopped run left a half-finished commit in %s: the split to extend is the "
                   "one it leaves, which a run without dry_run finishes first",
                   work_name.get());
    return false;
  }
  line = format_text(k.dry_run_pending, {work_name.get()});
  return line && console_line(line.get());
}

bool open_run_files(PyObject* txt_dir, bool find_duplicates, const OutputDirectory& output_dir,
                    OutputFiles& outputs, RunFiles* files) {
  // The paths first, then the files, as the five were always made.
  Ref info_path = join_path({txt_dir, k.info_txt});
  if (!info_path) return false;
  PyObject* const list_names[4] = {k.train_txt, k.val_txt, k.train_val_txt, k.test_txt};
  for (int l = 0; l < 4; ++l) {
    files->list_paths[l] = join_path({txt_dir, list_names[l]});
    if (!files->list_paths[l]) return false;
  }
  if (!outputs.open(info_path.get(), kOutputNames[kInfoFile], false, &files->info)) return false;
  const OutputFile list_files[4] = {kTrainFile, kValFile, kTrainValFile, kTestFile};
  PyObject** const opened[4] = {&files->lists.train, &files->lists.val, &files->lists.train_val,
                                &files->lists.test};
  for (int l = 0; l < 4; ++l)
    if (!outputs.open(files->list_paths[l].get(), kOutputNames[list_files[l]], true, opened[l]))
      return false;
  if (!find_duplicates) return true;
  Ref duplicates_path = join_path({txt_dir, k.duplicates_txt});
  if (!duplicates_path || !outputs.open(duplicates_path.get(), kOutputNames[kDuplicatesFile], false,
                                        &files->duplicates))
    return false;
  // The cache of hashes is replaced with the split, unless something that
  // is no file of the tool's stands in its place.
  if (!cache_place_is_free(output_dir.fd())) return true;
  Ref hashes_path = join_path({txt_dir, k.hashes_name});
  return hashes_path &&
         outputs.open(hashes_path.get(), kOutputNames[kHashesFile], false, &files->hashes, true);
}

// Lists the image directory, natively where os.listdir is the
// interpreter's own, into the run's own copy.
bool list_images(PyObject* image_dir, Listing* listing) {
  Ref listdir = global_attr(k.os, {k.listdir});
  if (!listdir) return false;
  const bool real_listdir = listdir.get() == state.real_listdir;
#ifdef SPLITMAKER_NO_NATIVE_LISTING
  Ref files_all = call(listdir.get(), image_dir);
#else
  Ref files_all = real_listdir ? list_natively(listdir.get(), image_dir, &listing->not_regular)
                               : call(listdir.get(), image_dir);
#endif
  if (!files_all) return false;
  // The run's own copy of the listing, taken before any other code runs:
  // whatever that code does to the listing object, the run reads this one.
  Ref names = snapshot_listing(files_all.get());
  if (!names) return false;
  Py_ssize_t length = PyObject_Length(files_all.get());
  if (length < 0) return false;
  Ref num_all(compat::int_from_ssize(length));
  if (!num_all) return false;
  listing->names_unique = real_listdir && PyList_CheckExact(files_all.get());
  listing->files_all = std::move(files_all);
  listing->names = std::move(names);
  listing->num_all = std::move(num_all);
  // Checked in listing order, where the names lie in memory in order.
  return check_names(*listing);
}

// Keeps of the listing only the regular files, not hidden, of a picture's
// extension; two of one stem fail with ValueError naming both.
bool keep_images_only(PyObject* image_dir, Listing* listing) {
  Ref dir_bytes(compat::path_to_fs_bytes(image_dir));
  if (!dir_bytes) return false;
  int dir_fd;
  Py_BEGIN_ALLOW_THREADS;
  dir_fd = open(PyBytes_AS_STRING(dir_bytes.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Py_END_ALLOW_THREADS;
  if (dir_fd < 0) return fail_with_errno(image_dir);
  Ref kept(PyList_New(0));
  std::unordered_map<std::string, PyObject*> by_stem;
  bool ok = static_cast<bool>(kept);
  for (Py_ssize_t i = 0; ok && i < listing->size(); ++i) {
    PyObject* name = listing->items()[i];
    Ref bytes(compat::path_to_fs_bytes(name));
    if (!bytes) {
      ok = false;
      break;
    }
    const std::string file(PyBytes_AS_STRING(bytes.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    struct stat st;
    if (!is_picture_name(file) || fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    const std::string stem = file.substr(0, file.rfind('.'));
    auto seen = by_stem.emplace(stem, name);
    if (!seen.second) {
      Ref first(PyObject_Repr(seen.first->second));
      Ref second(PyObject_Repr(name));
      if (first && second) {
        Ref message(
            compat::text_format("the images %s and %s have one stem: the lists would name it twice",
                                compat::text_chars(first.get()), compat::text_chars(second.get())));
        if (message) PyErr_SetObject(PyExc_ValueError, message.get());
      }
      ok = false;
      break;
    }
    ok = PyList_Append(kept.get(), name) == 0;
  }
  close(dir_fd);
  if (!ok) return false;
  Ref names(PyList_AsTuple(kept.get()));
  Ref num_all(compat::int_from_ssize(PyList_GET_SIZE(kept.get())));
  if (!names || !num_all) return false;
  listing->files_all = std::move(kept);
  listing->names = std::move(names);
  listing->num_all = std::move(num_all);
  return true;
}

// The console's line on what an extended run kept.
bool report_extension(const KeptSplit& kept) {
  Ref kept_count(compat::int_from_ssize(kept.kept));
  Ref new_count(
      compat::int_from_ssize(static_cast<Py_ssize_t>(kept.list_of_name.size()) - kept.kept));
  Ref dropped_count(compat::int_from_ssize(kept.dropped));
  if (!kept_count || !new_count || !dropped_count) return false;
  Ref line =
      format_text(k.extension_report, {kept_count.get(), new_count.get(), dropped_count.get()});
  return line && console_line(line.get());
}

// The module's own trim is done on the temporaries before they are moved
// into place, so that a list never ends in a line feed on disk; a trim
// bound in its place gets its calls on the final paths.
bool commit_and_trim(OutputFiles& outputs, bool find_duplicates, const RunFiles& files) {
  Ref trim = lookup_global(k.remove_lastline_blank);
  if (!trim) return false;
  const bool own_trim = trim.get() == state.own_trim;
  trim.reset();
  // A list of clusters that an earlier run left goes with this split,
  // which joined none.
  if (!find_duplicates && !outputs.remove(kOutputNames[kDuplicatesFile])) return false;
  if (!outputs.commit(own_trim)) return false;
  for (int l = 0; !own_trim && l < 4; ++l) {
    trim = lookup_global(k.remove_lastline_blank);
    if (!trim || !call(trim.get(), files.list_paths[l].get())) return false;
  }
  outputs.finish();
  return true;
}

// The run's warnings, from its listing and the entries of its lists.
bool split_warnings(const SplitArgs& args, const Listing& listing, PyObject* image_dir,
                    const SplitCounts& counts, std::vector<std::string>* lines) {
  Py_ssize_t entries[3];
  PyObject* const counted[3] = {counts.train.get(), counts.val.get(), counts.test.get()};
  for (int l = 0; l < 3; ++l) {
    entries[l] = PyNumber_AsSsize_t(counted[l], nullptr);
    if (entries[l] == -1 && PyErr_Occurred()) return false;
  }
  return run_warnings(listing, image_dir, args.split_str, args.images_only, args.train_percent,
                      args.val_percent, entries, lines);
}

const int kMakeDataFilesLine = __LINE__;
PyObject* make_data_files(const SplitArgs& args) {
  PyObject* split_str = args.split_str;
  const bool sort = args.sort;
  const bool extend = args.extend;
  const bool find_duplicates = args.duplicates != DuplicatesMode::kNone;
  // Taken before any code of others runs, so that a run inside this one
  // gathers nothing for the program.
  std::vector<std::string>* const for_program = program_warnings;
  program_warnings = nullptr;
  if (args.duplicates == DuplicatesMode::kNear && !near_search_built()) return FAILED;

  Ref txt_dir = join_path({args.data_dir, k.image_sets, k.main_dir});
  if (!txt_dir) return FAILED;
  // Held until the run is over: one run at a time writes the directory. A
  // dry run only looks into it.
  OutputDirectory output_dir;
  if (args.dry_run ? !output_dir.look(txt_dir.get())
                   : !make_and_acquire(txt_dir.get(), &output_dir))
    return FAILED;
  Ref abspath = global_attr(k.os, {k.path, k.abspath});
  if (!abspath) return FAILED;
  Ref shown_dir = call(abspath.get(), txt_dir.get());
  if (!shown_dir) return FAILED;
  OutputFiles outputs(output_dir);
  RunFiles files;
  if (args.dry_run) {
    if (!start_dry_run(output_dir, shown_dir.get(), extend)) return FAILED;
    if (!open_null_files(find_duplicates, &files)) return FAILED;
  } else {
    Ref saving(PyNumber_Add(k.save_to, shown_dir.get()));
    if (!saving) return FAILED;
    if (!console_line(saving.get())) return FAILED;
    if (!open_run_files(txt_dir.get(), find_duplicates, output_dir, outputs, &files)) return FAILED;
  }

  Ref image_dir = join_path({args.data_dir, k.dataset, k.jpeg_images});
  if (!image_dir) return FAILED;
  Listing listing;
  const bool listed = list_images(image_dir.get(), &listing) &&
                      (!args.images_only || keep_images_only(image_dir.get(), &listing));
  if (!listed) return FAILED;
  // A grouped split of native names sorts its keys, and each group's names
  // as it writes them: the listing keeps the order its names lie in memory,
  // which a real disk's listing order is far from once sorted. Extended runs
  // and duplicates place the names by their sorted listing order.
  const bool labelled = args.stratify || args.class_lists;
  const bool sort_in_groups = kSortsNatively && sort && split_str != Py_None && !extend &&
                              !find_duplicates && !labelled && groups_natively(listing, split_str);
  // Per-file membership is read off in memory order, by the listed order.
  if (sort && !sort_in_groups && !sort_listing(&listing, split_str == Py_None)) return FAILED;
  // The split to extend, read under the lock once a dead run's commit is
  // finished. random.sample draws from the new names then: the run's copy
  // is all it reads of the listing.
  if (extend) listing.files_all.reset();
  // The labels of the listed images, read before anything else is asked
  // of them, so that an annotation that is none fails the run at once.
  RunLabels labels;
  if (labelled && !read_run_labels(args.data_dir, listing, args.jobs, &labels)) return FAILED;
  KeptSplit kept;
  if (extend && !read_kept_split(output_dir, listing, &kept)) return FAILED;
  Duplicates duplicates;
  if (find_duplicates) {
    // A cache larger than the records of the listed files can be is no
    // cache of theirs: it is not read, and is replaced.
    KnownHashes known;
    read_known_hashes(output_dir.fd(), static_cast<std::size_t>(listing.size()), &known);
    if (!find_listed_duplicates(image_dir.get(), listing, args.jobs, &known, args.max_distance,
                                &duplicates))
      return FAILED;
    KnownHashes().swap(known);
    if (extend && !check_kept_clusters(listing, kept, duplicates)) return FAILED;
  }
  if (args.seed != Py_None) {
    Ref seed_random = global_attr(k.random, {k.seed});
    if (!seed_random) return FAILED;
    if (!call(seed_random.get(), args.seed)) return FAILED;
  }

  // The units of the mode, then the one pipeline over them. Without
  // clusters a run with duplicates is split as a run without them.
  const Duplicates* found = find_duplicates ? &duplicates : nullptr;
  Units units;
  const bool built =
      split_str != Py_None ? group_units(listing, split_str, sort, sort_in_groups, found, &units)
      : found && !found->clusters.empty() ? cluster_units(listing, *found, &units)
                                          : name_units(listing, extend || args.stratify, &units);
  if (!built) return FAILED;
  SplitCounts counts;
  LabelledSplit labelled_split;
  labelled_split.labels = &labels.labels;
  labelled_split.stratify = args.stratify;
  const bool split =
      split_units(listing, units, args.train_percent, args.val_percent, extend ? &kept : nullptr,
                  files.lists, &counts, labelled ? &labelled_split : nullptr);
  if (!split) return FAILED;
  units = Units();
  if (!write_report(files.info, counts, listing.num_all.get())) return FAILED;
  if (extend && !report_extension(kept)) return FAILED;
  if (find_duplicates) {
    if (!report_duplicates(files.info, listing, duplicates, args.train_percent, args.val_percent))
      return FAILED;
    if (!write_clusters(files.duplicates, listing, duplicates)) return FAILED;
    if (files.hashes && !write_known_hashes(files.hashes, listing, duplicates)) return FAILED;
  }
  // The labels' lines, classes.txt and the per-class lists; a run that reads
  // no labels takes away what an earlier one wrote of them.
  if (labelled) {
    if (!report_labels(files.info, listing, labels)) return FAILED;
    if (!write_class_table(args.dry_run ? nullptr : &outputs, txt_dir.get(), labels.labels,
                           labelled_split))
      return FAILED;
  } else if (!args.dry_run && !outputs.remove(kOutputNames[kClassesFile])) {
    return FAILED;
  }
  if (!args.dry_run) {
    if (!write_class_lists(outputs, output_dir, txt_dir.get(), listing, &labels.labels,
                           &labelled_split, args.class_lists))
      return FAILED;
    if (!commit_and_trim(outputs, find_duplicates, files)) return FAILED;
  }
  // What the user should know of the split: for the program that runs it,
  // and, asked for, through the warnings module. A warning made an error
  // fails the call, the split written; for the program alone, warnings that
  // cannot be made are left out, as the split is written.
  if (args.warnings || for_program) {
    std::vector<std::string> lines;
    if (!split_warnings(args, listing, image_dir.get(), counts, &lines)) {
      if (args.warnings) return FAILED;
      PyErr_Clear();
      lines.clear();
    }
    if (for_program) *for_program = lines;
    for (const std::string& line : lines)
      if (args.warnings && PyErr_WarnEx(PyExc_UserWarning, line.c_str(), 1) < 0) return FAILED;
  }
  Py_RETURN_NONE;
}

extern const FunctionDef kMakeDataFiles = {
    "make_data_files",  kSplitParams, std::size(kSplitParams), run_body<SplitArgs, make_data_files>,
    kMakeDataFilesLine, true};

}  // namespace splitmaker
