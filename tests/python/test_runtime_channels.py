"""Channels on the runtime: a closed channel says so in its type, and a blocking call on a loop thread, where it
would freeze every task of that loop, is refused with the async call to use instead."""

import asyncio
import threading
from concurrent.futures import Future

import pytest

from conftest import HANG
from quillmesh import Channel, ChannelClosed, Runtime, _threads


@pytest.fixture
def rt():
    runtime = Runtime(loops=2, workers=2)
    yield runtime
    runtime.shutdown()


def closed_channel(items=()):
    ch = Channel(maxsize=4)
    for item in items:
        assert ch.try_send(item)
    ch.close()
    return ch


async def _drain_async(ch):
    return [item async for item in ch]


@pytest.mark.parametrize("call", [
    lambda ch: ch.try_send("x"),
    lambda ch: ch.send_sync("x"),
    lambda ch: ch.send_sync("x", timeout=0.01),
    lambda ch: asyncio.run(ch.send("x")),
    lambda ch: ch.try_recv(),
    lambda ch: ch.recv_sync(),
    lambda ch: ch.recv_sync(timeout=0.01),
    lambda ch: asyncio.run(ch.recv()),
], ids=["try_send", "send_sync", "send_sync-timeout", "send", "try_recv", "recv_sync", "recv_sync-timeout",
        "recv"])
def test_a_closed_channel_raises_channel_closed(call):
    ch = closed_channel()
    with pytest.raises(ChannelClosed, match="^Channel is closed$") as info:
        call(ch)
    assert isinstance(info.value, RuntimeError)  # handlers written for the older error still catch it


def test_a_closed_channel_hands_out_its_items_before_it_raises():
    ch = closed_channel(["a", "b", "c"])
    assert ch.try_recv() == (True, "a")
    assert ch.recv_sync() == "b"
    assert asyncio.run(ch.recv()) == "c"
    with pytest.raises(ChannelClosed):
        ch.try_recv()
    assert asyncio.run(_drain_async(closed_channel([1, 2]))) == [1, 2]  # async for simply ends


def test_waiters_failed_by_close_get_channel_closed(rt):
    ch = Channel(maxsize=1)
    full = Channel(maxsize=1)
    assert full.try_send("occupant")
    started = threading.Barrier(3)

    async def receive():
        started.wait(HANG)
        return await ch.recv()

    async def send():
        started.wait(HANG)
        await full.send("late")

    waiting = [rt.submit(receive(), loop=0), rt.submit(send(), loop=1)]
    started.wait(HANG)
    while ch._raw.getters_len() + full._raw.putters_len() < 2:
        threading.Event().wait(0.001)
    ch.close()
    full.close()
    for fut in waiting:
        assert isinstance(fut.exception(HANG), ChannelClosed)


@pytest.mark.parametrize("call, instead", [
    (lambda ch: ch.send_sync("x"), "await channel.send"),
    (lambda ch: ch.send_sync("x", timeout=1.0), "await channel.send"),
    (lambda ch: ch.recv_sync(), "await channel.recv"),
    (lambda ch: ch.recv_sync(timeout=1.0), "await channel.recv"),
], ids=["send_sync", "send_sync-timeout", "recv_sync", "recv_sync-timeout"])
def test_a_blocking_call_on_a_loop_thread_is_refused(rt, call, instead):
    """A send into a full channel, a receive from an empty one: either would freeze the loop."""
    empty, full = Channel(maxsize=1), Channel(maxsize=1)
    assert full.try_send("occupant")

    async def on_the_loop():
        call(full if "send" in instead else empty)

    with pytest.raises(RuntimeError, match=instead):
        rt.submit(on_the_loop()).result(HANG)
    # Refused before anything happened: nothing sent, nothing taken, nobody waiting.
    assert empty.qsize() == 0 and full.try_recv() == (True, "occupant") and full.qsize() == 0
    assert all(ch._raw.getters_len() == ch._raw.putters_len() == 0 for ch in (empty, full))


def test_a_call_that_need_not_wait_goes_through_on_a_loop_thread(rt):
    ch = Channel(maxsize=1)

    async def on_the_loop():
        ch.send_sync("x")  # there is room
        return ch.recv_sync()  # there is an item

    assert rt.submit(on_the_loop()).result(HANG) == "x"


def test_blocking_calls_stay_open_to_plain_threads(rt):
    ch = Channel(maxsize=1)

    async def take():
        return await ch.recv()

    received = rt.submit(take())
    rt.pool.submit(ch.send_sync, "from a worker").result(HANG)  # a worker thread of the runtime
    assert received.result(HANG) == "from a worker"
    ch.send_sync("from the main thread")
    assert rt.pool.submit(ch.recv_sync).result(HANG) == "from the main thread"


def test_a_loop_outside_the_runtime_is_not_refused():
    ch = Channel(maxsize=1)
    ch.try_send("x")

    async def main():
        return ch.recv_sync(timeout=HANG)  # the caller's own business: no runtime loop is frozen

    assert asyncio.run(main()) == "x"


def test_the_refusal_ends_with_the_runtime():
    rt = Runtime(loops=1, workers=1)
    idents = []

    async def ident():
        return threading.get_ident()

    idents.append(rt.submit(ident()).result(HANG))
    rt.shutdown()
    # The loop thread's ident may be reused by a new thread: it must not be refused.
    assert not _threads.loop_idents & set(idents)


def test_the_refusal_holds_on_one_runtime_after_another_shut_down():
    """Each loop thread is refused for as long as its own runtime runs, whatever other runtimes do."""
    first, second = Runtime(loops=1, workers=1), Runtime(loops=1, workers=1)
    empty = Channel(maxsize=1)

    async def blocking_receive():
        empty.recv_sync()

    try:
        first.shutdown()
        with pytest.raises(RuntimeError, match="await channel.recv"):
            second.submit(blocking_receive()).result(HANG)
    finally:
        second.shutdown()
    assert empty.qsize() == 0 and empty._raw.getters_len() == 0


@pytest.fixture(params=["no runtime", "a runtime running"])
def beside(request):
    """Plain threads' blocking calls take one path while no runtime has a loop thread and another while one
    does: both must behave alike."""
    if request.param == "no runtime":
        yield None
    else:
        with Runtime(loops=1, workers=1) as runtime:
            yield runtime


def _blocked_call(fn, *args):
    """Runs fn(*args) on a plain thread; the returned Future has its result or exception."""
    fut: Future = Future()

    def run():
        try:
            fut.set_result(fn(*args))
        except BaseException as e:  # noqa: BLE001 - handed to the test
            fut.set_exception(e)

    threading.Thread(target=run, daemon=True).start()
    return fut


def test_plain_threads_block_until_served_whether_or_not_a_runtime_runs(beside):
    ch = Channel(maxsize=1)
    ch.send_sync("a")  # room: at once
    sending = _blocked_call(ch.send_sync, "b")  # full: waits for a receive
    assert ch.recv_sync() == "a"
    assert sending.result(HANG) is None
    assert ch.recv_sync() == "b"
    receiving = _blocked_call(ch.recv_sync)  # empty: waits for a send
    ch.send_sync("c")
    assert receiving.result(HANG) == "c"
    assert ch.qsize() == 0


@pytest.mark.parametrize("fill, call", [
    (True, lambda ch: ch.send_sync("late")),
    (False, lambda ch: ch.recv_sync()),
], ids=["send_sync", "recv_sync"])
def test_a_plain_thread_blocked_when_the_channel_closes_gets_channel_closed(beside, fill, call):
    ch = Channel(maxsize=1)
    if fill:
        ch.send_sync("occupant")
    blocked = _blocked_call(call, ch)
    with pytest.raises(TimeoutError):
        blocked.result(0.05)  # still waiting
    ch.close()
    with pytest.raises(ChannelClosed, match="^Channel is closed$"):
        blocked.result(HANG)
