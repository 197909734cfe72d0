"""RawAsyncRWMutex: admission, hand-offs and cancellation, the objects it hands back, references, call shapes."""

import sys
import textwrap
import threading

import pytest

from conftest import HANG, SANITIZED, Names, fail_each_allocation_in_turn, run_python
from quillmesh._quillmesh_core import RawAsyncRWMutex

METHODS = {
    "try_acquire_read": ("($self)", "Try to acquire a read lock without registering a waiter."),
    "acquire_read_or_register": (
        "($self, loop_obj, fut_obj)", "Try to acquire a read lock, or register a waiter in the read queue."),
    "release_read": (
        "($self)",
        "Release one reader. If this was the last reader and writers are waiting,\nreturns the next writer to wake."),
    "try_acquire_write": ("($self)", "Try to acquire an exclusive write lock without registering a waiter."),
    "acquire_write_or_register": (
        "($self, loop_obj, fut_obj)",
        "Try to acquire an exclusive write lock, or register a waiter in the write queue."),
    "release_write": (
        "($self)",
        "Release the exclusive writer. Wakes the next pending writer (if any)\nor all pending readers."),
    "remove_waiter": (
        "($self, _loop_obj, fut_obj, is_writer)",
        "Remove a cancelled waiter and adjust pending counters.\n"
        "If removing a writer unblocks readers, returns those readers to wake."),
    "snapshot": ("($self)", "Get current state snapshot: (readers, has_writer, pending_writers)"),
}


def test_docstrings_and_method_order():
    assert RawAsyncRWMutex.__text_signature__ == "()"
    assert RawAsyncRWMutex.__doc__ == (
        "High-performance asynchronous read-write lock state machine with writer-preference fairness.")
    assert [name for name in vars(RawAsyncRWMutex) if not name.startswith("__")] == list(METHODS)
    for name, (sig, doc) in METHODS.items():
        method = getattr(RawAsyncRWMutex, name)
        assert (method.__text_signature__, method.__doc__) == (sig, doc), name


def run(m: RawAsyncRWMutex, n: Names, step: str):
    op, _, arg = step.partition(" ")
    match op:
        case "try_read":
            return m.try_acquire_read()
        case "try_write":
            return m.try_acquire_write()
        case "read":
            return m.acquire_read_or_register(n.loop, n[arg])
        case "write":
            return m.acquire_write_or_register(n.loop, n[arg])
        case "release_read":
            return n.names(m.release_read())
        case "release_write":
            return n.names(m.release_write())
        case "cancel_read":
            return n.names(m.remove_waiter(n.loop, n[arg], False))
        case "cancel_write":
            return n.names(m.remove_waiter(n.loop, n[arg], True))
        case "snapshot":
            return m.snapshot()
    raise AssertionError(step)


# Each case: (step, expected result) in order, starting from a new lock.
SEQUENCES = {
    "new-lock": [("snapshot", (0, False, 0)), ("release_read", None), ("release_write", None)],
    "readers-share": [("try_read", True), ("try_read", True), ("try_write", False), ("snapshot", (2, False, 0))],
    "queued-writer-holds-back-readers": [
        ("try_read", True), ("try_read", True), ("write W", False), ("snapshot", (2, False, 1)),
        ("try_read", False), ("read R", False), ("release_read", None), ("release_read", ["W"]),
        ("snapshot", (0, True, 0)), ("release_write", ["R"]), ("snapshot", (1, False, 0))],
    "writers-first-then-readers-together": [
        ("try_write", True), ("write W1", False), ("read R1", False), ("write W2", False), ("read R2", False),
        ("release_write", ["W1"]), ("release_write", ["W2"]), ("release_write", ["R1", "R2"]),
        ("snapshot", (2, False, 0))],
    "writer-hand-off-keeps-it-held": [
        ("try_write", True), ("write W1", False), ("release_write", ["W1"]), ("try_write", False),
        ("try_read", False), ("snapshot", (0, True, 0))],
    "cancel-queued-writer-admits-readers": [
        ("try_read", True), ("write W", False), ("read R1", False), ("read R2", False),
        ("cancel_write W", ["R1", "R2"]), ("snapshot", (3, False, 0))],
    "cancel-queued-writer-while-writer-holds": [
        ("try_write", True), ("write W", False), ("read R", False), ("cancel_write W", None),
        ("snapshot", (0, True, 0)), ("release_write", ["R"])],
    "cancel-handed-writer-acts-as-release": [
        ("try_write", True), ("write W", False), ("read R", False), ("release_write", ["W"]),
        ("cancel_write W", ["R"]), ("snapshot", (1, False, 0))],
    "cancel-handed-reader-acts-as-release": [
        ("try_write", True), ("read R", False), ("release_write", ["R"]), ("write W", False),
        ("cancel_read R", ["W"]), ("snapshot", (0, True, 0))],
    "cancel-queued-reader": [
        ("try_write", True), ("read R1", False), ("read R2", False), ("cancel_read R1", None),
        ("release_write", ["R2"]), ("snapshot", (1, False, 0))],
    "same-writer-future-twice": [
        ("try_read", True), ("write W", False), ("write W", False), ("snapshot", (1, False, 2)),
        ("cancel_write W", None), ("snapshot", (1, False, 0)), ("release_read", None), ("snapshot", (0, False, 0))],
    "unknown-writer-future-without-writer": [("try_read", True), ("cancel_write X", None), ("snapshot", (1, False, 0))],
    "free-lock-admits-registering-callers": [
        ("read R", True), ("release_read", None), ("write W", True), ("release_write", None),
        ("snapshot", (0, False, 0))],
}


@pytest.mark.parametrize("steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_sequences(steps):
    m, n = RawAsyncRWMutex(), Names(empty_lists=False)
    for i, (step, expected) in enumerate(steps):
        assert run(m, n, step) == expected, (i, step)


class EqualToAll:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


@pytest.mark.parametrize("is_writer", [False, True], ids=["reader", "writer"])
def test_removal_matches_the_future_by_identity(is_writer):
    m, loop = RawAsyncRWMutex(), object()
    queued, twin = EqualToAll(), EqualToAll()
    assert m.try_acquire_write()
    if is_writer:
        assert not m.acquire_write_or_register(loop, queued)
        # `twin` is in no queue: it counts as an admitted writer and releases the holding one.
        result = m.remove_waiter(loop, twin, True)
        assert len(result) == 1 and result[0][1] is queued
        assert m.snapshot() == (0, True, 0)
    else:
        assert not m.acquire_read_or_register(loop, queued)
        assert m.remove_waiter(loop, twin, False) is None  # acts as release_read, with no reader holding
        result = m.release_write()
        assert len(result) == 1 and result[0][1] is queued


def test_hands_back_the_very_objects_and_ignores_the_loop_argument():
    m = RawAsyncRWMutex()
    pairs = [(object(), object()), (1.5, "f"), (None, (1, 2))]  # neither element is looked at
    assert m.try_acquire_write()
    for pair in pairs:
        assert m.acquire_read_or_register(*pair) is False
    assert m.remove_waiter("not used", pairs[1][1], False) is None
    result = m.release_write()
    assert len(result) == 2
    for got, want in zip(result, [pairs[0], pairs[2]]):
        assert type(got) is tuple and got[0] is want[0] and got[1] is want[1]
    assert m.snapshot() == (2, False, 0)


def refs(*objs):
    return [sys.getrefcount(o) for o in objs]


def test_references_taken_only_while_queued():
    m = RawAsyncRWMutex()
    loop, fut = object(), object()
    base = refs(loop, fut)
    assert m.acquire_write_or_register(loop, fut) is True  # granted at once: nothing kept
    assert refs(loop, fut) == base
    assert m.acquire_write_or_register(loop, fut) is False
    assert m.acquire_read_or_register(loop, fut) is False
    assert refs(loop, fut) == [b + 2 for b in base]
    assert m.remove_waiter(loop, fut, False) is None  # the queued reader leaves
    assert refs(loop, fut) == [b + 1 for b in base]
    handed = m.release_write()
    assert refs(loop, fut) == [b + 1 for b in base]  # now held by the tuple, not the lock
    del handed
    assert refs(loop, fut) == base
    assert m.acquire_read_or_register(loop, fut) is False  # the handed writer holds
    assert m.acquire_write_or_register(loop, fut) is False
    assert refs(loop, fut) == [b + 2 for b in base]
    del m  # deallocation drops what is queued and wakes nobody
    assert refs(loop, fut) == base


class Index:
    def __index__(self):
        return 1


def refuses_non_bools(m, loop, fut, bads):
    for bad in bads:
        with pytest.raises(TypeError) as e:
            m.remove_waiter(loop, fut, bad)
        who = "'None'" if bad is None else f"'{type(bad).__name__}' object"
        assert str(e.value) == f"{who} is not an instance of 'bool'"
        assert e.value.__notes__ == ["while processing 'is_writer'"]
        assert m.snapshot() == (1, False, 1)  # nothing changed


def test_is_writer_conversion():
    m, loop, fut = RawAsyncRWMutex(), object(), object()
    assert m.try_acquire_read()
    assert not m.acquire_write_or_register(loop, fut)
    refuses_non_bools(m, loop, fut, [1, 0, Index(), None, "True"])
    assert m.remove_waiter(loop, fut, False) == [(loop, fut)]  # acts as release_read
    assert m.snapshot() == (0, True, 0)
    assert m.remove_waiter(_loop_obj=loop, fut_obj=fut, is_writer=True) is None
    assert m.snapshot() == (0, False, 0)


@pytest.mark.refcount_exempt(
    reason="numpy is a release build: a debug interpreter does not count its own reference changes")
def test_is_writer_accepts_numpy_bools_only():
    np = pytest.importorskip("numpy", exc_type=ImportError)  # present but unusable on some builds
    m, loop, fut = RawAsyncRWMutex(), object(), object()
    assert m.try_acquire_read()
    assert not m.acquire_write_or_register(loop, fut)
    refuses_non_bools(m, loop, fut, [np.int64(1)])
    assert m.remove_waiter(loop, fut, np.bool_(False)) == [(loop, fut)]  # acts as release_read
    assert m.snapshot() == (0, True, 0)
    assert m.remove_waiter(_loop_obj=loop, fut_obj=fut, is_writer=np.True_) is None
    assert m.snapshot() == (0, False, 0)


R = RawAsyncRWMutex


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: R(1), "RawAsyncRWMutex.__new__() takes 0 positional arguments but 1 was given"),
        (lambda m: R(x=1), "RawAsyncRWMutex.__new__() got an unexpected keyword argument 'x'"),
        (lambda m: m.acquire_read_or_register(1),
         "RawAsyncRWMutex.acquire_read_or_register() missing 1 required positional argument: 'fut_obj'"),
        (lambda m: m.acquire_write_or_register(),
         "RawAsyncRWMutex.acquire_write_or_register() missing 2 required positional arguments: "
         "'loop_obj' and 'fut_obj'"),
        (lambda m: m.acquire_write_or_register(1, 2, 3),
         "RawAsyncRWMutex.acquire_write_or_register() takes 2 positional arguments but 3 were given"),
        (lambda m: m.acquire_read_or_register(1, loop_obj=2),
         "RawAsyncRWMutex.acquire_read_or_register() got multiple values for argument 'loop_obj'"),
        (lambda m: m.remove_waiter(1, 2, is_reader=True),
         "RawAsyncRWMutex.remove_waiter() got an unexpected keyword argument 'is_reader'"),
        (lambda m: m.remove_waiter(1, 2), "RawAsyncRWMutex.remove_waiter() missing 1 required positional argument: "
         "'is_writer'"),
        (lambda m: m.try_acquire_read(1), "RawAsyncRWMutex.try_acquire_read() takes no arguments (1 given)"),
        (lambda m: m.snapshot(x=1), "RawAsyncRWMutex.snapshot() takes no keyword arguments"),
        (lambda m: R.release_read(m, 1, 2), "RawAsyncRWMutex.release_read() takes no arguments (2 given)"),
        (lambda m: R.snapshot(m, x=1), "RawAsyncRWMutex.snapshot() takes no keyword arguments"),
    ],
    ids=["new-positional", "new-keyword", "missing-one", "missing-two", "too-many", "repeated", "unexpected",
         "missing-flag", "noargs", "noargs-keyword", "noargs-unbound", "noargs-unbound-keyword"],
)
def test_call_shapes(call, message):
    m = R()
    with pytest.raises(TypeError) as e:
        call(m)
    assert str(e.value) == message
    assert m.snapshot() == (0, False, 0)


def test_keywords_accepted():
    m, loop, fut = R(), object(), object()
    assert m.acquire_write_or_register(loop_obj=loop, fut_obj=fut)
    assert not m.acquire_read_or_register(fut_obj=fut, loop_obj=loop)
    assert m.release_write() == [(loop, fut)]


@pytest.mark.threads
def test_plain_threads_share_one_lock():
    """Threads take the lock by try and by registration, waiting on events that the granting thread sets."""
    m = R()
    threads, rounds = 8, 200 if SANITIZED else 2000
    events: dict[int, threading.Event] = {}
    active = {"readers": 0, "writers": 0}
    guard = threading.Lock()  # only for the holder counts the test checks
    errors = []
    barrier = threading.Barrier(threads)

    def wake(result):
        for _, fut in result or ():
            events[id(fut)].set()

    def hold(kind):
        with guard:
            active[kind] += 1
            if active["writers"] > 1 or (active["writers"] and active["readers"]):
                errors.append(dict(active))
        with guard:
            active[kind] -= 1

    def worker(t):
        barrier.wait()
        for k in range(rounds):
            writer = (t + k) % 4 == 0
            fut = object()
            ev = events[id(fut)] = threading.Event()
            granted = (m.acquire_write_or_register if writer else m.acquire_read_or_register)(t, fut)
            if not granted and not ev.wait(HANG):
                errors.append("stranded")
                return
            hold("writers" if writer else "readers")
            wake(m.release_write() if writer else m.release_read())
            del events[id(fut)]

    ts = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(HANG)
    assert not errors
    assert m.snapshot() == (0, False, 0)



REENTERING = """
    from quillmesh._quillmesh_core import RawAsyncRWMutex

    class UsesTheLock:  # its finaliser calls into the lock
        def __del__(self):
            seen.append(m.snapshot())

    m, seen = RawAsyncRWMutex(), []
"""


@pytest.mark.parametrize(
    "scenario",
    [
        "assert m.acquire_read_or_register(UsesTheLock(), object()) is True",
        """
        fut = object()
        assert m.try_acquire_write()
        assert m.acquire_write_or_register(UsesTheLock(), fut) is False
        assert m.remove_waiter(None, fut, True) is None
        """,
        """
        assert m.try_acquire_write()
        assert m.acquire_read_or_register(UsesTheLock(), object()) is False
        assert len(m.release_write()) == 1  # the list, dropped here, held the last reference
        """,
    ],
    ids=["granted-at-once", "removed", "handed-off"],
)
def test_references_are_dropped_with_the_mutex_let_go(scenario):
    out = run_python(REENTERING + textwrap.indent(textwrap.dedent(scenario), "    ") + "\n    print(len(seen))\n")
    assert out.split() == ["1"]


def held_with_queue(kind):
    """A lock with (readers, a writer, queued writers W1, W2 and readers R1, R2) set up for a hand-off of `kind`."""
    m, n = RawAsyncRWMutex(), Names()
    if kind == "last reader":
        assert m.try_acquire_read()
        assert not m.acquire_write_or_register(n.loop, n["W1"])
        return m, n, m.release_read, ["W1"]
    assert m.try_acquire_write()
    if kind == "writer to writer":
        assert not m.acquire_write_or_register(n.loop, n["W1"])
        return m, n, m.release_write, ["W1"]
    for r in ("R1", "R2"):
        assert not m.acquire_read_or_register(n.loop, n[r])
    if kind == "writer to readers":
        return m, n, m.release_write, ["R1", "R2"]
    # A writer handed the lock and cancelled: its removal passes the lock to the readers.
    assert not m.acquire_write_or_register(n.loop, n["W1"])
    assert n.names(m.release_write()) == ["W1"]
    return m, n, lambda: m.remove_waiter(n.loop, n["W1"], True), ["R1", "R2"]


@pytest.mark.parametrize("kind", ["last reader", "writer to writer", "writer to readers", "cancelled writer"])
def test_a_wake_list_that_cannot_be_made_hands_the_lock_to_nobody(kind):
    m, n, hand_off, woken = held_with_queue(kind)
    before = m.snapshot()

    def unchanged():
        assert m.snapshot() == before, "the lock was handed on although the wake list was lost"

    assert n.names(fail_each_allocation_in_turn(hand_off, unchanged)) == woken
