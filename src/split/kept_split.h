// What an extended run keeps of the split already in the output directory.
#ifndef SPLITMAKER_KEPT_SPLIT_H
#define SPLITMAKER_KEPT_SPLIT_H

#include <cstdint>
#include <vector>

#include "listing.h"

namespace splitmaker {

class OutputDirectory;

// What an extended run keeps of the split in the output directory: for every
// listed name the list it stays in, or kNew.
struct KeptSplit {
  static constexpr std::int8_t kNew = -1, kTrain = 0, kVal = 1, kTest = 2;
  std::vector<std::int8_t> list_of_name;
  Py_ssize_t kept = 0, dropped = 0;
};
// Reads train.txt, val.txt and test.txt (and checks trainval.txt) of the
// output directory; no list at all is a split with nothing to keep. What
// cannot be kept fails with ValueError.
bool read_kept_split(const OutputDirectory& dir, const Listing& listing, KeptSplit* kept);

}  // namespace splitmaker

#endif
