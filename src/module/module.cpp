// The module definition and its exec step, which publishes the classes in a fixed order.
#include <Python.h>

#include "module/bind.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

PyObject* create_thread_pool_closed_error() {
  PyObject* type = PyErr_NewExceptionWithDoc("_quillmesh_core.ThreadPoolClosedError", nullptr, PyExc_RuntimeError,
                                             nullptr);
  if (type == nullptr) {
    // Keep what the interpreter said, after the fixed first sentence.
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(cause ? PyObject_Str(cause.get()) : nullptr);
    const char* detail = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    std::string message = "Failed to initialize new exception type.";
    if (detail != nullptr && *detail != '\0') message += std::string(" ") + detail;
    set_internal_error(message.c_str());
  }
  return type;
}

OnceObject thread_pool_closed_error_cell;

const Interned kAll("__all__");

// Publishes `value` as `name`, appending the name to `__all__` (created when missing).
void add(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) throw_error_set();
  PyObject* all_raw = nullptr;
  if (PyObject_GetOptionalAttr(module, kAll.get(), &all_raw) < 0) throw_error_set();
  Ref all = Ref::steal(all_raw);
  if (!all) {
    all = checked(PyList_New(0));
    if (PyObject_SetAttr(module, kAll.get(), all.get()) < 0) throw_error_set();
  }
  Ref n = checked(PyUnicode_FromString(name));
  if (!PyList_Check(all.get())) throw_error(PyExc_TypeError, "__all__ must be a list");
  if (PyList_Append(all.get(), n.get()) < 0) throw_error_set();
  if (PyObject_SetAttr(module, n.get(), value) < 0) throw_error_set();
}

int exec_module(PyObject* module) {
  return entry([&] {
    if (!Interned::intern_all()) throw_error_set();
    add(module, "ThreadPoolClosedError", thread_pool_closed_error_type());
    add(module, "AtomicMetrics", metrics_type());
    add(module, "NativeWorkerPool", pool_type());
    add(module, "RawAsyncChannel", channel_type());
    // The very same type object, read back from the module.
    Ref channel = checked(PyObject_GetAttrString(module, "RawAsyncChannel"));
    add(module, "Channel", channel.get());
    PyObject* package_channel = package_channel_type();
    if (package_channel == nullptr || PyObject_SetAttrString(module, "_PackageChannel", package_channel) < 0) {
      throw_error_set();
    }
    add(module, "RawAsyncWaitGroup", waitgroup_type());
    add(module, "RawAsyncRWMutex", rwlock_type());
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The type objects are process-wide: sharing them between interpreters that run in parallel would
    // share reference counts without a common lock.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quillmesh_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* thread_pool_closed_error_type() {
  return thread_pool_closed_error_cell.get(create_thread_pool_closed_error);
}

}  // namespace qm

PyMODINIT_FUNC PyInit__quillmesh_core() { return PyModuleDef_Init(&qm::module_def); }
