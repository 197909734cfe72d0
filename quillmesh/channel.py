"""A first-in-first-out channel between tasks on any event loop and plain threads, and ``select`` over channels.

``Channel`` wraps the native ``RawAsyncChannel``: the native side decides, under its own lock, who may move
and whom a change wakes, and resolves each waiter's future on the waiter's own loop through
``loop.call_soon_threadsafe``. Tasks use ``await send(item)`` and ``await recv()`` (or ``async for``); plain
threads use ``send_sync`` and ``recv_sync``, which block with the interpreter lock released.

Cancellation never loses an item or a slot:

* A receiver cancelled after an item was already handed to it gives the item back to the channel: it goes to
  the oldest waiting receiver if there is one, else to the back of the queue, so it may come out after items
  sent after it. If the channel is bounded and full it is placed beyond the capacity rather than dropped; if
  the channel was closed meanwhile it is kept aside and still delivered before receivers see the close.
* A sender cancelled after it was granted a slot gives the slot back, and the next waiting sender gets it.
"""

from __future__ import annotations

import asyncio
import collections
import weakref

from quillmesh._quillmesh_core import RawAsyncChannel

__all__ = ["Channel", "select"]


def _make_wake(channel_ref):
    """The wake function of one channel: runs on the waiter's loop and completes ``fut`` as asked."""

    def wake(fut, value, is_exception, has_value):
        if fut.done():
            # Cancelled before its wake ran. An item handed to it must not vanish with it; a slot granted
            # to a cancelled sender is given back by that sender's own unregister_putter.
            if has_value and not is_exception and fut.cancelled():
                channel = channel_ref()
                if channel is not None:
                    channel._rescue(value)
            return
        if is_exception:
            # One exception object is shared by every waiter failed by close: give each its own.
            fut.set_exception(type(value)(*value.args))
        else:
            fut.set_result(value)

    return wake


def _select_wake(arbiter, token):
    if not arbiter.done():
        arbiter.set_result(token)


class Channel:
    """A FIFO channel, bounded by ``maxsize`` (0: unbounded), for tasks on any loop and plain threads."""

    __slots__ = ("_raw", "_leftovers", "send_sync", "try_send", "__weakref__")

    def __init__(self, maxsize: int = 0):
        # The native channel holds its wake function; a weak reference back keeps that free of cycles.
        wake = _make_wake(weakref.ref(self))
        raw = self._raw = RawAsyncChannel(maxsize, wake, _select_wake)
        self._leftovers = None  # rescued items that arrived after close, delivered before the close shows
        # The native calls themselves, without a frame of ours: send_sync(item, timeout=None) blocks a plain
        # thread (interpreter lock released) until the item is taken; try_send(item) never waits.
        self.send_sync = raw.send_sync
        self.try_send = raw.try_send

    # ---- queries ----

    @property
    def maxsize(self) -> int:
        return self._raw.maxsize

    def qsize(self) -> int:
        return self._raw.qsize()

    def empty(self) -> bool:
        return self._raw.empty()

    def full(self) -> bool:
        return self._raw.full()

    @property
    def closed(self) -> bool:
        return self._raw.is_closed()

    # ---- async side ----

    async def send(self, item) -> None:
        """Send ``item``, waiting for room in a bounded channel. Raises RuntimeError once closed."""
        raw = self._raw
        if raw.try_send(item):
            return
        loop = asyncio.get_running_loop()
        while True:
            fut = loop.create_future()
            if raw.register_putter(loop, fut):  # room came meanwhile: nothing registered
                if raw.try_send(item):
                    return
                continue
            try:
                await fut  # resolved once a slot is granted to us, or failed by close
            except asyncio.CancelledError:
                # Still queued: withdrawn. Granted already (the wake may still be on its way): the slot is
                # given back and passed on to the next sender.
                raw.unregister_putter(fut)
                raise
            raw.claim_put(item)
            return

    async def recv(self):
        """The next item, waiting for one. Raises RuntimeError once closed and drained."""
        try:
            ok, item = self._raw.try_recv()
        except RuntimeError:
            return self._after_close()
        if ok:
            return item
        return await self._wait_item()

    def __aiter__(self):
        return self

    async def __anext__(self):
        """``async for``: every item until the channel is closed and drained."""
        try:
            ok, item = self._raw.try_recv()
            if ok:
                return item
            return await self._wait_item()
        except RuntimeError:
            if self._raw.is_closed():
                try:
                    return self._after_close()
                except RuntimeError:
                    raise StopAsyncIteration from None
            raise

    async def _wait_item(self):
        raw = self._raw
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        try:
            ok, item = raw.register_getter(loop, fut)
        except RuntimeError:
            return self._after_close()
        if ok:
            return item
        try:
            return await fut
        except asyncio.CancelledError:
            if not raw.unregister_getter(fut) and fut.done() and not fut.cancelled():
                if fut.exception() is None:
                    self._rescue(fut.result())  # handed to us, but we are leaving without it
            raise
        except RuntimeError:  # failed by close
            return self._after_close()

    # ---- plain threads ----

    def recv_sync(self, timeout: float | None = None):
        """Receive on a plain thread, blocking (interpreter lock released) until an item comes."""
        try:
            return self._raw.recv_sync(timeout)
        except RuntimeError:
            return self._after_close()

    # ---- both ----

    def try_recv(self):
        """``(True, item)`` or ``(False, None)``; raises RuntimeError once closed and drained."""
        try:
            return self._raw.try_recv()
        except RuntimeError:
            return True, self._after_close()

    def close(self) -> None:
        """Fail every waiting task, wake every blocked thread; queued items stay for receivers."""
        self._raw.close()

    # ---- cancellation ----

    def _rescue(self, item) -> None:
        """Puts back an item handed to a receiver that was cancelled. Never waits, never drops it."""
        raw = self._raw
        try:
            if not raw.try_send(item):
                raw.claim_put(item)  # bounded and full: placed beyond the capacity
        except RuntimeError:  # closed meanwhile
            if self._leftovers is None:
                self._leftovers = collections.deque()
            self._leftovers.append(item)

    def _after_close(self):
        """The native side said closed: hand out a rescued leftover, else re-raise its error."""
        leftovers = self._leftovers
        if leftovers:
            try:
                return leftovers.popleft()
            except IndexError:  # another thread took the last one
                pass
        raise RuntimeError("Channel is closed")


async def select(*channels: Channel) -> Channel:
    """Wait until one of ``channels`` has an item (or is closed) and return it.

    The item stays in that channel: receive it with ``recv``/``try_recv``. Another receiver may take it first,
    so a ``recv`` after ``select`` may still wait.
    """
    if not channels:
        raise ValueError("select() needs at least one channel")
    for ch in channels:  # ready already: no watcher needed
        raw = ch._raw
        if not raw.empty() or raw.is_closed():
            return ch
    loop = asyncio.get_running_loop()
    arbiter = loop.create_future()
    registered = []
    chosen = None
    try:
        for i, ch in enumerate(channels):
            if not ch._raw.register_select_watcher(loop, arbiter, i):
                chosen = ch  # an item arrived, or it closed, while we registered
                return ch
            registered.append(ch)
        chosen = channels[await arbiter]
        return chosen
    finally:
        for ch in registered:
            # A record already used means that channel woke us; if we do not take its item, pass the wake on
            # to its next watcher.
            if not ch._raw.unregister_select_watcher(arbiter) and ch is not chosen:
                ch._raw.forward_select_wakeup()
