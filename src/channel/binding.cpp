// RawAsyncChannel (also published as Channel): the channel core over owned Python references, the wake
// protocol that resolves waiters' futures on their own loops, and the blocking calls for plain threads.
//
// Every method: convert the arguments and take the references it may store; run one core operation (which
// holds the channel mutex only inside); then, with the mutex released, fire the collected wakes in order,
// notify blocked threads if asked, build the result, and drop what came back out of the state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "channel/core.hpp"
#include "module/bind.hpp"
#include "module/method.hpp"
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
#if defined(Py_GIL_DISABLED)
  // The thread that last took an item by a call of its own (try_recv, recv_sync), as _Py_ThreadId() names it,
  // on a line of its own: written only when another thread takes over, read by every send (see item_ref).
  // Accessed only through std::atomic_ref (relaxed), so that the state stays movable into its object.
  unsigned char gap[64] = {};
  std::uintptr_t last_taker = 0;
#endif
};

NativeChannel& state_of(PyObject* self) noexcept { return core_of<NativeChannel>(self); }

// The channel's reference to an item sent. On the free-threaded build, an item is most likely released by the
// thread that takes it: when that is not the sender, the reference is counted in the shared half of the item's
// count, so that the taker's release does not queue the item for its owner thread (Ref::borrow_shared). A
// sender that takes its own items back keeps the cheaper count of the owner's half.
Ref item_ref(NativeChannel& ch, PyObject* item) noexcept {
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
void note_taker(NativeChannel& ch) noexcept {
#if defined(Py_GIL_DISABLED)
  const std::uintptr_t me = _Py_ThreadId();
  std::atomic_ref taker(ch.last_taker);
  if (taker.load(std::memory_order_relaxed) != me) taker.store(me, std::memory_order_relaxed);
#else
  (void)ch;
#endif
}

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
// of every call that has nothing to hand back (but see answer_tuple); `spare_closed_error` stands in for the
// exception that close hands its waiters when no fresh one can be made (the package gives each waiter its own
// copy anyway).
PyObject* nothing_tuple = nullptr;
PyObject* spare_closed_error = nullptr;

// The 2-tuple that a receive which may take an item at once answers with. Where threads run in parallel the
// shared (False, None) would be one reference count that every receiving thread writes, a cache line that
// bounces between them, so there each such receive makes its own tuple, before the state changes (so that
// making it cannot fail a receive that took or registered something). Under the interpreter lock the shared
// tuple is the cheaper answer, and (True, item) is made when an item was taken.
Ref answer_tuple() {
#ifdef Py_GIL_DISABLED
  return checked(PyTuple_New(2));
#else
  return Ref();
#endif
}

// (False, None): `answer` filled, or the shared tuple.
PyObject* nothing(Ref answer) noexcept {
  if (!answer) return Py_NewRef(nothing_tuple);
  PyTuple_SET_ITEM(answer.get(), 0, Py_NewRef(Py_False));
  PyTuple_SET_ITEM(answer.get(), 1, Py_NewRef(Py_None));
  return answer.release();
}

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
  note_taker(ch);
  return item.release();
}

// (True, item), likewise: in `answer` when one was made beforehand.
[[gnu::always_inline]] inline PyObject* got(NativeChannel& ch, Ref item, Ref signal, Ref answer) {
  if (signal) [[unlikely]] unreceive(ch, std::move(item), std::move(signal));
  PyObject* tuple = answer ? answer.release() : PyTuple_New(2);
  if (tuple == nullptr) [[unlikely]] unreceive(ch, std::move(item), Ref::steal(PyErr_GetRaisedException()));
  PyTuple_SET_ITEM(tuple, 0, Py_NewRef(Py_True));
  PyTuple_SET_ITEM(tuple, 1, item.release());
  note_taker(ch);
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

constexpr const char* kClass = "RawAsyncChannel";

constexpr Method<3> kNew{kClass, "__new__", params("maxsize", "wake_fn", "select_wake_fn"), "",
                         {"0", "None", "None"}};

Ref optional_callable(PyObject* o) { return Ref::borrow(o == Py_None ? nullptr : o); }

PyObject* channel_new(PyTypeObject* type, const Args<3>& a) {
  std::uint64_t maxsize = a[0] != nullptr ? to_u64(a[0], "maxsize") : 0;
  NativeChannel state{Core(maxsize), optional_callable(a[1]), optional_callable(a[2])};
  return wrap(type, std::move(state));
}

// ---- non-blocking transfers ----

constexpr auto kTrySend = method(kClass, "try_send", params("item"));
constexpr auto kClaimPut = method(kClass, "claim_put", params("item"));

// try_send when someone is to be woken, or closed or full: out of line, so that the common case stays small.
[[gnu::noinline]] PyObject* try_send_full(NativeChannel& ch, Ref item) {
  Effects fx;
  auto r = ch.core.try_send(std::move(item), fx);  // the item comes back (and is dropped) unless taken
  if (r.status == SendResult::kClosed) raise_closed();
  finish(fire(ch, fx));
  return py_bool(r.status == SendResult::kTaken);
}

[[gnu::always_inline]] inline PyObject* try_send(PyObject* self, const Args<1>& a) {
  NativeChannel& ch = state_of(self);
  Ref item = item_ref(ch, a[0]);
  if (ch.core.try_send_quiet(item)) return py_bool(true);
  return try_send_full(ch, std::move(item));
}

// The answer of a receive that may take an item at once: raises once closed and drained, else fires the
// wakes it collected and gives (True, item) or (False, None).
// `answer` is answer_tuple(), made before the receive.
template <class Received>
PyObject* receive_answer(NativeChannel& ch, Received& r, Effects& fx, Ref answer) {
  if (r.status == RecvResult::kClosed) raise_closed();
  Ref signal = fire(ch, fx);
  if (r.item) return got(ch, std::move(*r.item), std::move(signal), std::move(answer));
  finish(std::move(signal));
  return nothing(std::move(answer));
}

constexpr auto kTryRecv = method(kClass, "try_recv");

// try_recv when taking an item grants a slot or wakes a blocked thread: out of line, as try_send_full.
[[gnu::noinline]] PyObject* try_recv_full(NativeChannel& ch, Ref answer) {
  Effects fx;
  auto r = ch.core.try_recv(fx);
  return receive_answer(ch, r, fx, std::move(answer));
}

[[gnu::always_inline]] inline PyObject* try_recv(PyObject* self) {
  NativeChannel& ch = state_of(self);
  Ref answer = answer_tuple();
  auto r = ch.core.try_recv_quiet();
  if (!r) [[unlikely]] return try_recv_full(ch, std::move(answer));
  if (r->status == RecvResult::kClosed) raise_closed();
  if (r->item) return got(ch, std::move(*r->item), Ref{}, std::move(answer));
  return nothing(std::move(answer));
}

PyObject* claim_put(PyObject* self, const Args<1>& a) {
  NativeChannel& ch = state_of(self);
  Effects fx;
  if (ch.core.claim_put(Ref::borrow(a[0]), fx)) raise_closed();  // the item came back: closed
  finish(fire(ch, fx));
  return py_bool(true);
}

// ---- queries ----

constexpr auto kQsize = method(kClass, "qsize");
constexpr auto kEmpty = method(kClass, "empty");
constexpr auto kFull = method(kClass, "full");
constexpr auto kIsClosed = method(kClass, "is_closed");
constexpr auto kGettersLen = method(kClass, "getters_len");
constexpr auto kPuttersLen = method(kClass, "putters_len");
constexpr auto kNotifiersLen = method(kClass, "notifiers_len");

template <std::uint64_t (Core::*Count)() const>
PyObject* count(PyObject* self) {
  return py_u64((state_of(self).core.*Count)());
}

template <bool (Core::*Flag)() const>
PyObject* flag(PyObject* self) {
  return py_bool((state_of(self).core.*Flag)());
}

PyObject* get_maxsize(PyObject* self, void*) {
  return entry([&] { return py_u64(state_of(self).core.maxsize()); });
}

// ---- getters and putters ----

// Runs the wait of a blocked call or a lingering receive with the interpreter lock released (re-acquired even
// if it throws).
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

constexpr auto kRegisterGetter = method(kClass, "register_getter", params("loop_obj", "fut"));
constexpr auto kRegisterPutter = method(kClass, "register_putter", params("loop_obj", "fut"));
constexpr auto kUnregisterGetter = method(kClass, "unregister_getter", params("fut"));
constexpr auto kUnregisterPutter = method(kClass, "unregister_putter", params("fut"));
constexpr auto kSettle = method(
    kClass, "_settle", params("fut", "taken"),
    "The waiter of fut says what became of the item handed or the slot granted to it: taken (kept), or\n"
    "given back (the item returns to its place or goes to the next receiver; the slot passes to the next\n"
    "sender). A waiter still queued is withdrawn when it gives back. False if nothing was recorded for fut.");

// How long a receive about to wait on a loop lingers for the item of a blocked sender on its way. With the
// interpreter lock, that sender can run only once the loop's thread lets the lock go: it is most often there
// within some tens of microseconds, and its item then comes without a wake of the loop (a write to its
// self-pipe that costs the sender a system call waking a sleeping thread, the loop a turn to read it), and
// the sender fills the channel while the loop's thread waits for the lock back. Where threads run in
// parallel the sender does not wait for the loop's thread, which does not linger.
constexpr std::chrono::microseconds kLinger{50};

PyObject* register_getter(PyObject* self, const Args<2>& a) {
  NativeChannel& ch = state_of(self);
  Ref answer = answer_tuple();
#if !defined(Py_GIL_DISABLED)
  {
    Effects fx;
    if (std::optional<Ref> item = ch.core.linger_for_sender(kLinger, fx, Detached{})) {
      Ref signal = fire(ch, fx);
      return got(ch, std::move(*item), std::move(signal), std::move(answer));
    }
  }
#endif
  Effects fx;
  auto r = ch.core.register_getter(waiter_of(a[0], a[1]), fx);
  return receive_answer(ch, r, fx, std::move(answer));
}

PyObject* register_putter(PyObject* self, const Args<2>& a) {
  auto r = state_of(self).core.register_putter(waiter_of(a[0], a[1]));
  if (r.status == PutterResult::kClosed) raise_closed();
  return py_bool(r.status == PutterResult::kRoom);
}

// Both withdrawals: the removed record's references go first, then the wakes.
template <bool kPutter>
PyObject* unregister(PyObject* self, const Args<1>& a) {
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
}

// The waiter of `fut` settles what was handed or granted to it (see the core's settle).
PyObject* settle(PyObject* self, const Args<2>& a) {
  const Settle how = to_bool(a[1], "taken") ? Settle::kTaken : Settle::kGiveBack;
  NativeChannel& ch = state_of(self);
  Effects fx;
  bool found = ch.core.settle(same_object(a[0]), how, fx).found;
  finish(fire(ch, fx));
  return py_bool(found);
}

// ---- close ----

constexpr auto kClose = method(kClass, "close");

PyObject* close(PyObject* self) {
  NativeChannel& ch = state_of(self);
  // Made before the mutex is taken: creating it may run a collection whose finalizers use this channel.
  Ref exc = closed_error();
  Effects fx;
  if (ch.core.close(fx)) finish(fire(ch, fx, exc.get()));
  return none();
}

// ---- select watchers ----

constexpr auto kRegisterWatcher =
    method(kClass, "register_select_watcher", params("loop_obj", "arbiter_fut", "channel_token"));
constexpr auto kUnregisterWatcher = method(kClass, "unregister_select_watcher", params("fut"));

PyObject* register_select_watcher(PyObject* self, const Args<3>& a) {
  bool refused = state_of(self).core.register_select_watcher(waiter_of(a[0], a[1], a[2])).has_value();
  return py_bool(!refused);
}

PyObject* unregister_select_watcher(PyObject* self, const Args<1>& a) {
  return py_bool(state_of(self).core.unregister_select_watcher(same_object(a[0])).has_value());
}

constexpr auto kForward = method(kClass, "forward_select_wakeup");

PyObject* forward_select_wakeup(PyObject* self) {
  NativeChannel& ch = state_of(self);
  Effects fx;
  ch.core.forward_select_wakeup(fx);
  finish(fire(ch, fx));
  return none();
}

// ---- blocking calls ----

constexpr Method<1> kRecvSync{kClass, "recv_sync", params("timeout"),
                              "Synchronously receive an item from the channel from a worker or background OS thread.\n\n"
                              "Blocks the current thread on a condition variable without busy-waiting, and releases the\n"
                              "interpreter lock during the condition-variable waits so that other threads can run\n"
                              "uninterrupted.", {"None"}};
constexpr Method<2> kSendSync{kClass, "send_sync", params("item", "timeout"),
                              "Synchronously send an item into the channel from a worker or background OS thread.\n\n"
                              "Blocks the current thread on a condition variable without busy-waiting, and releases the\n"
                              "interpreter lock during the condition-variable waits so that other threads can run\n"
                              "uninterrupted.", {nullptr, "None"}};

// None or omitted: no deadline. Converted before anything touches the channel.
std::optional<Deadline> deadline_of(PyObject* timeout) {
  if (timeout == nullptr || timeout == Py_None) return std::nullopt;
  return Deadline::after(to_double(timeout, "timeout"));
}

PyObject* recv_sync(PyObject* self, const Args<1>& a) {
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
}

PyObject* send_sync(PyObject* self, const Args<2>& a) {
  NativeChannel& ch = state_of(self);
  std::optional<Ref> item(item_ref(ch, a[0]));  // kept until taken; dropped on any failure
  std::optional<Deadline> deadline = deadline_of(a[1]);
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
}

// ---- the type ----

PyMethodDef methods[] = {
    def<kTrySend, try_send>(),
    def<kTryRecv, try_recv>(),
    def<kClaimPut, claim_put>(),
    def<kQsize, count<&Core::qsize>>(),
    def<kEmpty, flag<&Core::empty>>(),
    def<kFull, flag<&Core::full>>(),
    def<kIsClosed, flag<&Core::is_closed>>(),
    def<kGettersLen, count<&Core::getters_len>>(),
    def<kPuttersLen, count<&Core::putters_len>>(),
    def<kNotifiersLen, count<&Core::notifiers_len>>(),
    def<kRegisterGetter, register_getter>(),
    def<kRegisterPutter, register_putter>(),
    def<kUnregisterGetter, unregister<false>>(),
    def<kUnregisterPutter, unregister<true>>(),
    def<kClose, close>(),
    def<kRegisterWatcher, register_select_watcher>(),
    def<kUnregisterWatcher, unregister_select_watcher>(),
    def<kForward, forward_select_wakeup>(),
    def<kRecvSync, recv_sync>(),
    def<kSendSync, send_sync>(),
    def<kSettle, settle>(),
    kEndOfMethods,
};

PyGetSetDef getset[] = {
    {"maxsize", get_maxsize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeDef type_def(TypeDef::Of<NativeChannel, kNew, channel_new>{}, methods, getset);

// The shared results, made with the type (in the exec step), before any instance exists.
bool make_shared_results() {
  if (nothing_tuple == nullptr) nothing_tuple = Py_BuildValue("(OO)", Py_False, Py_None);
  if (nothing_tuple != nullptr && spare_closed_error == nullptr) {
    spare_closed_error = PyObject_CallOneArg(PyExc_RuntimeError, closed_message());
  }
  return spare_closed_error != nullptr;
}

}  // namespace

PyObject* channel_type() {
  PyObject* type = type_def.get();
  return type != nullptr && make_shared_results() ? type : nullptr;
}

}  // namespace qm
