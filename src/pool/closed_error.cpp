// The pool's "closed" errors, preferring the package's own exception class.
#include "module/bind.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

const Interned kPackageModule("quillmesh.exceptions");
const Interned kClassName("ThreadPoolClosedError");

// quillmesh.exceptions.ThreadPoolClosedError(text), imported and looked up afresh on every call; empty when
// any step raised, with that error cleared (not chained, not reported).
Ref from_package(PyObject* text) {
  Ref package = Ref::steal(PyImport_Import(kPackageModule.get()));
  Ref cls = package ? Ref::steal(PyObject_GetAttr(package.get(), kClassName.get())) : Ref();
  Ref error = cls ? Ref::steal(PyObject_CallOneArg(cls.get(), text)) : Ref();
  if (!error) PyErr_Clear();  // before the references above go, so that no destructor sees it pending
  return error;
}

}  // namespace

PyObject* pool_closed_err(const char* message) {
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text) return nullptr;  // out of memory: that error, not a closed error without its message
  if (Ref error = from_package(text.get())) return error.release();
  PyObject* own = thread_pool_closed_error_type();
  if (own == nullptr) return nullptr;
  return PyObject_CallOneArg(own, text.get());
}

void throw_pool_closed(const char* message) {
  Ref error = Ref::steal(pool_closed_err(message));
  if (!error) throw_error_set();
  // As `raise error`: an exception instance as itself, an exception class without arguments.
  PyObject* e = error.get();
  if (PyExceptionInstance_Check(e)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
  } else if (PyExceptionClass_Check(e)) {
    PyErr_SetNone(e);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw_error_set();
}

}  // namespace qm
