// The perceptual hash of an image file's bytes: what stays the same when a
// picture is re-encoded, resized or made brighter.
//
// The picture is decoded in gray at the smallest size of at least 32 x 32
// pixels its format can give cheaply (a JPEG through libjpeg's DCT scaling,
// which leaves most of the decoding out), averaged down to 32 x 32, and
// transformed by a two-dimensional DCT; the hash has a bit for each of the
// 8 x 8 lowest frequencies, set where the coefficient lies above their
// median (of coefficients equal at the median, the lower frequencies'). So
// the 64 bits have 32 set, and two hashes differ in an even number of bits.
// The same thumbnail gives the picture's signature (picture_signature.h):
// what the near join matches, mirrored, turned and cropped.
#ifndef SPLITMAKER_IMAGE_HASH_H
#define SPLITMAKER_IMAGE_HASH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "picture_signature.h"

namespace splitmaker {

enum class ImageKind : std::uint8_t {
  kUnknown,       // not looked at (a scan for exact duplicates only)
  kHashed,        // decoded, with a hash and a signature
  kNotDecodable,  // no JPEG, PNG or WebP, or one that does not decode
};

struct ImageHash {
  ImageKind kind = ImageKind::kUnknown;
  std::uint64_t hash = 0;                             // the whole picture's, as it is
  std::shared_ptr<const PictureSignature> signature;  // of a hashed picture
};

// Whether this build decodes images at all: a build without libjpeg and
// libpng has none of this, and says so.
bool images_decodable();

// The hash of a JPEG or PNG held in memory. Memory stays bounded whatever
// size the file claims: rows are decoded one at a time and averaged as they
// come; a picture that cannot be read so (an interlaced PNG larger than
// kMaxWholePixels) is not decodable. Time stays bounded too: by the bounds
// below on scans and chunks, and by `stop`, looked at once a row and once a
// scan: a decoding it stops is not decodable. Throws only bad_alloc.
ImageHash hash_image(const unsigned char* data, std::size_t size,
                     const std::atomic<bool>* stop = nullptr);

// An interlaced PNG is decoded whole: up to this many pixels.
constexpr std::uint64_t kMaxWholePixels = std::uint64_t{1} << 24;
// No picture of more pixels is decoded (256 million, 16384 x 16384): a file
// of a few kilobytes can claim billions of pixels of one color, and
// decoding them would take minutes, if not memory.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
// A JPEG's scans each read the coefficients of their components' blocks:
// a file of a few hundred kilobytes can hold thousands of scans over a
// picture of millions of blocks. No JPEG of more scans, or whose scans
// together cover more blocks, is decoded: 128 Mi is four times what the
// common ten-scan progressive picture of kMaxPixels in 4:2:0 covers.
constexpr int kMaxJpegScans = 500;
constexpr std::uint64_t kMaxJpegScanBlocks = std::uint64_t{1} << 27;
// A PNG's ancillary chunks (text, profiles, and any unknown kind) are
// never inflated; a PNG of more of them is not decodable.
constexpr std::uint32_t kMaxPngChunks = 1000;

// What decoding a picture holds besides its file's bytes, from the file's
// first bytes `head`: a JPEG that is read in several scans keeps all its
// coefficients (128 bytes a block), an interlaced PNG its whole picture;
// anything else a few rows. 0 where the head says nothing of it.
std::uint64_t decoding_memory(const unsigned char* head, std::size_t size);

// The gray 32 x 32 picture the hash is taken of, row by row (for the
// tests); empty when the bytes do not decode.
std::vector<double> gray_thumbnail(const unsigned char* data, std::size_t size,
                                   const std::atomic<bool>* stop = nullptr);

// The hash and signature of a 32 x 32 gray picture. Throws only bad_alloc.
ImageHash hash_thumbnail(const double* gray);

// The number of bits in which two hashes differ.
inline int hash_distance(std::uint64_t a, std::uint64_t b) {
  return __builtin_popcountll(a ^ b);
}

}  // namespace splitmaker

#endif
