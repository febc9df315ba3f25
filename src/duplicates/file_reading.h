// Reading the files of a scan through their directory: what a stat saw of
// a file, the hash of its bytes (and of its picture), and the comparison of
// two files' bytes, each of which says when the file changed meanwhile. A
// file is opened through the directory, never through a link or blocking
// on a pipe.
#ifndef SPLITMAKER_FILE_READING_H
#define SPLITMAKER_FILE_READING_H

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "duplicate_scan.h"

namespace splitmaker {

// A thread reads with a buffer of two blocks.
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

FileState state_of(const struct stat& st);
std::uint64_t ns_of(const struct timespec& t);
// The state a known hash is kept with, and whether a known hash was kept
// with this one.
KnownHash key_of(const FileState& s);
bool same_key(const KnownHash& known, const FileState& s);

// The hash of a file's bytes, or a reason it has none; with `image`, also
// the hash of its picture, from the same bytes: the file is read whole (up
// to kMaxDecodedFile, within the memory budget the threads share) and
// decoded once it is known not to have changed.
Seen hash_file(int dir_fd, const std::string& name, const FileState& s,
               const std::atomic<bool>& stop, char* buffer, std::uint64_t* hash, ImageHash* image);

// Whether two files hold the same bytes: 1 yes, 0 no; or -1 and in `why` a
// reason the second (or the first) cannot say so.
int compare_files(int dir_fd, const std::string& first, const FileState& first_state,
                  const std::string& second, const FileState& second_state,
                  const std::atomic<bool>& stop, char* buffer, Seen* why);

}  // namespace splitmaker

#endif
