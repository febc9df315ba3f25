// The image listing a split run reads: the object os.listdir returned and
// the run's own tuple of its names, and the bytes of native text.
#ifndef SPLITMAKER_LISTING_H
#define SPLITMAKER_LISTING_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "module_globals.h"

namespace splitmaker {

// The image listing: the object os.listdir returned, which random.sample
// receives, and the run's own tuple of its names, which is all the run reads.
// No code the run calls can change the tuple or free what it holds.
struct Listing {
  Ref files_all;      // what os.listdir returned
  Ref names;          // a tuple of the names files_all held when listed
  Ref num_all;        // len(files_all), an interpreter integer
  bool names_unique;  // from the real os.listdir: every name once
  // The entries the native listing saw to be no regular files, by name (none
  // where os.listdir listed).
  std::vector<std::string> not_regular;
  // Where the run sorted its tuple in place: the names in the order they
  // were listed, which is the order they lie in memory, and for each of them
  // its place in the tuple.
  std::vector<PyObject*> listed_order;
  std::vector<std::uint32_t> sorted_position;

  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  Py_ssize_t size() const { return PyTuple_GET_SIZE(names.get()); }
  PyObject* const* items() const { return PySequence_Fast_ITEMS(names.get()); }
};

// The bytes of a native text (null data for anything else), as the lists
// hold them.
struct Text {
  const char* data;
  Py_ssize_t size;
};
inline Text text_of(PyObject* o) {
  Text t{nullptr, 0};
  compat::native_text(o, &t.data, &t.size);
  return t;
}

// Whether a file name (its bytes) is a picture's by its name alone: not
// hidden, of the extension (any case) jpg, jpeg, png, bmp, gif, tif, tiff or
// webp. What images_only keeps, with the file regular besides.
inline bool is_picture_name(const char* name, std::size_t size) {
  static const char* const kExtensions[] = {"jpg", "jpeg", "png",  "bmp",
                                            "gif", "tif",  "tiff", "webp"};
  if (size == 0 || name[0] == '.') return false;
  std::size_t dot = size;
  while (dot > 0 && name[dot - 1] != '.') --dot;
  if (dot == 0) return false;
  const std::size_t length = size - dot;
  for (const char* known : kExtensions) {
    if (std::strlen(known) != length) continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) {
      char c = name[dot + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == known[i];
    }
    if (same) return true;
  }
  return false;
}
inline bool is_picture_name(const std::string& name) {
  return is_picture_name(name.data(), name.size());
}

}  // namespace splitmaker

#endif
