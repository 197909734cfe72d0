// Owned Python references.
//
// Ownership rules, for every file of the module:
//  * A `Ref` owns exactly one strong reference, or nothing. It is move-only; copying a reference is spelled
//    `Ref::borrow(p)`, taking over a new reference `Ref::steal(p)`.
//  * A `Ref` is destroyed (and so decremented) only while the thread is attached to the interpreter and
//    holds no native lock. Under a native lock, references are only moved: into the state, or out of it
//    into a local collection that is destroyed after the lock is let go.
//  * Functions that return `PyObject*` to CPython return a new reference (`ref.release()`), or nullptr with
//    the Python error set.
#pragma once

#include <Python.h>

#include <utility>

namespace qm {

namespace ref_detail {

// The interpreter's inline reference-count operations, inlined for certain: on the free-threaded build each is
// a few instructions more (the owner test, the shared count), and the compiler would otherwise call one
// out-of-line copy of each from every reference it makes or drops.
[[gnu::always_inline, gnu::flatten]] inline void incref(PyObject* p) noexcept { Py_INCREF(p); }
[[gnu::always_inline, gnu::flatten]] inline void decref(PyObject* p) noexcept { Py_DECREF(p); }

}  // namespace ref_detail

class Ref {
 public:
  constexpr Ref() noexcept = default;
  // Takes over a new reference (may be nullptr).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed one (may be nullptr).
  [[gnu::always_inline]] static Ref borrow(PyObject* p) noexcept {
    if (p != nullptr) ref_detail::incref(p);
    return Ref(p);
  }

  // The same, for an object that another thread is likely to release: an item passed to a receiver. On the
  // free-threaded build a reference taken by the object's owner thread is counted in the owner's half of the
  // count, and its release by another thread would queue the object for the owner to merge (taking a lock
  // that the owner takes too, for every item); counted in the shared half, it is released there directly.
  // The total is the same either way.
  static Ref borrow_shared(PyObject* p) noexcept {
#if defined(Py_GIL_DISABLED) && !defined(Py_REF_DEBUG)
    if (!_Py_IsImmortal(p)) _Py_atomic_add_ssize(&p->ob_ref_shared, Py_ssize_t{1} << _Py_REF_SHARED_SHIFT);
    return Ref(p);
#else
    return borrow(p);
#endif
  }

  Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = ptr_;
    ptr_ = other.ptr_;
    other.ptr_ = nullptr;
    release_ref(old);  // last, so that a destructor running Python code sees a consistent *this
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { release_ref(ptr_); }

  PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller; *this becomes empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  // A new reference to the same object, for returning to CPython while keeping this one.
  [[nodiscard]] PyObject* new_ref() const noexcept {
    if (ptr_ != nullptr) ref_detail::incref(ptr_);
    return ptr_;
  }
  void reset() noexcept { *this = Ref(); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : ptr_(p) {}
  // Most Refs are empty when they die (moved from, or never filled): that test stays inline, where the
  // compiler would otherwise call an out-of-line copy of Py_XDECREF for each.
  static void release_ref(PyObject* p) noexcept {
    if (p != nullptr) ref_detail::decref(p);
  }
  PyObject* ptr_ = nullptr;
};

// Lets threads that do not own `p` take references to it from where it is stored (an attribute, a cell)
// without a lock. On the free-threaded build such a load may increment the shared half of the count only
// while that half is not zero; while it is (as for an object made on one thread and held only there) the
// load takes the holder's per-object lock instead, and threads that share an instance then queue on that
// lock at every call. The flag that CPython itself sets on objects with weak references (which other
// threads reach without a reference of their own) makes the increment always possible; the object is freed
// as before once its count reaches zero. Nothing on the build with the interpreter lock.
inline void share_with_other_threads(PyObject* p) noexcept {
#if defined(Py_GIL_DISABLED)
  if (_Py_IsImmortal(p)) return;
  Py_ssize_t shared = _Py_atomic_load_ssize_relaxed(&p->ob_ref_shared);
  while ((shared & _Py_REF_SHARED_FLAG_MASK) == 0) {
    if (_Py_atomic_compare_exchange_ssize(&p->ob_ref_shared, &shared, shared | _Py_REF_MAYBE_WEAKREF)) return;
  }
#else
  (void)p;
#endif
}

}  // namespace qm
