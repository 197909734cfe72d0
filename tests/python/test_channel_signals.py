"""quillmesh.channel: a signal reaches the main thread while it is blocked in ``recv_sync`` or ``send_sync``,
timed or not: the handler runs at once, and if it raises (``KeyboardInterrupt`` on Ctrl-C) the call ends with its
exception, having taken or placed nothing. Other threads sleep on, undisturbed."""

import _thread
import functools
import operator
import os
import signal
import sys
import threading
import time
from contextlib import contextmanager

import pytest

from conftest import HANG, run_python
from test_channel_async import wait_until
from quillmesh.channel import Channel
from quillmesh.exceptions import ChannelClosed

# How long a helper waits for a call that a signal should end promptly (within a tenth of a second) before it
# closes the channel to let it out, so that a signal that went unseen fails the test instead of hanging it.
RESCUE = 10.0


class Interrupted(Exception):
    """What the custom handlers raise."""


@pytest.fixture(autouse=True)
def _on_the_main_thread():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread")


@contextmanager
def handler(signum, fn):
    previous = signal.signal(signum, fn)
    try:
        yield fn
    finally:
        signal.signal(signum, previous)


class Raising:
    """A handler that raises `exc` (KeyboardInterrupt: as Ctrl-C's does) while armed. A helper that lets out a
    call which missed the signal disarms it first: the signal, handled late, must not strike the test elsewhere
    (or, as a KeyboardInterrupt, end the whole test run)."""

    def __init__(self, exc):
        self.exc = exc
        self.armed = True

    def __call__(self, signum, frame):
        if self.armed:
            raise self.exc("from the handler")


# The handlers that raise: (signal, what the blocked call raises).
RAISING = {"ctrl_c": (signal.SIGINT, KeyboardInterrupt), "custom": (signal.SIGUSR1, Interrupted)}


def raising(kind):
    signum, exc = RAISING[kind]
    return handler(signum, Raising(exc))


def deliver(signum, how):
    """Sends `signum` from a helper thread: to the main thread (its sleep ends at once), to the helper itself
    (the main thread's sleep goes on: it must look for the signal itself), or to the process."""
    if how == "to_the_blocked_thread":
        signal.pthread_kill(threading.main_thread().ident, signum)
    elif how == "to_another_thread":
        signal.pthread_kill(threading.get_ident(), signum)
    else:
        os.kill(os.getpid(), signum)


DELIVERIES = ["to_the_blocked_thread", "to_another_thread", "to_the_process"]


def blocked_in(code) -> bool:
    """Waits until the main thread is inside `code` (the function that makes a Channel's blocking call) and has
    stayed at one instruction of it a while (inside the native call, asleep by then); False if it never did."""
    main = threading.main_thread().ident

    def where():
        frame = sys._current_frames().get(main)
        return frame.f_lasti if frame is not None and frame.f_code is code else None

    deadline = time.monotonic() + HANG
    while True:
        at = where()
        if at is not None:
            time.sleep(0.05)
            if where() == at:
                return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)


@contextmanager
def beside(ch, steps, disarm=None):
    """Runs `steps()` on a helper thread while the body runs on the main thread. Once the body is done, or
    RESCUE seconds after `steps` returned, whichever comes first, the helper is joined; a body still blocked by
    then (or when a step failed) is let out by closing `ch`, with the handler `disarm` disarmed, so that the test
    fails instead of hanging."""
    done = threading.Event()
    errors = []

    def rescue():
        if disarm is not None:
            disarm.armed = False
        ch.close()

    def run():
        try:
            steps()
        except BaseException as e:  # reported by the test, once the body is let out
            errors.append(e)
            rescue()
        if not done.wait(RESCUE):
            rescue()

    t = threading.Thread(target=run, name="helper")
    t.start()
    try:
        yield
    finally:
        done.set()
        t.join(HANG)
        assert not t.is_alive(), "the helper hung"
    assert not errors, errors


# ---- a handler that raises ends the blocked call -----------------------------------------------------------


class Blocked:
    """A call of the main thread that must wait: `call()` through the package's Channel, whose frame
    (`code`, the frame that makes the native call) shows while it waits; `native` the bare native call of the
    raw channel; `after()` checks that nothing moved."""

    def __init__(self, op, timeout):
        self.op = op
        self.ch = ch = Channel(1)
        if op == "recv_sync":
            args = (timeout,)
        else:
            ch.try_send("first")  # full
            self.item = object()
            args = (self.item, timeout)
        self.call = lambda: getattr(ch, op)(*args)
        self.native = functools.partial(getattr(ch._raw, op), *args)
        self.code = self.call.__code__
        if op == "send_sync":
            self.refs = sys.getrefcount(self.item)

    def after(self):
        ch = self.ch
        if self.op == "recv_sync":  # nothing was taken, and nobody is left waiting for the next item
            assert ch.try_recv() == (False, None)
            ch.try_send("x")
            assert ch.recv_sync(timeout=HANG) == "x"
        else:  # nothing was placed, and the channel keeps no reference to the item
            assert [ch.try_recv(), ch.try_recv()] == [(True, "first"), (False, None)]
            assert sys.getrefcount(self.item) == self.refs
            ch.send_sync("y")
            assert ch.try_recv() == (True, "y")


OPS = ["recv_sync", "send_sync"]


@pytest.mark.parametrize("how", DELIVERIES)
@pytest.mark.parametrize("kind", list(RAISING))
@pytest.mark.parametrize("timeout", [None, HANG], ids=["untimed", "timed"])
@pytest.mark.parametrize("op", OPS)
def test_a_raising_handler_ends_a_blocked_call_with_nothing_taken_or_placed(op, timeout, kind, how):
    signum, raised = RAISING[kind]
    b = Blocked(op, timeout)
    with raising(kind) as h, beside(b.ch, lambda: blocked_in(b.code) and deliver(signum, how), h):
        with pytest.raises(raised):
            b.call()
    b.after()


# ---- a handler that does not raise -------------------------------------------------------------------------


@pytest.mark.parametrize("how", DELIVERIES[:2])
@pytest.mark.parametrize("timeout", [None, HANG], ids=["untimed", "timed"])
@pytest.mark.parametrize("op", OPS)
def test_a_handler_that_does_not_raise_runs_while_the_call_waits_on(op, timeout, how):
    b = Blocked(op, timeout)
    ran = threading.Event()
    ran_while_blocked = []

    def steps():
        if blocked_in(b.code):
            deliver(signal.SIGUSR1, how)
        ran_while_blocked.append(ran.wait(RESCUE))
        if op == "recv_sync":
            b.ch.try_send("x")
        else:
            assert b.ch.try_recv() == (True, "first")

    with handler(signal.SIGUSR1, lambda *_: ran.set()), beside(b.ch, steps):
        result = b.call()
    assert ran_while_blocked == [True]
    if op == "recv_sync":
        assert result == "x"
    else:
        assert result is None and b.ch.try_recv() == (True, b.item)


@pytest.mark.parametrize("signalled", [False, True], ids=["quiet", "a_handler_runs_meanwhile"])
@pytest.mark.parametrize("op", OPS)
def test_a_timed_call_on_the_main_thread_still_ends_at_its_deadline(op, signalled):
    b = Blocked(op, 0.2)
    ran = threading.Event()
    start = time.monotonic()
    with handler(signal.SIGUSR1, lambda *_: ran.set()), \
            beside(b.ch, lambda: signalled and blocked_in(b.code) and deliver(signal.SIGUSR1, "to_another_thread")):
        with pytest.raises(TimeoutError, match=f"{op} timed out"):
            b.call()
    assert time.monotonic() - start >= 0.2
    assert ran.is_set() == signalled


# ---- the handler uses the channel --------------------------------------------------------------------------


def handler_sends(ch, seen):
    ch.try_send("from the handler")


def handler_sends_then_raises(ch, seen):
    ch.try_send("from the handler")
    raise Interrupted("from the handler")


def handler_receives(ch, seen):
    seen.append(ch.try_recv())


def handler_closes(ch, seen):
    seen.append(ch.closed)  # not closed yet: not by the helper's rescue
    ch.close()


# (name, the call, what the handler does, what the call gives or raises, what the channel holds afterwards)
REENTRANT = [
    ("its_item_ends_a_receive", "recv_sync", handler_sends, "from the handler", []),
    ("its_item_stays_when_it_raises", "recv_sync", handler_sends_then_raises, Interrupted, ["from the handler"]),
    ("its_receive_lets_a_send_in", "send_sync", handler_receives, None, ["y"]),
    ("its_close_ends_a_receive", "recv_sync", handler_closes, ChannelClosed, []),
    ("its_close_ends_a_send", "send_sync", handler_closes, ChannelClosed, ["x"]),
]


@pytest.mark.parametrize(("op", "act", "outcome", "left"), [r[1:] for r in REENTRANT], ids=[r[0] for r in REENTRANT])
def test_a_handler_may_use_the_channel_its_thread_is_blocked_in(op, act, outcome, left):
    ch = Channel(1)
    if op == "send_sync":
        ch.try_send("x")
    seen = []
    call = (lambda: ch.recv_sync()) if op == "recv_sync" else (lambda: ch.send_sync("y"))
    code = call.__code__
    with handler(signal.SIGUSR1, lambda *_: act(ch, seen)), \
            beside(ch, lambda: blocked_in(code) and deliver(signal.SIGUSR1, "to_the_blocked_thread")):
        if isinstance(outcome, type):
            with pytest.raises(outcome):
                call()
        else:
            assert call() == outcome
    assert seen == {handler_receives: [(True, "x")], handler_closes: [False]}.get(act, [])
    assert [ch.try_recv()[1] for _ in range(ch.qsize())] == left


# ---- every item exactly once ------------------------------------------------------------------------------

ITEMS = 30


def interrupt(code, how, interrupts):
    """Interrupts the main thread, blocked in `code`, and waits until it has counted the KeyboardInterrupt in
    `interrupts`."""
    assert blocked_in(code)
    seen = len(interrupts)
    deliver(signal.SIGINT, how)
    deadline = time.monotonic() + RESCUE
    while len(interrupts) == seen:
        assert time.monotonic() < deadline, "the interrupt was not seen"
        time.sleep(0.001)


@pytest.mark.parametrize("how", DELIVERIES[:2])
def test_receives_interrupted_again_and_again_get_every_item_once_in_order(how):
    """A sender thread sends the items one by one; before every third it interrupts the main thread, blocked in
    recv_sync, and waits until the main thread has seen the KeyboardInterrupt."""
    ch = Channel(1)
    got, interrupts = [], []
    receive = lambda: ch.recv_sync()  # noqa: E731

    def steps():
        for i in range(ITEMS):
            if i % 3 == 0:
                interrupt(receive.__code__, how, interrupts)
            ch.send_sync(i, timeout=HANG)

    with raising("ctrl_c") as h, beside(ch, steps, h):
        while len(got) < ITEMS:
            try:
                got.append(receive())
            except KeyboardInterrupt:
                interrupts.append(len(got))
    assert got == list(range(ITEMS))
    assert interrupts == list(range(0, ITEMS, 3))
    assert ch.try_recv() == (False, None)


@pytest.mark.parametrize("how", DELIVERIES[:2])
def test_sends_interrupted_again_and_again_place_every_item_once_in_order(how):
    """The main thread sends the items into a channel of one slot, sending again after a KeyboardInterrupt; a
    receiver thread interrupts it, blocked on the full channel, before every third receive."""
    ch = Channel(1)
    got, interrupts = [], []
    send = lambda i: ch.send_sync(i)  # noqa: E731

    def steps():
        for i in range(ITEMS):
            if i % 3 == 0 and i + 1 < ITEMS:  # the main thread waits to send item i + 1
                interrupt(send.__code__, how, interrupts)
            got.append(ch.recv_sync(timeout=HANG))

    with raising("ctrl_c") as h, beside(ch, steps, h):
        for i in range(ITEMS):
            while True:
                try:
                    send(i)
                    break
                except KeyboardInterrupt:
                    interrupts.append(i)
    assert got == list(range(ITEMS))
    assert interrupts == list(range(1, ITEMS, 3))
    assert ch.try_recv() == (False, None)


# ---- a signal already pending when the call moves an item --------------------------------------------------

# The calls run from C (map), one after another with no Python instruction between them, where the interpreter
# would run the handler: the first trips the signal, as one that arrives just then.
trip = functools.partial(_thread.interrupt_main, signal.SIGINT)


def test_a_signal_that_comes_as_the_receive_takes_its_item_gives_the_item_back():
    ch = Channel()
    for x in "ab":
        ch.try_send(x)
    reached = []
    with raising("ctrl_c"), pytest.raises(KeyboardInterrupt):
        list(map(operator.call, [trip, ch._raw.recv_sync, functools.partial(reached.append, True)]))
    assert reached == []  # the receive raised
    assert [ch.try_recv(), ch.try_recv(), ch.try_recv()] == [(True, "a"), (True, "b"), (False, None)]


def test_a_signal_that_comes_as_the_send_places_its_item_is_raised_after_the_send():
    ch = Channel(1)
    reached = []
    with raising("ctrl_c"), pytest.raises(KeyboardInterrupt):
        send, after = functools.partial(ch._raw.send_sync, "x"), functools.partial(reached.append, True)
        list(map(operator.call, [trip, send, after]))
    assert reached == [True]  # the send returned: the item is in
    assert [ch.try_recv(), ch.try_recv()] == [(True, "x"), (False, None)]


@pytest.mark.parametrize("timeout", [None, HANG], ids=["untimed", "timed"])
@pytest.mark.parametrize("op", OPS)
def test_a_signal_pending_when_the_call_must_wait_ends_it(op, timeout):
    b = Blocked(op, timeout)
    with raising("ctrl_c") as h, beside(b.ch, lambda: None, h):
        with pytest.raises(KeyboardInterrupt):
            list(map(operator.call, [trip, b.native]))
    b.after()


# ---- other threads -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("op", OPS)
def test_a_signal_that_lands_on_another_blocked_thread_leaves_its_call_waiting(op):
    """The signal cuts the other thread's sleep short (its C handler runs there); the Python handler runs on the
    main thread, and the other thread's call waits on until the item or the room comes."""
    b = Blocked(op, None)
    result, ran = [], threading.Event()
    worker = threading.Thread(target=lambda: result.append(b.call()), name="worker")
    worker.start()
    try:
        wait_until(lambda: getattr(sys._current_frames().get(worker.ident), "f_code", None) is b.code, "the worker")
        time.sleep(0.05)
        with handler(signal.SIGUSR1, lambda *_: ran.set()):
            signal.pthread_kill(worker.ident, signal.SIGUSR1)
            wait_until(ran.is_set, "the handler")  # polled: the main thread runs it between instructions
        time.sleep(0.05)
        assert worker.is_alive() and result == []
        if op == "recv_sync":
            b.ch.try_send("x")
        else:
            assert b.ch.try_recv() == (True, "first")
    finally:
        worker.join(HANG)
        if worker.is_alive():
            b.ch.close()
            worker.join(HANG)
    assert result == (["x"] if op == "recv_sync" else [None])


def test_in_a_child_forked_from_another_thread_its_main_thread_is_the_one_watched():
    """After a fork from a thread other than the main one, that thread is the child's main thread: the one where
    handlers run, whose blocked calls must look for signals."""
    out = run_python("""
        import os, signal, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
        from quillmesh.channel import Channel

        signal.signal(signal.SIGINT, signal.default_int_handler)  # also where a shell left SIGINT ignored

        def child():
            ch = Channel()
            kicker = threading.Thread(target=lambda: (time.sleep(0.2),
                                                      signal.pthread_kill(threading.get_ident(), signal.SIGINT)))
            kicker.start()
            try:
                ch.recv_sync(timeout=10)
                return 1
            except KeyboardInterrupt:
                return 0
            finally:
                kicker.join()

        codes = []
        def fork():
            pid = os.fork()
            if pid == 0:
                code = 2
                try:
                    code = child()
                finally:
                    os._exit(code)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

        t = threading.Thread(target=fork)
        t.start()
        t.join()
        print(codes)
    """)
    assert out.strip() == "[0]"
