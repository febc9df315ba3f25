// Native work run on a thread of its own while the calling thread, with the
// interpreter lock released, waits for it a tenth of a second at a time and
// takes the lock back in between to run the signal handlers, so that Ctrl-C
// ends the work within a second; a line on a terminal says how far it is
// once it has lasted a second.
#ifndef SPLITMAKER_WATCHED_WORK_H
#define SPLITMAKER_WATCHED_WORK_H

#include <atomic>
#include <functional>
#include <string>

#include "thread_pool.h"

namespace splitmaker {

// Runs `work` (which ends soon after its argument is set) watched, with
// `progress` giving the text of the progress line. False with the handler's
// exception once one raises; `work` is stopped first. Where no thread can be
// started, the work runs on the calling thread, stopped by any signal the
// interpreter handles, whose handler then runs; a handler that raises
// nothing lets the work start over.
bool run_watched(const std::function<WorkEnd(const std::atomic<bool>&)>& work,
                 const std::function<std::string()>& progress, WorkEnd* end);

// Set by a program asked to be quiet: no progress line is shown.
extern bool progress_lines_off;

}  // namespace splitmaker

#endif
