// The exact-duplicate scan: stat every file, hash the files whose size
// another file shares, compare the bytes of files whose hash another file
// shares. Each stage is a list of independent tasks that the threads take
// in turn from one counter.
#include "exact_duplicates.h"

#include "byte_hash.h"

#include "near_duplicates.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace splitmaker {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 18;

// What the stat saw of a file: a file whose identity, size or times differ
// when it is read has changed meanwhile.
struct FileState {
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

enum class Seen : std::uint8_t { kUsable, kEmpty, kNotRead, kChanged };

FileState state_of(const struct stat& st) {
  FileState s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool same_state(const struct stat& st, const FileState& s) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == s.size &&
         st.st_dev == s.dev && st.st_ino == s.ino && st.st_mtim.tv_sec == s.mtime.tv_sec &&
         st.st_mtim.tv_nsec == s.mtime.tv_nsec && st.st_ctim.tv_sec == s.ctime.tv_sec &&
         st.st_ctim.tv_nsec == s.ctime.tv_nsec;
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

double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Starts a stage; the stage before it ends, and its time is noted.
void begin_stage(DuplicateScan* scan, DuplicateScan::Stage stage, std::size_t total) {
  const double now = now_seconds();
  const int previous = scan->stage.load();
  if (previous != DuplicateScan::kStarting) scan->seconds[previous] += now - scan->stage_started;
  scan->stage_started = now;
  scan->done = 0;
  scan->total = total;
  scan->stage = stage;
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

// Runs task(i, buffer) for i in [0, count) on up to `jobs` threads, each
// with a buffer of its own, counting those done in `done`; stops taking
// tasks once `stop` or a failed allocation says so. False on a failed
// allocation.
template <class Task>
bool run_tasks(std::size_t count, unsigned jobs, const std::atomic<bool>& stop, Task task,
               std::atomic<std::size_t>* done = nullptr) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  // Short tasks in chunks, long ones (reading files) one by one, so that
  // the threads end together; at most a sixteenth of a thread's share.
  const std::size_t chunk =
      std::max<std::size_t>(1, std::min<std::size_t>(64, count / (16 * std::max(1u, jobs))));
  auto worker = [&]() {
    try {
      std::unique_ptr<char[]> buffer(new char[2 * kBlock]);
      // Tasks are taken a few at a time: a task may be as short as one
      // stat, and threads that took them one by one would wait on the
      // counter's cache line more than they work.
      for (;;) {
        const std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= count) break;
        const std::size_t end = std::min(count, first + chunk);
        for (std::size_t i = first; i < end; ++i) {
          if (stop.load(std::memory_order_relaxed) || out_of_memory.load()) return;
          task(i, buffer.get());
        }
        if (done) done->fetch_add(end - first, std::memory_order_relaxed);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min<std::size_t>(jobs, count);
  try {
    threads.reserve(wanted);
    for (std::size_t j = 1; j < wanted; ++j) threads.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones there are do the work.
  } catch (const std::bad_alloc&) {
  }
  worker();
  for (std::thread& t : threads) t.join();
  return !out_of_memory.load();
}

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

// The hash of a file's bytes, or a reason it has none; with `image`, also
// the hash of its picture, from the same bytes: the file is read whole (up
// to kMaxDecodedFile) and decoded once it is known not to have changed.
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

// Union-find over places, joined by rank.
class Joins {
 public:
  explicit Joins(std::size_t n) : parent_(n), rank_(n, 0) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
  }
  std::uint32_t root(std::uint32_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    if (rank_[a] < rank_[b]) std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b]) ++rank_[a];
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint8_t> rank_;
};

// Whether two files hold the same bytes: 1 yes, 0 no; or a reason the
// second (or the first) cannot say so.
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

// Joins the pictures whose hashes lie within max_distance bits, and the
// byte-identical files the scan found: the clusters become those of both.
// False when stopped.
bool join_near(const std::vector<ImageHash>& images, const std::vector<Seen>& seen,
               int max_distance, unsigned jobs, const std::atomic<bool>& stop,
               DuplicateScan* scan) {
  const std::size_t n = seen.size();
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> places;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i] != Seen::kUsable) continue;
    if (images[i].kind == ImageKind::kNotDecodable) ++scan->not_decodable;
    if (images[i].kind == ImageKind::kFlat) ++scan->flat;
    if (images[i].kind != ImageKind::kHashed) continue;
    hashes.push_back(images[i].hash);
    places.push_back(static_cast<std::uint32_t>(i));
  }
  NearSearch search;
  const std::vector<std::uint32_t> near = near_clusters(hashes, max_distance, jobs, stop, &search);
  if (stop) return false;
  scan->near_candidates = search.candidates;
  Joins joins(n);
  for (const auto& cluster : scan->clusters) {
    scan->joined_exactly += cluster.size();
    for (std::uint32_t place : cluster) joins.join(cluster.front(), place);
  }
  for (std::size_t i = 0; i < near.size(); ++i) joins.join(places[near[i]], places[i]);
  // Each root's members, in increasing order; the clusters of two or more.
  std::vector<std::uint32_t> root_of(n);
  std::vector<std::uint32_t> size_of(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) ++size_of[root_of[i] = joins.root(i)];
  std::vector<std::int64_t> cluster_of(n, -1);
  std::vector<std::vector<std::uint32_t>> clusters;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t root = root_of[i];
    if (size_of[root] < 2) continue;
    if (cluster_of[root] < 0) {
      cluster_of[root] = static_cast<std::int64_t>(clusters.size());
      clusters.emplace_back();
      clusters.back().reserve(size_of[root]);
    }
    clusters[static_cast<std::size_t>(cluster_of[root])].push_back(i);
  }
  scan->clusters.swap(clusters);
  return true;
}

}  // namespace

ScanEnd hash_files(int dir_fd, const std::vector<std::string>& names, unsigned jobs,
                   const std::atomic<bool>& stop, std::vector<char>* recorded,
                   std::vector<KnownHash>* records, DuplicateScan* progress) {
  struct timespec began {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &began) != 0) began = {};
  const std::uint64_t began_ns = ns_of(began);
  try {
    const std::size_t n = names.size();
    recorded->assign(n, 0);
    records->assign(n, KnownHash());
    begin_stage(progress, DuplicateScan::kHashing, n);
    if (!run_tasks(
            n, jobs, stop,
            [&](std::size_t i, char* buffer) {
              struct stat st;
              if (fstatat(dir_fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                  !S_ISREG(st.st_mode))
                return;
              const FileState state = state_of(st);
              KnownHash record = key_of(state);
              if (ns_of(state.mtime) >= began_ns || ns_of(state.ctime) >= began_ns) return;
              if (state.size > kMaxDecodedFile) {
                record.has_hash = false;
                record.image.kind = ImageKind::kNotDecodable;
              } else if (hash_file(dir_fd, names[i], state, stop, buffer, &record.hash,
                                   &record.image) != Seen::kUsable) {
                return;
              }
              (*records)[i] = record;
              (*recorded)[i] = 1;
            },
            &progress->done))
      return ScanEnd::kOutOfMemory;
    begin_stage(progress, DuplicateScan::kStarting, 0);
    return stop ? ScanEnd::kStopped : ScanEnd::kDone;
  } catch (const std::bad_alloc&) {
    return ScanEnd::kOutOfMemory;
  }
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

ScanEnd scan_exact_duplicates(int dir_fd, const std::vector<std::string>& names, unsigned jobs,
                              const std::atomic<bool>& stop, const KnownHashes* known,
                              DuplicateScan* scan, int max_distance) {
  const bool near = max_distance >= 0;
  // The clock of the files' times: a file changed in this tick or later may
  // change again without a new time, and its hash is not kept.
  // Without that clock (began stays 0) no hash is kept.
  struct timespec began {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &began) != 0) began = {};
  try {
    const std::size_t n = names.size();
    std::vector<FileState> states(n);
    std::vector<Seen> seen(n, Seen::kNotRead);
    // The known hash of each file whose state is the one it was taken of,
    // looked up beside the stat, on the threads.
    std::vector<std::uint64_t> hashes(n);
    std::vector<ImageHash> images(near ? n : 0);
    // What a known record gives of a file: the hash of its bytes, and (for
    // near duplicates) its picture's.
    std::vector<char> hash_known(n, 0), image_known(near ? n : 0, 0);
    begin_stage(scan, DuplicateScan::kStating, n);
    if (!run_tasks(
            n, jobs, stop,
            [&](std::size_t i, char*) {
              struct stat st;
              if (fstatat(dir_fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                seen[i] = errno == ENOENT ? Seen::kChanged : Seen::kNotRead;
              } else if (!S_ISREG(st.st_mode)) {
                seen[i] = Seen::kNotRead;
              } else {
                states[i] = state_of(st);
                seen[i] = st.st_size == 0 ? Seen::kEmpty : Seen::kUsable;
                if (known && seen[i] == Seen::kUsable) {
                  auto found = known->find(names[i]);
                  if (found != known->end() && same_key(found->second, states[i])) {
                    if (found->second.has_hash) {
                      hashes[i] = found->second.hash;
                      hash_known[i] = 1;
                    }
                    if (near && found->second.image.kind != ImageKind::kUnknown) {
                      images[i] = found->second.image;
                      image_known[i] = 1;
                    }
                  }
                }
              }
            },
            &scan->done))
      return ScanEnd::kOutOfMemory;
    if (stop) return ScanEnd::kStopped;

    // Files whose size another file shares, in runs of equal size.
    std::vector<std::uint32_t> by_size;
    for (std::size_t i = 0; i < n; ++i)
      if (seen[i] == Seen::kUsable) by_size.push_back(static_cast<std::uint32_t>(i));
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::uint32_t a, std::uint32_t b) {
      return states[a].size < states[b].size;
    });
    std::vector<std::uint32_t> candidates;
    for (std::size_t at = 0; at < by_size.size();) {
      std::size_t end = at + 1;
      while (end < by_size.size() && states[by_size[end]].size == states[by_size[at]].size) ++end;
      if (end - at > 1)
        candidates.insert(candidates.end(), by_size.begin() + at, by_size.begin() + end);
      at = end;
    }
    std::vector<std::uint32_t>().swap(by_size);

    // A known hash stands for a file of the same state; the others are read
    // for their bytes where another file shares their size, and, for near
    // duplicates, for their picture where it may be decoded (its bytes are
    // hashed on the way). A larger file of a size of its own is never read.
    std::vector<char> shares_size(n, 0);
    for (std::uint32_t i : candidates) shares_size[i] = 1;
    std::vector<std::uint32_t> to_read;
    std::vector<char> hashed_now(n, 0);
    std::size_t used_known = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (seen[i] != Seen::kUsable) continue;
      const bool decodable = states[i].size <= kMaxDecodedFile;
      const bool for_bytes = shares_size[i] && !hash_known[i];
      const bool for_picture = near && decodable && !image_known[i];
      if (for_bytes || for_picture) {
        to_read.push_back(i);
        hashed_now[i] = 1;
      } else if (hash_known[i] || (near && image_known[i])) {
        ++used_known;
      }
      if (near && !decodable) {
        images[i].kind = ImageKind::kNotDecodable;
        images[i].hash = 0;
      }
    }
    begin_stage(scan, DuplicateScan::kHashing, to_read.size());
    if (!run_tasks(
            to_read.size(), jobs, stop,
            [&](std::size_t c, char* buffer) {
              const std::uint32_t i = to_read[c];
              const bool for_picture = near && states[i].size <= kMaxDecodedFile && !image_known[i];
              seen[i] = hash_file(dir_fd, names[i], states[i], stop, buffer, &hashes[i],
                                  for_picture ? &images[i] : nullptr);
            },
            &scan->done))
      return ScanEnd::kOutOfMemory;
    if (stop) return ScanEnd::kStopped;
    scan->hashed = to_read.size();
    scan->reused = used_known;
    std::vector<std::uint32_t>().swap(to_read);

    // Runs of equal size and hash, in the order of their places.
    std::vector<std::uint32_t> hashed;
    for (std::uint32_t i : candidates)
      if (seen[i] == Seen::kUsable) hashed.push_back(i);
    std::vector<std::uint32_t>().swap(candidates);
    std::sort(hashed.begin(), hashed.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (states[a].size != states[b].size) return states[a].size < states[b].size;
      if (hashes[a] != hashes[b]) return hashes[a] < hashes[b];
      return a < b;
    });
    std::vector<std::vector<std::uint32_t>> runs;
    for (std::size_t at = 0; at < hashed.size();) {
      std::size_t end = at + 1;
      while (end < hashed.size() && states[hashed[end]].size == states[hashed[at]].size &&
             hashes[hashed[end]] == hashes[hashed[at]])
        ++end;
      if (end - at > 1) runs.emplace_back(hashed.begin() + at, hashed.begin() + end);
      at = end;
    }
    std::vector<std::uint32_t>().swap(hashed);

    // Each run: every file compared with the run's first; the equal ones
    // form its cluster, the others a run of their own (a hash collision),
    // compared in the next pass.
    while (!runs.empty()) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      for (const auto& run : runs)
        for (std::size_t m = 1; m < run.size(); ++m) pairs.emplace_back(run[0], run[m]);
      std::vector<signed char> equal(pairs.size(), 0);
      begin_stage(scan, DuplicateScan::kComparing, pairs.size());
      scan->compared += pairs.size();
      if (!run_tasks(
              pairs.size(), jobs, stop,
              [&](std::size_t p, char* buffer) {
                const std::uint32_t a = pairs[p].first, b = pairs[p].second;
                Seen why = Seen::kUsable;
                const int same = compare_files(dir_fd, names[a], states[a], names[b], states[b],
                                               stop, buffer, &why);
                equal[p] = static_cast<signed char>(same);
                if (same < 0) seen[b] = why;
              },
              &scan->done))
        return ScanEnd::kOutOfMemory;
      if (stop) return ScanEnd::kStopped;
      std::vector<std::vector<std::uint32_t>> next;
      std::size_t p = 0;
      for (const auto& run : runs) {
        std::vector<std::uint32_t> cluster{run[0]}, rest;
        for (std::size_t m = 1; m < run.size(); ++m, ++p) {
          if (equal[p] > 0)
            cluster.push_back(run[m]);
          else if (equal[p] == 0)
            rest.push_back(run[m]);
        }
        if (cluster.size() > 1) scan->clusters.push_back(std::move(cluster));
        if (rest.size() > 1) next.push_back(std::move(rest));
      }
      runs.swap(next);
    }
    if (near && !join_near(images, seen, max_distance, jobs, stop, scan)) return ScanEnd::kStopped;
    begin_stage(scan, DuplicateScan::kStarting, 0);
    // What is worth keeping: the hashes of this scan and the known ones of
    // files still as they were (none found changed while compared), of
    // files older than the scan's tick.
    const std::uint64_t began_ns = ns_of(began);
    std::size_t with_hash = 0;
    for (std::uint32_t i = 0; i < n; ++i)
      with_hash += hash_known[i] || hashed_now[i] || (near && image_known[i]);
    scan->learned.reserve(with_hash);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (seen[i] != Seen::kUsable || ns_of(states[i].ctime) >= began_ns ||
          ns_of(states[i].mtime) >= began_ns)
        continue;
      // A hash taken now, or known (also of a file no other shares the
      // size of now); for near duplicates, a picture's, or a large file's
      // word that it is none, with no hash of its bytes.
      const bool large_unread = near && states[i].size > kMaxDecodedFile && !hashed_now[i];
      if (!hash_known[i] && !hashed_now[i] && !(near && image_known[i]) && !large_unread) continue;
      KnownHash entry = key_of(states[i]);
      entry.hash = hashes[i];
      entry.has_hash = hash_known[i] || hashed_now[i];
      if (near) {
        entry.image = images[i];
      } else {
        // What an earlier scan for near duplicates knew of the picture.
        if (known) {
          auto found = known->find(names[i]);
          if (found != known->end() && same_key(found->second, states[i]))
            entry.image = found->second.image;
        }
      }
      scan->learned.emplace_back(i, entry);
    }
    std::sort(scan->clusters.begin(), scan->clusters.end());
    for (Seen s : seen) {
      if (s == Seen::kEmpty) ++scan->empty;
      if (s == Seen::kNotRead) ++scan->not_read;
      if (s == Seen::kChanged) ++scan->changed;
    }
    return ScanEnd::kDone;
  } catch (const std::bad_alloc&) {
    return ScanEnd::kOutOfMemory;
  }
}

}  // namespace splitmaker
