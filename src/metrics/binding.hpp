#pragma once

#include <Python.h>

#include "metrics/core.hpp"
#include "module/bind.hpp"

namespace qm {

// The core of an AtomicMetrics instance (the caller has checked the type).
inline MetricsCore& metrics_core(PyObject* self) noexcept { return core_of<MetricsCore>(self); }

}  // namespace qm
