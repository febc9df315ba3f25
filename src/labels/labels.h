// The labels of a listing's images, read from their annotations
// (`<stem>.xml`) on the pool's threads: each image's classes, positive (a
// non-difficult object of the class) or only difficult, VOC's 1 and 0; a
// class the image has no object of is its -1.
#ifndef SPLITMAKER_LABELS_H
#define SPLITMAKER_LABELS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace splitmaker {

struct Labels {
  std::vector<std::string> classes;  // sorted by their bytes; a class id is a place here
  // Image i's labels are entries[starts[i]] up to entries[starts[i + 1]],
  // each a class id times two, plus one where the label is 1 (0: only
  // difficult objects of the class); by class id.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> entries;
  std::size_t objects = 0;
  std::size_t without_annotation = 0;    // images with no annotation file
  std::size_t first_without = SIZE_MAX;  // the first of them in listing order
  std::size_t only_difficult = 0;        // images whose every object is difficult

  static bool positive(std::uint32_t entry) { return entry & 1; }
  static std::uint32_t class_of(std::uint32_t entry) { return entry >> 1; }
};

// Why the labels could not be read: the first image in listing order whose
// annotation is none (a message, and its line where one is named), or
// whose class name cannot serve in a file name (`name`).
struct LabelsFailure {
  std::size_t image = SIZE_MAX;
  std::string message;
  unsigned long line = 0;
  std::string name;  // the unusable class name, where that is the reason
};

enum class LabelsEnd { kDone, kStopped, kOutOfMemory, kFailed };

// Reads `<stems[i]>.xml` of the directory `dir_fd` for every image, on up
// to `jobs` threads; ends soon after `stop` is set. `done` (may be null)
// counts the annotations read, for a progress line.
LabelsEnd read_labels(int dir_fd, const std::vector<std::string>& stems, unsigned jobs,
                      const std::atomic<bool>& stop, Labels* out, LabelsFailure* failure,
                      std::atomic<std::size_t>* done = nullptr);

}  // namespace splitmaker

#endif
