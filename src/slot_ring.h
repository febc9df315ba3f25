// A thread of its own that fills a ring of slots ahead of the interpreter's
// thread, which takes them in turn: reading from the kernel, or any work
// that touches no interpreter object, overlaps the work that must hold the
// interpreter lock.
#ifndef SPLITMAKER_SLOT_RING_H
#define SPLITMAKER_SLOT_RING_H

#include <condition_variable>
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

  // Runs fill(ring) on the thread; false when no thread could be started
  // (or the build reads without one). fill takes each slot with to_fill(),
  // and gives it with filled().
  template <class Fill>
  bool start(Fill fill) {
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

  // The filler's next slot, once the taker is done with it; null once the
  // taker has stopped the ring.
  Slot* to_fill() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || filled_ < kSlots; });
    return stopping_ ? nullptr : &slots_[(taken_ + filled_) % kSlots];
  }
  void filled() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++filled_;
    }
    changed_.notify_one();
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

  // The slots, for a caller that fills them itself where no thread started.
  Slot& slot(int i) {
    return slots_[i];
  }

 private:
  Slot slots_[kSlots];
  std::thread filler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int filled_ = 0;  // slots filled and not yet released
  int taken_ = 0;   // the slot next() gives
  bool stopping_ = false;
};

}  // namespace splitmaker

#endif
