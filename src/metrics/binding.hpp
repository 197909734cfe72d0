#pragma once

#include <Python.h>

#include "metrics/core.hpp"
#include "module/bind.hpp"

namespace qm {

using BindingMetrics = BasicMetricsCore<BindingLocks>;

// The core of an AtomicMetrics instance (the caller has checked the type).
inline BindingMetrics& metrics_core(PyObject* self) noexcept { return core_of<BindingMetrics>(self); }

}  // namespace qm
