// Decoding in gray, averaging down to 32 x 32, and the DCT hash. libjpeg
// and libpng report a failure by longjmp out of the decoding (libwebp
// returns a status): the functions
// that call setjmp hold nothing with a destructor, and what they allocate
// comes from the library's own pools, which its destroy call frees.
#include "image_hash.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#ifndef SPLITMAKER_NO_IMAGES
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#ifndef SPLITMAKER_NO_WEBP
#include <webp/decode.h>
#include <webp/demux.h>
#endif
#endif

namespace splitmaker {

namespace {

constexpr int kSide = 32;  // the thumbnail's side

#ifndef SPLITMAKER_NO_IMAGES

// Sums of the source pixels over each of the thumbnail's cells, each pixel
// weighted by the part of it that lies in the cell (a box filter of exact
// areas, so that the same picture at another size averages to nearly the
// same cells). Plain data: it may be left by a longjmp.
struct Thumbnail {
  double sum[kSide * kSide];
  double weight[kSide * kSide];
  std::uint32_t width, height;
};

void start(Thumbnail* t, std::uint32_t width, std::uint32_t height) {
  std::memset(t->sum, 0, sizeof t->sum);
  std::memset(t->weight, 0, sizeof t->weight);
  t->width = width;
  t->height = height;
}

// Calls take(cell, part) for each cell along an axis of `size` pixels that
// pixel `at` overlaps, with the part of the cell's side it covers.
template <class Take>
inline void for_each_cell(std::uint32_t at, std::uint32_t size, Take take) {
  const double scale = static_cast<double>(kSide) / size;
  const double from = at * scale, to = (at + 1) * scale;
  for (int cell = static_cast<int>(from); cell < kSide && cell < to; ++cell) {
    const double part = std::min<double>(cell + 1, to) - std::max<double>(cell, from);
    if (part > 0) take(cell, part);
  }
}

// One row of gray values, one byte a pixel: first the row's sum over each
// cell's columns (whole pixels added as integers, the two at the cell's
// edges by the part of them inside it), then that sum into each cell of the
// rows the row overlaps. A cell's parts along a row add up to its side.
void add_gray_row(Thumbnail* t, std::uint32_t y, const unsigned char* row) {
  double cells[kSide];
  const double pixels_per_cell = static_cast<double>(t->width) / kSide;
  for (int cx = 0; cx < kSide; ++cx) {
    const double left = cx * pixels_per_cell, right = (cx + 1) * pixels_per_cell;
    std::uint32_t first = static_cast<std::uint32_t>(left);
    std::uint32_t end = std::min(t->width, static_cast<std::uint32_t>(std::ceil(right)));
    if (first >= end) first = end - 1;
    if (end - first == 1) {
      cells[cx] = (right - left) * row[first];
      continue;
    }
    std::uint32_t whole = 0;
    for (std::uint32_t x = first + 1; x + 1 < end; ++x) whole += row[x];
    cells[cx] = (first + 1 - left) * row[first] + whole + (right - (end - 1)) * row[end - 1];
  }
  const double scale = 1.0 / pixels_per_cell;
  for_each_cell(y, t->height, [&](int cy, double ry) {
    double* sum = t->sum + cy * kSide;
    double* weight = t->weight + cy * kSide;
    for (int cx = 0; cx < kSide; ++cx) {
      sum[cx] += ry * scale * cells[cx];
      weight[cx] += ry;
    }
  });
}

// A row of RGB pixels, three bytes a pixel, in gray by the weights of
// JPEG's luma, so that a PNG of a JPEG looks as the JPEG does.
void add_rgb_row(Thumbnail* t, std::uint32_t y, const unsigned char* row, unsigned char* gray) {
  for (std::uint32_t x = 0; x < t->width; ++x) {
    const unsigned char* p = row + 3 * x;
    gray[x] = static_cast<unsigned char>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] + 0.5);
  }
  add_gray_row(t, y, gray);
}

bool finish(const Thumbnail& t, std::vector<double>* gray) {
  gray->assign(kSide * kSide, 0.0);
  for (int i = 0; i < kSide * kSide; ++i) {
    if (t.weight[i] <= 0) return false;
    (*gray)[i] = t.sum[i] / t.weight[i];
  }
  return true;
}

// ---- JPEG

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fails(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

// Warnings of corrupt data are let pass, as viewers let them pass, but for
// a file that ends early: what would be decoded of it is made up.
void jpeg_warns(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fails(info);
}

void jpeg_says_nothing(j_common_ptr) {}

// The decoder's progress, looked at once an iMCU row of every scan and of
// the output: the work a file's scans make the decoder do is bounded, and a
// stop asked for is honoured there.
struct JpegProgress {
  jpeg_progress_mgr manager;
  const std::atomic<bool>* stop;
  int scan = 0;              // the last scan counted
  std::uint64_t blocks = 0;  // the blocks of every scan so far
};

void jpeg_looks_at_progress(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
  if (progress->stop && progress->stop->load(std::memory_order_relaxed)) jpeg_fails(common);
  if (common->is_decompressor && info->input_scan_number != progress->scan &&
      info->comps_in_scan > 0) {
    progress->scan = info->input_scan_number;
    if (progress->scan > kMaxJpegScans) jpeg_fails(common);
    for (int c = 0; c < info->comps_in_scan; ++c) {
      const jpeg_component_info* component = info->cur_comp_info[c];
      progress->blocks +=
          static_cast<std::uint64_t>(component->width_in_blocks) * component->height_in_blocks;
    }
    if (progress->blocks > kMaxJpegScanBlocks) jpeg_fails(common);
  }
}

// The smallest scale 1/8, 1/4, 1/2 or 1 at which both sides stay at least
// kSide pixels.
unsigned jpeg_scale(JDIMENSION width, JDIMENSION height) {
  for (unsigned denominator = 8; denominator > 1; denominator /= 2)
    if ((width + denominator - 1) / denominator >= kSide &&
        (height + denominator - 1) / denominator >= kSide)
      return denominator;
  return 1;
}

bool decode_jpeg(const unsigned char* data, std::size_t size, const std::atomic<bool>* stop,
                 Thumbnail* t) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fails;
  failure.manager.emit_message = jpeg_warns;
  failure.manager.output_message = jpeg_says_nothing;
  JpegProgress progress;
  progress.manager.progress_monitor = jpeg_looks_at_progress;
  progress.stop = stop;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.progress = &progress.manager;
  // A progressive picture keeps its coefficients whole: a bound on them.
  info.mem->max_memory_to_use = 256L << 20;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      static_cast<std::uint64_t>(info.image_width) * info.image_height > kMaxPixels)
    jpeg_fails(reinterpret_cast<j_common_ptr>(&info));
  info.out_color_space = JCS_GRAYSCALE;
  info.scale_num = 1;
  info.scale_denom = jpeg_scale(info.image_width, info.image_height);
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  if (info.output_components != 1) jpeg_fails(reinterpret_cast<j_common_ptr>(&info));
  start(t, info.output_width, info.output_height);
  JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                              info.output_width, 1);
  while (info.output_scanline < info.output_height) {
    const JDIMENSION y = info.output_scanline;
    if (stop && stop->load(std::memory_order_relaxed))
      jpeg_fails(reinterpret_cast<j_common_ptr>(&info));
    if (jpeg_read_scanlines(&info, rows, 1) != 1) jpeg_fails(reinterpret_cast<j_common_ptr>(&info));
    add_gray_row(t, y, rows[0]);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- PNG

struct PngSource {
  const unsigned char* data;
  std::size_t size, at;
};

void png_reads(png_structp png, png_bytep into, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->at) png_error(png, "the file ends early");
  std::memcpy(into, source->data + source->at, count);
  source->at += count;
}

void png_fails(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void png_warns(png_structp, png_const_charp) {}

// The ancillary chunks that change nothing of the gray picture decoded here
// (no gamma or background is applied): never inflated nor stored, only
// counted. tRNS stays, as the palette's expansion reads it.
constexpr png_byte kIgnoredChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0"
    "pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0"
    "tIME\0zTXt\0";

// Every ignored or unknown chunk comes here, uninflated: past
// kMaxPngChunks of them the file is not decodable.
int png_counts_chunk(png_structp png, png_unknown_chunkp) {
  auto* seen = static_cast<std::uint32_t*>(png_get_user_chunk_ptr(png));
  if (++*seen > kMaxPngChunks) png_error(png, "too many chunks");
  return 1;  // handled: nothing is kept of it
}

// What the decoding holds, freed on the way out, whichever way it leaves.
struct PngHeld {
  png_structp png = nullptr;
  png_infop info = nullptr;
  unsigned char* pixels = nullptr;  // a row, or the whole picture
  unsigned char* gray = nullptr;
  png_bytep* rows = nullptr;
};

void release(PngHeld* held) {
  if (held->png) {
    png_free(held->png, held->pixels);
    png_free(held->png, held->gray);
    png_free(held->png, held->rows);
  }
  png_destroy_read_struct(&held->png, held->info ? &held->info : nullptr, nullptr);
}

bool decode_png_held(const unsigned char* data, std::size_t size, const std::atomic<bool>* stop,
                     Thumbnail* t, PngHeld* held) {
  PngSource source{data, size, 0};
  std::uint32_t chunks_seen = 0;
  held->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fails, png_warns);
  if (!held->png) throw std::bad_alloc();
  held->info = png_create_info_struct(held->png);
  if (!held->info) throw std::bad_alloc();
  if (setjmp(png_jmpbuf(held->png))) return false;
  png_set_read_fn(held->png, &source, png_reads);
  // No side is read past this, and no chunk larger than this is held: the
  // claims of a file cannot make it allocate more.
  png_set_user_limits(held->png, 1u << 18, 1u << 18);
  png_set_chunk_malloc_max(held->png, 8u << 20);
  png_set_chunk_cache_max(held->png, kMaxPngChunks);
  png_set_keep_unknown_chunks(held->png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(held->png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                              static_cast<int>(sizeof kIgnoredChunks / 5));
  png_set_read_user_chunk_fn(held->png, &chunks_seen, png_counts_chunk);
#if defined(PNG_IGNORE_ADLER32) && defined(PNG_SET_OPTION_SUPPORTED)
  // The chunks' own CRCs, which libpng checks, cover the compressed data:
  // the stream's Adler-32 is not computed again.
  png_set_option(held->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(held->png, held->info);
  const png_uint_32 width = png_get_image_width(held->png, held->info);
  const png_uint_32 height = png_get_image_height(held->png, held->info);
  const int color = png_get_color_type(held->png, held->info);
  if (static_cast<std::uint64_t>(width) * height > kMaxPixels) return false;
  png_set_strip_16(held->png);
  png_set_strip_alpha(held->png);
  png_set_packing(held->png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(held->png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_expand_gray_1_2_4_to_8(held->png);
  const int passes = png_set_interlace_handling(held->png);
  png_read_update_info(held->png, held->info);
  const int channels = png_get_channels(held->png, held->info);
  if ((channels != 1 && channels != 3) || png_get_bit_depth(held->png, held->info) != 8)
    return false;
  start(t, width, height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
  held->gray = static_cast<unsigned char*>(png_malloc(held->png, width));
  if (passes == 1) {
    held->pixels = static_cast<unsigned char*>(png_malloc(held->png, row_bytes));
    for (png_uint_32 y = 0; y < height; ++y) {
      if (stop && stop->load(std::memory_order_relaxed)) return false;
      png_read_row(held->png, held->pixels, nullptr);
      if (channels == 1)
        add_gray_row(t, y, held->pixels);
      else
        add_rgb_row(t, y, held->pixels, held->gray);
    }
  } else {
    // Interlaced: the passes fill the whole picture, decoded whole when it
    // is small enough.
    if (static_cast<std::uint64_t>(width) * height > kMaxWholePixels) return false;
    held->pixels = static_cast<unsigned char*>(png_malloc(held->png, row_bytes * height));
    held->rows = static_cast<png_bytep*>(png_malloc(held->png, sizeof(png_bytep) * height));
    for (png_uint_32 y = 0; y < height; ++y) held->rows[y] = held->pixels + row_bytes * y;
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        png_read_row(held->png, held->rows[y], nullptr);
      }
    for (png_uint_32 y = 0; y < height; ++y) {
      if (channels == 1)
        add_gray_row(t, y, held->rows[y]);
      else
        add_rgb_row(t, y, held->rows[y], held->gray);
    }
  }
  png_read_end(held->png, nullptr);
  return true;
}

bool decode_png(const unsigned char* data, std::size_t size, const std::atomic<bool>* stop,
                Thumbnail* t) {
  PngHeld held;
  bool decoded;
  try {
    decoded = decode_png_held(data, size, stop, t, &held);
  } catch (...) {
    release(&held);
    throw;
  }
  release(&held);
  return decoded;
}

// ---- WebP

#ifndef SPLITMAKER_NO_WEBP
// What a WebP decoding holds, freed on the way out.
struct WebpHeld {
  WebPDemuxer* demux = nullptr;
  WebPIDecoder* decoder = nullptr;
  WebPDecoderConfig config;
  bool config_made = false;
  ~WebpHeld() {
    if (decoder) WebPIDelete(decoder);
    if (config_made) WebPFreeDecBuffer(&config.output);
    if (demux) WebPDemuxDelete(demux);
  }
};

// The bitstream to decode: the file's own, or an animation's first frame.
bool webp_bitstream(const unsigned char* data, std::size_t size, WebpHeld* held,
                    const std::uint8_t** bits, std::size_t* bits_size,
                    WebPBitstreamFeatures* features) {
  *bits = data;
  *bits_size = size;
  if (WebPGetFeatures(data, size, features) != VP8_STATUS_OK) return false;
  if (!features->has_animation) return true;
  const WebPData whole = {data, size};
  held->demux = WebPDemux(&whole);
  WebPIterator frame;
  if (!held->demux || !WebPDemuxGetFrame(held->demux, 1, &frame)) return false;
  *bits = frame.fragment.bytes;
  *bits_size = frame.fragment.size;
  WebPDemuxReleaseIterator(&frame);
  return WebPGetFeatures(*bits, *bits_size, features) == VP8_STATUS_OK && !features->has_animation;
}

// Lossy pictures decode a few rows of blocks at a time; a lossless one keeps
// all its pixels (four bytes each) for its backward references, so it is
// bounded as an interlaced PNG is. The output is scaled down by libwebp's
// own averaging, at the scale a JPEG would take, and fed in as it comes,
// the stop looked at between pieces of the input.
bool decode_webp(const unsigned char* data, std::size_t size, const std::atomic<bool>* stop,
                 Thumbnail* t) {
  WebpHeld held;
  const std::uint8_t* bits;
  std::size_t bits_size;
  WebPBitstreamFeatures features;
  if (!webp_bitstream(data, size, &held, &bits, &bits_size, &features)) return false;
  const std::uint64_t pixels = std::uint64_t(features.width) * std::uint64_t(features.height);
  if (features.width <= 0 || features.height <= 0 || pixels > kMaxPixels) return false;
  if (features.format != 1 && pixels > kMaxWholePixels) return false;
  if (!WebPInitDecoderConfig(&held.config)) return false;
  held.config_made = true;
  const unsigned scale =
      jpeg_scale(static_cast<JDIMENSION>(features.width), static_cast<JDIMENSION>(features.height));
  const int width = static_cast<int>((features.width + scale - 1) / scale);
  const int height = static_cast<int>((features.height + scale - 1) / scale);
  held.config.options.use_scaling = scale > 1;
  held.config.options.scaled_width = width;
  held.config.options.scaled_height = height;
  held.config.output.colorspace = MODE_RGB;
  held.decoder = WebPIDecode(nullptr, 0, &held.config);
  if (!held.decoder) throw std::bad_alloc();
  constexpr std::size_t kPiece = 1 << 16;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (std::size_t fed = 0; status == VP8_STATUS_SUSPENDED && fed < bits_size;) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    fed = std::min(bits_size, fed + kPiece);
    status = WebPIUpdate(held.decoder, bits, fed);
  }
  if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != VP8_STATUS_OK) return false;
  const WebPRGBABuffer& out = held.config.output.u.RGBA;
  if (held.config.output.width != width || held.config.output.height != height) return false;
  start(t, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  std::unique_ptr<unsigned char[]> gray(new unsigned char[static_cast<std::size_t>(width)]);
  for (int y = 0; y < height; ++y)
    add_rgb_row(t, static_cast<std::uint32_t>(y),
                out.rgba + static_cast<std::size_t>(y) * out.stride, gray.get());
  return true;
}
#endif

bool is_webp(const unsigned char* data, std::size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

bool decode(const unsigned char* data, std::size_t size, const std::atomic<bool>* stop,
            Thumbnail* t) {
  static const unsigned char kJpeg[] = {0xff, 0xd8, 0xff};
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= sizeof kJpeg && std::memcmp(data, kJpeg, sizeof kJpeg) == 0)
    return decode_jpeg(data, size, stop, t);
  if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0)
    return decode_png(data, size, stop, t);
#ifndef SPLITMAKER_NO_WEBP
  if (is_webp(data, size)) return decode_webp(data, size, stop, t);
#endif
  return false;
}

#endif

}  // namespace

bool images_decodable() {
#ifdef SPLITMAKER_NO_IMAGES
  return false;
#else
  return true;
#endif
}

namespace {

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

// A JPEG's frame and first scan, from its markers: the coefficients of
// every block when the picture is progressive or its first scan does not
// hold every component.
std::uint64_t jpeg_memory(const unsigned char* head, std::size_t size) {
  std::uint64_t coefficients = 0;
  int components = 0;
  bool progressive = false;
  for (std::size_t at = 2; at + 4 <= size;) {
    if (head[at] != 0xff) return 0;
    const int marker = head[at + 1];
    if (marker == 0xff) {
      ++at;  // fill bytes
      continue;
    }
    const std::size_t length = big_endian(head + at + 2, 2);
    const unsigned char* body = head + at + 4;
    if (length < 2 || at + 2 + length > size) break;
    const bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame && length >= 8) {
      const std::uint32_t height = big_endian(body + 1, 2), width = big_endian(body + 3, 2);
      components = body[5];
      progressive = (marker & 3) == 2;
      int h_max = 1, v_max = 1;
      for (int c = 0; c < components && 8 + 3 * c + 1 < static_cast<int>(length); ++c) {
        h_max = std::max(h_max, body[7 + 3 * c] >> 4);
        v_max = std::max(v_max, body[7 + 3 * c] & 15);
      }
      for (int c = 0; c < components && 8 + 3 * c + 1 < static_cast<int>(length); ++c) {
        const int h = std::max(1, body[7 + 3 * c] >> 4), v = std::max(1, body[7 + 3 * c] & 15);
        const std::uint64_t columns = (std::uint64_t{width} * h + 8 * h_max - 1) / (8 * h_max);
        const std::uint64_t rows = (std::uint64_t{height} * v + 8 * v_max - 1) / (8 * v_max);
        coefficients += columns * rows * 128;
      }
    }
    if (marker == 0xda) {
      const bool whole = progressive || (length >= 3 && body[0] < components);
      return whole ? coefficients : 0;
    }
    at += 2 + length;
  }
  return progressive ? coefficients : 0;
}

}  // namespace

std::uint64_t decoding_memory(const unsigned char* head, std::size_t size) {
#if !defined(SPLITMAKER_NO_IMAGES) && !defined(SPLITMAKER_NO_WEBP)
  // A lossless WebP (or an animation, whose frames may be) keeps four bytes
  // a pixel of its canvas.
  WebPBitstreamFeatures features;
  if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0 &&
      WebPGetFeatures(head, size, &features) == VP8_STATUS_OK && features.format != 1) {
    const std::uint64_t pixels = std::uint64_t(features.width) * std::uint64_t(features.height);
    return pixels <= kMaxWholePixels ? pixels * 4 : 0;
  }
#endif
  static const unsigned char kJpeg[] = {0xff, 0xd8};
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= 2 && std::memcmp(head, kJpeg, 2) == 0) return jpeg_memory(head, size);
  // IHDR: width, height, depth, color, ..., interlace at 28.
  if (size >= 29 && std::memcmp(head, kPng, 8) == 0 && head[28] == 1) {
    const std::uint64_t pixels = std::uint64_t{big_endian(head + 16, 4)} * big_endian(head + 20, 4);
    return pixels <= kMaxWholePixels ? pixels * 3 : 0;
  }
  return 0;
}

std::vector<double> gray_thumbnail(const unsigned char* data, std::size_t size,
                                   const std::atomic<bool>* stop) {
  std::vector<double> gray;
#ifndef SPLITMAKER_NO_IMAGES
  std::unique_ptr<Thumbnail> t(new Thumbnail);
  if (!decode(data, size, stop, t.get()) || !finish(*t, &gray)) gray.clear();
#else
  (void)data;
  (void)size;
  (void)stop;
#endif
  return gray;
}

ImageHash hash_thumbnail(const double* gray) {
  std::shared_ptr<PictureSignature> signature = std::make_shared<PictureSignature>();
  signature_of_thumbnail(gray, signature.get());
  PictureKeys keys;
  keys_of(*signature, &keys);
  ImageHash out;
  out.kind = ImageKind::kHashed;
  out.hash = keys.symmetric[0];
  out.signature = std::move(signature);
  return out;
}

ImageHash hash_image(const unsigned char* data, std::size_t size, const std::atomic<bool>* stop) {
  const std::vector<double> gray = gray_thumbnail(data, size, stop);
  if (gray.empty()) {
    ImageHash none;
    none.kind = ImageKind::kNotDecodable;
    return none;
  }
  return hash_thumbnail(gray.data());
}

}  // namespace splitmaker
