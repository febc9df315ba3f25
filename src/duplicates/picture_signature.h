// What the near join knows of a picture, and how two pictures are matched.
//
// The gray 32 x 32 thumbnail is seen through views: the whole of it, and
// windows of it (centred crops to 95, 90 and 85 % of each side, the four
// corners at 95 and 90 %, and bands of the full width or height at 91 %,
// which is where a picture sits in a letterbox of 5 % bars). Each view is
// resampled to 32 x 32 by exact areas and transformed by a two-dimensional
// DCT; its 8 x 8 lowest frequencies are kept, scaled so that the largest of
// them but the mean is 127, as signed bytes. The signature holds these and
// the scale of the whole, so that what the join needs is made of the
// signature alone, and a record of it in the cache or in hash_images'
// tuple is all a later run needs: it never decodes the picture again.
//
// A view's hash has a bit for each coefficient above their median (of
// equal ones, the lower frequencies'): 32 bits set of 64. The whole
// picture's hash under each of the 8 symmetries of the square comes from
// the same coefficients: a horizontal mirror flips the sign of the odd
// horizontal frequencies, a vertical one of the odd vertical ones, and a
// transpose swaps the two axes; as the median moves with the signs, each
// is ranked again.
//
// Two pictures match where some symmetry of one, or some window of either,
// lies within the distance of the other's whole picture, or a window of
// one within the distance of the same window of the other. A match is taken
// only once a second measure confirms it: the correlation of the matched
// views' coefficients but the mean, which sees the coefficients' sizes
// where the hash sees only their order, and is blind to brightness and
// contrast as the hash is. And a picture of little detail (the coefficients
// but the mean of a few gray levels) has its hash decided by small
// differences: its distance is narrowed in proportion.
#ifndef SPLITMAKER_PICTURE_SIGNATURE_H
#define SPLITMAKER_PICTURE_SIGNATURE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace splitmaker {

constexpr int kWindows = 13;
constexpr int kViews = 1 + kWindows;  // the whole picture first
constexpr int kSymmetries = 8;
constexpr int kCoefficients = 64;

struct PictureSignature {
  // What 127 stands for in the whole's coefficients, in gray levels: the
  // largest of them but the mean, or half a gray level where all are less.
  float scale = 0;
  std::int8_t coefficients[kViews][kCoefficients] = {};
};

// The signature's bytes, as the cache and hash_images carry it: a version
// byte, the scale (IEEE single, little-endian), then the views'
// coefficients.
constexpr unsigned char kSignatureVersion = 1;
constexpr std::size_t kSignatureBytes = 1 + 4 + kViews * kCoefficients;
std::string signature_bytes(const PictureSignature& signature);
// False where `data` is no signature of this version and size.
bool signature_from_bytes(const unsigned char* data, std::size_t size, PictureSignature* out);

// The signature of a gray 32 x 32 picture, row by row.
void signature_of_thumbnail(const double* gray, PictureSignature* out);

// The hashes a signature gives: the whole picture's under each symmetry
// (the first is the picture as it is), and each window's.
struct PictureKeys {
  std::uint64_t symmetric[kSymmetries];
  std::uint64_t window[kWindows];
  float detail;  // the root mean square of the whole's coefficients but the mean
};
void keys_of(const PictureSignature& signature, PictureKeys* out);

// How two pictures a and b matched: `how` is the symmetry of a's whole (0
// to 7) matched against b's whole, or 8 + s * 2 * kWindows + w for window w
// of a under symmetry s, + kWindows for window w of b, matched against the
// other's whole, or kBothWindows + w for window w of a matched against the
// same window of b. -1 where nothing is within reach.
constexpr int kBothWindows = kSymmetries + kSymmetries * 2 * kWindows;
struct PictureMatch {
  int distance = -1;
  int how = -1;
};

// The distance two pictures of these details may lie apart: `max_distance`
// for pictures of detail enough, less in proportion below.
int allowed_distance(int max_distance, float detail_a, float detail_b);

// The closest view of a to b or of b to a, by the keys' hashes (the
// windows as they are).
PictureMatch closest_views(const PictureKeys& a, const PictureKeys& b);

// The closest of every view the match looks at (the windows under every
// symmetry too), unconfirmed: the distance a cluster's width is measured in.
PictureMatch nearest_views(const PictureSignature& a, const PictureKeys& ka,
                           const PictureSignature& b, const PictureKeys& kb);

// The correlation of the coefficients but the mean of the views `how`
// matches.
double agreement(const PictureSignature& a, const PictureSignature& b, int how);

// Whether a and b match within `max_distance`, confirmed: the closest view
// within the allowed distance whose coefficients agree; `match` gets it.
// `searched_views_only`: only the views the candidate search looks at (the
// keys' hashes), not the windows under the other symmetries, which are
// ranked here at a cost: a candidate the search found matches by one of
// those, and a pair that matches only by the others joins through the
// picture both are copies of.
bool pictures_match(const PictureSignature& a, const PictureKeys& ka, const PictureSignature& b,
                    const PictureKeys& kb, int max_distance, PictureMatch* match,
                    bool searched_views_only = false);

// The correlation a match must reach: of the wholes as they are, of a
// window, and of views mirrored or turned. A mirror or a turn loses nothing
// of the picture, so a true copy agrees nearly whole; the seven symmetries
// and the 39 comparisons of windows are that many more chances for
// pictures of one kind (two fields of galaxies, two drawings of the
// suite's picture maker) to look alike, and a re-encode or a change of tone
// alone has only the wholes to differ in.
constexpr double kAgreement = 0.9;
constexpr double kWindowAgreement = 0.95;
constexpr double kTurnedAgreement = 0.96;
double agreement_needed(int how);

// What a match's `how` says: "whole", "mirrored", "turned 90", ...,
// "window centre 90 of the first", "window band across of the second,
// mirrored", ...
std::string match_name(int how);

}  // namespace splitmaker

#endif
