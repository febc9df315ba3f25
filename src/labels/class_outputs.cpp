// classes.txt, the warnings of empty cells and the per-class lists (see
// class_outputs.h).
#include "class_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commit_record.h"
#include "console.h"
#include "list_writer.h"
#include "module_globals.h"
#include "output_names.h"

namespace splitmaker {

namespace {

// Turns the labels and a finished split into the class table, the warnings and four image lists
// per class, all handed to OutputFiles. The table and its warnings rest on one count of positive
// images by class and split. The lists come with a record of each file's name and state, which a
// later run reads to find lists it no longer writes. Such a file is removed only while its state
// still matches the record. The new lists are therefore gathered first, old ones are compared
// against them next, and the new record is added last.
constexpr char kListsHeader[] = "splitmaker class lists 1\n";

// Each class's images of label 1 in each split, and each split's images.
struct ClassCounts {
  // Class c in split s is at 3 * c + s, with the splits in the order train, val, test: class 2 in
  // val is at 7.
  std::vector<std::uint64_t> counts;  // 3 a class
  std::uint64_t sizes[3] = {0, 0, 0};
};

// Goes through the walked images only, so an image the split left out counts nowhere. An image
// without a positive label still adds to the size of its split.
ClassCounts count_classes(const Labels& labels, const LabelledSplit& split) {
  ClassCounts out;
  out.counts.assign(3 * labels.classes.size(), 0);
  for (std::size_t w = 0; w < split.walked.size(); ++w) {
    const std::uint32_t i = split.walked[w];
    const int s = split.walked_split[w];
    ++out.sizes[s];
    // The entries of image i run from starts[i] up to, not including, starts[i + 1]; equal bounds
    // mean an image without labels.
    for (std::uint32_t e = labels.starts[i]; e < labels.starts[i + 1]; ++e)
      if (Labels::positive(labels.entries[e]))
        ++out.counts[3 * Labels::class_of(labels.entries[e]) + s];
  }
  return out;
}

Ref path_in(PyObject* txt_dir, const std::string& name) {
  Ref base(compat::path_from_fs_bytes(name.data(), name.size()));
  if (!base) return Ref();
  return join_path({txt_dir, base.get()});
}

bool add_output(OutputFiles& outputs, PyObject* txt_dir, const std::string& name,
                const std::string& content, struct stat* written, bool own = false) {
  Ref path = path_in(txt_dir, name);
  return path && outputs.add_file(path.get(), name, content, written, own);
}

// The stem of each name the walk wrote, in walk order, as file-system bytes.
bool walked_stems(const Listing& listing, const LabelledSplit& split, std::string* text,
                  std::vector<std::uint32_t>* ends) {
  PyObject* const* names = listing.items();
  ends->reserve(split.walked.size());
  for (std::uint32_t i : split.walked) {
    Ref bytes(compat::path_to_fs_bytes(names[i]));
    if (!bytes) return false;
    const char* data = PyBytes_AS_STRING(bytes.get());
    text->append(data,
                 static_cast<std::size_t>(native_stem_size(data, PyBytes_GET_SIZE(bytes.get()))));
    // The end offset of each stem in the joined text, by walk position. Stems "a1" and "b22" give
    // "a1b22" with the ends 2 and 5, and each stem begins where the one before ended.
    ends->push_back(static_cast<std::uint32_t>(text->size()));
  }
  return true;
}

// The record of the per-class lists a commit wrote: each one's name and
// state, which the file keeps once moved into place.
struct ListedFile {
  std::string name;
  struct stat st {};
};

// Device and inode tell whether it is the same file, size and modification time whether it was
// rewritten since. The change time takes no part, as a rename can alter it.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string lists_record(const std::vector<ListedFile>& files) {
  std::string text = kListsHeader;
  // Room for five numbers of at most 20 characters, five spaces and the closing NUL, 106 in all.
  // The name has no bound here and is added outside the buffer.
  char numbers[160];
  for (const ListedFile& f : files) {
    std::snprintf(numbers, sizeof numbers, "%llu %llu %lld %lld %ld ",
                  static_cast<unsigned long long>(f.st.st_dev),
                  static_cast<unsigned long long>(f.st.st_ino),
                  static_cast<long long>(f.st.st_size), static_cast<long long>(f.st.st_mtim.tv_sec),
                  static_cast<long>(f.st.st_mtim.tv_nsec));
    // The reader cuts the record at line breaks and takes all after the fifth number as the name,
    // so the name has to stay last and on one line.
    text += numbers + escaped_name(f.name) + "\n";
  }
  return text;
}

// The record an earlier commit left, where it is a file of the runner's
// own (as the commit record is), whole and of this format; nothing
// otherwise: a record that cannot be trusted names no file to remove.
std::vector<ListedFile> read_lists_record(int dir_fd) {
  std::vector<ListedFile> files;
  std::string text;
  bool found = false;
  if (!read_own_file(dir_fd, kOutputNames[kClassListsFile], &text, &found) || !found ||
      text.size() > kRecordLimit)
    return files;
  if (text.compare(0, sizeof kListsHeader - 1, kListsHeader) != 0) return files;
  for (std::size_t at = sizeof kListsHeader - 1; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    // A last line without its line break means a cut record. Here and at any malformed line the
    // entries already read are dropped too, so a damaged record leads to no removal.
    if (end == std::string::npos) return {};
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long long dev, ino;
    long long size, seconds;
    long nanoseconds;
    int used = 0;
    // The %n is not counted in the result, so a full match gives 5. `used` is then the offset
    // where the name begins, and stays 0 when matching stops earlier.
    if (std::sscanf(line.c_str(), "%llu %llu %lld %lld %ld %n", &dev, &ino, &size, &seconds,
                    &nanoseconds, &used) != 5 ||
        used <= 0)
      return {};
    ListedFile f;
    // The name must also have the form of a per-class list, so no line of the record can lead to
    // the removal of another kind of file.
    if (!unescaped_name(line.substr(static_cast<std::size_t>(used)), &f.name) ||
        !is_class_list_name(f.name))
      return {};
    // Only the fields that same_state compares are filled; the others stay zero, the file mode
    // among them, so that is taken from a fresh stat.
    f.st.st_dev = static_cast<dev_t>(dev);
    f.st.st_ino = static_cast<ino_t>(ino);
    f.st.st_size = static_cast<off_t>(size);
    f.st.st_mtim.tv_sec = static_cast<time_t>(seconds);
    f.st.st_mtim.tv_nsec = nanoseconds;
    files.push_back(std::move(f));
  }
  return files;
}

// The lines of one per-class list: each image of the list in its order,
// its label right-aligned in two characters.
void class_list_text(const LabelledSplit& split, const std::string& stems,
                     const std::vector<std::uint32_t>& ends, const std::vector<std::int8_t>& label,
                     int list, std::string* out) {
  // `label` is indexed by place in the listing and `ends` by place in the walk; split.walked leads
  // from the second to the first. An image of val, split 1, goes into lists 1 and 2, one of test
  // into list 3 alone.
  out->clear();
  for (std::size_t w = 0; w < split.walked.size(); ++w) {
    const int s = split.walked_split[w];
    // train, val, trainval (train and val), test
    const bool listed = list == 2 ? s != KeptSplit::kTest : s == (list == 3 ? 2 : list);
    if (!listed) continue;
    const std::uint32_t begin = w ? ends[w - 1] : 0;
    out->append(stems, begin, ends[w] - begin);
    const std::int8_t l = label[split.walked[w]];
    // -1 stands for an image without the class, 0 for one that has it without a positive label, 1
    // for a positive one.
    out->append(l < 0 ? " -1\n" : l ? "  1\n" : "  0\n");
  }
}

}  // namespace

// With null `outputs` no table is written, but the warnings are still shown.
bool write_class_table(OutputFiles* outputs, PyObject* txt_dir, const Labels& labels,
                       const LabelledSplit& split) {
  const ClassCounts counts = count_classes(labels, split);
  const std::uint64_t total = counts.sizes[0] + counts.sizes[1] + counts.sizes[2];
  std::string text = "class\ttrain\tval\ttest\ttrain share\tval share\ttest share\n";
  PyObject* const split_names[3] = {k.train_name, k.val_name, k.test_name};
  char line[200];
  for (std::size_t c = 0; c < labels.classes.size(); ++c) {
    const std::uint64_t* n = &counts.counts[3 * c];
    const std::uint64_t images = n[0] + n[1] + n[2];
    // A class whose every object is difficult has no image to spread.
    if (images == 0) continue;
    // The shares are parts of the class's own images, not of the split: 8, 1 and 1 of 10 images
    // give 0.800, 0.100 and 0.100. `images` is not 0 here, so the division is defined.
    std::snprintf(line, sizeof line, "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%.3f\t%.3f\t%.3f\n",
                  n[0], n[1], n[2], static_cast<double>(n[0]) / static_cast<double>(images),
                  static_cast<double>(n[1]) / static_cast<double>(images),
                  static_cast<double>(n[2]) / static_cast<double>(images));
    text += labels.classes[c] + line;
  }
  struct stat written;
  if (outputs && !add_output(*outputs, txt_dir, kOutputNames[kClassesFile], text, &written))
    return false;
  for (std::size_t c = 0; c < labels.classes.size(); ++c) {
    const std::uint64_t* n = &counts.counts[3 * c];
    const std::uint64_t images = n[0] + n[1] + n[2];
    for (int s = 0; s < 3; ++s) {
      // Warns where an even spread would give the split at least one image of the class, that is
      // sizes[s] * images / total >= 1, compared in whole numbers. With 10 of 100 images in val, a
      // class of 10 images missing there is reported and one of 9 is not. An empty split is never
      // reported.
      if (n[s] != 0 || images == 0 || counts.sizes[s] * images < total) continue;
      const std::string& name = labels.classes[c];
      Ref shown(compat::text_from_size(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!shown) return false;
      Ref warning = format_text(k.class_left_empty, {shown.get(), split_names[s]});
      if (!warning || !console_line(warning.get())) return false;
    }
  }
  return true;
}

// Without `write_lists`, `labels` and `split` are not touched and may be null; the call then only
// removes the earlier lists and their record.
bool write_class_lists(OutputFiles& outputs, const OutputDirectory& dir, PyObject* txt_dir,
                       const Listing& listing, const Labels* labels, const LabelledSplit* split,
                       bool write_lists) {
  // The names this run writes, complete before the earlier record is gone through, so that no list
  // just added is taken for a leftover.
  std::set<std::string> writing;
  std::vector<ListedFile> written;
  if (write_lists) {
    std::string stems;
    std::vector<std::uint32_t> ends;
    if (!walked_stems(listing, *split, &stems, &ends)) return false;
    // The images of each class with their labels, gathered by class.
    const std::size_t num_classes = labels->classes.size();
    // A counting sort by class. Each count goes one slot up, and the running sum then turns counts
    // of 2, 0 and 3 into the starts 0, 2, 2, 5, so class c fills the places from class_start[c] up
    // to class_start[c + 1].
    std::vector<std::uint32_t> class_start(num_classes + 1, 0);
    for (std::uint32_t entry : labels->entries) ++class_start[Labels::class_of(entry) + 1];
    for (std::size_t c = 0; c < num_classes; ++c) class_start[c + 1] += class_start[c];
    // Each value packs an image's index and its label: image 5 with a positive label is 5 * 2 + 1
    // = 11, read back as 11 >> 1 = 5 and 11 & 1 = 1.
    std::vector<std::uint32_t> images(labels->entries.size());
    {
      // The next free place of each class. It is a copy because class_start itself is still needed
      // for the bounds below.
      std::vector<std::uint32_t> next(class_start.begin(), class_start.end() - 1);
      for (std::size_t i = 0; i + 1 < labels->starts.size(); ++i)
        for (std::uint32_t e = labels->starts[i]; e < labels->starts[i + 1]; ++e)
          images[next[Labels::class_of(labels->entries[e])]++] =
              static_cast<std::uint32_t>(i) * 2 + Labels::positive(labels->entries[e]);
    }
    // One array serves all classes and holds -1 throughout between two of them.
    std::vector<std::int8_t> label(static_cast<std::size_t>(listing.size()), -1);
    std::string text;
    for (std::size_t c = 0; c < num_classes; ++c) {
      for (std::uint32_t at = class_start[c]; at < class_start[c + 1]; ++at)
        label[images[at] >> 1] = static_cast<std::int8_t>(images[at] & 1);
      for (int list = 0; list < 4; ++list) {
        ListedFile f;
        f.name = class_list_name(labels->classes[c], list);
        class_list_text(*split, stems, ends, label, list, &text);
        if (!add_output(outputs, txt_dir, f.name, text, &f.st)) return false;
        // The name is put in the set before f is moved away on the next line.
        writing.insert(f.name);
        written.push_back(std::move(f));
      }
      // Puts back only the entries this class set, so the work follows the number of its images
      // and not the length of the listing. A label left behind would show up in the next class's
      // lists.
      for (std::uint32_t at = class_start[c]; at < class_start[c + 1]; ++at)
        label[images[at] >> 1] = -1;
    }
  }
  // What an earlier commit wrote and this one does not write again goes,
  // while it is still the file that commit put there.
  for (const ListedFile& f : read_lists_record(dir.fd())) {
    // A list written again under the same name stays, whatever the state in the old record.
    if (writing.count(f.name)) continue;
    struct stat st;
    // A file that is already gone needs no removal. Links are not followed, so a link now under
    // that name fails the S_ISREG test and stays.
    if (fstatat(dir.fd(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && same_state(st, f.st) && !outputs.remove(f.name.c_str()))
      return false;
  }
  // With no lists left to describe, the record goes as well.
  if (!write_lists) return outputs.remove(kOutputNames[kClassListsFile]);
  struct stat record_st;
  // The states in the record are those add_output stored for each list, so this must come after
  // all lists were added.
  return add_output(outputs, txt_dir, kOutputNames[kClassListsFile], lists_record(written),
                    &record_st, true);
}

}  // namespace splitmaker
