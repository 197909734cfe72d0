// RawAsyncRWMutex: the state machine of a writer-preferring read-write lock for tasks on many event loops.
//
// Each method converts its arguments and takes the references of an incoming pair before the core takes its
// mutex; the core moves pairs in and out under it. The wake list is made before the core hands the lock to
// anybody (module/handout.hpp); it is filled, and pairs that were not queued or that were taken out are
// released, only after the core has let its mutex go.
#include "module/bind.hpp"
#include "module/handout.hpp"
#include "module/method.hpp"
#include "module/types.hpp"
#include "rwlock/core.hpp"

namespace qm {
namespace {

using Core = RWMutexCore<WaiterPair, BindingLocks>;

inline Core& rw_core(PyObject* self) noexcept { return core_of<Core>(self); }

constexpr const char* kClass = "RawAsyncRWMutex";

constexpr auto kNew = method(kClass, "__new__",
                             "High-performance asynchronous read-write lock state machine with "
                             "writer-preference fairness.");

PyObject* rw_new(PyTypeObject* type, const Args<0>&) { return wrap(type, Core()); }

constexpr auto kTryRead =
    method(kClass, "try_acquire_read", "Try to acquire a read lock without registering a waiter.");

PyObject* try_acquire_read(PyObject* self) { return py_bool(rw_core(self).try_acquire_read()); }

constexpr auto kReadOrRegister = method(kClass, "acquire_read_or_register", params("loop_obj", "fut_obj"),
                                        "Try to acquire a read lock, or register a waiter in the read queue.");

// Both registrations. Admitted at once, the pair comes back and is released on return, with the mutex let go.
template <std::optional<WaiterPair> (Core::*Register)(WaiterPair&&)>
PyObject* acquire_or_register(PyObject* self, const Args<2>& a) {
  std::optional<WaiterPair> back = (rw_core(self).*Register)(WaiterPair{Ref::borrow(a[0]), Ref::borrow(a[1])});
  return py_bool(back.has_value());
}

constexpr auto kReleaseRead = method(kClass, "release_read",
                                     "Release one reader. If this was the last reader and writers are waiting,\n"
                                     "returns the next writer to wake.");

PyObject* release_read(PyObject* self) {
  return hand_out([&](std::size_t room) { return rw_core(self).release_read(room); });
}

constexpr auto kTryWrite = method(kClass, "try_acquire_write",
                                  "Try to acquire an exclusive write lock without registering a waiter.");

PyObject* try_acquire_write(PyObject* self) { return py_bool(rw_core(self).try_acquire_write()); }

constexpr auto kWriteOrRegister =
    method(kClass, "acquire_write_or_register", params("loop_obj", "fut_obj"),
           "Try to acquire an exclusive write lock, or register a waiter in the write queue.");

constexpr auto kReleaseWrite = method(kClass, "release_write",
                                      "Release the exclusive writer. Wakes the next pending writer (if any)\n"
                                      "or all pending readers.");

PyObject* release_write(PyObject* self) {
  return hand_out([&](std::size_t room) { return rw_core(self).release_write(room); });
}

constexpr auto kRemoveWaiter =
    method(kClass, "remove_waiter", params("_loop_obj", "fut_obj", "is_writer"),
           "Remove a cancelled waiter and adjust pending counters.\n"
           "If removing a writer unblocks readers, returns those readers to wake.");

PyObject* remove_waiter(PyObject* self, const Args<3>& a) {
  PyObject* fut = a[1];
  const bool is_writer = to_bool(a[2], "is_writer");
  auto matches = [fut](const WaiterPair& p) { return p.is(fut); };
  // The hand-out reads the pairs admitted; the entries taken out of a queue are released after it.
  return hand_out([&](std::size_t room) { return rw_core(self).remove_waiter(matches, is_writer, room); },
                  [](Core::Removal& r) -> Core::Admitted& { return r.admitted; });
}

constexpr auto kSnapshot =
    method(kClass, "snapshot", "Get current state snapshot: (readers, has_writer, pending_writers)");

PyObject* snapshot(PyObject* self) {
  const RWSnapshot s = rw_core(self).snapshot();
  Ref readers = checked(py_u64(s.readers));
  Ref pending = checked(py_u64(s.pending_writers));
  PyObject* t = PyTuple_New(3);
  if (t == nullptr) throw_error_set();
  PyTuple_SET_ITEM(t, 0, readers.release());
  PyTuple_SET_ITEM(t, 1, py_bool(s.has_writer));
  PyTuple_SET_ITEM(t, 2, pending.release());
  return t;
}

PyMethodDef methods[] = {
    def<kTryRead, try_acquire_read>(),
    def<kReadOrRegister, acquire_or_register<&Core::acquire_read_or_register>>(),
    def<kReleaseRead, release_read>(),
    def<kTryWrite, try_acquire_write>(),
    def<kWriteOrRegister, acquire_or_register<&Core::acquire_write_or_register>>(),
    def<kReleaseWrite, release_write>(),
    def<kRemoveWaiter, remove_waiter>(),
    def<kSnapshot, snapshot>(),
    kEndOfMethods,
};

TypeDef type_def(TypeDef::Of<Core, kNew, rw_new>{}, methods);

}  // namespace

PyObject* rwlock_type() { return type_def.get(); }

}  // namespace qm
