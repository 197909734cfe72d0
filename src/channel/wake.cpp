// Firing a channel's wakes (channel/wake.hpp): the one Python call of each wake, made again as the wake policy
// says, and whatever an undelivered wake passes on, fired in turn.
#include "channel/wake.hpp"

#include <optional>
#include <utility>

namespace qm::channel_binding {
namespace {

// The wake policy of quillmesh/_wake_policy.py (its table says what each case means), as the build read it.
#if !defined(QM_WAKE_ATTEMPTS) || !defined(QM_OWN_ERROR_AFTER)
#error "the build defines QM_WAKE_ATTEMPTS and QM_OWN_ERROR_AFTER from quillmesh/_wake_policy.py"
#endif
// Attempts of one wake call that keep raising, whatever they raise, before it counts as not delivered.
constexpr int kWakeAttempts = QM_WAKE_ATTEMPTS;
// Exceptions in a row after which the error is the call's own: not delivered.
constexpr int kOwnErrorAfter = QM_OWN_ERROR_AFTER;
static_assert(kWakeAttempts >= 1 && kOwnErrorAfter >= 1);

// Interned method names, made in the exec step so that firing a wake never has to create them.
const Interned kCallSoonThreadsafe("call_soon_threadsafe");
const Interned kSetResult("set_result");
const Interned kSetException("set_exception");

const Interned kDone("done");

// The completion that a wake of the package's getters and putters (which settle what they are handed or
// granted themselves) queues on their loop's waker, in place of the channel's wake_fn and its frame:
// deliver(fut, value) sets fut's result unless fut is done by then (cancelled, or a second delivery of the
// same wake). An error it raises is the waker's to deal with, as wake_fn's would be.
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t n) {
  if (n != 2) {
    PyErr_SetString(PyExc_TypeError, "deliver() takes exactly 2 arguments");
    return nullptr;
  }
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(args[0], kDone.get()));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) return Py_NewRef(Py_None);
  return PyObject_CallMethodOneArg(args[0], kSetResult.get(), args[1]);
}

PyMethodDef deliver_def = {"_deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deliver)),
                           METH_FASTCALL, nullptr};

// The function object of deliver: made with the type, before any instance exists (make_deliver); never freed.
PyObject* deliver_fn = nullptr;

// An Exception may be the call's own; anything else (KeyboardInterrupt, SystemExit) is a signal handler's.
bool may_be_own(PyObject* exc) noexcept { return PyErr_GivenExceptionMatches(exc, PyExc_Exception) != 0; }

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
      return PyObject_VectorcallMethod(kCallSoonThreadsafe.get(), args + 1, 4 | offset, nullptr);
    }
    PyObject* args[] = {nullptr, fut, payload};
    return PyObject_VectorcallMethod(kSetResult.get(), args + 1, 2 | offset, nullptr);
  }
  const bool is_exception = kind == Kind::kClosed;
  const bool has_value = kind != Kind::kGrant;
  PyObject* value = kind == Kind::kItem ? item : is_exception ? close_exc : Py_None;
  if (ch.wake_fn && e.settles && !is_exception) {  // the package's waiter: no frame of wake_fn's
    PyObject* args[] = {nullptr, loop, deliver_fn, fut, value};
    return PyObject_VectorcallMethod(kCallSoonThreadsafe.get(), args + 1, 4 | offset, nullptr);
  }
  if (ch.wake_fn) {
    PyObject* args[] = {nullptr, loop, ch.wake_fn.get(), fut, value, is_exception ? Py_True : Py_False,
                        has_value ? Py_True : Py_False};
    return PyObject_VectorcallMethod(kCallSoonThreadsafe.get(), args + 1, 6 | offset, nullptr);
  }
  PyObject* args[] = {nullptr, fut, value};
  return PyObject_VectorcallMethod(is_exception ? kSetException.get() : kSetResult.get(), args + 1, 2 | offset,
                                   nullptr);
}

// Fires one wake as the policy says, then releases the call's result, the item and the record. What the wake
// passes on, and what settling it changes, is collected into `more`.
void fire_one(NativeChannel& ch, Kind kind, Waiter entry, Ref item, PyObject* close_exc, Ref& signal,
              Effects& more) noexcept {
  // Without a callable the future's own method runs here: once it has been called the waiter is served,
  // so it is never called twice, and only an Exception means it was not delivered.
  const bool direct = kind == Kind::kSelect ? !ch.select_wake_fn : !ch.wake_fn;
  bool reached = false;
  Ref unsure;        // the first Exception of the attempts: a signal handler's if a later attempt goes through
  int own_runs = 0;  // Exceptions in a row
  for (int attempt = 0; attempt < (direct ? 1 : kWakeAttempts); ++attempt) {
    if (Ref result = Ref::steal(call_wake(ch, kind, entry, item.get(), close_exc))) {
      reached = true;
      if (unsure && !signal) signal = std::move(unsure);
      break;
    }
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (may_be_own(error.get())) {
      if (direct || ++own_runs == kOwnErrorAfter) break;  // the call's own: not delivered, the error dropped
      if (!unsure) unsure = std::move(error);
      continue;
    }
    own_runs = 0;
    if (!signal) signal = std::move(error);  // later ones are dropped
    reached = direct;
  }
  try {
    if (kind == Kind::kItem || kind == Kind::kGrant) {
      if (!reached || direct || !entry.settles) {  // settled here, unless the waiter settles itself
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

}  // namespace

bool make_deliver() {
  if (deliver_fn == nullptr) deliver_fn = PyCFunction_New(&deliver_def, nullptr);
  return deliver_fn != nullptr;
}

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

}  // namespace qm::channel_binding
