"""One waker per event loop: completions bound for a loop share one wake-up of it.

A loop's own ``call_soon_threadsafe`` writes to the loop's self-pipe on every call, so a burst of wakes from
other threads (``close()`` failing thousands of waiters, producers handing items to a receiver) costs a system
call and a wake-up of the loop each. ``waker_for(loop)`` gives the loop's ``LoopWaker`` instead, whose
``call_soon_threadsafe(fn, *args)`` queues the call and wakes the loop once per burst: the first call queued
schedules one flush, which runs every call queued until it finds none. On the loop's own thread, while the
loop runs, the call is made at once (a completion only sets a future's result, so its task resumes one loop
iteration later, as with ``asyncio.Queue``), unless earlier calls are still queued: then those run first, in
order, and this one after them. Calls bound for one loop run in the order they were accepted.

What the waker promises, and what it cannot:

* It raises ``RuntimeError`` like the loop's own call when the loop is closed, and accepts nothing then: a
  wake is never queued where nobody will run it, and its caller may pass on what the wake carried.
* A call accepted while the loop is open runs if the loop runs its callbacks before it is closed (the
  package's loop threads do, when they shut down). A loop closed without running them drops the flush, and
  with it every call queued behind it, just as it drops the callbacks of its own ``call_soon_threadsafe``;
  a call accepted on another thread in the very moment the loop closes is lost the same way.
* Safe without the GIL: a call queued while a flush drains is run by that flush or by a new one, never
  dropped, and never run twice by the waker itself.
* A queued call that raises is a wake call that failed: the flush makes it again, or gives it up, as the
  table in ``quillmesh._wake_policy`` says. A queued call leaves the queue only once it has run or been given
  up, so one interrupted by a signal handler's exception (``KeyboardInterrupt``) runs again (a completion made
  twice is harmless: the second finds its future done), and the flush goes on with the rest before raising
  that exception. The ordinary error of a call given up goes to the loop's exception handler, once. A caller
  interrupted inside ``call_soon_threadsafe`` may find its call queued although it raised; making the call
  again is harmless. What Python cannot cover: a second signal within a few bytecodes of the first (while it
  is being caught), and a signal inside asyncio's own code between the loop taking the flush from its queue
  and the flush starting, which leaves the queued calls waiting for the next call to this waker.
"""

from __future__ import annotations

import asyncio
import sys
import threading
from asyncio import BaseEventLoop, _get_running_loop
from collections import deque
from collections.abc import Callable
from itertools import starmap
from operator import call
from typing import Any
from weakref import WeakKeyDictionary

from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS

__all__ = ["LoopWaker", "waker_for"]

_TOKEN = object()  # in LoopWaker._token while no flush is on its way


def _unchanged(method: Any, of_base: Any) -> bool:
    """Whether ``method``, bound to a loop, is ``of_base``, asyncio's own: neither its class nor the loop itself
    (a test's stand-in, say) replaced it."""
    return getattr(method, "__func__", None) is of_base


def _scheduler(loop: Any) -> Callable[..., object]:
    """``loop.call_soon_threadsafe``, or for asyncio's own loops the same without the lock that it makes for each
    handle (so that a handle cancelled on another thread is never run; the waker never cancels its flush): the
    handle queued and the self-pipe written, as that call did before it had the lock. It saves the flush's
    starter a frame or three and the lock's making, and the loop the lock's taking."""
    base: Any = BaseEventLoop  # (its private methods are not in the stubs)
    if (sys.version_info[:2] == (3, 14)  # the private methods as this version has them, and no other
            and _unchanged(loop.call_soon_threadsafe, base.call_soon_threadsafe)
            and _unchanged(loop._call_soon, base._call_soon)
            # BaseEventLoop's own _write_to_self is abstract: the loop's class must have its real one.
            and not _unchanged(getattr(loop, "_write_to_self", None), base._write_to_self)):
        queue, wake = loop._call_soon, loop._write_to_self

        def schedule(fn: Callable[..., object], *args: Any) -> None:
            queue(fn, args, None)
            wake()

        return schedule
    threadsafe: Callable[..., object] = loop.call_soon_threadsafe
    return threadsafe


class LoopWaker:
    """Schedules calls on one loop, waking it once per burst; see the module docstring."""

    __slots__ = ("_loop", "_is_closed", "_schedule", "_pending", "_token", "_flushing", "_flush_steps",
                 "__weakref__")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._is_closed = loop.is_closed
        self._schedule = _scheduler(loop)
        # Calls accepted and not yet run, oldest first: any thread appends, only the loop's thread takes off.
        self._pending: deque[tuple[Callable[..., object], tuple[Any, ...]]] = deque()
        # Holds _TOKEN exactly while no flush is on its way: whoever queues a call and takes the token
        # schedules the flush, which puts the token back before it looks at the queue. So a call queued at any
        # moment is seen by a flush that starts after it (no lost flush); putting it back twice is harmless.
        self._token = {_TOKEN}
        self._flushing = False  # the loop's thread is inside _drain (only that thread reads or writes it)
        # The flush puts the token back from C, before any bytecode of ours that a signal could interrupt.
        self._flush_steps = ((self._token.add, _TOKEN), (self._drain,))

    def call_soon_threadsafe(self, fn: Callable[..., object], *args: Any) -> None:
        """Calls ``fn(*args)`` on the loop's thread, soon; when called on that thread while the loop runs, at
        once, after any calls still queued. Raises ``RuntimeError`` when the loop is closed (nothing is queued
        then)."""
        pending = self._pending
        if _get_running_loop() is self._loop:
            if pending or self._flushing:  # earlier calls first
                pending.append((fn, args))
                if not self._flushing:
                    self._drain()
            else:
                fn(*args)
            return
        if self._is_closed():
            raise RuntimeError("Event loop is closed")
        pending.append((fn, args))
        token = self._token
        if not token:
            return  # a flush is on its way and runs this call too
        # Schedules a flush unless another caller took the token first (written out here: _kick's frame
        # would cost every wake from another thread that starts a burst).
        try:
            token.pop()
            self._schedule(any, starmap(call, self._flush_steps))  # any() runs both steps from C
        except KeyError:  # taken meanwhile: that caller's flush runs the queue
            pass
        except BaseException:
            token.add(_TOKEN)  # no flush is on its way after all (or a duplicate one, which is harmless)
            raise

    def _kick(self) -> None:
        """Schedules a flush unless another caller took the token first, as call_soon_threadsafe does."""
        token = self._token
        try:
            token.pop()
            self._schedule(any, starmap(call, self._flush_steps))
        except KeyError:
            pass
        except BaseException:
            token.add(_TOKEN)
            raise

    def _drain(self) -> None:
        """Runs the queued calls, oldest first, until none is left (on the loop's thread); a call that raises is
        made again or given up as ``quillmesh._wake_policy``'s table says. A call given up is reported to the
        loop's exception handler if it raised an ordinary error; a signal handler's exception is raised once
        the queue is empty."""
        pending = self._pending
        self._flushing = True
        signal: BaseException | None = None
        # What the call at the head of the queue raised so far (while `failing` is that call): how many
        # attempts, how many ordinary errors in a row, the last ordinary error.
        failing: object = None
        attempts = in_a_row = 0
        error: Exception | None = None
        try:
            while pending:
                try:
                    head = pending[0]
                    head[0](*head[1])
                    if head is failing:
                        # It went through when made again: an ordinary error it raised was a handler's.
                        signal, failing = signal or error, None
                    pending.popleft()  # only now: an interrupted call is made again, never lost
                except BaseException as e:
                    if not pending:  # interrupted after the last call left the queue
                        signal = signal or e
                        continue
                    if pending[0] is not failing:
                        failing, attempts, in_a_row, error = pending[0], 0, 0, None
                    attempts += 1
                    if isinstance(e, Exception):
                        in_a_row, error = in_a_row + 1, e
                    else:
                        in_a_row, signal = 0, signal or e
                    if in_a_row >= OWN_ERROR_AFTER or attempts >= WAKE_ATTEMPTS:  # not delivered
                        fn = pending.popleft()[0]
                        failing = None
                        if error is not None:
                            self._loop.call_exception_handler(
                                {"message": f"Exception in callback {fn!r}", "exception": error})
        finally:
            self._flushing = False
            if pending and self._token:  # left behind by an escape (a second signal): give them a flush
                self._kick()
        if signal is not None:
            raise signal


_KEY = "_quillmesh_waker"
_create = threading.Lock()  # one waker per loop although several threads ask for it at once
_without_dict: WeakKeyDictionary[Any, LoopWaker] = WeakKeyDictionary()  # wakers of loops that take no attributes


def waker_for(loop: Any) -> LoopWaker:
    """The waker of ``loop``, made on first use and kept on the loop itself."""
    try:
        waker: LoopWaker = loop._quillmesh_waker
        return waker
    except AttributeError:
        return _new_waker(loop)


def _new_waker(loop: Any) -> LoopWaker:
    table: Any
    key: Any
    with _create:
        try:
            table, key = vars(loop), _KEY
        except TypeError:  # no __dict__: kept beside it, for as long as the loop lives
            table, key = _without_dict, loop
        waker: LoopWaker | None = table.get(key)
        if waker is None:
            waker = table[key] = LoopWaker(loop)
        return waker
