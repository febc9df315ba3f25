// The pipeline every split runs over its units, after a mode's builder has
// made them: the kept split, the targets, the draw, the membership and the
// write (see split_units.h).
#include "split_units.h"

#include <algorithm>

#include "failures.h"
#include "membership.h"
#include "sort.h"

namespace splitmaker {

namespace {

// The entries written so far to one list, and whether another is to follow.
// The count is an interpreter integer compared with the target by the
// interpreter; for an exact integer target the same comparison is made on
// machine integers.
class EntryCount {
 public:
  bool start(PyObject* target) {
    target_ = target;
    native_ = false;
    if (compat::is_exact_int(target)) {
      target_value_ = PyNumber_AsSsize_t(target, PyExc_OverflowError);
      if (target_value_ == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
      } else {
        native_ = true;
      }
    }
    count_ = Ref::borrow(k.int_0);
    return true;
  }
  // Adds one entry; 1 when the count is still below the target, 0 when not.
  int add_one() {
    if (native_) return ++written_ < target_value_;
    Ref next(PyNumber_Add(count_.get(), k.int_1));
    if (!next) return -1;
    count_ = std::move(next);
    Ref below(PyObject_RichCompare(count_.get(), target_, Py_LT));
    if (!below) return -1;
    int truth = PyObject_IsTrue(below.get());
    if (truth < 0) return -1;
    return truth;
  }

 private:
  PyObject* target_ = nullptr;
  bool native_ = false;
  Py_ssize_t target_value_ = 0;
  Py_ssize_t written_ = 0;
  Ref count_;
};

// The four lists being written. Every entry gets its line feed (the trim
// takes the last one of each list) and the counts are those written; or,
// for the per-file split that samples the listing itself, an entry gets one
// only while its list is below its target, and the counts are the targets.
class SplitWriter {
 public:
  SplitWriter(const ListFiles& lists, const Targets* by_targets)
      : train_(lists.train),
        val_(lists.val),
        train_val_(lists.train_val),
        test_(lists.test),
        by_targets_(by_targets) {}

  bool start() {
    if (!by_targets_) return true;
    return counts_[0].start(by_targets_->train.get()) && counts_[1].start(by_targets_->val.get()) &&
           counts_[2].start(by_targets_->test.get()) &&
           train_val_count_.start(by_targets_->train_val.get());
  }

  // Writes `stem` to the list of `split` and, for train and val, trainval.
  bool add(int split, const Stem& stem) {
    if (!add_to(*writers_[split], counts_[split], stem)) return false;
    if (split != KeptSplit::kTest && !add_to(train_val_, train_val_count_, stem)) return false;
    ++written_[split];
    return true;
  }

  bool finish(Targets* targets, SplitCounts* counts) {
    if (!train_.flush() || !val_.flush() || !train_val_.flush() || !test_.flush()) return false;
    if (!by_targets_) return written_counts(written_, counts);
    counts->train = std::move(targets->train);
    counts->val = std::move(targets->val);
    counts->train_val = std::move(targets->train_val);
    counts->test = std::move(targets->test);
    return true;
  }

 private:
  bool add_to(ListWriter& writer, EntryCount& count, const Stem& stem) {
    if (!by_targets_) return writer.add(stem, true);
    if (!writer.add(stem, false)) return false;
    const int more = count.add_one();
    if (more < 0) return false;
    return !more || writer.add_newline();
  }

  ListWriter train_, val_, train_val_, test_;
  ListWriter* const writers_[3] = {&train_, &val_, &test_};
  const Targets* by_targets_;
  EntryCount counts_[3], train_val_count_;
  Py_ssize_t written_[3] = {0, 0, 0};
};

// For a listing sorted in place: bit i set where the name at place i of the
// walk is in the sample, found by reading the names in memory order.
void mark_places(const Listing& listing, const Membership& sample,
                 std::vector<std::uint64_t>* bits) {
  bits->assign((listing.listed_order.size() + 63) / 64, 0);
  for (std::size_t i = 0; i < listing.listed_order.size(); ++i) {
    if (sample.contains(listing.listed_order[i]) != 1) continue;
    const std::uint32_t place = listing.sorted_position[i];
    (*bits)[place >> 6] |= std::uint64_t{1} << (place & 63);
  }
}

// The split of each unit: kept, or drawn, asked of the samples once, when
// the walk first meets the unit.
class UnitSplits {
 public:
  explicit UnitSplits(std::vector<std::int8_t>* split_of_unit) : split_of_unit_(*split_of_unit) {}

  bool build(const Listing& listing, const Units& units, PyObject* population_keys,
             PyObject* train_val, PyObject* val) {
    // A listing sorted in place still has its names in memory order beside
    // it: the index of their pages is built from that.
    const bool sorted_in_place = units.from_listing && !listing.sorted_position.empty();
    if (units.keys_unique) {
      if (units.from_listing)
        pages_.build(sorted_in_place ? listing.listed_order.data() : listing.items(),
                     listing.size());
      else
        pages_.build(PySequence_Fast_ITEMS(population_keys), PyTuple_GET_SIZE(population_keys));
    }
    if (!in_train_val_.build(train_val, units.keys_unique, pages_)) return false;
    if (!in_val_.build(val, units.keys_unique, pages_)) return false;
    // The walk of a sorted listing meets the names' addresses at random, and
    // every lookup of one would miss the caches: the answers are read off in
    // memory order instead and kept as bits by place in the walk.
    by_place_ = sorted_in_place && in_train_val_.by_identity() && in_val_.by_identity();
    if (by_place_) {
      mark_places(listing, in_train_val_, &train_val_at_);
      mark_places(listing, in_val_, &val_at_);
    }
    return true;
  }

  // KeptSplit::kTrain, kVal or kTest; -1 on failure.
  int of(std::uint32_t unit, PyObject* key, std::size_t place) {
    // Without a kept split, units the walk meets once are not noted.
    std::int8_t none = KeptSplit::kNew;
    std::int8_t& split = split_of_unit_.empty() ? none : split_of_unit_[unit];
    if (split != KeptSplit::kNew) return split;
    const int chosen = by_place_ ? marked(train_val_at_, place) : in_train_val_.contains(key);
    if (chosen < 0) return -1;
    int is_val = 0;
    if (chosen && (is_val = by_place_ ? marked(val_at_, place) : in_val_.contains(key)) < 0)
      return -1;
    split = !chosen ? KeptSplit::kTest : is_val ? KeptSplit::kVal : KeptSplit::kTrain;
    return split;
  }

 private:
  static int marked(const std::vector<std::uint64_t>& bits, std::size_t i) {
    return static_cast<int>(bits[i >> 6] >> (i & 63) & 1u);
  }
  std::vector<std::int8_t>& split_of_unit_;
  PageIndex pages_;  // the memberships read it
  Membership in_train_val_, in_val_;
  bool by_place_ = false;
  std::vector<std::uint64_t> train_val_at_, val_at_;
};

// Visits every name in the order the split writes them, with its unit, the
// unit's key and the name's place in the walk: per-file the listing in its
// order, grouped the groups in key order, each group's names in order.
template <class Visit>
bool walk_names(const Listing& listing, Units& units, Visit visit) {
  if (!units.grouped) {
    PyObject* const* names = listing.items();
    const Py_ssize_t n = listing.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A sorted listing is walked far from its order in memory: the names
      // a few steps ahead are fetched now.
      if (i + 16 < n) __builtin_prefetch(names[i + 16]);
      const std::uint32_t unit = units.unit_of(static_cast<std::size_t>(i));
      if (!visit(names[i], unit, names[unit], static_cast<std::size_t>(i))) return false;
    }
    return true;
  }
  PyObject* const* keys = PySequence_Fast_ITEMS(units.keys.get());
  std::vector<PyObject*>& order = units.order;
  for (Py_ssize_t b = 0; b < units.num_keys(); ++b) {
    const std::uint32_t begin = units.starts[b], end = units.starts[b + 1];
    // Names sorted within their group give the order a sorted listing
    // would: a group's names are few, and those the walk is about to read.
    if (units.sort_in_groups)
      std::sort(order.begin() + begin, order.begin() + end,
                [](PyObject* x, PyObject* y) { return text_before(text_of(x), text_of(y)); });
    const std::uint32_t unit = units.unit_at(static_cast<std::size_t>(b));
    for (std::uint32_t at = begin; at < end; ++at) {
      // The walk meets the names far from their order in memory on a real
      // disk: those a few entries ahead are fetched now.
      if (at + 8 < order.size()) __builtin_prefetch(order[at + 8]);
      if (!visit(order[at], unit, keys[b], at)) return false;
    }
  }
  return true;
}

bool print_format(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref line = format_text(format, values);
  return line && console_line(line.get());
}

}  // namespace

bool split_units(const Listing& listing, Units& units, PyObject* train_percent,
                 PyObject* val_percent, const KeptSplit* kept, const ListFiles& lists,
                 SplitCounts* counts, LabelledSplit* labelled) {
  // The kept split.
  KeptUnits kept_units;
  if (kept && !apply_kept_split(*kept, units, &kept_units)) return false;
  units.group_keys.reset();  // gone before the samples are drawn
  // Per-file, the walk meets each unit once; the units of clusters and
  // groups are drawn once, where the walk first meets them.
  if (!kept && !units.from_listing) kept_units.split_of_unit.assign(units.count, KeptSplit::kNew);

  // The targets: of the whole split, and for an extended one what the kept
  // units leave of them to the new ones, which are the population.
  if (units.console_lines && !print_format(k.base_images, {units.num_all.get()})) return false;
  Targets targets;
  if (!compute_targets(units.num_all.get(), train_percent, val_percent, &targets)) return false;
  if (units.console_lines &&
      !print_format(k.group_targets, {targets.train_val.get(), targets.train.get(),
                                      targets.val.get(), targets.test.get()}))
    return false;
  Ref population_keys = Ref::borrow(units.keys.get());
  if (kept) {
    Targets whole = std::move(targets);
    if (!extension_targets(whole, units.num_keys(), kept_units.train_val, kept_units.val,
                           kept_units.num_new, &targets))
      return false;
    population_keys = Ref(PyTuple_New(kept_units.num_new));
    if (!population_keys) return false;
    PyObject* const* keys = PySequence_Fast_ITEMS(units.keys.get());
    for (Py_ssize_t b = 0, at = 0; b < units.num_keys(); ++b) {
      if (kept_units.split_of_unit[units.unit_at(static_cast<std::size_t>(b))] != KeptSplit::kNew)
        continue;
      Py_INCREF(keys[b]);
      PyTuple_SET_ITEM(population_keys.get(), at++, keys[b]);
    }
  }

  // The draw, from the listing object itself or from a list of the keys
  // (the run reads its own tuple of them), and the membership; or the
  // stratification, which gives every new unit its split.
  UnitSplits splits(&kept_units.split_of_unit);
  Ref train_val, val;  // the memberships read them
  if (labelled && labelled->stratify) {
    if (!draw_stratified(listing, units, *labelled->labels, targets, &kept_units.split_of_unit))
      return false;
    if (units.console_lines && !console_line(k.empty)) return false;
  } else {
    Ref population = units.from_listing ? Ref::borrow(listing.files_all.get())
                                        : Ref(PySequence_List(population_keys.get()));
    if (!population) return false;
    if (!draw_samples(population.get(), targets, &train_val, &val)) return false;
    if (units.console_lines && !console_line(k.empty)) return false;
    if (!splits.build(listing, units, population_keys.get(), train_val.get(), val.get()))
      return false;
  }
  units.keep_places = labelled != nullptr;
  if (units.grouped && !lay_out_groups(listing, &units)) return false;

  // The write.
  SplitWriter writer(lists, units.from_listing ? &targets : nullptr);
  if (!writer.start()) return false;
  Stems stems;
  if (!stems.start()) return false;
  Stem stem;
  const bool stem_first = units.from_listing;
  // A group's names follow one another in the walk: its split is asked
  // once, at the first of them.
  std::uint32_t last_unit = UINT32_MAX;
  int last_split = 0;
  const bool walked = walk_names(
      listing, units, [&](PyObject* name, std::uint32_t unit, PyObject* key, std::size_t place) {
        if (!stem_first && unit != last_unit) {
          last_split = splits.of(unit, key, place);
          if (last_split < 0) return false;
          last_unit = unit;
        }
        if (!stems.of(name, &stem)) return false;
        if (stem_first && (last_split = splits.of(unit, key, place)) < 0) return false;
        if (labelled) {
          labelled->walked.push_back(units.grouped ? units.order_places[place]
                                                   : static_cast<std::uint32_t>(place));
          labelled->walked_split.push_back(static_cast<std::int8_t>(last_split));
        }
        return writer.add(last_split, stem);
      });
  return walked && writer.finish(&targets, counts);
}

}  // namespace splitmaker
