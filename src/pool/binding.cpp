// NativeWorkerPool: the task queues of the package's worker pool.
//
// The core decides under its locks and only moves task references; the closed errors (which may import a
// module and run a constructor) are built here, after the core has returned and every pool lock is free, and
// a refused task's reference is released at the same point.
#include <memory>

#include "metrics/binding.hpp"
#include "module/bind.hpp"
#include "module/method.hpp"
#include "module/types.hpp"
#include "pool/core.hpp"

namespace qm {
namespace {

// The attached AtomicMetrics: a strong reference to the instance, and its counters, valid while it is held.
struct AttachedMetrics {
  Ref object;
  BindingMetrics* counters = nullptr;

  explicit operator bool() const noexcept { return counters != nullptr; }
  BindingMetrics* operator->() const noexcept { return counters; }
};

using Core = PoolCore<Ref, AttachedMetrics, BindingLocks>;
// The core holds mutexes and cannot move, so the object holds it through a pointer.
using Holder = std::unique_ptr<Core>;

Core& pool(PyObject* self) noexcept { return *core_of<Holder>(self); }

constexpr const char* kClosed = "Pool is closed";

// A task argument: any object but None, borrowed into a reference that the core may take.
Ref task_ref(PyObject* task) {
  if (task == Py_None) throw_error(PyExc_TypeError, "pool task cannot be None");
  return Ref::borrow(task);
}

// Raises the error for a refused push; the task's reference is released first, with every pool lock free.
[[noreturn]] void raise_refused(std::optional<Refused<Ref>>& refused) {
  const Refusal why = refused->why;
  refused.reset();
  if (why == Refusal::kIndexOutOfRange) throw_error(PyExc_RuntimeError, "Worker index out of range");
  throw_pool_closed(kClosed);
}

constexpr const char* kClass = "NativeWorkerPool";

constexpr auto kNew = method(kClass, "__new__", params("num_threads"),
                             "The native worker-pool core for zero-overhead task queueing and work stealing.");

PyObject* pool_new(PyTypeObject* type, const Args<1>& a) {
  Holder core = std::make_unique<Core>(to_u64(a[0], "num_threads"));
  return wrap(type, std::move(core));
}

constexpr auto kClose = method(kClass, "close");

PyObject* close(PyObject* self) {
  pool(self).close();
  return none();
}

constexpr auto kSetMetrics = method(kClass, "set_metrics", params("metrics"));

PyObject* set_metrics(PyObject* self, const Args<1>& a) {
  PyObject* type = metrics_type();
  if (type == nullptr) throw_error_set();
  check_instance(a[0], reinterpret_cast<PyTypeObject*>(type), "metrics");
  AttachedMetrics previous = pool(self).set_metrics({Ref::borrow(a[0]), &metrics_core(a[0])});
  return none();  // `previous` is released here, after the metrics lock
}

constexpr auto kIsClosed = method(kClass, "is_closed");

PyObject* is_closed(PyObject* self) { return py_bool(pool(self).is_closed()); }

constexpr auto kIsDrained = method(kClass, "is_drained");

PyObject* is_drained(PyObject* self) { return py_bool(pool(self).is_drained()); }

constexpr auto kPushGlobal = method(kClass, "push_global", params("task"));

PyObject* push_global(PyObject* self, const Args<1>& a) {
  std::optional<Refused<Ref>> refused = pool(self).push_global(task_ref(a[0]));
  if (refused) raise_refused(refused);
  return none();
}

constexpr auto kPushLocal = method(kClass, "push_local", params("index", "task"));

PyObject* push_local(PyObject* self, const Args<2>& a) {
  const std::uint64_t index = to_u64(a[0], "index");
  std::optional<Refused<Ref>> refused = pool(self).push_local(index, task_ref(a[1]));
  if (refused) raise_refused(refused);
  return none();
}

constexpr auto kPopWork = method(kClass, "pop_work", params("index"));

PyObject* pop_work(PyObject* self, const Args<1>& a) {
  PopResult<Ref> r = pool(self).pop_work(to_u64(a[0], "index"));
  if (r.task) return r.task->release();
  if (r.drained) throw_pool_closed("Pool is closed and drained");
  return none();
}

PyMethodDef methods[] = {
    def<kClose, close>(),
    def<kSetMetrics, set_metrics>(),
    def<kIsClosed, is_closed>(),
    def<kIsDrained, is_drained>(),
    def<kPushGlobal, push_global>(),
    def<kPushLocal, push_local>(),
    def<kPopWork, pop_work>(),
    kEndOfMethods,
};

TypeDef type_def(TypeDef::Of<Holder, kNew, pool_new>{}, methods);

}  // namespace

PyObject* pool_type() { return type_def.get(); }

}  // namespace qm
