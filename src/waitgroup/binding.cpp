// RawAsyncWaitGroup: placeholder until the class lands.
#include "module/bind.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("RawAsyncWaitGroup()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.RawAsyncWaitGroup", sizeof(PyObject), 0, kTypeFlags, slots};

OnceObject type_cell;

}  // namespace

PyObject* waitgroup_type() {
  return type_cell.get([] { return make_type(&spec); });
}

}  // namespace qm
