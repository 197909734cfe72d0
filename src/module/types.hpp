// The module's classes, each created once per process on first need (borrowed; nullptr with the error set).
#pragma once

#include <Python.h>

namespace qm {

PyObject* thread_pool_closed_error_type();  // src/module/module.cpp
PyObject* metrics_type();                   // src/metrics
PyObject* pool_type();                      // src/pool
PyObject* channel_type();                   // src/channel
PyObject* package_channel_type();           // src/channel: the base of the package's Channel (not in __all__)
PyObject* waitgroup_type();                 // src/waitgroup
PyObject* rwlock_type();                    // src/rwlock

// The pool's "closed" errors: an instance of quillmesh.exceptions.ThreadPoolClosedError when the package
// provides one, else of the module's own type. A failure of the package's lookup is never the caller's (it
// falls back to the module's type); only running out of memory makes it fail (nullptr with the error set).
// Needs the interpreter lock and no native lock.
PyObject* pool_closed_err(const char* message);  // src/pool
// Raises pool_closed_err(message) as `raise` would and throws PyErrorSet.
[[noreturn]] void throw_pool_closed(const char* message);

}  // namespace qm
