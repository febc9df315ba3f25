// The one way native work is spread over threads: a count of tasks taken in
// chunks from one counter by up to `jobs` threads, the calling thread among
// them. The threads touch no interpreter object; whoever calls this holds
// no interpreter lock.
#ifndef SPLITMAKER_THREAD_POOL_H
#define SPLITMAKER_THREAD_POOL_H

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace splitmaker {

// How a piece of native work over the pool ended.
enum class WorkEnd { kDone, kStopped, kOutOfMemory };

// The threads a process may use: its CPU affinity, at least 1.
inline unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// Runs work(first, end, worker) over [0, count) in chunks of `chunk` on up
// to `jobs` threads; `worker`, from 0, tells the threads apart, so that each
// may keep state of its own. Stops taking chunks once `stop` (may be null)
// is set or a task fails to allocate; false where one did. Fewer threads
// than asked for start where the system refuses more: those there are do
// the work.
//
// With `own_descriptors`, each thread the pool starts works with a table of
// file descriptors of its own (a copy of the process's): threads that open
// and close many files then do not queue on the lock of one table, which
// otherwise costs more than the opening itself. A descriptor opened there
// is the thread's alone, and goes with it.
template <class Work>
bool in_threads(std::size_t count, unsigned jobs, std::size_t chunk, const std::atomic<bool>* stop,
                Work work, bool own_descriptors = false) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  auto worker = [&](unsigned index) {
#ifndef SPLITMAKER_NO_OWN_DESCRIPTORS
    // The calling thread keeps the process's table: it is the interpreter's
    // where no thread of its own runs the work. Where the system refuses
    // (a filter of system calls), the thread works on the process's table,
    // only slower.
    if (own_descriptors && index > 0 && unshare(CLONE_FILES) != 0) errno = 0;
#else
    (void)own_descriptors;
#endif
    try {
      for (;;) {
        if (out_of_memory.load() || (stop && stop->load(std::memory_order_relaxed))) return;
        const std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= count) return;
        work(first, std::min(count, first + chunk), index);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min<std::size_t>(jobs, (count + chunk - 1) / chunk);
  try {
    threads.reserve(wanted);
    for (std::size_t j = 1; j < wanted; ++j) threads.emplace_back(worker, static_cast<unsigned>(j));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  worker(0);
  for (std::thread& t : threads) t.join();
  return !out_of_memory.load();
}

}  // namespace splitmaker

#endif
