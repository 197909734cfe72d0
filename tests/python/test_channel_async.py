"""quillmesh.channel: tasks on several real event loops and blocked plain threads sharing channels."""

import asyncio
import gc
import math
import sys
import threading
import time
import weakref

import pytest

from conftest import HANG, SANITIZED, send_in_short_waits
from quillmesh.channel import Channel, select
from quillmesh.exceptions import ChannelClosed

CLOSED = "Channel is closed"


class Item:
    """A weak-referenceable item."""

    def __init__(self, v=None):
        self.v = v


async def settle(n=5):
    for _ in range(n):
        await asyncio.sleep(0)


def wait_until(cond, what):
    deadline = time.monotonic() + HANG
    while not cond():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.001)


# ---- many loops and threads on one channel ----------------------------------------------------------------


@pytest.mark.threads
@pytest.mark.parametrize("maxsize", [0, 1, 4], ids=["unbounded", "bounded1", "bounded4"])
def test_tasks_on_many_loops_and_plain_threads_exchange_every_item_once(loop_threads, maxsize):
    loops = loop_threads(3)
    per = 100 if SANITIZED else 600
    ch = Channel(maxsize)
    # Producers: two tasks per loop and two plain threads. Consumers: two tasks per loop, two threads.
    producers = [("task", lt, 2 * i + k) for i, lt in enumerate(loops) for k in range(2)]
    producers += [("thread", None, 6 + k) for k in range(2)]
    n_consumers = 2 * len(loops) + 2
    got = [[] for _ in range(n_consumers)]

    async def produce_task(p):
        for i in range(per):
            await ch.send((p, i))

    def produce_thread(p):
        for i in range(per):
            if i % 2:
                ch.send_sync((p, i))
            else:
                send_in_short_waits(ch, (p, i))

    async def consume_task(c):
        if c % 2:
            async for x in ch:
                got[c].append(x)
        else:
            while True:
                try:
                    got[c].append(await ch.recv())
                except RuntimeError as e:
                    assert str(e) == CLOSED
                    return

    def consume_thread(c):
        while True:
            try:
                got[c].append(ch.recv_sync())
            except RuntimeError:
                return

    consumer_futs = [lt.submit(consume_task(2 * i + k)) for i, lt in enumerate(loops) for k in range(2)]
    threads = [threading.Thread(target=consume_thread, args=(2 * len(loops) + k,)) for k in range(2)]
    producer_futs = []
    for kind, lt, p in producers:
        if kind == "task":
            producer_futs.append(lt.submit(produce_task(p)))
        else:
            threads.append(threading.Thread(target=produce_thread, args=(p,)))
    for t in threads:
        t.start()
    for f in producer_futs:
        f.result(HANG)
    for t in threads[2:]:
        t.join(HANG)
    ch.close()
    for f in consumer_futs:
        f.result(HANG)
    for t in threads[:2]:
        t.join(HANG)
        assert not t.is_alive()

    flat = sorted(x for g in got for x in g)
    assert flat == sorted((p, i) for _, _, p in producers for i in range(per))
    for g in got:
        for _, _, p in producers:
            mine = [i for q, i in g if q == p]
            assert mine == sorted(mine), f"producer {p} out of order"


# How one task takes items from blocked senders: each call, or a wait that a tiny time-out keeps cancelling (the
# item handed to a receive cancelled meanwhile returns to its place).
async def receive_all(ch, style, n, got=None):
    got = [] if got is None else got
    if style == "async_for":
        async for x in ch:
            got.append(x)
        return got
    while len(got) < n:
        if style == "recv":
            got.append(await ch.recv())
            continue
        try:
            got.append(await asyncio.wait_for(ch.recv(), 1e-5))
        except TimeoutError:
            pass
    return got


def start_senders(ch, count, per, accepted=None):
    """``count`` threads, sender ``p`` sending ``(p, i)`` for i in range(per) with ``send_sync``; those that
    ``accepted`` took are appended to it (a close refuses the rest)."""

    def produce(p):
        for i in range(per):
            try:
                ch.send_sync((p, i))
            except ChannelClosed:
                return
            if accepted is not None:
                accepted.append((p, i))

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(count)]
    for t in threads:
        t.start()
    return threads


def in_each_senders_order(got):
    by_sender = {}
    for p, i in got:
        by_sender.setdefault(p, []).append(i)
    return all(seq == sorted(seq) for seq in by_sender.values())


# Many threads blocked in send_sync on a small channel, one task receiving: the task's receive may wait for a
# sender let on by its own last receive instead of registering, and every item still arrives once, in order.
@pytest.mark.parametrize("switching", ["default", pytest.param("threads", marks=pytest.mark.threads)])
@pytest.mark.parametrize("style", ["recv", "async_for", "cancelled"])
@pytest.mark.parametrize("maxsize", [1, 3, 64])
def test_blocked_senders_fan_in_to_one_task(loop_threads, maxsize, style, switching):
    (lt,) = loop_threads(1)
    count, per = 6, (60 if SANITIZED else 1500)
    ch = Channel(maxsize)
    threads = start_senders(ch, count, per)
    closer = threading.Thread(target=lambda: ([t.join(HANG) for t in threads], ch.close()))
    closer.start()
    got = lt.run(receive_all(ch, style, count * per))
    closer.join(HANG)
    assert sorted(got) == [(p, i) for p in range(count) for i in range(per)]
    assert in_each_senders_order(got)
    assert ch._raw.getters_len() == 0 and ch.qsize() == 0


# A close from another thread at any moment of the fan-in: the task receives exactly what the senders had sent
# before it (nothing lost on the way, nothing twice), then the closed error; every sender ends.
@pytest.mark.parametrize("style", ["recv", "cancelled"])
@pytest.mark.parametrize("after", [0.0, 0.002, 0.02])
def test_a_close_during_the_fan_in_loses_nothing(loop_threads, style, after):
    (lt,) = loop_threads(1)
    ch = Channel(4)
    accepted = []
    threads = start_senders(ch, 6, 100_000, accepted)

    async def run():
        got = []
        with pytest.raises(ChannelClosed):
            await receive_all(ch, style, float("inf"), got)
        return got

    fut = lt.submit(run())
    time.sleep(after)
    ch.close()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    got = fut.result(HANG)
    assert sorted(got) == sorted(accepted)
    assert in_each_senders_order(got)


def test_a_task_and_a_thread_ping_pong(loop_threads):
    (lt,) = loop_threads(1)
    to_thread, to_task = Channel(), Channel(1)
    rounds = 200 if SANITIZED else 2000

    def echo():
        for _ in range(rounds):
            to_task.send_sync(to_thread.recv_sync() + 1)

    t = threading.Thread(target=echo)
    t.start()

    async def ping():
        v = 0
        for _ in range(rounds):
            await to_thread.send(v)
            v = await to_task.recv()
        return v

    assert lt.run(ping()) == rounds
    t.join(HANG)


# ---- close -------------------------------------------------------------------------------------------------


def test_close_while_everyone_waits(loop_threads):
    a, b = loop_threads(2)
    empty, full = Channel(), Channel(1)
    full.try_send("x")
    outcomes = []

    async def recv_one():
        try:
            await empty.recv()
        except RuntimeError as e:
            return str(e)

    async def send_one():
        try:
            await full.send("y")
        except RuntimeError as e:
            return str(e)

    async def iterate():
        return [x async for x in empty]

    futs = [lt.submit(c()) for lt in (a, b) for c in (recv_one, send_one, iterate)]

    def blocked(fn, *args):
        try:
            fn(*args)
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=blocked, args=(empty.recv_sync,)),
               threading.Thread(target=blocked, args=(full.send_sync, "z"))]
    for t in threads:
        t.start()
    wait_until(lambda: empty._raw.getters_len() == 4 and full._raw.putters_len() == 2, "waiters")
    time.sleep(0.05)  # the threads are asleep by now (or will find the channel closed: the same outcome)
    empty.close()
    full.close()
    results = [f.result(HANG) for f in futs]
    assert results == [CLOSED, CLOSED, []] * 2
    for t in threads:
        t.join(HANG)
    assert outcomes == [CLOSED, CLOSED]
    # What was queued before the close is still there for a receiver.
    assert full.recv_sync() == "x"
    with pytest.raises(RuntimeError, match=CLOSED):
        full.recv_sync()


def test_each_failed_waiter_gets_its_own_exception(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        tasks = [asyncio.create_task(ch.recv()) for _ in range(3)]
        await settle()
        ch.close()
        errors = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(type(e) is ChannelClosed and str(e) == CLOSED for e in errors)
        assert len({id(e) for e in errors}) == 3

    lt.run(run())


# ---- cancellation ------------------------------------------------------------------------------------------


def test_a_cancelled_waiting_receiver_leaves_nothing_behind(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        t = asyncio.create_task(ch.recv())
        await settle()
        assert ch._raw.getters_len() == 1
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        assert ch._raw.getters_len() == 0
        ch.try_send("x")
        assert await ch.recv() == "x"

    lt.run(run())


@pytest.mark.parametrize("order", ["item_then_cancel", "cancel_then_item", "woken_then_cancel"])
def test_an_item_handed_to_a_cancelled_receiver_is_rescued(loop_threads, order):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        victim = asyncio.create_task(ch.recv())
        await settle()
        # Within one step of the loop: the hand-off's wake and the cancellation are both pending.
        if order == "cancel_then_item":
            victim.cancel()
            ch.try_send("x")
        elif order == "item_then_cancel":
            ch.try_send("x")
            victim.cancel()
        else:  # the wake completes the future, then the task is cancelled before it resumes
            # On the receiver's own loop the wake runs inside try_send, and the task's resumption is queued
            # behind the cancellation scheduled first.
            asyncio.get_running_loop().call_soon(victim.cancel)
            ch.try_send("x")
        with pytest.raises(asyncio.CancelledError):
            await victim
        await settle()
        assert await asyncio.wait_for(ch.recv(), HANG) == "x"
        assert ch.qsize() == 0

    lt.run(run())


def test_a_rescued_item_goes_to_the_next_waiting_receiver(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        victim = asyncio.create_task(ch.recv())
        await settle()
        heir = asyncio.create_task(ch.recv())
        await settle()
        ch.try_send("x")
        victim.cancel()
        assert await asyncio.wait_for(heir, HANG) == "x"

    lt.run(run())


def test_an_item_rescued_after_close_is_still_delivered(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        victim = asyncio.create_task(ch.recv())
        await settle()
        victim.cancel()
        ch.try_send("x")  # handed to the cancelled receiver; its wake is pending
        ch.close()
        await settle()
        assert [y async for y in ch] == ["x"]

    lt.run(run())


def test_a_rescued_item_is_kept_even_when_the_channel_filled_up(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel(1)

    async def run():
        victim = asyncio.create_task(ch.recv())
        await settle()
        victim.cancel()
        ch.try_send("x")  # hand-off to the cancelled receiver
        assert ch.try_send("y")  # the channel is full now
        await settle()
        # Back in its place, before the later item, one beyond the capacity rather than dropped.
        assert [ch.try_recv(), ch.try_recv()] == [(True, "x"), (True, "y")]

    lt.run(run())


def test_a_cancelled_waiting_sender_gives_up_its_place(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel(1)
    ch.try_send("a")

    async def run():
        t = asyncio.create_task(ch.send("b"))
        await settle()
        assert ch._raw.putters_len() == 1
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        assert ch._raw.putters_len() == 0
        assert await ch.recv() == "a"
        await ch.send("c")
        assert await ch.recv() == "c"

    lt.run(run())


@pytest.mark.parametrize("cancel_first", [False, True], ids=["grant_then_cancel", "cancel_then_grant"])
def test_a_slot_granted_to_a_cancelled_sender_passes_to_the_next(loop_threads, cancel_first):
    (lt,) = loop_threads(1)
    ch = Channel(1)
    ch.try_send("a")

    async def run():
        victim = asyncio.create_task(ch.send("victim"))
        await settle()
        heir = asyncio.create_task(ch.send("heir"))
        await settle()
        assert ch._raw.putters_len() == 2
        if cancel_first:
            victim.cancel()
            assert ch.try_recv() == (True, "a")
        else:
            assert ch.try_recv() == (True, "a")
            victim.cancel()
        with pytest.raises(asyncio.CancelledError):
            await victim
        await asyncio.wait_for(heir, HANG)
        assert ch.try_recv() == (True, "heir")
        assert ch.try_recv() == (False, None)
        assert not ch.full()  # no slot stays reserved for the cancelled sender

    lt.run(run())


def test_wait_for_timeouts_on_recv_and_send(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel(1)

    async def run():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(ch.recv(), 0.05)
        assert ch._raw.getters_len() == 0
        await ch.send(1)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(ch.send(2), 0.05)
        assert ch._raw.putters_len() == 0
        assert await ch.recv() == 1
        assert ch.qsize() == 0

    lt.run(run())


def test_blocking_calls_time_out_on_a_plain_thread():
    ch = Channel(1)
    with pytest.raises(TimeoutError, match="recv_sync timed out"):
        ch.recv_sync(timeout=0.05)
    ch.send_sync(1)
    with pytest.raises(TimeoutError, match="send_sync timed out"):
        ch.send_sync(2, timeout=0.05)
    assert ch.recv_sync(timeout=0) == 1


@pytest.mark.parametrize(("timeout", "error"), [
    (math.inf, OverflowError), (2.0**64, OverflowError), (1e19, OverflowError), (10**400, OverflowError),
    (threading.TIMEOUT_MAX * 2, OverflowError), (math.nan, ValueError),
], ids=["inf", "two_to_64", "1e19", "huge_int", "beyond_timeout_max", "nan"])
@pytest.mark.parametrize("call", ["recv_sync", "send_sync"])
def test_a_timeout_that_cannot_be_waited_for_raises_an_ordinary_error(timeout, error, call):
    """As queue.Queue does, and before anything changes: an error that ``except Exception`` catches."""
    ch = Channel(1)
    ch.try_send("a")
    with pytest.raises(error):
        if call == "recv_sync":
            ch.recv_sync(timeout=timeout)
        else:
            ch.send_sync("b", timeout=timeout)
    assert ch.try_recv() == (True, "a") and ch.try_recv() == (False, None)


# ---- select ------------------------------------------------------------------------------------------------


def test_select_returns_the_channel_that_got_an_item_from_another_thread(loop_threads):
    (lt,) = loop_threads(1)
    a, b = Channel(), Channel()

    async def run():
        chosen = asyncio.create_task(select(a, b))
        await settle()
        assert a._raw.notifiers_len() == b._raw.notifiers_len() == 1
        threading.Thread(target=b.send_sync, args=("x",)).start()
        ch = await asyncio.wait_for(chosen, HANG)
        assert ch is b
        assert a._raw.notifiers_len() == b._raw.notifiers_len() == 0
        assert await ch.recv() == "x"

    lt.run(run())


def test_select_on_a_ready_or_closed_channel_returns_at_once(loop_threads):
    (lt,) = loop_threads(1)
    a, b, c = Channel(), Channel(), Channel()
    b.try_send(1)
    c.close()

    async def run():
        assert await select(a, b) is b
        assert await select(a, c) is c
        with pytest.raises(ValueError):
            await select()
        assert a._raw.notifiers_len() == 0

    lt.run(run())


def test_select_across_loops_wakes_one_selector_per_item(loop_threads):
    loops = loop_threads(3)
    ch, other = Channel(), Channel()
    n = len(loops)

    async def select_and_take():
        chosen = await select(other, ch)
        ok, item = chosen.try_recv()
        while not ok:  # another receiver was faster; wait again
            chosen = await select(other, ch)
            ok, item = chosen.try_recv()
        return item

    futs = [lt.submit(select_and_take()) for lt in loops]
    wait_until(lambda: ch._raw.notifiers_len() == n, "selectors")
    for i in range(n):
        ch.send_sync(i)
    assert sorted(f.result(HANG) for f in futs) == list(range(n))
    assert other._raw.notifiers_len() == 0


def test_selectors_do_not_lift_the_bound_of_a_channel(loop_threads):
    """Tasks waiting in select on a full channel keep senders out; each item that finds room wakes one of them,
    and a sender blocked for room gets on as they take the items."""
    (lt,) = loop_threads(1)
    ch = Channel(1)
    n = 5

    async def select_and_take():
        while True:
            await select(ch)
            ok, item = ch.try_recv()
            if ok:
                return item

    futs = [lt.submit(select_and_take()) for _ in range(n)]
    wait_until(lambda: ch._raw.notifiers_len() == n, "selectors")
    assert [ch.try_send(i) for i in range(n)] == [True] + [False] * (n - 1)
    assert (ch.qsize(), ch.full()) == (1, True)
    for i in range(1, n):
        ch.send_sync(i, timeout=HANG)
        assert ch.qsize() <= 1
    assert sorted(f.result(HANG) for f in futs) == list(range(n))


def test_close_wakes_every_selector(loop_threads):
    loops = loop_threads(2)
    ch = Channel()
    futs = [lt.submit(select(ch)) for lt in loops]
    wait_until(lambda: ch._raw.notifiers_len() == 2, "selectors")
    ch.close()
    assert [f.result(HANG) for f in futs] == [ch, ch]


def test_a_cancelled_selector_passes_its_wake_on(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()

    async def run():
        first = asyncio.create_task(select(ch))
        await settle()
        second = asyncio.create_task(select(ch))
        await settle()
        ch.try_send("x")  # wakes the first selector only
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        assert await asyncio.wait_for(second, HANG) is ch

    lt.run(run())


def test_a_selector_woken_twice_passes_the_spare_wake_on(loop_threads):
    (lt,) = loop_threads(1)
    a, b = Channel(), Channel()

    async def run():
        both = asyncio.create_task(select(a, b))
        await settle()
        only_b = asyncio.create_task(select(b))
        await settle()
        a.try_send(1)  # wakes `both` through a
        b.try_send(2)  # wakes `both` again through b (its record is older than only_b's)
        assert await asyncio.wait_for(both, HANG) is a
        assert await asyncio.wait_for(only_b, HANG) is b

    lt.run(run())


# ---- references --------------------------------------------------------------------------------------------


def test_items_are_released_when_they_leave_or_the_channel_goes(loop_threads):
    (lt,) = loop_threads(1)
    ch = Channel()
    taken, left = Item(1), Item(2)
    refs = weakref.ref(taken), weakref.ref(left)
    ch.try_send(taken)
    ch.try_send(left)
    del taken, left

    async def take():
        await ch.recv()

    lt.run(take())
    assert refs[0]() is None and refs[1]() is not None
    del ch
    assert refs[1]() is None


def test_a_channel_is_freed_without_the_collector():
    gc.disable()
    try:
        ch = Channel()
        ref = weakref.ref(ch)
        del ch
        assert ref() is None
    finally:
        gc.enable()


@pytest.mark.parametrize("call", [
    lambda ch: ch.try_send("x"),
    lambda ch: ch.try_recv(),
    lambda ch: ch.send_sync("x"),
    lambda ch: ch.send_sync("x", timeout=1.0),
    lambda ch: ch.recv_sync(),
    lambda ch: ch.recv_sync(timeout=1.0),
    lambda ch: ch.qsize(),
    lambda ch: ch.full(),
    lambda ch: ch.close(),
], ids=["try_send", "try_recv", "send_sync", "send_sync-timeout", "recv_sync", "recv_sync-timeout", "qsize", "full",
        "close"])
def test_a_call_that_need_not_wait_is_one_native_call(call):
    ch = Channel(2)
    ch.try_send("ready")
    events = []
    sys.setprofile(lambda frame, event, arg: events.append((event, frame.f_code)))
    try:
        call(ch)
    finally:
        sys.setprofile(None)
    inside = events[events.index(("call", call.__code__)) + 1:events.index(("return", call.__code__))]
    assert [e for e, _ in inside] == ["c_call", "c_return"], inside  # no frame of the package's
