// RawAsyncChannel (also published as Channel): the channel core over owned Python references, the wake
// protocol that resolves waiters' futures on their own loops, and the blocking calls for plain threads.
//
// Every method: convert the arguments and take the references it may store; run one core operation (which
// holds the channel mutex only inside); then, with the mutex released, fire the collected wakes in order,
// notify blocked threads if asked, build the result, and drop what came back out of the state.
#include <optional>

#include "channel/core.hpp"
#include "module/bind.hpp"
#include "module/types.hpp"

namespace qm {
namespace {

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
};

NativeChannel& state_of(PyObject* self) noexcept { return core_of<NativeChannel>(self); }

// Interned method names, made in the exec step so that firing a wake never has to create them.
const Interned kCallSoonThreadsafe("call_soon_threadsafe");
const Interned kSetResult("set_result");
const Interned kSetException("set_exception");
const Interned kClosedMessage("Channel is closed");
PyObject* name_call_soon_threadsafe() { return kCallSoonThreadsafe.get(); }
PyObject* name_set_result() { return kSetResult.get(); }
PyObject* name_set_exception() { return kSetException.get(); }
PyObject* closed_message() { return kClosedMessage.get(); }

[[noreturn]] void raise_closed() { throw_error(PyExc_RuntimeError, "Channel is closed"); }

// Made with the type, before any instance exists; never freed. `nothing_tuple` is the result (False, None)
// of every call that has nothing to hand back; `spare_closed_error` stands in for the exception that close
// hands its waiters when no fresh one can be made (the package gives each waiter its own copy anyway).
PyObject* nothing_tuple = nullptr;
PyObject* spare_closed_error = nullptr;

PyObject* nothing() noexcept { return Py_NewRef(nothing_tuple); }

// The exception that close hands its waiters: a fresh RuntimeError, or the spare one. Never fails, so that
// closing never fails.
Ref closed_error() noexcept {
  PyObject* exc = PyObject_CallOneArg(PyExc_RuntimeError, closed_message());
  if (exc == nullptr) {
    PyErr_Clear();
    exc = Py_NewRef(spare_closed_error);
  }
  return Ref::steal(exc);
}

// ---- firing wakes ----
//
// A wake's call may fail. An error that is an Exception is the call's own (a closed loop, a done future): it
// did not take effect, the error is discarded, and what the wake carried passes on (the item to the next
// getter or back to its place, the slot to the next putter or free, the select wake to the next watcher). Any
// other error (KeyboardInterrupt, SystemExit) is what a signal handler raised at some point inside the call,
// perhaps after it took effect: the first such error is kept and raised when the operation returns, and the
// call is made again. A second delivery is harmless: the waiter settles a hand-off or grant with the core,
// which answers once, and a select wake only tells that an item may be there.

// Calls that a stream of signals may interrupt before the wake is given up and passed on.
constexpr int kAttempts = 8;

bool from_signal_handler(PyObject* exc) noexcept { return !PyErr_GivenExceptionMatches(exc, PyExc_Exception); }

// The one Python call that resolves a wake, by method name with positional arguments: a new reference, or
// nullptr with the error set.
PyObject* call_wake(const NativeChannel& ch, Kind kind, const Waiter& e, PyObject* item, PyObject* close_exc) {
  constexpr std::size_t offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* loop = e.loop_obj.get();
  PyObject* fut = e.fut.get();
  if (kind == Kind::kSelect) {
    PyObject* payload = e.channel_token ? e.channel_token.get() : Py_None;
    if (ch.select_wake_fn) {
      PyObject* args[] = {nullptr, loop, ch.select_wake_fn.get(), fut, payload};
      return PyObject_VectorcallMethod(name_call_soon_threadsafe(), args + 1, 4 | offset, nullptr);
    }
    PyObject* args[] = {nullptr, fut, payload};
    return PyObject_VectorcallMethod(name_set_result(), args + 1, 2 | offset, nullptr);
  }
  const bool is_exception = kind == Kind::kClosed;
  const bool has_value = kind != Kind::kGrant;
  PyObject* value = kind == Kind::kItem ? item : is_exception ? close_exc : Py_None;
  if (ch.wake_fn) {
    PyObject* args[] = {nullptr, loop, ch.wake_fn.get(), fut, value, is_exception ? Py_True : Py_False,
                        has_value ? Py_True : Py_False};
    return PyObject_VectorcallMethod(name_call_soon_threadsafe(), args + 1, 6 | offset, nullptr);
  }
  PyObject* args[] = {nullptr, fut, value};
  return PyObject_VectorcallMethod(is_exception ? name_set_exception() : name_set_result(), args + 1,
                                   2 | offset, nullptr);
}

// Fires one wake (see above), then releases the call's result, the item and the record. What the wake passes
// on, and what settling it changes, is collected into `more`.
void fire_one(NativeChannel& ch, Kind kind, Waiter entry, Ref item, PyObject* close_exc, Ref& signal,
              Effects& more) noexcept {
  // Without a callable the future's own method runs here: once it has been called the waiter is served,
  // so it is never called twice.
  const bool direct = kind == Kind::kSelect ? !ch.select_wake_fn : !ch.wake_fn;
  bool reached = false;
  for (int attempt = 0; attempt < (direct ? 1 : kAttempts); ++attempt) {
    if (Ref result = Ref::steal(call_wake(ch, kind, entry, item.get(), close_exc))) {
      reached = true;
      break;
    }
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (!from_signal_handler(error.get())) break;  // discarded
    if (!signal) signal = std::move(error);        // later ones are dropped
    reached = direct;
  }
  try {
    if (kind == Kind::kItem || kind == Kind::kGrant) {
      if (!reached || direct) {  // settled here: with wake_fn the waiter settles itself
        Core::Settled s = ch.core.settle([&](const Ref& f) { return f.get() == entry.fut.get(); },
                                         reached ? Settle::kTaken : Settle::kUndelivered, more);
      }
    } else if (kind == Kind::kSelect && !reached) {
      ch.core.forward_select_wakeup(more);
    }
  } catch (...) {
    // Out of memory with the item on its way: it stays recorded, and is found again when its waiter settles.
  }
  item.reset();
  entry = Waiter{};
}

void fire_effects(NativeChannel& ch, Effects& fx, PyObject* close_exc, Ref& signal) noexcept;

// Fires one wake and then, in turn, whatever it passes on: usually a chain of single wakes (a getter on a
// closed loop gives its item to the next getter, ...), fired here one after another without recursion.
void fire_chain(NativeChannel& ch, Kind kind, Waiter entry, Ref item, PyObject* close_exc, Ref& signal) noexcept {
  std::optional<Effects> more(std::in_place);
  fire_one(ch, kind, std::move(entry), std::move(item), close_exc, signal, *more);
  while (more->wakes.size() == 1 && more->failed_getters.empty() && more->failed_putters.empty() &&
         more->closed_watchers.empty()) {
    Core::Wake w = std::move(more->wakes[0]);
    ch.core.notify_blocked(*more);
    more.emplace();
    fire_one(ch, w.kind, std::move(w.entry), std::move(w.item), close_exc, signal, *more);
  }
  if (more->has_wakes()) {
    fire_effects(ch, *more, close_exc, signal);
  } else {
    ch.core.notify_blocked(*more);
  }
}

// Every wake in the order collected, then the blocked threads.
void fire_effects(NativeChannel& ch, Effects& fx, PyObject* close_exc, Ref& signal) noexcept {
  for (Core::Wake& w : fx.wakes) fire_chain(ch, w.kind, std::move(w.entry), std::move(w.item), close_exc, signal);
  Ref made;
  if (close_exc == nullptr && !(fx.failed_getters.empty() && fx.failed_putters.empty())) {
    made = closed_error();
    close_exc = made.get();
  }
  for (RingQueue<Waiter>* ring : {&fx.failed_getters, &fx.failed_putters}) {
    while (!ring->empty()) fire_chain(ch, Kind::kClosed, ring->pop_front(), Ref{}, close_exc, signal);
  }
  while (!fx.closed_watchers.empty()) {
    fire_chain(ch, Kind::kSelect, fx.closed_watchers.pop_front(), Ref{}, close_exc, signal);
  }
  ch.core.notify_blocked(fx);
}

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

[[noreturn]] void raise_signal(Ref signal) {
  PyErr_SetRaisedException(signal.release());
  throw_error_set();
}

// A receive that cannot hand its item out (a signal's exception is to be raised instead, or the result cannot
// be made) gives it back to the channel first: it is never lost.
[[noreturn, gnu::noinline]] void unreceive(NativeChannel& ch, Ref item, Ref error) {
  Effects fx;
  ch.core.put_back(std::move(item), fx);  // std::bad_alloc here would lose it: memory is gone entirely then
  Ref again = fire(ch, fx);               // a second signal's exception is dropped
  raise_signal(std::move(error));
}

// The item received, unless a signal's exception is to be raised instead.
PyObject* received(NativeChannel& ch, Ref item, Ref signal) {
  if (signal) [[unlikely]] unreceive(ch, std::move(item), std::move(signal));
  return item.release();
}

// (True, item), likewise.
PyObject* got(NativeChannel& ch, Ref item, Ref signal) {
  if (signal) [[unlikely]] unreceive(ch, std::move(item), std::move(signal));
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) [[unlikely]] unreceive(ch, std::move(item), Ref::steal(PyErr_GetRaisedException()));
  PyTuple_SET_ITEM(tuple, 0, Py_NewRef(Py_True));
  PyTuple_SET_ITEM(tuple, 1, item.release());
  return tuple;
}

// Raises the signal's exception, if any, once an operation has done its work.
inline void finish(Ref signal) {
  if (signal) [[unlikely]] raise_signal(std::move(signal));
}

auto same_object(PyObject* fut) {
  return [fut](const Ref& f) { return f.get() == fut; };
}

Waiter waiter_of(PyObject* loop, PyObject* fut, PyObject* token = nullptr) {
  return Waiter{Ref::borrow(loop), Ref::borrow(fut), Ref::borrow(token)};
}

// ---- construction ----

constexpr Params<3> kNew{"RawAsyncChannel.__new__()", {"maxsize", "wake_fn", "select_wake_fn"}, 0};

Ref optional_callable(PyObject* o) { return Ref::borrow(o == Py_None ? nullptr : o); }

PyObject* channel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    auto a = parse_new(kNew, args, kwargs);
    std::uint64_t maxsize = a[0] != nullptr ? to_u64(a[0], "maxsize") : 0;
    NativeChannel state{Core(maxsize), optional_callable(a[1]), optional_callable(a[2])};
    return wrap(type, std::move(state));
  });
}

// ---- non-blocking transfers ----

constexpr Params<1> kTrySend{"RawAsyncChannel.try_send()", {"item"}};
constexpr Params<1> kClaimPut{"RawAsyncChannel.claim_put()", {"item"}};

PyObject* try_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kTrySend, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Effects fx;
    auto r = ch.core.try_send(Ref::borrow(a[0]), fx);  // the item comes back (and is dropped) unless taken
    if (r.status == SendResult::kClosed) raise_closed();
    finish(fire(ch, fx));
    return py_bool(r.status == SendResult::kTaken);
  });
}

PyObject* try_recv(PyObject* self, PyObject*) {
  return entry([&] {
    NativeChannel& ch = state_of(self);
    Effects fx;
    auto r = ch.core.try_recv(fx);
    if (r.status == RecvResult::kClosed) raise_closed();
    Ref signal = fire(ch, fx);
    if (r.item) return got(ch, std::move(*r.item), std::move(signal));
    finish(std::move(signal));
    return nothing();
  });
}

PyObject* claim_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kClaimPut, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Effects fx;
    if (ch.core.claim_put(Ref::borrow(a[0]), fx)) raise_closed();  // the item came back: closed
    finish(fire(ch, fx));
    return py_bool(true);
  });
}

// ---- queries ----

template <std::uint64_t (Core::*Count)() const>
PyObject* count(PyObject* self, PyObject*) {
  return entry([&] { return py_u64((state_of(self).core.*Count)()); });
}

template <bool (Core::*Flag)() const>
PyObject* flag(PyObject* self, PyObject*) {
  return entry([&] { return py_bool((state_of(self).core.*Flag)()); });
}

PyObject* get_maxsize(PyObject* self, void*) {
  return entry([&] { return py_u64(state_of(self).core.maxsize()); });
}

// ---- getters and putters ----

constexpr Params<2> kRegisterGetter{"RawAsyncChannel.register_getter()", {"loop_obj", "fut"}};
constexpr Params<2> kRegisterPutter{"RawAsyncChannel.register_putter()", {"loop_obj", "fut"}};
constexpr Params<1> kUnregisterGetter{"RawAsyncChannel.unregister_getter()", {"fut"}};
constexpr Params<1> kUnregisterPutter{"RawAsyncChannel.unregister_putter()", {"fut"}};
constexpr Params<2> kSettle{"RawAsyncChannel._settle()", {"fut", "taken"}};

PyObject* register_getter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRegisterGetter, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Effects fx;
    auto r = ch.core.register_getter(waiter_of(a[0], a[1]), fx);
    if (r.status == RecvResult::kClosed) raise_closed();
    Ref signal = fire(ch, fx);
    if (r.item) return got(ch, std::move(*r.item), std::move(signal));
    finish(std::move(signal));
    return nothing();
  });
}

PyObject* register_putter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRegisterPutter, args, nargs, kwnames);
    auto r = state_of(self).core.register_putter(waiter_of(a[0], a[1]));
    if (r.status == PutterResult::kClosed) raise_closed();
    return py_bool(r.status == PutterResult::kRoom);
  });
}

// Both withdrawals: the removed record's references go first, then the wakes.
template <const Params<1>& P, bool kPutter>
PyObject* unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(P, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Effects fx;
    bool found;
    if constexpr (kPutter) {
      Core::Settled settled;
      found = ch.core.unregister_putter(same_object(a[0]), settled, fx).has_value();
    } else {
      found = ch.core.unregister_getter(same_object(a[0]), fx).has_value();
    }
    finish(fire(ch, fx));
    return py_bool(found);
  });
}

// The waiter of `fut` settles what was handed or granted to it (see the core's settle).
PyObject* settle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kSettle, args, nargs, kwnames);
    const Settle how = to_bool(a[1], "taken") ? Settle::kTaken : Settle::kGiveBack;
    NativeChannel& ch = state_of(self);
    Effects fx;
    bool found = ch.core.settle(same_object(a[0]), how, fx).found;
    finish(fire(ch, fx));
    return py_bool(found);
  });
}

// ---- close ----

PyObject* close(PyObject* self, PyObject*) {
  return entry([&] {
    NativeChannel& ch = state_of(self);
    // Made before the mutex is taken: creating it may run a collection whose finalizers use this channel.
    Ref exc = closed_error();
    Effects fx;
    if (ch.core.close(fx)) finish(fire(ch, fx, exc.get()));
    return none();
  });
}

// ---- select watchers ----

constexpr Params<3> kRegisterWatcher{"RawAsyncChannel.register_select_watcher()",
                                     {"loop_obj", "arbiter_fut", "channel_token"}};
constexpr Params<1> kUnregisterWatcher{"RawAsyncChannel.unregister_select_watcher()", {"fut"}};

PyObject* register_select_watcher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRegisterWatcher, args, nargs, kwnames);
    bool refused = state_of(self).core.register_select_watcher(waiter_of(a[0], a[1], a[2])).has_value();
    return py_bool(!refused);
  });
}

PyObject* unregister_select_watcher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kUnregisterWatcher, args, nargs, kwnames);
    return py_bool(state_of(self).core.unregister_select_watcher(same_object(a[0])).has_value());
  });
}

PyObject* forward_select_wakeup(PyObject* self, PyObject*) {
  return entry([&] {
    NativeChannel& ch = state_of(self);
    Effects fx;
    ch.core.forward_select_wakeup(fx);
    finish(fire(ch, fx));
    return none();
  });
}

// ---- blocking calls ----

constexpr Params<1> kRecvSync{"RawAsyncChannel.recv_sync()", {"timeout"}, 0};
constexpr Params<2> kSendSync{"RawAsyncChannel.send_sync()", {"item", "timeout"}, 1};

// None or omitted: no deadline. Converted before anything touches the channel.
std::optional<Deadline> deadline_of(PyObject* timeout) {
  if (timeout == nullptr || timeout == Py_None) return std::nullopt;
  return Deadline::after(to_double(timeout, "timeout"));
}

// Runs the sleep of a wait step with the interpreter lock released (re-acquired even if it throws).
struct Detached {
  template <class Fn>
  void operator()(Fn&& fn) const {
    struct Restore {
      PyThreadState* ts;
      ~Restore() { PyEval_RestoreThread(ts); }
    } restore{PyEval_SaveThread()};
    fn();
  }
};

PyObject* recv_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRecvSync, args, nargs, kwnames);
    std::optional<Deadline> deadline = deadline_of(a[0]);
    NativeChannel& ch = state_of(self);
    std::optional<Ref> item;
    Ref signal;
    auto fire_attempt = [&](Effects& fx) { signal = fire(ch, fx); };
    switch (ch.core.recv_blocking(item, deadline ? &*deadline : nullptr, fire_attempt, Detached{})) {
      case BlockingResult::kDone:
        return received(ch, std::move(*item), std::move(signal));
      case BlockingResult::kClosed:
        raise_closed();
      case BlockingResult::kTimedOut:
        break;
    }
    throw_error(PyExc_TimeoutError, "recv_sync timed out");
  });
}

PyObject* send_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kSendSync, args, nargs, kwnames);
    std::optional<Ref> item(Ref::borrow(a[0]));  // kept until taken; dropped on any failure
    std::optional<Deadline> deadline = deadline_of(a[1]);
    NativeChannel& ch = state_of(self);
    Ref signal;
    auto fire_attempt = [&](Effects& fx) { signal = fire(ch, fx); };
    switch (ch.core.send_blocking(item, deadline ? &*deadline : nullptr, fire_attempt, Detached{})) {
      case BlockingResult::kDone:
        finish(std::move(signal));
        return none();
      case BlockingResult::kClosed:
        raise_closed();
      case BlockingResult::kTimedOut:
        break;
    }
    throw_error(PyExc_TimeoutError, "send_sync timed out");
  });
}

// ---- the type ----

#define QM_SIG(text) text "\n--\n\n"

PyMethodDef methods[] = {
    {"try_send", QM_FASTCALL(try_send), QM_SIG("try_send($self, item)")},
    {"try_recv", QM_NOARGS(try_recv), QM_SIG("try_recv($self)")},
    {"claim_put", QM_FASTCALL(claim_put), QM_SIG("claim_put($self, item)")},
    {"qsize", QM_NOARGS(count<&Core::qsize>), QM_SIG("qsize($self)")},
    {"empty", QM_NOARGS(flag<&Core::empty>), QM_SIG("empty($self)")},
    {"full", QM_NOARGS(flag<&Core::full>), QM_SIG("full($self)")},
    {"is_closed", QM_NOARGS(flag<&Core::is_closed>), QM_SIG("is_closed($self)")},
    {"getters_len", QM_NOARGS(count<&Core::getters_len>), QM_SIG("getters_len($self)")},
    {"putters_len", QM_NOARGS(count<&Core::putters_len>), QM_SIG("putters_len($self)")},
    {"notifiers_len", QM_NOARGS(count<&Core::notifiers_len>), QM_SIG("notifiers_len($self)")},
    {"register_getter", QM_FASTCALL(register_getter), QM_SIG("register_getter($self, loop_obj, fut)")},
    {"register_putter", QM_FASTCALL(register_putter), QM_SIG("register_putter($self, loop_obj, fut)")},
    {"unregister_getter", QM_FASTCALL((unregister<kUnregisterGetter, false>)),
     QM_SIG("unregister_getter($self, fut)")},
    {"unregister_putter", QM_FASTCALL((unregister<kUnregisterPutter, true>)),
     QM_SIG("unregister_putter($self, fut)")},
    {"close", QM_NOARGS(close), QM_SIG("close($self)")},
    {"register_select_watcher", QM_FASTCALL(register_select_watcher),
     QM_SIG("register_select_watcher($self, loop_obj, arbiter_fut, channel_token)")},
    {"unregister_select_watcher", QM_FASTCALL(unregister_select_watcher),
     QM_SIG("unregister_select_watcher($self, fut)")},
    {"forward_select_wakeup", QM_NOARGS(forward_select_wakeup), QM_SIG("forward_select_wakeup($self)")},
    {"_settle", QM_FASTCALL(settle),
     QM_SIG("_settle($self, fut, taken)")
     "The waiter of fut says what became of the item handed or the slot granted to it: taken (kept), or\n"
     "given back (the item returns to its place or goes to the next receiver; the slot passes to the next\n"
     "sender). A waiter still queued is withdrawn when it gives back. False if nothing was recorded for fut."},
    {"recv_sync", QM_FASTCALL(recv_sync),
     QM_SIG("recv_sync($self, timeout=None)")
     "Synchronously receive an item from the channel from a worker or background OS thread.\n\n"
     "Blocks the current thread on a condition variable without busy-waiting, and releases the interpreter\n"
     "lock during the condition-variable waits so that other threads can run uninterrupted."},
    {"send_sync", QM_FASTCALL(send_sync),
     QM_SIG("send_sync($self, item, timeout=None)")
     "Synchronously send an item into the channel from a worker or background OS thread.\n\n"
     "Blocks the current thread on a condition variable without busy-waiting, and releases the interpreter\n"
     "lock during the condition-variable waits so that other threads can run uninterrupted."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"maxsize", get_maxsize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(QM_SIG("RawAsyncChannel(maxsize=0, wake_fn=None, select_wake_fn=None)"))},
    {Py_tp_new, reinterpret_cast<void*>(channel_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<NativeChannel>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"quillmesh._quillmesh_core.RawAsyncChannel", sizeof(Object<NativeChannel>), 0, kTypeFlags,
                    slots};

OnceObject type_cell;

PyObject* create_type() {
  return entry([]() -> PyObject* {
    if (nothing_tuple == nullptr) nothing_tuple = checked(Py_BuildValue("(OO)", Py_False, Py_None)).release();
    if (spare_closed_error == nullptr) {
      spare_closed_error = checked(PyObject_CallOneArg(PyExc_RuntimeError, closed_message())).release();
    }
    return make_type(&spec);
  });
}

}  // namespace

PyObject* channel_type() { return type_cell.get(create_type); }

}  // namespace qm
