// What an extended run keeps of the split already in the output directory:
// train.txt, val.txt and test.txt read as lists of stems, and for every
// listed name the list it stays in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <unordered_map>

#include "failures.h"
#include "output_files.h"
#include "selection.h"

namespace splitmaker {

namespace {

constexpr const char* kListNames[] = {"train.txt", "val.txt", "test.txt", "trainval.txt"};

// The content of one list, or found = false when it does not exist. Only a
// regular file is read: a pipe or a device may never end.
bool read_list(const OutputDirectory& dir, const char* name, bool* found, std::string* text) {
  *found = false;
  int fd = openat(dir.fd(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || fail_with_errno(dir.path());
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    close(fd);
    PyErr_Format(PyExc_ValueError,
                 "the existing split cannot be extended: %s is not a regular file", name);
    return false;
  }
  char buffer[1 << 16];
  for (ssize_t n; ok && (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text->append(buffer, n);
  }
  int saved = errno;
  close(fd);
  if (!ok) {
    errno = saved;
    return fail_with_errno(dir.path());
  }
  *found = true;
  return true;
}

// Calls `take(entry)` for every stem of a list: one a line, with a carriage
// return before a line feed and blank lines tolerated.
template <class Take>
void for_each_entry(const std::string& text, Take take) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > at && text[stop - 1] == '\r') --stop;
    if (stop > at) take(std::string(text, at, stop - at));
    at = end + 1;
  }
}

// The bytes of a stem, as the lists hold them.
bool stem_bytes(const Stem& stem, std::string* out) {
  if (!stem.object) {
    out->assign(stem.data, stem.size);
    return true;
  }
  Ref bytes(compat::path_to_fs_bytes(stem.object.get()));
  if (!bytes) return false;
  out->assign(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  return true;
}

bool refuse(const char* reason) {
  PyErr_Format(PyExc_ValueError, "the existing split cannot be extended: %s", reason);
  return false;
}

}  // namespace

bool read_kept_split(const OutputDirectory& dir, const Listing& listing, KeptSplit* kept) {
  std::string texts[4];
  bool found[4];
  for (int l = 0; l < 4; ++l)
    if (!read_list(dir, kListNames[l], &found[l], &texts[l])) return false;
  const Py_ssize_t n = listing.size();
  kept->list_of_name.assign(n, KeptSplit::kNew);
  const int present = found[0] + found[1] + found[2];
  if (present == 0) return true;  // a fresh split
  // A deleted test.txt would otherwise send every old test image to train.
  if (!found[0]) return refuse("train.txt is missing");
  if (!found[1]) return refuse("val.txt is missing");
  if (!found[2]) return refuse("test.txt is missing");

  // Per stem, its entries in train, val and test not taken yet.
  std::unordered_map<std::string, std::array<Py_ssize_t, 3>> entries;
  Py_ssize_t total = 0;
  for (int l = 0; l < 3; ++l) {
    for_each_entry(texts[l], [&](std::string entry) {
      ++entries[std::move(entry)][l];
      ++total;
    });
  }
  if (found[3]) {
    // trainval holds exactly the entries of train and val.
    Py_ssize_t train_val = 0;
    bool same = true;
    std::unordered_map<std::string, Py_ssize_t> seen;
    for_each_entry(texts[3], [&](std::string entry) {
      ++train_val;
      auto it = entries.find(entry);
      Py_ssize_t& count = seen[entry];
      same = same && it != entries.end() && ++count <= it->second[0] + it->second[1];
    });
    Py_ssize_t in_train_and_val = 0;
    for (const auto& entry : entries) in_train_and_val += entry.second[0] + entry.second[1];
    if (!same || train_val != in_train_and_val)
      return refuse("trainval.txt does not hold the entries of train.txt and val.txt");
  }
  for (std::string& text : texts) std::string().swap(text);

  // The files that share a stem take its entries in the order train, val,
  // test, one each, in listing order; any further one is new.
  Stems stems;
  if (!stems.start()) return false;
  Stem stem;
  std::string bytes;
  std::vector<std::unordered_map<std::string, std::array<Py_ssize_t, 3>>::iterator> listed;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!stems.of(listing.items()[i], &stem) || !stem_bytes(stem, &bytes)) return false;
    auto it = entries.find(bytes);
    if (it == entries.end()) continue;
    listed.push_back(it);
    for (int l = 0; l < 3; ++l) {
      if (it->second[l] == 0) continue;
      --it->second[l];
      kept->list_of_name[i] = static_cast<std::int8_t>(l);
      ++kept->kept;
      break;
    }
  }
  // Entries of a stem that is still listed, left over: more entries than
  // files share the stem.
  for (const auto& it : listed) {
    if (it->second[0] + it->second[1] + it->second[2] == 0) continue;
    PyErr_Format(PyExc_ValueError,
                 "the existing split cannot be extended: '%s' stands in more entries than "
                 "images share its stem",
                 it->first.c_str());
    return false;
  }
  kept->dropped = total - kept->kept;
  return true;
}

}  // namespace splitmaker
