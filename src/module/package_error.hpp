// Errors raised as the package's own classes: the one place where a native error becomes the class of
// quillmesh.exceptions that users catch, so that nothing has to match an error's message afterwards.
//
// Both functions need the interpreter lock and no native lock: they import a module and call a class, which
// may run Python code.
#pragma once

#include <Python.h>

namespace qm {

// A new quillmesh.exceptions.<class_name>(message). The module is imported, and the class looked up and called,
// afresh on every call: an import that fails now may succeed later, and a package that replaces the class is
// seen at once. When any of those steps raises, that error is cleared (neither chained nor reported) and
// fallback(message) is made instead. nullptr with the error set only when that fails too (out of memory). The
// arguments are borrowed; `message` is a str.
PyObject* package_error(PyObject* class_name, PyObject* fallback, PyObject* message);

// Raises `error`, a new reference such as package_error() returns, as `raise error` would: an exception
// instance as itself, an exception class (which a replaced class may return) without arguments, anything else
// as TypeError; nullptr leaves the error that is set. Throws PyErrorSet.
[[noreturn]] void raise_error_object(PyObject* error);

}  // namespace qm
