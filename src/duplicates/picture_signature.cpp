// The views of a thumbnail, their coefficients and hashes, and the match of
// two pictures (see picture_signature.h).
#include "picture_signature.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace splitmaker {

namespace {

constexpr int kSide = 32;  // the thumbnail's side, and each view's
constexpr int kLow = 8;    // the frequencies kept, on each axis

// A range of the thumbnail's side, as parts of it.
struct Range {
  double from, to;
};
constexpr Range kRanges[] = {
    {0, 1},          // 0: the whole side
    {0.025, 0.975},  // 1: centred, 95 %
    {0.05, 0.95},    // 2: centred, 90 %
    {0.075, 0.925},  // 3: centred, 85 %
    {0, 0.95},       // 4: the first 95 %
    {0.05, 1},       // 5: the last 95 %
    {0, 0.9},        // 6: the first 90 %
    {0.1, 1},        // 7: the last 90 %
    {0.045, 0.955},  // 8: a band of 91 %
};
constexpr int kRangeCount = sizeof kRanges / sizeof kRanges[0];

// Each view's range across (x) and down (y).
struct View {
  int x, y;
  const char* name;
};
constexpr View kViewRanges[kViews] = {
    {0, 0, "whole"},
    {1, 1, "window centre 95"},
    {2, 2, "window centre 90"},
    {3, 3, "window centre 85"},
    {4, 4, "window top left 95"},
    {5, 4, "window top right 95"},
    {4, 5, "window bottom left 95"},
    {5, 5, "window bottom right 95"},
    {6, 6, "window top left 90"},
    {7, 6, "window top right 90"},
    {6, 7, "window bottom left 90"},
    {7, 7, "window bottom right 90"},
    {0, 8, "window band across"},
    {8, 0, "window band down"},
};

const char* const kSymmetryNames[kSymmetries] = {"whole",      "mirrored",         "flipped",
                                                 "turned 180", "transposed",       "turned 90",
                                                 "turned 270", "transposed across"};

// For each range, the DCT-II rows of the kept frequencies applied to the
// range resampled to kSide cells by exact areas: so that a view's
// coefficients are rows(y) * gray * rows(x)^T, with no resampled picture
// made.
struct RangeRows {
  double at[kRangeCount][kLow][kSide];
  RangeRows() {
    for (int r = 0; r < kRangeCount; ++r) {
      // area[i][j]: the part of cell j of the thumbnail in cell i of the
      // view, over the view cell's width.
      double area[kSide][kSide] = {};
      const double from = kRanges[r].from * kSide, to = kRanges[r].to * kSide;
      const double width = (to - from) / kSide;
      for (int i = 0; i < kSide; ++i) {
        const double lo = from + width * i, hi = from + width * (i + 1);
        for (int j = static_cast<int>(std::floor(lo)); j < kSide && j < hi; ++j) {
          const double part = std::min<double>(hi, j + 1) - std::max<double>(lo, j);
          if (part > 0) area[i][j] = part / width;
        }
      }
      for (int u = 0; u < kLow; ++u)
        for (int j = 0; j < kSide; ++j) {
          double s = 0;
          for (int i = 0; i < kSide; ++i)
            s += std::cos(M_PI * (2 * i + 1) * u / (2.0 * kSide)) / (u == 0 ? std::sqrt(2.0) : 1) *
                 area[i][j];
          at[r][u][j] = s;
        }
    }
  }
};

const RangeRows& range_rows() {
  static const RangeRows rows;
  return rows;
}

// The hash of 64 coefficients: the 32 above the median, of equal ones the
// lower frequencies.
std::uint64_t hash_of(const int* c) {
  int order[kCoefficients];
  for (int i = 0; i < kCoefficients; ++i) order[i] = i;
  std::nth_element(order, order + 32, order + kCoefficients,
                   [&](int a, int b) { return c[a] > c[b] || (c[a] == c[b] && a < b); });
  std::uint64_t hash = 0;
  for (int i = 0; i < 32; ++i) hash |= std::uint64_t{1} << order[i];
  return hash;
}

// The whole's coefficients under symmetry s: transposed when s & 4, then
// the odd vertical frequencies negated when s & 2, the odd horizontal ones
// when s & 1.
void symmetric(const std::int8_t* c, int s, int* out) {
  for (int u = 0; u < kLow; ++u)
    for (int v = 0; v < kLow; ++v) {
      int value = (s & 4) ? c[v * kLow + u] : c[u * kLow + v];
      if ((s & 2) && (u & 1)) value = -value;
      if ((s & 1) && (v & 1)) value = -value;
      out[u * kLow + v] = value;
    }
}

double correlation(const int* a, const std::int8_t* b) {
  double ab = 0, aa = 0, bb = 0;
  for (int i = 1; i < kCoefficients; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Half a gray level: a coefficient below it is no structure of the picture.
constexpr double kFlatScale = 0.5;

// A picture of less detail than this has its distance narrowed.
constexpr float kFullDetail = 2.0f;

}  // namespace

void signature_of_thumbnail(const double* gray, PictureSignature* out) {
  const RangeRows& rows = range_rows();
  // gray * rows(x)^T for each range across: kSide x kLow.
  double across[kRangeCount][kSide][kLow];
  bool made[kRangeCount] = {};
  for (const View& view : kViewRanges) {
    if (made[view.x]) continue;
    made[view.x] = true;
    for (int y = 0; y < kSide; ++y)
      for (int v = 0; v < kLow; ++v) {
        double s = 0;
        for (int x = 0; x < kSide; ++x) s += gray[y * kSide + x] * rows.at[view.x][v][x];
        across[view.x][y][v] = s;
      }
  }
  for (int w = 0; w < kViews; ++w) {
    const View& view = kViewRanges[w];
    double c[kCoefficients];
    for (int u = 0; u < kLow; ++u)
      for (int v = 0; v < kLow; ++v) {
        double s = 0;
        for (int y = 0; y < kSide; ++y) s += rows.at[view.y][u][y] * across[view.x][y][v];
        c[u * kLow + v] = s / kSide;
      }
    // Scaled to the largest coefficient but the mean, or to a floor below
    // which the picture is of one gray: there the coefficients are what
    // rounding left, not the picture's, and stay near zero.
    double largest = kFlatScale;
    for (int i = 1; i < kCoefficients; ++i) largest = std::max(largest, std::fabs(c[i]));
    if (w == 0) out->scale = static_cast<float>(largest);
    for (int i = 0; i < kCoefficients; ++i) {
      const double q = std::nearbyint(c[i] / largest * 127);
      out->coefficients[w][i] = static_cast<std::int8_t>(std::max(-127.0, std::min(127.0, q)));
    }
  }
}

void keys_of(const PictureSignature& signature, PictureKeys* out) {
  int c[kCoefficients];
  for (int s = 0; s < kSymmetries; ++s) {
    symmetric(signature.coefficients[0], s, c);
    out->symmetric[s] = hash_of(c);
  }
  for (int w = 0; w < kWindows; ++w) {
    for (int i = 0; i < kCoefficients; ++i) c[i] = signature.coefficients[1 + w][i];
    out->window[w] = hash_of(c);
  }
  double energy = 0;
  for (int i = 1; i < kCoefficients; ++i)
    energy += double(signature.coefficients[0][i]) * signature.coefficients[0][i];
  out->detail = static_cast<float>(std::sqrt(energy / (kCoefficients - 1)) / 127 * signature.scale);
}

int allowed_distance(int max_distance, float detail_a, float detail_b) {
  const float detail = std::min(detail_a, detail_b);
  if (!(detail < kFullDetail)) return max_distance;
  return static_cast<int>(std::floor(max_distance * std::max(0.0f, detail) / kFullDetail));
}

PictureMatch closest_views(const PictureKeys& a, const PictureKeys& b) {
  PictureMatch best;
  auto consider = [&](std::uint64_t x, std::uint64_t y, int how) {
    const int d = __builtin_popcountll(x ^ y);
    if (best.distance < 0 || d < best.distance) best = {d, how};
  };
  for (int s = 0; s < kSymmetries; ++s) consider(a.symmetric[s], b.symmetric[0], s);
  for (int w = 0; w < kWindows; ++w) consider(a.window[w], b.symmetric[0], kSymmetries + w);
  for (int w = 0; w < kWindows; ++w)
    consider(b.window[w], a.symmetric[0], kSymmetries + kWindows + w);
  for (int w = 0; w < kWindows; ++w) consider(a.window[w], b.window[w], kBothWindows + w);
  return best;
}

namespace {

// A match's views: the symmetry applied, and the window of a or of b (-1
// for the wholes). `how` counts the wholes' symmetries first, then each
// symmetry's windows of a, then of b.
struct MatchViews {
  int symmetry, window;
  bool of_a, both = false;
};
MatchViews views_of(int how) {
  if (how < kSymmetries) return {how, -1, true};
  if (how >= kBothWindows) return {0, how - kBothWindows, true, true};
  const int windowed = how - kSymmetries;
  const int side = windowed % (2 * kWindows);
  return {windowed / (2 * kWindows), side % kWindows, side < kWindows};
}
int how_of(int symmetry, int window, bool of_a) {
  return kSymmetries + symmetry * 2 * kWindows + (of_a ? 0 : kWindows) + window;
}

// Calls visit(how, distance) for each window of a and then of b under
// each symmetry but the identity, ranked here, against the other's whole.
template <class Visit>
void turned_windows(const PictureSignature& a, const PictureKeys& ka, const PictureSignature& b,
                    const PictureKeys& kb, Visit visit) {
  int c[kCoefficients];
  for (int s = 1; s < kSymmetries; ++s)
    for (int w = 0; w < kWindows; ++w) {
      symmetric(a.coefficients[1 + w], s, c);
      visit(how_of(s, w, true), __builtin_popcountll(hash_of(c) ^ kb.symmetric[0]));
      symmetric(b.coefficients[1 + w], s, c);
      visit(how_of(s, w, false), __builtin_popcountll(hash_of(c) ^ ka.symmetric[0]));
    }
}

}  // namespace

double agreement(const PictureSignature& a, const PictureSignature& b, int how) {
  const MatchViews views = views_of(how);
  int c[kCoefficients];
  if (views.window < 0) {
    symmetric(a.coefficients[0], views.symmetry, c);
    return correlation(c, b.coefficients[0]);
  }
  if (views.both) {
    for (int i = 0; i < kCoefficients; ++i) c[i] = a.coefficients[1 + views.window][i];
    return correlation(c, b.coefficients[1 + views.window]);
  }
  const PictureSignature& windowed = views.of_a ? a : b;
  const PictureSignature& whole = views.of_a ? b : a;
  symmetric(windowed.coefficients[1 + views.window], views.symmetry, c);
  return correlation(c, whole.coefficients[0]);
}

double agreement_needed(int how) {
  const MatchViews views = views_of(how);
  if (views.symmetry != 0) return kTurnedAgreement;
  return views.window >= 0 ? kWindowAgreement : kAgreement;
}

namespace {

// The first view of `distance` (indexed by how, -1 where not measured)
// within `allowed` that the coefficients confirm, nearest first.
bool first_confirmed(const PictureSignature& a, const PictureSignature& b, const int* distance,
                     int count, int allowed, PictureMatch* match) {
  for (int d = 0; d <= allowed; ++d)
    for (int how = 0; how < count; ++how)
      if (distance[how] == d && agreement(a, b, how) >= agreement_needed(how)) {
        *match = {d, how};
        return true;
      }
  return false;
}

}  // namespace

bool pictures_match(const PictureSignature& a, const PictureKeys& ka, const PictureSignature& b,
                    const PictureKeys& kb, int max_distance, PictureMatch* match,
                    bool searched_views_only) {
  const int allowed = allowed_distance(max_distance, ka.detail, kb.detail);
  // The wholes under every symmetry and the windows as they are, from the
  // keys; then the windows under the other symmetries, ranked here: a
  // crop of a picture matches the picture's mirror so, and a letterbox its
  // turn, so that a cluster's centre may be any of its copies. The same
  // window of both sees past what changed at the edges or in a corner: a
  // turn of a few degrees, a watermark.
  constexpr int kCount = kBothWindows + kWindows;
  int distance[kCount];
  std::fill(distance, distance + kCount, -1);
  for (int s = 0; s < kSymmetries; ++s)
    distance[s] = __builtin_popcountll(ka.symmetric[s] ^ kb.symmetric[0]);
  for (int w = 0; w < kWindows; ++w) {
    distance[how_of(0, w, true)] = __builtin_popcountll(ka.window[w] ^ kb.symmetric[0]);
    distance[how_of(0, w, false)] = __builtin_popcountll(kb.window[w] ^ ka.symmetric[0]);
    distance[kBothWindows + w] = __builtin_popcountll(ka.window[w] ^ kb.window[w]);
  }
  if (first_confirmed(a, b, distance, kCount, allowed, match)) return true;
  if (searched_views_only) return false;
  std::fill(distance, distance + kCount, -1);
  turned_windows(a, ka, b, kb, [&](int how, int d) { distance[how] = d; });
  return first_confirmed(a, b, distance, kCount, allowed, match);
}

PictureMatch nearest_views(const PictureSignature& a, const PictureKeys& ka,
                           const PictureSignature& b, const PictureKeys& kb) {
  PictureMatch best = closest_views(ka, kb);
  turned_windows(a, ka, b, kb, [&](int how, int d) {
    if (d < best.distance) best = {d, how};
  });
  return best;
}

std::string match_name(int how) {
  if (how < 0 || how >= kBothWindows + kWindows) return "none";
  const MatchViews views = views_of(how);
  std::string name = views.window < 0 ? "" : kViewRanges[1 + views.window].name;
  if (views.both) return name + " of both";
  if (views.window >= 0) name += views.of_a ? " of the first" : " of the second";
  if (views.window < 0 || views.symmetry > 0) {
    if (!name.empty()) name += ", ";
    name += kSymmetryNames[views.symmetry];
  }
  return name;
}

std::string signature_bytes(const PictureSignature& signature) {
  std::string out(kSignatureBytes, '\0');
  out[0] = static_cast<char>(kSignatureVersion);
  std::uint32_t bits;
  std::memcpy(&bits, &signature.scale, 4);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(bits >> (8 * i) & 0xff);
  std::memcpy(&out[5], signature.coefficients, sizeof signature.coefficients);
  return out;
}

bool signature_from_bytes(const unsigned char* data, std::size_t size, PictureSignature* out) {
  if (size != kSignatureBytes || data[0] != kSignatureVersion) return false;
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{data[1 + i]} << (8 * i);
  float scale;
  std::memcpy(&scale, &bits, 4);
  if (!(scale >= 0) || std::isinf(scale)) return false;
  out->scale = scale;
  std::memcpy(out->coefficients, data + 5, sizeof out->coefficients);
  for (int w = 0; w < kViews; ++w)
    for (int i = 0; i < kCoefficients; ++i)
      if (out->coefficients[w][i] < -127) return false;
  return true;
}

}  // namespace splitmaker
