// AtomicMetrics: per-worker counters for the worker pool.
#include "metrics/binding.hpp"

#include "module/types.hpp"

namespace qm {
namespace {

using C = MetricsCore::Counter;

constexpr Params<1> kNew{"AtomicMetrics.__new__()", {"num_threads"}};

PyObject* metrics_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_new(kNew, args, kwargs);
    MetricsCore core(to_u64(a[0], "num_threads"));
    return wrap(type, std::move(core));
  });
}

// One method per (name, counter, operation); the table below lists them in the published order.
template <const Params<1>& P, C Counter>
PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(P, args, nargs, kwnames);
    return py_u64(metrics_core(self).get(Counter, to_u64(a[0], "index")));
  });
}

template <const Params<1>& P, C Counter>
PyObject* increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(P, args, nargs, kwnames);
    metrics_core(self).add(Counter, to_u64(a[0], "index"), 1);
    return none();
  });
}

constexpr Params<1> kIncActive{"AtomicMetrics.inc_active()", {"index"}};
constexpr Params<1> kDecActive{"AtomicMetrics.dec_active()", {"index"}};
constexpr Params<1> kGetActive{"AtomicMetrics.get_active()", {"index"}};
constexpr Params<1> kGetCompleted{"AtomicMetrics.get_completed()", {"index"}};
constexpr Params<1> kIncGlobalPull{"AtomicMetrics.inc_global_pull()", {"index"}};
constexpr Params<2> kAddGlobalPull{"AtomicMetrics.add_global_pull()", {"index", "count"}};
constexpr Params<1> kGetGlobalPull{"AtomicMetrics.get_global_pull()", {"index"}};
constexpr Params<1> kIncPark{"AtomicMetrics.inc_park()", {"index"}};
constexpr Params<1> kGetPark{"AtomicMetrics.get_park()", {"index"}};
constexpr Params<2> kSetDepth{"AtomicMetrics.set_injection_queue_depth()", {"index", "depth"}};
constexpr Params<1> kGetDepth{"AtomicMetrics.get_injection_queue_depth()", {"index"}};
constexpr Params<1> kIncRemote{"AtomicMetrics.inc_remote_schedule()", {"index"}};
constexpr Params<1> kGetRemote{"AtomicMetrics.get_remote_schedule()", {"index"}};

PyObject* dec_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kDecActive, args, nargs, kwnames);
    metrics_core(self).dec_active(to_u64(a[0], "index"));
    return none();
  });
}

PyObject* add_global_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kAddGlobalPull, args, nargs, kwnames);
    std::uint64_t index = to_u64(a[0], "index");
    std::uint64_t count = to_u64(a[1], "count");
    metrics_core(self).add(C::kGlobalPull, index, count);
    return none();
  });
}

PyObject* set_injection_queue_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kSetDepth, args, nargs, kwnames);
    std::uint64_t index = to_u64(a[0], "index");
    std::uint64_t depth = to_u64(a[1], "depth");
    metrics_core(self).set(C::kInjectionQueueDepth, index, depth);
    return none();
  });
}

PyMethodDef methods[] = {
    {"inc_active", QM_FASTCALL((increment<kIncActive, C::kActive>)), "inc_active($self, index)\n--\n\n"},
    {"dec_active", QM_FASTCALL(dec_active), "dec_active($self, index)\n--\n\n"},
    {"get_active", QM_FASTCALL((read<kGetActive, C::kActive>)), "get_active($self, index)\n--\n\n"},
    {"get_completed", QM_FASTCALL((read<kGetCompleted, C::kCompleted>)), "get_completed($self, index)\n--\n\n"},
    {"inc_global_pull", QM_FASTCALL((increment<kIncGlobalPull, C::kGlobalPull>)),
     "inc_global_pull($self, index)\n--\n\n"
     "Increment the global queue pull counter by 1 for worker `index`."},
    {"add_global_pull", QM_FASTCALL(add_global_pull),
     "add_global_pull($self, index, count)\n--\n\n"
     "Increment the global queue pull counter by `count` in a single atomic operation\n"
     "for worker `index`, avoiding lock and cache-line bouncing during batch pulls."},
    {"get_global_pull", QM_FASTCALL((read<kGetGlobalPull, C::kGlobalPull>)),
     "get_global_pull($self, index)\n--\n\n"},
    {"inc_park", QM_FASTCALL((increment<kIncPark, C::kPark>)), "inc_park($self, index)\n--\n\n"},
    {"get_park", QM_FASTCALL((read<kGetPark, C::kPark>)), "get_park($self, index)\n--\n\n"},
    {"set_injection_queue_depth", QM_FASTCALL(set_injection_queue_depth),
     "set_injection_queue_depth($self, index, depth)\n--\n\n"},
    {"get_injection_queue_depth", QM_FASTCALL((read<kGetDepth, C::kInjectionQueueDepth>)),
     "get_injection_queue_depth($self, index)\n--\n\n"},
    {"inc_remote_schedule", QM_FASTCALL((increment<kIncRemote, C::kRemoteSchedule>)),
     "inc_remote_schedule($self, index)\n--\n\n"},
    {"get_remote_schedule", QM_FASTCALL((read<kGetRemote, C::kRemoteSchedule>)),
     "get_remote_schedule($self, index)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("AtomicMetrics(num_threads)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(metrics_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<MetricsCore>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.AtomicMetrics", sizeof(Object<MetricsCore>), 0, kTypeFlags, slots};

OnceObject type_cell;

}  // namespace

PyObject* metrics_type() {
  return type_cell.get([] { return make_type(&spec); });
}

}  // namespace qm
