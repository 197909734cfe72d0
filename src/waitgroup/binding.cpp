// RawAsyncWaitGroup: the counter of a wait group and the waiters to hand out when it reaches zero.
//
// Each method converts its arguments and takes the references of an incoming pair before the core takes its
// mutex. The list of released waiters is made before the counter reaches zero (module/handout.hpp): None when
// the counter did not reach zero in this call, otherwise the list (possibly empty), in registration order. It
// is filled, and pairs that were not registered or that were taken out are released, only after the core has
// let its mutex go.
#include "module/bind.hpp"
#include "module/handout.hpp"
#include "module/method.hpp"
#include "module/types.hpp"
#include "waitgroup/core.hpp"

namespace qm {
namespace {

using Core = WaitGroupCore<WaiterPair, BindingLocks>;

inline Core& wg_core(PyObject* self) noexcept { return core_of<Core>(self); }

// The result of add() or done(), or the counter's error raised.
Core::Release or_raise(Core::Release r) {
  switch (r.error) {
    case WaitGroupError::kNone:
      break;
    case WaitGroupError::kAddOverflow:
      throw_error(PyExc_RuntimeError, "WaitGroup counter overflowed: add() with positive delta");
    case WaitGroupError::kAddNegative:
      throw_error(PyExc_RuntimeError, "WaitGroup counter went negative: add() with negative delta");
    case WaitGroupError::kDoneNegative:
      throw_error(PyExc_RuntimeError, "WaitGroup counter went negative: too many done() calls");
  }
  return r;
}

constexpr const char* kClass = "RawAsyncWaitGroup";

constexpr auto kNew = method(kClass, "__new__");

PyObject* wg_new(PyTypeObject* type, const Args<0>&) { return wrap(type, Core()); }

constexpr auto kAdd = method(kClass, "add", params("delta"),
                             "Adds `delta` to the counter, with the semantics of a classic wait group's add.\n"
                             "\n"
                             "Negative deltas are legal, but the counter must never go below zero:\n"
                             "an `add()` that would underflow raises `RuntimeError`.\n"
                             "Returns `Some(waiters)` when counter reaches 0 to wake registered waiters.");

PyObject* add(PyObject* self, const Args<1>& a) {
  const std::int64_t delta = to_i64(a[0], "delta");
  return hand_out([&](std::size_t room) { return or_raise(wg_core(self).add(delta, room)); });
}

constexpr auto kDone = method(kClass, "done");

PyObject* done(PyObject* self) {
  return hand_out([&](std::size_t room) { return or_raise(wg_core(self).done(room)); });
}

constexpr auto kRegister = method(kClass, "register_waiter", params("waiter"),
                                  "Registers a waiter that will be notified when the counter reaches zero.\n"
                                  "\n"
                                  "Returns `true` if the counter is already zero (waiter is not registered\n"
                                  "and the caller should proceed immediately). Returns `false` if the waiter\n"
                                  "was registered and will be notified by a future `done()` call.");

PyObject* register_waiter(PyObject* self, const Args<1>& a) {
  PyObject* const* items = to_tuple(a[0], 2, "waiter");
  // Not registered (counter at zero), the pair comes back and is released on return, with the mutex let go.
  std::optional<WaiterPair> back =
      wg_core(self).register_waiter(WaiterPair{Ref::borrow(items[0]), Ref::borrow(items[1])});
  return py_bool(back.has_value());
}

constexpr auto kUnregister = method(kClass, "unregister_waiter", params("fut"),
                                    "Removes a previously registered waiter by future identity.\n"
                                    "\n"
                                    "Returns `true` if the waiter was still queued and is now removed,\n"
                                    "`false` if it had already been handed over by a `done()`-to-zero.");

PyObject* unregister_waiter(PyObject* self, const Args<1>& a) {
  PyObject* fut = a[0];
  // The pairs taken out are released on return, with the mutex let go.
  std::vector<WaiterPair> removed =
      wg_core(self).unregister_waiter([fut](const WaiterPair& p) { return p.is(fut); });
  return py_bool(!removed.empty());
}

PyMethodDef methods[] = {
    def<kAdd, add>(),
    def<kDone, done>(),
    def<kRegister, register_waiter>(),
    def<kUnregister, unregister_waiter>(),
    kEndOfMethods,
};

TypeDef type_def(TypeDef::Of<Core, kNew, wg_new>{}, methods);

}  // namespace

PyObject* waitgroup_type() { return type_def.get(); }

}  // namespace qm
