// NativeWorkerPool: the task queues of the package's worker pool.
//
// The core decides under its locks and only moves task references; the closed errors (which may import a
// module and run a constructor) are built here, after the core has returned and every pool lock is free, and
// a refused task's reference is released at the same point.
#include <memory>

#include "metrics/binding.hpp"
#include "module/bind.hpp"
#include "module/types.hpp"
#include "pool/core.hpp"

namespace qm {
namespace {

// The attached AtomicMetrics: a strong reference to the instance, and its counters, valid while it is held.
struct AttachedMetrics {
  Ref object;
  MetricsCore* counters = nullptr;

  explicit operator bool() const noexcept { return counters != nullptr; }
  MetricsCore* operator->() const noexcept { return counters; }
};

using Core = PoolCore<Ref, AttachedMetrics>;
// The core holds mutexes and cannot move, so the object holds it through a pointer.
using Holder = std::unique_ptr<Core>;

Core& pool(PyObject* self) noexcept { return *core_of<Holder>(self); }

constexpr const char* kClosed = "Pool is closed";

// A task argument: any object but None, borrowed into a reference that the core may take.
Ref task_ref(PyObject* task) {
  if (task == Py_None) throw_error(PyExc_TypeError, "pool task cannot be None");
  return Ref::borrow(task);
}

constexpr Params<1> kNew{"NativeWorkerPool.__new__()", {"num_threads"}};

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_new(kNew, args, kwargs);
    Holder core = std::make_unique<Core>(to_u64(a[0], "num_threads"));
    return wrap(type, std::move(core));
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return entry([&] {
    pool(self).close();
    return none();
  });
}

constexpr Params<1> kSetMetrics{"NativeWorkerPool.set_metrics()", {"metrics"}};

PyObject* set_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kSetMetrics, args, nargs, kwnames);
    PyObject* type = metrics_type();
    if (type == nullptr) throw_error_set();
    check_instance(a[0], reinterpret_cast<PyTypeObject*>(type), "metrics");
    AttachedMetrics previous = pool(self).set_metrics({Ref::borrow(a[0]), &metrics_core(a[0])});
    return none();  // `previous` is released here, after the metrics lock
  });
}

PyObject* is_closed(PyObject* self, PyObject*) {
  return entry([&] { return py_bool(pool(self).is_closed()); });
}

PyObject* is_drained(PyObject* self, PyObject*) {
  return entry([&] { return py_bool(pool(self).is_drained()); });
}

constexpr Params<1> kPushGlobal{"NativeWorkerPool.push_global()", {"task"}};

PyObject* push_global(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kPushGlobal, args, nargs, kwnames);
    Ref task = task_ref(a[0]);
    if (pool(self).push_global(task) != PushResult::kQueued) {
      task.reset();
      throw_pool_closed(kClosed);
    }
    return none();
  });
}

constexpr Params<2> kPushLocal{"NativeWorkerPool.push_local()", {"index", "task"}};

PyObject* push_local(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kPushLocal, args, nargs, kwnames);
    const std::uint64_t index = to_u64(a[0], "index");
    Ref task = task_ref(a[1]);
    switch (pool(self).push_local(index, task)) {
      case PushResult::kQueued:
        break;
      case PushResult::kClosed:
        task.reset();
        throw_pool_closed(kClosed);
      case PushResult::kIndexOutOfRange:
        task.reset();
        throw_error(PyExc_RuntimeError, "Worker index out of range");
    }
    return none();
  });
}

constexpr Params<1> kPopWork{"NativeWorkerPool.pop_work()", {"index"}};

PyObject* pop_work(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kPopWork, args, nargs, kwnames);
    PopResult<Ref> r = pool(self).pop_work(to_u64(a[0], "index"));
    if (r.task) return r.task->release();
    if (r.drained) throw_pool_closed("Pool is closed and drained");
    return none();
  });
}

PyMethodDef methods[] = {
    {"close", QM_NOARGS(close), "close($self)\n--\n\n"},
    {"set_metrics", QM_FASTCALL(set_metrics), "set_metrics($self, metrics)\n--\n\n"},
    {"is_closed", QM_NOARGS(is_closed), "is_closed($self)\n--\n\n"},
    {"is_drained", QM_NOARGS(is_drained), "is_drained($self)\n--\n\n"},
    {"push_global", QM_FASTCALL(push_global), "push_global($self, task)\n--\n\n"},
    {"push_local", QM_FASTCALL(push_local), "push_local($self, index, task)\n--\n\n"},
    {"pop_work", QM_FASTCALL(pop_work), "pop_work($self, index)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("NativeWorkerPool(num_threads)\n--\n\n"
                                  "The native worker-pool core for zero-overhead task queueing and work stealing.")},
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Holder>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.NativeWorkerPool", sizeof(Object<Holder>), 0, kTypeFlags, slots};

OnceObject type_cell;

}  // namespace

PyObject* pool_type() {
  return type_cell.get([] { return make_type(&spec); });
}

}  // namespace qm
