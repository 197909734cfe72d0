"""An async wait group shared by tasks on many event loops, one loop per thread, and plain threads.

    wg = WaitGroup()
    wg.add(3)          # three pieces of work to come
    ...
    wg.done()          # each, when finished (from any thread)
    ...
    await wg.wait()    # on any loop: returns once the counter is zero

The counter lives in the native ``RawAsyncWaitGroup``; the call that brings it to zero hands out every waiter
registered in that cycle, and their futures are completed on their own loops, thread-safely (a waiter whose
wake is not delivered, as ``quillmesh._wake_policy`` says, a waiter on a closed loop say, is skipped without
holding up the others). Such a wake, and one accepted by a loop that is then closed by hand without running
it, is lost harmlessly: the cycle is over for everybody else, and only that waiter's task, which never runs
again, misses it; ``repr()`` no longer counts it. A wait that is cancelled takes its waiter out again.
``done()`` on a zero counter and an ``add()`` that would take it below zero raise ``RuntimeError`` and change
nothing.
"""

from __future__ import annotations

import asyncio

from quillmesh._quillmesh_core import RawAsyncWaitGroup
from quillmesh._repr import describe
from quillmesh._wake import call_into, run, says_closed

__all__ = ["WaitGroup"]


class WaitGroup:
    """A counter of outstanding work; ``await wait()`` returns once it is zero."""

    __slots__ = ("_core", "_waiting")

    def __init__(self) -> None:
        self._core = RawAsyncWaitGroup()
        # The futures of the tasks parked in wait(), for repr() alone: the native counter has no query.
        self._waiting: set[asyncio.Future[None]] = set()

    def add(self, delta: int = 1) -> None:
        """Raise the counter by ``delta`` (from any thread); a negative ``delta`` lowers it, and one that brings it
        to zero releases every task waiting. ``RuntimeError``, changing nothing, for one that would take it
        below zero."""
        # Made once although a signal handler raises meanwhile; every released waiter is woken or, where its
        # wake is not delivered, skipped, and then the handler's exception is raised.
        run(self._core.add, delta)

    def done(self) -> None:
        """Lower the counter by one (from any thread), releasing every task waiting when it reaches zero.
        ``RuntimeError``, changing nothing, on a zero counter."""
        run(self._core.done)

    async def wait(self) -> None:
        """Return once the counter is zero: at once if it is; else when the ``add`` or ``done`` that brings it
        there runs, on whichever thread. Cancelling the wait takes the task out of the wait group."""
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        registered: list[bool] = []
        try:
            call_into(registered, self._core.register_waiter, (loop, fut))
        except BaseException:
            if registered and not registered[0]:
                self._core.unregister_waiter(fut)
            raise
        if registered[0]:
            return  # the counter is zero already
        waiting = self._waiting
        try:
            # Whoever ends the wait completes or cancels the future, whose callback then takes it out of the
            # count: no line of this frame has to run for that, so a signal landing on one cannot skip it.
            fut.add_done_callback(waiting.discard)
            waiting.add(fut)
            await fut
        except BaseException:
            # Handed out already or not, there is nothing to give back: the wait just ends.
            self._core.unregister_waiter(fut)
            waiting.discard(fut)  # ended before its future did (interrupted, or the coroutine closed)
            raise

    def __repr__(self) -> str:
        """``<WaitGroup waiters[2]>``: the tasks parked in ``wait()``."""
        # A future whose wait has ended leaves the set on its loop's next turn; it is not counted meanwhile.
        # One whose loop is closed never ends: its task never runs again, so it leaves the set here.
        waiting = self._waiting
        gone = {fut for fut in list(waiting) if not fut.done() and says_closed(fut.get_loop())}
        waiting.difference_update(gone)
        return describe("WaitGroup", waiters=sum(not fut.done() for fut in list(waiting)))
