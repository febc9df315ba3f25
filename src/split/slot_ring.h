// A thread of its own that fills a ring of slots ahead of the interpreter's
// thread, which takes them in turn: reading from the kernel, or any work
// that touches no interpreter object, overlaps the work that must hold the
// interpreter lock.
#ifndef SPLITMAKER_SLOT_RING_H
#define SPLITMAKER_SLOT_RING_H

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "compat.h"

namespace splitmaker {

template <class Slot, int kSlots>
class SlotRing {
 public:
  SlotRing() = default;
  SlotRing(const SlotRing&) = delete;
  SlotRing& operator=(const SlotRing&) = delete;
  ~SlotRing() { stop(); }

  // The slots, to be set up before run().
  Slot& slot(int i) { return slots_[i]; }

  // Runs fill(*this), which takes each slot with to_fill() and hands it
  // over with filled(), and take(slot) for each slot handed over, in order,
  // until take returns false (fill's last slot must make it so). fill runs
  // on a thread of its own, a few slots ahead, while take runs here with the
  // interpreter lock held. Where no thread can be started (or the build
  // reads without one), fill runs here with the lock released, and take
  // follows each slot with the lock taken back. fill touches no interpreter
  // object.
  template <class Fill, class Take>
  void run(Fill fill, Take take) {
    if (start(fill)) {
      for (bool going = true; going; release()) going = take(next());
      stop();
      return;
    }
    take_here_ = [](void* take, Slot& slot) { return (*static_cast<Take*>(take))(slot); };
    take_ = &take;
    thread_state_ = PyEval_SaveThread();
    fill(*this);
    PyEval_RestoreThread(thread_state_);
    take_here_ = nullptr;
    // An exception of take's (a failed allocation) goes on from here.
    if (failure_) std::rethrow_exception(failure_);
  }

  // The filler's next slot, once the taker is done with it; null once the
  // taker has stopped the ring.
  Slot* to_fill() {
    if (take_here_) return stopping_ ? nullptr : &slots_[0];
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || filled_ < kSlots; });
    return stopping_ ? nullptr : &slots_[(taken_ + filled_) % kSlots];
  }
  void filled() {
    if (take_here_) {
      PyEval_RestoreThread(thread_state_);
      try {
        stopping_ = !take_here_(take_, slots_[0]);
      } catch (...) {
        failure_ = std::current_exception();
        stopping_ = true;
      }
      thread_state_ = PyEval_SaveThread();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++filled_;
    }
    changed_.notify_one();
  }

 private:
  // The thread holds a copy of fill: an exception of take's may leave run()
  // before the thread is stopped.
  template <class Fill>
  bool start(const Fill& fill) {
#ifdef SPLITMAKER_NO_READ_AHEAD
    (void)fill;
    return false;
#endif
    try {
      filler_ = std::thread([this, fill]() mutable { fill(*this); });
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The taker's next slot, waited for with the interpreter lock released.
  Slot& next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (filled_ == 0) {
      lock.unlock();
      Py_BEGIN_ALLOW_THREADS;
      {
        std::unique_lock<std::mutex> waiting(mutex_);
        changed_.wait(waiting, [this] { return filled_ > 0; });
      }
      Py_END_ALLOW_THREADS;
      lock.lock();
    }
    return slots_[taken_];
  }
  // The slot next() gave is the filler's again.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = (taken_ + 1) % kSlots;
      --filled_;
    }
    changed_.notify_one();
  }

  // Ends the filling wherever it is, and waits for the thread.
  void stop() {
    if (!filler_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    filler_.join();
  }

  Slot slots_[kSlots];
  std::thread filler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int filled_ = 0;  // slots filled and not yet released
  int taken_ = 0;   // the slot next() gives
  bool stopping_ = false;
  // Where fill runs here: take, and the interpreter's thread while fill
  // runs without the lock.
  bool (*take_here_)(void*, Slot&) = nullptr;
  void* take_ = nullptr;
  PyThreadState* thread_state_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace splitmaker

#endif
