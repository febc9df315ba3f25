// The hash cache's reader on any bytes, from a file as a run reads it, a
// line at a time: it gives the same records as the whole text parsed at
// once, a cache over its size bound gives none, and what it gives is
// written back as the same records.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "hash_cache.h"

using splitmaker::KnownHashes;

namespace {

bool same(const KnownHashes& a, const KnownHashes& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    auto found = b.find(entry.first);
    if (found == b.end()) return false;
    const auto &x = entry.second, &y = found->second;
    if (x.size != y.size || x.mtime_ns != y.mtime_ns || x.ctime_ns != y.ctime_ns ||
        x.ino != y.ino || x.hash != y.hash || x.has_hash != y.has_hash ||
        x.image.kind != y.image.kind || x.image.hash != y.image.hash)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KnownHashes parsed;
  const bool is_cache = splitmaker::parse_known_hashes(text, &parsed);
  if (!is_cache && !parsed.empty()) std::abort();

  const int fd = memfd_create("cache", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  KnownHashes read;
  if (splitmaker::read_known_hashes_from(fd, size, &read) != is_cache || !same(read, parsed))
    std::abort();
  // One byte under its size: the bound refuses it whole.
  if (size > 0) {
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
    if (splitmaker::read_known_hashes_from(fd, size - 1, &read) || !read.empty()) std::abort();
  }
  close(fd);

  if (is_cache) {
    std::string again = splitmaker::hashes_header();
    for (const auto& entry : parsed)
      splitmaker::append_hash_line(entry.first, entry.second, &again);
    KnownHashes reparsed;
    if (!splitmaker::parse_known_hashes(again, &reparsed)) std::abort();
    // A first version's record reads as one whose picture is not known.
    if (!same(reparsed, parsed)) std::abort();
  }
  return 0;
}
