// What the package's Channel returns from send(), recv() and __anext__(): a small native awaitable that moves
// the item at its first step, in one native call, when that need not wait, and otherwise waits itself: it
// registers a future of the running loop with the channel and yields it to its task, as awaiting that future
// would, and settles what it was handed or granted at the step that resumes it. Nothing happens when it is
// made.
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

// What a receive makes of the item it took, for its caller: a new reference, or nullptr with the error set, when
// the item goes back to its place in the channel.
using ReceivedAs = PyObject* (*)(PyObject* item) noexcept;

// The transfers of the first step, on a raw channel (channel/binding.cpp). send_now: whether the item was
// taken; raises the closed error. recv_now: the item (or what `wrap`, when given, makes of it), or an empty Ref
// when there is none yet; once closed and drained raises the closed error, or StopAsyncIteration if asked. The
// item taken is handed to the caller in the same call.
bool send_now(PyObject* raw, PyObject* item);
Ref recv_now(PyObject* raw, bool stop_when_drained, ReceivedAs wrap);

// The waits, as the raw channel's _register_putter, _register_getter, _settle and claim_put, called natively.
// register_putter_now: whether room came meanwhile (nothing registered). register_getter_now: the item taken
// at once, as recv_now gives it, or an empty Ref once registered. settle_now: whether a record was found.
bool register_putter_now(PyObject* raw, PyObject* waker, PyObject* fut);
Ref register_getter_now(PyObject* raw, PyObject* waker, PyObject* fut, bool stop_when_drained, ReceivedAs wrap);
bool settle_now(PyObject* raw, PyObject* fut, bool taken);
void claim_now(PyObject* raw, PyObject* item);

}  // namespace qm::channel_binding
