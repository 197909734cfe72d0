// NativeWorkerPool: placeholder until the class lands.
#include "module/bind.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("NativeWorkerPool()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.NativeWorkerPool", sizeof(PyObject), 0, kTypeFlags, slots};

OnceObject type_cell;

}  // namespace

PyObject* pool_type() {
  return type_cell.get([] { return make_type(&spec); });
}

}  // namespace qm
