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

On the free-threaded build, an acquire that finds the lock taken by a task on another thread first tries
again for a few microseconds, with short pauses, before it queues: a hold with no await inside ends that soon on
its own thread, and the acquire gets in without a grant travelling to its loop (while a grant travels, counted
as held, every reader on every loop would queue behind the writer it waits for). It does not try where waiting
cannot pay: with the interpreter lock (the holder cannot run meanwhile), while this thread holds the lock (its
holder cannot run meanwhile either), while a grant is on its way to a task or a writer is queued (the lock comes
free only after that trip), and for a while after a few such tries of this thread came to nothing. A writer
trying so does not hold readers back yet: they get in until it queues, at the end of its tries; from then on
they queue behind it. Queued after its tries, a writer waits a little longer where it is, not on its loop, for
the readers in the lock to leave: the grant their last one makes it is then taken at once, not after a trip to
its loop, and the readers that come meanwhile try again too (not queueing behind a grant that travels), and get
in once it has written.

A task whose ``async with`` had to wait, leaving the block, yields to its loop once after giving the lock back
(unless the block raised): the tasks admitted with it by the same hand-off then give theirs back before any of
them goes on, so a hand-off ends after one short step of each instead of after every one's whole step.

A grant sent to a loop that is stopped but not closed waits in that loop's queue, and is delivered if the loop
runs again. A loop closed by hand without running it again (``call_soon_threadsafe(loop.stop)``, join,
``loop.close()``) drops the wake it accepted, and its task never runs: the lock keeps each grant that it has
woken a waiter for until that waiter's claim is taken, and an acquire that has to wait first gives back, on
their waiters' behalf, the grants whose loops say they are closed (``is_closed()``), then tries again. So such a
grant comes back at the latest on the next acquire that finds the lock taken, on any loop; a task already
waiting behind it gets the lock only once some acquire has run.

What the lock cannot give back: a grant to a loop stopped for good but never closed, and a hold taken by a task
whose loop is closed while it holds (the task's own ``async with`` gives it back, and it never runs again).
So stop a loop only once its tasks are done, or cancel them and let the loop run until they finish (as
``asyncio.run`` does) before closing it.
"""

from __future__ import annotations

import asyncio
import os
import sys
import threading
from collections.abc import Generator
from contextvars import ContextVar
from functools import partial
from itertools import compress, filterfalse, islice, repeat
from operator import attrgetter, call
from threading import get_ident
from time import perf_counter_ns
from types import TracebackType, coroutine
from weakref import WeakSet

from quillmesh._quillmesh_core import RawAsyncRWMutex
from quillmesh._repr import describe
from quillmesh._wake import WakeList, call_into, run, says_closed, wake_by_loop

__all__ = ["RWLock"]

_CLAIM = object()  # what the first taker of a waiter's claim gets; every later one gets None
# The thread where signal handlers run: the main one (in a child, the thread that forked). A hold made and used
# on any other thread makes the plain calls (see _Hold).
_signal_thread = threading.main_thread().ident
# Every hold that makes the plain calls on the thread that made it (see _Hold._plain_on): in a child forked from
# that thread, where signal handlers now run, they make the chains again.
_plain_holds: WeakSet[_Hold] = WeakSet()

# The tries of an acquire that finds the lock taken by another thread (see the module's docstring): for this
# long in all, one every _PAUSE_NS; after _MISSES tries in a row that came to nothing, none for _QUIET_NS. A
# writer queued after its tries then waits for its grant where it is for _SPIN_NS at most.
_POLL_NS = 20_000
_PAUSE_NS = 1_000
_MISSES = 3
_QUIET_NS = 2_000_000
_SPIN_NS = 50_000
_gil_enabled = sys._is_gil_enabled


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

    __slots__ = ("_core", "_mine", "_counts", "_sent", "_spinning")

    def __init__(self) -> None:
        self._core = RawAsyncRWMutex()
        # Each thread's two holds (``_Holds``), made on its first use. A loop thread then reaches the lock only
        # through objects of its own: on the free-threaded build every thread that loads an object shared by
        # all writes its reference count, and that traffic, not the native lock, was most of a hold's cost.
        self._mine = threading.local()
        # Every thread's counts of the holds taken, by kind (False: reading, True: writing); see _Hold. A
        # thread's counts outlive its holds, for a task that gives back on another thread what it took there.
        self._counts: dict[bool, list[list[object]]] = {False: [], True: []}
        # The waiters woken with a grant whose claim may still be untaken: the task takes its own out once it
        # has taken the claim, a give-back the one it took; an acquire that has to wait gives back those on
        # closed loops first (see _Hold._reclaim). Holds that need not wait never touch it.
        self._sent: set[_Waiter] = set()
        # The writers queued that wait for their grant where they are, not on their loop (see _Hold._spin).
        self._spinning: set[_Waiter] = set()

    def read(self) -> _Hold:
        """``async with lock.read():`` holds the lock shared."""
        try:
            hold: _Hold = self._mine.read
            return hold
        except AttributeError:
            return self._holds().read

    def write(self) -> _Hold:
        """``async with lock.write():`` holds the lock alone."""
        try:
            hold: _Hold = self._mine.write
            return hold
        except AttributeError:
            return self._holds().write

    async def acquire_read(self) -> None:
        hold = self.read()
        await hold.__aenter__()
        hold._forget_wait()

    def release_read(self) -> None:
        """Gives back a hold for reading; ``RuntimeError`` if no task holds the lock for reading (a grant on its
        way to a waiting task is not held yet), and nothing changes then."""
        self.read().release()

    async def acquire_write(self) -> None:
        hold = self.write()
        await hold.__aenter__()
        hold._forget_wait()

    def release_write(self) -> None:
        """Gives back the hold for writing; ``RuntimeError`` if no task holds the lock for writing (a grant on its
        way to a waiting writer is not held yet), and nothing changes then."""
        self.write().release()

    def snapshot(self) -> tuple[int, bool, int]:
        """``(readers, has_writer, pending_writers)`` at one moment; readers and a writer that were handed the
        lock but have not run yet are counted as holding it."""
        return self._core.snapshot()

    def __repr__(self) -> str:
        """``<RWLock readers=2 waiting_writers[1]>``, ``<RWLock writer>`` or ``<RWLock unlocked>``: who holds
        it (those handed it who have not run yet too), and how many writers wait, from one ``snapshot()``."""
        readers, has_writer, pending_writers = self._core.snapshot()
        held = "writer" if has_writer else f"readers={readers}" if readers else "unlocked"
        return describe("RWLock", held, waiting_writers=pending_writers)

    def _holds(self) -> _Holds:
        """This thread's holds, made now."""
        holds = _Holds(_Hold(self._core, False, self._counts[False], self._sent, self._spinning),
                       _Hold(self._core, True, self._counts[True], self._sent, self._spinning))
        # Listed before either hold is used: a release on another thread finds every count this thread adds.
        self._counts[False].append(holds.read._held)
        self._counts[True].append(holds.write._held)
        holds.read._here = holds.write._here = (holds.read._held, holds.write._held)
        self._mine.read, self._mine.write = holds.read, holds.write
        return holds


class _Holds:
    __slots__ = ("read", "write")

    def __init__(self, read: _Hold, write: _Hold) -> None:
        self.read, self.write = read, write


class _Hold:
    """What ``RWLock.read()`` and ``RWLock.write()`` return, one per thread and kind: ``async with`` takes a
    hold of that kind on entry and gives it back on exit.

    Every hold that a task has taken (its acquire has returned, or is returning) is counted: one item in the
    count of the thread that took it, put there by the same C call that gets the hold, and taken off by the
    same C call that gives it back (map, filter and compress call from C, and list.extend stores from C: no
    bytecode runs between, for a signal handler to interrupt). Signal handlers run only on the interpreter's
    main thread (in a forked child, on the thread that forked), so a hold made on any other thread makes the
    plain calls instead when it is used there, which cost a fraction of those chains: nothing can run between
    two of its bytecodes there (used on yet another thread, it makes the chains). A release that finds no
    count, on its own thread or on any other, is refused before the native lock, which checks nothing, could
    give away a grant still on its way to its task. A hold refers to the native lock and not to the RWLock,
    which its thread's storage keeps it in: so no cycle is left for the collector."""

    __slots__ = ("_core", "_is_writer", "_try", "_register", "_release", "_releases", "_held", "_count", "_pop",
                 "_counts", "_give", "_sent", "_note", "_note_all", "_waited", "_here", "_misses", "_quiet_until",
                 "_spinning", "_plain_on", "__weakref__")

    def __init__(self, core: RawAsyncRWMutex, is_writer: bool, counts: list[list[object]],
                 sent: set[_Waiter], spinning: set[_Waiter]) -> None:
        self._core = core
        self._is_writer = is_writer
        self._try = (core.try_acquire_write if is_writer else core.try_acquire_read,)
        self._register = core.acquire_write_or_register if is_writer else core.acquire_read_or_register
        self._release = core.release_write if is_writer else core.release_read
        self._releases = repeat(self._release)  # what compress yields for each count taken off
        self._held: list[object] = []
        self._count = self._held.append
        self._pop = self._held.pop
        self._counts = counts
        self._give = partial(_give_back, core, sent)
        self._sent = sent
        self._spinning = spinning
        self._note = sent.add  # called with each waiter woken with a grant, before its wake is made
        self._note_all = sent.update  # the same for the waiters of one hand-over (``wake_by_loop``)
        # Set in the context of a task whose ``async with`` had to wait (one variable per hold: a variable
        # shared by every thread would have its reference count written by all of them).
        self._waited = ContextVar("waited", default=False)
        # This thread's counts of both kinds (the read hold's, the write hold's; set by RWLock._holds): a hold
        # among them is a task of this loop's, which cannot give it back while this thread tries.
        self._here: tuple[list[object], list[object]] = (self._held, self._held)
        self._misses = 0  # tries in a row that came to nothing (see _poll)
        self._quiet_until = 0  # perf_counter_ns() until which, after _MISSES of them, none is made
        # The ident of the thread that made the hold where no signal handler runs there, else None: the hold
        # makes the plain calls on that thread alone. Compared with the thread's own ident, an object of that
        # thread's: the module's _signal_thread, loaded by every thread on every call, had its reference count
        # written by all of them (on the free-threaded build that was a third of a hold's cost with 7 threads).
        me = get_ident()
        self._plain_on = me if me != _signal_thread else None
        if self._plain_on is not None:
            _plain_holds.add(self)

    async def __aenter__(self) -> None:
        if get_ident() == self._plain_on:  # no signal handler runs here
            if self._try[0]():
                try:
                    self._count(True)
                except BaseException:  # no memory for the count: the hold goes back
                    run(self._release, give_back=self._give, note=self._note)
                    raise
                return
            await self._wait()
            return
        got: list[None] = []
        try:
            got.extend(map(self._count, filter(None, map(call, self._try))))
            if got:
                return
        except BaseException:
            if got:
                self.release()
            raise
        await self._wait()

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        self.release()
        if self._waited.get():
            # A hand-off admits a whole queue at once, and each grant counts as held until its task has given
            # it back; its tasks on this loop run one after another, each through to its next wait. Leaving
            # here, once, the task lets them give theirs back before it goes on, so that the lock is free after
            # one short step of each, not after the whole of the last one's (the writer that waits behind them,
            # and every reader queued behind that writer, wait for the last).
            self._waited.set(False)
            if exc_type is None:
                await _pass_turn()

    def _forget_wait(self) -> None:
        """For a hold taken by ``acquire_read``/``acquire_write``, given back by a release, not by leaving an
        ``async with``. Set only where it was set: in a context that no task owns, a value would stay."""
        if self._waited.get():
            self._waited.set(False)

    def release(self) -> None:
        """Takes a count off and gives that hold back to the native lock, in one C call; then wakes whoever that
        admits."""
        if get_ident() == self._plain_on:
            self._release_quietly()
            return
        lists: list[WakeList] = []
        try:
            try:
                lists.extend(map(call, compress(self._releases, islice(iter(self._pop, None), 1))))
            except IndexError:  # none on this thread
                if lists:
                    raise
                self._release_counted_elsewhere(lists)
        finally:
            if lists and lists[0] is not None:
                wake_by_loop(lists, self._give, self._note_all)

    def _release_quietly(self) -> None:
        """``release`` on a thread where no signal handler runs: the count taken off, then the hold given back;
        the count put back if the native call fails (it changed nothing then)."""
        lists: list[WakeList] = [None]  # room made first: the store after the native call cannot fail
        try:
            try:
                self._pop()
            except IndexError:  # none on this thread
                del lists[0]
                self._release_counted_elsewhere(lists)
                return
            try:
                lists[0] = self._release()
            except BaseException:
                self._count(True)
                raise
        finally:
            if lists and lists[0] is not None:
                wake_by_loop(lists, self._give, self._note_all)

    def _release_counted_elsewhere(self, lists: list[WakeList]) -> None:
        for held in list(self._counts):
            try:
                lists.extend(map(call, compress(self._releases, islice(iter(held.pop, None), 1))))
                return
            except IndexError:
                if lists:
                    raise
        raise RuntimeError(f"RWLock is not held for {'writing' if self._is_writer else 'reading'}")

    async def _wait(self) -> None:
        """Waits for the lock, queued behind those the native lock let in first."""
        # Each native call is made once and its answer kept although a signal handler raises meanwhile; the
        # handler's exception then undoes what the call did and is raised.
        is_writer = self._is_writer
        while True:
            got: list[None] = []
            registered: list[bool] = []
            try:
                got.extend(map(self._count, filter(None, map(call, self._try))))
                if got:
                    return
                if self._sent and self._reclaim():
                    continue  # a grant stranded on a closed loop came back: perhaps ours to take now
                polled = self._may_poll()
                if polled:
                    self._poll(got)
                    if got:
                        return
                loop = asyncio.get_running_loop()
                fut = _Waiter(loop, is_writer)
                call_into(registered, self._register, loop, fut)
                if registered[0]:
                    got.extend(map(self._count, filter(None, registered)))
                    return
                if not (polled and is_writer and self._spin(fut)):
                    await fut
                got.extend(map(self._count, filter(None, map(fut._claim.pop, (0,), (None,)))))
                self._sent.discard(fut)  # taken, by us or on our behalf: nothing left to give back
                if got:
                    self._waited.set(True)
                    return
            except BaseException:  # a signal handler's, or cancelled, or closed with its loop
                if got:
                    self.release()
                elif registered and registered[0]:  # had, not counted yet
                    run(self._release, give_back=self._give, note=self._note)
                elif registered:  # queued: it leaves the queue, or gives back a grant it has not taken
                    self._spinning.discard(fut)  # if stopped before its own discard
                    self._abandon(fut)
                raise
            # Woken after a release gave the grant back on our behalf (its wake seemed not delivered): the
            # lock went on to others; wait for it again.

    def _may_poll(self) -> bool:
        """Whether trying again for a while (``_poll``) may get the lock without queueing: only where its holder
        runs meanwhile, on its own thread, and gives it back there."""
        if self._sent or _gil_enabled():  # a grant on its way; or the holder waits for our interpreter lock
            return False
        if self._here[1] or (self._is_writer and self._here[0]):  # held on this thread: not given back meanwhile
            return False
        if self._misses >= _MISSES and perf_counter_ns() < self._quiet_until:
            return False
        # A writer queued: free only after its grant's trip, unless it waits for that grant where it is.
        return not self._core.snapshot()[2] or bool(self._spinning)

    def _spin(self, fut: _Waiter) -> bool:
        """For a writer just queued after its tries: waits here, for _SPIN_NS at most, for the readers in the
        lock to leave and the last of them to hand it over; True once that grant has been made (``fut`` noted
        as woken), for the caller to take it as a woken waiter does, without its trip to this loop."""
        clock = perf_counter_ns
        sent, spinning = self._sent, self._spinning
        end = clock() + _SPIN_NS
        try:
            spinning.add(fut)  # readers that come meanwhile try again rather than queue
            while fut not in sent:
                if clock() >= end:
                    return False
                _pause()
        finally:
            spinning.discard(fut)
        self._misses = 0  # the tries came to something after all
        return True

    def _poll(self, got: list[None]) -> None:
        """Tries to take the lock, one try every _PAUSE_NS for _POLL_NS at most, each counted as ``_wait``'s
        tries are: appended to ``got`` (with the count) by the call that gets the hold. Stops at the first that
        gets it; so no try is made after a signal handler's exception either."""
        clock = perf_counter_ns
        count, tries = self._count, self._try
        end = clock() + _POLL_NS
        while True:
            _pause()
            got.extend(map(count, filter(None, map(call, tries))))
            if got or clock() >= end:
                break
        if got:
            self._misses = 0
        else:
            self._misses += 1
            if self._misses >= _MISSES:
                self._quiet_until = clock() + _QUIET_NS

    def _abandon(self, fut: _Waiter) -> None:
        """For a task that stops waiting: queued still, its entry leaves the queue; handed the lock already
        (woken or not), it gives the lock back and whoever that admits is woken. One native call covers both."""
        lists: list[WakeList] = []
        try:
            self._give(fut, lists)
        finally:
            wake_by_loop(lists, self._give, self._note_all)

    def _reclaim(self) -> bool:
        """Gives back, on their waiters' behalf, the grants woken for tasks whose loops are closed: such a loop
        runs neither the wake it accepted nor the task. True if any came back."""
        lists: list[WakeList] = []
        try:
            # Made on every acquire that has to wait while grants are on their way, so the entries are looked at
            # from C, and each loop (waiters share loops) asked once.
            sent = list(self._sent)
            loops = list(map(_loop_of, sent))
            shut = {key for key, loop in dict(zip(map(id, loops), loops)).items() if says_closed(loop)}
            # A claim taken already: only the entry is left to drop.
            for fut in ((f for f, loop in zip(sent, loops) if id(loop) in shut or not f._claim) if shut
                        else filterfalse(_claim_of, sent)):
                self._give(fut, lists)
        finally:
            if lists:
                wake_by_loop(lists, self._give, self._note_all)
        return bool(lists)


def _pause() -> None:
    """Waits _PAUSE_NS between two tries, reading the clock: the thread keeps its core (a sleep would give it up
    for far longer)."""
    end = perf_counter_ns() + _PAUSE_NS
    while perf_counter_ns() < end:
        pass


_loop_of = asyncio.Future.get_loop
_claim_of = attrgetter("_claim")


@coroutine
def _pass_turn() -> Generator[None]:
    """Lets the loop run what is ready once, as ``await asyncio.sleep(0)`` does, without making its coroutine."""
    yield


def _after_fork_in_child() -> None:
    global _signal_thread
    _signal_thread = get_ident()  # the child's main thread
    for hold in list(_plain_holds):
        if hold._plain_on == _signal_thread:
            hold._plain_on = None
            _plain_holds.discard(hold)


os.register_at_fork(after_in_child=_after_fork_in_child)


def _give_back(core: RawAsyncRWMutex, sent: set[_Waiter], fut: _Waiter, lists: list[WakeList]) -> None:
    """Takes ``fut`` out of ``core`` if nobody did yet, appending the wake list of whoever that admits to
    ``lists``; then drops it from ``sent``."""
    # The claim, the native call and the storing of its answer happen in C, with no bytecode between: map
    # calls remove_waiter once if the claim is had (passing it as the loop argument, which the lock never
    # uses), and not at all if not.
    lists.extend(map(core.remove_waiter, iter(partial(fut._claim.pop, 0, None), None), repeat(fut),
                     repeat(fut.is_writer)))
    sent.discard(fut)
