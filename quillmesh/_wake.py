"""Handing out the wake lists of the lock and the wait group without losing a waiter.

The native lock and wait group return the waiters they have just admitted (``(loop, future)`` pairs); these
helpers complete each one's future on its own loop. Two things must not lose a waiter, a grant or a signal on
the way:

* A loop that cannot take the call (it is closed) will never run its waiter again. ``give_back`` is asked to
  return that waiter's grant, and whoever that admits is woken in turn. The loop's error is not the caller's
  and is not raised.
* An exception raised by a signal handler (``KeyboardInterrupt`` on Ctrl-C) while a native call is made or a
  wake list is worked through does not stop the work: it is kept, the call is made exactly once and every
  waiter is dealt with, and only then is it raised. Completing a future twice is harmless (a future that is
  done is left alone), so a wake step that a signal interrupted is simply made again.

What Python cannot give: a signal handler may run between any two bytecodes. ``call`` closes the window
between a native call returning and its result being stored (C code stores it before control returns to
bytecode), and every other step is retried; but a second signal arriving while the first one's exception is
being caught, within a few bytecodes of it, can still escape and strand the rest of that list.
"""

from __future__ import annotations

import asyncio
import operator
from collections.abc import Callable
from typing import Any

from quillmesh._loops import waker_for

# A wake list as the native lock and wait group return it: (loop, future) pairs, or None for nobody.
WakeList = list[tuple[asyncio.AbstractEventLoop, "asyncio.Future[Any]"]] | None
GiveBack = Callable[[Any, list[WakeList]], None]


def _complete(fut: asyncio.Future[Any]) -> None:
    if not fut.done():
        fut.set_result(None)


def _schedule(loop: asyncio.AbstractEventLoop, fut: asyncio.Future[Any]) -> bool:
    """True once ``fut``'s completion is scheduled on ``loop`` (through its waker: the completions of one wake
    list share one wake-up of each loop); False when the loop cannot take the call."""
    try:
        waker_for(loop).call_soon_threadsafe(_complete, fut)
    except RuntimeError:
        if loop.is_closed():
            return False
        raise  # not the loop's refusal: a signal handler's, say
    return True


def call_into(box: list[Any], fn: Callable[..., Any], *args: Any) -> None:
    """Appends ``fn(*args)`` to ``box``, the call made exactly once although signal handlers may raise
    meanwhile; then raises the first exception a handler raised, if any (``box`` holds the result by then).

    An ordinary error (``MemoryError``, say) before the result is stored is the call's own, which changed
    nothing: it is raised at once, with ``box`` left empty."""
    signal: BaseException | None = None
    n = len(box)
    while len(box) == n:
        try:
            # map calls fn from C and list.extend stores the result from C: no bytecode runs in between.
            box.extend(map(fn, *((a,) for a in args)) if args else map(operator.call, (fn,)))
        except BaseException as e:
            if len(box) == n and isinstance(e, Exception):
                raise
            if signal is None:
                signal = e
    if signal is not None:
        raise signal


def wake(lists: list[WakeList], give_back: GiveBack | None = None) -> None:
    """Completes the future of every pair of the wake lists in ``lists`` (each a list of pairs, or None for
    nobody) on its own loop, in order.

    A waiter whose loop cannot take the call goes to ``give_back(fut, lists)``, which appends the wake list of
    whoever that admits to ``lists``, to be worked through as well. Then raises the first exception a signal
    handler raised meanwhile, if any.

    A wake that raises is made again. An ordinary error (not a BaseException such as KeyboardInterrupt) that
    the same wake raises twice in a row is the loop's, not a handler's: that waiter is treated as one whose
    loop cannot take the call, and the error is dropped."""
    signal: BaseException | None = None
    # (place, error): the ordinary error that the wake at `place` raised the first time
    failed: tuple[tuple[int, int], Exception] | None = None
    skip: tuple[int, int] | None = None  # the place of a wake that raised it twice
    j = i = 0
    while True:
        try:
            while j < len(lists):
                pairs = lists[j]
                if pairs and i < len(pairs):
                    loop, fut = pairs[i]
                    reachable = (j, i) != skip and _schedule(loop, fut)
                    if not reachable and give_back is not None:
                        give_back(fut, lists)
                    if failed is not None and failed[0] == (j, i):
                        # It went through when made again: the first error was a handler's.
                        signal, failed = signal or failed[1], None
                    i += 1
                else:
                    j, i = j + 1, 0  # one store, no check between
            break
        except BaseException as e:
            if not isinstance(e, Exception):
                signal = signal or e  # a handler's: keep it, then go on where the work stopped
            elif failed is not None and failed[0] == (j, i):
                skip, failed = (j, i), None  # the loop's own error, twice: it cannot take the call
            else:
                failed = ((j, i), e)
    if signal is not None:
        raise signal


def run(fn: Callable[..., WakeList], *args: Any, give_back: GiveBack | None = None) -> None:
    """``fn(*args)``, a native call that returns a wake list, made exactly once; then that list woken."""
    lists: list[WakeList] = []
    try:
        call_into(lists, fn, *args)
    finally:
        wake(lists, give_back)
