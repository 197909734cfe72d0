"""The channel against the standard library, side by side in one run.

  1. try_send + try_recv on one thread          vs queue.SimpleQueue put_nowait + get_nowait  (<= 1.3x)
  1b. the package's Channel per call, bound methods, calls that need not wait, vs RawAsyncChannel's:
      try_send + try_recv, send_sync + recv_sync (<= 1.2x each); await send + await recv in a task, vs
      the raw pair in the same task (<= 1.2x)
  2. send_sync/recv_sync ping-pong, 2 threads   vs the same with two SimpleQueues             (<= 1.0x)
  3. round trip task on a loop <-> plain thread vs SimpleQueue + call_soon_threadsafe         (<= 1.1x)
  4. a thread streaming into Channel(1024), read by a task (async for)
                                                vs call_soon_threadsafe per item into an asyncio.Queue (>= 60x);
                                                beside it, the same items moved by one task alone
  5. memory per queued item                                                                   (<= 16 bytes)
  6. close() of a channel with 10,000 tasks waiting in recv() on 4 loops
                                                vs failing the same futures, one call_soon_threadsafe each (<= 0.5x)
  7. 8 threads send_sync-ing 20,000 items each into a Channel(64) read by one task
                                                vs call_soon_threadsafe(queue.put_nowait, x) per item into an
                                                   asyncio.Queue                                      (<= 0.05x)

Run against a release build:  PYTHONPATH=. python3 bench/bench_channel.py
"""

from __future__ import annotations

import asyncio
import gc
import os
import queue
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved as side_by_side, per_op_ns, verdict  # noqa: E402

from quillmesh._quillmesh_core import RawAsyncChannel  # noqa: E402
from quillmesh.channel import Channel  # noqa: E402

try:
    import _testcapi  # the cheapest native awaitable, for the floor of row 1b
except ImportError:
    _testcapi = None


# ---- 1. the non-blocking pair -------------------------------------------------------------------------------


def pair_channel(n):
    ch = RawAsyncChannel()
    send, recv = ch.try_send, ch.try_recv
    for i in range(n):
        send(i)
        recv()


def pair_simple_queue(n):
    q = queue.SimpleQueue()
    put, get = q.put_nowait, q.get_nowait
    for i in range(n):
        put(i)
        get()


def empty_loop(n):
    for i in range(n):
        pass


# ---- 1b. the package's Channel beside the raw one -----------------------------------------------------------


def pair_of(make, send_name, recv_name):
    """The pair ``send(i); recv()`` of the channel ``make()`` makes, through bound methods."""

    def run(n):
        ch = make()
        send, recv = getattr(ch, send_name), getattr(ch, recv_name)
        for i in range(n):
            send(i)
            recv()

    return run


def raw_channel():
    return RawAsyncChannel(0, lambda *a: None, lambda *a: None)


def awaited_pair(n):
    async def main():
        ch = Channel()
        send, recv = ch.send, ch.recv
        for i in range(n):
            await send(i)
            await recv()

    asyncio.run(main())


def done_futures_in_a_task(n):
    """Two awaits of a done asyncio.Future per iteration: what two awaits that need not wait cost asyncio itself,
    printed beside the awaited pair."""

    async def main():
        fut = asyncio.get_running_loop().create_future()
        fut.set_result(None)
        for i in range(n):
            await fut
            await fut

    asyncio.run(main())


def cheapest_awaits_in_a_task(n):
    """Two awaits per iteration of the cheapest native awaitable there is: made once, it yields None at once
    (its __await__ gives an exhausted native iterator), with no call and nothing made per await. What the await
    protocol itself costs: the floor of any awaited pair, printed beside it."""
    aw = _testcapi.awaitType(iter(()))

    async def main():
        for i in range(n):
            await aw
            await aw

    asyncio.run(main())


def raw_pair_in_a_task(n):
    async def main():
        ch = raw_channel()
        send, recv = ch.try_send, ch.try_recv
        for i in range(n):
            send(i)
            recv()

    asyncio.run(main())


# ---- 2. ping-pong between two plain threads ---------------------------------------------------------------


def ping_pong(make, send_name, recv_name):
    def run(n):
        there, back = make(), make()
        send_there, recv_there = getattr(there, send_name), getattr(there, recv_name)
        send_back, recv_back = getattr(back, send_name), getattr(back, recv_name)

        def echo():
            for _ in range(n):
                send_back(recv_there())

        t = threading.Thread(target=echo)
        t.start()
        for i in range(n):
            send_there(i)
            recv_back()
        t.join()

    return run


# ---- 3. round trip between a task and a plain thread ------------------------------------------------------


def round_trip_channel(n):
    there, back = Channel(), Channel()

    def echo():
        for _ in range(n):
            back.send_sync(there.recv_sync())

    async def main():
        t = threading.Thread(target=echo)
        t.start()
        send, recv = there.send, back.recv
        for i in range(n):
            await send(i)
            await recv()
        t.join()

    asyncio.run(main())


def round_trip_simple_queue(n):
    there = queue.SimpleQueue()

    def echo(loop):
        for _ in range(n):
            value, fut = there.get()
            loop.call_soon_threadsafe(fut.set_result, value)

    async def main():
        loop = asyncio.get_running_loop()
        t = threading.Thread(target=echo, args=(loop,))
        t.start()
        put, new_future = there.put, loop.create_future
        for i in range(n):
            fut = new_future()
            put((i, fut))
            await fut
        t.join()

    asyncio.run(main())


# ---- 4. a thread streaming to a task ----------------------------------------------------------------------


def stream_channel(n):
    ch = Channel(1024)

    def produce():
        send = ch.send_sync
        for i in range(n):
            send(i)
        ch.close()

    async def main():
        t = threading.Thread(target=produce)
        t.start()
        count = 0
        async for _ in ch:
            count += 1
        t.join()
        assert count == n

    asyncio.run(main())


def stream_call_soon_threadsafe(n):
    done = object()

    async def main():
        loop = asyncio.get_running_loop()
        q = asyncio.Queue()

        def produce():
            call, put = loop.call_soon_threadsafe, q.put_nowait
            for i in range(n):
                call(put, i)
            call(put, done)

        t = threading.Thread(target=produce)
        t.start()
        count = 0
        while (await q.get()) is not done:
            count += 1
        t.join()
        assert count == n

    asyncio.run(main())


TURN = 1024  # the channel's bound in row 4: the most items a thread moves before the other one must run


def stream_on_one_thread(n: int) -> float:
    """Row 4's work without its hand-overs: one task moves the same items through Channel(1024), in turns of a
    full channel sent with send_sync, then drained with async for (ns per item). What the stream costs beyond
    this is the hand-over of the interpreter lock between its two threads."""

    async def main():
        ch = Channel(TURN)
        send = ch.send_sync
        t0 = time.perf_counter_ns()
        for start in range(0, n, TURN):
            for i in range(start, start + TURN):
                send(i)
            count = 0
            async for _ in ch:
                count += 1
                if count == TURN:
                    break
        return time.perf_counter_ns() - t0

    return min(asyncio.run(main()) for _ in range(3)) / n


# ---- 6. close() with many tasks waiting ------------------------------------------------------------------

WAITERS, LOOPS = 10_000, 4


class LoopThreads:
    """Event loops, each running on its own thread, until close()."""

    def __init__(self, n: int):
        self.loops = [asyncio.new_event_loop() for _ in range(n)]
        self.threads = [threading.Thread(target=loop.run_forever) for loop in self.loops]
        for t in self.threads:
            t.start()

    def run(self, make_coro) -> list:
        """Runs ``make_coro(i)`` on loop i, on every loop at once; returns their results."""
        futures = [asyncio.run_coroutine_threadsafe(make_coro(i), loop) for i, loop in enumerate(self.loops)]
        return [f.result() for f in futures]

    def close(self):
        for loop in self.loops:
            loop.call_soon_threadsafe(loop.stop)
        for t in self.threads:
            t.join()
        for loop in self.loops:
            loop.close()


def fail_waiters(kind: str) -> tuple[float, float]:
    """Seconds of the failing call(s) alone, and until every one of WAITERS tasks on LOOPS loops has seen it:
    ``close()`` of a channel they wait on in ``recv()``, or one ``call_soon_threadsafe(fut.set_exception, e)``
    for each of their futures."""
    loops = LoopThreads(LOOPS)
    per_loop = WAITERS // LOOPS
    finished = [threading.Event() for _ in range(LOOPS)]
    ch = Channel()
    error = RuntimeError("Channel is closed")

    async def start(i):
        loop, left = asyncio.get_running_loop(), [per_loop]

        async def wait(fut):
            try:
                await (ch.recv() if fut is None else fut)
            except Exception:  # noqa: BLE001 - the failure is what is waited for
                pass
            left[0] -= 1
            if not left[0]:
                finished[i].set()

        futures = [None if kind == "channel" else loop.create_future() for _ in range(per_loop)]
        for fut in futures:
            loop.create_task(wait(fut))
        await asyncio.sleep(0)  # every task parked on its wait
        return [(loop, fut) for fut in futures]

    try:
        pairs = [pair for pairs in loops.run(start) for pair in pairs]
        if kind == "channel":
            assert ch._raw.getters_len() == WAITERS
        t0 = time.perf_counter()
        if kind == "channel":
            ch.close()
        else:
            for loop, fut in pairs:
                loop.call_soon_threadsafe(fut.set_exception, error)
        called = time.perf_counter() - t0
        for ev in finished:
            ev.wait()
        return called, time.perf_counter() - t0
    finally:
        loops.close()


# ---- 7. many threads streaming into one small channel read by a task -----------------------------------------

PRODUCERS, PER_PRODUCER = 8, 20_000


def fan_in(kind: str) -> float:
    """Seconds for PRODUCERS threads to deliver PER_PRODUCER items each to one task: ``send_sync`` into a
    ``Channel(64)``, or ``call_soon_threadsafe(queue.put_nowait, x)`` per item into an asyncio.Queue."""
    total = PRODUCERS * PER_PRODUCER

    async def main():
        loop = asyncio.get_running_loop()
        if kind == "channel":
            ch = Channel(64)
            get = ch.recv

            def produce():
                send = ch.send_sync
                for i in range(PER_PRODUCER):
                    send(i)
        else:
            q = asyncio.Queue()
            get = q.get

            def produce():
                call, put = loop.call_soon_threadsafe, q.put_nowait
                for i in range(PER_PRODUCER):
                    call(put, i)

        threads = [threading.Thread(target=produce) for _ in range(PRODUCERS)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for _ in range(total):
            await get()
        elapsed = time.perf_counter() - t0
        for t in threads:
            t.join()
        return elapsed

    return asyncio.run(main())


def best_of(fn, kinds, rounds):
    """Best result (lowest, element-wise) of ``fn(kind)`` for each kind, rounds alternating between kinds."""
    best = {}
    for _ in range(rounds):
        for kind in kinds:
            r = fn(kind)
            best[kind] = r if kind not in best else (min(best[kind], r) if not isinstance(r, tuple)
                                                     else tuple(map(min, best[kind], r)))
    return best


# ---- 5. memory per queued item ----------------------------------------------------------------------------


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bytes_per_item(n: int) -> float:
    """Resident memory a channel holding ``n`` references to one object takes, per item."""
    gc.collect()
    before = resident_bytes()
    ch = RawAsyncChannel()
    send = ch.try_send
    for _ in range(n):
        send(None)
    grown = resident_bytes() - before
    del ch
    return grown / n


def main() -> int:
    print("channel benchmarks (ns per operation, best of rounds, measured side by side)\n")
    rows = []

    n = 1_000_000
    p = side_by_side({"channel": pair_channel, "SimpleQueue": pair_simple_queue, "loop": empty_loop}, n)
    rows.append(("1. try_send+try_recv", p["channel"], "SimpleQueue put_nowait+get_nowait", p["SimpleQueue"],
                 p["channel"] / p["SimpleQueue"], "<= 1.3x"))

    n = 500_000
    cases = {"Channel try": pair_of(Channel, "try_send", "try_recv"),
             "raw try": pair_of(raw_channel, "try_send", "try_recv"),
             "Channel sync": pair_of(Channel, "send_sync", "recv_sync"),
             "raw sync": pair_of(raw_channel, "send_sync", "recv_sync"),
             "Channel await": awaited_pair, "raw in a task": raw_pair_in_a_task,
             "done futures": done_futures_in_a_task}
    if _testcapi is not None:
        cases["cheapest awaits"] = cheapest_awaits_in_a_task
    pkg = side_by_side(cases, n)
    rows.append(("1b. Channel try_send+try_recv", pkg["Channel try"], "RawAsyncChannel try_send+try_recv",
                 pkg["raw try"], pkg["Channel try"] / pkg["raw try"], "<= 1.2x"))
    rows.append(("1b. Channel send_sync+recv_sync", pkg["Channel sync"], "RawAsyncChannel send_sync+recv_sync",
                 pkg["raw sync"], pkg["Channel sync"] / pkg["raw sync"], "<= 1.2x"))
    rows.append(("1b. Channel await send+await recv", pkg["Channel await"], "RawAsyncChannel pair in a task",
                 pkg["raw in a task"], pkg["Channel await"] / pkg["raw in a task"], "<= 1.2x"))
    futures = pkg["done futures"]
    floor_notes = [f"  (1b. two awaits of a done asyncio.Future in a task: {futures:.1f} ns, "
                   f"{futures / pkg['raw in a task']:.2f}x the raw pair)"]
    if "cheapest awaits" in pkg:
        floor = pkg["cheapest awaits"]
        floor_notes.append(f"  (1b. two awaits of the cheapest native awaitable in a task, made once, yielding None: "
                           f"{floor:.1f} ns, {floor / pkg['raw in a task']:.2f}x the raw pair: the floor of any "
                           f"awaited pair)")

    n = 20_000
    pp = side_by_side({"channel": ping_pong(RawAsyncChannel, "send_sync", "recv_sync"),
                       "SimpleQueue": ping_pong(queue.SimpleQueue, "put", "get")}, n, rounds=9, repeats=1)
    rows.append(("2. send_sync/recv_sync ping-pong", pp["channel"], "SimpleQueue put/get ping-pong",
                 pp["SimpleQueue"], pp["channel"] / pp["SimpleQueue"], "<= 1.0x"))

    n = 10_000
    rt = side_by_side({"channel": round_trip_channel, "SimpleQueue": round_trip_simple_queue}, n, rounds=9,
                      repeats=1)
    rows.append(("3. task<->thread round trip", rt["channel"], "SimpleQueue + call_soon_threadsafe",
                 rt["SimpleQueue"], rt["channel"] / rt["SimpleQueue"], "<= 1.1x"))

    # Each with its own count (the reference is 20-50x slower), in alternating rounds all the same.
    st = {"channel": float("inf"), "call_soon": float("inf")}
    for _ in range(3):
        st["channel"] = min(st["channel"], per_op_ns(stream_channel, 500_000, repeats=1))
        st["call_soon"] = min(st["call_soon"], per_op_ns(stream_call_soon_threadsafe, 50_000, repeats=1))
    alone = stream_on_one_thread(500 * TURN)
    rows.append(("4. thread->task stream, Channel(1024)", st["channel"], "call_soon_threadsafe per item",
                 st["call_soon"], st["call_soon"] / st["channel"], ">= 60x"))

    width = max(len(r[0]) for r in rows)
    bwidth = max(len(r[2]) for r in rows)
    for name, ours, base_name, base, ratio, target in rows:
        print(f"  {name:<{width}} {ours:9.1f}   {base_name:<{bwidth}} {base:9.1f}   {ratio:6.2f}x  ({target})")
    for name, _, base_name, _, ratio, target in rows:
        verdict(f"{name} vs {base_name}", ratio, target)
    print(f"  (empty loop: {p['loop']:.1f} ns per iteration, included in row 1)")
    print("\n".join(floor_notes))
    print(f"  4. items per second: channel {1e9 / st['channel']:,.0f}, call_soon_threadsafe "
          f"{1e9 / st['call_soon']:,.0f}")
    print(f"  (4. the same items moved by one task alone, in turns of a full channel: {alone:.1f} ns per item; the "
          f"stream takes {st['channel'] / alone:.2f}x that, the cost of its threads' hand-overs of the interpreter lock)")

    for items in (1_000_000, 1_048_577):
        # The queue is a ring of 8-byte references whose capacity is the next power of two: the allocation
        # is below 16 bytes per item even just past a doubling, where fewer of its pages are touched yet.
        capacity = max(16, 1 << (items - 1).bit_length())
        print(f"  5. memory with {items:,} queued items: {bytes_per_item(items):.2f} bytes per item resident, "
              f"{8 * capacity / items:.2f} allocated (<= 16)")

    print(f"\n  6. failing {WAITERS:,} tasks waiting on {LOOPS} loops (best of rounds)")
    fw = best_of(fail_waiters, ("channel", "call_soon"), rounds=5)
    for kind, label in (("channel", "close()"), ("call_soon", "call_soon_threadsafe(fut.set_exception) each")):
        print(f"     {label:<45} {fw[kind][0] * 1e3:8.2f} ms the call(s), {fw[kind][1] * 1e3:8.2f} ms until all saw it")
    verdict("6. close() vs one call_soon_threadsafe per future (the call)", fw["channel"][0] / fw["call_soon"][0],
            "<= 0.5x")
    print(f"     (until every task has seen it: {fw['channel'][1] / fw['call_soon'][1]:.2f}x)")

    print(f"\n  7. {PRODUCERS} threads x {PER_PRODUCER:,} items into one task (best of rounds)")
    fi = best_of(fan_in, ("channel", "call_soon"), rounds=3)
    for kind, label in (("channel", "send_sync into Channel(64)"),
                        ("call_soon", "call_soon_threadsafe(put_nowait) into asyncio.Queue")):
        print(f"     {label:<52} {fi[kind] * 1e3:8.1f} ms")
    verdict("7. send_sync into Channel(64) vs call_soon_threadsafe per item (time)", fi["channel"] / fi["call_soon"],
            "<= 0.05x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
