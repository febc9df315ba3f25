// Native work watched from the interpreter's thread (see watched_work.h).
#include "watched_work.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "module_globals.h"

namespace splitmaker {

bool progress_lines_off = false;

namespace {

// A line on standard error, when it is a terminal, saying how far the work is
// that has lasted a second; rewritten in place, and cleared at the end.
class Progress {
 public:
  void show(const std::function<std::string()>& text) {
    if (!terminal_ || std::chrono::steady_clock::now() - started_ < std::chrono::seconds(1)) return;
    const std::string line = "\r" + text() + "\033[K";
    shown_ = write(STDERR_FILENO, line.data(), line.size()) > 0 || shown_;
  }
  void end() {
    static const char kClear[] = "\r\033[K";
    if (shown_ && write(STDERR_FILENO, kClear, sizeof kClear - 1) < 0) shown_ = false;
  }

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const bool terminal_ = !progress_lines_off && isatty(STDERR_FILENO) == 1;
  bool shown_ = false;
};

// Where no thread can be started, the work runs on the calling thread, and
// nothing could look for signals meanwhile: for its length, each signal the
// interpreter handles gets a handler in front of the interpreter's own that
// sets the work's stop flag, then hands the signal on.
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

bool run_watched(const std::function<WorkEnd(const std::atomic<bool>&)>& work,
                 const std::function<std::string()>& progress_of, WorkEnd* end) {
  std::atomic<bool> stop{false};
  std::packaged_task<WorkEnd()> task([&]() { return work(stop); });
  std::future<WorkEnd> finished = task.get_future();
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
      if (*end != WorkEnd::kStopped || !stop) return true;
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

}  // namespace splitmaker
