// The pool's "closed" errors, preferring the package's own exception class (module/package_error.hpp).
#include "module/bind.hpp"
#include "module/package_error.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

const Interned kClassName("ThreadPoolClosedError");

}  // namespace

PyObject* pool_closed_err(const char* message) {
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text) return nullptr;  // out of memory: that error, not a closed error without its message
  PyObject* own = thread_pool_closed_error_type();  // made with the module, so found at once
  if (own == nullptr) return nullptr;
  return package_error(kClassName.get(), own, text.get());
}

void throw_pool_closed(const char* message) { raise_error_object(pool_closed_err(message)); }

}  // namespace qm
