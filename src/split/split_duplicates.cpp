// A split that keeps byte-identical images together: the clusters of the
// listed names, the per-file split that samples them as groups, the check of
// a kept split, the list of the clusters and the report's lines on them.
//
// Per-file, a cluster is one group and every other name a group of its own,
// named by its first name in the walk's order; the groups are sampled in
// that order, as a list of those names, and each name is written in its
// group's split. Without clusters the run never comes here: its split and its
// calls of `random` are those of a run that looks for no duplicates.
#include <algorithm>

#include "duplicate_search.h"
#include "failures.h"
#include "hash_cache_file.h"
#include "membership.h"
#include "split_duplicates.h"
#include "list_writer.h"
#include "draw.h"

namespace splitmaker {

bool find_listed_duplicates(PyObject* image_dir, const Listing& listing, unsigned jobs,
                            const KnownHashes* known, int max_distance, Duplicates* out) {
  DuplicateScan scan;
  if (!scan_listed_names(image_dir, listing.items(), listing.size(), jobs, known, &scan,
                         max_distance))
    return false;
  static_cast<ScanResult&>(*out) = std::move(scan);
  out->first_of.resize(static_cast<std::size_t>(listing.size()));
  for (std::size_t i = 0; i < out->first_of.size(); ++i)
    out->first_of[i] = static_cast<std::uint32_t>(i);
  for (const auto& members : out->clusters) {
    for (std::uint32_t place : members) out->first_of[place] = members.front();
    out->joined += members.size();
  }
  // A scan for exact duplicates only joins by bytes alone.
  if (max_distance < 0) out->joined_exactly = out->joined;
  return true;
}

bool check_kept_clusters(const Listing& listing, const KeptSplit& kept,
                         const Duplicates& duplicates) {
  for (const auto& members : duplicates.clusters) {
    std::uint32_t first_kept = 0;
    bool any = false;
    for (std::uint32_t place : members) {
      const std::int8_t list = kept.list_of_name[place];
      if (list == KeptSplit::kNew) continue;
      if (!any) {
        first_kept = place;
        any = true;
      } else if (list != kept.list_of_name[first_kept]) {
        Ref first(PyObject_Repr(listing.items()[first_kept]));
        Ref second(PyObject_Repr(listing.items()[place]));
        if (!first || !second) return false;
        Ref message(compat::text_format(
            "the existing split cannot be extended: the duplicates %s and %s stand in two "
            "splits",
            compat::text_chars(first.get()), compat::text_chars(second.get())));
        if (!message) return false;
        PyErr_SetObject(PyExc_ValueError, message.get());
        return false;
      }
    }
  }
  return true;
}

bool write_clusters(PyObject* file, const Listing& listing, const Duplicates& duplicates) {
  ListWriter out(file);
  bool first = true;
  for (const auto& members : duplicates.clusters) {
    if (!first && !out.add_newline()) return false;
    first = false;
    for (std::uint32_t place : members) {
      Stem name;
      const Text text = text_of(listing.items()[place]);
      if (text.data) {
        name.data = text.data;
        name.size = text.size;
      } else {
        name.object = Ref::borrow(listing.items()[place]);
      }
      if (!out.add(name, true)) return false;
    }
  }
  return out.flush();
}

bool write_known_hashes(PyObject* file, const Listing& listing, const Duplicates& duplicates) {
  return write_hash_cache(file, duplicates.learned.size(),
                          [&](std::size_t at, std::string* name, const KnownHash** hash) {
                            const auto& learned = duplicates.learned[at];
                            Ref bytes(compat::path_to_fs_bytes(listing.items()[learned.first]));
                            if (!bytes) return false;
                            name->assign(PyBytes_AS_STRING(bytes.get()),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
                            *hash = &learned.second;
                            return true;
                          });
}

namespace {

bool print_line(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref line = format_text(format, values);
  return line && console_line(line.get());
}

Ref size_number(std::size_t n) {
  return Ref(compat::int_from_ssize(static_cast<Py_ssize_t>(n)));
}

}  // namespace

bool report_duplicates(PyObject* info_file, const Listing& listing, const Duplicates& duplicates,
                       PyObject* train_percent, PyObject* val_percent) {
  Ref clusters = size_number(duplicates.clusters.size());
  Ref joined = size_number(duplicates.joined);
  Ref exactly = size_number(duplicates.joined_exactly);
  Ref by_looks = size_number(duplicates.joined - duplicates.joined_exactly);
  Ref not_decodable = size_number(duplicates.not_decodable);
  if (!clusters || !joined || !exactly || !by_looks || !not_decodable) return false;
  Ref line = format_text(k.duplicates_report, {clusters.get(), joined.get(), exactly.get(),
                                               by_looks.get(), not_decodable.get()});
  if (!line) return false;
  Ref info_line(PyNumber_Add(line.get(), k.newline));
  if (!info_line || !call_attr(info_file, k.write, info_line.get())) return false;
  if (!console_line(line.get())) return false;
  if (duplicates.empty || duplicates.not_read || duplicates.changed) {
    Ref empty = size_number(duplicates.empty);
    Ref not_read = size_number(duplicates.not_read);
    Ref changed = size_number(duplicates.changed);
    if (!empty || !not_read || !changed) return false;
    if (!print_line(k.duplicates_left_out, {empty.get(), not_read.get(), changed.get()}))
      return false;
  }
  if (duplicates.clusters.empty()) return true;
  // The first of the largest clusters, by its first name.
  const std::vector<std::uint32_t>* largest = &duplicates.clusters.front();
  for (const auto& members : duplicates.clusters)
    if (members.size() > largest->size()) largest = &members;
  Ref size = size_number(largest->size());
  if (!size) return false;
  if (!print_line(k.duplicates_largest, {size.get(), listing.items()[largest->front()]}))
    return false;
  // The largest cluster a near match joined, and how far apart its pictures
  // lie: no wider than twice the distance.
  if (duplicates.near.largest_size) {
    Ref near_size = size_number(duplicates.near.largest_size);
    Ref diameter = size_number(static_cast<std::size_t>(duplicates.near.diameter));
    if (!near_size || !diameter) return false;
    if (!print_line(
            duplicates.near.diameter_bound ? k.duplicates_near_largest_bound
                                           : k.duplicates_near_largest,
            {near_size.get(), listing.items()[duplicates.near.largest_first], diameter.get()}))
      return false;
  }
  // The targets the images would have on their own.
  Targets targets;
  if (!compute_targets(listing.num_all.get(), train_percent, val_percent, &targets)) return false;
  struct {
    PyObject* name;
    PyObject* target;
  } const splits[] = {{k.val_name, targets.val.get()}, {k.test_name, targets.test.get()}};
  for (const auto& split : splits) {
    Ref more(PyObject_RichCompare(size.get(), split.target, Py_GT));
    if (!more) return false;
    const int truth = PyObject_IsTrue(more.get());
    if (truth < 0) return false;
    if (truth && !print_line(k.duplicates_too_large, {size.get(), split.name, split.target}))
      return false;
  }
  return true;
}

}  // namespace splitmaker
