"""WorkerPool: worker threads on the native pool, futures, failures, sleeping and waking, shutdown."""

import asyncio
import gc
import itertools
import logging
import os
import signal
import sys
import threading
import time
import weakref
from concurrent.futures import (FIRST_COMPLETED, BrokenExecutor, CancelledError, Executor, Future,
                                InvalidStateError, ThreadPoolExecutor, as_completed, wait)

import pytest

from conftest import HANG, SANITIZED, run_python
from quillmesh import _quillmesh_core as core
from quillmesh.exceptions import ThreadPoolClosedError
from quillmesh.pool import WorkerPool


@pytest.fixture
def make_pool():
    """WorkerPools that are shut down (and their threads joined) at the end of the test."""
    made = []

    def make(n=4):
        p = WorkerPool(n)
        made.append(p)
        return p

    yield make
    for p in made:
        p.shutdown(wait=True)
        assert not any(t.is_alive() for t in p._threads)


def wait_until(cond):
    deadline = time.monotonic() + HANG
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


def parks(p):
    return [p.metrics.get_park(i) for i in range(p.num_workers)]


def wait_all_asleep(p):
    """Every worker registered as idle, and done with its last look (its park count has settled)."""
    wait_until(lambda: len(p._crew.idle) == p.num_workers)
    def settled():
        now = parks(p)
        time.sleep(0.02)
        return parks(p) == now

    wait_until(settled)


def test_exceptions_module_is_what_the_native_pool_raises():
    assert issubclass(ThreadPoolClosedError, core.ThreadPoolClosedError)
    assert issubclass(ThreadPoolClosedError, RuntimeError)
    p = core.NativeWorkerPool(1)
    p.close()
    with pytest.raises(ThreadPoolClosedError) as info:
        p.push_global("x")
    assert type(info.value) is ThreadPoolClosedError and info.value.args == ("Pool is closed",)
    with pytest.raises(ThreadPoolClosedError) as info:
        p.pop_work(0)
    assert info.value.args == ("Pool is closed and drained",)


def test_submit_returns_a_future_with_the_result(make_pool):
    p = make_pool()
    fut = p.submit(divmod, 17, 5)
    assert isinstance(fut, Future)
    assert fut.result(HANG) == (3, 2)
    assert p.submit(lambda: "no args").result(HANG) == "no args"


@pytest.mark.parametrize("exc", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3)],
                         ids=["exception", "keyboard-interrupt", "system-exit"])
def test_a_failing_task_fails_only_its_own_future(make_pool, exc):
    p = make_pool(2)

    def fail():
        raise exc.with_traceback(None)  # one instance for every run: its traceback must not pile up

    futures = [p.submit(fail if i % 3 == 0 else (lambda i=i: i)) for i in range(30)]
    wait(futures, HANG)
    for i, f in enumerate(futures):
        if i % 3 == 0:
            assert f.exception() is exc
        else:
            assert f.result() == i
    assert p.submit(lambda: "alive").result(HANG) == "alive"  # the workers survived
    assert sum(p.metrics.get_completed(i) for i in range(2)) == 31
    assert all(p.metrics.get_active(i) == 0 for i in range(2))


def test_idle_workers_sleep_without_polling_and_wake_on_submit(make_pool):
    p = make_pool(4)
    for _ in range(3):
        wait_all_asleep(p)
        before = parks(p)
        time.sleep(0.2)  # a polling worker would park again and again meanwhile
        assert parks(p) == before
        assert p.submit(lambda: 42).result(HANG) == 42  # woken by the submit


@pytest.mark.threads
def test_every_worker_can_be_woken_at_once(make_pool):
    p = make_pool(4)
    wait_all_asleep(p)
    barrier = threading.Barrier(4)
    # Each task waits for the other three: only four workers running at once finish them.
    futures = [p.submit(barrier.wait, HANG) for _ in range(4)]
    assert sorted(f.result(HANG) for f in futures) == [0, 1, 2, 3]


def test_cancelled_before_it_starts_never_runs(make_pool):
    p = make_pool(1)
    gate = threading.Event()
    ran = []
    blocker = p.submit(gate.wait, HANG)
    victim = p.submit(ran.append, "victim")
    assert victim.cancel()
    gate.set()
    assert blocker.result(HANG) is True
    assert p.submit(ran.append, "after").result(HANG) is None
    assert ran == ["after"] and victim.cancelled()


def test_shutdown_drains_every_queued_task(make_pool):
    p = make_pool(3)
    gate = threading.Event()
    blockers = [p.submit(gate.wait, HANG) for _ in range(3)]
    ran = []
    lock = threading.Lock()

    def record(i):
        with lock:
            ran.append(i)

    futures = [p.submit(record, i) for i in range(500)]
    threading.Timer(0.05, gate.set).start()
    p.shutdown(wait=True)  # returns only after the workers ran everything and exited
    assert sorted(ran) == list(range(500))
    assert all(f.done() for f in futures + blockers)
    assert not any(t.is_alive() for t in p._threads)
    with pytest.raises(ThreadPoolClosedError, match="Pool is closed"):
        p.submit(record, -1)
    assert p._crew.queues.is_drained()


def test_shutdown_with_cancel_futures_runs_nothing_more(make_pool):
    p = make_pool(1)
    gate = threading.Event()
    blocker = p.submit(gate.wait, HANG)
    wait_until(lambda: p.metrics.get_active(0) == 1)
    ran = []
    futures = [p.submit(ran.append, i) for i in range(50)]

    def let_go():  # once shutdown has cancelled them (at the latest after HANG), not at a guess of when
        deadline = time.monotonic() + HANG
        while not all(f.cancelled() for f in futures) and time.monotonic() < deadline:
            time.sleep(0.001)
        gate.set()

    threading.Thread(target=let_go).start()
    p.shutdown(wait=True, cancel_futures=True)
    assert blocker.result() is True
    assert ran == [] and all(f.cancelled() for f in futures)


def test_shutdown_from_inside_a_task(make_pool):
    p = make_pool(2)
    assert p.submit(p.shutdown).result(HANG) is None
    wait_until(lambda: not any(t.is_alive() for t in p._threads))


def test_context_manager_and_worker_count():
    with WorkerPool(2) as p:
        f = p.submit(sum, (1, 2, 3))
    assert f.result(0) == 6
    with pytest.raises(ValueError):
        WorkerPool(0)


@pytest.mark.threads
def test_many_producers_every_task_once_none_lost_across_shutdown(make_pool):
    workers, producers = 4, 6
    per_producer = 300 if SANITIZED else 3000
    p = make_pool(workers)
    runs = [[0] * per_producer for _ in range(producers)]  # each slot is written by exactly one task
    accepted = [[] for _ in range(producers)]
    refused = [0] * producers
    shut = threading.Event()
    after_shutdown = []
    start = threading.Barrier(producers + 1)

    def task(q, i):
        if shut.is_set():
            after_shutdown.append((q, i))
        runs[q][i] += 1

    def produce(q):
        start.wait()
        for i in range(per_producer):
            try:
                f = p.submit(task, q, i)
            except ThreadPoolClosedError:
                refused[q] += 1
                continue
            accepted[q].append((i, f))

    threads = [threading.Thread(target=produce, args=(q,)) for q in range(producers)]
    for t in threads:
        t.start()
    start.wait()
    wait_until(lambda: sum(map(len, accepted)) >= producers * per_producer // 3)
    p.shutdown(wait=True)
    shut.set()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    for q in range(producers):
        taken = {i for i, _ in accepted[q]}
        assert len(taken) + refused[q] == per_producer
        for i in range(per_producer):
            assert runs[q][i] == (1 if i in taken else 0), (q, i)
        assert all(f.done() and f.exception() is None for _, f in accepted[q])
    assert after_shutdown == []
    total = sum(map(len, accepted))
    assert sum(p.metrics.get_completed(i) for i in range(workers)) == total
    assert all(p.metrics.get_active(i) == 0 for i in range(workers))
    assert p._crew.queues.is_drained()


# ---- as a concurrent.futures.Executor: the same expectations as ThreadPoolExecutor's ---------------------------


@pytest.fixture(params=["WorkerPool", "ThreadPoolExecutor"])
def executor(request):
    """A WorkerPool, and the standard executor beside it to show that both meet the same expectations."""
    ex = WorkerPool(2) if request.param == "WorkerPool" else ThreadPoolExecutor(2)
    yield ex
    ex.shutdown(wait=True)


def test_is_an_executor_that_serves_run_in_executor(make_pool):
    p = make_pool(2)
    assert isinstance(p, Executor)

    async def main():
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(p, lambda a, b: (threading.current_thread().name, a * b), 6, 7)

    name, product = asyncio.run(main())
    assert name.startswith("quillmesh-worker-") and product == 42


def test_submit_passes_keyword_arguments(executor):
    assert executor.submit(int, "ff", base=16).result(HANG) == 255
    assert executor.submit(dict, a=1, fn=2).result(HANG) == {"a": 1, "fn": 2}


@pytest.mark.parametrize("n, chunksize", [(0, 1), (1, 1), (7, 3), (5_000, 1), (5_000, 1_000)],
                         ids=["empty", "one", "short-chunks", "many", "long-chunks"])
def test_map_gives_every_result_in_order(executor, n, chunksize):
    assert list(executor.map(pow, range(n), [2] * n, chunksize=chunksize)) == [i * i for i in range(n)]
    # Several iterables are taken side by side and stop with the shortest, as the builtin map does.
    assert list(executor.map(max, range(n), range(n, 0, -1), range(3), chunksize=chunksize)) == \
        list(map(max, range(n), range(n, 0, -1), range(3)))


@pytest.mark.parametrize("failing", [{0}, {137}, {999}, {5, 6, 700}], ids=["first", "middle", "last", "several"])
def test_map_raises_at_the_failing_call_after_the_results_before_it(executor, failing):
    calls = [0] * 1_000
    lock = threading.Lock()

    def f(i):
        with lock:
            calls[i] += 1
        if i in failing:
            raise ValueError(i)
        return i

    results = executor.map(f, range(1_000))
    first = min(failing)
    assert [next(results) for _ in range(first)] == list(range(first))
    with pytest.raises(ValueError) as info:
        next(results)
    assert info.value.args == (first,)
    with pytest.raises(StopIteration):
        next(results)
    executor.shutdown(wait=True)
    # Every call up to the failing one ran; none ran twice (a failure does not make its chunk run again).
    # Later ones may have been cancelled when the iterator ended.
    assert calls[:first + 1] == [1] * (first + 1) and max(calls) == 1


def test_map_timeout_counts_from_the_call_and_cancels_the_calls_not_started(executor):
    gate, busy = threading.Event(), threading.Semaphore(0)
    ran = []

    def block():
        busy.release()
        return gate.wait(HANG)

    blockers = [executor.submit(block) for _ in range(2)]
    for _ in blockers:  # both workers busy
        assert busy.acquire(timeout=HANG)
    results = executor.map(ran.append, range(100), timeout=0.05)
    time.sleep(0.1)  # the whole timeout is used up before the first result is asked for
    with pytest.raises(TimeoutError):
        next(results)
    gate.set()
    assert all(b.result(HANG) for b in blockers)
    executor.shutdown(wait=True)
    assert ran == []


def test_map_with_a_buffer_reads_the_iterable_as_results_are_taken(executor):
    seen = []

    def numbers():
        for i in itertools.count():
            seen.append(i)
            yield i

    results = executor.map(abs, numbers(), buffersize=4)
    assert [next(results) for _ in range(10)] == list(range(10))
    assert len(seen) <= 10 + 4
    results.close()


def test_map_refuses_a_buffer_of_nothing(executor):
    with pytest.raises(ValueError):
        executor.map(abs, [1], buffersize=0)


def test_map_refuses_chunks_of_nothing(make_pool):
    with pytest.raises(ValueError, match="chunksize"):
        make_pool(1).map(abs, [1], chunksize=0)


# ---- the futures: whoever waits on one, however, is told when its task ends --------------------------------------


def _by_result(fut):
    return fut.result(HANG)


def _by_exception(fut):
    exc = fut.exception(HANG)
    if exc is not None:
        raise exc
    return fut.result(0)


def _by_wait(fut):
    done, _ = wait([fut, Future()], HANG, return_when=FIRST_COMPLETED)
    assert done == {fut}
    return fut.result(0)


def _by_as_completed(fut):
    return next(as_completed([fut], HANG)).result(0)


def _by_callback(fut):
    called = threading.Event()
    fut.add_done_callback(lambda f: called.set())
    assert called.wait(HANG)
    return fut.result(0)


async def _awaited(fut):
    return await asyncio.wrap_future(fut)


def _by_asyncio(fut):
    return asyncio.run(_awaited(fut))


WAITERS = [_by_result, _by_exception, _by_wait, _by_as_completed, _by_callback, _by_asyncio]


@pytest.mark.threads
@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_waiters_on_a_pending_future_all_see_its_outcome(executor, fails):
    gate = threading.Event()

    def task():
        assert gate.wait(HANG)
        if fails:
            raise ValueError("task failed")
        return "done"

    fut = executor.submit(task)
    for wait_for_it in (fut.result, fut.exception):
        with pytest.raises(TimeoutError):  # and hands the future's lock back as it found it
            wait_for_it(0.01)
    outcomes = {}

    def waiter(how):
        try:
            outcomes[how.__name__] = how(fut)
        except ValueError as exc:
            outcomes[how.__name__] = exc.args[0]

    threads = [threading.Thread(target=waiter, args=(how,)) for how in WAITERS]
    for t in threads:
        t.start()
    # Every waiter is blocked on the pending future before it ends: two on its condition, two through a waiter
    # object, two by callbacks.
    wait_until(lambda: (len(fut._condition._waiters), len(fut._waiters), len(fut._done_callbacks)) == (2, 2, 2))
    gate.set()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    expected = "task failed" if fails else "done"
    assert outcomes == {how.__name__: expected for how in WAITERS}
    assert not fut._condition._waiters and not fut._waiters  # every waiter took itself off


def test_a_finished_future_refuses_a_second_outcome_and_reports_itself(executor):
    fut = executor.submit(divmod, 7, 2)
    assert fut.result(HANG) == (3, 1)
    refused = []

    def set_again():
        try:
            fut.set_result(0)
        except InvalidStateError as exc:
            refused.append(str(exc))

    # The refusal describes the future while holding its lock: a lock that is not reentrant deadlocks here.
    t = threading.Thread(target=set_again, daemon=True)
    t.start()
    t.join(HANG)
    assert not t.is_alive() and len(refused) == 1 and refused[0].startswith("FINISHED: <")
    assert "state=finished returned tuple" in repr(fut)


def test_a_task_future_holds_what_a_standard_future_holds(make_pool):
    """The pool builds its futures without Future.__init__: every field of a standard future (on this Python)
    must be there too, and its condition must reach each lock method that a standard condition binds."""
    p = make_pool(1)
    gate = threading.Event()
    try:
        p.submit(gate.wait, HANG)
        fut = p.submit(abs, -1)  # pending behind the first task while it is looked at
        stock = Future()
        assert vars(fut).keys() == vars(stock).keys()
        cond, stock_cond = fut._condition, stock._condition
        assert isinstance(cond, threading.Condition)
        bound = [name for name, value in vars(stock_cond).items() if value == getattr(stock_cond._lock, name, None)]
        assert {"acquire", "release", "_is_owned", "_release_save", "_acquire_restore"} <= set(bound)
        for name in bound:
            assert getattr(cond, name) == getattr(cond._lock, name), name
        assert type(cond._lock) is type(stock_cond._lock) and type(cond._waiters) is type(stock_cond._waiters)
    finally:
        gate.set()
    assert fut.result(HANG) == 1


def test_map_and_submit_after_shutdown_are_refused(executor):
    executor.shutdown(wait=True)
    with pytest.raises(RuntimeError):
        executor.map(abs, [1, 2])
    with pytest.raises(RuntimeError):
        executor.submit(abs, 1)


# ---- map: each result when its call is done, nothing kept once given, the calls read before a failure ----------


class Result:
    """A result whose life a weak reference shows."""

    __slots__ = ("i", "__weakref__")

    def __init__(self, i):
        self.i = i


def test_map_gives_each_result_as_soon_as_its_call_is_done(executor):
    gate = threading.Event()
    second_returned = threading.Event()

    def f(i):
        if i == 1:
            gate.wait(HANG)
            second_returned.set()
        return i

    results = executor.map(f, range(1_000))
    try:
        assert next(results) == 0
        assert not second_returned.is_set()  # given while the call after it still runs
    finally:
        gate.set()
    assert list(results) == list(range(1, 1_000))


def test_map_gives_every_result_done_before_the_timeout(executor):
    gate = threading.Event()
    done = []

    def f(i):
        if i == 10:
            gate.wait(HANG)
        done.append(i)
        return i

    start = time.monotonic()
    results = executor.map(f, range(1_000), timeout=0.2)
    try:
        wait_until(lambda: set(range(10)) <= set(done))
        time.sleep(max(0.0, start + 0.3 - time.monotonic()))  # past the deadline, with call 10 still running
        assert [next(results) for _ in range(10)] == list(range(10))
        with pytest.raises(TimeoutError):
            next(results)
    finally:
        gate.set()


def test_map_keeps_no_result_it_has_given(executor):
    results = executor.map(Result, range(600))
    given = []
    for _ in range(600):
        r = next(results)  # the iterator is not exhausted: it is still alive, suspended after its last yield
        given.append(weakref.ref(r))
        del r
    gc.collect()  # (on the free-threaded build, a result made on a worker thread is freed through that thread)
    assert [ref() for ref in given] == [None] * 600
    results.close()


def test_map_over_an_iterable_that_fails_runs_the_calls_read_before(executor):
    ran = []

    def items():
        yield from range(5)
        raise ValueError("no more")

    with pytest.raises(ValueError, match="no more"):
        executor.map(ran.append, items())
    executor.shutdown(wait=True)
    assert sorted(ran) == list(range(5))


def test_closing_map_early_cancels_every_call_not_started(executor):
    gate = threading.Event()
    started = []

    def f(i):
        started.append(i)
        if i:
            gate.wait(HANG)
        return i

    results = executor.map(f, range(100))
    try:
        assert next(results) == 0
        wait_until(lambda: len(started) == 3)  # call 0 done, and each of the two workers inside a call
        results.close()
    finally:
        gate.set()
    executor.shutdown(wait=True)
    assert len(started) == 3


def test_map_whose_calls_are_cancelled_by_shutdown_raises_cancelled(executor):
    gate, busy = threading.Event(), threading.Semaphore(0)

    def block():
        busy.release()
        return gate.wait(HANG)

    blockers = [executor.submit(block) for _ in range(2)]
    for _ in blockers:
        assert busy.acquire(timeout=HANG)
    results = executor.map(abs, range(100))
    executor.shutdown(wait=False, cancel_futures=True)
    gate.set()
    with pytest.raises(CancelledError):
        next(results)


# ---- construction as other executors are made: max_workers, initializer, initargs --------------------------------


def build(kind, workers, **kw):
    if kind == "ThreadPoolExecutor":
        return ThreadPoolExecutor(workers, **kw)
    return WorkerPool(workers, **kw)


@pytest.fixture(params=["WorkerPool", "ThreadPoolExecutor"])
def kind(request):
    return request.param


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"max_workers": 0}, ValueError, "max_workers must be greater than 0"),
        ({"num_workers": -1}, ValueError, "num_workers must be greater than 0"),
        ({"max_workers": "2"}, TypeError, "max_workers must be an integer, not str"),
        ({"num_workers": 2.0}, TypeError, "num_workers must be an integer, not float"),
        ({"num_workers": 2, "max_workers": 2}, TypeError, "WorkerPool() takes num_workers or max_workers, not both"),
        ({"initializer": 1}, TypeError, "initializer must be a callable"),
    ],
    ids=["max-zero", "num-negative", "max-str", "num-float", "both", "initializer-not-callable"],
)
def test_construction_errors_name_the_argument_written(kwargs, exc, message):
    before = threading.active_count()
    with pytest.raises(exc) as info:
        WorkerPool(**kwargs)
    assert str(info.value) == message
    assert threading.active_count() == before


@pytest.mark.parametrize("kwargs", [{"max_workers": 3}, {"num_workers": 3}, {}], ids=["max", "num", "default"])
def test_worker_count_by_either_name(kwargs):
    with WorkerPool(**kwargs) as p:
        assert p.num_workers == kwargs.get("max_workers", kwargs.get("num_workers", 4))
        assert len(p._threads) == p.num_workers


def test_initializer_runs_on_each_worker_before_its_tasks(kind):
    ready = set()

    def init(names, suffix):
        ready.add(threading.current_thread().name + suffix)

    ex = build(kind, 2, initializer=init, initargs=([], "!"))
    try:
        seen = [ex.submit(lambda: threading.current_thread().name + "!" in ready) for _ in range(50)]
        assert all(f.result(HANG) for f in seen)
    finally:
        ex.shutdown(wait=True)
    assert len(ready) <= 2


@pytest.fixture
def quiet_initializers(monkeypatch):
    """The report of a failing initializer is not logged (a report logged with its traceback from another
    thread leaves references behind under pytest, whoever logs it)."""
    for name in ("quillmesh.pool", "concurrent.futures"):
        monkeypatch.setattr(logging.getLogger(name), "disabled", True)


@pytest.mark.refcount_exempt(reason="an exception logged with its traceback from another thread under pytest "
                                    "grows the total by 11 per run, as a plain thread logging one does")
def test_a_failing_initializer_is_reported(caplog):
    def init():
        raise ValueError("no setup")

    p = WorkerPool(1, initializer=init)
    p.shutdown(wait=True)
    [record] = [r for r in caplog.records if r.name == "quillmesh.pool"]
    assert record.levelno == logging.CRITICAL and isinstance(record.exc_info[1], ValueError)


@pytest.mark.parametrize("workers", [1, 3])
def test_a_failing_initializer_breaks_the_pool(kind, workers, quiet_initializers):
    def init():
        raise ValueError("no setup")

    ex = build(kind, workers, initializer=init)
    try:
        try:
            failed = ex.submit(abs, -1).exception(HANG)  # queued before the failure, or refused after it
        except BrokenExecutor as refused:
            failed = refused
        assert isinstance(failed, BrokenExecutor)
        with pytest.raises(BrokenExecutor):  # for good
            ex.submit(abs, -1)
        with pytest.raises(BrokenExecutor):
            ex.map(abs, [1, 2])
    finally:
        ex.shutdown(wait=True)  # the workers have left: nothing to wait for
    assert not any(t.is_alive() for t in ex._threads)


def test_a_failing_initializer_fails_every_queued_task_and_map_chunk(quiet_initializers):
    gate = threading.Event()

    def init():
        gate.wait(HANG)
        raise ValueError("no setup")

    p = WorkerPool(2, initializer=init)
    try:
        futs = [p.submit(abs, -i) for i in range(10)]
        results = p.map(abs, range(1_000))
        gate.set()
        with pytest.raises(BrokenExecutor):
            next(results)
        assert all(isinstance(f.exception(HANG), BrokenExecutor) for f in futs)
    finally:
        gate.set()
        p.shutdown(wait=True)


# ---- the end of the program, and pools nobody holds ----------------------------------------------------------


EXIT_SCRIPT = """\
import atexit, sys, time
from concurrent.futures import ThreadPoolExecutor
from quillmesh.pool import WorkerPool
make = WorkerPool if KIND == "WorkerPool" else ThreadPoolExecutor

def task(i):
    time.sleep(0.02)
    sys.stdout.write(f"ran {i}\\n")  # one write: the workers' lines do not mix
    sys.stdout.flush()

"""


@pytest.mark.parametrize(
    "body, expected",
    [
        ("p = make(2)\nfor i in range(4): p.submit(task, i)", ["ran 0", "ran 1", "ran 2", "ran 3"]),
        ("p = make(2)\nfor i in range(4): p.submit(task, i)\np.shutdown(wait=False)",
         ["ran 0", "ran 1", "ran 2", "ran 3"]),
        ("p = make(1)\nfor i in range(3): p.submit(task, i)\ndel p", ["ran 0", "ran 1", "ran 2"]),
        ("p = make(1)\n"
         "def late(p):\n"
         "    for ex in (p, make(1)):\n"
         "        try: ex.submit(task, 'late')\n"
         "        except RuntimeError: print('refused', flush=True)\n"
         "atexit.register(late, p)\n"
         "p.submit(task, 0)",
         ["ran 0", "refused", "refused"]),
    ],
    ids=["never-shut-down", "shutdown-without-wait", "dropped", "submitted-in-an-exit-hook"],
)
def test_accepted_work_is_finished_at_exit_and_later_work_refused(kind, body, expected):
    assert sorted(run_python(f"KIND = {kind!r}\n" + EXIT_SCRIPT + body).splitlines()) == expected


@pytest.mark.parametrize("in_cycle", [False, True], ids=["freed", "collected-in-a-cycle"])
def test_a_pool_nobody_holds_runs_what_it_was_given_and_lets_its_threads_go(kind, in_cycle):
    before = set(threading.enumerate())
    futures = []
    for _ in range(10):
        ex = build(kind, 4)
        if in_cycle:
            ex.itself = ex
        futures.extend(ex.submit(time.sleep, 0.001) for _ in range(8))
        del ex
    gc.collect()
    assert all(f.result(HANG) is None and not f.cancelled() for f in futures)
    # Collected again while waiting: on the free-threaded build a worker still running may hold its pool for a
    # moment during the first collection (ThreadPoolExecutor's did, once in a full run).
    wait_until(lambda: gc.collect() >= 0 and set(threading.enumerate()) <= before)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_cancels_what_a_pool_nobody_holds_had_queued():
    out = run_python("""
        import os, threading, warnings
        from concurrent.futures import CancelledError
        from quillmesh import WorkerPool
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads

        pool = WorkerPool(1)
        gate = threading.Event()
        busy = pool.submit(gate.wait)
        queued = pool.submit(pow, 2, 5)  # behind the busy one
        del pool  # its worker still has both to run
        pid = os.fork()
        if pid == 0:
            try:
                queued.result(10)
            except CancelledError:
                print("child: cancelled", flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        gate.set()
        print("parent:", busy.result(10), queued.result(10))
    """)
    assert out.splitlines() == ["child: cancelled", "parent: True 32"]


def test_ctrl_c_while_map_waits_cancels_every_call_not_started(executor):
    gate = threading.Event()
    started = []
    main = threading.main_thread().ident

    def f(i):
        started.append(i)
        return gate.wait(HANG)

    def interrupt_once_waiting():
        asking.wait(HANG)
        wait_until(lambda: sys._current_frames()[main].f_code.co_name == "wait")  # inside Condition.wait
        signal.pthread_kill(main, signal.SIGINT)

    results = executor.map(f, range(100))
    wait_until(lambda: len(started) == 2)  # each worker inside its first call
    asking = threading.Event()
    interrupter = threading.Thread(target=interrupt_once_waiting)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            asking.set()
            next(results)
    finally:
        gate.set()
        interrupter.join(HANG)
    executor.shutdown(wait=True)
    if isinstance(executor, WorkerPool):
        assert len(started) == 2
    else:  # the standard executor, on a loaded machine, was seen now and then to start one call more
        assert len(started) in (2, 3)
