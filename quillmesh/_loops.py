"""One waker per event loop: completions bound for a loop share one wake-up of it.

A loop's own ``call_soon_threadsafe`` writes to the loop's self-pipe on every call, so a burst of wakes from
other threads (``close()`` failing thousands of waiters, producers handing items to a receiver) costs a system
call and a wake-up of the loop each. ``waker_for(loop)`` gives the loop's ``LoopWaker`` instead, whose
``call_soon_threadsafe(fn, *args)`` queues the call and wakes the loop once per burst: the first call queued
schedules one flush, which runs every call queued until it finds none. On the loop's own thread, while the
loop runs, the call is made at once (a completion only sets a future's result, so its task resumes one loop
iteration later, as with ``asyncio.Queue``), unless earlier calls are still queued: then those run first, in
order, and this one after them. Calls bound for one waker run in the order they were accepted.

A loop has a second waker, ``first_waker_for(loop)``, for the waiters that the lock and the wait group admit. A
grant of the lock counts as held until its task runs, so every loop iteration between the grant and the task
keeps others out, on every loop. On asyncio's own loops this waker's flush goes to the front of the loop's
ready queue, to run in the iteration under way, and its ``complete(fut)`` moves the step of the task woken to
the front as well, where it would have gone to the back (the flush moves all of its steps as it ends, in the
order of their completions, ahead of the queue): the task runs in that same iteration, where the plain way
takes two more. On the loop's own thread its calls are
not made at once but by a flush put right after the callback under way, for their steps to go first too. A
task resumed early sees nothing it could tell from a loop that happened to run it then. Other loops get a
plain waker.

What the waker promises, and what it cannot:

* It raises ``RuntimeError`` like the loop's own call when the loop is closed, and accepts nothing then: a
  wake is never queued where nobody will run it, and its caller may pass on what the wake carried.
* A call accepted while the loop is open runs if the loop runs its callbacks before it is closed (the
  package's loop threads do, when they shut down). A loop closed without running them drops the flush, and
  with it every call queued behind it, just as it drops the callbacks of its own ``call_soon_threadsafe``.
  ``is_closed()`` tells those who handed such calls over that they will never run: a channel asks it of
  the loops of the waiters it has handed items or slots to, and takes back what a closed one holds
  (``quillmesh.channel``). A call that finds the loop closing on another thread as it schedules the flush
  raises, as one that finds it closed does.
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
from asyncio import BaseEventLoop, Handle, _get_running_loop
from collections import deque
from collections.abc import Callable
from contextvars import Context
from itertools import chain, repeat, starmap
from operator import call
from typing import Any
from weakref import WeakKeyDictionary

from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS

__all__ = ["LoopWaker", "first_waker_for", "waker_for"]

_TOKEN = object()  # in LoopWaker._token while no flush is on its way


def _unchanged(method: Any, of_base: Any) -> bool:
    """Whether ``method``, bound to a loop, is ``of_base``, asyncio's own: neither its class nor the loop itself
    (a test's stand-in, say) replaced it."""
    return getattr(method, "__func__", None) is of_base


def _is_asyncios_own(loop: Any) -> bool:
    """Whether ``loop`` schedules as asyncio's own loops of this very version do, so that the waker may use their
    private methods: neither its class nor the loop itself replaced them."""
    base: Any = BaseEventLoop  # (its private methods are not in the stubs)
    return (sys.version_info[:2] == (3, 14)  # the private methods as this version has them, and no other
            and _unchanged(loop.call_soon_threadsafe, base.call_soon_threadsafe)
            and _unchanged(loop._call_soon, base._call_soon)
            # BaseEventLoop's own _write_to_self is abstract: the loop's class must have its real one.
            and not _unchanged(getattr(loop, "_write_to_self", None), base._write_to_self))


def _ready_queue(loop: Any) -> deque[Any] | None:
    """The ready queue of an asyncio loop whose every iteration runs, from its front, the handles that were in it
    when the iteration began (so that a handle put at the front runs in the iteration under way); None for other
    loops."""
    base: Any = BaseEventLoop
    if _is_asyncios_own(loop) and _unchanged(loop._run_once, base._run_once):
        ready = getattr(loop, "_ready", None)
        if type(ready) is deque:
            return ready
    return None


def _scheduler(loop: Any, ready: deque[Any] | None) -> Callable[..., object]:
    """``loop.call_soon_threadsafe``, or for asyncio's own loops the same without the lock that it makes for each
    handle (so that a handle cancelled on another thread is never run; the waker never cancels its flush): the
    handle queued and the self-pipe written, as that call did before it had the lock. It saves the flush's
    starter a frame or three and the lock's making, and the loop the lock's taking. Given the loop's ready
    queue (``_ready_queue``), the handle goes to its front (``deque.appendleft`` is atomic, GIL or not).

    Neither queueing checks that the loop is open, and the caller's check came before: a loop closed meanwhile
    (on another thread) would keep the handle and never run it. So each looks again once the handle is queued:
    closed by then, it raises as ``call_soon_threadsafe`` does, and the caller passes on what its call carried
    (a flush that ran before the loop closed has run that call; passing on again is harmless)."""
    if ready is not None:
        wake = loop._write_to_self

        def schedule_first(fn: Callable[..., object], *args: Any) -> None:
            ready.appendleft(Handle(fn, args, loop, None))
            wake()
            if loop._closed:
                raise RuntimeError("Event loop is closed")

        return schedule_first
    if _is_asyncios_own(loop):
        queue, wake = loop._call_soon, loop._write_to_self

        def schedule(fn: Callable[..., object], *args: Any) -> None:
            queue(fn, args, None)
            wake()
            if loop._closed:
                raise RuntimeError("Event loop is closed")

        return schedule
    threadsafe: Callable[..., object] = loop.call_soon_threadsafe
    return threadsafe


class LoopWaker:
    """Schedules calls on one loop, waking it once per burst; see the module docstring."""

    __slots__ = ("_loop", "_is_closed", "_ready", "_schedule", "_flush", "_enqueue", "_write", "_finisher",
                 "_moves", "_pending", "_token", "_flushing", "_flush_steps", "__weakref__")

    def __init__(self, loop: asyncio.AbstractEventLoop, first: bool = False) -> None:
        self._loop = loop
        self._is_closed = loop.is_closed
        # The loop's ready queue for a waker that goes first on a loop that allows it, else None.
        self._ready = _ready_queue(loop) if first else None
        self._schedule = _scheduler(loop, self._ready)
        # On asyncio's own loops, the one handle of this waker's flushes, with what queues it and wakes the loop
        # (else None): a call from another thread that starts a burst queues it itself, with no frame of
        # asyncio's in between. One handle serves every flush, as at most one is on its way (the token);
        # each flush gets a fresh iterator of its steps, set by the caller that took the token. (A duplicate that
        # an interrupted caller may leave runs an iterator already used up: it does nothing.)
        base: Any = BaseEventLoop
        ready = getattr(loop, "_ready", None)
        self._flush: Any = None
        self._enqueue: Callable[[Any], None] | None = None
        self._write: Callable[[], object] | None = None
        if _is_asyncios_own(loop) and _unchanged(loop.is_closed, base.is_closed) and type(ready) is deque:
            self._flush = Handle(any, (), loop, Context())
            self._enqueue = ready.append if self._ready is None else ready.appendleft
            self._write = loop._write_to_self  # type: ignore[attr-defined]
        self._finisher: Callable[[asyncio.Future[Any]], None] = _complete if self._ready is None else self._finish
        # The moves of woken tasks' steps that the flush under way will make as it ends, oldest first: each the
        # step to put at the front of the ready queue and the handle at the back to cancel. Made then, and from
        # the last, with appendleft alone: other threads put flushes at the front meanwhile, so no place there
        # holds still for an insert.
        self._moves: list[tuple[tuple[Any, ...], tuple[Any, ...]]] = []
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
        once, after any calls still queued (by a waker that goes first: right after the callback under way).
        Raises ``RuntimeError`` when the loop is closed (nothing is queued then)."""
        pending = self._pending
        if _get_running_loop() is self._loop:
            if self._ready is not None and not self._flushing:
                # Going first, the call waits for a flush right after the callback under way, so that the steps
                # it wakes go to the front as well.
                pending.append((fn, args))
                if self._token:
                    self._kick(self._put_first)
            elif pending or self._flushing:  # earlier calls first
                pending.append((fn, args))
                if not self._flushing:
                    self._drain()
            else:
                fn(*args)
            return
        flush = self._flush
        loop: Any = self._loop
        if loop._closed if flush is not None else self._is_closed():
            raise RuntimeError("Event loop is closed")
        pending.append((fn, args))
        token = self._token
        if not token:
            return  # a flush is on its way and runs this call too
        # Schedules a flush unless another caller took the token first (written out here: _kick's frame
        # would cost every wake from another thread that starts a burst).
        try:
            token.pop()
            if flush is not None:  # as _scheduler's, without its frames and a new handle
                flush._args = (starmap(call, self._flush_steps),)  # any() runs both steps from C
                self._enqueue(flush)  # type: ignore[misc]
                self._write()  # type: ignore[misc]
                if loop._closed:  # closed meanwhile on another thread: see _scheduler
                    raise RuntimeError("Event loop is closed")
            else:
                self._schedule(any, starmap(call, self._flush_steps))
        except KeyError:  # taken meanwhile: that caller's flush runs the queue
            pass
        except BaseException:
            token.add(_TOKEN)  # no flush is on its way after all (or a duplicate one, which is harmless)
            if self._is_closed():  # closed as the flush was scheduled: nothing queued will ever run
                pending.clear()
            raise

    def is_closed(self) -> bool:
        """Whether the loop is closed: it then runs nothing more, neither the calls it accepted nor the tasks they
        would have woken (a channel takes back what it handed to their waiters)."""
        return self._is_closed()

    def complete(self, fut: asyncio.Future[Any]) -> None:
        """Sets the result of ``fut`` (a future of this loop) to None on the loop's thread, soon, unless it is done
        by then: ``call_soon_threadsafe`` of that completion. The flush of a waker that goes first also moves
        the step of the task that waits on ``fut`` to the front of the loop's ready queue."""
        self.call_soon_threadsafe(self._finisher, fut)

    def complete_all(self, futs: tuple[asyncio.Future[Any], ...]) -> None:
        """``complete`` of every future of ``futs`` (futures of this loop), in order, in one call queued: a hand-off
        that admits many waiters of one loop hands them over together."""
        self.call_soon_threadsafe(_complete_all if self._ready is None else self._finish_all, futs)

    def _put_first(self, fn: Callable[..., object], *args: Any) -> None:
        """Puts ``fn(*args)`` at the front of the loop's ready queue, on the loop's own thread (no wake-up needed)."""
        assert self._ready is not None
        self._ready.appendleft(Handle(fn, args, self._loop, None))

    def _finish(self, fut: asyncio.Future[Any]) -> None:
        """The completion of ``fut`` by a waker that goes first, made by its flush: the steps it wakes are moved
        to the front as the flush ends."""
        if fut.done():
            return
        ready = self._ready
        assert ready is not None and self._flushing
        last = ready[-1] if ready else None
        fut.set_result(None)  # schedules the steps of whoever waits on fut, at the back of the queue
        self._note_moves(last, {id(fut)})

    def _finish_all(self, futs: tuple[asyncio.Future[Any], ...]) -> None:
        """``_finish`` of every future of ``futs``, with one look at the back of the ready queue for all their steps.
        Made again after a signal, it skips the futures done already (their steps run from where they are)."""
        ready = self._ready
        assert ready is not None and self._flushing
        last = ready[-1] if ready else None
        completed: set[int] = set()
        for fut in futs:
            if not fut.done():
                fut.set_result(None)  # schedules the steps of whoever waits on fut, at the back of the queue
                completed.add(id(fut))
        if completed:
            self._note_moves(last, completed)

    def _note_moves(self, last: Any, completed: set[int]) -> None:
        """Notes the moves to the front of the steps that the futures of ``completed`` (their ids) have just
        scheduled, in the order of completion: found from the back of the ready queue, down to ``last``, what
        was last before. Other threads append at the back meanwhile (which only shows a handle twice, hence the
        dict) and put flushes at the front (which moves no place counted from the back)."""
        ready = self._ready
        assert ready is not None
        woken: dict[Any, None] = {}  # handles (their private attributes are not in the stubs)
        i = 1
        while i <= len(ready) and (h := ready[-i]) is not last:
            if (a := h._args) and id(a[0]) in completed:
                woken[h] = None
            i += 1
        moves, loop = self._moves, self._loop
        for h in reversed(woken):
            # Stopped before its move is noted, a step is left where it is, to run an iteration later.
            moves.append(((ready.appendleft, Handle(h._callback, h._args, loop, h._context)),
                          (setattr, h, "_cancelled", True)))

    def _kick(self, schedule: Callable[..., object] | None = None) -> None:
        """Schedules a flush unless another caller took the token first, as call_soon_threadsafe does (through
        ``schedule`` if given)."""
        token = self._token
        try:
            token.pop()
            (schedule or self._schedule)(any, starmap(call, self._flush_steps))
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
        pending, moves = self._pending, self._moves
        moves.clear()  # left by a flush whose moves were cut short: those steps run from where they are
        signal: BaseException | None = None
        # What the call at the head of the queue raised so far (while `failing` is that call): how many
        # attempts, how many ordinary errors in a row, the last ordinary error.
        failing: object = None
        attempts = in_a_row = 0
        error: Exception | None = None
        try:
            self._flushing = True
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
            try:
                # From C, with no bytecode between that a signal could stop, from the last move to the first:
                # each move taken off, its step put at the front and the handle at the back cancelled (the loop
                # skips it). A move cut short (no memory for the step) leaves it and the ones before it at the
                # back, to run an iteration later: never twice, never lost.
                if moves:
                    any(starmap(call, chain.from_iterable(map(call, repeat(moves.pop, len(moves))))))
            finally:
                if pending and self._token:  # left behind by an escape (a second signal): give them a flush
                    self._kick()
        if signal is not None:
            raise signal


def _complete(fut: asyncio.Future[Any]) -> None:
    if not fut.done():
        fut.set_result(None)


def _complete_all(futs: tuple[asyncio.Future[Any], ...]) -> None:
    for fut in futs:
        if not fut.done():
            fut.set_result(None)


_KEY = "_quillmesh_waker"
_FIRST_KEY = "_quillmesh_first_waker"
# One waker per loop although several threads ask for it at once. Reentrant: a signal handler that runs while
# its thread makes a waker may want one too (a plain lock would wait for itself there forever).
_create = threading.RLock()
# Wakers of loops that take no attributes, plain ones and ones that go first.
_without_dict: dict[bool, WeakKeyDictionary[Any, LoopWaker]] = {first: WeakKeyDictionary() for first in (False, True)}


def waker_for(loop: Any) -> LoopWaker:
    """The waker of ``loop``, made on first use and kept on the loop itself."""
    try:
        waker: LoopWaker = loop._quillmesh_waker
        return waker
    except AttributeError:
        return _new_waker(loop)


def first_waker_for(loop: Any) -> LoopWaker:
    """The waker of ``loop`` for the wakes of waiters that the lock and the wait group admit, made on first use and
    kept on the loop itself. On asyncio's own loops its flush is put at the front of the loop's ready queue, and
    moves the steps of the tasks it wakes there too: a grant counts as held until its task runs, so each trip
    to the back of the queue would keep everybody else out for a loop iteration. Elsewhere it is a plain waker."""
    try:
        waker: LoopWaker = loop._quillmesh_first_waker
        return waker
    except AttributeError:
        return _new_waker(loop, True)


def _new_waker(loop: Any, first: bool = False) -> LoopWaker:
    table: Any
    key: Any
    with _create:
        try:
            table, key = vars(loop), _FIRST_KEY if first else _KEY
        except TypeError:  # no __dict__: kept beside it, for as long as the loop lives
            table, key = _without_dict[first], loop
        waker: LoopWaker | None = table.get(key)
        if waker is None:
            # setdefault: a signal handler that ran inside LoopWaker() on this thread may have kept one already.
            waker = table.setdefault(key, LoopWaker(loop, first))
        return waker
