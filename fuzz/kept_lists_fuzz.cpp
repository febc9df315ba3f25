// The kept lists' reader on any bytes, from a file as a run reads it, a
// piece at a time: what it reads whole are the lines of the text, without
// carriage return or line feed, in order, none empty; it ends as too long
// only where a line is longer than a stem and its carriage return.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kept_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The lines as the format has them.
  std::vector<std::string> want;
  bool too_long = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t stop = end;
    if (stop > at && text[stop - 1] == '\r') --stop;
    if (end - at > splitmaker::kMaxStem + 1) too_long = true;
    if (stop > at) want.push_back(text.substr(at, stop - at));
    at = end + 1;
  }

  const int fd = memfd_create("list", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer;
  std::vector<std::string> got;
  int error = 0;
  const auto end = splitmaker::read_list(
      AT_FDCWD, path.c_str(), &buffer, &error, [&](const char* piece, std::size_t n) {
        splitmaker::for_each_entry(piece, n,
                                   [&](const char* p, std::size_t m) { got.emplace_back(p, m); });
        return true;
      });
  close(fd);
  if (end == splitmaker::ReadEnd::kRead) {
    if (got != want) std::abort();
  } else if (end == splitmaker::ReadEnd::kLongLine) {
    if (!too_long) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
