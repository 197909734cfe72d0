// The awaitable of the package's Channel.send, recv and __anext__ (see channel/awaitable.hpp).
//
// Its first step tries the transfer natively and, when that need not wait, returns the result from that same
// call: through am_send (PyIter_Send, as a task steps a coroutine) without a StopIteration, through __next__
// (as `await` steps it) with one only when the result is not None; a receive's item is never lost for want of
// memory to make that. When the transfer must wait, the step makes
// the package's waiting coroutine and from then on forwards to it, so that its register/await/settle code is
// the one that runs at every later step, throw and close. Before its first step it is an unstarted coroutine:
// a throw raises the exception and ends it, a close ends it; nothing was moved either way.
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

const Interned kWaitRoom("_wait_room");
const Interned kWaitItem("_wait_item");
const Interned kThrow("throw");
const Interned kCloseName("close");

// kFresh -> kStepping -> (kDone | kWaiting); kWaiting -> kForwarding -> (kWaiting | kDone). The two running
// states refuse a step that comes meanwhile (a wake call that re-enters it, or, free-threaded, another
// thread), as a running coroutine does.
enum class State : unsigned char { kFresh, kStepping, kWaiting, kForwarding, kDone };

struct Step {
  PyObject_HEAD
  Ref channel;  // the package's Channel; keeps `raw` alive
  PyObject* raw;
  Ref item;   // a send's item, until the first step
  Ref inner;  // the waiting coroutine, from the step that found it must wait until it ends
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

// The waiting coroutine of `s`: the package's, for what its first step could not do at once.
PyObject* make_inner(Step* s) {
  if (s->kind == StepKind::kSend) {
    PyObject* args[] = {s->channel.get(), s->item.get()};
    return PyObject_VectorcallMethod(kWaitRoom.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  PyObject* args[] = {s->channel.get(), s->kind == StepKind::kNext ? Py_True : Py_False};
  return PyObject_VectorcallMethod(kWaitItem.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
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

// A StopIteration for `value`, made at once: a send's None (unless a subclass's waiting coroutine returns more).
PyObject* make_return(PyObject* value) noexcept {
  Ref args = Ref::steal(value == Py_None ? empty_tuple() : PyTuple_New(1));
  if (args && value != Py_None) PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(value));
  PyObject* exc = args ? new_return() : nullptr;
  return exc != nullptr ? returning(exc, args.release(), value) : nullptr;
}

// What a first step's receive makes of its item (ReceivedAs), which goes back to its place when this fails: its
// StopIteration, or None itself, which `await` takes without one.
PyObject* received_as_return(PyObject* item) noexcept {
  return item == Py_None ? Py_NewRef(Py_None) : make_return(item);
}

// The StopIteration for the value that a waiting coroutine's step may return, made before that step, which
// has taken the value (an item received, settled) by the time it returns: it is never lost for want of
// memory. Untracked until filled, so that nothing that runs meanwhile (a wake, the collector) finds it so.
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

#if !defined(Py_GIL_DISABLED)
// Keeps a finished __anext__ awaitable for its channel's next one (spare_next_step), unless the channel keeps
// one that nothing else holds already. It lets the channel go, which it uses no more: last, so that a channel
// it held last is freed (with what it keeps) only once it is no longer needed here.
void keep_for_next(PyObject* self) noexcept {
  Step* s = step_of(self);
  Ref channel = std::move(s->channel);
  s->raw = nullptr;
  Ref& spare = spare_next_step(channel.get());
  if (!spare || Py_REFCNT(spare.get()) > 1) spare = Ref::borrow(self);
}
#endif

// The first step: the transfer when it need not wait (PYGEN_RETURN; with `ret`, a value but None raised as
// StopIteration: PYGEN_ERROR), its error, or the waiting coroutine made (PYGEN_NEXT, nothing in *result, the
// state kWaiting).
PySendResult first_step(Step* s, PyObject** result, Returned* ret) noexcept {
  return static_cast<PySendResult>(entry([&]() -> int {
    if (s->kind == StepKind::kSend) {
      if (send_now(s->raw, s->item.get())) {
        *result = none();
        return PYGEN_RETURN;
      }
    } else if (Ref got = recv_now(s->raw, s->kind == StepKind::kNext, ret ? received_as_return : nullptr)) {
      if (ret == nullptr || got.get() == Py_None) {
        *result = got.release();
        return PYGEN_RETURN;
      }
      PyErr_SetRaisedException(got.release());
      return PYGEN_ERROR;
    }
    s->inner = checked(make_inner(s));
    return PYGEN_NEXT;
  }));
}

// A step, as am_send takes it; with `ret`, as a method, which raises a value returned as StopIteration, made
// (in `ret`, or raised already) before the value is taken.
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
    PySendResult r = first_step(s, result, ret);
    if (r != PYGEN_NEXT) {
      Ref item = std::move(s->item);
      leave(s, State::kDone);
#if !defined(Py_GIL_DISABLED)
      if (s->kind == StepKind::kNext) keep_for_next(self);
#endif
      return r;
    }
    leave(s, State::kWaiting);
    now = State::kWaiting;
  }
  if (now == State::kWaiting) {
    if (ret != nullptr && s->kind != StepKind::kSend && !ret->prepare()) return PYGEN_ERROR;
    if (!enter(s, State::kWaiting, State::kForwarding)) return PYGEN_ERROR;
    PySendResult r = PyIter_Send(s->inner.get(), arg, result);
    if (r == PYGEN_NEXT) {
      leave(s, State::kWaiting);
      return r;
    }
    Ref inner = std::move(s->inner);  // dropped once the state says it is gone
    leave(s, State::kDone);
    return r;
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
  // Made beforehand for a receive; a send's is None (unless a subclass's waiting coroutine returns more).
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
  if (!enter(s, State::kWaiting, State::kForwarding)) return nullptr;
  Ref method = Ref::steal(PyObject_GetAttr(s->inner.get(), kThrow.get()));
  PyObject* yielded = method ? PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr)
                             : nullptr;
  if (yielded != nullptr) {
    leave(s, State::kWaiting);
    return yielded;
  }
  Ref inner = std::move(s->inner);
  leave(s, State::kDone);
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
  if (!enter(s, State::kWaiting, State::kForwarding)) return nullptr;
  PyObject* args[] = {s->inner.get()};
  PyObject* r = PyObject_VectorcallMethod(kCloseName.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Ref inner = std::move(s->inner);
  leave(s, State::kDone);
  return r;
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
  Py_VISIT(s->inner.get());
  return 0;
}

int step_clear(PyObject* self) noexcept {
  Step* s = step_of(self);
  Ref channel = std::move(s->channel), item = std::move(s->item), inner = std::move(s->inner);
  s->raw = nullptr;
  s->state.store(State::kDone, std::memory_order_relaxed);
  return 0;
}

void step_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Step* s = step_of(self);
  {
    Ref channel = std::move(s->channel), item = std::move(s->item), inner = std::move(s->inner);
  }
  s->~Step();
#if !defined(Py_GIL_DISABLED)
  if (spare_count < kSpareSteps) {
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
#if !defined(Py_GIL_DISABLED)
  if (kind == StepKind::kNext) {
    Ref& spare = spare_next_step(channel);
    if (spare && Py_REFCNT(spare.get()) == 1) {  // finished, and held by nothing else: its fields are empty
      Step* s = step_of(spare.get());
      s->channel = Ref::borrow(channel);
      s->raw = raw;
      s->state.store(State::kFresh, std::memory_order_relaxed);
      return spare.release();
    }
  }
#endif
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
  new (&s->inner) Ref();
  new (&s->state) std::atomic<State>(State::kFresh);
  s->kind = kind;
  if (!tracked) PyObject_GC_Track(self);
  return self;
}

}  // namespace qm::channel_binding
