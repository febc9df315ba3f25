// The selection steps of a split run and the pieces they share.
//
// A selection step receives the listing, the percents and the four open list
// files; it draws the samples through the module global `random`, writes
// every list entry and hands back the four counts of the report. It neither
// opens nor closes files.
//
// Both steps make the results that tests/reference_split.py renders in plain
// Python (membership with `in` on the sampled lists, a stem per name through
// os.path.splitext, a write per entry), in linear time: membership goes through an identity bitmap
// or a hash set where that gives the same answer as `in`, stems are computed natively while
// os.path.splitext is the interpreter's own function, and entries are written in large chunks.
#ifndef SPLITMAKER_SELECTION_H
#define SPLITMAKER_SELECTION_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_hash.h"
#include "console.h"
#include "duplicate_scan.h"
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

// The image listing: the object os.listdir returned, which random.sample
// receives, and the run's own tuple of its names, which is all the run reads.
// No code the run calls can change the tuple or free what it holds.
struct Listing {
  Ref files_all;      // what os.listdir returned
  Ref names;          // a tuple of the names files_all held when listed
  Ref num_all;        // len(files_all), an interpreter integer
  bool names_unique;  // from the real os.listdir: every name once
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

// Clusters of byte-identical images among the listed names, by place in
// the run's tuple of them: each cluster's places in increasing order, the
// clusters in the order of their first places.
struct Duplicates : ScanResult {
  std::vector<std::uint32_t> first_of;  // each name's cluster's first place, or its own
  std::size_t joined = 0;               // the names in clusters
};

// Scans the listed files of `image_dir` with `jobs` threads, with the
// hashes `known` (may be null) of an earlier scan.
// A `max_distance` of 0 or more looks for near duplicates too.
bool find_listed_duplicates(PyObject* image_dir, const Listing& listing, unsigned jobs,
                            const KnownHashes* known, int max_distance, Duplicates* out);
// Writes the hash cache of what the scan learned.
bool write_known_hashes(PyObject* file, const Listing& listing, const Duplicates& duplicates);
// A kept split with a cluster in two splits cannot be extended: ValueError
// naming two of its images.
bool check_kept_clusters(const Listing& listing, const KeptSplit& kept,
                         const Duplicates& duplicates);
// Writes one name a line, the clusters separated by a blank line.
bool write_clusters(PyObject* file, const Listing& listing, const Duplicates& duplicates);
// The report's lines on the duplicates: to `info_file` the line of counts,
// and to the console the same, the largest cluster and a warning when it
// holds more images than the val or the test target of `num_images`.
bool report_duplicates(PyObject* info_file, const Listing& listing, const Duplicates& duplicates,
                       PyObject* train_percent, PyObject* val_percent);

// Whether the group keys are cut natively: every name and the separator are
// native text.
bool groups_natively(const Listing& listing, PyObject* split_str);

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

// format.format(*values)
Ref format_text(PyObject* format, std::initializer_list<PyObject*> values);

// The targets: train_val = int(num * train_percent), val = int(train_val *
// val_percent), train = train_val - val, test = num - train_val.
struct Targets {
  Ref train_val, val, train, test;
};
bool compute_targets(PyObject* num, PyObject* train_percent, PyObject* val_percent,
                     Targets* targets);

// The new targets of an extended run: what the kept entries leave of the
// targets over the whole listing of `num_whole` images (or groups),
// `train_val` and `val`, held between 0 and the number of new ones (and the
// new trainval target), as interpreter integers in `out` (train_val and val).
// Targets that do not fit the whole listing fail with ValueError, as
// random.sample would fail a run that is not extended.
bool extension_targets(const Targets& whole, Py_ssize_t num_whole, Py_ssize_t kept_train_val,
                       Py_ssize_t kept_val, Py_ssize_t num_new, Targets* out);

// names_train_val = random.sample(population, train_val), then names_val =
// random.sample(names_train_val, val), each through `random` as it is bound
// at the moment of the call.
bool draw_samples(PyObject* population, const Targets& targets, Ref* train_val, Ref* val);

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
