// The entries of a directory as getdents64 gives them, read into a buffer
// the caller owns: no allocation, so that a run that fails for want of
// memory can still clean up, and no directory stream to keep.
#ifndef SPLITMAKER_DIRECTORY_ENTRIES_H
#define SPLITMAKER_DIRECTORY_ENTRIES_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace splitmaker {

// The kernel's directory entry: the name, ended by a null, follows the
// fixed part.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t next;
  unsigned short size;
  unsigned char type;
};
constexpr std::size_t kEntryNameAt = offsetof(DirectoryEntry, type) + 1;

// Calls visit(name, size, type) for every entry of the `got` bytes that one
// getdents64 call wrote into `buffer`, but "." and "..", `type` being the
// entry's DT_ type (DT_UNKNOWN where the file system does not say); visit
// returns false to stop. False when it stopped.
template <class Visit>
bool for_each_typed_entry_in(const char* buffer, long got, Visit visit) {
  for (long at = 0; at < got;) {
    const char* record = buffer + at;
    unsigned short record_size;
    std::memcpy(&record_size, record + offsetof(DirectoryEntry, size), sizeof record_size);
    at += record_size;
    const char* name = record + kEntryNameAt;
    const std::size_t size = std::strlen(name);
    if (name[0] == '.' && (size == 1 || (size == 2 && name[1] == '.'))) continue;
    const auto type = static_cast<unsigned char>(record[offsetof(DirectoryEntry, type)]);
    if (!visit(name, size, type)) return false;
  }
  return true;
}

// The same without the type: visit(name, size).
template <class Visit>
bool for_each_entry_in(const char* buffer, long got, Visit visit) {
  return for_each_typed_entry_in(
      buffer, got,
      [&](const char* name, std::size_t size, unsigned char) { return visit(name, size); });
}

// The same for every entry of the open directory `fd`, read from its
// current offset to its end. Returns false with errno when a read fails.
template <class Visit>
bool for_each_directory_entry(int fd, char* buffer, std::size_t buffer_size, Visit visit) {
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, buffer_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0 || !for_each_entry_in(buffer, got, visit)) return true;
  }
}

// The same for the directory `dir_fd` refers to, read through a descriptor
// of its own (the caller's offset is left alone) with a buffer on the stack.
// 1 when done; 0 when a read fails, -1 when the directory cannot be opened,
// each with errno.
template <class Visit>
int for_each_entry_of(int dir_fd, Visit visit) {
  const int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return -1;
  alignas(DirectoryEntry) char buffer[8192];
  const bool read = for_each_directory_entry(scan_fd, buffer, sizeof buffer, visit);
  const int error = errno;
  close(scan_fd);
  errno = error;
  return read ? 1 : 0;
}

}  // namespace splitmaker

#endif
