// RawAsyncWaitGroup: the counter of a wait group and the waiters to hand out when it reaches zero.
//
// Each method converts its arguments and takes the references of an incoming pair before the core takes its
// mutex; the result list is built, and pairs that were not registered or that were taken out are released,
// only after the core has let its mutex go.
#include "module/bind.hpp"
#include "module/types.hpp"
#include "waitgroup/core.hpp"

namespace qm {
namespace {

using Core = WaitGroupCore<WaiterPair>;

inline Core& wg_core(PyObject* self) noexcept { return core_of<Core>(self); }

// None when the counter did not reach zero in this call; otherwise a new list (possibly empty) of the
// released (first, future) tuples, in registration order. Raises the counter's errors.
PyObject* release_result(Core::Release& r) {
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
  if (!r.reached_zero) return none();
  Ref list = new_pair_list(static_cast<Py_ssize_t>(r.waiters.size()));
  for (std::size_t i = 0; i < r.waiters.size(); ++i) {
    set_pair(list.get(), static_cast<Py_ssize_t>(i), r.waiters[i]);
  }
  return list.release();
}

constexpr Params<0> kNew{"RawAsyncWaitGroup.__new__()", {}};
constexpr Params<1> kAdd{"RawAsyncWaitGroup.add()", {"delta"}};
constexpr Params<1> kRegister{"RawAsyncWaitGroup.register_waiter()", {"waiter"}};
constexpr Params<1> kUnregister{"RawAsyncWaitGroup.unregister_waiter()", {"fut"}};

PyObject* wg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    parse_new(kNew, args, kwargs);
    return wrap(type, Core());
  });
}

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kAdd, args, nargs, kwnames);
    Core::Release r = wg_core(self).add(to_i64(a[0], "delta"));
    return release_result(r);
  });
}

PyObject* done(PyObject* self, PyObject*) {
  return entry([&] {
    Core::Release r = wg_core(self).done();
    return release_result(r);
  });
}

PyObject* register_waiter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRegister, args, nargs, kwnames);
    PyObject* const* items = to_tuple(a[0], 2, "waiter");
    // Not registered (counter at zero), the pair stays here and is released on return, with the mutex let go.
    WaiterPair pair{Ref::borrow(items[0]), Ref::borrow(items[1])};
    return py_bool(wg_core(self).register_waiter(pair));
  });
}

PyObject* unregister_waiter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kUnregister, args, nargs, kwnames);
    PyObject* fut = a[0];
    // The pairs taken out are released on return, with the mutex let go.
    std::vector<WaiterPair> removed =
        wg_core(self).unregister_waiter([fut](const WaiterPair& p) { return p.is(fut); });
    return py_bool(!removed.empty());
  });
}

PyMethodDef methods[] = {
    {"add", QM_FASTCALL(add),
     "add($self, delta)\n--\n\n"
     "Adds `delta` to the counter, with the semantics of a classic wait group's add.\n"
     "\n"
     "Negative deltas are legal, but the counter must never go below zero:\n"
     "an `add()` that would underflow raises `RuntimeError`.\n"
     "Returns `Some(waiters)` when counter reaches 0 to wake registered waiters."},
    {"done", QM_NOARGS(done), "done($self)\n--\n\n"},
    {"register_waiter", QM_FASTCALL(register_waiter),
     "register_waiter($self, waiter)\n--\n\n"
     "Registers a waiter that will be notified when the counter reaches zero.\n"
     "\n"
     "Returns `true` if the counter is already zero (waiter is not registered\n"
     "and the caller should proceed immediately). Returns `false` if the waiter\n"
     "was registered and will be notified by a future `done()` call."},
    {"unregister_waiter", QM_FASTCALL(unregister_waiter),
     "unregister_waiter($self, fut)\n--\n\n"
     "Removes a previously registered waiter by future identity.\n"
     "\n"
     "Returns `true` if the waiter was still queued and is now removed,\n"
     "`false` if it had already been handed over by a `done()`-to-zero."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("RawAsyncWaitGroup()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(wg_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Core>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.RawAsyncWaitGroup", sizeof(Object<Core>), 0, kTypeFlags, slots};

OnceObject type_cell;

}  // namespace

PyObject* waitgroup_type() {
  return type_cell.get([] { return make_type(&spec); });
}

}  // namespace qm
