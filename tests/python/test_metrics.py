"""AtomicMetrics: per-worker counters updated from many threads."""

import threading

import pytest

from quillmesh._quillmesh_core import AtomicMetrics

MAX = 2**64 - 1
COUNTERS = ["active", "completed", "global_pull", "park", "injection_queue_depth", "remote_schedule"]


def read_all(m, i):
    return {name: getattr(m, f"get_{name}")(i) for name in COUNTERS}


@pytest.mark.parametrize(
    "ops, index, expected",
    [
        ([("inc_active", 0)], 0, {"active": 1}),
        ([("dec_active", 0)], 0, {"active": MAX, "completed": 1}),
        ([("dec_active", 0), ("inc_active", 0)], 0, {"active": 0, "completed": 1}),
        ([("inc_active", 1), ("inc_active", 1), ("dec_active", 1)], 1, {"active": 1, "completed": 1}),
        ([("inc_global_pull", 1), ("add_global_pull", 1, 5)], 1, {"global_pull": 6}),
        ([("add_global_pull", 1, MAX), ("inc_global_pull", 1)], 1, {"global_pull": 0}),
        ([("inc_park", 0), ("inc_park", 0)], 0, {"park": 2}),
        ([("set_injection_queue_depth", 0, 7)], 0, {"injection_queue_depth": 7}),
        ([("set_injection_queue_depth", 0, 7), ("set_injection_queue_depth", 0, 3)], 0, {"injection_queue_depth": 3}),
        ([("inc_remote_schedule", 1)], 1, {"remote_schedule": 1}),
    ],
    ids=["inc", "dec-wraps", "dec-then-inc", "inc-dec", "pull-add", "pull-wraps", "park", "depth", "depth-replaced",
         "remote"],
)
def test_updates(ops, index, expected):
    m = AtomicMetrics(2)
    for name, *args in ops:
        assert getattr(m, name)(*args) is None
    want = dict.fromkeys(COUNTERS, 0) | expected
    assert read_all(m, index) == want
    other = 1 - index  # the other worker's cells are untouched
    assert read_all(m, other) == dict.fromkeys(COUNTERS, 0)


UPDATES = [("inc_active", ()), ("dec_active", ()), ("inc_global_pull", ()), ("add_global_pull", (3,)),
           ("inc_park", ()), ("set_injection_queue_depth", (9,)), ("inc_remote_schedule", ())]


@pytest.mark.parametrize("num_threads, index", [(0, 0), (2, 2), (2, 5), (2, MAX)], ids=["empty", "at-end", "beyond", "max"])
def test_out_of_range_index_is_ignored(num_threads, index):
    m = AtomicMetrics(num_threads)
    for name, args in UPDATES:
        assert getattr(m, name)(index, *args) is None
    assert read_all(m, index) == dict.fromkeys(COUNTERS, 0)
    for i in range(num_threads):
        assert read_all(m, i) == dict.fromkeys(COUNTERS, 0)


def test_refused_count_changes_nothing():
    m = AtomicMetrics(1)
    m.add_global_pull(0, 4)
    with pytest.raises(OverflowError) as info:
        m.add_global_pull(0, -1)
    assert info.value.__notes__ == ["while processing 'count'"]
    assert m.get_global_pull(0) == 4


def test_docstrings():
    assert AtomicMetrics.__doc__ is None
    assert AtomicMetrics.__text_signature__ == "(num_threads)"
    assert AtomicMetrics.inc_active.__doc__ is None
    assert AtomicMetrics.inc_active.__text_signature__ == "($self, index)"
    assert AtomicMetrics.inc_global_pull.__doc__ == "Increment the global queue pull counter by 1 for worker `index`."
    assert AtomicMetrics.add_global_pull.__text_signature__ == "($self, index, count)"
    assert AtomicMetrics.add_global_pull.__doc__ == (
        "Increment the global queue pull counter by `count` in a single atomic operation\n"
        "for worker `index`, avoiding lock and cache-line bouncing during batch pulls.")
    assert [n for n in vars(AtomicMetrics) if not n.startswith("__")] == [
        "inc_active", "dec_active", "get_active", "get_completed", "inc_global_pull", "add_global_pull",
        "get_global_pull", "inc_park", "get_park", "set_injection_queue_depth", "get_injection_queue_depth",
        "inc_remote_schedule", "get_remote_schedule"]


@pytest.mark.parametrize("num_threads, exc", [(2**50, MemoryError), (2**57, BaseException), (MAX, BaseException)],
                         ids=["unallocatable", "2**57", "max"])
def test_too_many_workers(num_threads, exc):
    with pytest.raises(exc) as info:
        AtomicMetrics(num_threads)
    if exc is BaseException:
        assert not isinstance(info.value, Exception)  # the internal failure type


@pytest.mark.threads
def test_many_threads_share_one_instance():
    m = AtomicMetrics(4)
    n_threads, per_thread = 8, 20_000
    barrier = threading.Barrier(n_threads)

    def work(t):
        barrier.wait()
        mine = t % 4
        for _ in range(per_thread):
            m.inc_active(0)  # every thread on one cell
            m.dec_active(mine)
            m.add_global_pull(mine, 2)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    assert m.get_active(0) == n_threads * per_thread - 2 * per_thread  # two threads also decrement cell 0
    assert [m.get_completed(i) for i in range(4)] == [2 * per_thread] * 4
    assert [m.get_global_pull(i) for i in range(4)] == [4 * per_thread] * 4
    assert [m.get_active(i) for i in range(1, 4)] == [(-2 * per_thread) % 2**64] * 3
