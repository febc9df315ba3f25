// Exact duplicates among the files of one directory: byte-identical files,
// found by size, then a content hash among files of equal size, then a
// comparison of the bytes of files of equal hash, so that no hash collision
// ever joins two files. The scan runs in native threads that touch no
// interpreter object.
#ifndef SPLITMAKER_EXACT_DUPLICATES_H
#define SPLITMAKER_EXACT_DUPLICATES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace splitmaker {

struct DuplicateScan {
  // Each cluster: the places, among the names scanned, of files with the
  // same bytes, in increasing order; the clusters in the order of their
  // first places.
  std::vector<std::vector<std::uint32_t>> clusters;
  std::size_t empty = 0;     // zero-byte files, which never join
  std::size_t not_read = 0;  // no regular file (a link, a pipe, a device), or not readable
  std::size_t changed = 0;   // changed while read: never joined on stale bytes
};

enum class ScanEnd { kDone, kStopped, kOutOfMemory };

// Scans the files `names` of the directory `dir_fd` with up to `jobs`
// threads (the caller's among them). Every file is opened through the
// directory, never through a link or blocking on a pipe. Returns kStopped
// soon after `stop` is set.
ScanEnd scan_exact_duplicates(int dir_fd, const std::vector<std::string>& names, unsigned jobs,
                              const std::atomic<bool>& stop, DuplicateScan* scan);

// The threads a process may use: its CPU affinity, at least 1.
unsigned usable_cpus();

}  // namespace splitmaker

#endif
