"""WorkerPool: worker threads on the native pool, futures, failures, sleeping and waking, shutdown."""

import threading
import time
from concurrent.futures import Future, wait

import pytest

from conftest import HANG, SANITIZED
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
    wait_until(lambda: len(p._idle) == p.num_workers)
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
    assert p._pool.is_drained()


def test_shutdown_with_cancel_futures_runs_nothing_more(make_pool):
    p = make_pool(1)
    gate = threading.Event()
    blocker = p.submit(gate.wait, HANG)
    wait_until(lambda: p.metrics.get_active(0) == 1)
    ran = []
    futures = [p.submit(ran.append, i) for i in range(50)]
    threading.Timer(0.05, gate.set).start()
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
    assert p._pool.is_drained()
