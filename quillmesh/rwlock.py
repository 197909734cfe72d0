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
been closed can never run again: a grant that reaches it is given back on its behalf.
"""

from __future__ import annotations

import asyncio

from quillmesh._loops import complete_soon
from quillmesh._quillmesh_core import RawAsyncRWMutex

__all__ = ["RWLock"]


class _Waiter(asyncio.Future):
    """The future a waiting task parks on, with what its grant needs if the task can no longer give it back."""

    __slots__ = ("is_writer", "_claim")

    def __init__(self, loop, is_writer: bool) -> None:
        super().__init__(loop=loop)
        self.is_writer = is_writer
        self._claim = [None]

    def claim(self) -> bool:
        """True exactly once: for whoever takes the waiter out of the lock (the task leaving its wait, or a
        release whose wake cannot reach the waiter's closed loop). list.pop is atomic, GIL or not."""
        try:
            self._claim.pop()
        except IndexError:
            return False
        return True


class RWLock:
    """A writer-preferring read-write lock for tasks on any number of event loops."""

    __slots__ = ("_core",)

    def __init__(self) -> None:
        self._core = RawAsyncRWMutex()

    def read(self) -> _Read:
        """``async with lock.read():`` holds the lock shared."""
        return _Read(self)

    def write(self) -> _Write:
        """``async with lock.write():`` holds the lock alone."""
        return _Write(self)

    async def acquire_read(self) -> None:
        if self._core.try_acquire_read():
            return
        loop = asyncio.get_running_loop()
        fut = _Waiter(loop, False)
        if self._core.acquire_read_or_register(loop, fut):
            return
        await self._wait(loop, fut)

    def release_read(self) -> None:
        self._wake(self._core.release_read())

    async def acquire_write(self) -> None:
        if self._core.try_acquire_write():
            return
        loop = asyncio.get_running_loop()
        fut = _Waiter(loop, True)
        if self._core.acquire_write_or_register(loop, fut):
            return
        await self._wait(loop, fut)

    def release_write(self) -> None:
        self._wake(self._core.release_write())

    def snapshot(self) -> tuple[int, bool, int]:
        """``(readers, has_writer, pending_writers)`` at one moment; readers and a writer that were handed the
        lock but have not run yet are counted as holding it."""
        return self._core.snapshot()

    async def _wait(self, loop, fut: _Waiter) -> None:
        try:
            await fut
        except BaseException:  # cancelled, or closed with its loop
            # Queued still: the entry leaves the queue. Handed the lock already (woken or not): it is given
            # back, and whoever that admits is woken. One call, atomic in the core, covers both.
            if fut.claim():
                self._wake(self._core.remove_waiter(loop, fut, fut.is_writer))
            raise

    def _wake(self, pairs) -> None:
        """Completes the futures of admitted waiters on their loops; gives back the grants of waiters whose loop
        is closed, waking whoever those admit in turn."""
        while pairs:
            stranded = [fut for loop, fut in pairs if not complete_soon(loop, fut)]
            pairs = []
            for fut in stranded:
                if fut.claim():
                    pairs += self._core.remove_waiter(None, fut, fut.is_writer) or ()


class _Read:
    __slots__ = ("_lock",)

    def __init__(self, lock: RWLock) -> None:
        self._lock = lock

    async def __aenter__(self) -> None:
        await self._lock.acquire_read()

    async def __aexit__(self, *exc) -> None:
        self._lock.release_read()


class _Write:
    __slots__ = ("_lock",)

    def __init__(self, lock: RWLock) -> None:
        self._lock = lock

    async def __aenter__(self) -> None:
        await self._lock.acquire_write()

    async def __aexit__(self, *exc) -> None:
        self._lock.release_write()
