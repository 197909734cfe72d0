"""repr() of the package's classes: the state it shows at each stage, and that reading it never waits for a
holder, a blocked thread or a busy worker."""

import asyncio
import sys
import threading

import pytest

from conftest import HANG, wait_until
from quillmesh import Channel, Runtime, RWLock, WaitGroup, WorkerPool
from test_handover import InterruptAtLine


def parked(rt, coro, loop=0):
    """Submits ``coro`` to loop ``loop`` of ``rt``; returns its future once the coroutine has run its first step."""
    started = threading.Event()

    async def first_step():
        started.set()
        return await coro

    fut = rt.submit(first_step(), loop=loop)
    assert started.wait(HANG)
    return fut


@pytest.fixture
def rt():
    with Runtime(loops=2, workers=2) as runtime:
        yield runtime


# ---- Channel ----

@pytest.mark.parametrize("maxsize, items, closed, expected", [
    (0, 0, False, "<Channel maxsize=0 qsize=0>"),
    (8, 3, False, "<Channel maxsize=8 qsize=3>"),
    (2, 2, True, "<Channel maxsize=2 qsize=2 closed>"),  # closed, items still there for receivers
    (0, 0, True, "<Channel maxsize=0 qsize=0 closed>"),
])
def test_channel_items_and_closed(maxsize, items, closed, expected):
    ch = Channel(maxsize)
    for i in range(items):
        ch.try_send(i)
    if closed:
        ch.close()
    assert repr(ch) == expected


def test_channel_waiters_come_and_go(rt):
    ch = Channel(1)
    receivers = [parked(rt, ch.recv(), loop=i % 2) for i in range(2)]
    wait_until(lambda: ch._raw.getters_len() == 2)
    assert repr(ch) == "<Channel maxsize=1 qsize=0 getters[2]>"
    for i in range(2):
        ch.send_sync(i)
    assert sorted(f.result(HANG) for f in receivers) == [0, 1]
    ch.send_sync("full")
    senders = [parked(rt, ch.send(i), loop=1) for i in range(3)]
    wait_until(lambda: ch._raw.putters_len() == 3)
    assert repr(ch) == "<Channel maxsize=1 qsize=1 putters[3]>"
    senders[0].cancel()  # a cancelled sender leaves the count
    wait_until(lambda: ch._raw.putters_len() == 2)
    assert repr(ch) == "<Channel maxsize=1 qsize=1 putters[2]>"
    ch.close()
    for f in senders[1:]:
        with pytest.raises(RuntimeError):
            f.result(HANG)
    assert repr(ch) == "<Channel maxsize=1 qsize=1 closed>"


def test_channel_repr_does_not_wait_for_a_blocked_thread():
    # A plain thread blocked in recv_sync holds no lock that repr needs: repr answers while it sleeps.
    ch = Channel(1)
    got = []
    t = threading.Thread(target=lambda: got.append(ch.recv_sync()))
    t.start()
    try:
        for _ in range(100):
            assert repr(ch) == "<Channel maxsize=1 qsize=0>"
    finally:
        ch.send_sync("x")
        t.join(HANG)
    assert got == ["x"]


def test_channel_repr_of_a_subclass_names_the_channel():
    class Jobs(Channel):
        pass

    assert repr(Jobs(3)) == "<Channel maxsize=3 qsize=0>"


# ---- RWLock ----

def test_rwlock_holders_and_waiting_writers(rt):
    lock = RWLock()
    assert repr(lock) == "<RWLock unlocked>"
    release = threading.Event()

    async def hold(hold_of):
        async with hold_of:
            await asyncio.wrap_future(rt.pool.submit(release.wait, HANG))

    readers = [parked(rt, hold(lock.read()), loop=i % 2) for i in range(2)]
    wait_until(lambda: lock.snapshot()[0] == 2)
    assert repr(lock) == "<RWLock readers=2>"
    writers = [parked(rt, hold(lock.write()), loop=i % 2) for i in range(2)]
    wait_until(lambda: lock.snapshot()[2] == 2)
    assert repr(lock) == "<RWLock readers=2 waiting_writers[2]>"
    release.set()
    for f in readers + writers:
        f.result(HANG)
    assert repr(lock) == "<RWLock unlocked>"


def test_rwlock_writer():
    lock = RWLock()

    async def inside():
        async with lock.write():
            return repr(lock)

    assert asyncio.run(inside()) == "<RWLock writer>"


# ---- WaitGroup ----

def test_waitgroup_waiters_leave_on_release_and_on_cancel(rt):
    wg = WaitGroup()
    assert repr(wg) == "<WaitGroup>"
    wg.add(1)
    waits = [parked(rt, wg.wait(), loop=i % 2) for i in range(3)]
    wait_until(lambda: repr(wg) == "<WaitGroup waiters[3]>")
    waits[0].cancel()  # a cancelled wait leaves the count
    wait_until(lambda: repr(wg) == "<WaitGroup waiters[2]>")
    wg.done()
    for f in waits[1:]:
        assert f.result(HANG) is None
    assert repr(wg) == "<WaitGroup>"


def test_waitgroup_zero_counter_leaves_no_waiter():
    wg = WaitGroup()
    asyncio.run(wg.wait())
    assert repr(wg) == "<WaitGroup>"


def traced(tracer, step):
    """``step()`` under ``tracer``; whatever it raises, KeyboardInterrupt included, is swallowed: the caller
    looks at the state afterwards."""
    sys.settrace(tracer)
    try:
        step()
    except (KeyboardInterrupt, StopIteration, asyncio.CancelledError):
        pass
    finally:
        sys.settrace(None)


@pytest.mark.parametrize("ending", ["released", "cancelled"])
def test_waitgroup_interrupted_at_any_line_keeps_no_waiter(ending):
    # A Ctrl-C at any line of wait(), before it parks or as it wakes, released or cancelled, leaves no future
    # counted as waiting, nor kept by the count once its loop has turned.
    async def case(n):
        wg = WaitGroup()
        wg.add(1)
        tracer = InterruptAtLine(n)
        wait = wg.wait()  # stepped by hand, so that the interruption lands in its frame, not in a task's
        parked = []
        traced(tracer, lambda: parked.append(wait.send(None)))
        if parked:
            if ending == "released":
                wg.done()
                await asyncio.sleep(0)  # the wake-up runs
                traced(tracer, lambda: wait.send(None))
            else:  # as a task's cancel() does: the future it waits on first, then the coroutine
                parked[0].cancel()
                traced(tracer, lambda: wait.throw(asyncio.CancelledError()))
        wait.close()
        text = repr(wg)
        await asyncio.sleep(0)  # the futures' callbacks run
        return tracer.fired, text, len(wg._waiting)

    fired_at = 0
    for n in range(500):
        fired, text, kept = asyncio.run(case(n))
        assert (text, kept) == ("<WaitGroup>", 0), f"interrupted at line {n}"
        if not fired:
            break
        fired_at += 1
    else:
        pytest.fail("the wait never ran to its end untouched")
    assert fired_at > 3


# ---- WorkerPool ----

def test_worker_pool_busy_idle_closed():
    pool = WorkerPool(3)
    try:
        wait_until(lambda: repr(pool) == "<WorkerPool workers=3 busy=0 idle=3>")
        release = threading.Event()
        running = [pool.submit(release.wait, HANG) for _ in range(2)]
        wait_until(lambda: repr(pool) == "<WorkerPool workers=3 busy=2 idle=1>")
        release.set()
        assert all(f.result(HANG) for f in running)
    finally:
        pool.shutdown()
    assert repr(pool) == "<WorkerPool workers=3 busy=0 idle=0 closed>"


# ---- Runtime ----

def test_runtime_tasks_servers_and_shutdown():
    rt = Runtime(loops=3, workers=2)
    try:
        assert repr(rt) == "<Runtime loops=3 workers=2 tasks=[0, 0, 0]>"
        ch = Channel()
        waiting = [parked(rt, ch.recv(), loop=i) for i in (0, 2, 2)]
        assert repr(rt) == "<Runtime loops=3 workers=2 tasks=[1, 0, 2]>"

        async def listen():
            return await rt.start_server(lambda r, w: w.close(), "127.0.0.1", 0)

        server = rt.submit(listen(), loop=1).result(HANG)
        assert repr(rt) == "<Runtime loops=3 workers=2 tasks=[1, 0, 2] servers[1]>"
        server.close()
        assert repr(rt) == "<Runtime loops=3 workers=2 tasks=[1, 0, 2]>"
        for i in range(3):
            ch.send_sync(i)
        assert sorted(f.result(HANG) for f in waiting) == [0, 1, 2]
        wait_until(lambda: repr(rt) == "<Runtime loops=3 workers=2 tasks=[0, 0, 0]>")
    finally:
        rt.shutdown()
    assert repr(rt) == "<Runtime loops=3 workers=2 tasks=[0, 0, 0] stopped>"


def test_runtime_repr_during_shutdown():
    # Asked from a task that the shutdown is cancelling: the state says so, and repr does not wait for the lock
    # that the shutdown holds while it starts.
    seen = []
    with Runtime(loops=1, workers=2) as rt:
        started = threading.Event()

        async def watch():
            started.set()
            try:
                await asyncio.sleep(HANG)
            except asyncio.CancelledError:
                seen.append(repr(rt))
                raise

        rt.submit(watch())
        assert started.wait(HANG)
    assert seen == ["<Runtime loops=1 workers=2 tasks=[1] stopping>"]


# ---- all at once ----

@pytest.mark.threads
def test_repr_while_others_change_the_state(rt):
    # Every repr reads its state while tasks and threads change it: it never fails, never waits, and its
    # figures stay within their bounds.
    ch, lock, wg, stop = Channel(4), RWLock(), WaitGroup(), threading.Event()

    async def churn():
        for i in range(300):
            await ch.send(i)
            await ch.recv()
            async with lock.read():
                pass
            wg.add(1)
            wg.done()

    futs = [rt.submit(churn(), loop=i % 2) for i in range(4)]
    seen = set()

    def watch():
        while not stop.is_set():
            for obj in (ch, lock, wg, rt, rt.pool):
                text = repr(obj)
                assert text.startswith("<") and text.endswith(">")
                seen.add(text.strip("<>").split()[0])

    watchers = [threading.Thread(target=watch) for _ in range(2)]
    for t in watchers:
        t.start()
    try:
        for f in futs:
            f.result(HANG)
    finally:
        stop.set()
        for t in watchers:
            t.join(HANG)
    assert seen == {"Channel", "RWLock", "WaitGroup", "Runtime", "WorkerPool"}
