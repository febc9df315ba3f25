// The cache of the hashes a duplicate scan took, kept in the output
// directory as ".splitmaker-hashes" and replaced with the split: a header
// line with the version, then a file a line, its name in hex, its size,
// modification and change times in ns, inode, the hash of its bytes ("-"
// for a file too large to decode that was never read), and
// what a scan for near duplicates found of its picture: its signature in hex
// (picture_signature.h), "none" (not decodable) or "-" (not looked at).
#ifndef SPLITMAKER_HASH_CACHE_H
#define SPLITMAKER_HASH_CACHE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "duplicate_scan.h"

namespace splitmaker {

// The known hashes of the cache in the directory `dir_fd`, for a directory
// of `describable` files. A cache that is not the runner's own regular
// file, not of this version, not whole in its form, or larger than the
// records of that many files can be (or of more than eight records a file),
// gives none; a failure to read it too.
// Throws only bad_alloc.
void read_known_hashes(int dir_fd, std::size_t describable, KnownHashes* known);

// The same of an open file, up to `size_limit` bytes and `max_records`
// records: true with the records, false (and none) otherwise.
bool read_known_hashes_from(int fd, std::uint64_t size_limit, KnownHashes* known,
                            std::size_t max_records = SIZE_MAX);

// A record's line is at most this long: a name of 255 bytes in hex, five
// numbers and a picture's signature in hex.
constexpr std::size_t kMaxCacheLine = 4096;

// The first line of a cache, and one line of it.
std::string hashes_header();
void append_hash_line(const std::string& name, const KnownHash& hash, std::string* text);

// Parses a cache's text; false (and nothing in `known`) when it is no
// cache of this version.
bool parse_known_hashes(const std::string& text, KnownHashes* known);

}  // namespace splitmaker

#endif
