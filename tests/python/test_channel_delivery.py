"""quillmesh.channel: nothing accepted is lost or duplicated when a wake-up fails, is interrupted by a signal,
or races a cancellation, a close or a fork."""

import asyncio
import os
import signal
import sys
import threading
import time

import pytest

from conftest import HANG, LoopThread, run_python
from quillmesh._quillmesh_core import RawAsyncChannel
from quillmesh.channel import Channel, select
from test_channel import fail_try_recv_answer
from test_channel_async import settle, wait_until


async def start(coro):
    """A task of ``coro`` on the running loop (so that a test can cancel it from outside)."""
    return asyncio.ensure_future(coro)


def stall(lt: LoopThread) -> threading.Event:
    """Holds ``lt``'s loop in one callback until the returned event is set."""
    gate = threading.Event()
    lt.loop.call_soon_threadsafe(gate.wait, HANG)
    return gate


# ---- a wake-up whose call fails: its waiter's loop is closed ------------------------------------------------


def dead_waiter(coro_fn, registered):
    """Starts ``coro_fn()`` on a loop of its own, waits until it has registered, then stops and closes that
    loop with the task still waiting: wake-ups for it fail with "Event loop is closed"."""
    lt = LoopThread("dead")
    lt.submit(coro_fn())
    wait_until(registered, "the doomed waiter to register")
    lt.close()


# (name, maxsize, the dead waiter, the heir on a live loop or None, what makes the wake, what the heir gets)
DEAD = [
    ("getter_heir", 0, lambda ch: ch.recv(), lambda ch: ch.recv(), lambda ch: ch.try_send("x"), "x"),
    ("putter_heir", 1, lambda ch: ch.send("dead"), lambda ch: ch.send("live"), lambda ch: ch.try_recv(), None),
    ("selector_heir", 0, lambda ch: select(ch), lambda ch: select(ch), lambda ch: ch.try_send("x"), "channel"),
]


@pytest.mark.parametrize(("maxsize", "dead", "heir", "trigger", "expected"), [d[1:] for d in DEAD],
                         ids=[d[0] for d in DEAD])
def test_a_wake_for_a_closed_loop_passes_to_the_next_waiter(loop_threads, maxsize, dead, heir, trigger,
                                                            expected):
    (live,) = loop_threads(1)
    ch = Channel(maxsize)
    if maxsize:
        ch.try_send("a")
    raw = ch._raw
    waiting = lambda: raw.getters_len() + raw.putters_len() + raw.notifiers_len()  # noqa: E731
    dead_waiter(lambda: dead(ch), lambda: waiting() == 1)
    outcome = live.submit(heir(ch))
    wait_until(lambda: waiting() == 2, "the heir to register")
    trigger(ch)
    result = outcome.result(HANG)
    assert (ch if expected == "channel" else expected) == result
    if maxsize:  # the slot went to the heir, whose item followed "a"
        assert ch.try_recv() == (True, "live")
    else:
        assert raw.qsize() == (1 if expected == "channel" else 0)


@pytest.mark.parametrize("maxsize", [0, 1], ids=["item", "slot"])
def test_a_wake_for_a_closed_loop_with_nobody_behind_gives_back_what_it_carried(maxsize):
    ch = Channel(maxsize)
    raw = ch._raw
    if maxsize:  # a sender on the dead loop waits for room; the slot it is granted must come back
        ch.try_send("a")
        dead_waiter(lambda: ch.send("dead"), lambda: raw.putters_len() == 1)
        assert ch.try_recv() == (True, "a")
        assert not ch.full() and ch.try_send("b") is True
    else:  # a receiver on the dead loop; the item handed to it must come back
        dead_waiter(lambda: ch.recv(), lambda: raw.getters_len() == 1)
        assert ch.try_send("x") is True
        assert ch.try_recv() == (True, "x")
    assert raw._settle(object(), True) is False


# A receiver that takes from blocked senders (its receives may wait for a sender let on instead of registering)
# and whose loop is then closed while it waits: what it had not taken goes on to a receiver on a live loop.
def test_a_receiver_of_blocked_senders_whose_loop_closes_loses_nothing(loop_threads):
    (live,) = loop_threads(1)
    ch = Channel(1)
    raw = ch._raw
    ch.try_send(0)
    send = lambda: ch.send_sync(1)  # noqa: E731
    sender = threading.Thread(target=send)
    sender.start()
    # Blocked: inside the channel's send_sync, then given time to go to sleep (the full channel alone would
    # let the receiver below register before the sender came).
    wait_until(lambda: getattr(sys._current_frames().get(sender.ident), "f_code", None) is send.__code__,
               "the sender to block")
    time.sleep(0.05)
    taken = []

    async def doomed():
        while True:
            taken.append(await ch.recv())

    # Both items taken, then waiting for a third. (Registered with only the first taken is not yet that: the
    # second may still be on its way to it, and a loop closed before it runs that wake drops the item.)
    dead_waiter(doomed, lambda: len(taken) == 2 and raw.getters_len() == 1)
    sender.join(HANG)
    assert taken == [0, 1]

    async def two():
        return await asyncio.gather(ch.recv(), ch.recv())

    rest = live.submit(two())
    wait_until(lambda: raw.getters_len() == 3, "the live receivers to register behind the doomed one")
    for x in (2, 3):
        ch.send_sync(x)  # the first to the doomed receiver, whose wake fails and passes it on
    assert rest.result(HANG) == [2, 3]
    assert raw.getters_len() == 0 and ch.qsize() == 0


# ---- a loop stopped and then closed by hand while something is on its way to a waiter on it ---------------


def stop_then_hand_over(lt, hand_over):
    """Stops ``lt``'s loop, then hands something over: its wake-up is accepted by the stopped loop."""
    lt.loop.call_soon_threadsafe(lt.loop.stop)
    lt._thread.join(HANG)
    hand_over()


def hand_over_then_stop(lt, hand_over):
    """Hands something over and stops ``lt``'s loop in the same iteration: the wake-up runs there, its waiter's
    task would only run in the next one."""
    inside, gate = threading.Event(), threading.Event()
    lt.loop.call_soon_threadsafe(lambda: inside.set() or gate.wait(HANG))
    inside.wait(HANG)  # the wake-up and the stop go to the next iteration
    hand_over()
    lt.loop.call_soon_threadsafe(lt.loop.stop)
    gate.set()
    lt._thread.join(HANG)


STOPS = {"before_the_wake": stop_then_hand_over, "after_the_wake": hand_over_then_stop}


async def drain(ch):
    return [y async for y in ch]


def close_and_drain_elsewhere(ch, other, draining):
    ch.close()
    assert draining.result(HANG) == ["x"]  # the item came back, and the channel reports itself drained


def try_recv_here(ch, other, draining):
    assert ch.try_recv() == (True, "x")


def recv_on_another_loop(ch, other, draining):
    assert other.run(asyncio.wait_for(ch.recv(), HANG)) == "x"


# What comes next, and whether a receiver on another loop waits meanwhile (with async for).
NEXT = {
    "close": (close_and_drain_elsewhere, True),
    "try_recv": (try_recv_here, False),
    "recv_on_another_loop": (recv_on_another_loop, False),
}


@pytest.mark.parametrize("stop", list(STOPS))
@pytest.mark.parametrize("then", list(NEXT))
def test_an_item_on_its_way_to_a_loop_closed_by_hand_comes_back(loop_threads, stop, then):
    dead, other = loop_threads(2)
    check, draining = NEXT[then]
    ch = Channel()
    dead.submit(ch.recv())
    wait_until(lambda: ch._raw.getters_len() == 1, "the receiver on the loop to close")

    rest = other.submit(drain(ch)) if draining else None
    wait_until(lambda: ch._raw.getters_len() == 1 + draining, "the other loop's receiver")
    STOPS[stop](dead, lambda: ch.try_send("x"))
    dead.loop.close()
    check(ch, other, rest)


@pytest.mark.parametrize("send", [
    lambda ch: ch.try_send("b"),
    lambda ch: ch.send_sync("b", timeout=HANG),
    lambda ch: ch._raw.send_sync("b"),
], ids=["try_send", "send_sync", "untimed_send_sync"])
def test_a_slot_granted_to_a_sender_on_a_loop_closed_by_hand_is_free_for_the_next_send(loop_threads, send):
    (dead,) = loop_threads(1)
    ch = Channel(1)
    ch.try_send("a")
    dead.submit(ch.send("lost"))
    wait_until(lambda: ch._raw.putters_len() == 1, "the sender on the loop to close")
    stop_then_hand_over(dead, lambda: ch.try_recv())  # "a" taken: its slot granted to that sender
    dead.loop.close()
    assert ch.full()  # held by the closed loop until a send finds no room
    assert send(ch) in (True, None)
    assert [ch.try_recv(), ch.try_recv()] == [(True, "b"), (False, None)]


def test_items_on_their_way_to_several_receivers_on_a_closed_loop_all_come_back_in_order(loop_threads):
    dead, other = loop_threads(2)
    ch = Channel()
    for n in range(1, 4):
        dead.submit(ch.recv())
        wait_until(lambda: ch._raw.getters_len() == n, "the receivers on the loop to close")
    stop_then_hand_over(dead, lambda: [ch.try_send(item) for item in "xyz"])
    dead.loop.close()
    ch.try_send("after")
    ch.close()
    assert other.run(asyncio.wait_for(drain(ch), HANG)) == ["x", "y", "z", "after"]


@pytest.mark.parametrize("stop", list(STOPS))
def test_a_slot_granted_to_a_sender_on_a_loop_closed_by_hand_passes_to_the_next(loop_threads, stop):
    dead, other = loop_threads(2)
    ch = Channel(1)
    ch.try_send("a")
    dead.submit(ch.send("lost"))
    wait_until(lambda: ch._raw.putters_len() == 1, "the sender on the loop to close")
    sent = other.submit(ch.send("b"))
    wait_until(lambda: ch._raw.putters_len() == 2, "the other loop's sender")
    STOPS[stop](dead, lambda: ch.try_recv())  # "a" taken: its slot granted to the sender on the closing loop
    dead.loop.close()
    # Finds the slot held by a closed loop, and it passes on: "b" is sent, nothing else frees a slot. Without the
    # GIL the other loop may fill it before this receive looks again, so it may come out here already.
    got = [ch.try_recv()]
    sent.result(HANG)
    got += [ch.try_recv(), ch.try_recv()]
    assert [g for g in got if g[0]] == [(True, "b")] and got[-1] == (False, None)


# ---- a signal strikes inside a wake call ------------------------------------------------------------------


class InterruptedLoop(asyncio.SelectorEventLoop):
    """A loop whose next call_soon_threadsafe is hit by Ctrl-C (on the calling thread, which must be the main
    one): before the call takes effect, after it, or on every call (``strike``)."""

    strike = None

    def call_soon_threadsafe(self, *args, **kwargs):
        if self.strike in ("before", "always"):
            self.strike = self.strike if self.strike == "always" else None
            signal.raise_signal(signal.SIGINT)
        handle = super().call_soon_threadsafe(*args, **kwargs)
        if self.strike in ("after", "always_after"):
            self.strike = self.strike if self.strike == "always_after" else None
            signal.raise_signal(signal.SIGINT)
        return handle


class InterruptedLoopThread(LoopThread):
    def __init__(self):  # LoopThread's, on an InterruptedLoop
        self.loop = InterruptedLoop()
        self._thread = threading.Thread(target=self._run, name="interrupted", daemon=True)
        self._thread.start()


@pytest.fixture
def interrupted():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C raises KeyboardInterrupt
    lt = InterruptedLoopThread()
    try:
        yield lt
    finally:
        signal.signal(signal.SIGINT, previous)
        lt.loop.strike = None
        lt.close()


def signal_case_send_to_receiver(ch, lt):
    task = lt.submit(ch.recv())
    wait_until(lambda: ch._raw.getters_len() == 1, "the receiver")
    yield lambda: ch.try_send("x")
    assert task.result(HANG) == "x"
    assert ch.try_recv() == (False, None)  # delivered once


def signal_case_receive_granting_a_sender(ch, lt):
    ch.try_send("a")
    task = lt.submit(ch.send("b"))
    wait_until(lambda: ch._raw.putters_len() == 1, "the sender")
    yield lambda: ch.recv_sync()
    # "a" was not handed out (Ctrl-C was raised instead), so it went back to the front; the sender has its
    # slot, or (when every call was struck and the slot was given back) gets the next one.
    assert ch.recv_sync(timeout=HANG) == "a"
    task.result(HANG)
    assert [ch.try_recv(), ch.try_recv()] == [(True, "b"), (False, None)]


def signal_case_select(ch, lt):
    task = lt.submit(select(ch))
    wait_until(lambda: ch._raw.notifiers_len() == 1, "the selector")
    yield lambda: ch.try_send("x")
    assert task.result(HANG) is ch
    assert ch.try_recv() == (True, "x")


def signal_case_close(ch, lt):
    task = lt.submit(ch.recv())
    wait_until(lambda: ch._raw.getters_len() == 1, "the receiver")
    yield lambda: ch.close()
    with pytest.raises(RuntimeError, match="Channel is closed"):
        task.result(HANG)


SIGNAL_CASES = {
    "send_to_receiver": (0, signal_case_send_to_receiver),
    "receive_granting_a_sender": (1, signal_case_receive_granting_a_sender),
    "select": (0, signal_case_select),
    "close": (0, signal_case_close),
}


@pytest.mark.parametrize("strike", ["before", "after", "always_after"])
@pytest.mark.parametrize("case", list(SIGNAL_CASES))
def test_ctrl_c_inside_a_wake_call_loses_neither_the_wake_nor_itself(interrupted, case, strike):
    maxsize, scenario = SIGNAL_CASES[case]
    ch = Channel(maxsize)
    steps = scenario(ch, interrupted)
    operation = next(steps)
    interrupted.loop.strike = strike
    with pytest.raises(KeyboardInterrupt):
        operation()
    interrupted.loop.strike = None
    next(steps, None)


# ---- cancelled receivers and close --------------------------------------------------------------------------


@pytest.mark.parametrize("reverse", [False, True], ids=["in_order", "reverse_order"])
def test_items_handed_to_cancelled_receivers_return_to_their_places(loop_threads, reverse):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        victims = [asyncio.create_task(ch.recv()) for _ in range(3)]
        await settle()
        for item in "abc":
            ch.try_send(item)  # handed to the three
        ch.try_send("d")  # queued behind them
        for v in reversed(victims) if reverse else victims:
            v.cancel()
        await asyncio.gather(*victims, return_exceptions=True)
        return [ch.try_recv() for _ in range(5)]

    assert lt.run(run()) == [(True, x) for x in "abcd"] + [(False, None)]


def strike_the_grant(ch, lt):
    """A receive that grants the freed slot to the sender waiting on ``lt``, whose wake call Ctrl-C strikes."""
    lt.loop.strike = "after"
    try:
        with pytest.raises(KeyboardInterrupt):
            ch.try_recv()
    finally:
        lt.loop.strike = None


# How the receive fails, and whether a sender waits for room meanwhile.
FAILED_RECEIVES = {
    "no_memory": (lambda ch, lt: fail_try_recv_answer(ch), False),
    "signal": (strike_the_grant, True),
}


@pytest.mark.parametrize("case", list(FAILED_RECEIVES))
@pytest.mark.parametrize("reverse", [False, True], ids=["in_order", "reverse_order"])
def test_an_item_given_back_keeps_its_place_when_a_receive_of_it_fails(interrupted, case, reverse):
    """x and w are handed to receivers that are cancelled and give them back; y is queued behind them. A
    receive of x that cannot hand it out puts it back ahead of w."""
    fail, sending = FAILED_RECEIVES[case]
    lt = interrupted
    ch = Channel(3)

    async def give_back_two():
        victims = [asyncio.create_task(ch.recv()) for _ in range(2)]
        await settle()
        for item in "xw":
            ch.try_send(item)
        for v in reversed(victims) if reverse else victims:
            v.cancel()
        await asyncio.gather(*victims, return_exceptions=True)
        ch.try_send("y")
        return asyncio.ensure_future(ch.send("z")) if sending else None

    sender = lt.run(give_back_two())
    if sending:
        wait_until(lambda: ch._raw.putters_len() == 1, "the sender")
    fail(ch, lt)
    expected = ["x", "w", "y"] + ["z"] * sending
    assert [ch.recv_sync(timeout=HANG) for _ in expected] == expected
    if sending:
        lt.run(asyncio.wait_for(sender, HANG))
    assert ch.try_recv() == (False, None)


def test_close_does_not_end_receivers_on_other_loops_while_an_item_may_come_back(loop_threads):
    a, b = loop_threads(2)
    ch = Channel()
    victim = a.run(start(ch.recv()))
    wait_until(lambda: ch._raw.getters_len() == 1, "the victim")

    async def drain():
        return [y async for y in ch]

    rest = b.submit(drain())
    wait_until(lambda: ch._raw.getters_len() == 2, "the other loop's receiver")
    gate = stall(a)
    a.loop.call_soon_threadsafe(victim.cancel)
    ch.try_send("x")  # handed to the victim, whose loop will cancel it before its wake runs
    ch.close()
    time.sleep(0.2)  # room for the other loop to end its iteration, as it must not
    assert not rest.done()
    gate.set()
    assert rest.result(HANG) == ["x"]


def test_items_given_back_on_several_loops_after_close_all_reach_a_blocked_receiver(loop_threads):
    loops = loop_threads(2)
    for _ in range(30):
        ch = Channel()
        victims = []
        for lt in loops:
            victims.append(lt.run(start(ch.recv())))
            wait_until(lambda: ch._raw.getters_len() == len(victims), "the victims")
        gates = [stall(lt) for lt in loops]
        for lt, v in zip(loops, victims):
            lt.loop.call_soon_threadsafe(v.cancel)
        for i in range(len(loops)):
            ch.try_send(i)
        ch.close()
        for g in gates:
            g.set()
        got = []
        with pytest.raises(RuntimeError, match="Channel is closed"):
            while True:  # waits for the outcome of every hand-off, then is told "closed"
                got.append(ch.recv_sync(timeout=HANG))
        assert sorted(got) == list(range(len(loops)))


def test_async_for_ends_only_on_the_channels_own_close(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        loop = asyncio.get_running_loop()

        def failing_create_future():
            ch.close()
            raise RuntimeError("not the channel's")

        loop.create_future = failing_create_future
        try:
            with pytest.raises(RuntimeError, match="not the channel's"):
                async for _ in ch:
                    pass
        finally:
            del loop.create_future

    lt.run(run())


# ---- memory and fork ------------------------------------------------------------------------------------------


class Fut:
    def __init__(self):
        self.calls = []

    def set_exception(self, exc):
        self.calls.append(exc)


def test_close_closes_even_when_no_memory_is_left():
    testcapi = pytest.importorskip("_testcapi")
    ch = RawAsyncChannel()
    fut = Fut()
    ch.register_getter(object(), fut)
    testcapi.set_nomemory(0)
    try:
        ch.close()
    finally:
        testcapi.remove_mem_hooks()
    assert ch.is_closed()
    assert ch.getters_len() == 0
    with pytest.raises(RuntimeError, match="Channel is closed"):
        ch.try_send(1)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_fork_while_threads_wait_on_the_channel_leaves_the_childs_channel_usable():
    out = run_python("""
        import faulthandler, os, signal, sys, threading, time, warnings
        from quillmesh._quillmesh_core import RawAsyncChannel
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        faulthandler.enable(sys.stdout)  # a hung child, aborted, shows where it was in the test's output
        ch = RawAsyncChannel(1)
        stop = False

        def waiter():  # in and out of wait steps as fast as it can
            while not stop:
                try:
                    ch.recv_sync(timeout=0)
                except TimeoutError:
                    pass

        threads = [threading.Thread(target=waiter) for _ in range(4)]
        for t in threads:
            t.start()
        hung = 0
        for _ in range(300):
            pid = os.fork()
            if pid == 0:
                ch.try_send(1)
                ch.try_recv()
                os._exit(0)
            deadline = time.monotonic() + 20
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    hung += 1
                    os.kill(pid, signal.SIGABRT)
                    time.sleep(5)
                    if os.waitpid(pid, os.WNOHANG) == (0, 0):
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                    break
                time.sleep(0.0005)
        stop = True
        for t in threads:
            t.join()
        print("hung", hung)
    """)
    assert out.split() == ["hung", "0"], out
