// The units of a split and the one pipeline every mode runs over them.
//
// A unit is what the split samples and never divides: a listed name of its
// own (per-file), the names that share a group key (grouped), or either
// merged by clusters of duplicates. Every mode is the same four steps:
//   1. units: a builder of the mode makes them, each with its key, the
//      object random.sample draws and `in` is asked about;
//   2. the kept split, when extending: each unit stays where its kept
//      images stand, and the new units fill what those leave of the targets;
//   3. the draw: trainval, then val of it, through `random`, and the
//      membership of each new unit's key in them; or, for a split that
//      spreads the classes, iterative stratification of the new units;
//   4. the write: one walk of the units in the order the split writes them
//      (per-file: the names in listing order; grouped: group by group in
//      key order, each group's names in listing order), each name in its
//      unit's split.
#ifndef SPLITMAKER_SPLIT_UNITS_H
#define SPLITMAKER_SPLIT_UNITS_H

#include <cstdint>
#include <vector>

#include "draw.h"
#include "kept_split.h"
#include "labels.h"
#include "list_writer.h"
#include "listing.h"
#include "split_duplicates.h"

namespace splitmaker {

struct Units {
  // Unit ids run from 0 to count - 1; an id may hold no name (a group merged
  // into another).
  std::size_t count = 0;
  // The unit of each listed name, by place; empty where name i is unit i.
  std::vector<std::uint32_t> unit_of_name;
  // The keys of the units, in the order they are sampled from and walked
  // in (a tuple the run owns), and the unit of each; empty where key b is
  // unit b's.
  Ref keys;
  std::vector<std::uint32_t> unit_of_key;
  // The number the whole split's targets are taken of (an interpreter
  // integer), and whether no two keys are equal.
  Ref num_all;
  bool keys_unique = false;
  // The per-file split as it was first made, for a run that keeps nothing:
  // random.sample draws from the listing object itself, an entry gets a
  // line feed only while its list is below its target (which the report
  // counts), and a name's stem is cut before its membership is asked.
  bool from_listing = false;
  // Grouped mode's console lines: the number of units, the targets, and a
  // blank line once drawn.
  bool console_lines = false;
  // A grouped split's keys by unit id, for the message of a kept group
  // that stands in two splits; released once the kept split is applied.
  Ref group_keys;

  // Grouped: the names in the order the walk writes them, those of the
  // b-th key from order[starts[b]] to order[starts[b + 1]], laid out once
  // the samples are drawn; each group's names sorted as they are written
  // where the listing was not sorted.
  bool grouped = false;
  bool sort_in_groups = false;
  std::uint32_t merged_away = 0;  // unit ids that hold no name
  std::vector<PyObject*> order;
  std::vector<std::uint32_t> starts;
  // With `keep_places`, the listing place of each name in `order`.
  bool keep_places = false;
  std::vector<std::uint32_t> order_places;

  std::uint32_t unit_of(std::size_t name) const {
    return unit_of_name.empty() ? static_cast<std::uint32_t>(name) : unit_of_name[name];
  }
  std::uint32_t unit_at(std::size_t key) const {
    return unit_of_key.empty() ? static_cast<std::uint32_t>(key) : unit_of_key[key];
  }
  Py_ssize_t num_keys() const { return PyTuple_GET_SIZE(keys.get()); }
};

// The unit builders. Per-file: each name a unit, sampled from the listing
// object itself unless a split is kept.
bool name_units(const Listing& listing, bool keeps_split, Units* units);
// Per-file with clusters: a cluster one unit, every other name one, each
// keyed by its first name in the walk's order.
bool cluster_units(const Listing& listing, const Duplicates& duplicates, Units* units);
// Grouped: the names that share a key, merged by `duplicates` (may be
// null). Prints the console's first line; lets go of the listing object.
// With `sorted_keys` the groups are sampled from and walked in the sorted
// order of their keys; with `sort_in_groups` too, the listing is not sorted
// and each group's names are sorted as they are written, which
// groups_natively must allow.
bool group_units(Listing& listing, PyObject* split_str, bool sorted_keys, bool sort_in_groups,
                 const Duplicates* duplicates, Units* units);
// Whether the group keys are cut natively: every name and the separator are
// native text.
bool groups_natively(const Listing& listing, PyObject* split_str);
// Lays a grouped split's names out group by group in key order.
bool lay_out_groups(const Listing& listing, Units* units);

// The kept split applied to the units: the split of each unit id (kNew for
// those to sample), the kept units in trainval and in val, and the new
// ones. A unit whose kept names stand in two splits fails with ValueError.
struct KeptUnits {
  std::vector<std::int8_t> split_of_unit;
  Py_ssize_t train_val = 0, val = 0, num_new = 0;
};
bool apply_kept_split(const KeptSplit& kept, Units& units, KeptUnits* out);

// A split that reads the labels: those of the listed names (by place in the
// listing); with `stratify`, the units are assigned by iterative
// stratification in place of the draw through random.sample. The walk
// notes every name it writes, by listing place, in the order written, with
// its split.
struct LabelledSplit {
  const Labels* labels = nullptr;
  bool stratify = false;
  std::vector<std::uint32_t> walked;
  std::vector<std::int8_t> walked_split;
};

// The stratified draw: each new unit's split (kNew in `split_of_unit`, by
// unit id) from the labels of its names, the generator seeded by
// random.getrandbits(64); the kept units count toward their splits.
bool draw_stratified(const Listing& listing, const Units& units, const Labels& labels,
                     const Targets& targets, std::vector<std::int8_t>* split_of_unit);

// Steps 2 to 4 over built units: `kept`, when not null, is the split to
// extend; `labelled`, when not null, a split that reads the labels.
bool split_units(const Listing& listing, Units& units, PyObject* train_percent,
                 PyObject* val_percent, const KeptSplit* kept, const ListFiles& lists,
                 SplitCounts* counts, LabelledSplit* labelled = nullptr);

}  // namespace splitmaker

#endif
