// RawAsyncRWMutex: the state machine of a writer-preferring read-write lock for tasks on many event loops.
//
// Each method converts its arguments and takes the references of an incoming pair before the core takes its
// mutex; the core moves pairs in and out under it; the wake list is built, and pairs that were not queued or
// that were taken out are released, only after the core has let its mutex go.
#include "module/bind.hpp"
#include "module/types.hpp"
#include "rwlock/core.hpp"

namespace qm {
namespace {

using Core = RWMutexCore<WaiterPair>;

inline Core& rw_core(PyObject* self) noexcept { return core_of<Core>(self); }

// None when nobody was admitted; otherwise a new list of (loop, future) tuples, in queue order.
PyObject* wake_list(Core::Admitted& admitted) {
  if (admitted.empty()) return none();
  Ref list = new_pair_list(static_cast<Py_ssize_t>(admitted.size()));
  Py_ssize_t i = 0;
  admitted.for_each([&](WaiterPair& p) { set_pair(list.get(), i++, p); });
  return list.release();
}

constexpr Params<0> kNew{"RawAsyncRWMutex.__new__()", {}};
constexpr Params<2> kReadOrRegister{"RawAsyncRWMutex.acquire_read_or_register()", {"loop_obj", "fut_obj"}};
constexpr Params<2> kWriteOrRegister{"RawAsyncRWMutex.acquire_write_or_register()", {"loop_obj", "fut_obj"}};
constexpr Params<3> kRemoveWaiter{"RawAsyncRWMutex.remove_waiter()", {"_loop_obj", "fut_obj", "is_writer"}};

PyObject* rw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    parse_new(kNew, args, kwargs);
    return wrap(type, Core());
  });
}

PyObject* try_acquire_read(PyObject* self, PyObject*) {
  return entry([&] { return py_bool(rw_core(self).try_acquire_read()); });
}

PyObject* acquire_read_or_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kReadOrRegister, args, nargs, kwnames);
    // Admitted at once, the pair stays here and is released on return, with the mutex let go.
    WaiterPair pair{Ref::borrow(a[0]), Ref::borrow(a[1])};
    return py_bool(rw_core(self).acquire_read_or_register(pair));
  });
}

PyObject* release_read(PyObject* self, PyObject*) {
  return entry([&] {
    Core::Admitted admitted = rw_core(self).release_read();
    return wake_list(admitted);
  });
}

PyObject* try_acquire_write(PyObject* self, PyObject*) {
  return entry([&] { return py_bool(rw_core(self).try_acquire_write()); });
}

PyObject* acquire_write_or_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kWriteOrRegister, args, nargs, kwnames);
    WaiterPair pair{Ref::borrow(a[0]), Ref::borrow(a[1])};
    return py_bool(rw_core(self).acquire_write_or_register(pair));
  });
}

PyObject* release_write(PyObject* self, PyObject*) {
  return entry([&] {
    Core::Admitted admitted = rw_core(self).release_write();
    return wake_list(admitted);
  });
}

PyObject* remove_waiter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRemoveWaiter, args, nargs, kwnames);
    PyObject* fut = a[1];
    const bool is_writer = to_bool(a[2], "is_writer");
    // The entries taken out of the queue are released on return, with the mutex let go.
    Core::Removal removal =
        rw_core(self).remove_waiter([fut](const WaiterPair& p) { return p.is(fut); }, is_writer);
    return wake_list(removal.admitted);
  });
}

PyObject* snapshot(PyObject* self, PyObject*) {
  return entry([&] {
    const RWSnapshot s = rw_core(self).snapshot();
    Ref readers = checked(py_u64(s.readers));
    Ref pending = checked(py_u64(s.pending_writers));
    PyObject* t = PyTuple_New(3);
    if (t == nullptr) throw_error_set();
    PyTuple_SET_ITEM(t, 0, readers.release());
    PyTuple_SET_ITEM(t, 1, py_bool(s.has_writer));
    PyTuple_SET_ITEM(t, 2, pending.release());
    return t;
  });
}

PyMethodDef methods[] = {
    {"try_acquire_read", QM_NOARGS(try_acquire_read),
     "try_acquire_read($self)\n--\n\nTry to acquire a read lock without registering a waiter."},
    {"acquire_read_or_register", QM_FASTCALL(acquire_read_or_register),
     "acquire_read_or_register($self, loop_obj, fut_obj)\n--\n\n"
     "Try to acquire a read lock, or register a waiter in the read queue."},
    {"release_read", QM_NOARGS(release_read),
     "release_read($self)\n--\n\n"
     "Release one reader. If this was the last reader and writers are waiting,\n"
     "returns the next writer to wake."},
    {"try_acquire_write", QM_NOARGS(try_acquire_write),
     "try_acquire_write($self)\n--\n\nTry to acquire an exclusive write lock without registering a waiter."},
    {"acquire_write_or_register", QM_FASTCALL(acquire_write_or_register),
     "acquire_write_or_register($self, loop_obj, fut_obj)\n--\n\n"
     "Try to acquire an exclusive write lock, or register a waiter in the write queue."},
    {"release_write", QM_NOARGS(release_write),
     "release_write($self)\n--\n\n"
     "Release the exclusive writer. Wakes the next pending writer (if any)\n"
     "or all pending readers."},
    {"remove_waiter", QM_FASTCALL(remove_waiter),
     "remove_waiter($self, _loop_obj, fut_obj, is_writer)\n--\n\n"
     "Remove a cancelled waiter and adjust pending counters.\n"
     "If removing a writer unblocks readers, returns those readers to wake."},
    {"snapshot", QM_NOARGS(snapshot),
     "snapshot($self)\n--\n\nGet current state snapshot: (readers, has_writer, pending_writers)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("RawAsyncRWMutex()\n--\n\n"
                                  "High-performance asynchronous read-write lock state machine with "
                                  "writer-preference fairness.")},
    {Py_tp_new, reinterpret_cast<void*>(rw_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Core>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.RawAsyncRWMutex", sizeof(Object<Core>), 0, kTypeFlags, slots};

OnceObject type_cell;

}  // namespace

PyObject* rwlock_type() {
  return type_cell.get([] { return make_type(&spec); });
}

}  // namespace qm
