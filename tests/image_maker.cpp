// Writes a picture for the tests that have no imaging library of their own
// (CPython 2.7, the leak check): a procedural picture of a seed, drawn at
// any size from the same function of the picture's own coordinates, so that
// the same seed at two sizes is the picture resized. As JPEG of a quality,
// as PNG or interlaced PNG, optionally brightened. In place of a seed,
// "flat-V" draws a picture of one gray V, "ramp-h" and "ramp-v" a plain
// gradient across or down: pictures of too little detail.
//
//   image_maker OUT SEED WIDTH HEIGHT jpg|png|png-interlaced|webp|webp-lossless QUALITY BRIGHTEN
//
// (WebP where the maker was built with libwebp.)
//
// For the benchmark, a folder of them at once: JPEGs DIR/imgNNNNNNN.jpg of
// the seeds FIRST to FIRST + COUNT - 1, with a grain of NOISE levels (the
// texture of a photograph, which costs its decoder as a photograph's does);
// every 50th is a smaller re-encode of the picture before it.
//
//   image_maker --batch DIR FIRST COUNT WIDTH HEIGHT QUALITY NOISE
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#ifdef SPLITMAKER_MAKER_WEBP
#include <webp/encode.h>
#endif

namespace {

// A small generator of the seed's numbers.
struct Numbers {
  std::uint64_t state;
  double next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

struct Wave {
  double fx, fy, phase, amplitude;
};
struct Box {
  double x0, y0, x1, y1, value;
  bool round;
};

// The picture of a seed: waves and shapes in each channel, a function of
// (u, v) in [0, 1)^2.
struct Picture {
  std::vector<Wave> waves[3];
  std::vector<Box> boxes[3];
  double background[3];

  explicit Picture(unsigned long seed) {
    Numbers numbers{seed * 0x9e3779b97f4a7c15ull + 12345};
    for (int c = 0; c < 3; ++c) {
      background[c] = 255 * numbers.next();
      const int waves_count = 2 + static_cast<int>(numbers.next() * 4);
      for (int i = 0; i < waves_count; ++i)
        waves[c].push_back({(numbers.next() - 0.5) * 30, (numbers.next() - 0.5) * 30,
                            numbers.next() * 6.3, 15 + 40 * numbers.next()});
      const int boxes_count = 3 + static_cast<int>(numbers.next() * 6);
      for (int i = 0; i < boxes_count; ++i) {
        double x0 = numbers.next(), x1 = numbers.next(), y0 = numbers.next(), y1 = numbers.next();
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        boxes[c].push_back({x0, y0, x1, y1, 255 * numbers.next(), numbers.next() < 0.5});
      }
    }
  }

  // The shapes' value at (u, v); the waves are added by the caller.
  double shapes_at(int c, double u, double v) const {
    double value = background[c];
    for (const Box& b : boxes[c]) {
      bool inside = u >= b.x0 && u < b.x1 && v >= b.y0 && v < b.y1;
      if (inside && b.round) {
        const double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
        const double rx = (b.x1 - b.x0) / 2, ry = (b.y1 - b.y0) / 2;
        inside = (u - cx) * (u - cx) / (rx * rx) + (v - cy) * (v - cy) / (ry * ry) <= 1;
      }
      if (inside) value = b.value;
    }
    return value;
  }
};

std::vector<unsigned char> render(const std::string& seed, int width, int height, int brighten,
                                  int noise = 0) {
  Numbers grain{std::strtoul(seed.c_str(), nullptr, 10) + 1};
  const Picture picture(std::strtoul(seed.c_str(), nullptr, 10));
  enum {
    kPicture,
    kFlat,
    kAcross,
    kDown
  } kind = seed.compare(0, 5, "flat-") == 0 ? kFlat
           : seed == "ramp-h"               ? kAcross
           : seed == "ramp-v"               ? kDown
                                            : kPicture;
  const double gray = kind == kFlat ? std::atof(seed.c_str() + 5) : 0;
  // Each wave's sin(fx u + phase + fy v), from tables of its parts along
  // each axis.
  std::vector<double> across[3], down[3];
  for (int c = 0; c < 3; ++c)
    for (const Wave& w : picture.waves[c]) {
      for (int x = 0; x < width; ++x) {
        const double a = w.fx * (x + 0.5) / width + w.phase;
        across[c].push_back(w.amplitude * std::sin(a));
        across[c].push_back(w.amplitude * std::cos(a));
      }
      for (int y = 0; y < height; ++y) {
        const double b = w.fy * (y + 0.5) / height;
        down[c].push_back(std::cos(b));
        down[c].push_back(std::sin(b));
      }
    }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double u = (x + 0.5) / width, v = (y + 0.5) / height;
        double drawn = kind == kFlat     ? gray
                       : kind == kAcross ? 255 * u
                       : kind == kDown   ? 30 + 190 * v
                                         : picture.shapes_at(c, u, v);
        if (kind == kPicture)
          for (std::size_t w = 0; w < picture.waves[c].size(); ++w) {
            const double* a = &across[c][2 * (w * width + x)];
            const double* b = &down[c][2 * (w * height + y)];
            drawn += a[0] * b[0] + a[1] * b[1];
          }
        const double value = drawn + brighten + (noise ? (grain.next() - 0.5) * 2 * noise : 0.0);
        rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<unsigned char>(value < 0     ? 0
                                       : value > 255 ? 255
                                                     : std::lround(value));
      }
  return rgb;
}

bool write_jpeg(const char* path, const std::vector<unsigned char>& rgb, int width, int height,
                int quality) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);  // a failure ends the program
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + info.next_scanline * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(out) == 0;
}

bool write_png(const char* path, const std::vector<unsigned char>& rgb, int width, int height,
               bool interlaced) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    std::fclose(out);
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0;
}

#ifdef SPLITMAKER_MAKER_WEBP
bool write_webp(const char* path, const std::vector<unsigned char>& rgb, int width, int height,
                int quality, bool lossless) {
  std::uint8_t* encoded = nullptr;
  const std::size_t size =
      lossless ? WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &encoded)
               : WebPEncodeRGB(rgb.data(), width, height, width * 3, static_cast<float>(quality),
                               &encoded);
  if (size == 0) return false;
  FILE* out = std::fopen(path, "wb");
  const bool written = out && std::fwrite(encoded, 1, size, out) == size;
  WebPFree(encoded);
  return out && std::fclose(out) == 0 && written;
}
#endif

}  // namespace

int batch(char** argv) {
  const std::string dir = argv[2];
  const long first = std::atol(argv[3]), count = std::atol(argv[4]);
  const int width = std::atoi(argv[5]), height = std::atoi(argv[6]);
  const int quality = std::atoi(argv[7]), noise = std::atoi(argv[8]);
  for (long i = first; i < first + count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/img%07ld.jpg", i);
    const bool copy = i % 50 == 49;
    const int w = copy ? width * 4 / 5 : width, h = copy ? height * 4 / 5 : height;
    const std::vector<unsigned char> rgb = render(std::to_string(copy ? i - 1 : i), w, h, 0, noise);
    if (!write_jpeg((dir + name).c_str(), rgb, w, h, copy ? quality - 20 : quality)) {
      std::fprintf(stderr, "image_maker: cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 9 && std::strcmp(argv[1], "--batch") == 0) return batch(argv);
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: image_maker OUT SEED WIDTH HEIGHT jpg|png|png-interlaced QUALITY "
                 "BRIGHTEN\n");
    return 2;
  }
  const std::string seed = argv[2];
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const std::string format = argv[5];
  const int quality = std::atoi(argv[6]), brighten = std::atoi(argv[7]);
  if (width <= 0 || height <= 0) return 2;
  const std::vector<unsigned char> rgb = render(seed, width, height, brighten);
  const bool written =
      format == "jpg" ? write_jpeg(argv[1], rgb, width, height, quality)
      : format == "png" || format == "png-interlaced"
          ? write_png(argv[1], rgb, width, height, format == "png-interlaced")
#ifdef SPLITMAKER_MAKER_WEBP
      : format == "webp" || format == "webp-lossless"
          ? write_webp(argv[1], rgb, width, height, quality, format == "webp-lossless")
#endif
          : false;
  if (!written) {
    std::fprintf(stderr, "image_maker: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
