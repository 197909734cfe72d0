// Which thread runs signal handlers (channel/signals.hpp).
#include "channel/signals.hpp"

#include <pthread.h>

#include <atomic>

#include "module/bind.hpp"

namespace qm::channel_binding {
namespace {

// PyThread_get_thread_ident() of the main thread; 0 (no thread's) until recorded.
std::atomic<unsigned long> main_thread{0};

const Interned kMainThread("main_thread");
const Interned kIdent("ident");

// In a forked child, as the interpreter does: the thread that forked is the only one left, and the main one.
void record_forking_thread() noexcept { main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

}  // namespace

bool record_main_thread() {
  // threading knows the main thread whichever thread imports this module.
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref thread = Ref::steal(threading ? PyObject_CallMethodNoArgs(threading.get(), kMainThread.get()) : nullptr);
  Ref ident = Ref::steal(thread ? PyObject_GetAttr(thread.get(), kIdent.get()) : nullptr);
  if (!ident) return false;
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) return false;
  main_thread.store(id, std::memory_order_relaxed);
  static const int registered = pthread_atfork(nullptr, nullptr, record_forking_thread);
  if (registered != 0) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool runs_signal_handlers() noexcept {
  return PyThread_get_thread_ident() == main_thread.load(std::memory_order_relaxed) &&
         PyInterpreterState_Get() == PyInterpreterState_Main();
}

}  // namespace qm::channel_binding
