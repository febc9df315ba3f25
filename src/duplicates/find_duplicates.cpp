// find_duplicates(image_dir, *, near=False, jobs=None, max_distance=None):
// the clusters of byte-identical files among the names os.listdir gives for
// image_dir (with near=True, also of pictures whose hashes lie within
// max_distance bits), each a list of those names in listing order. The scan runs in native threads
// with the interpreter lock released; the calling thread looks for signals
// every tenth of a second, so that Ctrl-C ends it at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "duplicate_search.h"
#include "failures.h"
#include "image_hash.h"
#include "functions.h"
#include "module_globals.h"
#include "watched_work.h"

namespace splitmaker {

namespace {

// The line that says how far a scan is.
std::string scan_progress(const DuplicateScan& scan) {
  static const char* const kStages[] = {"starting", "reading sizes", "hashing", "comparing"};
  const int stage = scan.stage.load();
  char line[128];
  std::snprintf(line, sizeof line, "duplicates: %s %zu/%zu",
                kStages[stage < 0 || stage > 3 ? 0 : stage], scan.done.load(), scan.total.load());
  return line;
}

}  // namespace

bool run_watching_signals(const std::function<ScanEnd(const std::atomic<bool>&)>& work,
                          const DuplicateScan& progress, ScanEnd* end) {
  return run_watched(
      work, [&progress] { return scan_progress(progress); }, end);
}

bool near_search_built() {
  if (images_decodable()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "this build of the module finds no near duplicates: it was built without "
                  "libjpeg and libpng");
  return false;
}

bool scan_listed_names(PyObject* image_dir, PyObject* const* names, Py_ssize_t n, unsigned jobs,
                       const KnownHashes* known, DuplicateScan* scan, int max_distance) {
  if (max_distance >= 0 && !near_search_built()) return false;
  if (n > static_cast<Py_ssize_t>(UINT32_MAX)) {
    PyErr_SetString(PyExc_ValueError, "too many files");
    return false;
  }
  Ref dir_path(compat::path_to_fs_bytes(image_dir));
  if (!dir_path) return false;
  std::vector<std::string> files;
  try {
    files.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref name(compat::path_to_fs_bytes(names[i]));
      if (!name) return false;
      files.emplace_back(PyBytes_AS_STRING(name.get()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(name.get())));
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    if (f.empty() || f.find('\0') != std::string::npos || f.find('/') != std::string::npos) {
      fail_with_repr(PyExc_ValueError, "the listed name %s is no file name of the directory",
                     names[i]);
      return false;
    }
  }

  int dir_fd;
  Py_BEGIN_ALLOW_THREADS;
  dir_fd = open(PyBytes_AS_STRING(dir_path.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Py_END_ALLOW_THREADS;
  if (dir_fd < 0) {
    fail_with_errno(image_dir);
    return false;
  }
  ScanEnd end = ScanEnd::kDone;
  const bool watched = run_watching_signals(
      [&](const std::atomic<bool>& stop) {
        return scan_duplicates(dir_fd, files, jobs, stop, known, scan, max_distance);
      },
      *scan, &end);
  close(dir_fd);
  if (!watched) return false;
  if (end == ScanEnd::kOutOfMemory) {
    PyErr_NoMemory();
    return false;
  }
  // For the benchmark: what each stage of the scan took, on standard error.
  const char* times = getenv("SPLITMAKER_SCAN_TIMES");
  if (times && *times) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "scan: sizes %.4f s, hashes %.4f s (%zu files read, %zu from the cache), "
                  "comparing %.4f s (%zu pairs), %llu near candidates, %llu confirmed, "
                  "%llu refused\n",
                  scan->seconds[DuplicateScan::kStating], scan->seconds[DuplicateScan::kHashing],
                  scan->hashed, scan->reused, scan->seconds[DuplicateScan::kComparing],
                  scan->compared, static_cast<unsigned long long>(scan->near.candidates),
                  static_cast<unsigned long long>(scan->near.confirmed),
                  static_cast<unsigned long long>(scan->near.refused));
    PySys_WriteStderr("%s", line);
  }
  return true;
}

// find_duplicates(image_dir, *, near=False, max_distance=None, jobs=None)
struct FindArgs {
  PyObject* image_dir;
  bool near;
  int max_distance = -1;  // -1 without a search for near duplicates
  unsigned jobs;
};

const OptionRule kDistanceNeedsNear = {
    [](const void* args) { return static_cast<const FindArgs*>(args)->near; }, kNearDistanceMeaning,
    "near=True"};

const ParamDef kFindParams[] = {
    {"image_dir", ParamKind::kPositional, nullptr, offsetof(FindArgs, image_dir), read_object},
    {"near", ParamKind::kKeywordOnly, Py_False, offsetof(FindArgs, near), read_flag},
    {"max_distance", ParamKind::kKeywordOnly, Py_None, offsetof(FindArgs, max_distance),
     read_distance, &kDistanceNeedsNear},
    {"jobs", ParamKind::kKeywordOnly, Py_None, offsetof(FindArgs, jobs), read_jobs},
};

const int kFindDuplicatesLine = __LINE__;
PyObject* find_duplicates(const FindArgs& args) {
  PyObject* image_dir = args.image_dir;
  // The names as the interpreter lists them, in the run's own list.
  Ref listdir = global_attr(k.os, {k.listdir});
  if (!listdir) return FAILED;
  Ref listed = call(listdir.get(), image_dir);
  if (!listed) return FAILED;
  Ref names(PySequence_List(listed.get()));
  if (!names) return FAILED;
  listed.reset();
  // A tuple of them: no code the scan calls can change what it reads.
  Ref held(PyList_AsTuple(names.get()));
  if (!held) return FAILED;
  DuplicateScan scan;
  if (!scan_listed_names(image_dir, PySequence_Fast_ITEMS(held.get()), PyTuple_GET_SIZE(held.get()),
                         args.jobs, nullptr, &scan, args.max_distance))
    return FAILED;

  // The clusters, of the listed names themselves.
  Ref clusters(PyList_New(0));
  if (!clusters) return FAILED;
  for (const auto& members : scan.clusters) {
    Ref cluster(PyList_New(0));
    if (!cluster) return FAILED;
    for (std::uint32_t i : members)
      if (PyList_Append(cluster.get(), PyTuple_GET_ITEM(held.get(), i)) < 0) return FAILED;
    if (PyList_Append(clusters.get(), cluster.get()) < 0) return FAILED;
  }
  return clusters.release();
}

extern const FunctionDef kFindDuplicates = {
    "find_duplicates",   kFindParams, std::size(kFindParams), run_body<FindArgs, find_duplicates>,
    kFindDuplicatesLine, true};

}  // namespace splitmaker
