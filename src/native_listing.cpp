// os.listdir done natively: the directory is read with getdents64 on a
// thread of its own, into a ring of buffers, while this thread, with the
// interpreter lock held, makes the names of the buffers read before. The
// kernel's part of a listing (two thirds of it for a large directory on a
// real disk) then overlaps the interpreter's instead of following it.
#include "native_listing.h"

#include "directory_entries.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>

namespace splitmaker {

namespace {

constexpr std::size_t kBufferSize = std::size_t{256} << 10;
constexpr int kBuffers = 4;

// The reading thread fills the buffers in turn; a buffer is the reader's
// again once the names of it are made. Touches no interpreter object.
class EntryRing {
 public:
  explicit EntryRing(int fd) : fd_(fd) {}
  ~EntryRing() { stop(); }

  // False when the buffers cannot be had.
  bool allocate() {
    memory_.reset(new (std::nothrow) char[kBufferSize * kBuffers]);
    return memory_ != nullptr;
  }

  // False when no thread could be started: the caller reads for itself.
  bool start() {
    try {
      reader_ = std::thread([this] { read_all(); });
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The next buffer's bytes, waiting for them with the interpreter lock
  // released: > 0 a buffer's worth, 0 at the end, < 0 when a read failed.
  long next(const char** bytes) {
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
    *bytes = buffer(taken_);
    return got_[taken_];
  }

  // The buffer next() gave is done with.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = (taken_ + 1) % kBuffers;
      --filled_;
    }
    changed_.notify_one();
  }

  // Ends the reading, wherever it is.
  void stop() {
    if (!reader_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    reader_.join();
  }

  // The first buffer, for the caller's own reading.
  char* own_buffer() { return buffer(0); }

  // The sequential reading, where no thread could be started.
  static long read_into(int fd, char* into) {
    for (;;) {
      const long got = syscall(SYS_getdents64, fd, into, kBufferSize);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

 private:
  char* buffer(int i) { return memory_.get() + kBufferSize * i; }

  void read_all() {
    for (int at = 0;; at = (at + 1) % kBuffers) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || filled_ < kBuffers; });
        if (stopping_) return;
      }
      const long got = read_into(fd_, buffer(at));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        got_[at] = got;
        ++filled_;
      }
      changed_.notify_one();
      // The end and a failure are the last buffer's word.
      if (got <= 0) return;
    }
  }

  const int fd_;
  std::unique_ptr<char[]> memory_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long got_[kBuffers] = {};
  int filled_ = 0;  // buffers read and not yet released
  int taken_ = 0;   // the buffer next() gives
  bool stopping_ = false;
};

}  // namespace

Ref list_natively(PyObject* listdir, PyObject* path) {
  auto by_listdir = [&]() { return Ref(PyObject_CallFunctionObjArgs(listdir, path, nullptr)); };
  if (!compat::is_listing_path(path)) return by_listdir();
  if (compat::audit_listing(path) < 0) return Ref();
  // A path that does not convert (an embedded null, a character the file
  // system encoding lacks): os.listdir says how, in its own words.
  Ref bytes(compat::path_to_fs_bytes(path));
  if (!bytes) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Ref();
    PyErr_Clear();
    return by_listdir();
  }
  if (std::strlen(PyBytes_AS_STRING(bytes.get())) !=
      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())))
    return by_listdir();  // an embedded null: os.listdir says so
  int fd;
  Py_BEGIN_ALLOW_THREADS;
  fd = open(PyBytes_AS_STRING(bytes.get()), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  Py_END_ALLOW_THREADS;
  if (fd < 0) return by_listdir();
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  Ref names(PyList_New(0));
  if (!names) return Ref();
  // Declared after the descriptor's closer: the reader is stopped first.
  EntryRing ring(fd);
  if (!ring.allocate()) {
    PyErr_NoMemory();
    return Ref();
  }
  const bool threaded = ring.start();
  for (;;) {
    const char* entries;
    long got;
    if (threaded) {
      got = ring.next(&entries);
    } else {
      char* into = ring.own_buffer();
      entries = into;
      Py_BEGIN_ALLOW_THREADS;
      got = EntryRing::read_into(fd, into);
      Py_END_ALLOW_THREADS;
    }
    // A directory that fails to read: os.listdir reads it again, and tells
    // how it fails.
    if (got < 0) return by_listdir();
    if (got == 0) return names;
    bool made = for_each_entry_in(entries, got, [&](const char* name, std::size_t size) {
      Ref item(compat::listed_name(name, static_cast<Py_ssize_t>(size), path));
      return item && PyList_Append(names.get(), item.get()) == 0;
    });
    if (!made) return Ref();
    if (threaded) ring.release();
  }
}

}  // namespace splitmaker
