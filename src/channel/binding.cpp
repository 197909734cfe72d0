// RawAsyncChannel (also published as Channel): the methods and the type. Each method converts its arguments
// and takes the references it may store; runs one core operation (which holds the channel mutex only inside);
// then, with the mutex released, fires the collected wakes in order (channel/wake.hpp), notifies blocked
// threads if asked, builds the result, and drops what came back out of the state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "channel/awaitable.hpp"
#include "channel/binding.hpp"
#include "channel/refs.hpp"
#include "channel/signals.hpp"
#include "channel/wake.hpp"
#include "module/bind.hpp"
#include "module/method.hpp"
#include "module/types.hpp"

namespace qm::channel_binding {
namespace {

// A receive that cannot hand its item out (a signal's exception is to be raised instead, or the result cannot
// be made) gives it back to the channel first, to its place (`seq`, as received): it is never lost.
[[noreturn, gnu::noinline]] void unreceive(NativeChannel& ch, Ref item, std::uint64_t seq, Ref error) {
  Effects fx;
  ch.core.put_back(std::move(item), seq, fx);  // std::bad_alloc here would lose it: memory is gone entirely then
  Ref again = fire(ch, fx);               // a second signal's exception is dropped
  raise_signal(std::move(error));
}

// The item received, unless a signal's exception is to be raised instead.
PyObject* received(NativeChannel& ch, Ref item, std::uint64_t seq, Ref signal) {
  if (signal) [[unlikely]] unreceive(ch, std::move(item), seq, std::move(signal));
  note_taker(ch);
  return item.release();
}

// (True, item), likewise: in `answer` when one was made beforehand.
[[gnu::always_inline]] inline PyObject* got(NativeChannel& ch, Ref item, std::uint64_t seq, Ref signal, Ref answer) {
  if (signal) [[unlikely]] unreceive(ch, std::move(item), seq, std::move(signal));
  PyObject* tuple = answer ? answer.release() : PyTuple_New(2);
  if (tuple == nullptr) [[unlikely]] unreceive(ch, std::move(item), seq, Ref::steal(PyErr_GetRaisedException()));
  PyTuple_SET_ITEM(tuple, 0, Py_NewRef(Py_True));
  PyTuple_SET_ITEM(tuple, 1, item.release());
  note_taker(ch);
  return tuple;
}

// What `wrap` makes of the item, likewise.
PyObject* wrapped(NativeChannel& ch, Ref item, std::uint64_t seq, Ref signal, ReceivedAs wrap) {
  if (signal) [[unlikely]] unreceive(ch, std::move(item), seq, std::move(signal));
  PyObject* r = wrap(item.get());
  if (r == nullptr) [[unlikely]] unreceive(ch, std::move(item), seq, Ref::steal(PyErr_GetRaisedException()));
  note_taker(ch);
  return r;
}

auto same_object(PyObject* fut) {
  return [fut](const Ref& f) { return f.get() == fut; };
}

Waiter waiter_of(PyObject* loop, PyObject* fut, PyObject* token = nullptr, bool settles = false) {
  return Waiter{Ref::borrow(loop), Ref::borrow(fut), Ref::borrow(token), settles};
}

const Interned kIsClosedName("is_closed");

// Whether `loop` says it is closed. A loop that cannot tell counts as running; a signal handler's exception
// raised meanwhile is kept in `signal` (the first one), to be raised once the operation is done.
bool loop_is_closed(PyObject* loop, Ref& signal) noexcept {
  if (Ref answer = Ref::steal(PyObject_CallMethodNoArgs(loop, kIsClosedName.get()))) {
    const int closed = PyObject_IsTrue(answer.get());
    if (closed >= 0) return closed == 1;
  }
  Ref error = Ref::steal(PyErr_GetRaisedException());
  if (!signal && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) signal = std::move(error);
  return false;
}

// Takes back what is on its way to waiters whose loops have closed: such a loop runs neither the wake it
// accepted nor the waiter's task, so the waiter never settles it. Each is settled as a wake not delivered: the
// item goes to the next getter or back to its place, the slot to the next putter. Runs where a lost hand-off
// or grant would keep the caller waiting (a receive that finds nothing, a registration, close). True if
// anything came back. Never fails: out of memory, what closed loops hold comes back at a later call.
[[gnu::noinline]] bool reclaim(NativeChannel& ch, Ref& signal) noexcept {
  bool any = false;
  try {
    std::vector<std::pair<PyObject*, bool>> asked;  // each loop is asked once: waiters share loops
    for (const Waiter& w : ch.core.waiters_in_flight()) {
      PyObject* loop = w.loop_obj.get();
      auto seen = std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == loop; });
      if (seen == asked.end()) seen = asked.insert(asked.end(), {loop, loop_is_closed(loop, signal)});
      if (!seen->second) continue;
      Effects fx;
      any |= ch.core.settle(same_object(w.fut.get()), Settle::kUndelivered, fx).found;
      Ref again = fire(ch, fx);
      if (!signal) signal = std::move(again);
    }
  } catch (const std::bad_alloc&) {
  }
  return any;
}

// reclaim before an operation that may wait, raising a signal handler's exception that came meanwhile before
// the operation has changed anything.
void reclaim_first(NativeChannel& ch) {
  Ref signal;
  reclaim(ch, signal);
  finish(std::move(signal));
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
// A send that finds no room tries again once what closed loops hold has come back (a slot granted to a sender
// on one of them).
[[gnu::noinline]] PyObject* try_send_full(NativeChannel& ch, Ref item) {
  Effects fx;
  auto r = ch.core.try_send(std::move(item), fx);  // the item comes back (and is dropped) unless taken
  if (r.status == SendResult::kClosed) raise_closed();
  Ref signal = fire(ch, fx);
  if (r.status == SendResult::kNoRoom && !signal && reclaim(ch, signal) && !signal) {
    Effects again;
    r = ch.core.try_send(std::move(*r.back), again);
    if (r.status == SendResult::kClosed) raise_closed();
    signal = fire(ch, again);
  }
  finish(std::move(signal));
  return py_bool(r.status == SendResult::kTaken);
}

[[gnu::always_inline]] inline PyObject* try_send(PyObject* self, const Args<1>& a) {
  NativeChannel& ch = state_of(self);
  Ref item = item_ref(ch, a[0]);
  if (ch.core.try_send_quiet(item)) return py_bool(true);
  return try_send_full(ch, std::move(item));
}

// What a receive that may take an item at once hands back, one policy per caller of the one receive path
// below: try_recv's (True, item) or (False, None) (TupleAnswer), or the package's awaited receive's item alone,
// nullptr for none yet (ItemAnswer, recv_now).
struct TupleAnswer {
  Ref answer;  // answer_tuple(), made before the receive

  PyObject* item(NativeChannel& ch, Ref item, std::uint64_t seq, Ref signal) {
    return got(ch, std::move(item), seq, std::move(signal), std::move(answer));
  }
  PyObject* none_yet() noexcept { return nothing(std::move(answer)); }
  [[noreturn]] void closed() const { raise_closed(); }
};

struct ItemAnswer {
  bool stop_when_drained;  // StopAsyncIteration once closed and drained, instead of the closed error
  ReceivedAs wrap;         // null: the item itself

  PyObject* item(NativeChannel& ch, Ref item, std::uint64_t seq, Ref signal) const {
    if (wrap == nullptr) return received(ch, std::move(item), seq, std::move(signal));
    return wrapped(ch, std::move(item), seq, std::move(signal), wrap);
  }
  PyObject* none_yet() const noexcept { return nullptr; }
  [[noreturn]] void closed() const {
    if (!stop_when_drained) raise_closed();
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw_error_set();
  }
};

// The answer of a receive that may take an item at once: raises once closed and drained, else fires the
// wakes it collected and gives what it took, or nothing yet.
template <class Received, class Answer>
PyObject* receive_answer(NativeChannel& ch, Received& r, Effects& fx, Answer& out) {
  if (r.status == RecvResult::kClosed) out.closed();
  Ref signal = fire(ch, fx);
  if (r.item) return out.item(ch, std::move(*r.item), r.seq, std::move(signal));
  finish(std::move(signal));
  return out.none_yet();
}

constexpr auto kTryRecv = method(kClass, "try_recv");

// The receive when taking an item grants a slot or wakes a blocked thread: out of line, as try_send_full.
template <class Answer>
[[gnu::noinline]] PyObject* receive_full(NativeChannel& ch, Answer out) {
  Effects fx;
  auto r = ch.core.try_recv(fx);
  return receive_answer(ch, r, fx, out);
}

// A receive that found nothing while hand-offs or grants are on their way: once what closed loops will never
// settle has come back, it tries again.
template <class Answer>
[[gnu::noinline]] PyObject* receive_reclaiming(NativeChannel& ch, Answer out) {
  Ref signal;
  if (!reclaim(ch, signal)) {
    finish(std::move(signal));
    return out.none_yet();
  }
  Effects fx;
  auto r = ch.core.try_recv(fx);
  if (r.status == RecvResult::kClosed) {
    finish(std::move(signal));
    out.closed();
  }
  Ref more = fire(ch, fx);
  if (!signal) signal = std::move(more);
  if (r.item) return out.item(ch, std::move(*r.item), r.seq, std::move(signal));
  finish(std::move(signal));
  return out.none_yet();
}

// The one receive that need not wait, of try_recv and the package's awaited receive. Flattened: in a unit
// this large the compiler would otherwise call the ring's pop and the empty Refs' release out of line on the
// common path.
template <class Answer>
[[gnu::always_inline, gnu::flatten]] inline PyObject* receive_now(PyObject* self, Answer out) {
  NativeChannel& ch = state_of(self);
  auto r = ch.core.try_recv_quiet();
  if (!r) [[unlikely]] return receive_full(ch, std::move(out));
  if (r->status == RecvResult::kClosed) out.closed();
  if (r->item) return out.item(ch, std::move(*r->item), r->seq, Ref{});
  if (r->in_flight) [[unlikely]] return receive_reclaiming(ch, std::move(out));
  return out.none_yet();
}

[[gnu::always_inline]] inline PyObject* try_recv(PyObject* self) {
  return receive_now(self, TupleAnswer{answer_tuple()});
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
// The package's getters and putters, which settle with _settle what is handed or granted to them (and whose
// futures a wake completes through the channel's own completion, not wake_fn: channel/wake.cpp); those of
// register_getter and register_putter get a wake that is fired and forgotten.
constexpr auto kRegisterSettlingGetter = method(
    kClass, "_register_getter", params("loop_obj", "fut"),
    "register_getter for a waiter that settles with _settle what it is handed: the item stays recorded, and\n"
    "is given back if the waiter does not take it.");
constexpr auto kRegisterSettlingPutter = method(
    kClass, "_register_putter", params("loop_obj", "fut"),
    "register_putter for a waiter that settles with _settle the slot it is granted: the slot stays recorded,\n"
    "and is given back (to the next sender) if the waiter does not take it.");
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

// A waiter registered: its task is about to await, and its loop's thread to let the interpreter lock go in the
// loop's select, which let_go does not see. Said now, so that a blocked thread let on by that task takes its turn
// for the lock instead of polling its bound out (channel/sleepers.hpp).
void announce_loop_wait() noexcept {
#if !defined(Py_GIL_DISABLED)
  channel_detail::letting_go();
#endif
}

template <bool kSettles>
PyObject* register_getter(PyObject* self, const Args<2>& a) {
  NativeChannel& ch = state_of(self);
  Ref answer = answer_tuple();
#if !defined(Py_GIL_DISABLED)
  {
    Effects fx;
    if (Core::Received r = ch.core.linger_for_sender(kLinger, fx, Detached{}); r.item) {
      Ref signal = fire(ch, fx);
      return got(ch, std::move(*r.item), r.seq, std::move(signal), std::move(answer));
    }
  }
#endif
  reclaim_first(ch);  // what closed loops hold comes back first: this receiver may take it
  Effects fx;
  auto r = ch.core.register_getter(waiter_of(a[0], a[1], nullptr, kSettles), fx);
  if (r.status == RecvResult::kEmpty) announce_loop_wait();
  TupleAnswer out{std::move(answer)};
  return receive_answer(ch, r, fx, out);
}

template <bool kSettles>
PyObject* register_putter(PyObject* self, const Args<2>& a) {
  NativeChannel& ch = state_of(self);
  reclaim_first(ch);  // a slot that closed loops hold comes back first: this sender may take it
  auto r = ch.core.register_putter(waiter_of(a[0], a[1], nullptr, kSettles));
  if (r.status == PutterResult::kClosed) raise_closed();
  if (r.status == PutterResult::kRegistered) announce_loop_wait();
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
  if (!ch.core.close(fx)) return none();
  Ref signal = fire(ch, fx, exc.get());
  reclaim(ch, signal);  // what closed loops hold comes back, so that the channel can drain
  finish(std::move(signal));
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

// The docstrings' "condition variable" is the futex word of channel/sleepers.hpp, and their "without
// busy-waiting" allows the few hundred polls of it that come first, and the slices of the main thread's sleep
// (see there why).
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

// Where signal handlers run, a blocked call runs them while it waits (channel/signals.hpp); a handler's
// exception ends it, having taken or placed nothing.
// The item a blocking receive took. A handler would otherwise raise in the caller's next instruction, and the
// item would be lost.
PyObject* received_sync(NativeChannel& ch, Ref item, std::uint64_t seq, Ref signal) {
  if (!signal) signal = raised_after_take();
  return received(ch, std::move(item), seq, std::move(signal));
}

// A blocking call's first attempt is the non-blocking one; only a call that must wait first takes back what
// closed loops hold (which it may then take), so that one that goes through at once costs no more.
PyObject* recv_sync(PyObject* self, const Args<1>& a) {
  std::optional<Deadline> deadline = deadline_of(a[0]);
  NativeChannel& ch = state_of(self);
  {
    Effects fx;
    std::optional<Core::Received> r = ch.core.try_recv_quiet();  // collects nothing: fx stays empty
    if (!r) r.emplace(ch.core.try_recv(fx));
    if (r->status == RecvResult::kClosed) raise_closed();
    if (r->item) return received_sync(ch, std::move(*r->item), r->seq, fire(ch, fx));
    if (r->in_flight) reclaim_first(ch);
  }
  std::optional<Ref> item;
  std::uint64_t seq = 0;
  Ref signal;
  auto fire_attempt = [&](Effects& fx) { signal = fire(ch, fx); };
  switch (ch.core.recv_blocking(item, seq, deadline ? &*deadline : nullptr, fire_attempt, Detached{},
                                WatchSignals{})) {
    case BlockingResult::kDone:
      return received_sync(ch, std::move(*item), seq, std::move(signal));
    case BlockingResult::kClosed:
      raise_closed();
    case BlockingResult::kInterrupted:
      throw_error_set();
    case BlockingResult::kTimedOut:
      break;
  }
  throw_error(PyExc_TimeoutError, "recv_sync timed out");
}

// send_sync once its quiet try (try_send_quiet) has not taken `item`: the try that collects, then the wait.
PyObject* send_sync_collecting(NativeChannel& ch, std::optional<Ref>& item, const std::optional<Deadline>& deadline) {
  {
    Effects fx;
    auto r = ch.core.try_send(std::move(*item), fx);
    if (r.status == SendResult::kClosed) raise_closed();
    if (r.status == SendResult::kTaken) {
      finish(fire(ch, fx));
      return none();
    }
    item = std::move(r.back);
    reclaim_first(ch);  // as recv_sync
  }
  Ref signal;
  auto fire_attempt = [&](Effects& fx) { signal = fire(ch, fx); };
  switch (ch.core.send_blocking(item, deadline ? &*deadline : nullptr, fire_attempt, Detached{}, WatchSignals{})) {
    case BlockingResult::kDone:
      // Placed: a signal still pending strikes after the call. (A handler's exception raised inside a wake
      // call is raised here, once the work is done, as every operation does: channel/wake.hpp.)
      finish(std::move(signal));
      return none();
    case BlockingResult::kClosed:
      raise_closed();
    case BlockingResult::kInterrupted:
      throw_error_set();
    case BlockingResult::kTimedOut:
      break;
  }
  throw_error(PyExc_TimeoutError, "send_sync timed out");
}

PyObject* send_sync(PyObject* self, const Args<2>& a) {
  NativeChannel& ch = state_of(self);
  std::optional<Ref> item(item_ref(ch, a[0]));  // kept until taken; dropped on any failure
  std::optional<Deadline> deadline = deadline_of(a[1]);
  if (ch.core.try_send_quiet(*item)) return none();
  return send_sync_collecting(ch, item, deadline);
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
    def<kRegisterGetter, register_getter<false>>(),
    def<kRegisterPutter, register_putter<false>>(),
    def<kUnregisterGetter, unregister<false>>(),
    def<kUnregisterPutter, unregister<true>>(),
    def<kClose, close>(),
    def<kRegisterWatcher, register_select_watcher>(),
    def<kUnregisterWatcher, unregister_select_watcher>(),
    def<kForward, forward_select_wakeup>(),
    def<kRecvSync, recv_sync>(),
    def<kSendSync, send_sync>(),
    def<kRegisterSettlingGetter, register_getter<true>>(),
    def<kRegisterSettlingPutter, register_putter<true>>(),
    def<kSettle, settle>(),
    kEndOfMethods,
};

PyGetSetDef getset[] = {
    {"maxsize", get_maxsize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeDef type_def(TypeDef::Of<NativeChannel, kNew, channel_new>{}, methods, getset);

// ---- the package's Channel ----

// quillmesh.Channel derives from _PackageChannel, which holds the channel's RawAsyncChannel and serves the
// package's calls that need not wait in one native call each, as the raw channel does: no frame of the
// package's in between, and no reference count that every calling thread writes (the raw channel is reached
// through this object's field, not loaded into a frame). Its methods are the package's: their docstrings and
// call-shape messages are those of quillmesh.Channel.

struct PackageChannel {
  Ref raw;  // a RawAsyncChannel; never changes
#if !defined(Py_GIL_DISABLED)
  Ref spare_next;  // see spare_next_step
#endif
};

PyObject* raw_of(PyObject* self) noexcept { return core_of<PackageChannel>(self).raw.get(); }

// Whether this thread runs an event loop of a runtime, where a blocking call that waits would freeze every
// task of that loop: set by the loop's thread itself (quillmesh._threads), cleared in a forked child.
thread_local bool serves_loop = false;

constexpr const char* kPackage = "Channel";

constexpr Method<1> kPackageNew{"_PackageChannel", "__new__", params("raw"), ""};

PyObject* package_new(PyTypeObject* type, const Args<1>& a) {
  check_instance(a[0], reinterpret_cast<PyTypeObject*>(type_def.get()), "raw");
  PackageChannel state;
  state.raw = Ref::borrow(a[0]);
  return wrap(type, std::move(state));
}

// The raw channel's method `Fn`, on the raw channel of the package's `self`.
template <auto Fn, std::size_t N>
PyObject* on_raw(PyObject* self, const Args<N>& a) {
  return Fn(raw_of(self), a);
}
template <auto Fn>
PyObject* on_raw(PyObject* self) {
  return Fn(raw_of(self));
}

constexpr auto kPackageTrySend = method(
    kPackage, "try_send", params("item"),
    "Send ``item`` if there is room, without waiting: whether it was taken. Raises ``ChannelClosed`` once\n"
    "closed.");
constexpr auto kPackageTryRecv = method(
    kPackage, "try_recv", "``(True, item)`` or ``(False, None)``; raises ``ChannelClosed`` once closed and drained.");
constexpr Method<2> kPackageSendSync{
    kPackage, "send_sync", params("item", "timeout"),
    "Send on a plain thread, blocking (interpreter lock released) while a bounded channel is full, at most\n"
    "``timeout`` seconds (then ``TimeoutError``; ``ValueError`` or ``OverflowError`` for one that cannot be\n"
    "waited for, as ``queue.Queue`` raises). Raises ``ChannelClosed`` once closed.\n\n"
    "On a loop thread of a runtime, a send that would wait is refused, and so is every timed one.",
    {nullptr, "None"}};
constexpr Method<1> kPackageRecvSync{
    kPackage, "recv_sync", params("timeout"),
    "Receive on a plain thread, blocking (interpreter lock released) until an item comes, at most\n"
    "``timeout`` seconds (then ``TimeoutError``; ``ValueError`` or ``OverflowError`` for one that cannot be\n"
    "waited for). Raises ``ChannelClosed`` once closed and drained.\n\n"
    "On a loop thread of a runtime, a receive that would wait is refused, and so is every timed one.",
    {"None"}};
constexpr auto kPackageClose =
    method(kPackage, "close", "Fail every waiting task, wake every blocked thread; queued items stay for receivers.");
constexpr auto kPackageQsize = method(kPackage, "qsize");
constexpr auto kPackageEmpty = method(kPackage, "empty");
constexpr auto kPackageFull = method(kPackage, "full");
constexpr auto kServeLoop = method(
    "_PackageChannel", "_serve_loop", params("present"),
    "Whether the calling thread runs an event loop of a runtime: there, blocking calls that would wait are\n"
    "refused.");

bool untimed(PyObject* timeout) noexcept { return timeout == nullptr || timeout == Py_None; }

// On a loop thread, a call that would wait, or any timed one, is refused: it would freeze the loop.
[[noreturn, gnu::cold]] void refuse(const char* message) { throw_error(PyExc_RuntimeError, message); }

[[gnu::cold, gnu::noinline]] PyObject* send_on_loop_thread(PyObject* raw, const Args<2>& a) {
  PyObject* item[] = {a[0]};
  if (untimed(a[1]) && Ref::steal(try_send(raw, Args<1>(item))).get() == Py_True) return none();
  refuse("Channel.send_sync() would block this thread's event loop; use await channel.send(item) instead");
}

// A timeout that cannot be waited for raises as queue.Queue's does, before anything changes: ValueError for NaN,
// OverflowError beyond threading.TIMEOUT_MAX (infinity included), errors `except Exception` catches, where the raw
// class reports them as its internal error (or, for NaN, does not wait at all).
void check_timeout(PyObject* timeout) {
  if (untimed(timeout)) return;
  static const double kTimeoutMax = static_cast<double>(PY_TIMEOUT_MAX) * 1e-6;
  const double seconds = to_double(timeout, "timeout");
  if (std::isnan(seconds)) throw_error(PyExc_ValueError, "Invalid value NaN (not a number)");
  if (seconds > kTimeoutMax) throw_error(PyExc_OverflowError, "timeout value is too large");
}

PyObject* package_send_sync(PyObject* self, const Args<2>& a) {
  PyObject* raw = raw_of(self);
  if (!untimed(a[1])) {
    check_timeout(a[1]);
    if (serves_loop) [[unlikely]] return send_on_loop_thread(raw, a);
    return send_sync(raw, a);
  }
  // Untimed: the quiet send first, on any thread, before the loop-thread check (a thread that streams into a
  // channel goes through here for nearly every item); the rest of send_sync after it, without trying it again.
  NativeChannel& ch = state_of(raw);
  std::optional<Ref> item(item_ref(ch, a[0]));
  if (ch.core.try_send_quiet(*item)) return none();
  if (serves_loop) [[unlikely]] return send_on_loop_thread(raw, a);
  return send_sync_collecting(ch, item, std::nullopt);
}

[[gnu::cold, gnu::noinline]] PyObject* recv_on_loop_thread(PyObject* raw, PyObject* timeout) {
  if (untimed(timeout)) {
    if (Ref item = recv_now(raw, false, nullptr)) return item.release();
  }
  refuse("Channel.recv_sync() would block this thread's event loop; use await channel.recv() instead");
}

PyObject* package_recv_sync(PyObject* self, const Args<1>& a) {
  PyObject* raw = raw_of(self);
  check_timeout(a[0]);
  if (serves_loop) [[unlikely]] return recv_on_loop_thread(raw, a[0]);
  return recv_sync(raw, a);
}

PyObject* serve_loop(PyObject*, const Args<1>& a) {
  serves_loop = to_bool(a[0], "present");
  return none();
}

// The awaited calls: each makes its awaitable (channel/awaitable.cpp), which moves the item at its first step.
constexpr auto kPackageSend = method(kPackage, "send", params("item"),
                                     "Send ``item``, waiting for room in a bounded channel. Raises ``ChannelClosed`` "
                                     "once closed.");
constexpr auto kPackageRecv =
    method(kPackage, "recv", "The next item, waiting for one. Raises ``ChannelClosed`` once closed and drained.");
constexpr auto kPackageNext =
    method(kPackage, "__anext__", "``async for``: every item until the channel is closed and drained.");

PyObject* package_send(PyObject* self, const Args<1>& a) {
  return new_channel_step(StepKind::kSend, self, raw_of(self), a[0]);
}
PyObject* package_recv(PyObject* self) { return new_channel_step(StepKind::kRecv, self, raw_of(self), nullptr); }

// __anext__ is the type's am_anext slot, which `async for` calls directly, and which the package's Channel (a
// Python subclass) inherits only when the base's __anext__ is that slot's wrapper: were it a method, the
// subclass's slot would look the method up and call it for every item. The wrapper is the slot's own (its
// call and name, as CPython's for any __anext__ slot), with the method's docstring.
PyObject* package_anext(PyObject* self) noexcept {
  return entry([&] { return new_channel_step(StepKind::kNext, self, raw_of(self), nullptr); });
}

wrapperbase anext_wrapper;

// Gives the package's type its am_anext slot and __anext__ its wrapper, once; false with the error set.
bool install_anext(PyTypeObject* type) {
  if (type->tp_as_async->am_anext == package_anext) return true;
  // Any type's __anext__ slot wrapper carries the slot's definition: an async generator's is at hand.
  Ref slot = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyAsyncGen_Type), "__anext__"));
  if (!slot) return false;
  if (!Py_IS_TYPE(slot.get(), &PyWrapperDescr_Type)) {
    PyErr_SetString(PyExc_SystemError, "async_generator.__anext__ is not a slot wrapper");
    return false;
  }
  anext_wrapper = *reinterpret_cast<PyWrapperDescrObject*>(slot.get())->d_base;
  anext_wrapper.function = reinterpret_cast<void*>(package_anext);
  anext_wrapper.doc = docstring<kPackageNext>();
  Ref descr = Ref::steal(PyDescr_NewWrapper(type, &anext_wrapper, reinterpret_cast<void*>(package_anext)));
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!descr || !dict || PyDict_SetItemString(dict.get(), "__anext__", descr.get()) < 0) return false;
  type->tp_as_async->am_anext = package_anext;
  PyType_Modified(type);
  return true;
}

PyObject* package_raw(PyObject* self, void*) { return Py_NewRef(raw_of(self)); }
PyObject* package_closed(PyObject* self, void*) {
  return entry([&] { return py_bool(state_of(raw_of(self)).core.is_closed()); });
}
PyObject* package_maxsize(PyObject* self, void*) { return get_maxsize(raw_of(self), nullptr); }

PyMethodDef static_method(PyMethodDef d) noexcept {
  d.ml_flags |= METH_STATIC;
  return d;
}

PyMethodDef package_methods[] = {
    def<kPackageTrySend, on_raw<try_send, 1>>(),
    def<kPackageTryRecv, on_raw<try_recv>>(),
    def<kPackageSendSync, package_send_sync>(),
    def<kPackageRecvSync, package_recv_sync>(),
    def<kPackageQsize, on_raw<count<&Core::qsize>>>(),
    def<kPackageEmpty, on_raw<flag<&Core::empty>>>(),
    def<kPackageFull, on_raw<flag<&Core::full>>>(),
    def<kPackageClose, on_raw<close>>(),
    def<kPackageSend, package_send>(),
    def<kPackageRecv, package_recv>(),
    static_method(def<kServeLoop, serve_loop>()),
    kEndOfMethods,
};

PyGetSetDef package_getset[] = {
    {"maxsize", package_maxsize, nullptr, nullptr, nullptr},
    {"closed", package_closed, nullptr, nullptr, nullptr},
    {"_raw", package_raw, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeDef package_type_def(TypeDef::Of<PackageChannel, kPackageNew, package_new>{}, package_methods, package_getset,
                         Py_TPFLAGS_BASETYPE);

}  // namespace

#if !defined(Py_GIL_DISABLED)
Ref& spare_next_step(PyObject* channel) noexcept { return core_of<PackageChannel>(channel).spare_next; }
#endif

bool send_now(PyObject* raw, PyObject* item) {
  PyObject* args[] = {item};
  return Ref::steal(try_send(raw, Args<1>(args))).get() == Py_True;
}

Ref recv_now(PyObject* raw, bool stop_when_drained, ReceivedAs wrap) {
  return Ref::steal(receive_now(raw, ItemAnswer{stop_when_drained, wrap}));
}

}  // namespace qm::channel_binding

namespace qm {

PyObject* package_channel_type() {
  // The awaitable of its awaited calls, made with it, before any instance exists.
  if (channel_binding::channel_step_type() == nullptr) return nullptr;
  PyObject* type = channel_binding::package_type_def.get();
  return type != nullptr && channel_binding::install_anext(reinterpret_cast<PyTypeObject*>(type)) ? type : nullptr;
}

PyObject* channel_type() {
  PyObject* type = channel_binding::type_def.get();
  // The shared results, made with the type (in the exec step), before any instance exists; and the thread
  // that runs signal handlers, which blocking calls watch for.
  using channel_binding::make_deliver, channel_binding::make_nothing_tuple, channel_binding::make_spare_closed_error,
      channel_binding::record_main_thread;
  return type != nullptr && make_nothing_tuple() && make_spare_closed_error() && make_deliver() &&
                 record_main_thread()
             ? type
             : nullptr;
}

}  // namespace qm
