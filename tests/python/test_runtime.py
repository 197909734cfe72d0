"""Runtime: loops on their own threads beside a worker pool; submitting from threads and tasks, shutting down
with tasks waiting on channels, locks and wait groups, exceptions, Ctrl-C."""

import asyncio
import gc
import signal
import threading
import time
from concurrent.futures import CancelledError as FutureCancelledError

import pytest

from conftest import HANG, run_python
import quillmesh
from quillmesh import Channel, RWLock, Runtime, WaitGroup

try:
    import uvloop
except ImportError:  # absent on the free-threaded build
    uvloop = None


@pytest.fixture(params=["asyncio", pytest.param("uvloop", marks=pytest.mark.refcount_exempt(
    reason="uvloop is built without Py_DEBUG: the references it takes are not counted"))])
def loop_factory(request):
    if request.param == "uvloop":
        if uvloop is None:
            pytest.skip("uvloop is not installed for this interpreter")
        return uvloop.new_event_loop
    return None


class Handlers:
    """Collects what reaches the loops' exception handlers."""

    def __init__(self, rt):
        self.seen = []
        self._lock = threading.Lock()
        for loop in rt.loops:
            loop.call_soon_threadsafe(loop.set_exception_handler, self._handle)

    def _handle(self, loop, context):
        with self._lock:
            self.seen.append(context)


@pytest.fixture
def make_runtime(loop_factory):
    """Runtimes that are shut down at the end of the test; each must then have left no thread behind."""
    made = []

    def make(loops=2, workers=2, **kw):
        rt = Runtime(loops=loops, workers=workers, loop_factory=kw.pop("loop_factory", loop_factory), **kw)
        made.append(rt)
        return rt

    yield make
    for rt in made:
        rt.shutdown(wait=True)
        assert_stopped(rt)


def own_threads():
    return [t for t in threading.enumerate() if t.name.startswith("quillmesh-")]


def assert_stopped(rt):
    assert all(loop.is_closed() for loop in rt.loops)
    assert not any(s.thread.is_alive() for s in rt._slots)
    assert not any(t.is_alive() for t in rt.pool._threads)


def wait_until(cond):
    deadline = time.monotonic() + HANG
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


async def where(value=None):
    await asyncio.sleep(0)
    return threading.current_thread().name, value


async def until_cancelled(started, cancelled):
    started.set()
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        cancelled.set()
        raise


async def forever(started=None):
    if started is not None:
        started.set()
    await asyncio.Event().wait()


# ---- life cycle --------------------------------------------------------------------------------------------


def test_loops_run_on_their_own_named_threads(make_runtime):
    rt = make_runtime(loops=3)
    assert len(rt.loops) == 3 and len(set(map(id, rt.loops))) == 3
    names = {rt.submit(where(i), loop=i).result(HANG)[0] for i in range(3)}
    assert names == {"quillmesh-loop-0", "quillmesh-loop-1", "quillmesh-loop-2"}

    async def current():
        return Runtime.current()

    assert all(rt.submit(current(), loop=i).result(HANG) is rt for i in range(3))
    assert Runtime.current() is None  # not a thread of the runtime
    assert rt.pool.submit(Runtime.current).result(HANG) is rt  # a worker is


def test_shutdown_joins_every_thread_and_a_second_call_does_nothing(make_runtime):
    before = set(own_threads())
    rt = make_runtime(loops=3, workers=3)
    assert len(set(own_threads()) - before) == 6
    rt.shutdown()
    assert_stopped(rt)
    assert set(own_threads()) <= before
    rt.shutdown()
    rt.shutdown(wait=False)
    coro = where()
    with pytest.raises(RuntimeError, match="shut down"):
        rt.submit(coro)
    coro.close()


def test_context_manager_shuts_down_on_an_exception(loop_factory):
    with pytest.raises(ZeroDivisionError):
        with Runtime(loops=2, workers=1, loop_factory=loop_factory) as rt:
            waiting = rt.submit(forever())
            1 / 0
    assert waiting.cancelled()
    assert_stopped(rt)


@pytest.mark.parametrize("kwargs, error", [
    ({"loops": 0}, ValueError),
    ({"loops": -1}, ValueError),
    ({"loops": 1.5}, TypeError),
    ({"loops": 1, "workers": 0}, ValueError),
], ids=["no-loops", "negative-loops", "float-loops", "no-workers"])
def test_bad_sizes_are_refused_and_start_nothing(kwargs, error):
    before = set(own_threads())
    with pytest.raises(error):
        Runtime(**kwargs)
    assert set(own_threads()) <= before


def test_a_failing_loop_factory_leaves_no_thread_behind():
    made = []

    def factory():
        if len(made) == 2:
            raise OSError("no more loops")
        made.append(asyncio.new_event_loop())
        return made[-1]

    before = set(own_threads())
    with pytest.raises(OSError, match="no more loops"):
        Runtime(loops=4, workers=2, loop_factory=factory)
    assert set(own_threads()) <= before
    assert all(loop.is_closed() for loop in made)


@pytest.mark.parametrize("returned", [None, object()], ids=["None", "object"])
def test_a_loop_factory_that_returns_no_loop_fails_the_construction(returned):
    before = set(own_threads())
    with pytest.raises(TypeError, match="loop_factory returned .* not an asyncio event loop"):
        Runtime(loops=2, workers=1, loop_factory=lambda: returned)
    assert leftover_threads(before) == set()


def no_thread_can_start(name):
    """A threading.Thread.start that raises as the system does at its thread limit, for the thread ``name``."""
    start = threading.Thread.start

    def failing_start(self):
        if self.name == name:
            raise RuntimeError("can't start new thread")
        start(self)
    return failing_start


def leftover_threads(before):
    """The package's threads that are still alive, once those that are on their way out have left."""
    deadline = time.monotonic() + HANG
    while set(own_threads()) - before and time.monotonic() < deadline:
        time.sleep(0.01)
    return set(own_threads()) - before


def interrupt_while_making_the_second_loop():
    """A loop factory that sends Ctrl-C to the main thread while the second loop is being made, which the
    main thread then waits for."""
    made = []

    def factory():
        made.append(None)
        if len(made) == 2:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(0.2)
        return asyncio.new_event_loop()
    return factory


@pytest.mark.parametrize("fail", ["third worker", "load counters", "second loop thread", "ctrl-c"])
def test_a_runtime_that_fails_halfway_through_construction_leaves_no_thread_behind(monkeypatch, fail):
    factory = None
    expected = RuntimeError
    if fail == "third worker":
        monkeypatch.setattr(threading.Thread, "start", no_thread_can_start("quillmesh-worker-2"))
    elif fail == "second loop thread":
        monkeypatch.setattr(threading.Thread, "start", no_thread_can_start("quillmesh-loop-1"))
    elif fail == "load counters":
        def no_memory(n):
            raise MemoryError
        monkeypatch.setattr(quillmesh.runtime, "AtomicMetrics", no_memory)
        expected = MemoryError
    else:
        if (threading.current_thread() is not threading.main_thread()
                or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
            pytest.skip("Ctrl-C raises KeyboardInterrupt in the main thread only, under Python's own handler")
        factory = interrupt_while_making_the_second_loop()
        expected = KeyboardInterrupt
    before = set(own_threads())
    with pytest.raises(expected):
        Runtime(loops=3, workers=4, loop_factory=factory)
    monkeypatch.undo()
    assert leftover_threads(before) == set()


# ---- submitting ---------------------------------------------------------------------------------------------


def test_submit_from_many_threads_runs_every_coroutine_once(make_runtime):
    rt = make_runtime(loops=3)
    results = [None] * 8

    def client(k):
        results[k] = [rt.submit(where(k * 100 + i)).result(HANG)[1] for i in range(100)]

    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    assert results == [list(range(k * 100, k * 100 + 100)) for k in range(8)]
    assert all(rt._load.get_active(i) == 0 for i in range(3))
    assert sum(rt._load.get_completed(i) for i in range(3)) == 800


def test_the_least_loaded_loop_takes_the_work(make_runtime):
    rt = make_runtime(loops=3)
    started = [threading.Event() for _ in range(4)]
    # Two tasks that never end on loop 0, one on loop 1: loop 2 is the least loaded, then 1 and 2 tie.
    for i, loop in enumerate([0, 0, 1]):
        rt.submit(forever(started[i]), loop=loop)
    for e in started[:3]:
        assert e.wait(HANG)
    assert rt.submit(where()).result(HANG)[0] == "quillmesh-loop-2"
    rt.submit(forever(started[3]))
    assert started[3].wait(HANG)
    # Now 2, 1, 1: the next ones never go to loop 0.
    names = {rt.submit(where()).result(HANG)[0] for _ in range(20)}
    assert names <= {"quillmesh-loop-1", "quillmesh-loop-2"}


@pytest.mark.parametrize("loop, error", [(2, IndexError), (-1, IndexError), ("0", TypeError)],
                         ids=["past-the-end", "negative", "not-an-index"])
def test_a_bad_loop_index_is_refused_before_anything_runs(make_runtime, loop, error):
    rt = make_runtime(loops=2)
    ran = []

    async def note():
        ran.append(1)

    coro = note()
    with pytest.raises(error):
        rt.submit(coro, loop=loop)
    coro.close()
    assert rt.submit(where()).result(HANG) and ran == []
    assert all(rt._load.get_active(i) == 0 for i in range(2))


def test_submit_refuses_what_is_not_a_coroutine(make_runtime):
    rt = make_runtime()
    with pytest.raises(TypeError, match="coroutine"):
        rt.submit(where)  # the function, not its coroutine


def test_cancelling_the_future_cancels_the_task(make_runtime):
    rt = make_runtime()
    started, cancelled = threading.Event(), threading.Event()

    fut = rt.submit(until_cancelled(started, cancelled), loop=1)
    assert started.wait(HANG)
    assert fut.cancel()
    assert cancelled.wait(HANG)
    wait_until(lambda: rt._load.get_active(1) == 0)


def test_cancelled_before_it_starts_never_runs(make_runtime):
    rt = make_runtime(loops=1)
    gate, blocking = threading.Event(), threading.Event()
    ran = []

    async def block():
        blocking.set()
        gate.wait(HANG)  # holds the loop itself, so the next submit cannot start yet

    async def note():
        ran.append(1)

    blocker = rt.submit(block())
    assert blocking.wait(HANG)
    with _no_warnings():
        fut = rt.submit(note())
        assert fut.cancel()
        gate.set()
        blocker.result(HANG)
        assert rt.submit(where()).result(HANG)
        gc.collect()
    assert ran == [] and fut.cancelled()
    assert rt._load.get_active(0) == 0


class _no_warnings:
    """Fails on any warning raised inside (a coroutine never awaited, say)."""

    def __enter__(self):
        import warnings
        self._ctx = warnings.catch_warnings(record=True)
        self.caught = self._ctx.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc):
        self._ctx.__exit__(*exc)
        assert [str(w.message) for w in self.caught] == []


def test_spawn_from_a_task_to_another_loop_and_to_its_own(make_runtime):
    rt = make_runtime(loops=2)

    async def main():
        here = threading.current_thread().name
        remote = rt.spawn(where("r"), loop=1)
        local = rt.spawn(where("l"), loop=0)
        assert isinstance(remote, asyncio.Future) and isinstance(local, asyncio.Task)
        return here, await remote, await local

    assert rt.submit(main(), loop=0).result(HANG) == (
        "quillmesh-loop-0", ("quillmesh-loop-1", "r"), ("quillmesh-loop-0", "l"))


def test_cancelling_a_spawned_future_cancels_the_remote_task(make_runtime):
    rt = make_runtime(loops=2)
    started, cancelled = threading.Event(), threading.Event()

    async def main():
        fut = rt.spawn(until_cancelled(started, cancelled), loop=1)
        while not started.is_set():
            await asyncio.sleep(0.001)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        return True

    assert rt.submit(main(), loop=0).result(HANG)
    assert cancelled.wait(HANG)


def test_spawn_outside_a_loop_is_refused(make_runtime):
    rt = make_runtime()
    coro = where()
    with pytest.raises(RuntimeError, match="no running event loop"):
        rt.spawn(coro)
    coro.close()


def test_run_in_workers_runs_on_the_pool(make_runtime):
    rt = make_runtime(loops=2, workers=2)

    async def main():
        return await rt.run_in_workers(lambda a, b: (threading.current_thread().name, a + b), 2, 3)

    name, total = rt.submit(main()).result(HANG)
    assert name.startswith("quillmesh-worker-") and total == 5


# ---- exceptions ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt, SystemExit],
                         ids=["exception", "keyboard-interrupt", "system-exit"])
def test_an_exception_reaches_its_future_and_the_loop_survives(make_runtime, exc_type):
    rt = make_runtime(loops=1)
    exc = exc_type("made by this run")  # its traceback grows with every raise: one per run

    async def fail():
        await asyncio.sleep(0)
        raise exc

    assert rt.submit(fail()).exception(HANG) is exc
    assert rt.submit(where("after")).result(HANG) == ("quillmesh-loop-0", "after")


def test_an_exception_with_nobody_to_receive_it_goes_to_the_loop_handler(make_runtime):
    rt = make_runtime(loops=1)
    handlers = Handlers(rt)
    gate = threading.Event()
    started = []

    async def fail(tag):
        started.append(tag)
        while not gate.is_set():
            try:
                await asyncio.sleep(0.001)
            except asyncio.CancelledError:  # runs on to fail after all
                asyncio.current_task().uncancel()
        raise ValueError(tag)

    rt.submit(fail("dropped"))  # the future is let go at once
    cancelled = rt.submit(fail("cancelled"))
    kept = rt.submit(fail("kept"))
    wait_until(lambda: len(started) == 3)
    cancelled.cancel()
    gc.collect()
    gate.set()
    assert str(kept.exception(HANG)) == "kept"
    wait_until(lambda: len(handlers.seen) >= 2)
    time.sleep(0.05)  # nothing more comes
    assert sorted(str(c["exception"]) for c in handlers.seen) == ["cancelled", "dropped"]


# ---- shutdown ------------------------------------------------------------------------------------------------


def test_shutdown_withdraws_every_waiter_and_strands_nothing(make_runtime):
    """Tasks on three loops wait on a channel (receive, and send into a full one), a held lock and a wait
    group, and one awaits the pool; shutdown cancels all of them, the native states end empty, and every loop
    is closed with nothing pending on it."""
    rt = make_runtime(loops=3, workers=1)
    handlers = Handlers(rt)
    ch, full = Channel(), Channel(maxsize=1)
    full.try_send("occupant")
    lock, group = RWLock(), WaitGroup()
    group.add(1)
    gate = threading.Event()
    started = []

    async def hold_write():
        async with lock.write():
            started.append("holder")
            await asyncio.Event().wait()

    async def waiting(what, awaitable_fn):
        started.append(what)
        await awaitable_fn()

    async def use_read():
        async with lock.read():
            pass

    async def use_write():
        async with lock.write():
            pass

    async def in_pool():
        await rt.run_in_workers(gate.wait, HANG)

    futures = [rt.submit(hold_write(), loop=0)]
    wait_until(lambda: "holder" in started)
    jobs = [("recv", ch.recv), ("send", lambda: full.send("late")), ("read", use_read),
            ("write", use_write), ("group", group.wait), ("pool", in_pool)]
    for k, (what, fn) in enumerate(jobs):
        futures.append(rt.submit(waiting(what, fn), loop=k % 3))
    wait_until(lambda: len(started) == 1 + len(jobs))
    wait_until(lambda: ch._raw.getters_len() == 1 and full._raw.putters_len() == 1)
    threading.Timer(0.2, gate.set).start()  # the pool task ends while shutdown waits for the pool
    rt.shutdown()
    assert_stopped(rt)
    # Cancelled, or (a waiter handed the lock by the cancelled holder before its own loop cancelled it) done.
    assert futures[0].cancelled()
    assert all(f.cancelled() or f.result() is None for f in futures)
    assert ch._raw.getters_len() == 0 and full._raw.putters_len() == 0
    assert lock.snapshot() == (0, False, 0)
    assert full.try_recv() == (True, "occupant") and full.try_recv() == (False, None)
    gc.collect()
    assert handlers.seen == []  # no task destroyed pending, no exception lost


def test_cancellation_that_needs_another_loop_finishes_before_any_loop_closes(make_runtime):
    """A task cancelled on loop 1 takes the lock in its cleanup; the lock is held by a task on loop 0 that is
    cancelled at the same time. The cleanup can only finish if loop 0 still runs while loop 1 cancels."""
    rt = make_runtime(loops=2)
    lock = RWLock()
    cleaned = []
    held = threading.Event()

    async def holder():
        async with lock.write():
            held.set()
            await asyncio.sleep(0.05)  # still held when the cancelling starts, released soon after
            await asyncio.Event().wait()

    async def needs_lock_to_clean_up():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            async with lock.write():
                cleaned.append(threading.current_thread().name)
            raise

    rt.submit(holder(), loop=0)
    assert held.wait(HANG)
    cleanup = rt.submit(needs_lock_to_clean_up(), loop=1)
    wait_until(lambda: rt._load.get_active(1) == 1)
    rt.shutdown()
    assert cleaned == ["quillmesh-loop-1"] and cleanup.cancelled()
    assert lock.snapshot() == (0, False, 0)


def test_shutdown_lets_queued_pool_work_finish(make_runtime):
    rt = make_runtime(loops=1, workers=1)
    gate = threading.Event()
    first = rt.pool.submit(gate.wait, HANG)
    queued = [rt.pool.submit(pow, i, 2) for i in range(50)]
    threading.Timer(0.1, gate.set).start()
    rt.shutdown()
    assert first.result(0) is True and [f.result(0) for f in queued] == [i * i for i in range(50)]


def test_shutdown_from_inside_the_runtime(make_runtime):
    rt = make_runtime(loops=2)

    async def stop(wait):
        rt.shutdown(wait=wait)
        await asyncio.Event().wait()  # cancelled by the shutdown it started

    refused = rt.submit(stop(True))
    with pytest.raises(RuntimeError, match="wait=False"):
        refused.result(HANG)
    with pytest.raises(RuntimeError, match="wait=False"):
        rt.pool.submit(rt.shutdown).result(HANG)
    stopping = rt.submit(stop(False))
    with pytest.raises(FutureCancelledError):
        stopping.result(HANG)
    rt._stopped.wait(HANG)
    assert_stopped(rt)


def test_a_task_that_cancels_every_task_does_not_stop_the_shutdown(make_runtime):
    rt = make_runtime(loops=1)

    async def rude():
        try:
            await asyncio.Event().wait()
        finally:
            for _ in range(3):
                for t in asyncio.all_tasks():
                    if t is not asyncio.current_task():
                        t.cancel()
                await asyncio.sleep(0)

    for _ in range(3):
        rt.submit(rude())
    rt.shutdown()
    assert_stopped(rt)


@pytest.mark.threads
def test_submissions_racing_shutdown_are_each_run_cancelled_or_refused(make_runtime):
    """Threads submit (and tasks spawn) without pause while shutdown starts: every future accepted ends, with
    its result or cancelled, none is left pending; every refusal raises; the per-loop counts end at zero."""
    rt = make_runtime(loops=3, workers=2)
    accepted, refused = [], []
    lock = threading.Lock()
    start = threading.Barrier(7)

    async def spawner():
        while True:
            coro = where()
            try:
                f = rt.spawn(coro)
            except RuntimeError:
                coro.close()
                return "refused"
            await asyncio.sleep(0)
            del f

    def submitter():
        start.wait(HANG)
        while True:
            coro = where()
            try:
                f = rt.submit(coro)
            except RuntimeError:
                coro.close()
                with lock:
                    refused.append(1)
                return
            with lock:
                accepted.append(f)

    spawners = [rt.submit(spawner(), loop=i) for i in range(3)]
    threads = [threading.Thread(target=submitter) for _ in range(6)]
    for t in threads:
        t.start()
    start.wait(HANG)
    wait_until(lambda: len(accepted) > 300)
    rt.shutdown()
    for t in threads:
        t.join(HANG)
    assert len(refused) == 6
    assert all(f.done() for f in accepted)
    assert all(f.cancelled() or f.result()[0].startswith("quillmesh-loop-") for f in accepted)
    assert all(f.cancelled() or f.result() == "refused" for f in spawners)
    assert all(rt._load.get_active(i) == 0 for i in range(3))


# ---- quillmesh.run and Ctrl-C ----------------------------------------------------------------------------------


def test_run_gives_main_result_from_loop_zero_and_stops_everything(loop_factory):
    before = set(own_threads())

    async def main():
        rt = Runtime.current()
        assert rt is not None and len(rt.loops) == 3
        other = await rt.spawn(where("x"), loop=2)
        return threading.current_thread().name, other

    kwargs = {} if loop_factory is None else {"loop_factory": loop_factory}
    assert quillmesh.run(main, loops=3, workers=1, **kwargs) == ("quillmesh-loop-0", ("quillmesh-loop-2", "x"))
    assert quillmesh.run(where("coro"), **kwargs) == ("quillmesh-loop-0", "coro")
    with pytest.raises(LookupError):
        quillmesh.run(_raise_lookup, **kwargs)
    assert set(own_threads()) <= before


async def _raise_lookup():
    raise LookupError


CTRL_C = """
    import asyncio, signal, sys, threading, time
    import quillmesh
    from quillmesh import Channel, Runtime
    ch = Channel()

    async def main():
        try:
            await ch.recv()
        finally:
            await asyncio.sleep(0)
            print("main cancelled, its cleanup ran", flush=True)

    def interrupt():
        while ch._raw.getters_len() == 0:
            time.sleep(0.001)
        # The interpreter itself can miss a signal that lands just before its main thread parks on a lock (it
        # is handled at the next wake-up): one that changed nothing after a long while is sent again.
        while ch._raw.getters_len():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            deadline = time.monotonic() + 10
            while ch._raw.getters_len() and time.monotonic() < deadline:
                time.sleep(0.01)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        {CALL}
    except KeyboardInterrupt:
        print("KeyboardInterrupt reached the caller")
    print("getters left:", ch._raw.getters_len())
    print("threads left:", [t.name for t in threading.enumerate() if t.name.startswith("quillmesh-")])
"""


@pytest.mark.parametrize("call", [
    "quillmesh.run(main, loops=2, workers=1)",
    "with Runtime(loops=2, workers=1) as rt: rt.submit(main(), loop=1).result()",
], ids=["run", "with-block"])
def test_ctrl_c_on_the_main_thread_shuts_down_the_same_way(call):
    out = run_python(CTRL_C.replace("{CALL}", call))
    assert out.splitlines() == ["main cancelled, its cleanup ran", "KeyboardInterrupt reached the caller",
                                "getters left: 0", "threads left: []"]


def test_a_forked_child_finds_the_runtime_shut_down_and_can_start_its_own():
    out = run_python("""
        import os, warnings
        from quillmesh import Channel, Runtime
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads

        async def one():
            return 1

        rt = Runtime(loops=2, workers=2)
        assert rt.submit(one()).result() == 1

        def child():
            coro = one()
            try:
                rt.submit(coro)
            except RuntimeError as e:
                print("child refused:", e, flush=True)
            coro.close()
            rt.shutdown()  # returns: the threads it would wait for are not in this process
            print("child is on a loop thread:", Runtime.current() is not None, flush=True)
            try:  # a blocking call would be refused on a loop thread
                Channel(1).recv_sync(timeout=0)
            except TimeoutError:
                print("child may block", flush=True)
            with Runtime(loops=1, workers=1) as fresh:
                print("child's own runtime:", fresh.submit(one()).result(), flush=True)
            os._exit(0)

        def reap(pid):
            _, status = os.waitpid(pid, 0)
            print("child exit", os.waitstatus_to_exitcode(status), flush=True)

        async def fork_here():
            pid = os.fork()
            if pid == 0:
                child()
            return pid

        pid = os.fork()  # from the main thread
        if pid == 0:
            child()
        reap(pid)
        reap(rt.submit(fork_here()).result())  # from a loop thread
        rt.shutdown()
        print("parent done")
    """)
    child = ["child refused: the runtime is shut down", "child is on a loop thread: False", "child may block",
             "child's own runtime: 1", "child exit 0"]
    assert out.splitlines() == child + child + ["parent done"]
