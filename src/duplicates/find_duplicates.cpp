// find_duplicates(image_dir, *, near=False, jobs=None, max_distance=None,
// details=False): the clusters of byte-identical files among the names
// os.listdir gives for image_dir (with near=True, also of pictures that
// match within max_distance bits), each a list of those names in listing
// order. With details=True each cluster is a list of (name, distance,
// match) tuples, its centre first ("centre"), then the others in listing
// order, each with its distance to the centre and what matched: "identical"
// for the same bytes, else the symmetry or window ("mirrored", "window
// centre 90 of the centre", "window band across of this picture, turned
// 90", ...). The scan runs in native threads
// with the interpreter lock released; the calling thread looks for signals
// every tenth of a second, so that Ctrl-C ends it at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "duplicate_search.h"
#include "failures.h"
#include "image_hash.h"
#include "picture_signature.h"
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
  bool details;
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
    {"details", ParamKind::kKeywordOnly, Py_False, offsetof(FindArgs, details), read_flag},
};

// A cluster's (name, distance, match) tuples, its centre first, into
// `cluster`.
bool detailed_cluster(const ScanResult& scan, const std::vector<std::uint32_t>& members,
                      PyObject* names, PyObject* cluster) {
  const bool near = !scan.near.centre_of.empty();
  const std::uint32_t centre = near ? scan.near.centre_of[members.front()] : members.front();
  std::vector<std::uint32_t> order{centre};
  for (std::uint32_t place : members)
    if (place != centre) order.push_back(place);
  for (std::uint32_t place : order) {
    PictureMatch match{0, place == centre ? -1 : -2};
    if (near) match = scan.near.to_centre[place];
    std::string what = match.how == -1   ? "centre"
                       : match.how == -2 ? "identical"
                                         : match_name(match.how);
    // The match is of the centre (first) to this picture (second).
    for (const auto& word : {std::make_pair(std::string(" of the first"), " of the centre"),
                             std::make_pair(std::string(" of the second"), " of this picture")}) {
      const std::size_t at = what.find(word.first);
      if (at != std::string::npos) what.replace(at, word.first.size(), word.second);
    }
    Ref distance(compat::int_from_ssize(match.distance));
    Ref text(compat::text_from_size(what.data(), static_cast<Py_ssize_t>(what.size())));
    if (!distance || !text) return false;
    Ref entry(PyTuple_Pack(3, PyTuple_GET_ITEM(names, place), distance.get(), text.get()));
    if (!entry || PyList_Append(cluster, entry.get()) < 0) return false;
  }
  return true;
}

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
    if (args.details) {
      if (!detailed_cluster(scan, members, held.get(), cluster.get())) return FAILED;
    } else {
      for (std::uint32_t i : members)
        if (PyList_Append(cluster.get(), PyTuple_GET_ITEM(held.get(), i)) < 0) return FAILED;
    }
    if (PyList_Append(clusters.get(), cluster.get()) < 0) return FAILED;
  }
  return clusters.release();
}

extern const FunctionDef kFindDuplicates = {
    "find_duplicates",   kFindParams, std::size(kFindParams), run_body<FindArgs, find_duplicates>,
    kFindDuplicatesLine, true};

}  // namespace splitmaker
