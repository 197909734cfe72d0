// The channel's native state as its Python object holds it, shared by the files of the binding:
//   channel/binding.cpp       the methods of RawAsyncChannel and the type
//   channel/wake.hpp, .cpp    firing the wakes an operation collected, and what a failed wake call means
//   channel/refs.hpp          the references that free-threaded receives and sends make (items, answers)
//   channel/closed_error.cpp  the closed error, raised and handed to waiters as the package's ChannelClosed
//   channel/signals.hpp, .cpp which thread runs signal handlers, and how a blocking call there watches for them
// Each needs the interpreter lock (or, free-threaded, an attached thread) and holds no native lock when it
// calls into Python.
#pragma once

#include <Python.h>

#include <cstdint>

#include "channel/core.hpp"
#include "module/bind.hpp"

namespace qm::channel_binding {

// A second reference to the same object: what the core keeps of a hand-off while its wake carries the item.
struct ShareRef {
  Ref operator()(const Ref& r) const noexcept { return Ref::borrow(r.get()); }
};

using Core = ChannelCore<Ref, Ref, ShareRef, BindingLocks>;
using Kind = Core::WakeKind;
using Effects = Core::Effects;
using Waiter = Core::Waiter;

// The native state of one instance. wake_fn and select_wake_fn never change after construction.
struct NativeChannel {
  Core core;
  Ref wake_fn;         // empty: getters' and putters' futures are completed directly
  Ref select_wake_fn;  // empty: arbiter futures are completed directly
#if defined(Py_GIL_DISABLED)
  // The thread that last took an item by a call of its own (try_recv, recv_sync), as _Py_ThreadId() names it,
  // on a line of its own: written only when another thread takes over, read by every send (see item_ref).
  // Accessed only through std::atomic_ref (relaxed), so that the state stays movable into its object.
  unsigned char gap[64] = {};
  std::uintptr_t last_taker = 0;
#endif
};

inline NativeChannel& state_of(PyObject* self) noexcept { return core_of<NativeChannel>(self); }

// ---- the closed error (channel/closed_error.cpp) ----

// Raises quillmesh.exceptions.ChannelClosed("Channel is closed"), or a RuntimeError with that message when the
// package's class cannot be had (module/package_error.hpp). Throws PyErrorSet.
[[noreturn, gnu::cold]] void raise_closed();
// The exception that close hands its waiters, made the same way, or the spare one when none can be made.
// Never fails, so that closing never fails.
Ref closed_error() noexcept;
// Makes the spare closed error, with the type, before any instance exists; false with the error set.
bool make_spare_closed_error();

}  // namespace qm::channel_binding
