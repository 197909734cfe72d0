"""Handing out the wake lists of the lock and the wait group without losing a waiter.

The native lock and wait group return the waiters they have just admitted (``(loop, future)`` pairs); these
helpers complete each one's future on its own loop, through the loop's waker for admitted waiters
(``quillmesh._loops.first_waker_for``), which gets the waiter's task running soonest. What a failed wake call
means is the table in ``quillmesh._wake_policy``, followed here to the letter: a wake that raises is made again;
one that is not delivered goes to ``give_back``, which returns that waiter's grant so that whoever it admits is
woken in turn; its error is not the caller's and is not raised. A wake that went through may still never run
(its loop closed by hand without running it again): ``note`` lets the lock keep each waiter woken until its
claim is taken, and take back the grants of those whose loops say they are closed (``says_closed``).
Completing a future twice is harmless (a future that is done is left alone), so a wake is made again even
where an attempt that raised took effect.

A native call, and the working through of its wake list, is not stopped by an exception that a signal handler
raises (``KeyboardInterrupt`` on Ctrl-C): it is kept, the call is made exactly once and every waiter is dealt
with, and only then is it raised.

What Python cannot give: a signal handler may run between any two bytecodes. ``call_into`` closes the window
between a native call returning and its result being stored (C code stores it before control returns to
bytecode), and every other step is retried; but a second signal arriving while the first one's exception is
being caught, within a few bytecodes of it, can still escape and strand the rest of that list.
"""

from __future__ import annotations

import asyncio
import operator
from collections.abc import Callable
from typing import Any

from quillmesh._loops import first_waker_for
from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS

# A wake list as the native lock and wait group return it: (loop, future) pairs, or None for nobody.
WakeList = list[tuple[asyncio.AbstractEventLoop, "asyncio.Future[Any]"]] | None
GiveBack = Callable[[Any, list[WakeList]], None]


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


def says_closed(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether ``loop`` says it is closed: it then runs nothing more, neither a wake it accepted nor the task it
    would wake. One that cannot tell counts as open."""
    try:
        return loop.is_closed() is True
    except Exception:
        return False


class _Tries:
    """What the wake (or hand-over) at one place has raised so far, counted as ``quillmesh._wake_policy``'s table
    says: the attempts, the ordinary errors in a row and the last one; and the first exception a signal handler
    raised meanwhile, kept to be raised once the work is done."""

    __slots__ = ("place", "attempts", "in_a_row", "error", "signal")

    def __init__(self) -> None:
        self.place: object = None
        self.attempts = self.in_a_row = 0
        self.error: Exception | None = None
        self.signal: BaseException | None = None

    def went_through(self) -> None:
        """The wake at ``place`` went through when made again: an ordinary error it raised was a handler's."""
        self.signal, self.place = self.signal or self.error, None

    def failed(self, at: object, e: BaseException) -> bool:
        """Counts ``e``, raised by the wake at ``at``; True when that wake is not delivered (its error dropped)."""
        if self.place != at:
            self.place, self.attempts, self.in_a_row, self.error = at, 0, 0, None
        self.attempts += 1
        if isinstance(e, Exception):
            self.in_a_row, self.error = self.in_a_row + 1, e
        else:
            self.in_a_row, self.signal = 0, self.signal or e  # a handler's: kept, then on where the work stopped
        if self.in_a_row >= OWN_ERROR_AFTER or self.attempts >= WAKE_ATTEMPTS:
            self.place = None
            return True
        return False


def wake(lists: list[WakeList], give_back: GiveBack | None = None,
         note: Callable[[Any], object] | None = None) -> None:
    """Completes the future of every pair of the wake lists in ``lists`` (each a list of pairs, or None for
    nobody) on its own loop, in order; what a wake that raises means is ``quillmesh._wake_policy``'s table.
    ``note(fut)``, if given, is called before each wake is made (again at each attempt): for the lock, which
    takes back a grant whose loop closes before running the wake it accepted.

    A waiter whose wake is not delivered goes to ``give_back(fut, lists)``, which appends the wake list of
    whoever that admits to ``lists``, to be worked through as well. Then raises the first exception a signal
    handler raised meanwhile, if any."""
    tries = _Tries()
    given_up: tuple[int, int] | None = None  # the place of the last wake that is not delivered
    j = i = 0
    while True:
        try:
            while j < len(lists):
                pairs = lists[j]
                if pairs and i < len(pairs):
                    loop, fut = pairs[i]
                    if (j, i) != given_up:
                        if note is not None:
                            note(fut)
                        first_waker_for(loop).complete(fut)
                        if tries.place == (j, i):
                            tries.went_through()
                    elif give_back is not None:
                        give_back(fut, lists)  # made again after a signal: it gives back once, then no more
                    i += 1
                else:
                    j, i = j + 1, 0  # one store, no check between
            break
        except BaseException as e:
            if tries.failed((j, i), e):
                given_up = (j, i)
    if tries.signal is not None:
        raise tries.signal


def wake_by_loop(lists: list[WakeList], give_back: GiveBack | None = None,
                 note_all: Callable[[tuple[Any, ...]], object] | None = None) -> None:
    """``wake``, with the futures bound for one loop handed over together: one ``complete_all`` per loop, not one
    wake per pair. A hand-off that admits a whole read queue reaches each loop once, and the releasing thread
    touches another loop's waker once instead of once per waiter. Within a loop the futures keep their order.
    ``note_all(futs)``, if given, is called with the futures of each hand-over before it is made (again at each
    attempt), as ``wake``'s ``note`` is with each one.
    What a hand-over that raises means is ``quillmesh._wake_policy``'s table, as for one wake; one not delivered
    gives back the grant of every waiter it carried, before anything more is collected (so that a waiter admitted
    by those give-backs on the same loop gets a hand-over of its own).

    The pairs are first collected into their loops' batches; one collected twice after a signal is completed
    twice, noted twice or given back twice, which is harmless (``wake`` says why). A pair that cannot be
    collected (no memory, again and again) is not delivered either."""
    # The futures still to hand over, by loop (keyed by identity), in the order their loops first came up.
    batches: dict[int, tuple[asyncio.AbstractEventLoop, list[asyncio.Future[Any]]]] = {}
    # What is under way: (j, i) while the pair there is collected, the key of a batch while it is handed over.
    doing: tuple[int, int] | int | None = None
    tries = _Tries()
    given_up: tuple[int, int] | int | None = None  # the last pair or batch that is not delivered
    j = i = 0
    while True:
        try:
            while True:
                if type(given_up) is int:
                    doing = given_up
                    if give_back is not None:
                        for fut in batches[given_up][1]:
                            give_back(fut, lists)  # made again after a signal: each gives back once, then no more
                    key, given_up = given_up, None
                    del batches[key]
                while j < len(lists):
                    pairs = lists[j]
                    if pairs and i < len(pairs):
                        doing = (j, i)
                        loop, fut = pairs[i]
                        if doing != given_up:
                            batch = batches.get(id(loop))
                            if batch is None:
                                batch = batches[id(loop)] = (loop, [])
                            batch[1].append(fut)
                        else:
                            if give_back is not None:
                                give_back(fut, lists)
                            given_up = None
                        i += 1
                    else:
                        j, i = j + 1, 0  # one store, no check between
                if not batches:
                    break
                doing = key = next(iter(batches))
                loop, futs = batches[key]
                ready = tuple(futs)
                if note_all is not None:
                    note_all(ready)
                first_waker_for(loop).complete_all(ready)
                if tries.place == key:
                    tries.went_through()
                del batches[key]
            break
        except BaseException as e:
            if tries.failed(doing, e):
                given_up = doing  # its grants pass on
    if tries.signal is not None:
        raise tries.signal


def run(fn: Callable[..., WakeList], *args: Any, give_back: GiveBack | None = None,
        note: Callable[[Any], object] | None = None) -> None:
    """``fn(*args)``, a native call that returns a wake list, made exactly once; then that list woken."""
    lists: list[WakeList] = []
    try:
        call_into(lists, fn, *args)
    finally:
        wake(lists, give_back, note)
