// The scan for duplicates among the files of one directory, in stages: stat
// every file; hash the bytes of files whose size another file shares (and,
// looking for near duplicates, the pictures); compare the bytes of files of
// equal hash, so that no hash collision ever joins two files (the exact
// join); then join pictures whose hashes lie close (the near join). The
// scan runs in native threads that touch no interpreter object.
#ifndef SPLITMAKER_DUPLICATE_SCAN_H
#define SPLITMAKER_DUPLICATE_SCAN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "image_hash.h"
#include "near_duplicates.h"
#include "thread_pool.h"

namespace splitmaker {

// The hash of a file's bytes and the state of the file it was taken of: a
// hash is used again only for a file whose state is the same.
struct KnownHash {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  std::uint64_t ino = 0;
  std::uint64_t hash = 0;
  // Whether `hash` is the hash of the bytes: a file too large to decode,
  // whose size no other file shared, is never read, and has none.
  bool has_hash = true;
  // The picture's hash, where a scan for near duplicates took it.
  ImageHash image;
};
// Known hashes by file name.
using KnownHashes = std::unordered_map<std::string, KnownHash>;

// What a scan finds: the one result type of the scans, the split's and
// find_duplicates' alike.
struct ScanResult {
  // Each cluster: the places, among the names scanned, of files with the
  // same bytes (or near pictures), in increasing order; the clusters in the
  // order of their first places.
  std::vector<std::vector<std::uint32_t>> clusters;
  std::size_t empty = 0;     // zero-byte files, which never join
  std::size_t not_read = 0;  // no regular file (a link, a pipe, a device), or not readable
  std::size_t changed = 0;   // changed while read: never joined on stale bytes
  // A scan for near duplicates: files that did not decode; the places in
  // clusters that have a byte-identical copy in theirs (the others joined by
  // looks); what the near join found.
  std::size_t not_decodable = 0, joined_exactly = 0;
  NearJoin near;
  // The hashes worth keeping, by place: those taken or used again, of files
  // that did not change in the clock tick the scan began in or later (such a
  // file could change again without a new time).
  std::vector<std::pair<std::uint32_t, KnownHash>> learned;
  std::size_t hashed = 0;  // files read to hash them
  std::size_t reused = 0;  // hashes that `known` gave
  // The seconds each stage took, and the pairs compared.
  double seconds[4] = {0, 0, 0, 0};
  std::size_t compared = 0;
};

// A scan as it goes: its result, and how far it is, for a progress line.
struct DuplicateScan : ScanResult {
  // The stage (kStating, kHashing, kComparing), and its tasks done out of
  // all.
  enum Stage { kStarting, kStating, kHashing, kComparing };
  std::atomic<int> stage{kStarting};
  std::atomic<std::size_t> done{0}, total{0};
  double stage_started = 0;
};

using ScanEnd = WorkEnd;

// Scans the files `names` of the directory `dir_fd` with up to `jobs`
// threads (the caller's among them). Every file is opened through the
// directory, never through a link or blocking on a pipe. A file whose state
// is that of its entry in `known` (may be null) is not read to hash it; its
// bytes are read only to compare them with a file of the same hash. Returns
// kStopped soon after `stop` is set.
//
// With a `max_distance` of 0 or more the scan looks for near duplicates
// too: every file up to kMaxDecodedFile is read and its picture hashed, and
// pictures whose hashes lie within max_distance bits join, besides the
// byte-identical files. A larger file is never decoded, and is read for
// its bytes only where another file shares its size.
ScanEnd scan_duplicates(int dir_fd, const std::vector<std::string>& names, unsigned jobs,
                        const std::atomic<bool>& stop, const KnownHashes* known,
                        DuplicateScan* scan, int max_distance = -1);

// The records of the files `names`, each hashed by its bytes
// and its picture, on up to `jobs` threads (for hash_images): `recorded[i]`
// says whether file i has one in `records[i]`. A file over kMaxDecodedFile
// is not read: its record has no hash of its bytes (which only another
// file of its size would need) and its picture is not decodable. None is
// made of a file that
// is no regular file, cannot be read or changed while it was, or changed in
// the clock tick the hashing began in or later (its record could lie).
// File i is names[i] of the directory dir_fds[i]: the files of many
// directories share the threads.
ScanEnd hash_files(const std::vector<int>& dir_fds, const std::vector<std::string>& names,
                   unsigned jobs, const std::atomic<bool>& stop, std::vector<char>* recorded,
                   std::vector<KnownHash>* records, DuplicateScan* progress);

// A file larger than this is hashed by its bytes only, never decoded.
constexpr std::uint64_t kMaxDecodedFile = std::uint64_t{256} << 20;

}  // namespace splitmaker

#endif
