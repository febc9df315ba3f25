// The warnings of a split run, from the image folder's names and the split
// (see run_warnings.h).
#include "run_warnings.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <utility>

#include "listing.h"

namespace splitmaker {

std::vector<std::string>* program_warnings = nullptr;

bool run_warnings(PyObject* data_dir, PyObject* split_str, bool images_only,
                  PyObject* train_percent, PyObject* val_percent, const Py_ssize_t entries[3],
                  std::vector<std::string>* lines) {
  Ref bytes(compat::path_to_fs_bytes(data_dir));
  if (!bytes) return false;
  const std::string root = PyBytes_AS_STRING(bytes.get());
  const bool only_images = images_only;
  // The entries, and of them those that are no picture by their names (or
  // their type, where the listing knows it).
  std::vector<std::string> names, not_pictures;
  const std::string image_dir = root + "/dataset/JPEGImages";
  if (DIR* dir = opendir(image_dir.c_str())) {
    while (const struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const bool picture =
          is_picture_name(name) && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN);
      if (!picture) {
        if (!only_images) not_pictures.push_back(name);
        if (only_images) continue;
      }
      names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(not_pictures.begin(), not_pictures.end());
  const std::size_t n = names.size();
  auto warn = [&](const std::string& line) { lines->push_back(line); };
  if (!not_pictures.empty()) {
    std::string first;
    for (std::size_t i = 0; i < not_pictures.size() && i < 3; ++i)
      first += (i ? ", " : "") + not_pictures[i];
    warn(std::to_string(not_pictures.size()) + " entries are no pictures by their names (" + first +
         (not_pictures.size() > 3 ? ", ..." : "") +
         "): they are in the lists; --images-only leaves them out");
  }
  if (!only_images) {
    std::map<std::string, std::vector<std::string>> by_stem;
    for (const std::string& name : names) {
      const std::size_t dot = name.rfind('.');
      by_stem[dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)].push_back(name);
    }
    std::size_t shared = 0;
    std::string first;
    for (auto& stem : by_stem)
      if (stem.second.size() > 1) {
        if (!shared++) {
          std::sort(stem.second.begin(), stem.second.end());
          first = stem.second[0] + " and " + stem.second[1];
        }
      }
    if (shared)
      warn(std::to_string(shared) + (shared == 1 ? " stem names" : " stems name") +
           " two files or more (" + first +
           "): the lists name it twice; --images-only fails "
           "on it");
  }
  // A target of no images is said by the empty split.
  const char* const list_names[3] = {"train", "val", "test"};
  for (int l = 0; l < 3; ++l)
    if (entries[l] == 0 && n > 0) warn(std::string("the ") + list_names[l] + " split is empty");
  if (n == 0) warn("no image is listed in " + image_dir + ": every list is empty");
  // Groups: the text before the first split_str.
  if (split_str != Py_None && n > 0) {
    Ref separator_bytes(compat::path_to_fs_bytes(split_str));
    if (!separator_bytes) return false;
    const std::string separator = PyBytes_AS_STRING(separator_bytes.get());
    std::map<std::string, std::size_t> groups;
    for (const std::string& name : names) {
      const std::size_t at = separator.empty() ? std::string::npos : name.find(separator);
      ++groups[at == std::string::npos ? name : name.substr(0, at)];
    }
    if (groups.size() == 1 && n > 1) {
      warn("all " + std::to_string(n) + " images form one group under split_str '" + separator +
           "'");
    } else {
      std::size_t largest = 0;
      for (const auto& group : groups) largest = std::max(largest, group.second);
      const double train = PyFloat_AsDouble(train_percent);
      const double val = PyFloat_AsDouble(val_percent);
      if (PyErr_Occurred()) return false;
      const auto train_val = static_cast<std::size_t>(static_cast<double>(n) * train);
      const auto val_target = static_cast<std::size_t>(static_cast<double>(train_val) * val);
      const std::pair<const char*, std::size_t> targets[] = {{"val", val_target},
                                                             {"test", n - train_val}};
      for (const auto& target : targets)
        if (target.second > 0 && largest > target.second)
          warn("the largest group (" + std::to_string(largest) + " images) exceeds the " +
               target.first + " target of " + std::to_string(target.second) + " images");
    }
  }
  return true;
}

}  // namespace splitmaker
