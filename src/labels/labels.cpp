// The labels of a listing (see labels.h).
#include "labels.h"

#include <algorithm>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <new>

#include "annotation.h"
#include "thread_pool.h"

namespace splitmaker {

namespace {

// What one image's annotation gave: its classes with their labels, by name.
struct ImageLabels {
  // 1 means the annotation was read, 0 is counted later as an image with no annotation, and a
  // negative value is an error.
  int found = 0;                                      // read_annotation's outcome
  std::vector<std::pair<std::string, bool>> classes;  // name, positive; sorted by name
  std::size_t objects = 0;
  bool all_difficult = false;
};

// The labels of one annotation: each class once, positive where any of its
// objects is not difficult.
void label_classes(const Annotation& annotation, ImageLabels* image) {
  image->objects = annotation.objects.size();
  // Starts as false for an annotation without objects, so that such an image is not counted among
  // those with only difficult objects.
  image->all_difficult = !annotation.objects.empty();
  for (const AnnotatedObject& object : annotation.objects) {
    image->classes.emplace_back(object.name, !object.difficult);
    image->all_difficult = image->all_difficult && object.difficult;
  }
  // Within one name the positive pair sorts first, and the erase below keeps the first pair of
  // each name. Objects cat (difficult), dog, cat become (cat, true), (cat, false), (dog, true),
  // and then cat and dog, both positive.
  std::sort(image->classes.begin(), image->classes.end(),
            [](const std::pair<std::string, bool>& a, const std::pair<std::string, bool>& b) {
              return a.first != b.first ? a.first < b.first : a.second > b.second;
            });
  image->classes.erase(
      std::unique(image->classes.begin(), image->classes.end(),
                  [](const std::pair<std::string, bool>& a, const std::pair<std::string, bool>& b) {
                    return a.first == b.first;
                  }),
      image->classes.end());
}

}  // namespace

LabelsEnd read_labels(int dir_fd, const std::vector<std::string>& stems, unsigned jobs,
                      const std::atomic<bool>& stop, Labels* out, LabelsFailure* failure,
                      std::atomic<std::size_t>* done) {
  try {
    const std::size_t n = stems.size();
    // One slot per image, made before the threads start: each index is written only by the thread
    // that has its range, so the slots need no lock.
    std::vector<ImageLabels> images(n);
    // The first failure in listing order wins, whichever thread meets it.
    std::mutex failing;
    // A reader a thread, made where the thread first needs it.
    std::vector<std::unique_ptr<AnnotationReader>> readers(std::max(jobs, 1u));
    const bool all = in_threads(
        n, jobs, 16, &stop,
        [&](std::size_t first, std::size_t end, unsigned worker) {
          std::unique_ptr<AnnotationReader>& reader = readers[worker];
          if (!reader) reader.reset(new AnnotationReader());
          Annotation annotation;
          std::string file_name;
          for (std::size_t i = first; i < end; ++i) {
            AnnotationError error;
            ImageLabels& image = images[i];
            file_name.assign(stems[i]).append(".xml");
            image.found = reader->read(dir_fd, file_name, &annotation, &error);
            std::string unusable;
            if (image.found == 1) {
              label_classes(annotation, &image);
              for (const auto& c : image.classes)
                if (!usable_class_name(c.first) || !listable_class_name(c.first))
                  unusable = c.first;
            }
            // A missing annotation (0) is no failure: its slot stays without classes.
            if (image.found >= 0 && unusable.empty()) continue;
            std::lock_guard<std::mutex> lock(failing);
            // The place starts at SIZE_MAX, so any first failure is taken. If image 40 fails, then
            // 7, then 12, the record goes to 40, then to 7, and 12 is passed over. The loop goes
            // on after a failure, as an earlier image may still fail in another thread.
            if (i >= failure->image) continue;
            failure->image = i;
            failure->message =
                image.found < 0 ? error.message : "a class name that cannot be part of a file name";
            failure->line = image.found < 0 ? error.line : 0;
            failure->name = unusable;
          }
          if (done) done->fetch_add(end - first, std::memory_order_relaxed);
        },
        true);
    if (!all) return LabelsEnd::kOutOfMemory;
    // Tested before the failure, since a reading cut short may not have reached the earliest
    // failing image.
    if (stop) return LabelsEnd::kStopped;
    if (failure->image != SIZE_MAX) return LabelsEnd::kFailed;

    // The classes by name, then each image's entries by class id.
    std::unordered_map<std::string, std::uint32_t> ids;
    // The ids are placeholders here: the map's order is unspecified, so the real ones are given
    // only after the names are sorted.
    for (const ImageLabels& image : images)
      for (const auto& c : image.classes) ids.emplace(c.first, 0);
    out->classes.clear();
    for (const auto& entry : ids) out->classes.push_back(entry.first);
    std::sort(out->classes.begin(), out->classes.end());
    for (std::size_t c = 0; c < out->classes.size(); ++c)
      ids[out->classes[c]] = static_cast<std::uint32_t>(c);
    // The leading 0 gives n images n + 1 places, so that image i's end is always starts[i + 1].
    // The counters below are added to and not reset, so `out` has to come in fresh.
    out->starts.assign(1, 0);
    out->entries.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const ImageLabels& image = images[i];
      if (image.found == 0) {
        ++out->without_annotation;
        if (out->first_without == SIZE_MAX) out->first_without = i;
      }
      out->objects += image.objects;
      out->only_difficult += image.all_difficult;
      // Sorted by name, so by class id too.
      for (const auto& c : image.classes)
        out->entries.push_back(ids[c.first] * 2 + (c.second ? 1 : 0));
      // With cat as 0 and dog as 1, a first image with a difficult cat and a positive dog adds the
      // entries 0 and 3, and its end is 2. An image without labels repeats the previous end, which
      // makes its range empty.
      out->starts.push_back(static_cast<std::uint32_t>(out->entries.size()));
    }
    return LabelsEnd::kDone;
  } catch (const std::bad_alloc&) {
    return LabelsEnd::kOutOfMemory;
  }
}

}  // namespace splitmaker
