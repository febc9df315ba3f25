// find_duplicates(image_dir, *, near=False, jobs=None, max_distance=None):
// the clusters of byte-identical files among the names os.listdir gives for
// image_dir (with near=True, also of pictures whose hashes lie within
// max_distance bits), each a list of those names in listing order. The scan runs in native threads
// with the interpreter lock released; the calling thread looks for signals
// every tenth of a second, so that Ctrl-C ends it at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "duplicate_search.h"
#include "failures.h"
#include "image_hash.h"
#include "functions.h"
#include "module_globals.h"

namespace splitmaker {

namespace {

// A line on standard error, when it is a terminal, saying how far a scan is
// that has lasted a second; rewritten in place, and cleared at the end.
class Progress {
 public:
  void show(const DuplicateScan& scan) {
    if (!terminal_ || std::chrono::steady_clock::now() - started_ < std::chrono::seconds(1)) return;
    static const char* const kStages[] = {"starting", "reading sizes", "hashing", "comparing"};
    const int stage = scan.stage.load();
    char line[128];
    const int n = std::snprintf(line, sizeof line, "\rduplicates: %s %zu/%zu\033[K",
                                kStages[stage < 0 || stage > 3 ? 0 : stage], scan.done.load(),
                                scan.total.load());
    shown_ = write(STDERR_FILENO, line, static_cast<std::size_t>(n)) > 0 || shown_;
  }
  void end() {
    static const char kClear[] = "\r\033[K";
    if (shown_ && write(STDERR_FILENO, kClear, sizeof kClear - 1) < 0) shown_ = false;
  }

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const bool terminal_ = isatty(STDERR_FILENO) == 1;
  bool shown_ = false;
};

// Where no thread can be started, the scan runs on the calling thread, and
// nothing could look for signals meanwhile: for its length, each signal the
// interpreter handles gets a handler in front of the interpreter's own that
// sets the scan's stop flag, then hands the signal on.
std::atomic<bool>* inline_stop = nullptr;
struct sigaction handed_on[NSIG];
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

void stop_then_hand_on(int signal_number, siginfo_t* info, void* context) {
  if (inline_stop) inline_stop->store(true, std::memory_order_relaxed);
  const struct sigaction& next = handed_on[signal_number];
  if (next.sa_flags & SA_SIGINFO)
    next.sa_sigaction(signal_number, info, context);
  else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
    next.sa_handler(signal_number);
}

class InlineSignalWatch {
 public:
  explicit InlineSignalWatch(std::atomic<bool>* stop) {
    inline_stop = stop;
    for (int signal_number : kWatchedSignals) {
      struct sigaction now;
      if (sigaction(signal_number, nullptr, &now) != 0) continue;
      // Only a signal that something handles: the default ends the
      // process, and an ignored one says nothing.
      if (!(now.sa_flags & SA_SIGINFO) && (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN))
        continue;
      handed_on[signal_number] = now;
      struct sigaction watch = now;
      watch.sa_flags |= SA_SIGINFO;
      watch.sa_sigaction = stop_then_hand_on;
      if (sigaction(signal_number, &watch, nullptr) == 0) watched_.push_back(signal_number);
    }
  }
  ~InlineSignalWatch() {
    for (int signal_number : watched_) sigaction(signal_number, &handed_on[signal_number], nullptr);
    inline_stop = nullptr;
  }

 private:
  std::vector<int> watched_;
};

}  // namespace

// Runs the scan on a thread of its own while this one, with the lock
// released, waits for it a tenth of a second at a time and takes the lock
// back in between to run the signal handlers. False with the handler's
// exception once one raises; the scan is stopped first. Where no thread can
// be started, the scan runs here, stopped by any signal the interpreter
// handles, whose handler then runs; a handler that raises nothing lets the
// scan start over.

bool run_watching_signals(const std::function<ScanEnd(const std::atomic<bool>&)>& work,
                          const DuplicateScan& progress_of, ScanEnd* end) {
  std::atomic<bool> stop{false};
  std::packaged_task<ScanEnd()> task([&]() { return work(stop); });
  std::future<ScanEnd> finished = task.get_future();
  std::thread runner;
  try {
    runner = std::thread(std::move(task));
  } catch (const std::system_error&) {
    for (;;) {
      {
        InlineSignalWatch watch(&stop);
        // A signal that came before the watch is in place is handled here.
        if (PyErr_CheckSignals() < 0) return false;
        Py_BEGIN_ALLOW_THREADS;
        *end = work(stop);
        Py_END_ALLOW_THREADS;
      }
      if (PyErr_CheckSignals() < 0) return false;
      if (*end != ScanEnd::kStopped || !stop) return true;
      stop = false;
    }
  }
  bool interrupted = false;
  Progress progress;
  PyThreadState* thread_state = PyEval_SaveThread();
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    progress.show(progress_of);
    PyEval_RestoreThread(thread_state);
    interrupted = PyErr_CheckSignals() < 0;
    thread_state = PyEval_SaveThread();
    if (interrupted) {
      stop = true;
      break;
    }
  }
  runner.join();
  progress.end();
  PyEval_RestoreThread(thread_state);
  if (interrupted) return false;
  *end = finished.get();
  return true;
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
                  "comparing %.4f s (%zu pairs), %llu near candidates\n",
                  scan->seconds[DuplicateScan::kStating], scan->seconds[DuplicateScan::kHashing],
                  scan->hashed, scan->reused, scan->seconds[DuplicateScan::kComparing],
                  scan->compared, static_cast<unsigned long long>(scan->near_candidates));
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
