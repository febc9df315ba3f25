// Reading the files of a scan: stats, hashes of bytes and pictures, and
// comparisons of bytes, on the scan's threads.
#include "file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "byte_hash.h"

namespace splitmaker {

FileState state_of(const struct stat& st) {
  FileState s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

std::uint64_t ns_of(const struct timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The state a known hash is kept with.
KnownHash key_of(const FileState& s) {
  KnownHash key;
  key.size = s.size;
  key.mtime_ns = ns_of(s.mtime);
  key.ctime_ns = ns_of(s.ctime);
  key.ino = static_cast<std::uint64_t>(s.ino);
  return key;
}

bool same_key(const KnownHash& known, const FileState& s) {
  const KnownHash key = key_of(s);
  return known.size == key.size && known.mtime_ns == key.mtime_ns &&
         known.ctime_ns == key.ctime_ns && known.ino == key.ino;
}

namespace {

bool same_state(const struct stat& st, const FileState& s) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == s.size &&
         st.st_dev == s.dev && st.st_ino == s.ino && st.st_mtim.tv_sec == s.mtime.tv_sec &&
         st.st_mtim.tv_nsec == s.mtime.tv_nsec && st.st_ctim.tv_sec == s.ctime.tv_sec &&
         st.st_ctim.tv_nsec == s.ctime.tv_nsec;
}

// A file opened for reading through the directory, closed with the object.
class OpenFile {
 public:
  OpenFile(int dir_fd, const std::string& name)
      : fd_(openat(dir_fd, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  bool is(const FileState& s) const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && same_state(st, s);
  }
  // Up to `size` bytes; fewer only at the end of the file. -1 on failure.
  long read_block(char* into, std::size_t size) const {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd_, into + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
  }
  // Whether the file ends here: a file that grew has changed.
  bool at_end() const {
    char byte;
    return read_block(&byte, 1) == 0;
  }

 private:
  int fd_;
};

// The memory that the threads' whole files and decodings hold together: a
// share of the machine's, at least enough for one file at its bound. A
// thread takes its file's share before it reads the file whole and gives
// it back once the picture is decoded; a share larger than all is given to
// a thread alone. So the threads of a scan never hold more than this at
// once (their fixed buffers aside), however many they are.
class MemoryBudget {
 public:
  MemoryBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const std::uint64_t machine =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * page : std::uint64_t{4} << 30;
    total_ = std::min<std::uint64_t>(std::uint64_t{1} << 30,
                                     std::max<std::uint64_t>(machine / 16, std::uint64_t{1} << 28));
    free_ = total_;
  }
  // Waits for `bytes` (all of it, when more is asked for); false once
  // `stop` is set meanwhile.
  bool take(std::uint64_t bytes, const std::atomic<bool>& stop) {
    bytes = std::min(bytes, total_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_ < bytes) {
      if (stop.load(std::memory_order_relaxed)) return false;
      freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    free_ -= bytes;
    return true;
  }
  void give_back(std::uint64_t bytes) {
    bytes = std::min(bytes, total_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_ += bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t total_ = 0, free_ = 0;
};
MemoryBudget memory_budget;

// A thread's file's share of the budget, given back as it goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() {
    if (bytes_) memory_budget.give_back(bytes_);
  }
  bool take(std::uint64_t bytes, const std::atomic<bool>& stop) {
    if (!memory_budget.take(bytes, stop)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  std::uint64_t bytes_ = 0;
};

}  // namespace

Seen hash_file(int dir_fd, const std::string& name, const FileState& s,
               const std::atomic<bool>& stop, char* buffer, std::uint64_t* hash, ImageHash* image) {
  OpenFile file(dir_fd, name);
  if (file.fd() < 0) return errno == ENOENT ? Seen::kChanged : Seen::kNotRead;
  if (!file.is(s)) return Seen::kChanged;
  const bool whole = image && s.size <= kMaxDecodedFile;
  // The bytes of a file read whole, kept for the thread's next file while
  // they are few.
  thread_local std::vector<char> bytes;
  BudgetShare share;
  // A large file's bytes are not kept for the next one, however this one
  // ends: only its share of the budget held them. Freed before the share
  // goes back.
  struct LetGoOfLarge {
    std::vector<char>& bytes;
    ~LetGoOfLarge() {
      if (bytes.capacity() > (std::size_t{4} << 20)) std::vector<char>().swap(bytes);
    }
  } let_go{bytes};
  if (whole) {
    // Its share: the file, and what its decoding holds, as its first
    // bytes tell.
    const std::size_t head_size = s.size < kBlock ? static_cast<std::size_t>(s.size) : kBlock;
    ssize_t head;
    do head = pread(file.fd(), buffer, head_size, 0);
    while (head < 0 && errno == EINTR);
    if (head < 0) return Seen::kNotRead;
    const std::uint64_t decoding = decoding_memory(reinterpret_cast<const unsigned char*>(buffer),
                                                   static_cast<std::size_t>(head));
    if (!share.take(s.size + decoding, stop)) return Seen::kChanged;
    bytes.resize(static_cast<std::size_t>(s.size));
  }
  XXH3_state_t* raw = XXH3_createState();
  if (!raw) throw std::bad_alloc();
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> digest(raw, XXH3_freeState);
  XXH3_64bits_reset(digest.get());
  for (std::uint64_t at = 0; at < s.size;) {
    if (stop.load(std::memory_order_relaxed)) return Seen::kChanged;
    const std::uint64_t left = s.size - at;
    const std::size_t want = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    char* into = whole ? bytes.data() + at : buffer;
    const long got = file.read_block(into, want);
    if (got < 0) return Seen::kNotRead;
    if (static_cast<std::size_t>(got) != want) return Seen::kChanged;  // shrunk
    XXH3_64bits_update(digest.get(), into, want);
    at += want;
  }
  if (!file.at_end() || !file.is(s)) return Seen::kChanged;
  *hash = XXH3_64bits_digest(digest.get());
  if (image) {
    if (whole) {
      *image =
          hash_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &stop);
      // A decoding cut short by the stop says nothing of the picture.
      if (stop.load(std::memory_order_relaxed)) return Seen::kChanged;
    } else {
      image->kind = ImageKind::kNotDecodable;
      image->hash = 0;
    }
  }
  return Seen::kUsable;
}

int compare_files(int dir_fd, const std::string& first, const FileState& first_state,
                  const std::string& second, const FileState& second_state,
                  const std::atomic<bool>& stop, char* buffer, Seen* why) {
  OpenFile a(dir_fd, first), b(dir_fd, second);
  if (a.fd() < 0 || b.fd() < 0 || !a.is(first_state) || !b.is(second_state)) {
    *why = Seen::kChanged;
    return -1;
  }
  char* const other = buffer + kBlock;
  int same = 1;
  for (std::uint64_t left = first_state.size; left > 0 && same;) {
    if (stop.load(std::memory_order_relaxed)) {
      *why = Seen::kChanged;
      return -1;
    }
    const std::size_t want = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    const long got_a = a.read_block(buffer, want), got_b = b.read_block(other, want);
    if (got_a < 0 || got_b < 0) {
      *why = Seen::kNotRead;
      return -1;
    }
    if (static_cast<std::size_t>(got_a) != want || static_cast<std::size_t>(got_b) != want) {
      *why = Seen::kChanged;
      return -1;
    }
    same = std::memcmp(buffer, other, want) == 0;
    left -= want;
  }
  if (!a.is(first_state) || !b.is(second_state)) {
    *why = Seen::kChanged;
    return -1;
  }
  return same;
}

}  // namespace splitmaker
