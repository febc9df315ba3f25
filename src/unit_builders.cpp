// The units of the per-file splits, and the kept split applied to units of
// any mode.
#include "failures.h"
#include "split_units.h"

namespace splitmaker {

namespace {

bool print_line(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref line = format_text(format, values);
  return line && console_line(line.get());
}

}  // namespace

bool name_units(const Listing& listing, bool keeps_split, Units* units) {
  units->count = static_cast<std::size_t>(listing.size());
  units->keys = Ref::borrow(listing.names.get());
  units->num_all = Ref::borrow(listing.num_all.get());
  units->keys_unique = listing.names_unique;
  units->from_listing = !keeps_split;
  return true;
}

bool cluster_units(const Listing& listing, const Duplicates& duplicates, Units* units) {
  // A unit's id is the place of its first name.
  units->count = static_cast<std::size_t>(listing.size());
  units->unit_of_name = duplicates.first_of;
  for (std::size_t i = 0; i < duplicates.first_of.size(); ++i)
    if (duplicates.first_of[i] == i) units->unit_of_key.push_back(static_cast<std::uint32_t>(i));
  const auto num_units = static_cast<Py_ssize_t>(units->unit_of_key.size());
  units->keys = Ref(PyTuple_New(num_units));
  if (!units->keys) return false;
  for (Py_ssize_t b = 0; b < num_units; ++b) {
    PyObject* first = listing.items()[units->unit_of_key[b]];
    Py_INCREF(first);
    PyTuple_SET_ITEM(units->keys.get(), b, first);
  }
  units->num_all = Ref(compat::int_from_ssize(num_units));
  if (!units->num_all) return false;
  units->keys_unique = listing.names_unique;
  // The targets count units, and the console says so as grouped mode does.
  units->console_lines = true;
  return print_line(k.total_images, {listing.num_all.get()});
}

bool apply_kept_split(const KeptSplit& kept, Units& units, KeptUnits* out) {
  out->split_of_unit.assign(units.count, KeptSplit::kNew);
  for (std::size_t i = 0; i < kept.list_of_name.size(); ++i) {
    const std::int8_t list = kept.list_of_name[i];
    if (list == KeptSplit::kNew) continue;
    const std::uint32_t unit = units.unit_of(i);
    std::int8_t& split = out->split_of_unit[unit];
    if (split == KeptSplit::kNew) split = list;
    // Only a group can stand in two splits here: a cluster that does was
    // refused before, naming its duplicates.
    if (split == list) continue;
    if (!units.group_keys) {
      PyErr_SetString(PyExc_ValueError,
                      "the existing split cannot be extended: a unit stands in two splits");
      return false;
    }
    return fail_with_repr(PyExc_ValueError,
                          "the existing split cannot be extended: the group %s stands in two "
                          "splits",
                          PyTuple_GET_ITEM(units.group_keys.get(), unit));
  }
  for (Py_ssize_t b = 0; b < units.num_keys(); ++b) {
    const std::int8_t split = out->split_of_unit[units.unit_at(static_cast<std::size_t>(b))];
    out->train_val += split == KeptSplit::kTrain || split == KeptSplit::kVal;
    out->val += split == KeptSplit::kVal;
    out->num_new += split == KeptSplit::kNew;
  }
  return true;
}

}  // namespace splitmaker
