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

using Core = ChannelCore<Ref, Ref>;
using Kind = Core::WakeKind;
using Effects = Core::Effects;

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

// The result (False, None), shared by every call that has nothing to hand back. Made with the type, so before
// any instance exists; never freed.
PyObject* nothing_tuple = nullptr;

PyObject* nothing() noexcept { return Py_NewRef(nothing_tuple); }

// Makes the one Python call that resolves `w`, by method name with positional arguments, then releases the
// call's result, the value or payload, and the record. Errors are discarded: the waiter stays unresolved.
// `close_exc` is the shared exception for the waiters that close fails.
void dispatch_wake(PyObject* wake_fn, PyObject* select_wake_fn, Core::Wake& w, PyObject* close_exc) noexcept {
  constexpr std::size_t offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* loop = w.entry.loop_obj.get();
  PyObject* fut = w.entry.fut.get();
  PyObject* result;
  if (w.kind == Kind::kSelect) {
    PyObject* payload = w.entry.channel_token ? w.entry.channel_token.get() : Py_None;
    if (select_wake_fn != nullptr) {
      PyObject* args[] = {nullptr, loop, select_wake_fn, fut, payload};
      result = PyObject_VectorcallMethod(name_call_soon_threadsafe(), args + 1, 4 | offset, nullptr);
    } else {
      PyObject* args[] = {nullptr, fut, payload};
      result = PyObject_VectorcallMethod(name_set_result(), args + 1, 2 | offset, nullptr);
    }
  } else {
    const bool is_exception = w.kind == Kind::kClosed;
    const bool has_value = w.kind != Kind::kGrant;
    PyObject* value = w.kind == Kind::kItem ? w.item.get() : is_exception ? close_exc : Py_None;
    if (wake_fn != nullptr) {
      PyObject* args[] = {nullptr,          loop, wake_fn, fut, value, is_exception ? Py_True : Py_False,
                          has_value ? Py_True : Py_False};
      result = PyObject_VectorcallMethod(name_call_soon_threadsafe(), args + 1, 6 | offset, nullptr);
    } else {
      PyObject* args[] = {nullptr, fut, value};
      PyObject* name = is_exception ? name_set_exception() : name_set_result();
      result = PyObject_VectorcallMethod(name, args + 1, 2 | offset, nullptr);
    }
  }
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
  w.item.reset();
  w.entry.channel_token.reset();
  w.entry.fut.reset();
  w.entry.loop_obj.reset();
}

[[gnu::noinline]] void fire_wakes(NativeChannel& ch, Effects& fx, PyObject* close_exc) noexcept {
  for (Core::Wake& w : fx.wakes) dispatch_wake(ch.wake_fn.get(), ch.select_wake_fn.get(), w, close_exc);
}

// After the mutex: every wake in the order collected, then the blocked threads.
inline void fire(NativeChannel& ch, Effects& fx, PyObject* close_exc = nullptr) noexcept {
  if (!fx.wakes.empty()) [[unlikely]] fire_wakes(ch, fx, close_exc);
  ch.core.notify_blocked(fx);
}

// (True, item). When that tuple cannot be made the item goes back into the channel: it is never lost.
PyObject* got(NativeChannel& ch, Ref& item) {
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) [[unlikely]] {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Effects fx;
    ch.core.put_back(item, fx);  // std::bad_alloc here would lose it: memory is gone entirely then
    fire(ch, fx);
    PyErr_SetRaisedException(error.release());
    throw_error_set();
  }
  PyTuple_SET_ITEM(tuple, 0, Py_NewRef(Py_True));
  PyTuple_SET_ITEM(tuple, 1, item.release());
  return tuple;
}

auto same_object(PyObject* fut) {
  return [fut](const Ref& f) { return f.get() == fut; };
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
    Ref item = Ref::borrow(a[0]);  // moved into the channel if taken, else dropped on return
    Effects fx;
    SendResult r = ch.core.try_send(item, fx);
    if (r == SendResult::kClosed) raise_closed();
    fire(ch, fx);
    return py_bool(r == SendResult::kTaken);
  });
}

PyObject* try_recv(PyObject* self, PyObject*) {
  return entry([&] {
    NativeChannel& ch = state_of(self);
    Ref item;
    Effects fx;
    RecvResult r = ch.core.try_recv(item, fx);
    if (r == RecvResult::kClosed) raise_closed();
    fire(ch, fx);
    return r == RecvResult::kItem ? got(ch, item) : nothing();
  });
}

PyObject* claim_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kClaimPut, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Ref item = Ref::borrow(a[0]);
    Effects fx;
    if (!ch.core.claim_put(item, fx)) raise_closed();
    fire(ch, fx);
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

PyObject* register_getter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRegisterGetter, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Ref loop = Ref::borrow(a[0]);
    Ref fut = Ref::borrow(a[1]);
    Ref item;
    Effects fx;
    RecvResult r = ch.core.register_getter(loop, fut, item, fx);
    if (r == RecvResult::kClosed) raise_closed();
    fire(ch, fx);
    return r == RecvResult::kItem ? got(ch, item) : nothing();
  });
}

PyObject* register_putter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kRegisterPutter, args, nargs, kwnames);
    Ref loop = Ref::borrow(a[0]);
    Ref fut = Ref::borrow(a[1]);
    PutterResult r = state_of(self).core.register_putter(loop, fut);
    if (r == PutterResult::kClosed) raise_closed();
    return py_bool(r == PutterResult::kRoom);
  });
}

template <const Params<1>& P, bool (Core::*Unregister)(const decltype(same_object(nullptr))&, Core::Waiter&,
                                                        Effects&)>
PyObject* unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(P, args, nargs, kwnames);
    NativeChannel& ch = state_of(self);
    Core::Waiter removed;
    Effects fx;
    bool found = (ch.core.*Unregister)(same_object(a[0]), removed, fx);
    removed = Core::Waiter{};  // the record's references go first, then the wakes
    fire(ch, fx);
    return py_bool(found);
  });
}

// ---- close ----

PyObject* close(PyObject* self, PyObject*) {
  return entry([&] {
    NativeChannel& ch = state_of(self);
    // Made before the mutex is taken: creating it may run a collection whose finalizers use this channel.
    Ref exc = checked(PyObject_CallOneArg(PyExc_RuntimeError, closed_message()));
    Effects fx;
    if (ch.core.close(fx)) fire(ch, fx, exc.get());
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
    Ref loop = Ref::borrow(a[0]);
    Ref fut = Ref::borrow(a[1]);
    Ref token = Ref::borrow(a[2]);
    return py_bool(state_of(self).core.register_select_watcher(loop, fut, token));
  });
}

PyObject* unregister_select_watcher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    auto a = parse(kUnregisterWatcher, args, nargs, kwnames);
    Core::Waiter removed;
    return py_bool(state_of(self).core.unregister_select_watcher(same_object(a[0]), removed));
  });
}

PyObject* forward_select_wakeup(PyObject* self, PyObject*) {
  return entry([&] {
    NativeChannel& ch = state_of(self);
    Effects fx;
    ch.core.forward_select_wakeup(fx);
    fire(ch, fx);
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

// Runs a wait step with the interpreter lock released (re-acquired even if the step throws).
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
    Ref item;
    auto fire_attempt = [&](Effects& fx) { fire(ch, fx); };
    switch (ch.core.recv_blocking(item, deadline ? &*deadline : nullptr, fire_attempt, Detached{})) {
      case BlockingResult::kDone:
        return item.release();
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
    Ref item = Ref::borrow(a[0]);  // kept until taken; dropped on any failure
    std::optional<Deadline> deadline = deadline_of(a[1]);
    NativeChannel& ch = state_of(self);
    auto fire_attempt = [&](Effects& fx) { fire(ch, fx); };
    switch (ch.core.send_blocking(item, deadline ? &*deadline : nullptr, fire_attempt, Detached{})) {
      case BlockingResult::kDone:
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
    {"unregister_getter", QM_FASTCALL((unregister<kUnregisterGetter, &Core::unregister_getter>)),
     QM_SIG("unregister_getter($self, fut)")},
    {"unregister_putter", QM_FASTCALL((unregister<kUnregisterPutter, &Core::unregister_putter>)),
     QM_SIG("unregister_putter($self, fut)")},
    {"close", QM_NOARGS(close), QM_SIG("close($self)")},
    {"register_select_watcher", QM_FASTCALL(register_select_watcher),
     QM_SIG("register_select_watcher($self, loop_obj, arbiter_fut, channel_token)")},
    {"unregister_select_watcher", QM_FASTCALL(unregister_select_watcher),
     QM_SIG("unregister_select_watcher($self, fut)")},
    {"forward_select_wakeup", QM_NOARGS(forward_select_wakeup), QM_SIG("forward_select_wakeup($self)")},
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
    return make_type(&spec);
  });
}

}  // namespace

PyObject* channel_type() { return type_cell.get(create_type); }

}  // namespace qm
