// The cache of hashes written through the interpreter's file object.
#include "hash_cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "module_globals.h"
#include "output_names.h"

namespace splitmaker {

// The link check reads the entry itself, not its target, and the writer streams the cache's text
// in chunks to a Python write method, leaving opening, closing and committing the file to its
// caller.
bool cache_place_is_free(int dir_fd) {
  struct stat st;
  return fstatat(dir_fd, kOutputNames[kHashesFile], &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         S_ISREG(st.st_mode);
}

bool write_hash_cache(
    PyObject* file, std::size_t count,
    const std::function<bool(std::size_t, std::string*, const KnownHash**)>& record) {
  std::string text = hashes_header();
  std::string name;
  for (std::size_t at = 0;; ++at) {
    // Tested before a record is appended, so a chunk passes 2^20 bytes by less than one line; at
    // the end the rest goes out, and a count of 0 still writes the header.
    if (text.size() >= (1u << 20) || at == count) {
      Ref chunk(compat::text_from_size(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!chunk || !call_attr(file, k.write, chunk.get())) return false;
      text.clear();
    }
    if (at == count) return true;
    const KnownHash* hash = nullptr;
    if (!record(at, &name, &hash)) return false;
    append_hash_line(name, *hash, &text);
  }
}

}  // namespace splitmaker
