// A picture's decoding and hash on any bytes: a JPEG's, a PNG's or a
// WebP's, each fuzzer giving its own format's signature to every input, so that the
// mutations reach its decoder rather than the dispatch. Whatever the bytes,
// the hash is one of the four kinds, and a hashed picture's hash has the
// median's 32 bits set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef FUZZED_FORMAT_JPEG
  static const std::uint8_t kSignature[] = {0xff, 0xd8, 0xff};
#elif defined(FUZZED_FORMAT_WEBP)
#else
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
#endif
  std::vector<std::uint8_t> bytes;
#ifdef FUZZED_FORMAT_WEBP
  // RIFF, the size that follows, WEBP.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0) {
    const std::uint32_t follows = static_cast<std::uint32_t>(size + 4);
    const std::uint8_t head[12] = {'R',
                                   'I',
                                   'F',
                                   'F',
                                   static_cast<std::uint8_t>(follows),
                                   static_cast<std::uint8_t>(follows >> 8),
                                   static_cast<std::uint8_t>(follows >> 16),
                                   static_cast<std::uint8_t>(follows >> 24),
                                   'W',
                                   'E',
                                   'B',
                                   'P'};
    bytes.assign(head, head + 12);
  }
#else
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
    bytes.assign(kSignature, kSignature + sizeof kSignature);
#endif
  bytes.insert(bytes.end(), data, data + size);
  const splitmaker::ImageHash hash = splitmaker::hash_image(bytes.data(), bytes.size());
  switch (hash.kind) {
    case splitmaker::ImageKind::kHashed: {
      // 32 bits set, and a signature that reads back as itself.
      if (__builtin_popcountll(hash.hash) != 32 || !hash.signature) std::abort();
      const std::string written = splitmaker::signature_bytes(*hash.signature);
      splitmaker::PictureSignature read;
      if (!splitmaker::signature_from_bytes(reinterpret_cast<const unsigned char*>(written.data()),
                                            written.size(), &read) ||
          splitmaker::signature_bytes(read) != written)
        std::abort();
      break;
    }
    case splitmaker::ImageKind::kNotDecodable:
      if (hash.hash != 0) std::abort();
      break;
    case splitmaker::ImageKind::kUnknown:
      std::abort();
  }
  return 0;
}
