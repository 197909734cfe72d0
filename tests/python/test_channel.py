"""RawAsyncChannel: the native channel driven directly, with recording stand-ins for loops and futures."""

import gc
import math
import sys
import threading
import time
import types
import weakref

import pytest

from conftest import HANG, SANITIZED, send_in_short_waits
from quillmesh import _quillmesh_core as core
from quillmesh._quillmesh_core import RawAsyncChannel
from quillmesh._wake_policy import OWN_ERROR_AFTER, WAKE_ATTEMPTS
from quillmesh.exceptions import ChannelClosed

CLOSED = "Channel is closed"


# ---- stand-ins that record the calls the channel makes ----------------------------------------------------


class Log(list):
    pass


class Loop:
    """Records call_soon_threadsafe; optionally raises (each exception class of `errors` once, in turn, then on
    every call if `fail`), or runs a hook that re-enters the channel."""

    def __init__(self, log, fail=False, hook=None, errors=()):
        self.log, self.fail, self.hook, self.errors = log, fail, hook, list(errors)

    def call_soon_threadsafe(self, *args):
        self.log.append(("call_soon_threadsafe", self, args))
        if self.hook:
            self.hook()
        if self.errors:
            raise self.errors.pop(0)
        if self.fail:
            raise RuntimeError("Event loop is closed")


class Fut:
    def __init__(self, log, fail=False):
        self.log, self.fail = log, fail

    def set_result(self, value):
        self.log.append(("set_result", self, value))
        if self.fail:
            raise RuntimeError("invalid state")

    def set_exception(self, exc):
        self.log.append(("set_exception", self, exc))
        if self.fail:
            raise RuntimeError("invalid state")


def wake_fn(*args):  # never called by the channel itself; only passed along
    raise AssertionError("called")


def select_wake_fn(*args):
    raise AssertionError("called")


@pytest.fixture
def log():
    return Log()


def getter(ch, log, settles=False, **kw):
    """A getter registered as a caller of the raw API does, or (`settles`) as the package does."""
    loop, fut = Loop(log, **kw), Fut(log)
    assert (ch._register_getter if settles else ch.register_getter)(loop, fut) == (False, None)
    return loop, fut


def putter(ch, log, settles=False):
    loop, fut = Loop(log), Fut(log)
    assert (ch._register_putter if settles else ch.register_putter)(loop, fut) is False
    return loop, fut


def watcher(ch, log, token):
    loop, fut = Loop(log), Fut(log)
    assert ch.register_select_watcher(loop, fut, token) is True
    return loop, fut


# ---- the class --------------------------------------------------------------------------------------------

METHODS = [
    ("try_send", "($self, item)"),
    ("try_recv", "($self)"),
    ("claim_put", "($self, item)"),
    ("qsize", "($self)"),
    ("empty", "($self)"),
    ("full", "($self)"),
    ("is_closed", "($self)"),
    ("getters_len", "($self)"),
    ("putters_len", "($self)"),
    ("notifiers_len", "($self)"),
    ("register_getter", "($self, loop_obj, fut)"),
    ("register_putter", "($self, loop_obj, fut)"),
    ("unregister_getter", "($self, fut)"),
    ("unregister_putter", "($self, fut)"),
    ("close", "($self)"),
    ("register_select_watcher", "($self, loop_obj, arbiter_fut, channel_token)"),
    ("unregister_select_watcher", "($self, fut)"),
    ("forward_select_wakeup", "($self)"),
    ("recv_sync", "($self, timeout=None)"),
    ("send_sync", "($self, item, timeout=None)"),
    ("_register_getter", "($self, loop_obj, fut)"),
    ("_register_putter", "($self, loop_obj, fut)"),
    ("_settle", "($self, fut, taken)"),
]


def test_class_properties():
    assert core.Channel is RawAsyncChannel
    assert RawAsyncChannel.__module__ == "quillmesh._quillmesh_core"
    assert RawAsyncChannel.__name__ == RawAsyncChannel.__qualname__ == "RawAsyncChannel"
    assert RawAsyncChannel.__text_signature__ == "(maxsize=0, wake_fn=None, select_wake_fn=None)"
    with pytest.raises(TypeError):
        type("Sub", (RawAsyncChannel,), {})
    ch = RawAsyncChannel()
    with pytest.raises(TypeError):
        weakref.ref(ch)
    with pytest.raises(AttributeError):
        ch.x = 1
    with pytest.raises(AttributeError):
        ch.maxsize = 3
    assert RawAsyncChannel.maxsize.__doc__ is None
    assert not gc.is_tracked(ch)
    public = {n for n in dir(RawAsyncChannel) if not n.startswith("_")}
    assert public == {n for n, _ in METHODS if not n.startswith("_")} | {"maxsize"}


@pytest.mark.parametrize(("name", "signature"), METHODS, ids=[m for m, _ in METHODS])
def test_method_signatures_and_docs(name, signature):
    method = getattr(RawAsyncChannel, name)
    assert method.__text_signature__ == signature
    if name == "recv_sync":
        assert method.__doc__.startswith(
            "Synchronously receive an item from the channel from a worker or background OS thread.\n\n")
    elif name == "send_sync":
        assert method.__doc__.startswith(
            "Synchronously send an item into the channel from a worker or background OS thread.\n\n")
    elif name.startswith("_"):  # the package's own: documented
        assert "given back" in method.__doc__
    else:
        assert method.__doc__ is None
    if name.endswith("_sync"):
        assert "interpreter" in method.__doc__ and "condition variable" in method.__doc__


CALL_SHAPES = [
    ("new_too_many", lambda ch: RawAsyncChannel(1, None, None, 4),
     "RawAsyncChannel.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    ("new_unknown_keyword", lambda ch: RawAsyncChannel(size=1),
     "RawAsyncChannel.__new__() got an unexpected keyword argument 'size'"),
    ("new_twice", lambda ch: RawAsyncChannel(1, maxsize=2),
     "RawAsyncChannel.__new__() got multiple values for argument 'maxsize'"),
    ("try_send_missing", lambda ch: ch.try_send(),
     "RawAsyncChannel.try_send() missing 1 required positional argument: 'item'"),
    ("try_send_too_many", lambda ch: ch.try_send(1, 2),
     "RawAsyncChannel.try_send() takes 1 positional argument but 2 were given"),
    ("claim_put_keyword", lambda ch: ch.claim_put(thing=1),
     "RawAsyncChannel.claim_put() got an unexpected keyword argument 'thing'"),
    ("register_getter_missing", lambda ch: ch.register_getter(None),
     "RawAsyncChannel.register_getter() missing 1 required positional argument: 'fut'"),
    ("register_putter_missing", lambda ch: ch.register_putter(),
     "RawAsyncChannel.register_putter() missing 2 required positional arguments: 'loop_obj' and 'fut'"),
    ("watcher_missing", lambda ch: ch.register_select_watcher(),
     "RawAsyncChannel.register_select_watcher() missing 3 required positional arguments: "
     "'loop_obj', 'arbiter_fut', and 'channel_token'"),
    ("unregister_getter_missing", lambda ch: ch.unregister_getter(),
     "RawAsyncChannel.unregister_getter() missing 1 required positional argument: 'fut'"),
    ("unregister_watcher_many", lambda ch: ch.unregister_select_watcher(1, 2),
     "RawAsyncChannel.unregister_select_watcher() takes 1 positional argument but 2 were given"),
    ("send_sync_missing", lambda ch: ch.send_sync(timeout=1),
     "RawAsyncChannel.send_sync() missing 1 required positional argument: 'item'"),
    ("send_sync_too_many", lambda ch: ch.send_sync(1, 2, 3),
     "RawAsyncChannel.send_sync() takes from 1 to 2 positional arguments but 3 were given"),
    ("send_sync_twice", lambda ch: ch.send_sync(1, item=2),
     "RawAsyncChannel.send_sync() got multiple values for argument 'item'"),
    ("recv_sync_too_many", lambda ch: ch.recv_sync(1, 2),
     "RawAsyncChannel.recv_sync() takes from 0 to 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize(("call", "message"), [c[1:] for c in CALL_SHAPES], ids=[c[0] for c in CALL_SHAPES])
def test_call_shape_errors(call, message):
    ch = RawAsyncChannel(1)
    with pytest.raises(TypeError) as info:
        call(ch)
    assert str(info.value) == message
    assert ch.qsize() == 0 and ch.getters_len() == ch.putters_len() == ch.notifiers_len() == 0


@pytest.mark.parametrize("name", ["try_recv", "qsize", "close", "forward_select_wakeup"])
def test_methods_without_parameters_take_none(name):
    with pytest.raises(TypeError):
        getattr(RawAsyncChannel(), name)(1)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.0


@pytest.mark.parametrize(("arg", "maxsize"), [
    (0, 0), (True, 1), (Index(7), 7), (2**64 - 1, 2**64 - 1),
], ids=["zero", "bool", "index", "max"])
def test_maxsize_accepted(arg, maxsize):
    assert RawAsyncChannel(arg).maxsize == maxsize
    assert RawAsyncChannel(maxsize=arg).maxsize == maxsize


@pytest.mark.parametrize(("arg", "error"), [
    (-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.0, TypeError), (None, TypeError),
], ids=["negative", "too_big", "str", "float", "none"])
def test_maxsize_conversion_errors(arg, error):
    with pytest.raises(error) as info:
        RawAsyncChannel(arg)
    assert info.value.__notes__ == ["while processing 'maxsize'"]


def test_wake_fns_none_count_as_omitted(log):
    ch = RawAsyncChannel(0, None, None)
    loop, fut = getter(ch, log)
    ch.try_send("x")
    assert log == [("set_result", fut, "x")]


# ---- non-blocking transfers -------------------------------------------------------------------------------


def test_unbounded_channel_never_fills_and_none_is_an_item(log):
    ch = RawAsyncChannel()
    for i in range(1000):
        assert ch.try_send(i) is True
    assert ch.try_send(None) is True
    assert not ch.full() and ch.qsize() == 1001
    assert ch.register_putter(Loop(log), Fut(log)) is True
    assert ch.putters_len() == 0
    assert [ch.try_recv()[1] for _ in range(1001)] == list(range(1000)) + [None]
    assert ch.try_recv() == (False, None)


def test_bounded_one():
    ch = RawAsyncChannel(1)
    a, b = object(), object()
    assert ch.try_send(a) is True
    assert ch.try_send(b) is False
    assert (ch.qsize(), ch.full(), ch.empty()) == (1, True, False)
    ok, item = ch.try_recv()
    assert ok is True and item is a
    assert ch.try_recv() == (False, None)


def test_send_while_a_getter_waits_hands_the_same_object_over(log):
    ch = RawAsyncChannel(0, wake_fn)
    loop, fut = getter(ch, log)
    item = object()
    assert ch.try_send(item) is True
    assert ch.qsize() == 0 and ch.getters_len() == 0
    assert log == [("call_soon_threadsafe", loop, (wake_fn, fut, item, False, True))]
    assert log[0][2][2] is item


def test_a_waiting_putter_keeps_its_turn(log):
    ch = RawAsyncChannel(2, wake_fn)
    ch.try_send(1)
    ch.try_send(2)
    loop, fut = putter(ch, log)
    assert ch.try_recv() == (True, 1)
    assert log == [("call_soon_threadsafe", loop, (wake_fn, fut, None, False, False))]
    # One slot granted: empty of it, yet full until the putter claims.
    putter(ch, log)
    assert ch.try_recv() == (True, 2)
    assert (ch.empty(), ch.full(), ch.qsize()) == (True, True, 0)
    assert ch.try_send(3) is False
    assert ch.claim_put("p1") is True
    assert ch.full()
    assert ch.try_send(4) is False


def test_a_free_slot_does_not_let_a_send_overtake_a_putter(log):
    ch = RawAsyncChannel(2)
    ch.try_send(1)
    ch.try_send(2)
    putter(ch, log)
    putter(ch, log)
    ch.try_recv()  # grants the first
    assert ch.unregister_putter(object()) is False  # gives the slot back, passes it to the second
    assert ch.putters_len() == 0
    assert ch.full()
    ch.unregister_putter(object())  # the second's slot back: nobody left to pass it to
    assert not ch.full()
    assert ch.try_send(3) is True


def test_recv_grants_exactly_one_putter_per_item(log):
    ch = RawAsyncChannel(3)
    for i in range(3):
        ch.try_send(i)
    futs = [putter(ch, log)[1] for _ in range(3)]
    for n in range(3):
        ch.try_recv()
        assert [entry[1] for entry in log] == futs[: n + 1]
        assert ch.putters_len() == 2 - n


def test_claim_put_without_a_grant_still_places_beyond_maxsize():
    ch = RawAsyncChannel(1)
    ch.try_send(1)
    assert ch.claim_put(2) is True
    assert ch.qsize() == 2
    assert [ch.try_recv(), ch.try_recv()] == [(True, 1), (True, 2)]


def test_a_watcher_lets_no_send_past_maxsize_and_is_told_of_the_item_that_fills_the_slot(log):
    ch = RawAsyncChannel(1)
    ch.try_send(1)
    putter(ch, log)
    ch.try_recv()  # the slot is reserved
    assert ch.full() and ch.empty()
    loop, fut = watcher(ch, log, "tok")
    assert ch.try_send(2) is False
    with pytest.raises(TimeoutError):
        ch.send_sync(2, timeout=0.01)
    assert ch.qsize() == 0 and log[-1][1] is not fut
    assert ch.claim_put(3) is True  # the granted slot is filled: the watcher is told
    assert (ch.qsize(), ch.notifiers_len()) == (1, 0)
    assert log[-1] == ("set_result", fut, "tok")


def test_watchers_on_a_bounded_channel_are_told_one_per_item_that_finds_room(log):
    ch = RawAsyncChannel(1)
    futs = [watcher(ch, log, token)[1] for token in range(5)]
    assert [ch.try_send(i) for i in range(5)] == [True, False, False, False, False]
    assert (ch.qsize(), ch.full(), ch.notifiers_len()) == (1, True, 4)
    assert log == [("set_result", futs[0], 0)]
    assert ch.try_recv() == (True, 0)
    assert ch.try_send(1) is True
    assert (ch.qsize(), ch.notifiers_len(), log[-1]) == (1, 3, ("set_result", futs[1], 1))


# ---- getters and putters ----------------------------------------------------------------------------------


def test_register_getter_takes_the_oldest_item_without_keeping_anything(log):
    ch = RawAsyncChannel()
    ch.try_send("a")
    ch.try_send("b")
    loop, fut = Loop(log), Fut(log)
    before = sys.getrefcount(loop), sys.getrefcount(fut)
    assert ch.register_getter(loop, fut) == (True, "a")
    assert (sys.getrefcount(loop), sys.getrefcount(fut)) == before
    assert ch.getters_len() == 0


def test_register_putter_rules(log):
    ch = RawAsyncChannel(1)
    assert ch.register_putter(Loop(log), Fut(log)) is True  # room: nothing registered
    ch.try_send(1)
    assert ch.register_putter(Loop(log), Fut(log)) is False
    ch.try_recv()  # granted: now reserved
    assert ch.register_putter(Loop(log), Fut(log)) is False  # full by reservation
    ch.close()
    with pytest.raises(RuntimeError, match=CLOSED):
        ch.register_putter(Loop(log), Fut(log))


def test_unregister_getter_twice(log):
    ch = RawAsyncChannel()
    loop, fut = getter(ch, log)
    assert ch.unregister_getter(fut) is True
    assert ch.unregister_getter(fut) is False
    assert ch.getters_len() == 0 and log == []


def test_unregister_matches_by_identity_not_equality(log):
    class Same(Fut):
        def __eq__(self, other):
            return True

        __hash__ = object.__hash__

    ch = RawAsyncChannel()
    a, b = Same(log), Same(log)
    ch.register_getter(Loop(log), a)
    ch.register_getter(Loop(log), b)
    assert ch.unregister_getter(b) is True
    ch.try_send(1)
    assert log == [("set_result", a, 1)]


def test_unregister_getter_that_was_served_passes_an_item_on_to_a_watcher(log):
    ch = RawAsyncChannel()
    w1 = watcher(ch, log, "one")[1]
    w2 = watcher(ch, log, "two")[1]
    ch.try_send("x")  # wakes w1
    assert ch.unregister_getter(object()) is False
    assert [e[1:] for e in log] == [(w1, "one"), (w2, "two")]
    assert ch.qsize() == 1


def test_unregister_putter_holding_no_slot_still_lowers_reserved(log):
    ch = RawAsyncChannel(1)
    ch.try_send(1)
    putter(ch, log)
    ch.try_recv()
    assert ch.full()
    assert ch.unregister_putter(Fut(log)) is False  # not the one granted: the channel cannot tell
    assert not ch.full()


# ---- wake dispatch ----------------------------------------------------------------------------------------

WAKE_ROWS = [
    # (channel args, how to make the wake, expected method, expected args builder)
    ("getter_wake_fn", True, "item"),
    ("getter_direct", False, "item"),
    ("putter_wake_fn", True, "grant"),
    ("putter_direct", False, "grant"),
    ("closed_wake_fn", True, "close"),
    ("closed_direct", False, "close"),
]


@pytest.mark.parametrize(("with_fn", "what"), [r[1:] for r in WAKE_ROWS], ids=[r[0] for r in WAKE_ROWS])
def test_future_wakes_make_exactly_the_call_of_the_table(log, with_fn, what):
    ch = RawAsyncChannel(1, wake_fn if with_fn else None, select_wake_fn)
    if what == "item":
        loop, fut = getter(ch, log)
        ch.try_send("v")
        value, is_exc, has_value = "v", False, True
    elif what == "grant":
        ch.try_send(0)
        loop, fut = putter(ch, log)
        ch.try_recv()
        value, is_exc, has_value = None, False, False
    else:
        loop, fut = getter(ch, log)
        ch.close()
        value, is_exc, has_value = log[0][-1][2] if with_fn else log[0][-1], True, True
        assert type(value) is ChannelClosed and str(value) == CLOSED
    if with_fn:
        assert log == [("call_soon_threadsafe", loop, (wake_fn, fut, value, is_exc, has_value))]
    else:
        assert log == [("set_exception" if is_exc else "set_result", fut, value)]


@pytest.mark.parametrize("with_fn", [True, False], ids=["select_wake_fn", "direct"])
def test_select_wakes_make_exactly_the_call_of_the_table(log, with_fn):
    ch = RawAsyncChannel(0, wake_fn, select_wake_fn if with_fn else None)
    token = object()
    loop, fut = watcher(ch, log, token)
    ch.try_send(1)
    if with_fn:
        assert log == [("call_soon_threadsafe", loop, (select_wake_fn, fut, token))]
    else:
        assert log == [("set_result", fut, token)]


def test_failing_wake_calls_are_discarded_and_do_not_stop_the_others(log):
    ch = RawAsyncChannel(0, wake_fn)
    first = getter(ch, log, fail=True)
    second = getter(ch, log)
    ch.close()
    assert [e[1] for e in log] == [first[0]] * OWN_ERROR_AFTER + [second[0]]  # made again, then given up
    assert sys.exc_info() == (None, None, None)

    direct = RawAsyncChannel()
    fut = Fut(log, fail=True)  # e.g. a future cancelled before its wake runs
    direct.register_getter(Loop(log), fut)
    assert direct.try_send("x") is True
    assert [e[0] for e in log if e[1] is fut] == ["set_result"]  # the future's own call is made once
    assert direct.try_recv() == (True, "x")  # not delivered: the item went back


# A getter's wake call raises these, in turn, before it goes through (`always`: then raises on every call):
# (errors, always, attempts made, delivered, raised by the send at the end)
WAKE_FAILURES = [
    ("exception_then_through", [ValueError], False, 2, True, ValueError),
    ("exception_every_time", [], True, OWN_ERROR_AFTER, False, None),
    ("ctrl_c_then_through", [KeyboardInterrupt], False, 2, True, KeyboardInterrupt),
    ("ctrl_c_every_time", [KeyboardInterrupt] * WAKE_ATTEMPTS, False, WAKE_ATTEMPTS, False, KeyboardInterrupt),
    # Ctrl-C breaks the run of exceptions: the call's own error is known only from OWN_ERROR_AFTER in a row.
    ("ctrl_c_between_exceptions", [ValueError, KeyboardInterrupt], True, 2 + OWN_ERROR_AFTER, False,
     KeyboardInterrupt),
]


@pytest.mark.parametrize("settles", [False, True], ids=["raw_getters", "settling_getters"])
@pytest.mark.parametrize(("errors", "always", "attempts", "delivered", "raised"), [w[1:] for w in WAKE_FAILURES],
                         ids=[w[0] for w in WAKE_FAILURES])
def test_a_failing_wake_call_is_made_again_as_the_wake_policy_says(log, errors, always, attempts, delivered,
                                                                   raised, settles):
    ch = RawAsyncChannel(0, wake_fn)
    struck, fut = getter(ch, log, settles, errors=errors, fail=always)
    heir, heir_fut = getter(ch, log, settles)
    if raised is None:
        assert ch.try_send("x") is True
    else:
        with pytest.raises(raised):
            ch.try_send("x")
    assert [e[1] for e in log] == [struck] * attempts + ([] if delivered else [heir])
    # Delivered once, else passed on to the next getter; recorded only for a getter that settles.
    assert ch.getters_len() == (1 if delivered else 0)
    if not delivered:
        # (The package's getters have their future completed without wake_fn's frame.)
        fn, *passed = log[-1][2]
        assert passed == ([heir_fut, "x"] if settles else [heir_fut, "x", False, True]) and fn is not None
        assert ch._settle(fut, True) is False
    assert ch._settle(fut if delivered else heir_fut, True) is settles
    assert ch.try_recv() == (False, None)


def test_wake_calls_may_reenter_the_channel(log):
    ch = RawAsyncChannel(1, wake_fn)
    seen = []

    def hook():
        seen.append((ch.qsize(), ch.try_send("again"), ch.getters_len()))

    loop, fut = Loop(log, hook=hook), Fut(log)
    ch.register_getter(loop, fut)
    assert ch.try_send("x") is True
    assert seen == [(0, True, 0)]
    assert ch.try_recv() == (True, "again")
    # Nothing of the fired wake stays recorded: no cycle through the future's log, the loop and its hook.
    assert ch._settle(fut, True) is False


@pytest.mark.parametrize("settles", [False, True], ids=["raw_getter", "settling_getter"])
def test_dispatch_drops_every_reference_after_the_call(log, settles):
    ch = RawAsyncChannel(0, wake_fn)
    loop, fut, item = Loop(log), Fut(log), object()
    counts = [sys.getrefcount(x) for x in (loop, fut, item)]
    (ch._register_getter if settles else ch.register_getter)(loop, fut)
    ch.try_send(item)
    log.clear()
    if settles:  # the hand-off stays recorded, holding the loop, the future and the item, until the getter settles it
        assert [sys.getrefcount(x) for x in (loop, fut, item)] == [counts[0] + 1, counts[1] + 1, counts[2] + 1]
        assert ch._settle(fut, True) is True
    assert [sys.getrefcount(x) for x in (loop, fut, item)] == counts


class QuietLoop:
    """A loop that accepts every wake and runs none: all a caller of the raw API relies on."""

    def call_soon_threadsafe(self, *args):
        pass


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def hand_off(ch, loop):
    assert ch.register_getter(loop, object()) == (False, None)
    assert ch.try_send(object()) is True


def grant(ch, loop):
    assert ch.register_putter(loop, object()) is False
    assert ch.try_recv()[0] is True  # grants the freed slot to the putter
    assert ch.claim_put(object()) is True


@pytest.mark.parametrize("step", [hand_off, grant], ids=["hand_offs", "grants"])
def test_wakes_of_raw_waiters_keep_nothing_once_fired(step):
    # A caller of the raw API with a wake_fn never settles: a million wakes leave nothing behind, neither the
    # items and futures (traced) nor the channel's records of them (the process's resident size).
    import tracemalloc

    ch, loop = RawAsyncChannel(1, wake_fn), QuietLoop()
    if step is grant:
        assert ch.try_send("first") is True
    for _ in range(10_000):
        step(ch, loop)
    tracemalloc.start()
    try:
        rss = rss_bytes()
        traced = tracemalloc.get_traced_memory()[0]
        for _ in range(1_000_000):
            step(ch, loop)
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        rss_growth = rss_bytes() - rss
    finally:
        tracemalloc.stop()
    assert traced_growth < 1 << 20  # a record of each would be some 100 MB
    if not SANITIZED:  # the sanitizers keep freed memory a while
        assert rss_growth < 32 << 20
    assert ch._settle(object(), True) is False


@pytest.mark.parametrize("settles", [False, True], ids=["raw_getter", "settling_getter"])
def test_a_drained_channel_is_closed_once_its_hand_offs_are_taken(log, settles):
    ch = RawAsyncChannel(0, wake_fn)
    loop, fut = getter(ch, log, settles)
    assert ch.try_send("x") is True
    ch.close()
    if settles:  # the item may still come back: until its getter says, the channel is not drained
        assert ch.try_recv() == (False, None)
        assert ch._settle(fut, True) is True
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Channel is closed$"):
            ch.try_recv()


# ---- close ------------------------------------------------------------------------------------------------


def test_close_fails_getters_then_putters_with_one_exception_then_wakes_watchers(log):
    ch = RawAsyncChannel(1)
    g1, g2 = getter(ch, log)[1], getter(ch, log)[1]
    full = RawAsyncChannel(1)
    full.try_send(0)
    p = putter(full, log)[1]
    full.close()
    assert log[-1][:2] == ("set_exception", p)
    log.clear()

    ch.close()
    assert [e[:2] for e in log] == [("set_exception", g1), ("set_exception", g2)]
    assert log[0][2] is log[1][2]
    ch.close()
    assert len(log) == 2

    ch2 = RawAsyncChannel(0, wake_fn, select_wake_fn)
    log.clear()
    tokens = ["a", None, "c"]
    for t in tokens:
        watcher(ch2, log, t)
    ch2.close()
    assert [e[2][2] for e in log] == tokens
    assert ch2.notifiers_len() == 0


def test_close_with_a_granted_slot_forgets_it(log):
    ch = RawAsyncChannel(1)
    ch.try_send(0)
    putter(ch, log)
    ch.try_recv()
    assert ch.full()
    ch.close()
    assert not ch.full()
    with pytest.raises(RuntimeError, match=CLOSED):
        ch.claim_put("late")


CLOSED_CALLS = [
    ("try_send", lambda ch: ch.try_send(1)),
    ("claim_put", lambda ch: ch.claim_put(1)),
    ("try_recv", lambda ch: ch.try_recv()),
    ("register_getter", lambda ch: ch.register_getter(None, None)),
    ("register_putter", lambda ch: ch.register_putter(None, None)),
    ("send_sync", lambda ch: ch.send_sync(1)),
    ("recv_sync", lambda ch: ch.recv_sync()),
    ("send_sync_timeout", lambda ch: ch.send_sync(1, 0)),
    ("recv_sync_timeout", lambda ch: ch.recv_sync(0)),
]


@pytest.mark.parametrize("call", [c[1] for c in CLOSED_CALLS], ids=[c[0] for c in CLOSED_CALLS])
def test_operations_on_a_closed_channel(call):
    ch = RawAsyncChannel(4)
    ch.close()
    with pytest.raises(RuntimeError) as info:
        call(ch)
    assert str(info.value) == CLOSED and type(info.value) is ChannelClosed
    assert ch.register_select_watcher(None, None, None) is False
    assert ch.unregister_getter(None) is False and ch.unregister_putter(None) is False
    assert ch.close() is None and ch.is_closed()


def test_items_queued_before_close_are_still_delivered():
    ch = RawAsyncChannel(3)
    for x in "abc":
        ch.try_send(x)
    ch.close()
    assert ch.try_recv() == (True, "a")
    assert ch.register_getter(None, None) == (True, "b")
    assert ch.recv_sync() == "c"
    with pytest.raises(RuntimeError, match=CLOSED):
        ch.try_recv()


def test_closing_an_empty_channel_only_sets_the_flag():
    ch = RawAsyncChannel()
    assert not ch.is_closed()
    assert ch.close() is None
    assert ch.is_closed() and ch.qsize() == 0


class Reenter:
    """Its last reference, when the channel drops it, runs code that uses the channel again."""

    def __init__(self, ch, seen):
        self.ch, self.seen = ch, seen

    def call_soon_threadsafe(self, *args):
        pass

    set_result = set_exception = call_soon_threadsafe

    def __del__(self):
        self.seen.append(self.ch.qsize())


DROPS = [
    ("unregister_getter", lambda ch, r: (ch.register_getter(r(), None), ch.unregister_getter(None))),
    ("unregister_putter", lambda ch, r: (ch.try_send(0), ch.register_putter(r(), None), ch.unregister_putter(None))),
    ("unregister_watcher",
     lambda ch, r: (ch.register_select_watcher(r(), None, r()), ch.unregister_select_watcher(None))),
    ("hand_off", lambda ch, r: (ch.register_getter(r(), r()), ch.try_send(1))),
    ("grant", lambda ch, r: (ch.try_send(0), ch.register_putter(r(), r()), ch.try_recv())),
    ("select_wake", lambda ch, r: (ch.register_select_watcher(r(), r(), r()), ch.try_send(1))),
    ("close", lambda ch, r: (ch.register_getter(r(), r()), ch.close())),
]


@pytest.mark.parametrize("scenario", [d[1] for d in DROPS], ids=[d[0] for d in DROPS])
def test_references_are_dropped_outside_the_lock(scenario):
    ch = RawAsyncChannel(1)
    seen = []

    def run():
        scenario(ch, lambda: Reenter(ch, seen))

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(HANG)
    assert not t.is_alive(), "a finalizer found the channel locked"
    assert seen, "nothing was dropped by the channel"


def package_module(**attrs):
    mod = types.ModuleType("quillmesh.exceptions")
    for k, v in attrs.items():
        setattr(mod, k, v)
    return mod


class RaisingConstructor(RuntimeError):
    def __init__(self, message):
        raise ValueError("constructor failed")


@pytest.mark.parametrize("module", [None, package_module(), package_module(ChannelClosed=RaisingConstructor)],
                         ids=["module_missing", "class_missing", "constructor_raises"])
def test_closed_errors_fall_back_to_a_plain_runtime_error(monkeypatch, log, module):
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", module)
    ch = RawAsyncChannel(0)
    getter(ch, log)
    ch.close()
    with pytest.raises(RuntimeError) as info:
        ch.try_recv()
    (_, _, handed), = log  # what close handed its getter
    for e in (info.value, handed):
        assert type(e) is RuntimeError and e.args == (CLOSED,)
        assert e.__context__ is None and e.__cause__ is None  # the failed lookup leaves no trace
    assert ch.is_closed() is True  # no error left pending


def test_closed_errors_take_the_package_class_as_it_is_at_each_error(monkeypatch):
    class Replaced(RuntimeError):
        pass

    ch = RawAsyncChannel(0)
    ch.close()
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", package_module(ChannelClosed=Replaced))
    with pytest.raises(Replaced, match=CLOSED):
        ch.try_send(1)
    monkeypatch.setitem(sys.modules, "quillmesh.exceptions", None)
    with pytest.raises(RuntimeError) as info:
        ch.try_send(1)
    assert type(info.value) is RuntimeError


# ---- select watchers --------------------------------------------------------------------------------------


def test_watcher_registration_rules(log):
    ch = RawAsyncChannel()
    ch.try_send(1)
    assert ch.register_select_watcher(Loop(log), Fut(log), "t") is False
    assert ch.notifiers_len() == 0
    ch.try_recv()
    fut = Fut(log)
    assert ch.register_select_watcher(Loop(log), fut, "t") is True
    assert ch.register_select_watcher(Loop(log), fut, "u") is True
    assert ch.notifiers_len() == 2
    assert ch.unregister_select_watcher(fut) is True
    assert ch.unregister_select_watcher(fut) is True
    assert ch.unregister_select_watcher(fut) is False


def test_one_item_wakes_one_watcher_oldest_first(log):
    ch = RawAsyncChannel()
    a = watcher(ch, log, "A")[1]
    b = watcher(ch, log, "B")[1]
    ch.try_send(1)
    assert log == [("set_result", a, "A")] and ch.qsize() == 1 and ch.notifiers_len() == 1
    ch.try_send(2)
    assert log[-1] == ("set_result", b, "B")


def test_a_waiting_getter_takes_precedence_over_watchers(log):
    ch = RawAsyncChannel()
    watcher(ch, log, "w")
    g = getter(ch, log)[1]
    ch.try_send(1)
    assert log == [("set_result", g, 1)] and ch.notifiers_len() == 1


def test_forward_select_wakeup(log):
    ch = RawAsyncChannel()
    ch.forward_select_wakeup()
    futs = [watcher(ch, log, i)[1] for i in range(3)]
    ch.try_send("x")
    for _ in range(3):
        ch.forward_select_wakeup()
    assert [e[1] for e in log] == futs
    assert ch.qsize() == 1

    held = RawAsyncChannel()
    watcher(held, log, "w")
    getter(held, log)
    log.clear()
    held.forward_select_wakeup()
    assert log == []


def test_a_second_result_on_a_done_arbiter_is_discarded(log):
    ch = RawAsyncChannel()
    fut = Fut(log, fail=True)
    ch.register_select_watcher(Loop(log), fut, "t")
    assert ch.try_send(1) is True


# ---- blocking calls ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("timeout", [0, 0.0, -5, math.nan, -0.0], ids=["zero", "float_zero", "negative", "nan",
                                                                        "negative_zero"])
def test_expired_timeouts_try_once(timeout):
    ch = RawAsyncChannel(1)
    with pytest.raises(TimeoutError, match="recv_sync timed out"):
        ch.recv_sync(timeout)
    ch.try_send("x")
    assert ch.recv_sync(timeout=timeout) == "x"
    ch.try_send("y")
    with pytest.raises(TimeoutError, match="send_sync timed out"):
        ch.send_sync("z", timeout)


@pytest.mark.parametrize(("timeout", "message"), [
    (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (1e19, "overflow when adding duration to instant"),
], ids=["inf", "two_to_64", "1e19"])
def test_unrepresentable_timeouts_raise_the_internal_error(timeout, message):
    ch = RawAsyncChannel()
    ch.try_send(1)
    with pytest.raises(BaseException) as info:
        ch.recv_sync(timeout)
    assert not isinstance(info.value, Exception)
    assert type(info.value).__bases__ == (BaseException,)
    assert str(info.value) == message
    assert ch.qsize() == 1  # converted before the channel was touched


@pytest.mark.parametrize(("timeout", "error"), [("1", TypeError), (object(), TypeError), ([], TypeError)],
                         ids=["str", "object", "list"])
def test_timeout_conversion_errors(timeout, error):
    ch = RawAsyncChannel()
    item = object()
    count = sys.getrefcount(item)
    for call in (lambda: ch.recv_sync(timeout), lambda: ch.send_sync(item, timeout)):
        with pytest.raises(error) as info:
            call()
        assert info.value.__notes__ == ["while processing 'timeout'"]
    assert ch.qsize() == 0 and sys.getrefcount(item) == count


def test_timeouts_through_float_and_index_protocols():
    ch = RawAsyncChannel()
    with pytest.raises(TimeoutError):
        ch.recv_sync(Floaty())
    with pytest.raises(TimeoutError):
        ch.recv_sync(Index(0))
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        ch.recv_sync(True)  # one second
    assert 0.9 <= time.monotonic() - start < HANG


def test_send_sync_times_out_and_keeps_nothing():
    ch = RawAsyncChannel(1)
    ch.try_send("x")
    y = object()
    count = sys.getrefcount(y)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="send_sync timed out"):
        ch.send_sync(y, timeout=0.1)
    assert 0.09 <= time.monotonic() - start < HANG
    assert ch.qsize() == 1 and sys.getrefcount(y) == count


def test_a_granted_slot_keeps_send_sync_out(log):
    ch = RawAsyncChannel(1)
    ch.try_send("x")
    putter(ch, log)
    ch.try_recv()
    assert ch.empty()
    with pytest.raises(TimeoutError):
        ch.send_sync("y", timeout=0)


def test_send_sync_hands_off_to_a_registered_getter(log):
    ch = RawAsyncChannel(0, wake_fn)
    loop, fut = getter(ch, log)
    assert ch.send_sync("x") is None
    assert log == [("call_soon_threadsafe", loop, (wake_fn, fut, "x", False, True))]
    assert ch.qsize() == 0


def test_send_sync_wakes_a_watcher_on_a_plain_thread(log):
    ch = RawAsyncChannel(0, wake_fn, select_wake_fn)
    loop, fut = watcher(ch, log, "tok")
    t = threading.Thread(target=ch.send_sync, args=("x",))
    t.start()
    t.join(HANG)
    assert log == [("call_soon_threadsafe", loop, (select_wake_fn, fut, "tok"))]


def wait_blocked(ch, fn, *args):
    """Runs fn on a thread; returns (thread, result list) once the thread has had time to block."""
    out = []

    def run():
        try:
            out.append(("ok", fn(*args)))
        except BaseException as e:  # noqa: BLE001 - reported to the test
            out.append(("err", e))

    t = threading.Thread(target=run, daemon=True)
    t.start()
    time.sleep(0.05)
    return t, out


SENDS = [
    ("try_send", lambda ch, x: ch.try_send(x)),
    ("send_sync", lambda ch, x: ch.send_sync(x)),
    ("claim_put", lambda ch, x: ch.claim_put(x)),
]


@pytest.mark.parametrize("send", [s[1] for s in SENDS], ids=[s[0] for s in SENDS])
def test_a_blocked_receiver_gets_what_another_thread_sends(send):
    ch = RawAsyncChannel(1)
    t, out = wait_blocked(ch, ch.recv_sync)
    item = object()
    send(ch, item)  # runs only because the receiver let the interpreter lock go
    t.join(HANG)
    assert out == [("ok", item)]


RECVS = [
    ("try_recv", lambda ch: ch.try_recv()),
    ("recv_sync", lambda ch: ch.recv_sync()),
    ("register_getter", lambda ch: ch.register_getter(None, None)),
]


@pytest.mark.parametrize("recv", [r[1] for r in RECVS], ids=[r[0] for r in RECVS])
def test_a_blocked_sender_goes_through_once_another_thread_receives(recv):
    ch = RawAsyncChannel(1)
    ch.try_send("first")
    t, out = wait_blocked(ch, ch.send_sync, "second")
    assert out == []
    recv(ch)
    t.join(HANG)
    assert out == [("ok", None)]
    assert ch.try_recv() == (True, "second")


def test_close_wakes_every_blocked_thread():
    receivers = RawAsyncChannel(1)
    senders = RawAsyncChannel(1)
    senders.try_send(0)
    blocked = [wait_blocked(receivers, receivers.recv_sync) for _ in range(3)]
    blocked += [wait_blocked(senders, senders.send_sync, i) for i in range(3)]
    receivers.close()
    senders.close()
    for t, out in blocked:
        t.join(HANG)
        assert not t.is_alive()
        (kind, exc), = out
        assert kind == "err" and type(exc) is ChannelClosed and str(exc) == CLOSED
    assert senders.recv_sync() == 0


BURSTS = [
    ("try", lambda ch: ch.try_recv()[1], lambda ch, x: ch.try_send(x)),
    ("sync", lambda ch: ch.recv_sync(), lambda ch, x: ch.send_sync(x)),
]


@pytest.mark.parametrize("recv,send", [b[1:] for b in BURSTS], ids=[b[0] for b in BURSTS])
def test_a_burst_past_blocked_senders_lets_every_one_through(recv, send):
    # The first item taken wakes one blocked sender; the rest of the burst, made before it can run, wakes
    # nobody more: each sender let on passes the turn to the next.
    n = 4
    ch = RawAsyncChannel(n)
    for i in range(n):
        ch.try_send(i)
    blocked = [wait_blocked(ch, ch.send_sync, n + i) for i in range(n)]
    assert [recv(ch) for _ in range(n)] == list(range(n))
    for t, out in blocked:
        t.join(HANG)
        assert out == [("ok", None)]
    assert sorted(ch.try_recv()[1] for _ in range(n)) == list(range(n, 2 * n))


@pytest.mark.parametrize("recv,send", [b[1:] for b in BURSTS], ids=[b[0] for b in BURSTS])
def test_a_burst_past_blocked_receivers_reaches_every_one(recv, send):
    n = 4
    ch = RawAsyncChannel(n)
    blocked = [wait_blocked(ch, ch.recv_sync) for _ in range(n)]
    for i in range(n):
        send(ch, i)
    for t, out in blocked:
        t.join(HANG)
    assert sorted(out[0][1] for _, out in blocked) == list(range(n))
    assert ch.qsize() == 0


@pytest.mark.threads
def test_blocking_threads_exchange_every_item_once_in_order():
    producers, consumers = 4, 4
    per = 300 if SANITIZED else 3000
    ch = RawAsyncChannel(8)
    start = threading.Barrier(producers + consumers)
    got = [[] for _ in range(consumers)]

    def produce(p):
        start.wait()
        for i in range(per):
            if i % 3:
                ch.send_sync((p, i))
            else:
                send_in_short_waits(ch, (p, i))

    def consume(c):
        start.wait()
        while True:
            try:
                got[c].append(ch.recv_sync())
            except RuntimeError:
                return

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    threads += [threading.Thread(target=consume, args=(c,)) for c in range(consumers)]
    for t in threads:
        t.start()
    for t in threads[:producers]:
        t.join(HANG)
    ch.close()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    flat = [x for g in got for x in g]
    assert sorted(flat) == [(p, i) for p in range(producers) for i in range(per)]
    for g in got:
        for p in range(producers):
            mine = [i for q, i in g if q == p]
            assert mine == sorted(mine)


def fail_try_recv_answer(ch):
    """A try_recv with no memory left for its result: it raises MemoryError."""
    testcapi = pytest.importorskip("_testcapi")
    hold = [tuple([i, i]) for i in range(10_000)]  # empties the free list of pairs: the answer is allocated
    recv = ch.try_recv
    failed = False
    testcapi.set_nomemory(0)
    try:
        recv()
    except MemoryError:
        failed = True
    finally:
        testcapi.remove_mem_hooks()
    del hold
    assert failed


def test_an_item_is_not_lost_when_its_result_cannot_be_made():
    ch = RawAsyncChannel()
    ch.try_send("a")
    ch.try_send("b")
    fail_try_recv_answer(ch)
    assert [ch.try_recv(), ch.try_recv(), ch.try_recv()] == [(True, "a"), (True, "b"), (False, None)]


@pytest.mark.parametrize("queued", [[], ["a"]], ids=["empty", "item"])
@pytest.mark.parametrize("receive, waits", [
    (lambda ch, loop, fut: ch.try_recv(), 0),
    (lambda ch, loop, fut: ch.register_getter(loop, fut), 1),
], ids=["try_recv", "register_getter"])
def test_a_receive_that_cannot_make_its_answer_changes_nothing(receive, waits, queued):
    """With no memory left, a receive that may take an item at once either answers as usual or raises
    MemoryError having taken and registered nothing (where each such receive makes its own answer tuple, it
    makes it before it touches the channel)."""
    testcapi = pytest.importorskip("_testcapi")
    ch = RawAsyncChannel()
    for item in queued:
        ch.try_send(item)
    loop, fut = object(), object()
    hold = [tuple([i, i]) for i in range(10_000)]  # empties the free list of pairs: the answer is allocated
    testcapi.set_nomemory(0)
    try:
        answer = receive(ch, loop, fut)
    except MemoryError:
        answer = None
    finally:
        testcapi.remove_mem_hooks()
    del hold
    if answer is None:
        assert (ch.qsize(), ch.getters_len()) == (len(queued), 0)
    elif queued:
        assert (answer, ch.qsize(), ch.getters_len()) == ((True, "a"), 0, 0)
    else:
        assert (answer, ch.qsize(), ch.getters_len()) == ((False, None), 0, waits)


# ---- references -------------------------------------------------------------------------------------------


def test_items_are_held_while_queued_and_released_when_they_leave():
    ch = RawAsyncChannel(1)
    item = object()
    base = sys.getrefcount(item)
    ch.try_send(item)
    assert sys.getrefcount(item) == base + 1
    assert ch.try_send(item) is False  # refused: not kept
    assert sys.getrefcount(item) == base + 1
    ok, got = ch.try_recv()
    del got
    assert sys.getrefcount(item) == base
    ch.close()
    for call in (lambda: ch.try_send(item), lambda: ch.claim_put(item), lambda: ch.send_sync(item)):
        with pytest.raises(RuntimeError):
            call()
    assert sys.getrefcount(item) == base


def test_deleting_the_channel_releases_items_and_records_without_waking(log):
    item, loop, fut, token = object(), Loop(log), Fut(log), object()
    objs = (item, loop, fut, token)
    base = [sys.getrefcount(o) for o in objs]
    a = RawAsyncChannel(1)
    a.try_send(item)
    a.register_putter(loop, fut)
    b = RawAsyncChannel()
    b.register_getter(loop, fut)
    b.register_select_watcher(loop, fut, token)
    assert [sys.getrefcount(o) for o in objs] != base
    del a, b
    assert [sys.getrefcount(o) for o in objs] == base
    assert log == []


def test_records_are_released_when_withdrawn_or_refused(log):
    loop, fut, token = Loop(log), Fut(log), object()
    objs = (loop, fut, token)
    base = [sys.getrefcount(o) for o in objs]
    ch = RawAsyncChannel(1)
    ch.register_getter(loop, fut)
    ch.unregister_getter(fut)
    ch.register_select_watcher(loop, fut, token)
    ch.unregister_select_watcher(fut)
    ch.try_send(1)
    assert ch.register_select_watcher(loop, fut, token) is False
    ch.register_putter(loop, fut)
    ch.unregister_putter(fut)
    assert [sys.getrefcount(o) for o in objs] == base


def test_close_leaves_no_reference_behind(log):
    ch = RawAsyncChannel(1)
    futs = [Fut(log) for _ in range(3)]
    for f in futs:
        ch.register_getter(Loop(log), f)
    ch.close()
    exc = log[0][2]
    with_log = sys.getrefcount(exc), [sys.getrefcount(f) for f in futs]
    log.clear()
    without_log = sys.getrefcount(exc), [sys.getrefcount(f) for f in futs]
    del ch
    # The log held one reference to each future and three to the exception; the channel none.
    assert with_log == (without_log[0] + 3, [n + 1 for n in without_log[1]])
    assert (sys.getrefcount(exc), [sys.getrefcount(f) for f in futs]) == without_log


def test_blocking_calls_release_what_they_do_not_deliver():
    ch = RawAsyncChannel(1)
    item = object()
    base = sys.getrefcount(item)
    ch.send_sync(item)
    assert sys.getrefcount(item) == base + 1
    assert ch.recv_sync() is item
    assert sys.getrefcount(item) == base


class Item:
    pass


@pytest.mark.parametrize("send", ["try_send", "send_sync"])
@pytest.mark.parametrize("where", ["same_thread", "other_thread", "made_elsewhere"])
def test_an_item_is_freed_once_its_last_holder_lets_go(send, where):
    """Whichever thread made the item, sends it and drops it last, the channel's reference is counted so that
    the item lives exactly as long as someone holds it."""
    ch = RawAsyncChannel(4)
    freed = threading.Event()
    made = []

    def make():
        item = Item()
        weakref.finalize(item, freed.set)
        made.append(item)

    if where == "made_elsewhere":  # owned by a thread that is gone when the item moves
        t = threading.Thread(target=make)
        t.start()
        t.join()
    else:
        make()
    item = made.pop()
    base = sys.getrefcount(item)
    getattr(ch, send)(item)
    assert sys.getrefcount(item) == base + 1
    if where == "same_thread":
        got = ch.recv_sync()
        assert got is item
        del got
    else:  # received and dropped by another thread
        seen = []
        t = threading.Thread(target=lambda: seen.append(ch.recv_sync() is item))
        t.start()
        t.join(HANG)
        assert seen == [True]
    assert sys.getrefcount(item) == base and not freed.is_set()
    del item
    gc.collect()
    assert freed.wait(HANG)


def test_a_channel_read_by_many_threads_is_still_freed():
    """Instances are made for other threads to take references to without a lock; once the last reference
    goes, the channel is freed all the same (and with it what it holds)."""

    class Holder:
        __slots__ = ("ch",)

    holder = Holder()
    holder.ch = RawAsyncChannel()
    item = Item()
    freed = threading.Event()
    weakref.finalize(item, freed.set)
    holder.ch.try_send(item)
    del item
    start = threading.Barrier(4)

    def read():
        start.wait()
        for _ in range(2000):
            assert holder.ch.qsize() == 1

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
    assert not freed.is_set()
    del holder.ch
    gc.collect()
    assert freed.wait(HANG)


@pytest.mark.parametrize("timeout", [None, 30.0, 1e15], ids=["none", "thirty_seconds", "huge"])
def test_a_blocked_thread_sleeps_instead_of_spinning(timeout):
    ch = RawAsyncChannel()
    spent = []

    def receive():
        cpu = time.thread_time()
        item = ch.recv_sync(timeout)
        spent.append((item, time.thread_time() - cpu))

    t = threading.Thread(target=receive)
    t.start()
    time.sleep(0.3)
    ch.try_send("x")
    t.join(HANG)
    ((item, cpu),) = spent
    assert item == "x"
    assert cpu < 0.15, f"the waiting thread used {cpu:.3f} s of CPU in 0.3 s"
