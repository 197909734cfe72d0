// The wake list of the lock and the wait group (handout.hpp).
#include "module/handout.hpp"

namespace qm {

void PairList::prepare(std::size_t n) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    // Until filled, the tuples' items are nullptr, which a tuple being freed tolerates.
    PyObject* t = PyTuple_New(2);
    if (t == nullptr) throw_error_set();  // the list's slots left empty are nullptr, which it tolerates too
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  list_ = std::move(list);
  size_ = n;
}

void PairList::put(std::size_t i, WaiterPair& pair) noexcept {
  PyObject* t = PyList_GET_ITEM(list_.get(), static_cast<Py_ssize_t>(i));
  PyTuple_SET_ITEM(t, 0, pair.loop.release());
  PyTuple_SET_ITEM(t, 1, pair.fut.release());
}

}  // namespace qm
