// The hash of bytes: XXH3, inlined from xxhash's header, for the run's own
// tables (keys, stems) and the contents of files alike.
#ifndef SPLITMAKER_BYTE_HASH_H
#define SPLITMAKER_BYTE_HASH_H

#include <cstddef>
#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace splitmaker {

inline std::uint64_t hash_bytes(const void* p, std::size_t n) {
  return XXH3_64bits(p, n);
}

}  // namespace splitmaker

#endif
