// Firing the wakes that a channel operation collected, after the channel's mutex is released: each waiter's
// future is resolved on its own loop (loop.call_soon_threadsafe(wake_fn, ...)), or directly when the channel
// has no wake_fn (fut.set_result / set_exception); then the blocked threads are told.
//
// What a failed wake call means is the table in quillmesh/_wake_policy.py, which the package's lock, wait
// group and loop waker follow too; the build takes its two numbers from there (wake.cpp). A wake that is not
// delivered passes on what it carried: the item to the next getter or back to its place, the slot to the next
// putter or free, the select wake to the next watcher. An exception that a signal handler raised inside a
// call (KeyboardInterrupt on Ctrl-C) is not the call's: the first is kept and handed back, for the operation
// to raise once it has done its work (finish).
//
// Needs an attached thread and no native lock: every wake call runs Python code, which may re-enter the
// channel.
#pragma once

#include <Python.h>

#include "channel/binding.hpp"
#include "module/bind.hpp"

namespace qm::channel_binding {

// Makes the completion that the wakes of the package's getters and putters queue, with the type, before any
// instance exists; false with the error set.
bool make_deliver();

// Fires every wake of `fx` in the order collected, and what each passes on, then the blocked threads.
// `close_exc` is the exception for the waiters that close failed (made here when null and needed). Keeps in
// `signal` the first exception a signal handler raised meanwhile.
void fire_effects(NativeChannel& ch, Effects& fx, PyObject* close_exc, Ref& signal) noexcept;

// After the mutex: fires what an operation collected. Returns the exception that a signal handler raised
// inside a wake call, if any, for the operation to raise once it has finished.
[[nodiscard]] inline Ref fire(NativeChannel& ch, Effects& fx, PyObject* close_exc = nullptr) noexcept {
  Ref signal;
  if (fx.has_wakes()) [[unlikely]] {
    fire_effects(ch, fx, close_exc, signal);
  } else {
    ch.core.notify_blocked(fx);
  }
  return signal;
}

[[noreturn]] inline void raise_signal(Ref signal) {
  PyErr_SetRaisedException(signal.release());
  throw_error_set();
}

// Raises the signal's exception, if any, once an operation has done its work.
inline void finish(Ref signal) {
  if (signal) [[unlikely]] raise_signal(std::move(signal));
}

}  // namespace qm::channel_binding
