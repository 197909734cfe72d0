// The references that a channel's sends and receives make, chosen for the free-threaded build, where the
// threads that send and those that receive run in parallel: which half of an item's count the channel's
// reference goes to, and the answer tuple of a receive. Under the interpreter lock each is the plain one.
//
// Needs an attached thread; touches no native lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "channel/binding.hpp"
#include "module/bind.hpp"

namespace qm::channel_binding {

// The channel's reference to an item sent. On the free-threaded build, an item is most likely released by the
// thread that takes it: when that is not the sender, the reference is counted in the shared half of the item's
// count, so that the taker's release does not queue the item for its owner thread (Ref::borrow_shared). A
// sender that takes its own items back keeps the cheaper count of the owner's half.
inline Ref item_ref(NativeChannel& ch, PyObject* item) noexcept {
#if defined(Py_GIL_DISABLED)
  if (std::atomic_ref(ch.last_taker).load(std::memory_order_relaxed) != _Py_ThreadId()) {
    return Ref::borrow_shared(item);
  }
#else
  (void)ch;
#endif
  return Ref::borrow(item);
}

// Records this thread as the one that takes the channel's items (see item_ref); a write only on a change.
inline void note_taker(NativeChannel& ch) noexcept {
#if defined(Py_GIL_DISABLED)
  const std::uintptr_t me = _Py_ThreadId();
  std::atomic_ref taker(ch.last_taker);
  if (taker.load(std::memory_order_relaxed) != me) taker.store(me, std::memory_order_relaxed);
#else
  (void)ch;
#endif
}

// The result (False, None) of every call that has nothing to hand back (but see answer_tuple): made with the
// type, before any instance exists (make_nothing_tuple); never freed.
inline PyObject* nothing_tuple = nullptr;

// Makes nothing_tuple, once; false with the error set.
inline bool make_nothing_tuple() {
  if (nothing_tuple == nullptr) nothing_tuple = Py_BuildValue("(OO)", Py_False, Py_None);
  return nothing_tuple != nullptr;
}

// The 2-tuple that a receive which may take an item at once answers with. Where threads run in parallel the
// shared (False, None) would be one reference count that every receiving thread writes, a cache line that
// bounces between them, so there each such receive makes its own tuple, before the state changes (so that
// making it cannot fail a receive that took or registered something). Under the interpreter lock the shared
// tuple is the cheaper answer, and (True, item) is made when an item was taken.
inline Ref answer_tuple() {
#ifdef Py_GIL_DISABLED
  return checked(PyTuple_New(2));
#else
  return Ref();
#endif
}

// (False, None): `answer` filled, or the shared tuple.
inline PyObject* nothing(Ref answer) noexcept {
  if (!answer) return Py_NewRef(nothing_tuple);
  PyTuple_SET_ITEM(answer.get(), 0, Py_NewRef(Py_False));
  PyTuple_SET_ITEM(answer.get(), 1, Py_NewRef(Py_None));
  return answer.release();
}

}  // namespace qm::channel_binding
