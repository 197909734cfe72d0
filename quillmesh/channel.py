"""A first-in-first-out channel between tasks on any event loop and plain threads, and ``select`` over channels.

``Channel`` wraps the native ``RawAsyncChannel``: the native side decides, under its own lock, who may move
and whom a change wakes, and resolves each waiter's future on the waiter's own loop through the
``call_soon_threadsafe`` of that loop's waker (``quillmesh._loops``), which wakes a loop once per burst. Tasks
use ``await send(item)`` and ``await recv()`` (or ``async for``); plain threads use ``send_sync`` and
``recv_sync``, which block with the interpreter lock released.

Cancellation never loses an item or a slot. The native side records every item handed to a waiting
receiver, and every slot granted to a waiting sender, until that waiter says whether it took it (``_settle``):

* A receiver cancelled after an item was handed to it gives the item back: it goes to the oldest waiting
  receiver if there is one, else back to its place in the queue, before every item sent after it. Until it
  has settled, the channel does not report "closed and drained": other receivers wait for the outcome.
* A sender cancelled after it was granted a slot gives the slot back, and the next waiting sender gets it.
* A wake-up that its waiter's loop refuses (the loop is closed) is not delivered, as ``quillmesh._wake_policy``
  sets out, and is given back the same way; one that reaches its waiter twice is settled once.
* A wake-up accepted by a loop that is stopped but not closed waits in that loop's queue, and is delivered if
  the loop runs again. Once the loop is closed (by hand, without running it), neither the wake-up nor its
  waiter's task will ever run: what it carried is given back the same way, at the latest on the channel's next
  receive that finds nothing, registration of a waiter, or ``close()``, which ask the loops of the waiters
  that items and slots are on their way to. So a closed channel still drains, and ``async for`` ends.

A closed channel raises ``ChannelClosed`` (a ``RuntimeError``). On a loop thread of a ``Runtime``, a blocking
call that would have to wait (``send_sync`` into a full channel, ``recv_sync`` from an empty one, and any timed
one) raises ``RuntimeError`` instead of freezing every task of that loop.

The calls that need not wait (``try_send``, ``try_recv``, ``send_sync``, ``recv_sync``, the queries, ``close``)
are native methods of ``Channel``'s base, ``_PackageChannel``, which makes both checks itself: each costs one
native call, as the raw channel's does, and reaches the raw channel without writing its reference count.
``send``, ``recv`` and ``__anext__`` are native too: each returns a native awaitable (a coroutine to asyncio)
whose first step moves the item in one native call when that need not wait; only when it must wait does it run
the waiting coroutine (``_wait_room``, ``_wait_item``) in its place.
"""

from __future__ import annotations

import asyncio
from collections.abc import Coroutine
from typing import TYPE_CHECKING, Any

from quillmesh._loops import waker_for
from quillmesh._quillmesh_core import RawAsyncChannel, _PackageChannel
from quillmesh._repr import describe
from quillmesh.exceptions import ChannelClosed

__all__ = ["Channel", "select"]


def _wake(fut: asyncio.Future[Any], value: Any, is_exception: bool, has_value: bool) -> None:
    """Runs on the waiter's loop and completes ``fut`` as asked, unless it is done already (cancelled, or a
    second delivery of the same wake-up). The waiter then settles a hand-off or grant with the channel."""
    if fut.done():
        return
    if is_exception:
        # One exception object is shared by every waiter failed by close: give each its own.
        fut.set_exception(_own_error(value))
    else:
        fut.set_result(value)


def _select_wake(arbiter: asyncio.Future[int], token: int) -> None:
    if not arbiter.done():
        arbiter.set_result(token)


def _own_error(e: BaseException) -> BaseException:
    """A new exception of the type and arguments of ``e``."""
    return type(e)(*e.args)


class Channel[T](_PackageChannel):
    """A FIFO channel of items of type ``T``, bounded by ``maxsize`` (0: unbounded), for tasks on any loop and
    plain threads."""

    # The native base holds the RawAsyncChannel (``_raw``) and serves maxsize, qsize(), empty(), full(),
    # closed, try_send(), try_recv(), send_sync(), recv_sync() and close().
    __slots__ = ("__weakref__",)

    def __new__(cls, maxsize: int = 0) -> Channel[T]:
        return super().__new__(cls, RawAsyncChannel(maxsize, _wake, _select_wake))

    def __repr__(self) -> str:
        """``<Channel maxsize=8 qsize=3 getters[2] putters[1]>``: the bound (0: none), the items queued, the tasks
        waiting to receive and to send; ``closed`` once closed."""
        raw = self._raw
        state = [f"maxsize={raw.maxsize}", f"qsize={raw.qsize()}"]
        if raw.is_closed():
            state.append("closed")
        return describe("Channel", *state, getters=raw.getters_len(), putters=raw.putters_len())

    # ---- async side ----

    async def _wait_room(self, item: T) -> None:
        raw = self._raw
        loop = asyncio.get_running_loop()
        waker = waker_for(loop)  # wakes bound for this loop share one wake-up of it
        while True:
            fut = loop.create_future()
            try:
                if not raw._register_putter(waker, fut):  # else room came meanwhile: nothing registered
                    await fut  # resolved once a slot is granted to us, or failed by close
                    # Settled and used on one line: no line between where a signal could land, the slot ours.
                    if raw._settle(fut, True) and raw.claim_put(item): return  # noqa: E701
                    # The grant was given back before we took it (its wake-up seemed lost): try again.
            except BaseException:  # cancelled, closed (GeneratorExit) or interrupted while registered
                raw._settle(fut, False)  # withdrawn, or the slot (granted or on its way) passes on
                raise
            if raw.try_send(item):
                return

    async def _wait_item(self, stop: bool) -> T:
        """The next item for ``recv`` (``stop`` false) or ``__anext__`` (true), which found none at once: waits
        as a registered receiver. Raises ``ChannelClosed`` (``StopAsyncIteration``) once closed and drained.
        One coroutine with its wait written out: a second one for the wait would put a coroutine more on the
        way of every waiting receive to the loop's sleep."""
        raw = self._raw
        loop: Any = asyncio.get_running_loop()
        try:
            waker = loop._quillmesh_waker  # waker_for(loop) without its frame, once the loop has its waker
        except AttributeError:
            waker = waker_for(loop)
        while True:
            fut = loop.create_future()
            # Every item taken is returned on the line that takes it: no line between where a signal could land
            # with the item held here. From its registration until it has settled, a signal gives it back.
            try:
                if (got := raw._register_getter(waker, fut))[0]: return got[1]  # type: ignore[no-any-return] # noqa: E701
                item = await fut
                if raw._settle(fut, True): return item  # type: ignore[no-any-return] # noqa: E701
                # The item was given back before we took it (its wake-up seemed lost): wait again.
            except ChannelClosed:  # closed at registration (nothing registered), or failed by close
                break
            except BaseException:  # cancelled, closed (GeneratorExit) or interrupted while registered
                raw._settle(fut, False)  # withdrawn, or the item handed to us goes back to its place
                raise
        if stop:
            raise StopAsyncIteration
        raise ChannelClosed("Channel is closed")

    if TYPE_CHECKING:  # the native base's awaited calls, as the type checker should see them

        async def send(self, item: T) -> None: ...

        async def recv(self) -> T: ...

        async def __anext__(self) -> T: ...

    def __aiter__(self) -> Channel[T]:
        return self

    if TYPE_CHECKING:  # the native base's methods, as the type checker should see them for items of type T

        def send_sync(self, item: T, timeout: float | None = None) -> None: ...

        def recv_sync(self, timeout: float | None = None) -> T: ...

        def try_send(self, item: T) -> bool: ...

        def try_recv(self) -> tuple[bool, T | None]: ...


# What send(), recv() and __anext__() return is a native awaitable that behaves as a coroutine: asyncio (tasks,
# wait_for, gather, iscoroutine) takes it as one.
Coroutine.register(type(Channel().recv()))


async def select(*channels: Channel[Any]) -> Channel[Any]:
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
    waker = waker_for(loop)
    arbiter: asyncio.Future[int] = loop.create_future()
    registered: list[Channel[Any]] = []
    chosen: Channel[Any] | None = None
    try:
        for i, ch in enumerate(channels):
            if not ch._raw.register_select_watcher(waker, arbiter, i):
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
