// The channel's closed error, in the package's own class: quillmesh.exceptions.ChannelClosed (a RuntimeError)
// with the message "Channel is closed", through the module's one translator (module/package_error.hpp), which
// falls back to a plain RuntimeError with that message. Callers that catch RuntimeError see no difference.
#include "channel/binding.hpp"
#include "module/package_error.hpp"

namespace qm::channel_binding {
namespace {

const Interned kClassName("ChannelClosed");
const Interned kClosedMessage("Channel is closed");

// Stands in for the exception that close hands its waiters when no fresh one can be made (the package gives
// each waiter its own copy anyway). A plain RuntimeError: it is made with the type, while the package, which
// imports this module, may not be importable yet. Never freed.
PyObject* spare_closed_error = nullptr;

PyObject* make_closed_error() { return package_error(kClassName.get(), PyExc_RuntimeError, kClosedMessage.get()); }

}  // namespace

void raise_closed() { raise_error_object(make_closed_error()); }

Ref closed_error() noexcept {
  PyObject* exc = make_closed_error();
  if (exc == nullptr) {
    PyErr_Clear();
    exc = Py_NewRef(spare_closed_error);
  }
  return Ref::steal(exc);
}

bool make_spare_closed_error() {
  if (spare_closed_error == nullptr) spare_closed_error = PyObject_CallOneArg(PyExc_RuntimeError, kClosedMessage.get());
  return spare_closed_error != nullptr;
}

}  // namespace qm::channel_binding
