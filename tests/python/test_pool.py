"""NativeWorkerPool: pop order, batches, worker channels, metrics, refusals, closed errors and references."""

import sys
import threading
import types

import pytest

from conftest import HANG, SANITIZED
from quillmesh import _quillmesh_core as core
from quillmesh._quillmesh_core import AtomicMetrics, NativeWorkerPool

OWN = core.ThreadPoolClosedError
CLOSED = "Pool is closed"
DRAINED = "Pool is closed and drained"


class Task:
    """A distinct object per task, so that identity shows which one came back."""

    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return f"Task({self.n})"


def drain(pool, index):
    """Every task `pop_work(index)` gives until it answers None or raises the drained error."""
    out = []
    while True:
        try:
            t = pool.pop_work(index)
        except OWN:
            return out, True
        if t is None:
            return out, False
        out.append(t)


@pytest.fixture
def no_package_exceptions(monkeypatch):
    """The package's exceptions module cannot be imported, so the module's own type is raised."""
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", None)


# ---- the class ----------------------------------------------------------------------------------------------

def test_class_docs_and_method_table():
    assert NativeWorkerPool.__text_signature__ == "(num_threads)"
    assert NativeWorkerPool.__doc__.startswith("The native worker-pool core")
    methods = [name for name in vars(NativeWorkerPool) if not name.startswith("__")]
    assert methods == ["close", "set_metrics", "is_closed", "is_drained", "push_global", "push_local", "pop_work"]
    signatures = {name: getattr(NativeWorkerPool, name).__text_signature__ for name in methods}
    assert signatures == {
        "close": "($self)", "set_metrics": "($self, metrics)", "is_closed": "($self)", "is_drained": "($self)",
        "push_global": "($self, task)", "push_local": "($self, index, task)", "pop_work": "($self, index)",
    }
    assert all(getattr(NativeWorkerPool, name).__doc__ is None for name in methods)


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: NativeWorkerPool(), TypeError,
         "NativeWorkerPool.__new__() missing 1 required positional argument: 'num_threads'", None),
        (lambda: NativeWorkerPool(-1), OverflowError, None, "num_threads"),
        (lambda: NativeWorkerPool(2).pop_work(), TypeError,
         "NativeWorkerPool.pop_work() missing 1 required positional argument: 'index'", None),
        (lambda: NativeWorkerPool(2).pop_work("0"), TypeError, None, "index"),
        (lambda: NativeWorkerPool(2).push_local(-1, None), OverflowError, None, "index"),
        (lambda: NativeWorkerPool(2).push_local(task=1), TypeError,
         "NativeWorkerPool.push_local() missing 1 required positional argument: 'index'", None),
        (lambda: NativeWorkerPool(2).push_global(), TypeError,
         "NativeWorkerPool.push_global() missing 1 required positional argument: 'task'", None),
        (lambda: NativeWorkerPool(1).set_metrics(None), TypeError, "'None' is not an instance of 'AtomicMetrics'",
         "metrics"),
        (lambda: NativeWorkerPool(1).set_metrics(NativeWorkerPool(1)), TypeError,
         "'NativeWorkerPool' object is not an instance of 'AtomicMetrics'", "metrics"),
        (lambda: NativeWorkerPool(1).close(1), TypeError, None, None),
    ],
    ids=["new-missing", "new-negative", "pop-missing", "pop-str", "index-before-task", "push-local-missing",
         "push-global-missing", "metrics-None", "metrics-wrong-type", "close-takes-nothing"],
)
def test_argument_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


@pytest.mark.parametrize("n", [2**57, 2**64 - 1], ids=["2**57", "max-u64"])
def test_impossible_worker_count_is_a_memory_error(n):
    with pytest.raises(MemoryError):
        NativeWorkerPool(n)


def test_keywords_are_accepted():
    p = NativeWorkerPool(num_threads=2)
    p.push_local(index=1, task="x")
    p.push_global(task="y")
    assert p.pop_work(index=1) == "y"
    assert p.pop_work(index=1) == "x"


# ---- where tasks go and come from ---------------------------------------------------------------------------

def test_global_queue_before_own_channel():
    p = NativeWorkerPool(2)
    p.push_local(0, "a")
    p.push_global("b")
    assert p.pop_work(0) == "b"
    assert p.pop_work(0) == "a"
    assert p.pop_work(0) is None


def test_local_batch_before_newer_global_tasks():
    p = NativeWorkerPool(2)
    tasks = [Task(i) for i in range(10)]
    for t in tasks:
        p.push_global(t)
    assert p.pop_work(0) is tasks[0]  # pulls 10 / 2 + 1 = 6 into local queue 0
    late = Task("late")
    p.push_global(late)
    got, _ = drain(p, 0)
    assert got[:5] == tasks[1:6]  # the rest of the batch first, same objects
    assert got[5:] == tasks[6:] + [late]


def test_worker_channel_takes_256_then_overflows_to_the_global_queue():
    p = NativeWorkerPool(2)
    m = AtomicMetrics(2)
    p.set_metrics(m)
    tasks = [Task(i) for i in range(300)]
    for t in tasks:
        p.push_local(0, t)
    assert m.get_remote_schedule(0) == 256
    assert m.get_remote_schedule(1) == 0
    got1, _ = drain(p, 1)  # worker 1 reaches only the global queue
    assert got1 == tasks[256:]
    got0, _ = drain(p, 0)
    assert got0 == tasks[:256]


@pytest.mark.parametrize(
    "workers, queued, close, batch",
    [(4, 100, False, 26), (4, 300, True, 128), (4, 1000, False, 128), (1, 7, False, 7), (8, 60, True, 60)],
    ids=["open-share", "closed-ceiling", "open-ceiling", "one-worker", "closed-all"],
)
def test_batch_pull_sizes_and_metrics(workers, queued, close, batch):
    p = NativeWorkerPool(workers)
    m = AtomicMetrics(workers)
    p.set_metrics(m)
    tasks = [Task(i) for i in range(queued)]
    for t in tasks:
        p.push_global(t)
    if close:
        p.close()
    w = workers - 1
    assert p.pop_work(w) is tasks[0]
    assert m.get_global_pull(w) == batch
    assert m.get_injection_queue_depth(w) == queued - batch
    for i in range(1, batch):  # the rest comes from the local queue without another pull
        assert p.pop_work(w) is tasks[i]
    assert m.get_global_pull(w) == batch
    assert m.get_park(w) == 0


def test_empty_open_pool_parks():
    p = NativeWorkerPool(2)
    m = AtomicMetrics(2)
    m.set_injection_queue_depth(0, 99)
    p.set_metrics(m)
    assert p.pop_work(0) is None
    assert (m.get_park(0), m.get_injection_queue_depth(0), m.get_global_pull(0)) == (1, 0, 0)


def test_index_beyond_the_workers_never_pulls():
    p = NativeWorkerPool(2)
    m = AtomicMetrics(4)
    p.set_metrics(m)
    p.push_global("t")
    assert p.pop_work(3) is None
    assert (m.get_park(3), m.get_injection_queue_depth(3)) == (1, 1)
    assert p.pop_work(2**64 - 1) is None  # beyond the metrics too: nothing counted, nothing raised
    p.close()
    assert p.pop_work(3) is None  # the global queue still holds "t"
    assert p.pop_work(0) == "t"
    with pytest.raises(OWN, match=DRAINED):
        p.pop_work(3)


def test_pool_without_workers():
    p = NativeWorkerPool(0)
    with pytest.raises(OWN, match=CLOSED):
        p.push_local(0, "x")
    assert not p.is_closed()
    p.push_global("y")
    assert p.pop_work(0) is None
    assert not p.is_drained()


def test_set_metrics_replaces_the_previous_instance():
    p = NativeWorkerPool(2)
    first, second = AtomicMetrics(2), AtomicMetrics(2)
    p.set_metrics(first)
    p.pop_work(0)
    p.set_metrics(second)
    p.pop_work(0)
    p.push_local(1, "x")
    assert (first.get_park(0), second.get_park(0)) == (1, 1)
    assert (first.get_remote_schedule(1), second.get_remote_schedule(1)) == (0, 1)


# ---- closing ------------------------------------------------------------------------------------------------

def test_close_refuses_pushes_and_lets_workers_drain(no_package_exceptions):
    p = NativeWorkerPool(2)
    tasks = [Task(i) for i in range(5)]
    for t in tasks[:3]:
        p.push_global(t)
    p.push_local(1, tasks[3])
    p.push_local(0, tasks[4])
    assert (p.is_closed(), p.is_drained()) == (False, False)
    assert p.close() is None
    p.close()
    assert p.is_closed()
    for call in (lambda: p.push_global("x"), lambda: p.push_local(0, "x"), lambda: p.push_local(7, "x")):
        with pytest.raises(OWN) as info:
            call()
        assert type(info.value) is OWN and info.value.args == (CLOSED,)
    got0, drained0 = drain(p, 0)
    assert got0 == tasks[:3] + [tasks[4]] and drained0
    assert not p.is_drained()  # worker 1's channel still holds its task
    assert drain(p, 1) == ([tasks[3]], True)
    assert p.is_drained()
    with pytest.raises(OWN) as info:
        p.pop_work(0)
    assert info.value.args == (DRAINED,)


@pytest.mark.parametrize(
    "workers, closed, call, exc, message",
    [
        (2, True, lambda p: p.push_local(0, None), TypeError, "pool task cannot be None"),
        (2, True, lambda p: p.push_global(None), TypeError, "pool task cannot be None"),
        (2, False, lambda p: p.push_local(5, "x"), RuntimeError, "Worker index out of range"),
        (2, True, lambda p: p.push_local(5, "x"), OWN, CLOSED),
        (0, False, lambda p: p.push_local(0, "x"), OWN, CLOSED),
        (0, False, lambda p: p.push_local(5, None), TypeError, "pool task cannot be None"),
    ],
    ids=["none-before-closed", "none-global", "index-open", "closed-before-index", "no-workers", "none-no-workers"],
)
def test_refusal_order(no_package_exceptions, workers, closed, call, exc, message):
    p = NativeWorkerPool(workers)
    if closed:
        p.close()
    with pytest.raises(exc) as info:
        call(p)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert p.is_drained()


def test_is_drained_ignores_the_closed_flag():
    p = NativeWorkerPool(3)
    assert p.is_drained()
    p.push_global("g")
    assert not p.is_drained()
    p.pop_work(2)
    assert p.is_drained()
    p.push_local(2, "c")
    assert not p.is_drained()


# ---- the closed errors --------------------------------------------------------------------------------------

class PackageClosedError(RuntimeError):
    pass


class RaisingConstructor(Exception):
    def __init__(self, message):
        raise ValueError("constructor failed")


def package_module(**attrs):
    mod = types.ModuleType("quillmesh.exceptions")
    for k, v in attrs.items():
        setattr(mod, k, v)
    return mod


def closed_pool():
    p = NativeWorkerPool(1)
    p.close()
    return p


CLOSED_CALLS = {
    "push_global": (lambda p: p.push_global("x"), CLOSED),
    "push_local": (lambda p: p.push_local(0, "x"), CLOSED),
    "pop_work": (lambda p: p.pop_work(0), DRAINED),
}


@pytest.mark.parametrize("call", list(CLOSED_CALLS))
def test_package_class_is_preferred(monkeypatch, call):
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", package_module(ThreadPoolClosedError=PackageClosedError))
    fn, message = CLOSED_CALLS[call]
    with pytest.raises(PackageClosedError) as info:
        fn(closed_pool())
    assert type(info.value) is PackageClosedError
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "module",
    [None, package_module(), package_module(ThreadPoolClosedError=RaisingConstructor),
     package_module(ThreadPoolClosedError=42)],
    ids=["module-missing", "attribute-missing", "constructor-raises", "not-callable"],
)
@pytest.mark.parametrize("call", list(CLOSED_CALLS))
def test_failed_lookup_falls_back_without_a_trace(monkeypatch, module, call):
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", module)
    fn, message = CLOSED_CALLS[call]
    p = closed_pool()
    with pytest.raises(OWN) as info:
        fn(p)
    e = info.value
    assert type(e) is OWN and e.args == (message,)
    assert e.__context__ is None and e.__cause__ is None and not e.__suppress_context__
    tb, files = e.__traceback__, set()
    while tb is not None:
        files.add(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    assert files == {__file__}  # raised by the call itself, with no frame of the failed lookup
    assert p.is_closed() is True  # no error left pending


def test_fallback_inside_an_except_block_chains_only_the_handled_error(no_package_exceptions):
    p = closed_pool()
    with pytest.raises(OWN) as info:
        try:
            raise KeyError("handled")
        except KeyError:
            p.push_global("x")
    assert isinstance(info.value.__context__, KeyError)  # as a plain `raise` would
    assert info.value.__context__.__context__ is None


@pytest.mark.parametrize(
    "returned, exc, args",
    [(KeyError, KeyError, ()), (42, TypeError, ("exceptions must derive from BaseException",))],
    ids=["exception-class", "not-an-exception"],
)
def test_constructor_returning_something_else(monkeypatch, returned, exc, args):
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions",
                        package_module(ThreadPoolClosedError=lambda message: returned))
    with pytest.raises(exc) as info:
        closed_pool().push_global("x")
    assert type(info.value) is exc and info.value.args == args


def test_lookup_is_repeated_on_every_error(monkeypatch):
    calls = []

    class Counting(RuntimeError):
        def __init__(self, message):
            calls.append(message)
            super().__init__(message)

    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", package_module(ThreadPoolClosedError=Counting))
    p = closed_pool()
    for _ in range(3):
        with pytest.raises(Counting):
            p.push_global("x")
    with pytest.raises(Counting):
        p.pop_work(0)
    assert calls == [CLOSED] * 3 + [DRAINED]
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", None)
    with pytest.raises(OWN):
        p.push_global("x")


# ---- references ---------------------------------------------------------------------------------------------

def test_task_references():
    p = NativeWorkerPool(2)
    t = Task(0)
    base = sys.getrefcount(t)
    p.push_global(t)
    p.push_local(1, t)
    assert sys.getrefcount(t) == base + 2
    assert p.pop_work(1) is t
    assert sys.getrefcount(t) == base + 1
    assert p.pop_work(1) is t
    assert sys.getrefcount(t) == base
    with pytest.raises(RuntimeError):
        p.push_local(9, t)
    p.close()
    with pytest.raises(RuntimeError):
        p.push_global(t)
    with pytest.raises(RuntimeError):
        p.push_local(0, t)
    assert sys.getrefcount(t) == base  # refused tasks are not kept


def test_deallocation_releases_every_queued_task_and_the_metrics():
    p = NativeWorkerPool(2)
    m = AtomicMetrics(2)
    t = Task(0)
    base_t, base_m = sys.getrefcount(t), sys.getrefcount(m)
    p.set_metrics(m)
    assert sys.getrefcount(m) == base_m + 1  # the pool keeps its own reference
    for _ in range(5):
        p.push_global(t)
    p.push_local(0, t)
    p.pop_work(1)  # leaves two in local queue 1 (5 / 2 + 1 = 3 pulled)
    assert sys.getrefcount(t) == base_t + 5
    del p
    assert (sys.getrefcount(t), sys.getrefcount(m)) == (base_t, base_m)


def test_metrics_kept_alive_by_the_pool_and_released_on_replacement():
    p = NativeWorkerPool(1)
    m = AtomicMetrics(1)
    base = sys.getrefcount(m)
    p.set_metrics(m)
    p.set_metrics(m)  # the same instance again: still one reference held
    assert sys.getrefcount(m) == base + 1
    p.set_metrics(AtomicMetrics(1))
    assert sys.getrefcount(m) == base
    p.set_metrics(AtomicMetrics(1))  # the unnamed one is freed; the pool goes on counting into the new one
    assert p.pop_work(0) is None


# ---- many threads -------------------------------------------------------------------------------------------

@pytest.mark.threads
def test_many_producers_and_workers_across_close():
    workers, producers = 4, 4
    per_producer = 500 if SANITIZED else 5000
    p = NativeWorkerPool(workers)
    m = AtomicMetrics(workers)
    p.set_metrics(m)
    accepted = [[] for _ in range(producers)]
    popped = [[] for _ in range(workers)]
    start = threading.Barrier(workers + producers + 1)
    half = threading.Event()

    def produce(q):
        start.wait()
        for i in range(per_producer):
            t = (q, i)
            try:
                if i % 3 == 0:
                    p.push_global(t)
                else:
                    p.push_local((q + i) % workers, t)
            except RuntimeError:
                continue
            accepted[q].append(t)
            if q == 0 and i == per_producer // 2:
                half.set()

    def work(w):
        start.wait()
        while True:
            try:
                t = p.pop_work(w)
            except RuntimeError as e:
                assert e.args == (DRAINED,)
                return
            if t is not None:
                popped[w].append(t)

    threads = [threading.Thread(target=produce, args=(q,)) for q in range(producers)]
    threads += [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for th in threads:
        th.start()
    start.wait()
    assert half.wait(HANG)
    p.close()
    for th in threads:
        th.join(HANG)
        assert not th.is_alive()
    all_accepted = sorted(t for a in accepted for t in a)
    all_popped = sorted(t for w in popped for t in w)
    assert all_popped == all_accepted  # each accepted task exactly once, none lost across close()
    assert p.is_drained()


@pytest.mark.threads
def test_metrics_replaced_while_workers_count_into_them():
    """Counting threads and a thread that keeps replacing (and so freeing) the attached instance: the pool
    counts only into an instance it holds."""
    workers = 4
    rounds = 200 if SANITIZED else 2000
    p = NativeWorkerPool(workers)
    p.set_metrics(AtomicMetrics(workers))
    stop = threading.Event()
    errors = []

    def churn():
        while not stop.is_set():
            p.set_metrics(AtomicMetrics(workers))  # the previous one is freed right away

    def work(w):
        try:
            for i in range(rounds):
                p.push_local(w, i)
                p.push_global(i)
                p.pop_work(w)
                p.pop_work(w)
                p.pop_work(w)  # parks
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    churner = threading.Thread(target=churn)
    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    churner.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    stop.set()
    churner.join(HANG)
    assert errors == []
    for w in range(workers):
        drain(p, w)
    assert p.is_drained()
    last = AtomicMetrics(workers)
    p.set_metrics(last)
    assert p.pop_work(0) is None
    assert last.get_park(0) == 1
