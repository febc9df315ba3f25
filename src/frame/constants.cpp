// The creation of the constants from their one list.
#include "constants.h"

#include "failures.h"
#include "ref.h"

namespace splitmaker {

// The shared constant objects, where a null slot means not made yet. make_constants() fills the
// null slots and keeps the others, so a call after a failure carries on from the slot that failed;
// forget_constants() empties them, and the next call fills them again.
Constants k;

namespace {

bool make_texts_and_numbers() {
  struct Text {
    PyObject** slot;
    const char* text;
    bool interned;
  };
// Each entry of the list becomes one table row: the address of its member in k, its text, and
// whether to intern it.
#define SPLITMAKER_IDENTIFIER(member, text) {&k.member, text, true},
#define SPLITMAKER_LITERAL(member, text) {&k.member, text, false},
  const Text texts[] = {SPLITMAKER_IDENTIFIERS(SPLITMAKER_IDENTIFIER)
                            SPLITMAKER_LITERALS(SPLITMAKER_LITERAL)};
#undef SPLITMAKER_IDENTIFIER
#undef SPLITMAKER_LITERAL
  for (const Text& t : texts) {
    if (*t.slot) continue;
    *t.slot = t.interned ? compat::text_intern(t.text) : compat::text_from(t.text);
    // Hashing now leaves the hash cached in the string, and a failure shows up here rather than in
    // a later dictionary lookup.
    if (!*t.slot || PyObject_Hash(*t.slot) == -1) return STEP_FAILED;
  }
  // Runs the maker only for an empty slot, which then owns the new reference.
  auto make = [](PyObject** slot, PyObject* (*maker)()) {
    if (!*slot) *slot = maker();
    return *slot != nullptr;
  };
  if (!make(&k.empty_tuple, [] { return PyTuple_New(0); })) return STEP_FAILED;
  // The trim compares raw bytes, on every interpreter.
  if (!make(&k.newline_bytes, [] { return PyBytes_FromString("\n"); })) return STEP_FAILED;
  if (!make(&k.float_0_9, [] { return PyFloat_FromDouble(0.9); })) return STEP_FAILED;
  if (!make(&k.float_0_1, [] { return PyFloat_FromDouble(0.1); })) return STEP_FAILED;
  if (!make(&k.int_0, [] { return compat::int_from_ssize(0); })) return STEP_FAILED;
  if (!make(&k.int_1, [] { return compat::int_from_ssize(1); })) return STEP_FAILED;
  if (!make(&k.int_minus_1, [] { return compat::int_from_ssize(-1); })) return STEP_FAILED;
  return true;
}

// Packs each option name into a one-element tuple, the shape of a positional argument list:
// k.opt_seed becomes ("--seed",).
bool make_option_tuples() {
  struct {
    PyObject** slot;
    const char* option;
  } const options[] = {{&k.opt_data_dir, "--data_dir"},
                       {&k.opt_train_percent, "--train_percent"},
                       {&k.opt_val_percent, "--val_percent"},
                       {&k.opt_split_str, "--split_str"},
                       {&k.opt_seed, "--seed"},
                       {&k.opt_sort, "--sort"},
                       {&k.opt_extend, "--extend"},
                       {&k.opt_duplicates, "--duplicates"},
                       {&k.opt_jobs, "--jobs"},
                       {&k.opt_max_distance, "--max-distance"},
                       {&k.opt_stratify, "--stratify"},
                       {&k.opt_class_lists, "--class-lists"}};
  for (const auto& o : options) {
    if (*o.slot) continue;
    Ref name(compat::text_from(o.option));
    if (!name) return STEP_FAILED;
    *o.slot = PyTuple_Pack(1, name.get());
    if (!*o.slot) return STEP_FAILED;
  }
  return true;
}

}  // namespace

bool make_constants() {
  return make_texts_and_numbers() && make_option_tuples();
}

void forget_constants() {
  // Only the pointers are reset; no reference is released here.
  k = Constants{};
}

}  // namespace splitmaker
