"""RWLock shared by tasks on several event loops, each on its own thread: overlap, exclusion, writer
preference, and cancellation at every point leaving the lock free."""

import asyncio
import dis
import gc
import os
import random
import sys
import threading
import time
import types

import pytest

from conftest import HANG, SANITIZED, LoopThread, run_python
from quillmesh._loops import first_waker_for
from quillmesh._wake_policy import WAKE_ATTEMPTS
from quillmesh import rwlock as rwlock_module
from quillmesh._wake import says_closed
from quillmesh.rwlock import RWLock, _Hold

FREE = (0, False, 0)


def hold_now(acquire):
    """Takes a free lock from this thread, through the lock's own acquire, which gets it without waiting."""
    with pytest.raises(StopIteration):
        acquire().send(None)


def wait_for(predicate, what="condition"):
    """Polls `predicate` (a cheap state check) from the test's thread until it holds."""
    deadline = time.monotonic() + HANG
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.001)


@pytest.mark.threads
def test_readers_on_different_loops_overlap(loop_threads):
    loops = loop_threads(4)
    lock = RWLock()
    inside = threading.Barrier(len(loops), timeout=HANG)  # passes only if every reader is inside at once

    async def reader():
        async with lock.read():
            inside.wait()  # blocks this loop only

    for f in [lt.submit(reader()) for lt in loops]:
        f.result(HANG)
    assert lock.snapshot() == FREE


def test_writer_excludes_everyone(loop_threads):
    loops = loop_threads(4)
    lock = RWLock()
    guard = threading.Lock()
    state = {"readers": 0, "writers": 0, "writes": 0}
    errors = []
    per_loop = 40 if SANITIZED else 150

    async def task(i):
        writer = i % 3 == 0
        async with (lock.write() if writer else lock.read()):
            with guard:
                state["writers" if writer else "readers"] += 1
                if state["writers"] > 1 or (state["writers"] and state["readers"]):
                    errors.append(dict(state))
            await asyncio.sleep(0)  # let others try while this one holds
            with guard:
                state["writers" if writer else "readers"] -= 1
                state["writes"] += writer

    async def many():
        await asyncio.gather(*(task(i) for i in range(per_loop)))

    for f in [lt.submit(many()) for lt in loops]:
        f.result(HANG)
    assert not errors
    assert state["writes"] == len(loops) * len(range(0, per_loop, 3))
    assert lock.snapshot() == FREE


def test_queued_writer_holds_back_new_readers(loop_threads):
    a, b, c = loop_threads(3)
    lock = RWLock()
    order = []
    r1_in, release_r1 = threading.Event(), threading.Event()

    async def first_reader():
        async with lock.read():
            r1_in.set()
            await asyncio.to_thread(release_r1.wait, HANG)

    async def enter(kind):
        async with (lock.write() if kind == "W" else lock.read()):
            order.append(kind)

    r1 = a.submit(first_reader())
    assert r1_in.wait(HANG)
    w = start(b, enter("W"))
    assert lock.snapshot() == (1, False, 1)
    r2 = start(c, enter("R2"))
    assert not r2.done() and lock.snapshot() == (1, False, 1)  # queued behind the writer, not let in
    release_r1.set()
    r1.result(HANG)
    for t in (w, r2):
        wait_for(t.done, "the writer and the late reader")
    assert order == ["W", "R2"]
    assert lock.snapshot() == FREE


class Gate:
    """Blocks a loop's thread inside a callback until opened, so that wakes queue up behind it; `then` runs on
    that thread as the gate opens, ahead of them."""

    def __init__(self, lt: LoopThread, then=None):
        self.closed, self.opened, self.then = threading.Event(), threading.Event(), then
        lt.loop.call_soon_threadsafe(self._block)
        assert self.closed.wait(HANG)

    def _block(self):
        self.closed.set()
        assert self.opened.wait(HANG)
        if self.then is not None:
            self.then()

    def open(self):
        self.opened.set()


def start(lt: LoopThread, coro):
    """Starts `coro` as a task on `lt` and returns it once its first step has run (so it has queued)."""

    async def starter():
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        return task

    return lt.run(starter())


WHEN = ["queued", "granted-before-wake", "woken-before-resume", "holding"]


@pytest.mark.parametrize("victim", ["write", "read"])
@pytest.mark.parametrize("when", WHEN)
def test_cancellation_at_every_point_passes_the_lock_on(loop_threads, when, victim):
    """A writer holds on loop A; the victim queues on loop B, another waiter of the same kind behind it on loop
    C, and once the holder has let go a writer of the other kind comes along on C. The victim is cancelled at
    `when`; everybody else still gets the lock, and it ends free."""
    a, b, c = loop_threads(3)
    lock = RWLock()
    holder_in, release_holder, victim_in = threading.Event(), threading.Event(), threading.Event()
    got = []

    async def holder():
        async with lock.write():
            holder_in.set()
            await asyncio.to_thread(release_holder.wait, HANG)

    async def victim_task():
        async with (lock.write() if victim == "write" else lock.read()):
            got.append("victim")
            victim_in.set()
            await asyncio.Event().wait()  # holds until cancelled

    async def other(kind):
        async with (lock.write() if kind == "write" else lock.read()):
            got.append(kind)

    def cancel_victim():
        vt.cancel()

    h = a.submit(holder())
    assert holder_in.wait(HANG)
    vt = start(b, victim_task())
    second = start(c, other(victim))
    assert lock.snapshot() == (0, True, 2 if victim == "write" else 0)

    if when == "queued":
        b.loop.call_soon_threadsafe(cancel_victim)
        wait_for(vt.done, "the victim to end")
        release_holder.set()
    elif when == "holding":
        release_holder.set()
        assert victim_in.wait(HANG)
        b.loop.call_soon_threadsafe(cancel_victim)
    else:
        # Loop B is held up, so the victim's wake waits behind the gate. Cancelled inside the gate, the task
        # cancels its future before the wake runs; cancelled after the wake, its future already has a result
        # but the task has not resumed.
        gate = Gate(b, then=cancel_victim if when == "granted-before-wake" else None)
        release_holder.set()
        h.result(HANG)
        readers, has_writer, _ = lock.snapshot()
        assert has_writer if victim == "write" else readers >= 1  # granted to the victim, not yet woken
        assert not victim_in.is_set()
        if when == "woken-before-resume":
            # Queued behind the wake on the waker that makes it: runs in the same flush, right after the wake,
            # before the task's next step (which the wake puts first in the loop's queue).
            first_waker_for(b.loop).call_soon_threadsafe(cancel_victim)
        gate.open()
    late = start(c, other("read" if victim == "write" else "write"))

    h.result(HANG)
    for t in (vt, second, late):
        wait_for(t.done, "every task to end")
    assert vt.cancelled()
    assert second.exception() is None and late.exception() is None
    assert sorted(got) == sorted(["read", "write"] + (["victim"] if when == "holding" else []))
    assert lock.snapshot() == FREE


def test_many_tasks_cancelled_at_random_points(loop_threads):
    """Tasks on four loops take the lock both ways while random ones are cancelled at random moments: nobody
    ever holds it against another, nobody waits forever, and it ends free."""
    loops = loop_threads(4)
    lock = RWLock()
    guard = threading.Lock()
    state = {"readers": 0, "writers": 0}
    errors = []
    per_loop = 40 if SANITIZED else 200

    async def task(writer):
        async with (lock.write() if writer else lock.read()):
            with guard:
                state["writers" if writer else "readers"] += 1
                if state["writers"] > 1 or (state["writers"] and state["readers"]):
                    errors.append(dict(state))
            try:
                await asyncio.sleep(random.random() * 0.001)
            finally:
                with guard:
                    state["writers" if writer else "readers"] -= 1

    async def many(seed):
        rng = random.Random(seed)
        loop = asyncio.get_running_loop()
        tasks = []
        for _ in range(per_loop):
            t = asyncio.ensure_future(task(rng.random() < 0.3))
            if rng.random() < 0.3:
                loop.call_later(rng.random() * 0.002, t.cancel)
            tasks.append(t)
            if rng.random() < 0.5:
                await asyncio.sleep(0)
        results = await asyncio.gather(*tasks, return_exceptions=True)
        return sum(isinstance(r, asyncio.CancelledError) for r in results)

    futures = [lt.submit(many(i)) for i, lt in enumerate(loops)]
    cancelled = sum(f.result(HANG) for f in futures)
    assert not errors
    assert cancelled > 0
    assert lock.snapshot() == FREE


@pytest.mark.refcount_exempt(reason="the task destroyed pending with its closed loop leaves asyncio and its logging "
                                   "a reference or more per run; the lock's core is flat under the same steps")
def test_grant_to_a_closed_loop_is_passed_on(loop_threads):
    """A writer waits on a loop that is then closed: the grant that reaches it is given back on its behalf, and
    the reader queued behind it gets the lock."""
    a, c = loop_threads(2)
    gone = LoopThread("closed")
    lock = RWLock()
    holder_in, release_holder = threading.Event(), threading.Event()

    async def holder():
        async with lock.write():
            holder_in.set()
            await asyncio.to_thread(release_holder.wait, HANG)

    async def reader():
        async with lock.read():
            return "read"

    closed = []

    async def orphan_writer():
        try:
            await lock.acquire_write()
        finally:
            closed.append(True)

    h = a.submit(holder())
    assert holder_in.wait(HANG)
    orphan = start(gone, orphan_writer())
    r = start(c, reader())
    assert lock.snapshot() == (0, True, 1)
    gone.close()  # the orphan can never run again
    release_holder.set()
    h.result(HANG)
    wait_for(r.done, "the reader")
    assert r.result() == "read"
    assert lock.snapshot() == FREE
    # Once collected, the orphan's coroutine is closed; leaving its wait, it must not give the lock back a
    # second time, which would now release somebody else's hold.
    hold_now(lock.acquire_write)
    del orphan
    gc.collect()
    assert closed == [True]
    assert lock.snapshot() == (0, True, 0)


def stop_only(lt: LoopThread) -> None:
    """Stops `lt`'s loop and joins its thread, leaving the loop open: what it accepts now waits in its queue."""
    lt.loop.call_soon_threadsafe(lt.loop.stop)
    lt._thread.join(HANG)
    assert not lt._thread.is_alive()


@pytest.mark.refcount_exempt(reason="the tasks destroyed pending with their closed loop leave asyncio and its "
                                   "logging a reference or more per run; the lock's core is flat under the same steps")
@pytest.mark.parametrize("closed", ["after-the-grant", "before-the-grant"])
@pytest.mark.parametrize("held, waiting, taker", [
    ("write", ["read"], "write"),
    ("write", ["read"] * 3, "write"),
    ("write", ["write"], "read"),
    ("write", ["write"], "write"),
    ("read", ["write"], "read"),
    ("read", ["write"], "write"),
    ("write", ["write", "read", "read"], "write"),  # the writer's grant, then (given back) the readers'
])
def test_a_grant_to_a_loop_closed_by_hand_comes_back(loop_threads, closed, held, waiting, taker):
    """Waiters on a loop that is stopped, handed the lock, and then closed without running again (the way tests
    and benchmarks close loops): the grant, accepted into the loop's queue, would never reach its task. It
    comes back, at the latest on the next acquire on another loop, which then gets the lock; so does a grant
    whose wake the closed loop refuses."""
    (live,) = loop_threads(1)
    gone = LoopThread("closed")
    lock = RWLock()
    hold_now(lock.acquire_write if held == "write" else lock.acquire_read)
    orphans = [start(gone, (write_once if kind == "write" else read_once)(lock)) for kind in waiting]
    stop_only(gone)
    if closed == "before-the-grant":
        gone.loop.close()  # the wake is refused
    (lock.release_write if held == "write" else lock.release_read)()
    gone.loop.close()  # after the grant: closing drops the wake it accepted, and its task never runs
    assert live.run((write_once if taker == "write" else read_once)(lock)) in ("wrote", "read")
    assert lock.snapshot() == FREE
    # Once collected, each orphan's coroutine is closed; leaving its wait, it must not give the lock back a
    # second time, which would now release somebody else's hold.
    hold_now(lock.acquire_write)
    del orphans
    gc.collect()
    assert lock.snapshot() == (0, True, 0)
    lock.release_write()
    assert lock.snapshot() == FREE


@pytest.mark.refcount_exempt(reason="the task destroyed pending with its closed loop leaves asyncio and its logging "
                                   "a reference or more per run")
def test_a_task_waiting_behind_a_stranded_grant_gets_the_lock_on_the_next_acquire(loop_threads):
    """A writer on a live loop queues behind a reader's grant whose loop is closed by hand only afterwards: the
    next acquire, on another loop, gives the grant back, which admits the writer, then the acquirer itself."""
    first, second = loop_threads(2)
    gone = LoopThread("closed")
    lock = RWLock()
    hold_now(lock.acquire_write)
    orphan = start(gone, read_once(lock))
    stop_only(gone)
    lock.release_write()  # the grant waits in the stopped loop's queue
    writer = start(first, write_once(lock))  # finds the loop open: queues behind the grant
    assert lock.snapshot() == (1, False, 1)
    gone.loop.close()
    assert not writer.done()
    assert second.run(read_once(lock)) == "read"
    wait_for(writer.done, "the writer")
    assert writer.result() == "wrote"
    assert lock.snapshot() == FREE
    del orphan


class Ticker:
    """Counts the iterations of a loop: a callback that schedules itself again each time it runs."""

    def __init__(self, lt: LoopThread):
        self.loop, self.count, self._on = lt.loop, 0, True
        self.loop.call_soon_threadsafe(self._tick)

    def _tick(self):
        self.count += 1
        if self._on:
            self.loop.call_soon(self._tick)

    def stop(self):
        self._on = False


@pytest.mark.parametrize("kind", ["read", "write"])
def test_a_grant_reaches_its_tasks_in_the_loop_iteration_under_way(loop_threads, kind):
    """Released on another thread while the waiters' loop is busy, the lock reaches its tasks in that very
    iteration, in the order they queued: a grant holds everybody else out until its task runs, so it must not
    wait at the back of the loop's queue (twice: for the wake, then for the task's step)."""
    lt, other = loop_threads(2)
    lock = RWLock()
    hold_now(lock.acquire_write)
    resumed = []
    ticker = Ticker(lt)

    async def waiter(i):
        async with (lock.read() if kind == "read" else lock.write()):
            resumed.append((i, ticker.count))

    n = 3 if kind == "read" else 1
    tasks = [start(lt, waiter(i)) for i in range(n)]
    behind = start(other, read_once(lock))  # waits as well, on a loop of its own: plain and quiet
    at_gate = []
    gate = Gate(lt, then=lambda: at_gate.append(ticker.count))
    lock.release_write()  # the grants' wakes queue up behind the gate
    gate.open()
    for t in tasks:
        wait_for(t.done, "the waiters")
    ticker.stop()
    assert resumed == [(i, at_gate[0]) for i in range(n)]
    wait_for(behind.done, "the reader on the other loop")
    assert lock.snapshot() == FREE


def test_a_grant_on_the_releasers_own_loop_reaches_its_task_before_the_callbacks_queued_earlier(loop_threads):
    """A writer that lets go on the waiting readers' own loop: they run right after the writer's step, ahead of a
    callback that was queued before the release."""
    lt, = loop_threads(1)
    lock = RWLock()
    order = []

    async def writer(readers_queued):
        async with lock.write():
            await readers_queued
            asyncio.get_running_loop().call_soon(order.append, "queued before the release")
        order.append("released")

    async def reader(i):
        async with lock.read():
            order.append(i)

    async def scene():
        readers_queued = asyncio.get_running_loop().create_future()
        w = asyncio.ensure_future(writer(readers_queued))
        await asyncio.sleep(0)
        readers = [asyncio.ensure_future(reader(i)) for i in range(3)]
        await asyncio.sleep(0)
        assert lock.snapshot() == (0, True, 0)
        readers_queued.set_result(None)
        await asyncio.gather(w, *readers)
        await asyncio.sleep(0)

    lt.run(scene())
    assert order == ["released", 0, 1, 2, "queued before the release"]
    assert lock.snapshot() == FREE


class OwnLoop(asyncio.SelectorEventLoop):
    """A loop that schedules in its own way: the waker must not reach into its queue."""

    def call_soon_threadsafe(self, *args, **kwargs):
        return super().call_soon_threadsafe(*args, **kwargs)


@pytest.mark.parametrize("make", [OwnLoop, asyncio.new_event_loop], ids=["own loop", "asyncio's"])
def test_grants_reach_tasks_on_any_loop(make):
    loop = make()
    ready = loop._ready
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        lock = RWLock()
        hold_now(lock.acquire_write)
        readers = [asyncio.run_coroutine_threadsafe(read_once(lock), loop) for _ in range(3)]
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop).result(HANG)  # its step runs after theirs: queued
        lock.release_write()
        assert [r.result(HANG) for r in readers] == ["read"] * 3
        assert lock.snapshot() == FREE
        assert (first_waker_for(loop)._ready is ready) == (make is not OwnLoop)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(HANG)
        loop.close()


@pytest.fixture
def signal_in_wake():
    """Arms a loop so that its next call_soon_threadsafe raises a signal first, whose handler raises `raised`: a
    signal that fires in the middle of a hand-off, in the thread that is handing the lock on (the main one)."""
    import signal

    previous = signal.getsignal(signal.SIGUSR1)

    def arm(loop, raised):
        def handler(signum, frame):
            raise raised("from the signal handler")

        signal.signal(signal.SIGUSR1, handler)
        real = loop.call_soon_threadsafe
        fired = []

        def tripping(*args, **kwargs):
            if not fired:
                fired.append(True)
                signal.raise_signal(signal.SIGUSR1)  # the handler's exception is raised right here
            return real(*args, **kwargs)

        loop.call_soon_threadsafe = tripping
        return fired

    yield arm
    signal.signal(signal.SIGUSR1, previous)


SIGNAL_ERRORS = [KeyboardInterrupt, RuntimeError, ValueError]


async def read_once(lock):
    async with lock.read():
        return "read"


async def write_once(lock):
    async with lock.write():
        return "wrote"


@pytest.mark.parametrize("raised", SIGNAL_ERRORS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("handed_to", ["readers", "writers"])
def test_a_signal_during_a_hand_off_strands_nobody_and_is_raised(loop_threads, signal_in_wake, raised, handed_to):
    assert threading.current_thread() is threading.main_thread()
    loops = loop_threads(3)
    lock = RWLock()
    hold_now(lock.acquire_write)  # held by this thread, which hands the lock on below

    waiter = read_once if handed_to == "readers" else write_once
    tasks = [start(loops[i % 3], waiter(lock)) for i in range(6)]
    # All readers are handed the lock by this release, the middle ones on loop 1; of the writers only the
    # first, on loop 0 (the others by the writers before them, on their own threads).
    fired = signal_in_wake(loops[1 if handed_to == "readers" else 0].loop, raised)
    with pytest.raises(raised, match="from the signal handler"):
        lock.release_write()
    assert fired == [True]
    for t in tasks:
        wait_for(t.done, "every waiter")
    assert [t.result() for t in tasks] == [t.result() for t in tasks[:1]] * 6
    assert lock.snapshot() == FREE


def test_a_loop_whose_wakes_always_fail_gets_its_grant_given_back(loop_threads):
    """A loop whose call_soon_threadsafe raises every time can never run its waiter: the grant is given back on
    the waiter's behalf and passes on, and the loop's error is not the releaser's."""
    broken, live = loop_threads(2)
    lock = RWLock()
    hold_now(lock.acquire_write)

    stuck = start(broken, write_once(lock))
    r = start(live, read_once(lock))
    real = broken.loop.call_soon_threadsafe

    def refuse(*args, **kwargs):
        raise ValueError("this loop takes no calls")

    broken.loop.call_soon_threadsafe = refuse
    try:
        lock.release_write()  # nothing raised
        wait_for(r.done, "the reader behind the stranded writer")
        assert r.result() == "read"
        assert lock.snapshot() == FREE
    finally:
        broken.loop.call_soon_threadsafe = real
    real(stuck.cancel)
    wait_for(stuck.done, "the stranded writer's cancellation")
    assert lock.snapshot() == FREE  # its wait ended without giving the lock back a second time


def test_a_grant_given_back_after_its_wake_went_through_does_not_reach_its_task_too(loop_threads):
    """Every attempt of a writer's wake takes effect and then raises (a signal handler's exception, each
    time): after WAKE_ATTEMPTS attempts the wake is given up and the grant given back, so the reader queued
    behind gets the lock. The writer, woken after all by a completion that went through, must not hold it too:
    it waits again, and gets the lock in turn."""
    stuck, live = loop_threads(2)
    lock = RWLock()
    hold_now(lock.acquire_write)
    holders, overlaps = [], []
    guard = threading.Lock()

    async def hold(kind, until=None):
        async with (lock.write() if kind == "writer" else lock.read()):
            with guard:
                holders.append(kind)
                if len(holders) > 1:
                    overlaps.append(list(holders))
            if until is not None:
                await asyncio.to_thread(until.wait, HANG)
            with guard:
                holders.remove(kind)
        return kind

    writer = start(stuck, hold("writer"))
    let_the_reader_go = threading.Event()
    reader = start(live, hold("reader", let_the_reader_go))
    assert lock.snapshot() == (0, True, 1)
    # The writer's loop runs nothing until the release has given up its wake.
    held, gate = threading.Event(), threading.Event()
    stuck.loop.call_soon_threadsafe(lambda: (held.set(), gate.wait(HANG)))
    assert held.wait(HANG)
    real, attempts = stuck.loop.call_soon_threadsafe, []

    def takes_effect_then_raises(*args):
        handle = real(*args)
        if len(attempts) < WAKE_ATTEMPTS:
            attempts.append(args)
            raise KeyboardInterrupt
        return handle

    stuck.loop.call_soon_threadsafe = takes_effect_then_raises  # before its waker is made, which takes it
    try:
        with pytest.raises(KeyboardInterrupt):
            lock.release_write()
        assert len(attempts) == WAKE_ATTEMPTS
        wait_for(lambda: holders == ["reader"], "the reader, to whom the grant passed on")
        gate.set()
        wait_for(lambda: overlaps or lock.snapshot() == (1, False, 1), "the woken writer to wait again")
        assert not overlaps
        let_the_reader_go.set()
        wait_for(lambda: writer.done() and reader.done(), "both")
        assert (writer.result(), reader.result(), overlaps) == ("writer", "reader", [])
        assert lock.snapshot() == FREE
    finally:
        gate.set()
        let_the_reader_go.set()
        del stuck.loop.call_soon_threadsafe


# ---- releases nobody holds ----------------------------------------------------------------------------------


@pytest.mark.parametrize("held, waiting, extra", [
    ("write", "write", "write"),  # the next writer was handed the lock, not yet running: two writers inside
    ("write", "read", "write"),  # the readers were handed it: a second release would hand it on again
    ("read", "write", "read"),
    ("write", "write", "read"),  # the other kind: the next writer's grant would go to yet another
    ("write", None, "read"),
    ("read", None, "write"),
    (None, None, "read"),
    (None, None, "write"),
])
def test_a_release_nobody_holds_is_refused_and_changes_nothing(loop_threads, held, waiting, extra):
    """`held` is taken on loop A and given back; a waiter of kind `waiting` on loop B, kept from running by a
    gate, has been handed the lock meanwhile; then a release of kind `extra` nobody holds raises RuntimeError
    and leaves the lock as it was; the waiter then gets in alone and the lock ends free."""
    a, b = loop_threads(2)
    lock = RWLock()
    order = []

    async def enter(kind):
        async with getattr(lock, kind)():
            order.append((kind, lock.snapshot()))

    if held:
        a.run(getattr(lock, f"acquire_{held}")())
    waiter = start(b, enter(waiting)) if waiting else None
    gate = Gate(b)
    if held:
        getattr(lock, f"release_{held}")()
    before = lock.snapshot()
    try:
        with pytest.raises(RuntimeError, match=f"not held for {extra.rstrip('e')}ing"):
            getattr(lock, f"release_{extra}")()
        assert lock.snapshot() == before
    finally:
        gate.open()
    if waiter:
        wait_for(waiter.done, "the waiter")
        waiter.result()
        assert order == [(waiting, (0, True, 0) if waiting == "write" else (1, False, 0))]
    assert lock.snapshot() == FREE


def _lines_of(*functions):
    """(code, line) of every line of the functions among ``functions``."""
    codes = [f.__code__ for f in functions if hasattr(f, "__code__")]
    return [(c, line) for c in codes for line in sorted({ln for _, ln in dis.findlinestarts(c) if ln is not None})]


def interrupting_at(code, line, fired, users):
    """A trace function that raises KeyboardInterrupt once (noting it in `fired`), as a signal handler would,
    at `line` of `code` when run by one of the tasks in `users`."""

    def trace(frame, event, arg):
        if (event == "line" and frame.f_code is code and frame.f_lineno == line and not fired
                and asyncio.current_task() in users):
            fired.append(1)
            raise KeyboardInterrupt
        return trace

    return trace


ACQUIRE_AND_RELEASE_LINES = _lines_of(
    *(f for name, f in vars(RWLock).items() if "acquire" in name or "release" in name), *vars(_Hold).values())


def made_on_another_thread(make):
    """``make()``, called on a thread of its own."""
    out = []
    t = threading.Thread(target=lambda: out.append(make()))
    t.start()
    t.join(HANG)
    return out[0]


@pytest.mark.parametrize("kind", ["read", "write"])
@pytest.mark.parametrize("waits", [False, True], ids=["at once", "after a wait"])
@pytest.mark.parametrize("elsewhere", [False, True], ids=["its own hold", "a hold made on another thread"])
def test_ctrl_c_at_any_line_of_acquire_or_release_keeps_the_count_of_holds_true(kind, waits, elsewhere):
    """KeyboardInterrupt raised (by a trace function, as a signal handler would) at each line of an acquire
    and a release in turn, on one loop: after it, the lock is held exactly if the task's acquire returned and
    its release was not made, a release of it goes through once and a second is refused, and it ends free.
    The same with a hold that another thread made and handed over: here, where signals are handled, it
    takes as much care as one of this thread's own."""
    reached = set()
    for code, line in ACQUIRE_AND_RELEASE_LINES:
        lock = RWLock()
        fired = []
        users = []  # the task interrupted: the scenario's own calls are not
        trace = interrupting_at(code, line, fired, users)

        theirs = made_on_another_thread(getattr(lock, kind)) if elsewhere else None

        async def user():
            hold = theirs or getattr(lock, kind)()
            async with hold:
                await asyncio.sleep(0)

        async def scenario():
            if waits:
                await lock.acquire_write()  # the user waits behind this one until it lets go
            task = asyncio.ensure_future(user())
            users.append(task)
            await asyncio.sleep(0)
            if waits:
                lock.release_write()
            try:
                await task
            except KeyboardInterrupt:
                pass

        loop = asyncio.new_event_loop()
        sys.settrace(trace)
        try:
            try:
                loop.run_until_complete(scenario())
            except KeyboardInterrupt:  # out of the task, and so out of the loop
                pass
        finally:
            sys.settrace(None)
        try:
            loop.run_until_complete(asyncio.sleep(0.01))  # what the interrupted iteration left queued
            readers, has_writer, pending = lock.snapshot()
            assert (readers, has_writer, pending) == (sum(map(len, lock._counts[False])), any(lock._counts[True]), 0), (code, line)
            if readers or has_writer:  # the release was interrupted before it was made: it is made now
                getattr(lock, f"release_{kind}")()
            with pytest.raises(RuntimeError):
                getattr(lock, f"release_{kind}")()
            assert lock.snapshot() == FREE, (code.co_name, line)
        finally:
            loop.close()
        if fired:
            reached.add((code, line))
    assert len(reached) >= 10  # (most others handle interruptions, or run on another path)


def strand_a_reader_grant(lock):
    """Hands `lock` to a reader on a loop that is stopped at that moment and then closed: the grant never
    reaches its task."""
    hold_now(lock.acquire_write)
    gone = asyncio.new_event_loop()

    async def starter():
        task = asyncio.ensure_future(read_once(lock))
        await asyncio.sleep(0)
        return task

    orphan = gone.run_until_complete(starter())  # the loop stops with the reader queued
    lock.release_write()  # accepted by the stopped loop
    gone.close()
    return orphan


def write_interrupted_at(loop, lock, code, line):
    """Runs a writer of `lock` on `loop`, KeyboardInterrupt raised in it (by a trace function, as a signal handler
    would) at `line` of `code`; whether it was raised there (the writer then stopped, else it wrote)."""
    fired = []
    users = []

    async def user():
        users.append(asyncio.current_task())
        try:
            return await write_once(lock)
        except KeyboardInterrupt:
            return "interrupted"

    sys.settrace(interrupting_at(code, line, fired, users))
    try:
        first = loop.run_until_complete(asyncio.wait_for(user(), HANG))
    finally:
        sys.settrace(None)
    assert first == ("interrupted" if fired else "wrote"), (code.co_name, line)
    return bool(fired)


RECLAIM_LINES = _lines_of(_Hold._wait, _Hold._reclaim, rwlock_module._give_back, says_closed)


@pytest.mark.refcount_exempt(reason="the tasks destroyed pending with their closed loops leave asyncio and its "
                                   "logging a reference or more per run")
def test_ctrl_c_at_any_line_of_taking_back_a_stranded_grant_loses_nothing():
    """KeyboardInterrupt raised (by a trace function, as a signal handler would) at each line of the wait that
    takes back a grant stranded on a closed loop: the grant is given back once, by that wait or the next
    acquire, which gets the lock, and the lock ends free."""
    reached = set()
    for code, line in RECLAIM_LINES:
        lock = RWLock()
        orphan = strand_a_reader_grant(lock)
        loop = asyncio.new_event_loop()
        try:
            fired = write_interrupted_at(loop, lock, code, line)
            if any(lock._counts[True]):  # interrupted as its acquire returned: held, and counted, by the user
                lock.release_write()
            assert loop.run_until_complete(asyncio.wait_for(write_once(lock), HANG)) == "wrote", (code.co_name, line)
            assert lock.snapshot() == FREE, (code.co_name, line)
            # Nothing left to give back: an entry whose claim is taken stays only if interrupted before it was
            # dropped, and the next wait drops it.
            assert not any(fut._claim for fut in lock._sent), (code.co_name, line)
        finally:
            loop.close()
        del orphan
        gc.collect()  # its coroutine closed now, not under the next round's trace
        if fired:
            reached.add((code, line))
    assert len(reached) >= 10


@pytest.mark.parametrize("holder", ["write", "read"])
def test_tasks_admitted_together_on_one_loop_all_give_back_before_any_goes_on(loop_threads, holder):
    """Readers queued on one loop (behind a writer that holds, or behind one that waits while a reader holds)
    are admitted by one hand-off, their wakes queued behind a gate; each grant counts as held until its task
    gives it back, so each task, leaving its block, lets the others give theirs back before it goes on: the
    first to go on finds the lock free, not held by the ones still to run."""
    a, b = loop_threads(2)
    lock = RWLock()
    seen = []

    async def reader():
        async with lock.read():
            pass
        seen.append(lock.snapshot())

    async def writer_then_readers():
        tasks = [asyncio.ensure_future(reader()) for _ in range(3)]
        await asyncio.sleep(0)  # all three queued
        return tasks

    if holder == "write":
        a.run(lock.acquire_write())
    else:  # a reader holds and a writer waits, so that the readers queue behind the writer
        a.run(lock.acquire_read())
        w = start(a, write_once(lock))
    tasks = b.run(writer_then_readers())
    gate = Gate(b)
    try:
        (lock.release_write if holder == "write" else lock.release_read)()
        wait_for(lambda: lock.snapshot() == (3, False, 0), "the hand-off to the readers")
    finally:
        gate.open()
    for t in tasks:
        wait_for(t.done, "the readers")
    if holder == "read":
        assert w.result() == "wrote"
    assert seen == [FREE] * 3


def test_a_lock_used_on_several_threads_is_referred_to_by_none_of_its_holds(loop_threads):
    """Each thread's holds live in the lock's thread-local storage; none refers back to the lock, so a lock
    that is dropped is freed at once, not left in a cycle for the collector."""
    a, b = loop_threads(2)
    lock = RWLock()
    for lt in (a, b):
        lt.run(read_once(lock))
        lt.run(write_once(lock))
    hold_now(lock.acquire_read)
    lock.release_read()
    assert [r for r in gc.get_referrers(lock) if not isinstance(r, types.FrameType)] == []


class Refusing:
    """Stands in for a hold's count or native call: raises MemoryError `times` times, then does the real thing."""

    def __init__(self, real, times=1):
        self.real, self.times = real, times

    def __call__(self, *args):
        if self.times:
            self.times -= 1
            raise MemoryError("no memory")
        return self.real(*args)


@pytest.mark.parametrize("kind", ["read", "write"])
def test_off_the_main_thread_a_hold_whose_count_cannot_be_kept_is_given_back(loop_threads, kind):
    """On a loop thread (no signal handler runs there) a hold takes the plain calls: one whose count cannot be
    added goes back to the lock, and one whose give-back fails keeps its count, to be given back later."""
    lt, = loop_threads(1)
    lock = RWLock()

    async def own_hold():
        return getattr(lock, kind)()

    hold = lt.run(own_hold())  # the loop thread's

    async def enter():
        async with hold:
            pass

    hold._count = Refusing(hold._count)
    with pytest.raises(MemoryError):
        lt.run(enter())
    assert lock.snapshot() == FREE

    async def give_back_twice():
        await hold.__aenter__()
        hold._release = Refusing(hold._release)
        with pytest.raises(MemoryError):
            hold.release()
        assert lock.snapshot() == ((1, False, 0) if kind == "read" else (0, True, 0))  # still held, and counted
        hold.release()
        with pytest.raises(RuntimeError):
            hold.release()

    lt.run(give_back_twice())
    assert lock.snapshot() == FREE


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_in_a_child_forked_from_a_loop_thread_ctrl_c_at_any_line_of_an_acquire_keeps_the_count_true():
    """After a fork from a thread other than the main one, that thread is the child's main thread, where signal
    handlers run: its holds, made before the fork, keep their counts true under Ctrl-C at any line again."""
    out = run_python("""
        import asyncio, dis, os, sys, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
        from quillmesh.rwlock import RWLock, _Hold

        lock = RWLock()
        lines = sorted({ln for _, ln in dis.findlinestarts(_Hold.__aenter__.__code__) if ln is not None})

        def child():
            wrong = []
            for line in lines:
                fired = []

                def trace(frame, event, arg):
                    if event == "line" and frame.f_code is _Hold.__aenter__.__code__ and frame.f_lineno == line \\
                            and not fired:
                        fired.append(1)
                        raise KeyboardInterrupt
                    return trace

                async def enter():
                    await lock.read().__aenter__()

                sys.settrace(trace)
                try:
                    asyncio.run(enter())
                except KeyboardInterrupt:
                    pass
                finally:
                    sys.settrace(None)
                held = lock.snapshot()[0]
                if held != len(lock.read()._held):
                    wrong.append(line)
                for _ in range(held):
                    lock.release_read()
            return wrong

        def on_thread():
            asyncio.run(asyncio.sleep(0, lock.read()))  # this thread's holds, made before the fork
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = 0 if child() == [] else 3
                finally:
                    os._exit(code)
            print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

        t = threading.Thread(target=on_thread)
        t.start()
        t.join()
    """)
    assert out.strip() == "0"


# ---- trying again before queueing ----
#
# The tries are made only without the interpreter lock; each test here turns them on (``_gil_enabled``) so that
# both builds run them, and none depends on a try's getting the lock in time.


@pytest.fixture
def polls(monkeypatch):
    """Turns the tries on and lists (thread, is_writer) for each acquire that made them."""
    made = []
    plain = _Hold._poll

    def spy(self, got):
        made.append((threading.get_ident(), self._is_writer))
        plain(self, got)

    monkeypatch.setattr(_Hold, "_poll", spy)
    monkeypatch.setattr(rwlock_module, "_gil_enabled", lambda: False)
    return made


def holding(lt: LoopThread, lock, kind):
    """A task on `lt` that takes `lock` (``kind``) and holds it until the event returned is set."""
    let_go = threading.Event()

    async def holder():
        async with getattr(lock, kind)():
            await asyncio.to_thread(let_go.wait, HANG)
        return kind

    task = start(lt, holder())
    wait_for(lambda: lock.snapshot()[0 if kind == "read" else 1], "the holder")
    return task, let_go


@pytest.mark.parametrize("held, there, comes, tries", [
    ("write", "on another loop", "read", True),
    ("read", "on another loop", "write", True),
    ("write", "on this loop", "read", False),  # the holder cannot run while this thread tries
    ("read", "on this loop", "write", False),
    ("read", "a writer queued", "read", False),  # free only after the queued writer's grant travels
    ("write", "a grant on its way", "write", False),  # held until that grant's task runs and gives it back
    ("write", "with the interpreter lock", "read", False),
])
def test_an_acquire_tries_again_only_where_the_holder_can_give_back_meanwhile(loop_threads, polls, monkeypatch,
                                                                               held, there, comes, tries):
    a, b, c = loop_threads(3)
    lock = RWLock()
    here = a if there == "on this loop" else b
    holder, let_go = holding(a, lock, held)
    others = []  # tasks to see done at the end
    if there == "a writer queued":
        others.append(start(c, write_once(lock)))
        wait_for(lambda: lock.snapshot()[2] == 1, "the queued writer")
    gate = None
    if there == "a grant on its way":
        others.append(start(c, read_once(lock)))  # queued behind the writer; handed the lock, blocked behind a gate
        wait_for(lambda: lock.snapshot() == (0, True, 0) and not others[0].done(), "the queued reader")
        gate = Gate(c)
        let_go.set()
        wait_for(lambda: lock.snapshot() == (1, False, 0), "the hand-off to the reader")
    if there == "with the interpreter lock":
        monkeypatch.setattr(rwlock_module, "_gil_enabled", lambda: True)
    del polls[:]
    comer = start(here, (read_once if comes == "read" else write_once)(lock))  # tried and queued: one step
    assert not comer.done()
    assert polls == ([(here._thread.ident, comes == "write")] if tries else [])
    if gate is not None:
        gate.open()
    let_go.set()
    for t in [holder, comer, *others]:
        wait_for(t.done, "every task")
        t.result()
    assert lock.snapshot() == FREE


def test_after_a_few_tries_that_came_to_nothing_a_thread_queues_at_once_for_a_while(loop_threads, polls,
                                                                                      monkeypatch):
    monkeypatch.setattr(rwlock_module, "_QUIET_NS", 10**15)  # the while outlasts any slow machine
    a, b = loop_threads(2)
    lock = RWLock()
    holder, let_go = holding(a, lock, "write")
    readers = [start(b, read_once(lock)) for _ in range(rwlock_module._MISSES + 1)]
    assert polls == [(b._thread.ident, False)] * rwlock_module._MISSES  # the last queued without trying
    let_go.set()
    for t in [holder, *readers]:
        wait_for(t.done, "every task")
    assert [t.result() for t in readers] == ["read"] * len(readers)
    assert lock.snapshot() == FREE


class Relay:
    """Stands in for a writer's try: before each, a reader made on another thread gets in and the one before it
    leaves, so that the lock is never free at a try and readers keep coming all the while."""

    def __init__(self, lock, real):
        self.lock, self.real = lock, real
        self.reader = made_on_another_thread(lock.read)
        self.got_in = []  # for each reader that came: whether it got in at once
        self.holding = 0

    def come(self):
        try:
            self.reader.__aenter__().send(None)
        except StopIteration:
            self.got_in.append(True)
            self.holding += 1
        else:
            self.got_in.append(False)

    def __call__(self):
        self.come()
        if self.holding > 1:
            self.reader.release()
            self.holding -= 1
        return self.real()


def test_a_writer_trying_while_readers_keep_coming_lets_them_in_and_then_queues_ahead_of_them(polls):
    lock = RWLock()
    hold = lock.write()
    hold._try = (relay := Relay(lock, lock._core.try_acquire_write),)
    loop = asyncio.new_event_loop()
    try:
        writer = loop.create_task(write_once(lock))
        loop.run_until_complete(asyncio.sleep(0))  # tried for a while, then queued: one step
        assert polls == [(threading.get_ident(), True)] and not writer.done()
        assert relay.got_in and all(relay.got_in)  # every reader that came while it tried got in
        assert lock.snapshot() == (1, False, 1)
        late = loop.create_task(read_once(lock))
        loop.run_until_complete(asyncio.sleep(0))
        assert not late.done()  # one that comes now queues behind the writer
        relay.reader.release()  # the last reader leaves: the writer gets in, then the late one
        assert loop.run_until_complete(asyncio.wait_for(asyncio.gather(writer, late), HANG)) == ["wrote", "read"]
        assert lock.snapshot() == FREE
    finally:
        loop.close()


class Busy:
    """Stands in for a hold's try: answers False (the lock taken) `times` times, then makes the real one."""

    def __init__(self, real, times):
        self.real, self.times = real, times

    def __call__(self):
        if self.times:
            self.times -= 1
            return False
        return self.real()


POLL_LINES = _lines_of(_Hold._wait, _Hold._may_poll, _Hold._poll)


@pytest.mark.parametrize("kind", ["read", "write"])
def test_ctrl_c_at_any_line_of_trying_again_keeps_the_count_of_holds_true(monkeypatch, kind):
    """KeyboardInterrupt raised (by a trace function, as a signal handler would) at each line of an acquire
    that tries again before queueing, its try getting the lock at the second attempt: after it, the lock is
    held exactly if the acquire returned, and it ends free."""
    monkeypatch.setattr(rwlock_module, "_gil_enabled", lambda: False)
    reached = set()
    for code, line in POLL_LINES:
        lock = RWLock()
        hold = getattr(lock, kind)()
        # Taken at the acquire's first try, the wait's first, and the tries' first: the second of those gets it.
        hold._try = (Busy(hold._try[0], 3),)
        fired = []
        users = []
        trace = interrupting_at(code, line, fired, users)

        async def user():
            users.append(asyncio.current_task())
            async with hold:
                return lock.snapshot()

        loop = asyncio.new_event_loop()
        try:
            sys.settrace(trace)
            try:
                got = loop.run_until_complete(user())
            except KeyboardInterrupt:
                got = None
            finally:
                sys.settrace(None)
            assert got in (None, (1, False, 0) if kind == "read" else (0, True, 0)), (code.co_name, line)
            assert bool(fired) == (got is None), (code.co_name, line)
            readers, has_writer, pending = lock.snapshot()
            assert (readers, has_writer, pending) == (len(hold._held) if kind == "read" else 0,
                                                      kind == "write" and bool(hold._held), 0), (code.co_name, line)
            if hold._held:  # interrupted as its acquire returned: held, and counted
                hold.release()
            with pytest.raises(RuntimeError):
                hold.release()
            assert lock.snapshot() == FREE, (code.co_name, line)
        finally:
            loop.close()
        if fired:
            reached.add((code, line))
    assert len(reached) >= len(_lines_of(_Hold._poll))  # every line of the tries, at least


class LetGoOnceQueued:
    """Stands in for the lock module's clock: the first reading after a writer has queued lets go of `reader`,
    whose release hands the lock to that writer (on this thread, as a reader on another loop would)."""

    def __init__(self, lock, reader):
        self.lock, self.reader, self.holding = lock, reader, True

    def __call__(self):
        if self.holding and self.lock.snapshot()[2]:
            self.holding = False
            self.reader.release()
        return time.perf_counter_ns()


def writer_queued_behind_a_reader(monkeypatch):
    """A lock that a reader made on another thread holds; the clock lets it go once a writer has queued."""
    monkeypatch.setattr(rwlock_module, "_gil_enabled", lambda: False)
    lock = RWLock()
    reader = made_on_another_thread(lock.read)
    hold_now(reader.__aenter__)
    clock = LetGoOnceQueued(lock, reader)
    monkeypatch.setattr(rwlock_module, "perf_counter_ns", clock)
    return lock, clock


def test_a_writer_queued_after_its_tries_takes_its_grant_where_it_waits(monkeypatch):
    lock, _ = writer_queued_behind_a_reader(monkeypatch)
    loop = asyncio.new_event_loop()
    try:
        writer = loop.create_task(write_once(lock))
        loop.run_until_complete(asyncio.sleep(0))
        assert writer.done() and writer.result() == "wrote"  # in its first step: no trip through its loop
        loop.run_until_complete(asyncio.sleep(0.01))  # the wake of the grant it took: harmless
        assert lock.snapshot() == FREE and not lock._sent and not lock._spinning
    finally:
        loop.close()


def test_ctrl_c_at_any_line_of_waiting_for_a_grant_where_it_waits_keeps_the_count_of_holds_true(monkeypatch):
    reached = set()
    for code, line in _lines_of(_Hold._wait, _Hold._spin):
        lock, clock = writer_queued_behind_a_reader(monkeypatch)
        loop = asyncio.new_event_loop()
        try:
            fired = write_interrupted_at(loop, lock, code, line)
            loop.run_until_complete(asyncio.sleep(0.01))
            if clock.holding:  # interrupted before the writer queued: the reader still holds
                clock.holding = False
                clock.reader.release()
            assert lock.snapshot() == (0, any(lock._counts[True]), 0), (code.co_name, line)
            if any(lock._counts[True]):  # interrupted as its acquire returned: held, and counted
                lock.release_write()
            assert lock.snapshot() == FREE and not lock._spinning, (code.co_name, line)
            assert loop.run_until_complete(asyncio.wait_for(write_once(lock), HANG)) == "wrote"
        finally:
            loop.close()
        if fired:
            reached.add((code, line))
    assert len(reached) >= len(_lines_of(_Hold._spin))


def test_a_reader_that_comes_while_a_queued_writer_waits_where_it_is_tries_again(loop_threads, polls, monkeypatch):
    monkeypatch.setattr(rwlock_module, "_SPIN_NS", int(HANG * 1e9))  # the writer waits there until it gets in
    a, b, c = loop_threads(3)
    lock = RWLock()
    holder, let_go = holding(a, lock, "read")
    writer = asyncio.run_coroutine_threadsafe(write_once(lock), c.loop)  # its loop's thread waits in it
    wait_for(lambda: lock._spinning, "the writer waiting where it is")
    del polls[:]
    reader = start(b, read_once(lock))
    assert polls == [(b._thread.ident, False)] and not reader.done()  # tried again, then queued
    let_go.set()
    assert writer.result(HANG) == "wrote"
    for t in (holder, reader):
        wait_for(t.done, "every task")
        t.result()
    assert lock.snapshot() == FREE and not lock._spinning
