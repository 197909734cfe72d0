// Errors raised as the package's own classes (module/package_error.hpp).
#include "module/package_error.hpp"

#include "module/bind.hpp"

namespace qm {
namespace {

const Interned kPackageModule("quillmesh.exceptions");

// quillmesh.exceptions.<class_name>(message); empty when any step raised, with that error cleared.
Ref from_package(PyObject* class_name, PyObject* message) {
  Ref package = Ref::steal(PyImport_Import(kPackageModule.get()));
  Ref cls = package ? Ref::steal(PyObject_GetAttr(package.get(), class_name)) : Ref();
  Ref error = cls ? Ref::steal(PyObject_CallOneArg(cls.get(), message)) : Ref();
  if (!error) PyErr_Clear();  // before the references above go, so that no destructor sees it pending
  return error;
}

}  // namespace

PyObject* package_error(PyObject* class_name, PyObject* fallback, PyObject* message) {
  if (Ref error = from_package(class_name, message)) return error.release();
  return PyObject_CallOneArg(fallback, message);
}

void raise_error_object(PyObject* made) {
  Ref error = Ref::steal(made);
  if (!error) throw_error_set();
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
