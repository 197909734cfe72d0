// The one way every class is exposed to Python: entry points, call shapes, argument conversions,
// results, internal failures, object lifetime and the process-wide type objects.
//
// Error discipline: a conversion or check that fails sets the Python error and then throws `PyErrorSet`;
// every entry point (`entry`) catches it and returns nullptr. `Panic` carries an internal failure, raised to
// Python as the module's `InternalError` (derived from BaseException). `std::bad_alloc` becomes MemoryError.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "module/panic.hpp"
#include "module/ref.hpp"
#include "module/sync.hpp"

namespace qm {

// The lock policy the module's cores are built with (module/sync.hpp): the real locks where calls run in
// parallel, none where the interpreter lock serialises them.
#ifdef Py_GIL_DISABLED
using BindingLocks = ThreadLocks;
#else
// Asserts (in debug builds) that the calling thread holds the interpreter lock.
void assert_interpreter_lock_held() noexcept;
using BindingLocks = SerialLocks<&assert_interpreter_lock_held>;
#endif

// Thrown once a Python error is set.
struct PyErrorSet {};


[[noreturn]] void throw_error_set();
// Sets `type` with `message` and throws PyErrorSet.
[[noreturn]] void throw_error(PyObject* type, const char* message);

// Sets the InternalError for `message` (the pending error, if any, is replaced).
void set_internal_error(const char* message);
// The InternalError type: a process-wide subclass of BaseException (borrowed; nullptr with error set).
PyObject* internal_error_type();

// Runs `body` (returning PyObject* or int) as one entry point from CPython: C++ exceptions become Python
// errors, and the result is nullptr (or -1) when an error is set.
void set_error_from_current_exception() noexcept;

template <class Body>
inline auto entry(Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (const PyErrorSet&) {
  } catch (...) {
    set_error_from_current_exception();
  }
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return static_cast<Result>(-1);
  }
}

// ---- call shapes -----------------------------------------------------------------------------------------

// Borrowed arguments in parameter order, nullptr for an omitted optional one: a view of the caller's own
// vector when that holds every parameter positionally (the common call, which copies nothing), else of the
// parser's array (module/method.hpp).
template <std::size_t N>
class Args {
 public:
  explicit constexpr Args(PyObject* const* items) noexcept : items_(items) {}
  PyObject* operator[](std::size_t i) const noexcept { return items_[i]; }

 private:
  PyObject* const* items_;
};

// Out-of-line parser for every shape but the plain positional one. The callable is named `owner.name()`.
// Throws PyErrorSet.
void parse_slow(const char* owner, const char* name, const char* const* names, std::size_t n, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwargs, PyObject** out);

// ---- argument conversions ---------------------------------------------------------------------------------
// Each failure raises the conversion's own error with the note "while processing '{name}'".

// Attaches the note for parameter `name` to the pending error and throws PyErrorSet.
[[noreturn]] void throw_for_param(const char* name);

std::uint64_t to_u64_slow(PyObject* o, const char* name);

// An int (bool included) or an object with __index__, in 0 ... 2**64-1.
inline std::uint64_t to_u64(PyObject* o, const char* name) {
  if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) [[likely]] {
    Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return to_u64_slow(o, name);
}

std::int64_t to_i64_slow(PyObject* o, const char* name);

// PyLong_AsLong applied to the object itself (a C long is 64 bits on the supported platforms).
inline std::int64_t to_i64(PyObject* o, const char* name) {
  static_assert(sizeof(long) == sizeof(std::int64_t));
  if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) [[likely]] {
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
  }
  return to_i64_slow(o, name);
}
// An exact float read directly; anything else through PyFloat_AsDouble.
double to_double(PyObject* o, const char* name);
// A bool, or a numpy bool through its truth-value slot; nothing else.
bool to_bool(PyObject* o, const char* name);
// An instance of `type` (which allows no subclasses).
void check_instance(PyObject* o, PyTypeObject* type, const char* name);
// A tuple (or subclass) of exactly `n` items; returns its items (borrowed).
PyObject* const* to_tuple(PyObject* o, Py_ssize_t n, const char* name);

// ---- results ----------------------------------------------------------------------------------------------

inline PyObject* none() noexcept { Py_RETURN_NONE; }
inline PyObject* py_bool(bool b) noexcept {
  if (b) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}
// A new int, throwing PyErrorSet when it cannot be made.
PyObject* py_u64(std::uint64_t v);
// Checks a freshly made object: throws PyErrorSet on nullptr.
inline Ref checked(PyObject* p) {
  if (p == nullptr) throw_error_set();
  return Ref::steal(p);
}

// An interned string made once for the process in the module's exec step, before any method can run, so that
// no call ever creates one lazily (a lazily made name is a static guard that threads would wait on while
// attached, which can deadlock against a stop-the-world pause on the free-threaded build). Declare each at
// namespace scope; it registers itself at static initialisation.
class Interned {
 public:
  explicit Interned(const char* text) noexcept : text_(text), next_(head_) { head_ = this; }
  Interned(const Interned&) = delete;
  Interned& operator=(const Interned&) = delete;

  // Borrowed; never freed.
  PyObject* get() const noexcept { return str_; }
  // Makes every declared string not made yet; false with the error set.
  static bool intern_all() noexcept;

 private:
  const char* const text_;
  PyObject* str_ = nullptr;  // written in the exec step only, before any instance exists
  Interned* const next_;
  static inline constinit Interned* head_ = nullptr;
};

// ---- objects around native cores --------------------------------------------------------------------------

// Where calls run in parallel, a core starts a cache line (so that a core can tell which of its fields share
// one) at least a line away from its object's header (whose reference count other threads write) and from
// whatever the allocator puts next to the object, so that the hot fields of one instance never share a line
// with another's. The allocator aligns to 16 bytes only: the core's place in its storage is found at run time.
#ifdef Py_GIL_DISABLED
inline constexpr std::size_t kCoreSeparation = 64;
inline constexpr std::size_t kCoreSlack = 64 - 8;  // storage is aligned to 8 bytes at least
#else
inline constexpr std::size_t kCoreSeparation = 0;
inline constexpr std::size_t kCoreSlack = 0;
#endif

// The Python object of a class: the header, then its native core. Cores are constructed before the object
// is allocated and moved in; the object owns nothing else.
template <class Core>
struct Object {
  PyObject_HEAD
  alignas(Core) unsigned char storage[kCoreSeparation + kCoreSlack + sizeof(Core) + kCoreSeparation];

  void* core() noexcept {
    unsigned char* at = storage + kCoreSeparation;
    if constexpr (kCoreSlack != 0) at += -reinterpret_cast<std::uintptr_t>(at) & 63;
    return at;
  }
};

template <class Core>
inline Core& core_of(PyObject* self) noexcept {
  return *std::launder(reinterpret_cast<Core*>(reinterpret_cast<Object<Core>*>(self)->core()));
}

// Allocates an instance of `type` around `core`; on failure `core` is dropped and the error raised.
template <class Core>
PyObject* wrap(PyTypeObject* type, Core&& core) {
  static_assert(alignof(Core) <= 16, "the object allocator aligns to 16 bytes");
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_error_set();
  new (reinterpret_cast<Object<Core>*>(self)->core()) Core(std::move(core));
  share_with_other_threads(self);  // instances are made to be used from many threads
  return self;
}

// Deallocation: drops the core (releasing every reference it holds) and frees the object. A failure is
// reported through the unraisable hook, never raised.
void report_unraisable_dealloc(PyObject* self) noexcept;

template <class Core>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  try {
    core_of<Core>(self).~Core();
  } catch (...) {
    set_error_from_current_exception();
    report_unraisable_dealloc(self);
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- process-wide type objects ----------------------------------------------------------------------------

// A process-wide object created once, on first need. A thread that finds another creating it waits with the
// interpreter lock released, then uses the same object.
class OnceObject {
 public:
  // `create()` returns a new reference, or nullptr with the error set. The result is borrowed; nullptr with the
  // error set when creation failed (a later call tries again).
  template <class Create>
  PyObject* get(Create&& create) {
    if (PyObject* v = value_.load(std::memory_order_acquire)) [[likely]] return v;
    auto call = [&create]() -> PyObject* { return create(); };
    return get_slow([](void* c) -> PyObject* { return (*static_cast<decltype(call)*>(c))(); }, &call);
  }

 private:
  PyObject* get_slow(PyObject* (*create)(void*), void* context);

  std::atomic<PyObject*> value_{nullptr};
  std::mutex creating_;
};

// A final heap type from `spec`: "quillmesh._quillmesh_core.<Name>", no dict, no weak references, not
// collected; constructed through its tp_new slot only.
PyObject* make_type(PyType_Spec* spec);

inline constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// ---- waiter pairs ----------------------------------------------------------------------------------------

// A (loop, future) pair kept by native state: two strong references, exactly as passed; only the future is
// ever compared, and only by identity.
struct WaiterPair {
  Ref loop;
  Ref fut;

  bool is(const PyObject* f) const noexcept { return fut.get() == f; }
};

}  // namespace qm
