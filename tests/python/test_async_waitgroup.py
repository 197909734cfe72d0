"""WaitGroup shared by tasks on several event loops and plain threads: waking every waiter on its own loop,
cycles, cancellation and misuse."""

import asyncio
import threading
import time

import pytest

from conftest import HANG, SANITIZED, LoopThread
from test_async_rwlock import SIGNAL_ERRORS, signal_in_wake, stop_only  # noqa: F401 - a fixture
from quillmesh.waitgroup import WaitGroup


def wait_for(predicate, what="condition"):
    deadline = time.monotonic() + HANG
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.001)


def started(lt, coro):
    """Starts `coro` as a task on `lt`; returns it once its first step has run (so it has registered)."""

    async def starter():
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        return task

    return lt.run(starter())


async def wait_on(wg, woke: list):
    await wg.wait()
    woke.append(threading.current_thread().name)


def test_zero_counter_does_not_wait(loop_threads):
    (lt,) = loop_threads(1)
    wg = WaitGroup()
    lt.run(wg.wait())
    wg.add(1)
    wg.done()
    lt.run(wg.wait())


@pytest.mark.parametrize("finisher", ["thread", "loop"])
def test_waiters_on_every_loop_are_woken_on_their_own_loop(loop_threads, finisher):
    loops = loop_threads(4)
    wg = WaitGroup()
    wg.add(3)
    woke = []
    tasks = [started(lt, wait_on(wg, woke)) for lt in loops for _ in range(2)]
    assert not any(t.done() for t in tasks)
    wg.done()
    wg.add(-1)
    assert not any(t.done() for t in tasks)

    if finisher == "thread":
        t = threading.Thread(target=wg.done)
        t.start()
        t.join(HANG)
    else:
        async def finish():
            wg.done()

        loops[0].run(finish())
    for t in tasks:
        wait_for(t.done, "every waiter")
        assert t.result() is None
    assert sorted(woke) == sorted(lt._thread.name for lt in loops for _ in range(2))


def test_cycles_wake_only_their_own_waiters(loop_threads):
    a, b = loop_threads(2)
    wg = WaitGroup()
    for cycle in range(20):
        wg.add(2)
        woke = []
        tasks = [started(a, wait_on(wg, woke)), started(b, wait_on(wg, woke))]
        wg.done()
        assert not any(t.done() for t in tasks)
        wg.done()
        for t in tasks:
            wait_for(t.done, f"cycle {cycle}")
        assert len(woke) == 2
    a.run(wg.wait())  # back at zero


@pytest.mark.threads
def test_workers_on_threads_and_loops_count_down(loop_threads):
    loops = loop_threads(3)
    wg = WaitGroup()
    pieces = 50 if SANITIZED else 500
    wg.add(pieces * 2)
    barrier = threading.Barrier(2)

    def thread_worker():
        barrier.wait()
        for _ in range(pieces):
            wg.done()

    async def loop_worker():
        await asyncio.to_thread(barrier.wait)
        for i in range(pieces):
            wg.done()
            if i % 10 == 0:
                await asyncio.sleep(0)

    woke = []
    waiters = [started(lt, wait_on(wg, woke)) for lt in loops]
    t = threading.Thread(target=thread_worker)
    t.start()
    loops[0].run(loop_worker())
    t.join(HANG)
    for w in waiters:
        wait_for(w.done, "the waiters")
    assert len(woke) == len(loops)
    with pytest.raises(RuntimeError, match="too many done"):
        wg.done()


def test_cancelled_waiter_leaves_and_the_others_still_wake(loop_threads):
    a, b = loop_threads(2)
    wg = WaitGroup()
    wg.add(1)
    woke = []
    victim = started(a, wait_on(wg, woke))
    other = started(b, wait_on(wg, woke))
    a.loop.call_soon_threadsafe(victim.cancel)
    wait_for(victim.done, "the cancelled waiter")
    assert victim.cancelled()
    assert wg._core.unregister_waiter(victim) is False  # its own unregister already took it out
    wg.done()
    wait_for(other.done, "the other waiter")
    assert woke == ["loop-1"]


def test_waiter_cancelled_after_release_ends_cancelled(loop_threads):
    """The release hands the waiter out while its loop is held up; it is cancelled before its wake runs."""
    (a,) = loop_threads(1)
    wg = WaitGroup()
    wg.add(1)
    woke = []
    victim = started(a, wait_on(wg, woke))
    blocked, go = threading.Event(), threading.Event()

    def gate():
        blocked.set()
        go.wait(HANG)
        victim.cancel()  # ahead of the wake queued behind this callback

    a.loop.call_soon_threadsafe(gate)
    assert blocked.wait(HANG)
    wg.done()  # hands the waiter out; its wake waits behind the gate
    go.set()
    wait_for(victim.done, "the victim")
    assert victim.cancelled() and woke == []
    a.run(wg.wait())  # the group is at zero and usable


@pytest.mark.parametrize(
    "misuse, message, left",
    [
        (lambda wg: wg.done(), "WaitGroup counter went negative: too many done() calls", 0),
        (lambda wg: (wg.add(1), wg.add(-2)), "WaitGroup counter went negative: add() with negative delta", 1),
        (lambda wg: (wg.add(2**63 - 1), wg.add(2**63 - 1), wg.add(2)),
         "WaitGroup counter overflowed: add() with positive delta", 2**64 - 2),
    ],
    ids=["done-at-zero", "add-below-zero", "add-beyond-top"],
)
def test_misuse_raises_and_changes_nothing(loop_threads, misuse, message, left):
    (lt,) = loop_threads(1)
    wg = WaitGroup()
    with pytest.raises(RuntimeError) as e:
        misuse(wg)
    assert str(e.value) == message
    if left == 0:
        lt.run(wg.wait())  # still zero: no wait
        return
    woke = []
    t = started(lt, wait_on(wg, woke))
    while left > 2**63:  # the count is exactly what it was before the refused call
        wg.add(-(2**63))
        left -= 2**63
    assert not t.done()
    wg.add(-left)
    wait_for(t.done, "the waiter")
    assert woke == ["loop-0"]


@pytest.mark.parametrize("raised", SIGNAL_ERRORS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("last", ["done", "add"])
def test_a_signal_during_the_release_strands_nobody_and_is_raised(loop_threads, signal_in_wake, raised, last):
    assert threading.current_thread() is threading.main_thread()
    loops = loop_threads(3)
    wg = WaitGroup()
    wg.add(1)
    woke: list = []
    tasks = [started(loops[i % 3], wait_on(wg, woke)) for i in range(6)]
    fired = signal_in_wake(loops[1].loop, raised)
    with pytest.raises(raised, match="from the signal handler"):
        wg.done() if last == "done" else wg.add(-1)
    assert fired == [True]
    for t in tasks:
        wait_for(t.done, "every waiter")
    assert len(woke) == 6


def test_a_waiter_on_a_closed_loop_does_not_hold_up_the_others(loop_threads):
    live = loop_threads(2)
    gone = LoopThread("closed")
    wg = WaitGroup()
    wg.add(1)
    woke: list = []
    orphan = started(gone, wait_on(wg, woke))
    tasks = [started(lt, wait_on(wg, woke)) for lt in live]
    gone.close()
    wg.done()  # the closed loop's refusal is not the caller's error
    for t in tasks:
        wait_for(t.done, "the live waiters")
    assert sorted(woke) == ["loop-0", "loop-1"]
    assert not orphan.done()


@pytest.mark.refcount_exempt(reason="the task destroyed pending with its closed loop leaves asyncio and its logging "
                                   "a reference or more per run")
@pytest.mark.parametrize("closed", ["after-the-release", "before-the-release"])
def test_a_wake_lost_to_a_loop_closed_by_hand_holds_up_nothing(loop_threads, closed):
    """A waiter's loop is stopped, and closed by hand before or after the release whose wake it accepted: the
    wake never runs, and nothing else depends on it. The others of its cycle wake, the counter is zero for the
    next wait at once, the next cycle works, and the dead waiter is no longer shown as waiting."""
    (live,) = loop_threads(1)
    gone = LoopThread("closed")
    wg = WaitGroup()
    wg.add(1)
    woke: list = []
    orphan = started(gone, wait_on(wg, woke))
    other = started(live, wait_on(wg, woke))
    stop_only(gone)
    if closed == "before-the-release":
        gone.loop.close()
    wg.done()
    gone.loop.close()
    wait_for(other.done, "the live waiter")
    live.run(wg.wait())  # zero: returns at once
    wg.add(1)
    nxt = started(live, wait_on(wg, woke))
    wg.done()
    wait_for(nxt.done, "the next cycle's waiter")
    assert woke == ["loop-0", "loop-0"]
    assert not orphan.done()
    assert repr(wg) == "<WaitGroup>"
