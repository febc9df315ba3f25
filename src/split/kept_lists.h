// The reading of a kept split's lists: one entry a line, read a piece at a
// time through the output directory. Touches no interpreter object: it runs
// on the thread that reads ahead, and stands alone for the fuzzer.
#ifndef SPLITMAKER_KEPT_LISTS_H
#define SPLITMAKER_KEPT_LISTS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace splitmaker {

constexpr std::size_t kMaxStem = 0x7fff;

// The entries of a list's text: one a line, with a carriage return before a
// line feed and blank lines tolerated. Calls `take(data, size)` for each.
template <class Take>
void for_each_entry(const char* text, std::size_t size, Take take) {
  for (std::size_t at = 0; at < size;) {
    const void* found = std::memchr(text + at, '\n', size - at);
    std::size_t end = found ? static_cast<const char*>(found) - text : size;
    std::size_t stop = end;
    if (stop > at && text[stop - 1] == '\r') --stop;
    if (stop > at) take(text + at, stop - at);
    at = end + 1;
  }
}

// What reading one list came to.
enum class ReadEnd : std::uint8_t {
  kRead,
  kMissing,
  kFailed,
  kNotRegular,
  kLongLine,
  kNoMemory,
  kStopped
};

// Reads one list through the output directory a piece at a time, calling
// `piece(text, size)` with the whole lines of each (the bytes are reused
// after it; false stops the reading). Only what the caller keeps of a list
// stays in memory, whatever its size. Only a regular file is read: a pipe or
// a device may never end. A line longer than any stem ends it with
// kLongLine. Touches no interpreter object: it runs on the thread that
// reads ahead.
template <class Piece>
ReadEnd read_list(int dir_fd, const char* name, std::vector<char>* buffer, int* error,
                  Piece piece) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return errno == ENOENT ? ReadEnd::kMissing : ReadEnd::kFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    close(fd);
    return ReadEnd::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return ReadEnd::kNotRegular;
  }
  // A piece, after the unfinished line the previous one ended with (at most
  // a stem and its carriage return).
  constexpr std::size_t kPiece = 1 << 19;
  buffer->resize(kPiece + kMaxStem + 2);
  char* const text = buffer->data();
  std::size_t held = 0;
  ReadEnd end = ReadEnd::kRead;
  for (ssize_t n; (n = read(fd, text + held, kPiece)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      end = ReadEnd::kFailed;
      break;
    }
    held += static_cast<std::size_t>(n);
    const char* last = static_cast<const char*>(memrchr(text, '\n', held));
    const std::size_t whole = last ? last - text + 1 : 0;
    if (!piece(text, whole)) {
      end = ReadEnd::kStopped;
      break;
    }
    held -= whole;
    if (held > kMaxStem + 1) {
      end = ReadEnd::kLongLine;
      break;
    }
    std::memmove(text, text + whole, held);
  }
  close(fd);
  if (end == ReadEnd::kRead && !piece(text, held)) end = ReadEnd::kStopped;
  return end;
}

}  // namespace splitmaker

#endif
