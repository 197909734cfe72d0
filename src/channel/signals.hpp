// Signals and the threads blocked in a channel. The interpreter runs signal handlers only on the main thread
// of the main interpreter, and only while that thread runs Python code: a blocking call there would sleep
// through Ctrl-C until an item or room came, and the handler's exception would then strike in the caller's
// next instruction, with an item just received lost. So a blocking call on that thread is watched (Unwatched,
// channel/core.hpp): it sleeps in slices and runs the handlers between them, and once more after it has taken
// an item, which it gives back if a handler raised. On every other thread it sleeps as before, at no cost.
//
// Needs an attached thread.
#pragma once

#include <Python.h>

#include <chrono>

#include "module/ref.hpp"

namespace qm::channel_binding {

// Records which thread is the main one, in the exec step, and has it recorded again in every forked child
// (whose forking thread becomes its main thread). False with the error set.
bool record_main_thread();

// The calling thread is the one that runs signal handlers.
bool runs_signal_handlers() noexcept;

// The `signals` of a blocking call: watched where handlers run.
struct WatchSignals {
  // The longest a watched call sleeps before the handlers run: well within the tenth of a second in which
  // Ctrl-C should be seen. (A signal delivered to the sleeping thread itself ends its sleep at once.)
  static constexpr std::chrono::milliseconds kSlice{20};

  std::chrono::nanoseconds slice() const noexcept {
    return runs_signal_handlers() ? kSlice : std::chrono::nanoseconds::zero();
  }
  // Runs the handlers of the signals that came; true, with the error set, when one raised.
  static bool raised() noexcept { return PyErr_CheckSignals() < 0; }
};

// Once a blocking receive has taken its item: the exception of a handler that raised for a signal that came
// meanwhile, if any.
inline Ref raised_after_take() noexcept {
  return runs_signal_handlers() && WatchSignals::raised() ? Ref::steal(PyErr_GetRaisedException()) : Ref();
}

}  // namespace qm::channel_binding
