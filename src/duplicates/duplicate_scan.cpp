// The scan for duplicates, stage by stage: each stage is a list of
// independent tasks that the pool's threads take in turn.
#include "duplicate_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "file_reading.h"
#include "near_duplicates.h"
#include "thread_pool.h"

namespace splitmaker {

namespace {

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

// Runs task(i, buffer) for i in [0, count) on up to `jobs` threads, each
// with a buffer of its own, counting those done in `done`; stops taking
// tasks once `stop` says so. False on a failed allocation.
template <class Task>
bool run_tasks(std::size_t count, unsigned jobs, const std::atomic<bool>& stop, Task task,
               std::atomic<std::size_t>* done = nullptr) {
  // Short tasks in chunks, long ones (reading files) one by one, so that
  // the threads end together; at most a sixteenth of a thread's share.
  // Tasks are taken a few at a time: a task may be as short as one stat,
  // and threads that took them one by one would wait on the counter's
  // cache line more than they work.
  const std::size_t chunk =
      std::max<std::size_t>(1, std::min<std::size_t>(64, count / (16 * std::max(1u, jobs))));
  std::vector<std::unique_ptr<char[]>> buffers(std::max(1u, jobs));
  return in_threads(count, jobs, chunk, &stop,
                    [&](std::size_t first, std::size_t end, unsigned worker) {
                      std::unique_ptr<char[]>& buffer = buffers[worker];
                      if (!buffer) buffer.reset(new char[2 * kBlock]);
                      for (std::size_t i = first; i < end; ++i) {
                        if (stop.load(std::memory_order_relaxed)) return;
                        task(i, buffer.get());
                      }
                      if (done) done->fetch_add(end - first, std::memory_order_relaxed);
                    });
}

// One scan's state, by place among the names: what the stat saw, what a
// known record gave, and what the stages found.
class Scan {
 public:
  Scan(int dir_fd, const std::vector<std::string>& names, unsigned jobs,
       const std::atomic<bool>& stop, const KnownHashes* known, DuplicateScan* out,
       int max_distance)
      : dir_fd_(dir_fd),
        names_(names),
        jobs_(jobs),
        stop_(stop),
        known_(known),
        out_(out),
        near_(max_distance >= 0),
        max_distance_(max_distance),
        n_(names.size()) {}

  ScanEnd run() {
    // The clock of the files' times: a file changed in this tick or later
    // may change again without a new time, and its hash is not kept.
    // Without that clock (began stays 0) no hash is kept.
    struct timespec began {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &began) != 0) began = {};
    ScanEnd end = stat_files();
    if (end != ScanEnd::kDone) return end;
    std::vector<std::uint32_t> candidates = sharing_size();
    if ((end = hash_what_is_needed(candidates)) != ScanEnd::kDone) return end;
    if ((end = join_exact(std::move(candidates))) != ScanEnd::kDone) return end;
    if (near_ && !join_near_pictures()) return ScanEnd::kStopped;
    begin_stage(out_, DuplicateScan::kStarting, 0);
    keep_learned(ns_of(began));
    std::sort(out_->clusters.begin(), out_->clusters.end());
    for (Seen s : seen_) {
      if (s == Seen::kEmpty) ++out_->empty;
      if (s == Seen::kNotRead) ++out_->not_read;
      if (s == Seen::kChanged) ++out_->changed;
    }
    return ScanEnd::kDone;
  }

 private:
  const KnownHash* known_record(std::size_t i) const {
    if (!known_) return nullptr;
    auto found = known_->find(names_[i]);
    return found != known_->end() && same_key(found->second, states_[i]) ? &found->second : nullptr;
  }

  // Every file's state, and what a known record of the same state gives of
  // it: the hash of its bytes and (for near duplicates) its picture's.
  ScanEnd stat_files() {
    states_.resize(n_);
    seen_.assign(n_, Seen::kNotRead);
    hashes_.assign(n_, 0);
    images_.resize(near_ ? n_ : 0);
    hash_known_.assign(n_, 0);
    image_known_.assign(near_ ? n_ : 0, 0);
    begin_stage(out_, DuplicateScan::kStating, n_);
    const bool all = run_tasks(
        n_, jobs_, stop_,
        [&](std::size_t i, char*) {
          struct stat st;
          if (fstatat(dir_fd_, names_[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            seen_[i] = errno == ENOENT ? Seen::kChanged : Seen::kNotRead;
            return;
          }
          if (!S_ISREG(st.st_mode)) return;
          states_[i] = state_of(st);
          seen_[i] = st.st_size == 0 ? Seen::kEmpty : Seen::kUsable;
          const KnownHash* known = seen_[i] == Seen::kUsable ? known_record(i) : nullptr;
          if (!known) return;
          if (known->has_hash) {
            hashes_[i] = known->hash;
            hash_known_[i] = 1;
          }
          if (near_ && known->image.kind != ImageKind::kUnknown) {
            images_[i] = known->image;
            image_known_[i] = 1;
          }
        },
        &out_->done);
    if (!all) return ScanEnd::kOutOfMemory;
    return stop_ ? ScanEnd::kStopped : ScanEnd::kDone;
  }

  // The files whose size another file shares, in runs of equal size.
  std::vector<std::uint32_t> sharing_size() const {
    std::vector<std::uint32_t> by_size;
    for (std::size_t i = 0; i < n_; ++i)
      if (seen_[i] == Seen::kUsable) by_size.push_back(static_cast<std::uint32_t>(i));
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::uint32_t a, std::uint32_t b) {
      return states_[a].size < states_[b].size;
    });
    std::vector<std::uint32_t> candidates;
    for (std::size_t at = 0; at < by_size.size();) {
      std::size_t end = at + 1;
      while (end < by_size.size() && states_[by_size[end]].size == states_[by_size[at]].size) ++end;
      if (end - at > 1)
        candidates.insert(candidates.end(), by_size.begin() + at, by_size.begin() + end);
      at = end;
    }
    return candidates;
  }

  bool wants_picture(std::uint32_t i) const {
    return near_ && states_[i].size <= kMaxDecodedFile && !image_known_[i];
  }

  // A known hash stands for a file of the same state; the others are read
  // for their bytes where another file shares their size, and, for near
  // duplicates, for their picture where it may be decoded (its bytes are
  // hashed on the way). A larger file of a size of its own is never read.
  ScanEnd hash_what_is_needed(const std::vector<std::uint32_t>& candidates) {
    std::vector<char> shares_size(n_, 0);
    for (std::uint32_t i : candidates) shares_size[i] = 1;
    std::vector<std::uint32_t> to_read;
    hashed_now_.assign(n_, 0);
    std::size_t used_known = 0;
    for (std::uint32_t i = 0; i < n_; ++i) {
      if (seen_[i] != Seen::kUsable) continue;
      const bool for_bytes = shares_size[i] && !hash_known_[i];
      if (for_bytes || wants_picture(i)) {
        to_read.push_back(i);
        hashed_now_[i] = 1;
      } else if (hash_known_[i] || (near_ && image_known_[i])) {
        ++used_known;
      }
      if (near_ && states_[i].size > kMaxDecodedFile) {
        images_[i].kind = ImageKind::kNotDecodable;
        images_[i].hash = 0;
      }
    }
    begin_stage(out_, DuplicateScan::kHashing, to_read.size());
    const bool all = run_tasks(
        to_read.size(), jobs_, stop_,
        [&](std::size_t c, char* buffer) {
          const std::uint32_t i = to_read[c];
          seen_[i] = hash_file(dir_fd_, names_[i], states_[i], stop_, buffer, &hashes_[i],
                               wants_picture(i) ? &images_[i] : nullptr);
        },
        &out_->done);
    if (!all) return ScanEnd::kOutOfMemory;
    if (stop_) return ScanEnd::kStopped;
    out_->hashed = to_read.size();
    out_->reused = used_known;
    return ScanEnd::kDone;
  }

  // The exact join: runs of equal size and hash, in the order of their
  // places; in each run every file is compared with the run's first, the
  // equal ones form its cluster, the others a run of their own (a hash
  // collision), compared in the next pass.
  ScanEnd join_exact(std::vector<std::uint32_t> candidates) {
    std::vector<std::uint32_t> hashed;
    for (std::uint32_t i : candidates)
      if (seen_[i] == Seen::kUsable) hashed.push_back(i);
    std::vector<std::uint32_t>().swap(candidates);
    std::sort(hashed.begin(), hashed.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (states_[a].size != states_[b].size) return states_[a].size < states_[b].size;
      if (hashes_[a] != hashes_[b]) return hashes_[a] < hashes_[b];
      return a < b;
    });
    std::vector<std::vector<std::uint32_t>> runs;
    for (std::size_t at = 0; at < hashed.size();) {
      std::size_t end = at + 1;
      while (end < hashed.size() && states_[hashed[end]].size == states_[hashed[at]].size &&
             hashes_[hashed[end]] == hashes_[hashed[at]])
        ++end;
      if (end - at > 1) runs.emplace_back(hashed.begin() + at, hashed.begin() + end);
      at = end;
    }
    std::vector<std::uint32_t>().swap(hashed);
    while (!runs.empty()) {
      const ScanEnd end = compare_runs(&runs);
      if (end != ScanEnd::kDone) return end;
    }
    return ScanEnd::kDone;
  }

  // One pass of the exact join: the clusters of `runs`, and in their place
  // the runs left to compare.
  ScanEnd compare_runs(std::vector<std::vector<std::uint32_t>>* runs) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& run : *runs)
      for (std::size_t m = 1; m < run.size(); ++m) pairs.emplace_back(run[0], run[m]);
    std::vector<signed char> equal(pairs.size(), 0);
    begin_stage(out_, DuplicateScan::kComparing, pairs.size());
    out_->compared += pairs.size();
    const bool all = run_tasks(
        pairs.size(), jobs_, stop_,
        [&](std::size_t p, char* buffer) {
          const std::uint32_t a = pairs[p].first, b = pairs[p].second;
          Seen why = Seen::kUsable;
          const int same = compare_files(dir_fd_, names_[a], states_[a], names_[b], states_[b],
                                         stop_, buffer, &why);
          equal[p] = static_cast<signed char>(same);
          if (same < 0) seen_[b] = why;
        },
        &out_->done);
    if (!all) return ScanEnd::kOutOfMemory;
    if (stop_) return ScanEnd::kStopped;
    std::vector<std::vector<std::uint32_t>> next;
    std::size_t p = 0;
    for (const auto& run : *runs) {
      std::vector<std::uint32_t> cluster{run[0]}, rest;
      for (std::size_t m = 1; m < run.size(); ++m, ++p) {
        if (equal[p] > 0)
          cluster.push_back(run[m]);
        else if (equal[p] == 0)
          rest.push_back(run[m]);
      }
      if (cluster.size() > 1) out_->clusters.push_back(std::move(cluster));
      if (rest.size() > 1) next.push_back(std::move(rest));
    }
    runs->swap(next);
    return ScanEnd::kDone;
  }

  // The near join: the hashed pictures whose hashes lie within the
  // distance join the clusters of the exact join. False when stopped.
  bool join_near_pictures() {
    std::vector<const PictureSignature*> pictures;
    std::vector<std::uint32_t> places;
    for (std::size_t i = 0; i < n_; ++i) {
      if (seen_[i] != Seen::kUsable) continue;
      if (images_[i].kind == ImageKind::kNotDecodable) ++out_->not_decodable;
      if (images_[i].kind != ImageKind::kHashed || !images_[i].signature) continue;
      pictures.push_back(images_[i].signature.get());
      places.push_back(static_cast<std::uint32_t>(i));
    }
    for (const auto& cluster : out_->clusters) out_->joined_exactly += cluster.size();
    return join_near(n_, pictures, places, max_distance_, jobs_, stop_, &out_->clusters,
                     &out_->near);
  }

  // What is worth keeping: the hashes of this scan and the known ones of
  // files still as they were (none found changed while compared), of files
  // older than the scan's tick.
  void keep_learned(std::uint64_t began_ns) {
    std::size_t with_hash = 0;
    for (std::uint32_t i = 0; i < n_; ++i)
      with_hash += hash_known_[i] || hashed_now_[i] || (near_ && image_known_[i]);
    out_->learned.reserve(with_hash);
    for (std::uint32_t i = 0; i < n_; ++i) {
      if (seen_[i] != Seen::kUsable || ns_of(states_[i].ctime) >= began_ns ||
          ns_of(states_[i].mtime) >= began_ns)
        continue;
      // A hash taken now, or known (also of a file no other shares the
      // size of now); for near duplicates, a picture's, or a large file's
      // word that it is none, with no hash of its bytes.
      const bool large_unread = near_ && states_[i].size > kMaxDecodedFile && !hashed_now_[i];
      if (!hash_known_[i] && !hashed_now_[i] && !(near_ && image_known_[i]) && !large_unread)
        continue;
      KnownHash entry = key_of(states_[i]);
      entry.hash = hashes_[i];
      entry.has_hash = hash_known_[i] || hashed_now_[i];
      if (near_) {
        entry.image = images_[i];
      } else if (const KnownHash* known = known_record(i)) {
        // What an earlier scan for near duplicates knew of the picture.
        entry.image = known->image;
      }
      out_->learned.emplace_back(i, entry);
    }
  }

  const int dir_fd_;
  const std::vector<std::string>& names_;
  const unsigned jobs_;
  const std::atomic<bool>& stop_;
  const KnownHashes* const known_;
  DuplicateScan* const out_;
  const bool near_;
  const int max_distance_;
  const std::size_t n_;
  std::vector<FileState> states_;
  std::vector<Seen> seen_;
  std::vector<std::uint64_t> hashes_;
  std::vector<ImageHash> images_;
  std::vector<char> hash_known_, image_known_, hashed_now_;
};

}  // namespace

ScanEnd scan_duplicates(int dir_fd, const std::vector<std::string>& names, unsigned jobs,
                        const std::atomic<bool>& stop, const KnownHashes* known,
                        DuplicateScan* scan, int max_distance) {
  try {
    return Scan(dir_fd, names, jobs, stop, known, scan, max_distance).run();
  } catch (const std::bad_alloc&) {
    return ScanEnd::kOutOfMemory;
  }
}

ScanEnd hash_files(const std::vector<int>& dir_fds, const std::vector<std::string>& names,
                   unsigned jobs, const std::atomic<bool>& stop, std::vector<char>* recorded,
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
              const int dir_fd = dir_fds[i];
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

}  // namespace splitmaker
