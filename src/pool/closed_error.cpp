// The pool's "closed" errors, preferring the package's own exception class.
#include "module/bind.hpp"
#include "module/types.hpp"

namespace qm {

PyObject* pool_closed_err(const char* message) {
  // 1-3: import quillmesh.exceptions, read ThreadPoolClosedError, call it with the message.
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (text) {
    Ref package = Ref::steal(PyImport_Import(QM_STR("quillmesh.exceptions")));
    Ref cls = Ref::steal(package ? PyObject_GetAttr(package.get(), QM_STR("ThreadPoolClosedError")) : nullptr);
    Ref error = Ref::steal(cls ? PyObject_CallOneArg(cls.get(), text.get()) : nullptr);
    if (error) return error.release();
  }
  // 5: any failure is discarded silently; fall back to the module's own type.
  PyErr_Clear();
  PyObject* own = thread_pool_closed_error_type();
  if (own == nullptr) return nullptr;
  return PyObject_CallOneArg(own, text ? text.get() : Py_None);
}

}  // namespace qm

namespace qm {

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
