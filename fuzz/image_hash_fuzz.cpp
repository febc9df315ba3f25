// A picture's decoding and hash on any bytes: a JPEG's, or a PNG's, each
// fuzzer giving its own format's signature to every input, so that the
// mutations reach its decoder rather than the dispatch. Whatever the bytes,
// the hash is one of the four kinds, and a hashed picture's hash has the
// median's 32 bits set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef FUZZED_FORMAT_JPEG
  static const std::uint8_t kSignature[] = {0xff, 0xd8, 0xff};
#else
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
#endif
  std::vector<std::uint8_t> bytes;
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
    bytes.assign(kSignature, kSignature + sizeof kSignature);
  bytes.insert(bytes.end(), data, data + size);
  const splitmaker::ImageHash hash = splitmaker::hash_image(bytes.data(), bytes.size());
  switch (hash.kind) {
    case splitmaker::ImageKind::kHashed:
      if (__builtin_popcountll(hash.hash) != 32) std::abort();
      break;
    case splitmaker::ImageKind::kFlat:
    case splitmaker::ImageKind::kNotDecodable:
      if (hash.hash != 0) std::abort();
      break;
    case splitmaker::ImageKind::kUnknown:
      std::abort();
  }
  return 0;
}
