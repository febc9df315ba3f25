// The per-file split: every listed image is sampled on its own. Each list
// gets a line feed only between entries, decided by counting the entries
// written so far against the list's target.
#include "membership.h"
#include "selection.h"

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

bool write_entry(ListWriter& writer, EntryCount& count, const Stem& stem) {
  if (!writer.add(stem, false)) return false;
  int more = count.add_one();
  if (more < 0) return false;
  return !more || writer.add_newline();
}

// The names a split leaves to sample, as the run's own tuple, and their
// number.
Ref new_names(const Listing& listing, const KeptSplit& kept, Py_ssize_t kept_in[3]) {
  Py_ssize_t num_new = 0;
  for (std::int8_t list : kept.list_of_name) {
    if (list == KeptSplit::kNew)
      ++num_new;
    else
      ++kept_in[list];
  }
  Ref names(PyTuple_New(num_new));
  if (!names) return Ref();
  Py_ssize_t at = 0;
  for (Py_ssize_t i = 0; i < listing.size(); ++i) {
    if (kept.list_of_name[i] != KeptSplit::kNew) continue;
    Py_INCREF(listing.items()[i]);
    PyTuple_SET_ITEM(names.get(), at++, listing.items()[i]);
  }
  return names;
}

// An extended split: the kept names stay in their lists, and the new ones
// fill what those leave of the targets over the whole listing. Every entry
// is written with its line feed; the trim takes the last one.
bool select_extended(const Listing& listing, PyObject* train_percent, PyObject* val_percent,
                     const KeptSplit& kept, const ListFiles& lists, SplitCounts* counts) {
  Targets whole;
  if (!compute_targets(listing.num_all.get(), train_percent, val_percent, &whole)) return false;
  Py_ssize_t kept_in[3] = {0, 0, 0};
  Ref names = new_names(listing, kept, kept_in);
  if (!names) return false;
  const Py_ssize_t num_new = PyTuple_GET_SIZE(names.get());
  Targets targets;
  if (!extension_targets(whole, listing.size(), kept_in[0] + kept_in[1], kept_in[1], num_new,
                         &targets))
    return false;
  // random.sample draws from a list of the new names; the run reads its tuple.
  Ref population(PySequence_List(names.get()));
  if (!population) return false;
  Ref files_train_val, files_val;
  if (!draw_samples(population.get(), targets, &files_train_val, &files_val)) return false;
  PageIndex pages;
  if (listing.names_unique) pages.build(PySequence_Fast_ITEMS(names.get()), num_new);
  Membership in_train_val, in_val;
  if (!in_train_val.build(files_train_val.get(), listing.names_unique, pages)) return false;
  if (!in_val.build(files_val.get(), listing.names_unique, pages)) return false;

  return write_each_name(
      listing, lists,
      [&](Py_ssize_t i) {
        PyObject* f = listing.items()[i];
        int list = kept.list_of_name[i];
        if (list != KeptSplit::kNew) return list;
        const int chosen = in_train_val.contains(f);
        if (chosen < 0) return -1;
        int is_val = 0;
        if (chosen && (is_val = in_val.contains(f)) < 0) return -1;
        return !chosen  ? int{KeptSplit::kTest}
               : is_val ? int{KeptSplit::kVal}
                        : int{KeptSplit::kTrain};
      },
      counts);
}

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

}  // namespace

bool select_per_file(const Listing& listing, PyObject* train_percent, PyObject* val_percent,
                     const KeptSplit* kept, const Duplicates* duplicates, const ListFiles& lists,
                     SplitCounts* counts) {
  if (duplicates && !duplicates->clusters.empty())
    return select_per_file_clusters(listing, train_percent, val_percent, kept, *duplicates, lists,
                                    counts);
  if (kept) return select_extended(listing, train_percent, val_percent, *kept, lists, counts);
  Targets targets;
  if (!compute_targets(listing.num_all.get(), train_percent, val_percent, &targets)) return false;
  Ref files_train_val, files_val;
  if (!draw_samples(listing.files_all.get(), targets, &files_train_val, &files_val)) return false;

  const Py_ssize_t num_names = listing.size();
  // A listing sorted in place still has its names in memory order beside it:
  // the index of their pages is built from that.
  const bool sorted_in_place = !listing.sorted_position.empty();
  PageIndex pages;
  if (listing.names_unique)
    pages.build(sorted_in_place ? listing.listed_order.data() : listing.items(), num_names);
  Membership in_train_val, in_val;
  if (!in_train_val.build(files_train_val.get(), listing.names_unique, pages)) return false;
  if (!in_val.build(files_val.get(), listing.names_unique, pages)) return false;
  // The walk of a sorted listing meets the names' addresses at random, and
  // every lookup of one would miss the caches: the answers are read off in
  // memory order instead and kept as bits by place in the walk.
  const bool by_place = sorted_in_place && in_train_val.by_identity() && in_val.by_identity();
  std::vector<std::uint64_t> train_val_at, val_at;
  if (by_place) {
    mark_places(listing, in_train_val, &train_val_at);
    mark_places(listing, in_val, &val_at);
  }
  auto marked = [](const std::vector<std::uint64_t>& bits, Py_ssize_t i) {
    return static_cast<int>(bits[static_cast<std::size_t>(i) >> 6] >> (i & 63) & 1u);
  };

  EntryCount i_train, i_val, i_train_val, i_test;
  if (!i_train.start(targets.train.get()) || !i_val.start(targets.val.get()) ||
      !i_train_val.start(targets.train_val.get()) || !i_test.start(targets.test.get()))
    return false;
  ListWriter train(lists.train), val(lists.val), train_val(lists.train_val), test(lists.test);
  Stems stems;
  if (!stems.start()) return false;

  Stem name;
  for (Py_ssize_t i = 0; i < num_names; ++i) {
    // A sorted listing is walked far from its order in memory: the names a
    // few steps ahead are fetched now.
    if (i + 16 < num_names) __builtin_prefetch(listing.items()[i + 16]);
    PyObject* f = listing.items()[i];
    if (!stems.of(f, &name)) return false;
    int chosen = by_place ? marked(train_val_at, i) : in_train_val.contains(f);
    if (chosen < 0) return false;
    if (chosen) {
      int is_val = by_place ? marked(val_at, i) : in_val.contains(f);
      if (is_val < 0) return false;
      if (is_val ? !write_entry(val, i_val, name) : !write_entry(train, i_train, name))
        return false;
      if (!write_entry(train_val, i_train_val, name)) return false;
    } else if (!write_entry(test, i_test, name)) {
      return false;
    }
  }
  if (!train.flush() || !val.flush() || !train_val.flush() || !test.flush()) return false;

  counts->train = std::move(targets.train);
  counts->val = std::move(targets.val);
  counts->train_val = std::move(targets.train_val);
  counts->test = std::move(targets.test);
  return true;
}

}  // namespace splitmaker
