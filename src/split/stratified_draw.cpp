// The draw of a split that spreads the classes: the new units assigned to
// train, val and test by iterative stratification of their labels, with the
// generator seeded by one call of random.getrandbits(64), so that a seed
// given to random reproduces the split.
#include <algorithm>

#include "module_globals.h"
#include "split_units.h"
#include "stratify.h"

namespace splitmaker {

namespace {

// Each key's labels: its units' images of label 1 per class, summed over
// the names of the unit, keys in the order they are sampled from.
void key_labels(const Listing& listing, const Units& units, const Labels& labels, UnitLabels* out) {
  const auto num_keys = static_cast<std::size_t>(units.num_keys());
  std::vector<std::uint32_t> key_of_unit(units.count, UINT32_MAX);
  for (std::size_t b = 0; b < num_keys; ++b)
    key_of_unit[units.unit_at(b)] = static_cast<std::uint32_t>(b);
  // The positive entries of each key, gathered by a counting sort.
  const auto n = static_cast<std::size_t>(listing.size());
  std::vector<std::uint32_t> starts(num_keys + 1, 0);
  auto key_of_name = [&](std::size_t i) { return key_of_unit[units.unit_of(i)]; };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = key_of_name(i);
    if (b == UINT32_MAX) continue;
    for (std::uint32_t e = labels.starts[i]; e < labels.starts[i + 1]; ++e)
      starts[b + 1] += Labels::positive(labels.entries[e]);
  }
  for (std::size_t b = 0; b < num_keys; ++b) starts[b + 1] += starts[b];
  std::vector<std::uint32_t> classes(starts[num_keys]);
  std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = key_of_name(i);
    if (b == UINT32_MAX) continue;
    for (std::uint32_t e = labels.starts[i]; e < labels.starts[i + 1]; ++e)
      if (Labels::positive(labels.entries[e]))
        classes[next[b]++] = Labels::class_of(labels.entries[e]);
  }
  // Each key's images, where a key holds more than one.
  std::vector<std::uint32_t> images(num_keys, 0);
  bool one_each = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = key_of_name(i);
    if (b != UINT32_MAX) one_each = ++images[b] == 1 && one_each;
  }
  if (!one_each) out->images = std::move(images);
  // Per key, each class once with its count.
  out->num_classes = labels.classes.size();
  out->starts.assign(1, 0);
  out->classes.clear();
  out->counts.clear();
  for (std::size_t b = 0; b < num_keys; ++b) {
    auto first = classes.begin() + starts[b], last = classes.begin() + starts[b + 1];
    std::sort(first, last);
    for (auto at = first; at != last;) {
      auto same = std::upper_bound(at, last, *at);
      out->classes.push_back(*at);
      out->counts.push_back(static_cast<std::uint32_t>(same - at));
      at = same;
    }
    out->starts.push_back(static_cast<std::uint32_t>(out->classes.size()));
  }
}

bool native_count(PyObject* count, std::size_t* out) {
  const Py_ssize_t value = PyNumber_AsSsize_t(count, PyExc_OverflowError);
  if (value == -1 && PyErr_Occurred()) return false;
  *out = value < 0 ? 0 : static_cast<std::size_t>(value);
  return true;
}

}  // namespace

bool draw_stratified(const Listing& listing, const Units& units, const Labels& labels,
                     const Targets& targets, std::vector<std::int8_t>* split_of_unit) {
  // The seed, one call after the targets, through random as it is bound.
  Ref getrandbits = global_attr(k.random, {k.getrandbits});
  if (!getrandbits) return false;
  Ref bits(compat::int_from_ssize(64));
  if (!bits) return false;
  Ref drawn = call(getrandbits.get(), bits.get());
  if (!drawn) return false;
  Ref number(PyNumber_Long(drawn.get()));
  if (!number) return false;
  const unsigned long long seed = PyLong_AsUnsignedLongLongMask(number.get());
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;

  std::vector<std::int8_t> fixed(static_cast<std::size_t>(units.num_keys()));
  std::size_t num_new = 0;
  for (std::size_t b = 0; b < fixed.size(); ++b) {
    fixed[b] = (*split_of_unit)[units.unit_at(b)];
    num_new += fixed[b] == KeptSplit::kNew;
  }
  std::size_t train_val = 0, val = 0;
  if (!native_count(targets.train_val.get(), &train_val) || !native_count(targets.val.get(), &val))
    return false;
  if (train_val > num_new || val > train_val) {
    PyErr_SetString(PyExc_ValueError, "the split's targets do not fit its units");
    return false;
  }
  const std::size_t counts[3] = {train_val - val, val, num_new - train_val};
  UnitLabels unit_labels;
  std::vector<std::int8_t> split;
  try {
    key_labels(listing, units, labels, &unit_labels);
    SplitGenerator generator(seed);
    split = stratify(unit_labels, counts, fixed, &generator);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (split.size() != fixed.size()) {
    PyErr_SetString(PyExc_ValueError, "the split's targets do not fit its units");
    return false;
  }
  for (std::size_t b = 0; b < split.size(); ++b) (*split_of_unit)[units.unit_at(b)] = split[b];
  return true;
}

}  // namespace splitmaker
