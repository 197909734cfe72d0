// AtomicMetrics: per-worker counters for the worker pool.
#include "metrics/binding.hpp"

#include "module/method.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

using C = MetricsCounter;

constexpr const char* kClass = "AtomicMetrics";

constexpr auto kNew = method(kClass, "__new__", params("num_threads"));

// The core is built before the Python object, so a Panic or bad_alloc while its arrays are
// allocated leaves no half-made instance; wrap() then moves it in.
PyObject* metrics_new(PyTypeObject* type, const Args<1>& a) {
  BindingMetrics core(to_u64(a[0], "num_threads"));
  return wrap(type, std::move(core));
}

// One body per kind of method; the table below binds each to its counter in the published order.
template <C Counter>
PyObject* read(PyObject* self, const Args<1>& a) {
  // A negative or non-integer index raises in to_u64. One past the last worker is no error: with 4
  // workers, index 4 reads as 0.
  return py_u64(metrics_core(self).get(Counter, to_u64(a[0], "index")));
}

// The counter is a template argument, so each use in the table is a separate plain function with
// its counter fixed at compile time.
template <C Counter>
PyObject* increment(PyObject* self, const Args<1>& a) {
  metrics_core(self).add(Counter, to_u64(a[0], "index"), 1);
  return none();
}

// Ends what inc_active began, and is the one method here that raises kCompleted. It needs an
// earlier inc_active for the same index: the cell is unsigned, so a decrement from 0 wraps to
// 2**64-1.
PyObject* dec_active(PyObject* self, const Args<1>& a) {
  metrics_core(self).dec_active(to_u64(a[0], "index"));
  return none();
}

PyObject* add_global_pull(PyObject* self, const Args<2>& a) {
  const std::uint64_t index = to_u64(a[0], "index");
  // Both arguments are converted before the cell is touched, so a bad count leaves the counter as
  // it was.
  const std::uint64_t count = to_u64(a[1], "count");
  metrics_core(self).add(C::kGlobalPull, index, count);
  return none();
}

// Stores rather than adds: after depths 5 and then 3, the getter returns 3.
PyObject* set_injection_queue_depth(PyObject* self, const Args<2>& a) {
  const std::uint64_t index = to_u64(a[0], "index");
  const std::uint64_t depth = to_u64(a[1], "depth");
  metrics_core(self).set(C::kInjectionQueueDepth, index, depth);
  return none();
}

// Parameter names stand in the order in which the bodies index `a`: for add_global_pull, a[0] is
// the index and a[1] the count.
constexpr auto kIncActive = method(kClass, "inc_active", params("index"));
constexpr auto kDecActive = method(kClass, "dec_active", params("index"));
constexpr auto kGetActive = method(kClass, "get_active", params("index"));
constexpr auto kGetCompleted = method(kClass, "get_completed", params("index"));
constexpr auto kIncGlobalPull = method(kClass, "inc_global_pull", params("index"),
                                       "Increment the global queue pull counter by 1 for worker `index`.");
constexpr auto kAddGlobalPull =
    method(kClass, "add_global_pull", params("index", "count"),
           "Increment the global queue pull counter by `count` in a single atomic operation\n"
           "for worker `index`, avoiding lock and cache-line bouncing during batch pulls.");
constexpr auto kGetGlobalPull = method(kClass, "get_global_pull", params("index"));
constexpr auto kIncPark = method(kClass, "inc_park", params("index"));
constexpr auto kGetPark = method(kClass, "get_park", params("index"));
constexpr auto kSetDepth = method(kClass, "set_injection_queue_depth", params("index", "depth"));
constexpr auto kGetDepth = method(kClass, "get_injection_queue_depth", params("index"));
constexpr auto kIncRemote = method(kClass, "inc_remote_schedule", params("index"));
constexpr auto kGetRemote = method(kClass, "get_remote_schedule", params("index"));

// Nothing ties an entry's counter to its method name: a getter given another counter than its
// incrementer would still compile, so keep the pairs matched by hand.
PyMethodDef methods[] = {
    def<kIncActive, increment<C::kActive>>(),
    def<kDecActive, dec_active>(),
    def<kGetActive, read<C::kActive>>(),
    def<kGetCompleted, read<C::kCompleted>>(),
    def<kIncGlobalPull, increment<C::kGlobalPull>>(),
    def<kAddGlobalPull, add_global_pull>(),
    def<kGetGlobalPull, read<C::kGlobalPull>>(),
    def<kIncPark, increment<C::kPark>>(),
    def<kGetPark, read<C::kPark>>(),
    def<kSetDepth, set_injection_queue_depth>(),
    def<kGetDepth, read<C::kInjectionQueueDepth>>(),
    def<kIncRemote, increment<C::kRemoteSchedule>>(),
    def<kGetRemote, read<C::kRemoteSchedule>>(),
    kEndOfMethods,
};

TypeDef type_def(TypeDef::Of<BindingMetrics, kNew, metrics_new>{}, methods);

}  // namespace

PyObject* metrics_type() { return type_def.get(); }

}  // namespace qm
