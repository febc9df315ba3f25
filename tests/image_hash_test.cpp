// The bounds of the decoding, on pictures written here byte by byte: the
// largest allowed is decoded and the next is not; a JPEG's scans and a PNG's
// ancillary chunks cannot make a small file cost minutes; a stop ends a
// decoding. Every picture is of one gray (all its coefficients zero), so a
// picture that decodes is hashed, and one that does not is "not decodable".
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "image_hash.h"

namespace splitmaker {
namespace {

std::string be16(std::uint32_t v) {
  return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}
std::string be32(std::uint32_t v) {
  return be16(v >> 16) + be16(v & 0xffff);
}

// ---- JPEG, one gray component, Huffman tables of one code each

void jpeg_marker(std::string* out, int marker, const std::string& payload) {
  *out += '\xff';
  *out += static_cast<char>(marker);
  *out += be16(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}

// Entropy-coded bits, with the 0xff bytes stuffed.
class Bits {
 public:
  void put(std::uint32_t value, int count) {
    while (count--) {
      byte_ = static_cast<std::uint8_t>(byte_ << 1 | (value >> count & 1));
      if (++filled_ == 8) emit();
    }
  }
  void zeros(std::uint64_t count) {
    while (count && filled_) put(0, 1), --count;
    out_.append(count / 8, '\0');
    put(0, static_cast<int>(count % 8));
  }
  std::string take() {
    while (filled_) put(1, 1);
    return std::move(out_);
  }

 private:
  void emit() {
    out_ += static_cast<char>(byte_);
    if (byte_ == 0xff) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  std::uint8_t byte_ = 0;
  int filled_ = 0;
};

std::string jpeg_head(bool progressive, std::uint32_t width, std::uint32_t height, int ac_symbol) {
  std::string out = "\xff\xd8";
  jpeg_marker(&out, 0xdb, std::string(1, '\0') + std::string(64, '\x01'));
  jpeg_marker(
      &out, progressive ? 0xc2 : 0xc0,
      std::string("\x08") + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
  auto one_code = [](int table_class, int symbol) {
    std::string counts(16, '\0');
    counts[0] = 1;  // one code of one bit
    return std::string(1, static_cast<char>(table_class << 4)) + counts +
           std::string(1, static_cast<char>(symbol));
  };
  jpeg_marker(&out, 0xc4, one_code(0, 0));  // DC: no difference
  jpeg_marker(&out, 0xc4, one_code(1, ac_symbol));
  return out;
}

std::string sos(int ss, int se) {
  return std::string("\x01\x01\x00", 3) + static_cast<char>(ss) + static_cast<char>(se) +
         std::string(1, '\0');
}

std::uint64_t blocks_of(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
}

// A baseline JPEG: each block a DC of no difference and an end of block.
std::string baseline_jpeg(std::uint32_t width, std::uint32_t height) {
  std::string out = jpeg_head(false, width, height, 0x00);
  jpeg_marker(&out, 0xda, sos(0, 63));
  Bits bits;
  bits.zeros(2 * blocks_of(width, height));
  return out + bits.take() + "\xff\xd9";
}

// A progressive JPEG: its DC scan, then `ac_scans` scans of all the AC
// coefficients, each of a few bytes: runs of 32767 empty blocks.
std::string progressive_jpeg(std::uint32_t width, std::uint32_t height, int ac_scans) {
  std::string out = jpeg_head(true, width, height, 0xe0);
  jpeg_marker(&out, 0xda, sos(0, 0));
  Bits dc;
  dc.zeros(blocks_of(width, height));
  out += dc.take();
  Bits runs;
  for (std::uint64_t left = blocks_of(width, height); left > 0;
       left -= std::min<std::uint64_t>(left, 32767)) {
    runs.put(0, 1);
    runs.put(0x3fff, 14);
  }
  const std::string scan = runs.take();
  for (int i = 0; i < ac_scans; ++i) {
    jpeg_marker(&out, 0xda, sos(1, 63));
    out += scan;
  }
  return out + "\xff\xd9";
}

// ---- PNG, 8-bit gray, every byte zero

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body +
         be32(static_cast<std::uint32_t>(crc));
}

std::string deflated(std::size_t zero_bytes) {
  const std::string raw(zero_bytes, '\0');
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9),
      Z_OK);
  out.resize(size);
  return out;
}

// The bytes of the filtered rows: for an interlaced picture, those of each
// of Adam7's passes that has pixels.
std::size_t png_raw_size(std::uint32_t width, std::uint32_t height, bool interlaced) {
  if (!interlaced) return std::size_t{height} * (1 + width);
  static const int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::size_t size = 0;
  for (const auto& p : kPass) {
    const std::size_t cols =
        width > static_cast<std::uint32_t>(p[0]) ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const std::size_t rows =
        height > static_cast<std::uint32_t>(p[1]) ? (height - p[1] + p[3] - 1) / p[3] : 0;
    if (cols) size += rows * (1 + cols);
  }
  return size;
}

std::string png(std::uint32_t width, std::uint32_t height, bool interlaced,
                const std::string& before_data = std::string()) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x00\x00\x00", 4) +
                               std::string(1, interlaced ? 1 : 0));
  out += before_data;
  out += png_chunk("IDAT", deflated(png_raw_size(width, height, interlaced)));
  return out + png_chunk("IEND", "");
}

ImageKind kind_of(const std::string& bytes, const std::atomic<bool>* stop = nullptr) {
  return hash_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), stop).kind;
}

TEST(DecodingBounds, TheLargestAllowedIsDecodedAndTheNextIsNot) {
  const std::uint32_t side = 1u << 14;  // side * side == kMaxPixels
  static_assert(kMaxPixels == std::uint64_t{1} << 28, "the side above");
  static_assert(kMaxWholePixels == std::uint64_t{1} << 24, "the side below");
  const struct {
    const char* what;
    std::string bytes;
    ImageKind kind;
  } rows[] = {
      {"a JPEG of exactly kMaxPixels", baseline_jpeg(side, side), ImageKind::kHashed},
      {"a JPEG of one row more", baseline_jpeg(side, side + 1), ImageKind::kNotDecodable},
      {"an interlaced PNG of exactly kMaxWholePixels", png(4096, 4096, true), ImageKind::kHashed},
      {"an interlaced PNG of one column more", png(4097, 4096, true), ImageKind::kNotDecodable},
      {"a PNG of that size, not interlaced", png(4097, 4096, false), ImageKind::kHashed},
  };
  for (const auto& row : rows) EXPECT_EQ(kind_of(row.bytes), row.kind) << row.what;
}

TEST(DecodingBounds, AJpegsScansAreBounded) {
  const struct {
    const char* what;
    std::string bytes;
    ImageKind kind;
  } rows[] = {
      {"a progressive JPEG of ten scans", progressive_jpeg(640, 480, 9), ImageKind::kHashed},
      {"as many scans as allowed", progressive_jpeg(64, 64, kMaxJpegScans - 1), ImageKind::kHashed},
      {"one scan more", progressive_jpeg(64, 64, kMaxJpegScans), ImageKind::kNotDecodable},
      // 8192 x 8192 in 201 scans of 1 Mi blocks: a file of 150 kB whose
      // scans cover 201 Mi blocks.
      {"scans that cover too many blocks", progressive_jpeg(8192, 8192, 200),
       ImageKind::kNotDecodable},
  };
  for (const auto& row : rows) EXPECT_EQ(kind_of(row.bytes), row.kind) << row.what;
}

TEST(DecodingBounds, APngsAncillaryChunksAreNeverInflatedAndBounded) {
  // Each zTXt inflates to just under the bound on a chunk's memory.
  const std::string inflating =
      png_chunk("zTXt", std::string("Comment\0\0", 9) + deflated((8u << 20) - 4096));
  const std::string text = png_chunk("tEXt", std::string("Comment\0a", 9));
  const std::string unknown = png_chunk("zzZz", "whatever");
  auto times = [](const std::string& chunk, std::uint32_t n) {
    std::string out;
    for (std::uint32_t i = 0; i < n; ++i) out += chunk;
    return out;
  };
  const struct {
    const char* what;
    std::string bytes;
    ImageKind kind;
  } rows[] = {
      {"400 chunks that each inflate to 8 MiB", png(300, 200, false, times(inflating, 400)),
       ImageKind::kHashed},
      {"as many text chunks as allowed", png(300, 200, false, times(text, kMaxPngChunks)),
       ImageKind::kHashed},
      {"one more", png(300, 200, false, times(text, kMaxPngChunks) + unknown),
       ImageKind::kNotDecodable},
      {"unknown chunks past the bound", png(300, 200, true, times(unknown, kMaxPngChunks + 1)),
       ImageKind::kNotDecodable},
  };
  for (const auto& row : rows) EXPECT_EQ(kind_of(row.bytes), row.kind) << row.what;
}

TEST(DecodingBounds, AStopEndsADecoding) {
  const std::string pictures[] = {baseline_jpeg(640, 480), progressive_jpeg(640, 480, 9),
                                  png(640, 480, false), png(640, 480, true)};
  std::atomic<bool> stop{false};
  for (const std::string& bytes : pictures) EXPECT_EQ(kind_of(bytes, &stop), ImageKind::kHashed);
  stop = true;
  for (const std::string& bytes : pictures)
    EXPECT_EQ(kind_of(bytes, &stop), ImageKind::kNotDecodable);
}

}  // namespace
}  // namespace splitmaker
