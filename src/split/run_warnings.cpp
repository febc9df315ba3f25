// The warnings of a split run, from its listing and its split (see
// run_warnings.h): one pass over the names the run listed, hashing their
// stems and group keys, with no further listing of the folder.
#include "run_warnings.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "byte_hash.h"
#include "compact_table.h"

namespace splitmaker {

std::vector<std::string>* program_warnings = nullptr;

namespace {

// A name's bytes: a view of native text, or of its file-system bytes kept
// in `held`.
bool name_bytes(PyObject* name, std::vector<Ref>* held, std::string_view* bytes) {
  const char* data;
  Py_ssize_t size;
  if (compat::native_text(name, &data, &size)) {
    *bytes = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  Ref converted(compat::path_to_fs_bytes(name));
  if (!converted) return false;
  *bytes = std::string_view(PyBytes_AS_STRING(converted.get()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(converted.get())));
  held->push_back(std::move(converted));
  return true;
}

// How many names have each key, in a table of the keys' own bytes.
struct KeyCount {
  std::uint32_t count;
};
using CountTable = CompactTable<KeyCount>;

template <class KeyOf>
void count_keys(const std::vector<std::string_view>& names, KeyOf key_of, CountTable* table) {
  std::size_t bytes = 0;
  for (std::string_view name : names) bytes += name.size();
  table->reserve(names.size(), bytes, names.size());
  for (std::string_view name : names) {
    const std::string_view key = key_of(name);
    const std::uint32_t e =
        table->find_or_add(key.data(), key.size(), hash_bytes(key.data(), key.size()));
    // Past what a table holds (4 GiB of keys) a key is left uncounted.
    if (e != CountTable::kNone) ++(*table)[e].count;
  }
}

std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

bool run_warnings(const Listing& listing, PyObject* image_dir, PyObject* split_str,
                  bool images_only, PyObject* train_percent, PyObject* val_percent,
                  const Py_ssize_t entries[3], std::vector<std::string>* lines) {
  auto warn = [&](const std::string& line) { lines->push_back(line); };
  const std::size_t n = static_cast<std::size_t>(listing.size());
  std::vector<Ref> held;
  std::vector<std::string_view> names(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!name_bytes(listing.items()[i], &held, &names[i])) return false;

  // Entries that are no pictures by their names, or by the type the listing
  // saw. (An images_only listing holds pictures alone.)
  if (!images_only) {
    std::vector<std::string> not_pictures(listing.not_regular);
    for (std::string_view name : names)
      if (!is_picture_name(name.data(), name.size())) not_pictures.emplace_back(name);
    std::sort(not_pictures.begin(), not_pictures.end());
    not_pictures.erase(std::unique(not_pictures.begin(), not_pictures.end()), not_pictures.end());
    if (!not_pictures.empty()) {
      std::string first;
      for (std::size_t i = 0; i < not_pictures.size() && i < 3; ++i)
        first += (i ? ", " : "") + not_pictures[i];
      warn(std::to_string(not_pictures.size()) + " entries are no pictures by their names (" +
           first + (not_pictures.size() > 3 ? ", ..." : "") +
           "): they are in the lists; --images-only leaves them out");
    }
    // Two files of one stem: the stems that name two or more, and of them
    // the first in order with its first two names.
    CountTable files_of_stem;
    count_keys(
        names, [](std::string_view name) { return stem_of(name); }, &files_of_stem);
    std::size_t shared = 0;
    std::string_view first_stem;
    for (const CountTable::Entry& stem : files_of_stem.entries()) {
      const std::string_view text(files_of_stem.text(stem), stem.size);
      if (stem.count > 1 && (!shared++ || text < first_stem)) first_stem = text;
    }
    if (shared) {
      std::vector<std::string_view> of_first;
      for (std::string_view name : names)
        if (stem_of(name) == first_stem) of_first.push_back(name);
      std::sort(of_first.begin(), of_first.end());
      warn(std::to_string(shared) + (shared == 1 ? " stem names" : " stems name") +
           " two files or more (" + std::string(of_first[0]) + " and " + std::string(of_first[1]) +
           "): the lists name it twice; --images-only fails on it");
    }
  }
  // A target of no images is said by the empty split.
  const char* const list_names[3] = {"train", "val", "test"};
  for (int l = 0; l < 3; ++l)
    if (entries[l] == 0 && n > 0) warn(std::string("the ") + list_names[l] + " split is empty");
  if (n == 0) {
    Ref dir(compat::path_to_fs_bytes(image_dir));
    if (!dir) return false;
    warn(std::string("no image is listed in ") + PyBytes_AS_STRING(dir.get()) +
         ": every list is empty");
  }
  // Groups: the text before the first split_str.
  if (split_str != Py_None && n > 0) {
    Ref separator_bytes(compat::path_to_fs_bytes(split_str));
    if (!separator_bytes) return false;
    const std::string_view separator(
        PyBytes_AS_STRING(separator_bytes.get()),
        static_cast<std::size_t>(PyBytes_GET_SIZE(separator_bytes.get())));
    CountTable groups;
    count_keys(
        names,
        [&](std::string_view name) {
          const std::size_t at = separator.empty() ? std::string_view::npos : name.find(separator);
          return at == std::string_view::npos ? name : name.substr(0, at);
        },
        &groups);
    if (groups.size() == 1 && n > 1) {
      warn("all " + std::to_string(n) + " images form one group under split_str '" +
           std::string(separator) + "'");
    } else {
      std::size_t largest = 0;
      for (const CountTable::Entry& group : groups.entries())
        largest = std::max<std::size_t>(largest, group.count);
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
