// The awaitable of the package's Channel.send, recv and __anext__ (see channel/awaitable.hpp).
//
// Its first step tries the transfer natively and, when that need not wait, returns the result from that same
// call: through am_send (PyIter_Send, as a task steps a coroutine) without a StopIteration, through __next__
// (as `await` steps it) with one only when the result is not None; a receive's item is never lost for want of
// memory to make that. When the transfer must wait, that step registers a new future of the running loop
// with the channel as a waiter that settles, and yields it with its blocking flag set, as a future's own
// iterator does, for the task to sleep on. The step that resumes it reads the future's outcome and settles in
// the same call: an item taken is returned at once (no bytecode runs between, where a signal could land with
// it held here); a hand-off or grant given back before it was taken means a new wait; a close raises the
// closed error (a receive's StopAsyncIteration for __anext__). A throw or close meanwhile (cancellation,
// GeneratorExit), an error, or the awaitable's end unresumed, gives back what was handed or granted ("not
// taken"), which passes on. Before its first step it is an unstarted coroutine: a throw raises the exception
// and ends it, a close ends it; nothing was moved either way.
#include "channel/awaitable.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "channel/binding.hpp"
#include "module/bind.hpp"
#include "module/method.hpp"

namespace qm::channel_binding {
namespace {

const Interned kCreateFuture("create_future");
const Interned kResult("result");
const Interned kBlocking("_asyncio_future_blocking");
const Interned kWakerName("_quillmesh_waker");

// kFresh -> kStepping -> (kDone | kWaiting); kWaiting -> kStepping -> (kWaiting | kDone). The running state
// refuses a step that comes meanwhile (a wake call that re-enters it, or, free-threaded, another thread), as a
// running coroutine does. Only the step that holds kStepping touches the fields below `item`.
enum class State : unsigned char { kFresh, kStepping, kWaiting, kDone };

struct Step {
  PyObject_HEAD
  Ref channel;  // the package's Channel; keeps `raw` alive
  PyObject* raw;
  Ref item;   // a send's item, until it is sent
  Ref loop;   // the running loop and its waker, from the step that found it must wait
  Ref waker;
  Ref fut;    // the future registered with the channel, until what it brought is settled
  std::atomic<State> state;
  StepKind kind;
};

Step* step_of(PyObject* self) noexcept { return reinterpret_cast<Step*>(self); }

OnceObject type_cell;

#if !defined(Py_GIL_DISABLED)
// The memory of awaitables freed, kept for the next ones (a task makes one per awaited call): under the
// interpreter lock, which serialises every use. Their references were dropped and they are untracked.
constexpr int kSpareSteps = 16;
PyObject* spare_steps[kSpareSteps];
int spare_count = 0;
#endif

// Takes the step for a state `from` to `to`; false, with the error set, when it is running already.
bool enter(Step* s, State from, State to) noexcept {
#if defined(Py_GIL_DISABLED)
  if (s->state.compare_exchange_strong(from, to, std::memory_order_acquire)) return true;
#else
  if (s->state.load(std::memory_order_relaxed) == from) {
    s->state.store(to, std::memory_order_relaxed);
    return true;
  }
#endif
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return false;
}

void leave(Step* s, State to) noexcept { s->state.store(to, std::memory_order_release); }

// Raises a throw()'s exception as an unstarted or finished coroutine does: (type[, value[, traceback]]).
PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Ref exc;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Ref::borrow(typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val);  // made as `raise typ(val)` would
    exc = Ref::steal(PyErr_GetRaisedException());
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (!exc) return nullptr;
  if (tb != Py_None && PyException_SetTraceback(exc.get(), tb) < 0) return nullptr;
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

PyObject* untracked(PyObject* o) noexcept {
  if (o != nullptr) PyObject_GC_UnTrack(o);
  return o;
}

#if !defined(Py_GIL_DISABLED)
// The value of an awaited call comes back to `await` only raised as StopIteration: one exception per awaited
// item. Under the interpreter lock their memory is kept for the next ones, as the awaitables' own is: they are
// of a private subclass whose dealloc clears each as StopIteration's own does, so that no value outlives the
// exception that carried it, and keeps its memory. Each is a whole exception until it is freed (caught and
// kept, it holds its value and arguments); only then is its memory reused.
constexpr int kSpareReturns = 4;
PyObject* spare_returns[kSpareReturns];
int spare_return_count = 0;

OnceObject return_type_cell;

PyTypeObject* stop_iteration() noexcept { return reinterpret_cast<PyTypeObject*>(PyExc_StopIteration); }

int return_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  return stop_iteration()->tp_traverse(self, visit, arg);
}

int return_clear(PyObject* self) noexcept { return stop_iteration()->tp_clear(self); }

void return_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  return_clear(self);
  if (spare_return_count < kSpareReturns) {
    spare_returns[spare_return_count++] = self;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
}

// Pickled and copied as the StopIteration it stands for (as BaseException.__reduce__ would, with that type).
PyObject* return_reduce(PyObject* self, PyObject*) noexcept {
  auto* e = reinterpret_cast<PyBaseExceptionObject*>(self);
  PyObject* args = e->args != nullptr ? e->args : Py_None;
  if (e->dict != nullptr) return PyTuple_Pack(3, PyExc_StopIteration, args, e->dict);
  return PyTuple_Pack(2, PyExc_StopIteration, args);
}

PyMethodDef return_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(return_reduce), METH_NOARGS, nullptr},
    kEndOfMethods,
};

PyType_Slot return_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(return_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(return_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(return_clear)},
    {Py_tp_methods, return_methods},
    {0, nullptr},
};

PyType_Spec return_spec = {"quillmesh._quillmesh_core._StopIteration", 0, 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, return_slots};

PyObject* return_type() {
  return return_type_cell.get([] { return PyType_FromSpecWithBases(&return_spec, PyExc_StopIteration); });
}

// A new StopIteration (of the subclass), its fields empty, untracked; spare memory first.
PyObject* new_return() {
  auto* type = reinterpret_cast<PyTypeObject*>(return_type());  // made in the exec step: never fails here
  if (spare_return_count == 0) return untracked(type->tp_alloc(type, 0));  // zeroed
  PyObject* exc = spare_returns[--spare_return_count];
  // Its references were dropped (dealloc); the rest (__suppress_context__) starts afresh as well.
  std::memset(reinterpret_cast<char*>(exc) + sizeof(PyObject), 0,
              static_cast<std::size_t>(type->tp_basicsize) - sizeof(PyObject));
  return PyObject_Init(exc, type);
}
#else
PyObject* new_return() {
  auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
  return untracked(type->tp_alloc(type, 0));  // zeroed: what its tp_new makes, before it sets the arguments
}
#endif

// StopIteration(value), not raised yet, as a coroutine's return raises it (StopIteration() for None): with the
// arguments it would get and its value set directly, which spares the call of its constructor on every awaited
// value. From `exc`, of new_return(), and `args`, (value,) or (); cannot fail.
PyObject* returning(PyObject* exc, PyObject* args, PyObject* value) noexcept {
  auto* e = reinterpret_cast<PyStopIterationObject*>(exc);
  e->args = args;
  e->value = Py_NewRef(value);
  PyObject_GC_Track(exc);
  return exc;
}

PyObject* empty_tuple() noexcept { return Py_GetConstant(Py_CONSTANT_EMPTY_TUPLE); }

// A StopIteration for `value`, made at once: a send's None.
PyObject* make_return(PyObject* value) noexcept {
  Ref args = Ref::steal(value == Py_None ? empty_tuple() : PyTuple_Pack(1, value));
  PyObject* exc = args ? new_return() : nullptr;
  return exc != nullptr ? returning(exc, args.release(), value) : nullptr;
}

// What a first step's receive makes of its item (ReceivedAs), which goes back to its place when this fails: its
// StopIteration, or None itself, which `await` takes without one.
PyObject* received_as_return(PyObject* item) noexcept {
  return item == Py_None ? Py_NewRef(Py_None) : make_return(item);
}

// The StopIteration for the item that a waiting receive's step may return, made before that step, which has
// taken the item (settled) by the time it returns: it is never lost for want of memory. Untracked until
// filled, so that nothing that runs meanwhile (a wake, the collector) finds it so.
struct Returned {
  Ref exc;
  Ref args;  // a 1-tuple, its item empty

  Returned() = default;
  Returned(const Returned&) = delete;
  Returned& operator=(const Returned&) = delete;
  // Not used: freed tracked, as its type's dealloc may expect, right after (nothing runs in between).
  ~Returned() {
    if (exc) PyObject_GC_Track(exc.get());
  }

  bool prepare() noexcept {
    args = Ref::steal(PyTuple_New(1));
    if (!args) return false;
    PyObject_GC_UnTrack(args.get());
    exc = Ref::steal(new_return());
    return static_cast<bool>(exc);
  }

  PyObject* fill(PyObject* value) noexcept {
    if (value == Py_None) return returning(exc.release(), empty_tuple(), value);
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(value));
    PyObject_GC_Track(args.get());
    return returning(exc.release(), args.release(), value);
  }
};

OnceObject get_running_loop_cell;

// asyncio.get_running_loop(): a new reference; raises RuntimeError where no loop runs.
PyObject* running_loop() {
  PyObject* fn =
      get_running_loop_cell.get([] { return PyImport_ImportModuleAttrString("asyncio", "get_running_loop"); });
  return fn != nullptr ? PyObject_CallNoArgs(fn) : nullptr;
}

// The waker of `loop` (quillmesh._loops.waker_for): the one the loop keeps, without a call, once it has one.
PyObject* waker_of(PyObject* loop) {
  PyObject* waker = nullptr;
  if (PyObject_GetOptionalAttr(loop, kWakerName.get(), &waker) != 0) return waker;  // found, or an error
  Ref waker_for = Ref::steal(PyImport_ImportModuleAttrString("quillmesh._loops", "waker_for"));
  return waker_for ? PyObject_CallOneArg(waker_for.get(), loop) : nullptr;
}

// A receive's item taken, as recv_now gives it (made by `wrap` when given): the step's return (PYGEN_RETURN),
// or, wrapped into its StopIteration, raised (PYGEN_ERROR).
int handed(Ref got, PyObject** result, ReceivedAs wrap) noexcept {
  if (wrap == nullptr || got.get() == Py_None) {
    *result = got.release();
    return PYGEN_RETURN;
  }
  PyErr_SetRaisedException(got.release());
  return PYGEN_ERROR;
}

// Registers `s` with the channel, with a new future, until it is registered (PYGEN_NEXT, the future to yield
// in *result) or the transfer was made meanwhile (as handed()). Throws PyErrorSet, its future (if any) in
// s->fut for give_up().
int wait(Step* s, PyObject** result, ReceivedAs wrap) {
  if (!s->loop) {
    Ref loop = checked(running_loop());
    s->waker = checked(waker_of(loop.get()));  // wakes bound for this loop share one wake-up of it
    s->loop = std::move(loop);
  }
  while (true) {
    s->fut = checked(PyObject_CallMethodNoArgs(s->loop.get(), kCreateFuture.get()));
    if (s->kind == StepKind::kSend) {
      if (register_putter_now(s->raw, s->waker.get(), s->fut.get())) {  // room came meanwhile: not registered
        Ref unused = std::move(s->fut);
        if (send_now(s->raw, s->item.get())) {
          *result = none();
          return PYGEN_RETURN;
        }
        continue;
      }
    } else if (Ref got = register_getter_now(s->raw, s->waker.get(), s->fut.get(), s->kind == StepKind::kNext,
                                             wrap)) {
      Ref unused = std::move(s->fut);  // not registered
      return handed(std::move(got), result, wrap);
    }
    // Yielded as a future's own iterator yields it: the task sleeps until it is done.
    if (PyObject_SetAttr(s->fut.get(), kBlocking.get(), Py_True) < 0) throw_error_set();
    *result = Py_NewRef(s->fut.get());
    return PYGEN_NEXT;
  }
}

// The step after the future registered by wait() is done: what it brought, settled in this same call.
int resume(Step* s, PyObject** result) {
  Ref value = checked(PyObject_CallMethodNoArgs(s->fut.get(), kResult.get()));  // raises as awaiting it would
  if (s->kind == StepKind::kSend) {
    if (settle_now(s->raw, s->fut.get(), true)) {
      Ref fut = std::move(s->fut);
      claim_now(s->raw, s->item.get());  // the slot is ours; the item comes back only when closed (raised)
      *result = none();
      return PYGEN_RETURN;
    }
    // The grant was given back before we took it (its wake-up seemed lost): try again.
    Ref fut = std::move(s->fut);
    if (send_now(s->raw, s->item.get())) {
      *result = none();
      return PYGEN_RETURN;
    }
    return wait(s, result, nullptr);
  }
  if (settle_now(s->raw, s->fut.get(), true)) {
    Ref fut = std::move(s->fut);
    *result = value.release();
    return PYGEN_RETURN;
  }
  // The item was given back before we took it (its wake-up seemed lost): wait again.
  Ref fut = std::move(s->fut);
  return wait(s, result, nullptr);
}

// Whether `error` is the package's ChannelClosed, as `except ChannelClosed` would tell.
bool is_closed_error(PyObject* error) noexcept {
  Ref cls = Ref::steal(PyImport_ImportModuleAttrString("quillmesh.exceptions", "ChannelClosed"));
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  return PyErr_GivenExceptionMatches(error, cls.get()) != 0;
}

// With an error set while `s` waits (or was about to): what was handed or granted to it passes on ("not
// taken"; a registration withdrawn, one never made a no-op). A receive failed by close (or closed at its
// registration) then raises the closed error, or StopAsyncIteration for __anext__, in its place. Leaves an
// error set.
void give_up(Step* s) noexcept {
  Ref fut = std::move(s->fut);
  if (!fut) return;
  Ref error = Ref::steal(PyErr_GetRaisedException());
  if (entry([&] { return static_cast<int>(settle_now(s->raw, fut.get(), false)); }) < 0) {
    // A signal handler's exception, raised while the first error is handled: that one is its context.
    Ref later = Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(later.get(), error.release());
    PyErr_SetRaisedException(later.release());
    return;
  }
  if (s->kind == StepKind::kSend || !is_closed_error(error.get())) {
    PyErr_SetRaisedException(error.release());
    return;
  }
  if (s->kind == StepKind::kNext) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
  } else {
    entry([] {
      raise_closed();
      return 0;
    });
  }
}

// A step that waits, or resumes: its outcome, or its error after give_up().
int waiting(Step* s, PyObject** result, ReceivedAs wrap, bool resumed) noexcept {
  int r = entry([&] { return resumed ? resume(s, result) : wait(s, result, wrap); });
  if (r == PYGEN_ERROR && s->fut) give_up(s);
  return r;
}

// The first step: the transfer when it need not wait (PYGEN_RETURN; with `ret`, a value but None raised as
// StopIteration: PYGEN_ERROR), its error, or the wait (PYGEN_NEXT, the future yielded in *result).
PySendResult first_step(Step* s, PyObject** result, Returned* ret) noexcept {
  ReceivedAs wrap = ret != nullptr ? received_as_return : nullptr;
  int r = entry([&]() -> int {
    if (s->kind == StepKind::kSend) {
      if (send_now(s->raw, s->item.get())) {
        *result = none();
        return PYGEN_RETURN;
      }
    } else if (Ref got = recv_now(s->raw, s->kind == StepKind::kNext, wrap)) {
      return handed(std::move(got), result, wrap);
    }
    return 1;  // must wait
  });
  if (r != 1) return static_cast<PySendResult>(r);
  return static_cast<PySendResult>(waiting(s, result, wrap, false));
}

// The step is done: its references go once the state says so.
void end(Step* s) noexcept {
  Ref item = std::move(s->item), loop = std::move(s->loop), waker = std::move(s->waker), fut = std::move(s->fut);
  leave(s, State::kDone);
}

// The state after a step that ran to `r`.
PySendResult left(Step* s, PySendResult r) noexcept {
  if (r == PYGEN_NEXT) {
    leave(s, State::kWaiting);
  } else {
    end(s);
  }
  return r;
}

// A step, as am_send takes it; with `ret`, as a method, which raises a value returned as StopIteration, made
// (in `ret`, or raised already) before the value is taken. The value sent in after the first step is ignored,
// as a future's iterator ignores it.
PySendResult step(PyObject* self, PyObject* arg, PyObject** result, Returned* ret) noexcept {
  Step* s = step_of(self);
  *result = nullptr;
  State now = s->state.load(std::memory_order_acquire);
  if (now == State::kFresh) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    if (!enter(s, State::kFresh, State::kStepping)) return PYGEN_ERROR;
    return left(s, first_step(s, result, ret));
  }
  if (now == State::kWaiting) {
    if (ret != nullptr && s->kind != StepKind::kSend && !ret->prepare()) return PYGEN_ERROR;
    if (!enter(s, State::kWaiting, State::kStepping)) return PYGEN_ERROR;
    return left(s, static_cast<PySendResult>(waiting(s, result, nullptr, true)));
  }
  if (now == State::kDone) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  } else {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  }
  return PYGEN_ERROR;
}

PySendResult step_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
  return step(self, arg, result, nullptr);
}

// A step as a method takes it: the value yielded, or the value returned raised as StopIteration (None as an
// iterator's end without an exception, where `none_raises` is false).
PyObject* step_method(PyObject* self, PyObject* arg, bool none_raises) noexcept {
  Returned ret;
  PyObject* result;
  PySendResult r = step(self, arg, &result, &ret);
  if (r == PYGEN_NEXT) return result;
  if (r == PYGEN_ERROR) return nullptr;
  Ref value = Ref::steal(result);
  if (value.get() == Py_None && !none_raises) return nullptr;
  // Made beforehand for a receive; a send's is None.
  PyObject* exc = ret.exc ? ret.fill(value.get()) : make_return(value.get());
  if (exc != nullptr) PyErr_SetRaisedException(exc);
  return nullptr;
}

PyObject* step_next(PyObject* self) noexcept { return step_method(self, Py_None, false); }

PyObject* step_send_method(PyObject* self, PyObject* arg) noexcept { return step_method(self, arg, true); }

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  Step* s = step_of(self);
  State now = s->state.load(std::memory_order_acquire);
  if (now == State::kFresh) {
    if (!enter(s, State::kFresh, State::kDone)) return nullptr;
    Ref item = std::move(s->item);
    return raise_thrown(args, nargs);
  }
  if (now == State::kDone) return raise_thrown(args, nargs);
  // Raised where the task sleeps on the future, as awaiting it would raise it: what the wait was handed or
  // granted passes on.
  if (!enter(s, State::kWaiting, State::kStepping)) return nullptr;
  raise_thrown(args, nargs);
  give_up(s);
  end(s);
  return nullptr;
}

PyObject* step_close(PyObject* self, PyObject*) noexcept {
  Step* s = step_of(self);
  State now = s->state.load(std::memory_order_acquire);
  if (now == State::kFresh) {
    if (!enter(s, State::kFresh, State::kDone)) return nullptr;
    Ref item = std::move(s->item);
    return none();
  }
  if (now == State::kDone) return none();
  if (!enter(s, State::kWaiting, State::kStepping)) return nullptr;
  PyErr_SetNone(PyExc_GeneratorExit);  // as a coroutine's close raises it where it waits
  give_up(s);
  end(s);
  if (!PyErr_ExceptionMatches(PyExc_GeneratorExit)) return nullptr;  // a signal's exception meanwhile
  PyErr_Clear();
  return none();
}

PyObject* step_await(PyObject* self) noexcept { return Py_NewRef(self); }

const char* name_of(StepKind kind) noexcept {
  switch (kind) {
    case StepKind::kSend:
      return "send";
    case StepKind::kRecv:
      return "recv";
    case StepKind::kNext:
      break;
  }
  return "__anext__";
}

PyObject* get_name(PyObject* self, void*) noexcept { return PyUnicode_FromString(name_of(step_of(self)->kind)); }
PyObject* get_qualname(PyObject* self, void*) noexcept {
  return PyUnicode_FromFormat("Channel.%s", name_of(step_of(self)->kind));
}

int step_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Step* s = step_of(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(s->channel.get());
  Py_VISIT(s->item.get());
  Py_VISIT(s->loop.get());
  Py_VISIT(s->waker.get());
  Py_VISIT(s->fut.get());
  return 0;
}

int step_clear(PyObject* self) noexcept {
  Step* s = step_of(self);
  Ref channel = std::move(s->channel), item = std::move(s->item), loop = std::move(s->loop),
      waker = std::move(s->waker), fut = std::move(s->fut);
  s->raw = nullptr;
  s->state.store(State::kDone, std::memory_order_relaxed);
  return 0;
}

// An awaitable that ends while it waits (its task dropped, or collected with it) gives back what it was
// handed or granted, as close() would; an error meanwhile cannot be raised to anyone and is reported.
void step_finalize(PyObject* self) noexcept {
  Step* s = step_of(self);
  if (s->state.load(std::memory_order_acquire) != State::kWaiting) return;
  Ref saved = Ref::steal(PyErr_GetRaisedException());
  Ref none_back = Ref::steal(step_close(self, nullptr));
  if (!none_back) PyErr_WriteUnraisable(self);
  PyErr_SetRaisedException(saved.release());
}

void step_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  Step* s = step_of(self);
  if (s->state.load(std::memory_order_acquire) == State::kWaiting && PyObject_CallFinalizerFromDealloc(self) < 0) {
    return;  // kept alive by what ran meanwhile
  }
  PyObject_GC_UnTrack(self);
  {
    Ref channel = std::move(s->channel), item = std::move(s->item), loop = std::move(s->loop),
        waker = std::move(s->waker), fut = std::move(s->fut);
  }
  s->~Step();
#if !defined(Py_GIL_DISABLED)
  // Not one finalized: its memory would keep that mark, and a later awaitable there would never be finalized.
  if (spare_count < kSpareSteps && !PyObject_GC_IsFinalized(self)) {
    spare_steps[spare_count++] = self;
    Py_DECREF(type);
    return;
  }
#endif
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef step_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(step_send_method), METH_O,
     "send(value)\n--\n\nSend a value into the awaitable: the next value it yields, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL,
     "throw(value)\n--\n\nRaise an exception in the awaitable: the next value it yields, or the exception."},
    {"close", reinterpret_cast<PyCFunction>(step_close), METH_NOARGS, "close($self, /)\n--\n\nEnd the awaitable: a waiting one withdraws."},
    kEndOfMethods,
};

PyGetSetDef step_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot step_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(step_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(step_finalize)},
    {Py_tp_iternext, reinterpret_cast<void*>(step_next)},
    {Py_tp_methods, step_methods},
    {Py_tp_getset, step_getset},
    {Py_am_await, reinterpret_cast<void*>(step_await)},
    {Py_am_send, reinterpret_cast<void*>(step_send)},
    {0, nullptr},
};

PyType_Spec step_spec = {"quillmesh._quillmesh_core._ChannelStep", sizeof(Step), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         step_slots};

PyObject* step_type() {
  return type_cell.get([] { return PyType_FromSpec(&step_spec); });
}

}  // namespace

PyObject* channel_step_type() {
#if !defined(Py_GIL_DISABLED)
  if (return_type() == nullptr) return nullptr;  // the awaitable's returns, made with it
#endif
  return step_type();
}

PyObject* new_channel_step(StepKind kind, PyObject* channel, PyObject* raw, PyObject* item) {
  PyObject* type_obj = step_type();
  if (type_obj == nullptr) throw_error_set();
  auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
  PyObject* self;
  bool tracked = true;  // what tp_alloc returns is tracked, and zeroed: empty fields that traverse skips
#if !defined(Py_GIL_DISABLED)
  if (spare_count > 0) {
    self = PyObject_Init(spare_steps[--spare_count], type);  // tracked below, once its fields are set
    tracked = false;
  } else
#endif
  {
    self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_error_set();
  }
  Step* s = step_of(self);
  new (&s->channel) Ref(Ref::borrow(channel));
  s->raw = raw;
  new (&s->item) Ref(Ref::borrow(item));
  new (&s->loop) Ref();
  new (&s->waker) Ref();
  new (&s->fut) Ref();
  new (&s->state) std::atomic<State>(State::kFresh);
  s->kind = kind;
  if (!tracked) PyObject_GC_Track(self);
  return self;
}

}  // namespace qm::channel_binding
