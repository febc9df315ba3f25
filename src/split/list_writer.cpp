// The lists' writer, stems and counts.
#include "list_writer.h"

#include "output_directory.h"

namespace splitmaker {

// Trainval is not tallied apart: with 7 written to train and 2 to val, its count is 9.
bool written_counts(const Py_ssize_t written[3], SplitCounts* counts) {
  counts->train = Ref(compat::int_from_ssize(written[0]));
  counts->val = Ref(compat::int_from_ssize(written[1]));
  counts->train_val = Ref(compat::int_from_ssize(written[0] + written[1]));
  counts->test = Ref(compat::int_from_ssize(written[2]));
  return counts->train && counts->val && counts->train_val && counts->test;
}

Ref format_text(PyObject* format, std::initializer_list<PyObject*> values) {
  Ref method(PyObject_GetAttr(format, k.format));
  if (!method) return Ref();
  return call_with(method.get(), values);
}

bool ListWriter::add(const Stem& stem, bool newline) {
  // A set object takes precedence over data and size, which are then not read.
  if (!stem.object) {
    if (!append(stem.data, stem.size)) return false;
    return !newline || add_newline();
  }
  // Written as tests/reference_split.py writes it: the stem, or stem + "\n".
  if (!flush() || !refuse_forked_run()) return false;
  Ref entry =
      newline ? Ref(PyNumber_Add(stem.object.get(), k.newline)) : Ref::borrow(stem.object.get());
  if (!entry) return false;
  if (!call_attr(file_, k.write, entry.get())) return false;
  return true;
}

bool ListWriter::flush() {
  if (used_ == 0) return true;
  if (!refuse_forked_run()) return false;
  Ref chunk(compat::text_from_size(buffer_.data(), used_));
  if (!chunk) return false;
  // Emptied before the write, so a chunk whose write fails is not written again by a later flush.
  used_ = 0;
  if (!call_attr(file_, k.write, chunk.get())) return false;
  return true;
}

bool Stems::start() {
  Ref splitext = global_attr(k.os, {k.path, k.splitext});
  if (!splitext) return false;
#ifdef SPLITMAKER_NO_NATIVE_STEMS
  native_ = false;
#else
  // Compared by identity, once per start(); of() relies on the answer for every name after.
  native_ = splitext.get() == state.real_splitext;
#endif
  return true;
}

bool Stems::of(PyObject* name, Stem* stem) {
  const char* p;
  Py_ssize_t n;
  if (native_ && compat::native_text(name, &p, &n)) {
    stem->data = p;
    // "a.tar.gz" gives 5, "a.tar"; ".png" stays whole at 4. The data points into the name, which
    // must outlive the stem.
    stem->size = native_stem_size(p, n);
    // A reused Stem may still hold an earlier name's object, which add() would write instead.
    stem->object.reset();
    return true;
  }
  Ref splitext = global_attr(k.os, {k.path, k.splitext});
  if (!splitext) return false;
  Ref parts = call(splitext.get(), name);
  if (!parts) return false;
  stem->object = Ref(PyObject_GetItem(parts.get(), k.int_0));
  if (!stem->object) return false;
  return true;
}

}  // namespace splitmaker
