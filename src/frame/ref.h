// Ref: the one owning reference type of the module.
//
// A Ref owns exactly one reference to an interpreter object, or nothing. How a
// reference becomes owned is named where it happens: Ref(p) steals a new
// reference (what most C API calls return), Ref::borrow(p) takes a new one on a
// borrowed pointer (dictionary look-ups, list items). It moves but does not
// copy, so an owned reference is released exactly once.
#ifndef SPLITMAKER_REF_H
#define SPLITMAKER_REF_H

#include "compat.h"

namespace splitmaker {

class Ref {
 public:
  Ref() = default;
  // Steals: the caller hands over a new reference (or null after a failure).
  explicit Ref(PyObject* owned) : ptr_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const { return ptr_; }
  // Gives the reference away, to an API that steals it or to the caller.
  PyObject* release() {
    PyObject* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  // The member is cleared before the decref: the object's finalizer may run
  // arbitrary code that must not see a dangling pointer here.
  void reset() {
    PyObject* old = ptr_;
    ptr_ = nullptr;
    Py_XDECREF(old);
  }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

}  // namespace splitmaker

#endif
