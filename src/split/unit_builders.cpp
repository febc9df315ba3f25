// The units of the per-file splits.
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

}  // namespace splitmaker
