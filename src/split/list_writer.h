// Writing the four lists: each name's stem (os.path.splitext(name)[0], cut
// natively while splitext is the interpreter's own), buffered and written
// in large chunks, and the counts of what was written. The lists are the
// results tests/reference_split.py renders in plain Python, a write per
// entry.
#ifndef SPLITMAKER_LIST_WRITER_H
#define SPLITMAKER_LIST_WRITER_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "console.h"
#include "module_globals.h"

namespace splitmaker {

struct ListFiles {
  PyObject* train;
  PyObject* val;
  PyObject* train_val;
  PyObject* test;
};

struct SplitCounts {
  Ref train, val, train_val, test;
};
// The counts of the entries written to train, val and test (trainval holds
// train's and val's).
bool written_counts(const Py_ssize_t written[3], SplitCounts* counts);

// format.format(*values)
Ref format_text(PyObject* format, std::initializer_list<PyObject*> values);

// A stem, os.path.splitext(name)[0]: native text pointing into the name, or
// the object a rebound os.path.splitext gave.
struct Stem {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  Ref object;
};

// Buffers the entries of one list file and writes them in large chunks.
// Native text goes into the buffer; a stem object is written on its own, in
// order, with the file's write method, as tests/reference_split.py does.
class ListWriter {
 public:
  explicit ListWriter(PyObject* file) : file_(file) {}
  // The stem alone, or with `newline` the stem and a line feed as one entry.
  bool add(const Stem& stem, bool newline);
  bool add_newline() { return append("\n", 1); }
  bool flush();

 private:
  static constexpr std::size_t kChunk = 1 << 18;
  bool append(const char* data, Py_ssize_t size) {
#ifdef SPLITMAKER_NO_CHUNKED_WRITES
    // Every entry on its own, as the lists would be written without a buffer.
    if (used_ > 0 && !flush()) return false;
#endif
    const auto n = static_cast<std::size_t>(size);
    if (buffer_.size() - used_ < n) {
      if (!flush()) return false;
      if (buffer_.size() < n) buffer_.resize(n > kChunk ? n : kChunk);
    }
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    return true;
  }
  PyObject* file_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// The size of the stem of a name of native text, as posixpath.splitext
// cuts it: the last dot after the last slash starts the extension, unless
// only dots come before it in the last component.
inline Py_ssize_t native_stem_size(const char* p, Py_ssize_t n) {
  Py_ssize_t dot = -1, start = 0;
  // One backward pass: names are short.
  for (Py_ssize_t i = n - 1; i >= 0; --i) {
    if (p[i] == '/') {
      start = i + 1;
      break;
    }
    if (dot < 0 && p[i] == '.') dot = i;
  }
  if (dot < 0) return n;
  for (Py_ssize_t i = start; i < dot; ++i)
    if (p[i] != '.') return dot;
  return n;
}

// Stems of the listed names.
class Stems {
 public:
  // Reads os.path.splitext once to see whether it is the interpreter's own.
  bool start();
  bool of(PyObject* name, Stem* stem);
  // Whether of() cuts the stem of native text natively, as
  // native_stem_size does.
  bool native() const { return native_; }

 private:
  bool native_ = false;
};

}  // namespace splitmaker

#endif
