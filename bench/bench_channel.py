"""The channel against the standard library, side by side in one run.

  1. try_send + try_recv on one thread          vs queue.SimpleQueue put_nowait + get_nowait  (<= 1.6x)
  2. send_sync/recv_sync ping-pong, 2 threads   vs the same with two SimpleQueues             (<= 1.0x)
  3. round trip task on a loop <-> plain thread vs SimpleQueue + call_soon_threadsafe         (<= 1.1x)
  4. a thread streaming into Channel(1024), read by a task (async for)
                                                vs call_soon_threadsafe per item into an asyncio.Queue (>= 30x)
  5. memory per queued item                                                                   (<= 16 bytes)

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

from common import interleaved as side_by_side  # noqa: E402

from quillmesh._quillmesh_core import RawAsyncChannel  # noqa: E402
from quillmesh.channel import Channel  # noqa: E402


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
                 p["channel"] / p["SimpleQueue"], "<= 1.60x"))

    n = 20_000
    pp = side_by_side({"channel": ping_pong(RawAsyncChannel, "send_sync", "recv_sync"),
                       "SimpleQueue": ping_pong(queue.SimpleQueue, "put", "get")}, n, rounds=9, repeats=1)
    rows.append(("2. send_sync/recv_sync ping-pong", pp["channel"], "SimpleQueue put/get ping-pong",
                 pp["SimpleQueue"], pp["channel"] / pp["SimpleQueue"], "<= 1.00x"))

    n = 10_000
    rt = side_by_side({"channel": round_trip_channel, "SimpleQueue": round_trip_simple_queue}, n, rounds=9,
                      repeats=1)
    rows.append(("3. task<->thread round trip", rt["channel"], "SimpleQueue + call_soon_threadsafe",
                 rt["SimpleQueue"], rt["channel"] / rt["SimpleQueue"], "<= 1.10x"))

    st = side_by_side({"channel": stream_channel}, 500_000, rounds=3, repeats=1)
    st.update(side_by_side({"call_soon": stream_call_soon_threadsafe}, 50_000, rounds=3, repeats=1))
    rows.append(("4. thread->task stream, Channel(1024)", st["channel"], "call_soon_threadsafe per item",
                 st["call_soon"], st["call_soon"] / st["channel"], ">= 30x items/s"))

    width = max(len(r[0]) for r in rows)
    bwidth = max(len(r[2]) for r in rows)
    for name, ours, base_name, base, ratio, target in rows:
        print(f"  {name:<{width}} {ours:9.1f}   {base_name:<{bwidth}} {base:9.1f}   {ratio:6.2f}x  ({target})")
    print(f"  (empty loop: {p['loop']:.1f} ns per iteration, included in row 1)")
    print(f"  4. items per second: channel {1e9 / st['channel']:,.0f}, call_soon_threadsafe "
          f"{1e9 / st['call_soon']:,.0f}")

    for items in (1_000_000, 1_048_577):
        # The queue is a ring of 8-byte references whose capacity is the next power of two: the allocation
        # is below 16 bytes per item even just past a doubling, where fewer of its pages are touched yet.
        capacity = max(16, 1 << (items - 1).bit_length())
        print(f"  5. memory with {items:,} queued items: {bytes_per_item(items):.2f} bytes per item resident, "
              f"{8 * capacity / items:.2f} allocated (<= 16)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
