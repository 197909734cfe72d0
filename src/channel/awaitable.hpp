// What the package's Channel returns from send(), recv() and __anext__(): a small native awaitable that moves
// the item at its first step, in one native call, when that need not wait, and otherwise runs the package's
// waiting coroutine (Channel._wait_room, Channel._wait_item) in its place, forwarding every send, throw and
// close to it as `yield from` would. Nothing happens when it is made.
#pragma once

#include <Python.h>

#include "module/ref.hpp"

namespace qm::channel_binding {

enum class StepKind : unsigned char { kSend, kRecv, kNext };

// A new awaitable for `kind` on the package's `channel` (whose raw channel is `raw`), carrying `item` for a
// send (else nullptr). Throws PyErrorSet.
PyObject* new_channel_step(StepKind kind, PyObject* channel, PyObject* raw, PyObject* item);
// The awaitable's type, made in the exec step (borrowed; nullptr with the error set).
PyObject* channel_step_type();

#if !defined(Py_GIL_DISABLED)
// Under the interpreter lock, the package's channel keeps the last __anext__ awaitable whose first step moved
// its item, for its next __anext__ to use again once nothing else holds it (`async for` makes one per item).
// A kept one holds nothing, so that it makes no cycle with the channel. (channel/binding.cpp)
Ref& spare_next_step(PyObject* channel) noexcept;
#endif

// What a receive makes of the item it took, for its caller: a new reference, or nullptr with the error set, when
// the item goes back to its place in the channel.
using ReceivedAs = PyObject* (*)(PyObject* item) noexcept;

// The transfers of the first step, on a raw channel (channel/binding.cpp). send_now: whether the item was
// taken; raises the closed error. recv_now: the item (or what `wrap`, when given, makes of it), or an empty Ref
// when there is none yet; once closed and drained raises the closed error, or StopAsyncIteration if asked. The
// item taken is handed to the caller in the same call.
bool send_now(PyObject* raw, PyObject* item);
Ref recv_now(PyObject* raw, bool stop_when_drained, ReceivedAs wrap);

}  // namespace qm::channel_binding
