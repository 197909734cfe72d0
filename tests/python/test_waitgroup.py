"""RawAsyncWaitGroup: the counter and its errors, release to zero, registration by identity, references, call
shapes and conversions."""

import collections
import sys
import textwrap
import threading

import pytest

from conftest import HANG, SANITIZED, Names, fail_each_allocation_in_turn, run_python
from quillmesh._quillmesh_core import RawAsyncWaitGroup

WG = RawAsyncWaitGroup
TOP = 2**64 - 1
OVERFLOWED = "WaitGroup counter overflowed: add() with positive delta"
NEGATIVE_ADD = "WaitGroup counter went negative: add() with negative delta"
TOO_MANY_DONE = "WaitGroup counter went negative: too many done() calls"


def test_docstrings_and_method_order():
    assert WG.__text_signature__ == "()" and WG.__doc__ is None
    assert [name for name in vars(WG) if not name.startswith("__")] == [
        "add", "done", "register_waiter", "unregister_waiter"]
    assert WG.add.__text_signature__ == "($self, delta)"
    first, blank, rest = WG.add.__doc__.partition("\n\n")
    assert first and "\n" not in first
    assert rest == ("Negative deltas are legal, but the counter must never go below zero:\n"
                    "an `add()` that would underflow raises `RuntimeError`.\n"
                    "Returns `Some(waiters)` when counter reaches 0 to wake registered waiters.")
    assert (WG.done.__text_signature__, WG.done.__doc__) == ("($self)", None)
    assert WG.register_waiter.__text_signature__ == "($self, waiter)"
    assert WG.register_waiter.__doc__ == (
        "Registers a waiter that will be notified when the counter reaches zero.\n\n"
        "Returns `true` if the counter is already zero (waiter is not registered\n"
        "and the caller should proceed immediately). Returns `false` if the waiter\n"
        "was registered and will be notified by a future `done()` call.")
    assert WG.unregister_waiter.__text_signature__ == "($self, fut)"
    assert WG.unregister_waiter.__doc__ == (
        "Removes a previously registered waiter by future identity.\n\n"
        "Returns `true` if the waiter was still queued and is now removed,\n"
        "`false` if it had already been handed over by a `done()`-to-zero.")


def run(wg, n: Names, step):
    op, *arg = step
    try:
        match op:
            case "add":
                return n.names(wg.add(*arg))
            case "done":
                return n.names(wg.done())
            case "reg":
                return wg.register_waiter((n.loop, n[arg[0]]))
            case "unreg":
                return wg.unregister_waiter(n[arg[0]])
    except RuntimeError as e:
        return str(e)
    raise AssertionError(step)


def fill_to_top(wg):
    for delta in (2**63 - 1, 2**63 - 1, 1):
        assert wg.add(delta) is None


# Each case: (step, expected result) in order, starting from a new wait group, or one whose counter is at the
# top (2**64 - 1) for the cases marked so.
SEQUENCES = {
    "new": (False, [(("reg", "F"), True), (("done",), TOO_MANY_DONE), (("add", 0), None)]),
    "second-done-releases": (False, [
        (("add", 2), None), (("reg", "F"), False), (("done",), None), (("done",), ["F"])]),
    "zero-with-nobody-is-empty-list": (False, [(("add", 1), None), (("done",), [])]),
    "negative-add-releases": (False, [
        (("add", 3), None), (("reg", "F"), False), (("reg", "G"), False), (("add", -4), NEGATIVE_ADD),
        (("add", -3), ["F", "G"]), (("add", 3), None), (("add", -3), [])]),
    "refused-add-keeps-counter": (False, [
        (("add", 3), None), (("add", -4), NEGATIVE_ADD), (("done",), None), (("done",), None), (("done",), []),
        (("done",), TOO_MANY_DONE)]),
    "top-refuses-more": (True, [
        (("add", 1), OVERFLOWED), (("add", 2**63 - 1), OVERFLOWED), (("add", 0), None), (("add", -1), None),
        (("add", 1), None), (("add", 1), OVERFLOWED)]),
    "most-negative-empties-2**63": (False, [
        (("add", 2**63 - 1), None), (("add", 1), None), (("reg", "F"), False), (("add", -2**63), ["F"]),
        (("done",), TOO_MANY_DONE)]),
    "most-negative-on-smaller-counter": (False, [(("add", 2**63 - 1), None), (("add", -2**63), NEGATIVE_ADD)]),
    "same-future-twice": (False, [
        (("add", 1), None), (("reg", "F"), False), (("reg", "G"), False), (("reg", "F"), False),
        (("unreg", "F"), True), (("unreg", "F"), False), (("done",), ["G"])]),
    "unregister-after-release": (False, [
        (("add", 1), None), (("reg", "F"), False), (("done",), ["F"]), (("unreg", "F"), False)]),
    "cycles": (False, [
        (("add", 1), None), (("reg", "F"), False), (("done",), ["F"]), (("reg", "G"), True), (("add", 2), None),
        (("reg", "H"), False), (("done",), None), (("done",), ["H"])]),
}


@pytest.mark.parametrize("top, steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_sequences(top, steps):
    wg, n = WG(), Names()
    if top:
        fill_to_top(wg)
    for i, (step, expected) in enumerate(steps):
        assert run(wg, n, step) == expected, (i, step)


class EqualToAll:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def test_unregister_matches_by_identity():
    wg, first, fut = WG(), object(), EqualToAll()
    wg.add(1)
    assert wg.register_waiter((first, fut)) is False
    assert wg.unregister_waiter(EqualToAll()) is False
    result = wg.done()
    assert len(result) == 1 and result[0][0] is first and result[0][1] is fut


def test_released_pairs_are_new_tuples_of_the_registered_objects():
    Waiter = collections.namedtuple("Waiter", "loop fut")
    wg = WG()
    wg.add(1)
    given = [Waiter(object(), object()), ("not a loop", object())]
    for w in given:
        assert wg.register_waiter(w) is False
    result = wg.done()
    for got, w in zip(result, given, strict=True):
        assert type(got) is tuple and got is not w
        assert got[0] is w[0] and got[1] is w[1]


def refs(*objs):
    return [sys.getrefcount(o) for o in objs]


def test_references():
    wg, first, fut = WG(), object(), object()
    base = refs(first, fut)
    assert wg.register_waiter((first, fut)) is True  # counter at zero: nothing kept
    assert refs(first, fut) == base
    wg.add(1)
    for _ in range(3):
        assert wg.register_waiter((first, fut)) is False
    assert refs(first, fut) == [b + 3 for b in base]
    assert wg.unregister_waiter(fut) is True
    assert refs(first, fut) == base
    wg.register_waiter((first, fut))
    released = wg.done()
    assert refs(first, fut) == [b + 1 for b in base]  # held by the released tuple only
    del released
    assert refs(first, fut) == base
    wg.add(1)
    wg.register_waiter((first, fut))
    del wg  # deallocation releases the registered pair and wakes nobody
    assert refs(first, fut) == base


def test_failed_registration_keeps_nothing():
    wg, first, fut = WG(), object(), object()
    wg.add(1)
    base = refs(first, fut)
    for bad in ([first, fut], (first,), (first, fut, fut)):
        with pytest.raises((TypeError, ValueError)):
            wg.register_waiter(bad)
    del bad
    assert refs(first, fut) == base
    assert wg.done() == []


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda wg: wg.add(2**63), OverflowError, None, "delta"),
        (lambda wg: wg.add(-2**63 - 1), OverflowError, None, "delta"),
        (lambda wg: wg.add(1.5), TypeError, "'float' object cannot be interpreted as an integer", "delta"),
        (lambda wg: wg.add("1"), TypeError, "'str' object cannot be interpreted as an integer", "delta"),
        (lambda wg: wg.register_waiter([1, 2]), TypeError, "'list' object is not an instance of 'tuple'", "waiter"),
        (lambda wg: wg.register_waiter(None), TypeError, "'None' is not an instance of 'tuple'", "waiter"),
        (lambda wg: wg.register_waiter((1,)), ValueError, "expected tuple of length 2, but got tuple of length 1",
         "waiter"),
        (lambda wg: wg.register_waiter((1, 2, 3)), ValueError,
         "expected tuple of length 2, but got tuple of length 3", "waiter"),
        (lambda wg: wg.add(), TypeError, "RawAsyncWaitGroup.add() missing 1 required positional argument: 'delta'",
         None),
        (lambda wg: wg.add(1, 2), TypeError, "RawAsyncWaitGroup.add() takes 1 positional argument but 2 were given",
         None),
        (lambda wg: wg.add(1, delta=1), TypeError,
         "RawAsyncWaitGroup.add() got multiple values for argument 'delta'", None),
        (lambda wg: wg.register_waiter(pair=(1, 2)), TypeError,
         "RawAsyncWaitGroup.register_waiter() got an unexpected keyword argument 'pair'", None),
        (lambda wg: wg.unregister_waiter(), TypeError,
         "RawAsyncWaitGroup.unregister_waiter() missing 1 required positional argument: 'fut'", None),
        (lambda wg: wg.done(1), TypeError, "RawAsyncWaitGroup.done() takes no arguments (1 given)", None),
        (lambda wg: WG(1), TypeError, "RawAsyncWaitGroup.__new__() takes 0 positional arguments but 1 was given",
         None),
    ],
    ids=["delta-too-large", "delta-too-small", "delta-float", "delta-str", "waiter-list", "waiter-none",
         "waiter-short", "waiter-long", "add-missing", "add-too-many", "add-repeated", "register-unexpected",
         "unregister-missing", "done-args", "new-args"],
)
def test_argument_errors_change_nothing(call, exc, message, note):
    wg, first, fut = WG(), object(), object()
    wg.add(2)
    wg.register_waiter((first, fut))
    with pytest.raises(exc) as e:
        call(wg)
    if message is not None:  # None: the interpreter's own wording
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert wg.done() is None
    assert wg.done() == [(first, fut)]


@pytest.mark.parametrize("delta", [True, Index(1), Index(-1)], ids=["bool", "index", "negative-index"])
def test_delta_accepts_integer_likes(delta):
    wg = WG()
    wg.add(5)
    assert wg.add(delta) is None
    want = 5 + int(delta.__index__() if isinstance(delta, Index) else delta)
    for _ in range(want - 1):
        assert wg.done() is None
    assert wg.done() == []


def test_keywords_accepted():
    wg, first, fut = WG(), object(), object()
    assert wg.add(delta=1) is None
    assert wg.register_waiter(waiter=(first, fut)) is False
    assert wg.unregister_waiter(fut=fut) is True


@pytest.mark.threads
def test_threads_count_down_together():
    """Many threads lower the counter at once; exactly one of them gets the registered waiters."""
    threads, rounds = 8, 20 if SANITIZED else 100
    wg = WG()
    barrier = threading.Barrier(threads)
    for _ in range(rounds):
        wg.add(threads)
        fut = object()
        assert wg.register_waiter((None, fut)) is False
        results = []

        def lower(i):
            barrier.wait()
            results.append(wg.done() if i % 2 else wg.add(-1))

        ts = [threading.Thread(target=lower, args=(i,)) for i in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(HANG)
        released = [r for r in results if r is not None]
        assert len(results) == threads and len(released) == 1
        assert released[0][0][1] is fut



REENTERING = """
    from quillmesh._quillmesh_core import RawAsyncWaitGroup

    class UsesTheGroup:  # its finaliser calls into the wait group
        def __del__(self):
            seen.append(wg.unregister_waiter(self))

    wg, seen = RawAsyncWaitGroup(), []
"""


@pytest.mark.parametrize(
    "scenario",
    [
        "assert wg.register_waiter((UsesTheGroup(), object())) is True",
        """
        fut = object()
        wg.add(1)
        assert wg.register_waiter((UsesTheGroup(), fut)) is False
        assert wg.unregister_waiter(fut) is True
        """,
        """
        wg.add(1)
        assert wg.register_waiter((UsesTheGroup(), object())) is False
        assert len(wg.done()) == 1
        """,
    ],
    ids=["not-registered", "unregistered", "released"],
)
def test_references_are_dropped_with_the_mutex_let_go(scenario):
    out = run_python(REENTERING + textwrap.indent(textwrap.dedent(scenario), "    ") + "\n    print(seen)\n")
    assert out.split() == ["[False]"]


@pytest.mark.parametrize("waiters", [1, 3])
@pytest.mark.parametrize("last", ["done", "add"])
def test_a_release_list_that_cannot_be_made_leaves_the_counter_and_the_waiters(last, waiters):
    wg, n = RawAsyncWaitGroup(), Names()
    wg.add(1)
    names = [f"W{i}" for i in range(waiters)]
    for name in names:
        assert wg.register_waiter((n.loop, n[name])) is False

    def unchanged():
        # The counter is still 1 at most (and at least: the call that finally gets through brings it to zero).
        with pytest.raises(RuntimeError, match="add\\(\\) with negative delta"):
            wg.add(-2)

    call = wg.done if last == "done" else (lambda: wg.add(-1))
    assert n.names(fail_each_allocation_in_turn(call, unchanged)) == names
