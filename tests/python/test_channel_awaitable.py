"""What Channel.send, recv and __anext__ return: a native awaitable that must behave as the coroutine it stands
for, move nothing until its first step, and hand over to the waiting coroutine without losing anything."""

import asyncio
import gc
import inspect
import pickle
import sys
import weakref
from collections.abc import Coroutine

import pytest
from conftest import HANG
from test_handover import PACKAGE, InterruptAtLine

from quillmesh import Channel
from quillmesh._loops import waker_for
from quillmesh.exceptions import ChannelClosed



def run(coro):
    return asyncio.run(asyncio.wait_for(coro, HANG))


CALLS = {
    "send": lambda ch: ch.send("x"),
    "recv": lambda ch: ch.recv(),
    "anext": lambda ch: ch.__anext__(),
}


@pytest.fixture(params=list(CALLS))
def call(request):
    return CALLS[request.param]


def full_or_empty(call):
    """A channel where `call` must wait: full for a send, empty for a receive."""
    ch = Channel(1)
    if call is CALLS["send"]:
        ch.try_send("first")
    return ch


def ready(call):
    """A channel where `call` need not wait."""
    ch = Channel(1)
    if call is not CALLS["send"]:
        ch.try_send("first")
    return ch


def test_asyncio_takes_it_as_a_coroutine(call):
    aw = call(Channel())
    try:
        assert asyncio.iscoroutine(aw)
        assert isinstance(aw, Coroutine)
        assert inspect.isawaitable(aw)
    finally:
        aw.close()


def test_its_names_and_the_methods_docstrings():
    ch = Channel()
    for name, aw in [("send", ch.send(1)), ("recv", ch.recv()), ("__anext__", ch.__anext__())]:
        assert (aw.__name__, aw.__qualname__) == (name, f"Channel.{name}")
        assert getattr(Channel, name).__doc__
        aw.close()


def test_nothing_moves_until_its_first_step(call):
    ch = ready(call)
    before = ch.qsize()
    aw = call(ch)
    assert ch.qsize() == before
    del aw
    gc.collect()
    assert ch.qsize() == before


def test_each_kind_completes_at_once_when_it_need_not_wait():
    async def main():
        ch = Channel(2)
        await ch.send(None)
        await ch.send((1, 2))  # a tuple result must come back as itself, not as StopIteration's arguments
        assert await ch.recv() is None
        assert await ch.recv() == (1, 2)
        await ch.send(ValueError("an item"))  # an exception as an item is returned, not raised
        got = await ch.__anext__()
        assert isinstance(got, ValueError)

    run(main())


def test_a_task_steps_it_directly_as_its_coroutine():
    async def main():
        ch = Channel()
        send = asyncio.create_task(ch.send(5))
        assert await send is None
        assert await asyncio.create_task(ch.recv()) == 5
        waiting = asyncio.create_task(ch.recv())
        await asyncio.sleep(0)
        assert ch._raw.getters_len() == 1
        ch.try_send(6)
        assert await waiting == 6
        assert await asyncio.gather(ch.send(7), ch.recv()) == [None, 7]
        ch.try_send(8)
        assert await asyncio.wait_for(ch.recv(), HANG) == 8

    run(main())


@pytest.mark.parametrize("stop", [False, True], ids=["recv", "anext"])
def test_closed_and_drained_ends_each_receive_as_its_kind_says(stop):
    async def main():
        ch = Channel()
        ch.try_send(1)
        ch.close()
        take = ch.__anext__ if stop else ch.recv
        assert await take() == 1
        with pytest.raises(StopAsyncIteration if stop else ChannelClosed):
            await take()
        with pytest.raises(ChannelClosed):
            await ch.send(2)

    run(main())


def test_async_for_calls_the_anext_that_a_subclass_defines():
    """async for reaches the native base's __anext__ through its type slot: a subclass's own __anext__ must
    still take its place, and the base's keeps its docstring and signature."""
    calls = []

    class Counting(Channel):
        def __anext__(self):
            calls.append(1)
            return super().__anext__()

    async def main():
        ch = Counting()
        for i in range(3):
            ch.try_send(i)
        ch.close()
        assert [x async for x in ch] == [0, 1, 2]

    run(main())
    assert len(calls) == 4  # three items, then the end
    assert Channel.__anext__.__doc__ == "``async for``: every item until the channel is closed and drained."
    assert Channel.__anext__.__text_signature__ == "($self)"


def test_async_for_ends_once_closed_and_drained_while_waiting():
    async def main():
        ch = Channel()

        async def feed():
            for i in range(3):
                await ch.send(i)
                await asyncio.sleep(0)
            ch.close()

        feeder = asyncio.create_task(feed())
        assert [x async for x in ch] == [0, 1, 2]
        await feeder

    run(main())


class Boom(Exception):
    pass


def test_a_throw_or_close_before_the_first_step_ends_it_with_nothing_moved(call):
    ch = ready(call)
    before = ch.qsize()
    aw = call(ch)
    with pytest.raises(Boom):
        aw.throw(Boom("thrown"))
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        aw.send(None)
    with pytest.raises(Boom):  # a finished coroutine raises what is thrown into it
        aw.throw(Boom)
    aw.close()
    aw = call(ch)
    aw.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        aw.send(None)
    assert ch.qsize() == before


def test_throw_checks_its_arguments_as_a_coroutine_does():
    aw = Channel().recv()
    with pytest.raises(TypeError):
        aw.throw(1)
    with pytest.raises(TypeError):
        aw.throw(Boom("x"), "value")
    with pytest.raises(TypeError):
        aw.throw()
    aw.close()


def test_the_first_step_takes_none_only():
    aw = Channel().recv()
    with pytest.raises(TypeError, match="just-started"):
        aw.send(1)
    aw.close()


def test_driven_by_hand_it_returns_through_stop_iteration():
    ch = Channel()
    with pytest.raises(StopIteration) as info:
        ch.send("a").send(None)
    assert (info.value.value, info.value.args) == (None, ())  # as a coroutine's `return None`
    with pytest.raises(StopIteration) as info:
        ch.recv().__next__()
    assert info.value.value == "a"
    assert info.value.args == ("a",)
    aw = ch.recv()
    assert aw.__await__() is aw


def caught_return(step):
    """What `step` returns at its first step by hand, as the StopIteration that carries it."""
    try:
        step.__next__()
    except StopIteration as e:
        return e
    raise AssertionError("it did not return")


def test_a_returned_value_caught_and_kept_stays_whole_while_later_ones_come_and_go():
    ch = Channel()
    kept = []
    for i in range(10):
        ch.try_send(("item", i))
        e = caught_return(ch.recv())
        if i % 2:
            kept.append(e)
    del e

    async def more():
        for j in range(50):
            await ch.send(j)
            assert await ch.recv() == j

    run(more())
    assert [(e.value, e.args) for e in kept] == [(("item", i), (("item", i),)) for i in range(1, 10, 2)]
    assert all(isinstance(e, StopIteration) for e in kept)
    copied = pickle.loads(pickle.dumps(kept[0]))
    assert (type(copied), copied.args, copied.value) == (StopIteration, (("item", 1),), ("item", 1))


@pytest.fixture
def no_spare_memory():
    """The spare memory of earlier awaitables and returns in use, so that new ones are allocated."""
    ch = Channel()
    kept = []
    for i in range(8):
        ch.try_send(i)
        kept.append(caught_return(ch.recv()))
    held = [ch.recv() for _ in range(32)]
    yield
    for aw in held:
        aw.close()


def each_allocation_failing(attempt):
    """Runs ``attempt(fail)`` for n = 0, 1, ... with ``fail(step)`` running ``step()`` while the n-th allocation
    fails, until an attempt's receive gets through; ``attempt`` returns (the items queued, what the receive
    got), which must show the item exactly once."""
    testcapi = pytest.importorskip("_testcapi")
    for n in range(200):
        def fail(step):
            ones = [tuple([i]) for i in range(3_000)]  # empties the free list of 1-tuples
            testcapi.set_nomemory(n, n + 1)
            try:
                step()
            except (MemoryError, StopIteration):
                pass
            finally:
                testcapi.remove_mem_hooks()
                del ones

        qsize, got = attempt(fail)
        assert (qsize, got) in ((1, None), (0, ITEM)), f"allocation {n} failed"
        if got is ITEM:
            return n
    raise AssertionError("it never got through")


@pytest.mark.parametrize("kind", ["recv", "anext"])
def test_an_item_is_not_lost_when_no_memory_is_left_to_return_it(kind, no_spare_memory):
    """An await, stepped by hand, that need not wait: the item is either still queued or received."""

    def attempt(fail):
        ch = Channel()
        ch.try_send(ITEM)
        box = [None]

        async def receive():
            box[0] = await CALLS[kind](ch)  # stored without allocating: whatever fails after it, it is here

        coro = receive()
        fail(lambda: coro.send(None))
        coro.close()
        return ch.qsize(), box[0]

    assert each_allocation_failing(attempt) > 0, "it allocated nothing, so it never failed"


@pytest.mark.parametrize("kind", ["recv", "anext"])
def test_a_waiting_receive_loses_no_item_when_no_memory_is_left_to_return_it(kind, no_spare_memory):
    """The step that takes the item handed to a waiting receive, by hand: it is either given back or received."""

    def attempt(fail):
        async def main():
            ch = Channel()
            box = [None]

            async def receive():
                box[0] = await CALLS[kind](ch)

            coro = receive()
            coro.send(None)  # waits, registered
            ch.try_send(ITEM)  # handed to it
            for _ in range(5):
                await asyncio.sleep(0)  # its wake runs: its future is done
            fail(lambda: coro.send(None))
            coro.close()
            return ch.qsize(), box[0]

        return asyncio.run(main())

    assert each_allocation_failing(attempt) > 0, "it allocated nothing, so it never failed"


def suppress(e):
    e.__suppress_context__ = True


def cycle(e):
    e.me = e  # freed by the collector, which clears it first


MARKS = {
    "__suppress_context__": suppress,
    "__notes__": lambda e: e.add_note("a note"),
    "__cause__": lambda e: setattr(e, "__cause__", ValueError("cause")),
    "__context__": lambda e: setattr(e, "__context__", ValueError("context")),
    "__dict__": lambda e: setattr(e, "extra", 1),
    "a cycle": cycle,
}


@pytest.mark.parametrize("mark", list(MARKS))
def test_nothing_set_on_a_freed_return_shows_on_the_next(mark):
    ch = Channel()
    for i in range(3):
        ch.try_send(i)
    for _ in range(2):  # the first ones freed make room for those after
        e = caught_return(ch.recv())
        MARKS[mark](e)
        del e
        gc.collect()
    e = caught_return(ch.recv())
    assert (e.value, e.args, vars(e), e.__cause__, e.__context__, e.__suppress_context__) == (2, (2,), {}, None, None, False)
    assert not hasattr(e, "__notes__") and e.__traceback__.tb_next is None


@pytest.mark.parametrize("how", ["await", "async for", "by hand"])
def test_no_item_outlives_its_receive(how):
    """Without the collector: the exception that carried an item to `await` is gone with it."""
    ch = Channel()
    item = Item()
    gone = weakref.ref(item)
    ch.try_send(item)
    del item

    async def receive():
        if how == "await":
            got = await ch.recv()
        else:
            async for got in ch:
                break
        assert gone() is got
        del got
        assert gone() is None

    gc.disable()
    try:
        if how == "by hand":
            got = caught_return(ch.recv()).value
            assert gone() is got
            del got
            assert gone() is None
        else:
            run(receive())
    finally:
        gc.enable()


def test_returns_kept_by_a_monitoring_tool_keep_their_values():
    """sys.monitoring sees each StopIteration `await` takes a value from, and may keep it."""
    monitoring = sys.monitoring
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    seen = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, monitoring.events.RAISE, lambda code, offset, exc: seen.append(exc))
        monitoring.set_events(tool, monitoring.events.RAISE)

        async def main():
            ch = Channel()
            for i in range(20):
                ch.try_send(("value", i))
                assert await ch.recv() == ("value", i)

        run(main())
    finally:
        monitoring.set_events(tool, 0)
        monitoring.free_tool_id(tool)
    returns = [e for e in seen if isinstance(e, StopIteration) and isinstance(e.value, tuple)]
    assert [e.value for e in returns] == [("value", i) for i in range(20)]


def test_a_waiting_one_forwards_every_step_to_its_waiting_coroutine(call):
    """By hand, as a task would: the first step must wait (a future comes out), a close withdraws it."""
    ch = full_or_empty(call)

    async def main():
        aw = call(ch)
        fut = aw.send(None)
        assert isinstance(fut, asyncio.Future)
        raw = ch._raw
        assert raw.getters_len() + raw.putters_len() == 1
        aw.close()
        assert raw.getters_len() + raw.putters_len() == 0
        with pytest.raises(RuntimeError, match="cannot reuse"):
            aw.send(None)

    run(main())
    assert ch.qsize() == (1 if call is CALLS["send"] else 0)


def test_a_cancelled_wait_loses_nothing(call):
    async def main():
        ch = full_or_empty(call)
        task = asyncio.create_task(call(ch))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        raw = ch._raw
        assert raw.getters_len() + raw.putters_len() == 0
        assert ch.qsize() == (1 if call is CALLS["send"] else 0)  # the full one kept its item, nothing came
        if call is CALLS["send"]:
            assert ch.try_recv() == (True, "first")
        else:
            ch.try_send("after")
            assert await asyncio.wait_for(ch.recv(), HANG) == "after"

    run(main())


def test_a_wait_cancelled_after_its_item_was_handed_gives_it_back():
    async def main():
        ch = Channel()
        task = asyncio.create_task(ch.recv())
        await asyncio.sleep(0)
        ch.try_send("handed")  # handed to the waiting receive, which is cancelled before it runs
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert ch.try_recv() == (True, "handed")

    run(main())


def test_it_may_not_be_stepped_again_while_it_runs():
    steps = []

    class Reentrant(Channel):
        async def _wait_item(self, stop):
            with pytest.raises(ValueError, match="already executing"):
                steps[0].send(None)
            return "from the waiting coroutine"

    async def main():
        aw = Reentrant().recv()
        steps.append(aw)
        assert await aw == "from the waiting coroutine"

    run(main())


class Item:
    pass


ITEM = Item()


def test_a_cycle_through_it_is_collected():
    """An item that refers to the send that carries it: the collector must see through the awaitable."""
    item = Item()
    gone = weakref.ref(item)
    item.send = Channel().send(item)
    del item
    gc.collect()
    assert gone() is None


def test_a_wait_closed_before_its_item_came_gives_it_back(call):
    """A waiting coroutine closed (as when its task is dropped) after an item or slot was handed to it: it
    goes back, and the next one gets it."""
    ch = full_or_empty(call)

    async def main():
        aw = call(ch)
        aw.send(None)
        if call is CALLS["send"]:
            ch.try_recv()  # the freed slot is granted to the waiting send
        else:
            ch.try_send("handed")
        aw.close()
        if call is CALLS["send"]:
            assert ch.try_send("next")
        else:
            assert ch.try_recv() == (True, "handed")

    run(main())


def test_many_awaits_in_a_row_reuse_nothing_shared():
    """Awaitables freed and made again (their memory is reused) must start fresh each time."""

    async def main():
        ch = Channel()
        waiting = [asyncio.create_task(ch.recv()) for _ in range(20)]
        await asyncio.sleep(0)
        for i in range(200):
            await ch.send(i)
        got = [await t for t in waiting] + [await ch.recv() for _ in range(180)]
        assert sorted(got) == list(range(200))
        assert ch.qsize() == 0

    run(main())


def test_an_anext_still_held_is_not_used_again():
    """`async for` uses one __anext__ awaitable again once it is done with it; one that something still holds
    stays finished, and the next call gets its own."""

    async def main():
        ch = Channel()
        for i in range(3):
            ch.try_send(i)
        held = ch.__anext__()
        assert await held == 0
        fresh = ch.__anext__()
        assert fresh is not held
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await held
        assert await fresh == 1
        del fresh
        async for got in ch:
            assert got == 2
            break
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            held.send(None)

    run(main())


@pytest.mark.parametrize("ends", ["break", "drained"])
def test_a_channel_read_with_async_for_is_freed_without_the_collector(ends):
    """The awaitable the channel keeps for its next __anext__ holds nothing: no cycle keeps the channel."""

    async def main():
        ch = Channel()
        for i in range(3):
            ch.try_send(i)
        if ends == "drained":
            ch.close()
        async for got in ch:
            if ends == "break" and got == 1:
                break
        return weakref.ref(ch)

    gc.disable()
    try:
        gone = run(main())
        assert gone() is None
    finally:
        gc.enable()


# ---- Ctrl-C at any line of a waiting send or receive ---------------------------------------------------------

class InterruptInThePackage(InterruptAtLine):
    """InterruptAtLine in the package's lines only: where asyncio's own would be interrupted, its loop is left
    in a state that is asyncio's concern, not the channel's."""

    def __call__(self, frame, event, arg):
        return self._line if frame.f_code.co_filename.startswith(PACKAGE) else None


def interrupted_wait(n, kind):
    """A task waits in `kind` (a full channel's send, an empty one's receive) and is let on by a receive or a
    send of this thread, under InterruptInThePackage(n); then every task left is cancelled and run to its end. Returns
    (the channel, what the task's call returned if it did, whether the tracer fired)."""
    ch = Channel(1)
    if kind == "send":
        ch.try_send("first")
    outcome = {}

    async def waiter():
        outcome["done"] = await CALLS[kind](ch)

    async def scenario():
        task = asyncio.ensure_future(waiter())
        await asyncio.sleep(0)
        if kind == "send":
            assert ch.try_recv() == (True, "first")
        else:
            assert ch.try_send("item")
        outcome["handed"] = True
        await task

    loop = asyncio.new_event_loop()
    waker_for(loop)  # made beforehand: its making takes a lock in a `with` whose exit a tracer can skip
    tracer = InterruptInThePackage(n)
    try:
        sys.settrace(tracer)
        try:
            loop.run_until_complete(scenario())
        except KeyboardInterrupt:
            assert tracer.fired
        finally:
            sys.settrace(None)
        for _ in range(10):  # a task ended by the interrupt passes it on to the task awaiting it
            if not (left := asyncio.all_tasks(loop)):
                break
            for t in left:
                t.cancel()
            try:
                loop.run_until_complete(asyncio.wait(left))
            except (KeyboardInterrupt, asyncio.CancelledError):
                pass
    finally:
        loop.close()
    return ch, outcome, tracer.fired


@pytest.mark.parametrize("kind", ["send", "recv", "anext"])
def test_ctrl_c_at_any_line_of_a_waiting_call_loses_nothing(kind):
    """Interrupted at its first line, then its second, and so on until it runs through: after each, the item
    (the slot) is exactly once where it should be, and no waiter is left registered."""
    for n in range(2000):
        ch, outcome, fired = interrupted_wait(n, kind)
        raw = ch._raw
        assert raw.getters_len() + raw.putters_len() == 0, f"interrupted at line {n}"
        left = []
        while (got := ch.try_recv())[0]:
            left.append(got[1])
        where = f"interrupted at line {n}: {outcome}, {left} left"
        if kind == "send":
            # Sent once (an interrupted send may have sent), or not at all; either way the slot is free again.
            if "handed" not in outcome:
                assert left == ["first"], where
            else:
                assert left in ([["x"]] if "done" in outcome else [[], ["x"]]), where
            assert ch.try_send("again"), f"{where}: the slot was lost"
        else:
            # A send interrupted in the wake it fired has placed its item all the same.
            got = [outcome["done"]] if "done" in outcome else []
            assert got + left in ([["item"]] if "handed" in outcome else [[], ["item"]]), where
        if not fired:
            break
    else:
        raise AssertionError("the wait never ran through")
    assert n > 5, "the trace reached too few lines to show anything"
