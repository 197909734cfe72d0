"""An async read-write lock shared by tasks on many event loops, one loop per thread, writers first.

    lock = RWLock()
    async with lock.read():    # shared with other readers
        ...
    async with lock.write():   # alone
        ...

The decisions are taken by the native state machine (``RawAsyncRWMutex``): a reader gets in while no writer
holds the lock or waits for it; a writer while nobody holds it and no other writer waits; on release the
oldest waiting writer goes first, otherwise every waiting reader at once. A task that has to wait parks on a
future of its own loop; whoever hands the lock on completes that future on its loop, thread-safely.

Cancellation never strands the lock. A task cancelled while it waits leaves the queue; if the lock had already
been handed to it (whether or not it had been woken yet), it gives the lock back at once, which passes it on.
A task cancelled while holding gives it back as it leaves the ``async with`` block. A waiter whose loop has
been closed can never run again: a grant whose wake is not delivered (``quillmesh._wake_policy``) is given back
on its behalf. Whoever takes a waiter out of the lock, the task itself (woken, or leaving its wait) or a release
giving its grant back, first takes the waiter's one claim: so a grant given back never also reaches its task,
which, woken after all, waits again. Ctrl-C (or any exception a signal handler raises) during a release or a
hand-off does not lose a grant: the release is made once, every admitted waiter is woken, and then the
exception is raised (``quillmesh._wake`` says what Python cannot cover).

What the lock cannot give back: a grant sent to a loop that is stopped but not closed waits in that loop's
queue; it is delivered if the loop runs again, and lost if the loop is closed without running it (closing a
loop drops the callbacks it has not run), leaving the lock held for good. So stop a loop only once its tasks
are done, or cancel them and let the loop run until they finish (as ``asyncio.run`` does) before closing it;
a loop that is closed first is safe, since a grant then finds it closed and is passed on.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from functools import partial
from itertools import islice, repeat
from operator import call
from types import TracebackType
from typing import Any

from quillmesh._quillmesh_core import RawAsyncRWMutex
from quillmesh._wake import WakeList, call_into, run, wake

__all__ = ["RWLock"]

_CLAIM = object()  # what the first taker of a waiter's claim gets; every later one gets None


class _Waiter(asyncio.Future[None]):
    """The future a waiting task parks on, with the one claim that decides who takes the waiter out of the lock."""

    __slots__ = ("is_writer", "_claim")

    def __init__(self, loop: asyncio.AbstractEventLoop, is_writer: bool) -> None:
        super().__init__(loop=loop)
        self.is_writer = is_writer
        # Taken (``_claim.pop(0, None)``) by whoever takes the waiter out of the lock: the task, woken or
        # leaving its wait, or a release whose wake is not delivered. The first gets _CLAIM, exactly once
        # (dict.pop is atomic, GIL or not), every later one None.
        self._claim: dict[int, object] = {0: _CLAIM}


class RWLock:
    """A writer-preferring read-write lock for tasks on any number of event loops."""

    __slots__ = ("_core", "_give", "_read", "_write", "_readers", "_writer")

    def __init__(self) -> None:
        self._core = RawAsyncRWMutex()
        self._give = self._give_back
        # One item per hold that a task has taken (its acquire has returned, or is returning): a release takes
        # one off, and finding none refuses the release, before the native lock, which checks nothing, could
        # give away a grant still on its way to its task. list.append and list.pop are atomic, GIL or not.
        self._readers: list[object] = []
        self._writer: list[object] = []
        # A hold keeps no state of its own: every `async with` of one kind shares one.
        self._read = _Hold(self.acquire_read, self.release_read)
        self._write = _Hold(self.acquire_write, self.release_write)

    def read(self) -> _Hold:
        """``async with lock.read():`` holds the lock shared."""
        return self._read

    def write(self) -> _Hold:
        """``async with lock.write():`` holds the lock alone."""
        return self._write

    async def acquire_read(self) -> None:
        await self._acquire(self._core.try_acquire_read, self._core.acquire_read_or_register, self._readers, False)

    def release_read(self) -> None:
        """Gives back a hold for reading; ``RuntimeError`` if no task holds the lock for reading (a grant on its
        way to a waiting task is not held yet), and nothing changes then."""
        self._release(self._readers, False)

    async def acquire_write(self) -> None:
        await self._acquire(self._core.try_acquire_write, self._core.acquire_write_or_register, self._writer, True)

    def release_write(self) -> None:
        """Gives back the hold for writing; ``RuntimeError`` if no task holds the lock for writing (a grant on its
        way to a waiting writer is not held yet), and nothing changes then."""
        self._release(self._writer, True)

    def snapshot(self) -> tuple[int, bool, int]:
        """``(readers, has_writer, pending_writers)`` at one moment; readers and a writer that were handed the
        lock but have not run yet are counted as holding it."""
        return self._core.snapshot()

    async def _acquire(self, try_acquire: Callable[[], bool], acquire_or_register: Callable[[Any, Any], bool],
                       held: list[object], is_writer: bool) -> None:
        # Each native call is made once and its answer kept although a signal handler raises meanwhile; the
        # handler's exception then undoes what the call did and is raised. A hold had is counted in `held` by
        # the same C call that gets it (map and filter call from C, list.extend stores from C): `got` holds one
        # item once it is counted.
        while True:
            got: list[object] = []
            registered: list[bool] = []
            try:
                got.extend(map(held.append, filter(None, map(call, (try_acquire,)))))
                if got:
                    return
                loop = asyncio.get_running_loop()
                fut = _Waiter(loop, is_writer)
                call_into(registered, acquire_or_register, loop, fut)
                if registered[0]:
                    got.extend(map(held.append, filter(None, registered)))
                    return
                await fut
                got.extend(map(held.append, filter(None, map(fut._claim.pop, (0,), (None,)))))
                if got:
                    return
            except BaseException:  # a signal handler's, or cancelled, or closed with its loop
                if got:
                    self._release(held, is_writer)
                elif registered and registered[0]:  # had, not counted yet
                    run(self._core.release_write if is_writer else self._core.release_read, give_back=self._give)
                elif registered:  # queued: it leaves the queue, or gives back a grant it has not taken
                    self._abandon(fut)
                raise
            # Woken after a release gave the grant back on our behalf (its wake seemed not delivered): the
            # lock went on to others; wait for it again.

    def _release(self, held: list[object], is_writer: bool) -> None:
        """Takes a counted hold off ``held`` and gives it back to the native lock, in one C call that a signal
        cannot split; then wakes whoever that admits."""
        lists: list[WakeList] = []
        try:
            # A queued waiter's removal that finds no such waiter (None is nobody's future) is the release of the
            # kind: the lock's one call that takes an argument to be fed from the count's iterator.
            lists.extend(map(self._core.remove_waiter, islice(iter(held.pop, None), 1), repeat(None),
                             repeat(is_writer)))
        except IndexError:
            if not lists:
                raise RuntimeError(f"RWLock is not held for {'writing' if is_writer else 'reading'}") from None
            raise
        finally:
            wake(lists, self._give)

    def _abandon(self, fut: _Waiter) -> None:
        """For a task that stops waiting: queued still, its entry leaves the queue; handed the lock already
        (woken or not), it gives the lock back and whoever that admits is woken. One native call covers both."""
        lists: list[WakeList] = []
        try:
            self._give_back(fut, lists)
        finally:
            wake(lists, self._give)

    def _give_back(self, fut: _Waiter, lists: list[WakeList]) -> None:
        """Takes ``fut`` out of the lock if nobody did yet, appending the wake list of whoever that admits to
        ``lists``."""
        # The claim, the native call and the storing of its answer happen in C, with no bytecode between: map
        # calls remove_waiter once if the claim is had (passing it as the loop argument, which the lock never
        # uses), and not at all if not.
        lists.extend(map(self._core.remove_waiter, iter(partial(fut._claim.pop, 0, None), None), repeat(fut),
                         repeat(fut.is_writer)))


class _Hold:
    """What ``RWLock.read()`` and ``RWLock.write()`` return: ``async with`` takes a hold of that kind on entry
    and gives it back on exit."""

    __slots__ = ("_acquire", "_release")

    def __init__(self, acquire: Callable[[], Awaitable[None]], release: Callable[[], None]) -> None:
        self._acquire = acquire
        self._release = release

    async def __aenter__(self) -> None:
        await self._acquire()

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        self._release()
