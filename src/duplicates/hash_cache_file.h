// Writing the cache of hashes (see hash_cache.h) to an open file of the
// output directory, and where it may be written: the one writer that the
// split and write_hashes share.
#ifndef SPLITMAKER_HASH_CACHE_FILE_H
#define SPLITMAKER_HASH_CACHE_FILE_H

#include <cstddef>
#include <functional>
#include <string>

#include "hash_cache.h"
#include "ref.h"

namespace splitmaker {

// Whether the cache's place in the directory `dir_fd` is free or holds a
// regular file: something else there (a directory, a link, a pipe) is no
// file of the tool's, and is left as it is.
bool cache_place_is_free(int dir_fd);

// Writes the header and `count` records, record(i, &name, &hash) giving the
// i-th (false with the exception set on failure), a megabyte or so at a
// time with `file`'s write method.
bool write_hash_cache(
    PyObject* file, std::size_t count,
    const std::function<bool(std::size_t, std::string*, const KnownHash**)>& record);

}  // namespace splitmaker

#endif
