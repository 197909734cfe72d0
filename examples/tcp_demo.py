"""A line-protocol server on several event loops, driven over loopback TCP by a load generator.

Run with ``tools/demo`` (or ``python3 examples/tcp_demo.py`` where the extension is built; ``--help`` for the
options). The server is one runtime: each loop accepts connections on the same port (the kernel spreads them)
and serves them with asyncio streams. Requests that need CPU go to the runtime's worker pool; a cache shared by
every loop sits behind an ``RWLock``. The load generator is a second runtime: its connections send requests
for a few seconds and stream their latencies through a channel to a collector task, which ``select``s between
that channel and a control channel fed by the main (plain) thread, which ticks the progress line; a
``WaitGroup`` tells when every connection has finished. The run is made with one server loop and then with
several, and the two are compared.

The protocol, one request per line, one reply line each:

    PING            PONG
    GET <key>       VALUE <hex digest of the key>   (computed on the pool when missing from the cache)
    WORK <n>        DONE <checksum of n rounds>     (computed on the pool)
    QUIT            (the server closes the connection)
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import os
import random
import socket
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from quillmesh import Channel, Runtime, RWLock, WaitGroup, select

KEYS = 512  # distinct cache keys the clients ask for
WORK_ROUNDS = 2_000  # rounds of arithmetic in one WORK request
BATCH = 16  # latencies a connection collects before it sends them to the collector


# ---- the server ----------------------------------------------------------------------------------------------


def digest(key: str) -> str:
    """The value of a cache key: deliberately slow to compute, so a miss is worth handing to the pool."""
    h = key.encode()
    for _ in range(200):
        h = hashlib.sha256(h).digest()
    return h.hex()


def crunch(n: int) -> int:
    """CPU work in plain Python: the kind of request a loop must not run itself."""
    acc = 0
    for i in range(n):
        acc = (acc * 31 + i * i) % 1_000_003
    return acc


@dataclass
class Server:
    """What every server loop shares: the runtime, the cache behind its lock, and counters."""

    rt: Runtime
    lock: RWLock = field(default_factory=RWLock)
    cache: dict[str, str] = field(default_factory=dict)
    misses: int = 0  # cache values computed (under the write lock's protection of `cache`)

    async def get(self, key: str) -> str:
        async with self.lock.read():  # shared by every reader on every loop
            value = self.cache.get(key)
        if value is not None:
            return value
        value = await self.rt.run_in_workers(digest, key)
        async with self.lock.write():  # alone: two loops that missed at once both write the same value
            if key not in self.cache:
                self.cache[key] = value
                self.misses += 1
        return value

    async def reply(self, line: bytes) -> bytes | None:
        verb, _, arg = line.strip().partition(b" ")
        if verb == b"PING":
            return b"PONG\n"
        if verb == b"GET":
            return b"VALUE %s\n" % (await self.get(arg.decode())).encode()
        if verb == b"WORK":
            return b"DONE %d\n" % await self.rt.run_in_workers(crunch, int(arg))
        if verb == b"QUIT" or not verb:
            return None
        return b"ERROR unknown request\n"

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while line := await reader.readline():
                out = await self.reply(line)
                if out is None:
                    break
                writer.write(out)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def serve(self, sock: socket.socket) -> None:
        """Accepts on this loop until cancelled (by the runtime's shutdown), then closes the listener."""
        server = await asyncio.start_server(self.handle, sock=sock)
        async with server:
            await server.serve_forever()


def listeners(n: int) -> list[socket.socket]:
    """``n`` listening sockets on one loopback port, among which the kernel spreads new connections."""
    socks: list[socket.socket] = []
    port = 0
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", port))
        s.listen(512)
        s.setblocking(False)
        port = s.getsockname()[1]
        socks.append(s)
    return socks


# ---- the load generator --------------------------------------------------------------------------------------


async def connection(port: int, seed: int, until: float, samples: Channel[list[int]], group: WaitGroup) -> int:
    """One client connection: requests (mostly cache reads, some CPU work) until ``until``; its latencies go to
    the collector in batches. Returns how many requests it made."""
    rng = random.Random(seed)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    made = 0
    batch: list[int] = []
    try:
        while time.monotonic() < until:
            k = made % 10
            if k == 9:
                request = b"WORK %d\n" % WORK_ROUNDS
            elif k == 4:
                request = b"PING\n"
            else:
                request = b"GET k%d\n" % rng.randrange(KEYS)
            t0 = time.perf_counter_ns()
            writer.write(request)
            reply = await reader.readline()
            batch.append(time.perf_counter_ns() - t0)
            if not reply or reply.startswith(b"ERROR"):
                raise RuntimeError(f"bad reply {reply!r} to {request!r}")
            made += 1
            if len(batch) == BATCH:
                await samples.send(batch)
                batch = []
        writer.write(b"QUIT\n")
        await writer.drain()
    finally:
        if batch:
            await samples.send(batch)
        writer.close()
        group.done()
    return made


async def collect(samples: Channel[list[int]], control: Channel[str], progress: Callable[[int], None]) -> list[int]:
    """Gathers the latencies until told to stop; a tick on the control channel redraws the progress line."""
    latencies: list[int] = []
    while True:
        ready = await select(samples, control)
        if ready is samples:
            _, batch = samples.try_recv()
            if batch is not None:  # select only says an item was there: it may be gone
                latencies.extend(batch)
            continue
        ok, command = control.try_recv()
        if not ok:
            continue
        if command == "tick":
            progress(len(latencies))
        elif command == "stop":  # every connection has finished: take what is left
            while True:
                _, batch = samples.try_recv()
                if batch is None:
                    return latencies
                latencies.extend(batch)


async def finish(group: WaitGroup, control: Channel[str]) -> None:
    await group.wait()
    await control.send("stop")


# ---- one run -------------------------------------------------------------------------------------------------


@dataclass
class Result:
    loops: int
    seconds: float
    latencies: list[int]
    misses: int
    worker_metrics: list[tuple[int, int, int]]  # per worker: tasks completed, global pulls, parks

    @property
    def rate(self) -> float:
        return len(self.latencies) / self.seconds

    def percentile(self, p: float) -> float:
        """Latency at percentile ``p``, in milliseconds."""
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))] / 1e6 if ordered else 0.0


class Progress:
    """The live progress line: redrawn in place on a terminal, a line a second otherwise."""

    def __init__(self, started: float) -> None:
        self.started = started
        self.tty = sys.stdout.isatty()
        self.last_line = 0.0

    def __call__(self, done: int) -> None:
        now = time.monotonic() - self.started
        text = f"  {now:5.1f} s  {done:>9,} requests  {done / max(now, 1e-9):>9,.0f} req/s"
        if self.tty:
            print("\r" + text, end="", flush=True)
        elif now - self.last_line >= 1.0:
            self.last_line = now
            print(text, flush=True)

    def end(self) -> None:
        if self.tty:
            print()


def run_once(loops: int, workers: int, client_loops: int, connections: int, seconds: float,
             loop_factory: Callable[[], asyncio.AbstractEventLoop] | None) -> Result:
    with Runtime(loops=loops, workers=workers, loop_factory=loop_factory) as server_rt, \
            Runtime(loops=client_loops, workers=1, loop_factory=loop_factory) as load_rt:
        server = Server(server_rt)
        socks = listeners(loops)
        port = socks[0].getsockname()[1]
        for i, s in enumerate(socks):
            server_rt.submit(server.serve(s), loop=i)  # runs until the shutdown cancels it

        samples: Channel[list[int]] = Channel(maxsize=256)
        control: Channel[str] = Channel()
        group = WaitGroup()
        group.add(connections)
        started = time.monotonic()
        progress = Progress(started)
        collector = load_rt.submit(collect(samples, control, progress), loop=0)
        until = started + seconds
        clients = [load_rt.submit(connection(port, seed, until, samples, group)) for seed in range(connections)]
        load_rt.submit(finish(group, control))
        while not collector.done():
            time.sleep(0.1)
            if not collector.done():
                control.send_sync("tick")  # a plain thread feeds the channel that a task selects on
        elapsed = time.monotonic() - started
        progress(len(collector.result()))
        progress.end()
        made = sum(c.result() for c in clients)
        latencies = collector.result()
        assert made == len(latencies), (made, len(latencies))
        m = server_rt.pool.metrics
        per_worker = [(m.get_completed(i), m.get_global_pull(i), m.get_park(i)) for i in range(workers)]
        return Result(loops, elapsed, latencies, server.misses, per_worker)


def report(r: Result) -> None:
    print(f"  {r.rate:,.0f} requests/s over {r.seconds:.1f} s; latency p50 {r.percentile(50):.2f} ms, "
          f"p90 {r.percentile(90):.2f} ms, p99 {r.percentile(99):.2f} ms, max {r.percentile(100):.2f} ms")
    print(f"  cache: {r.misses} values computed on the pool, the other reads served under the read lock")
    print("  workers (tasks completed / batches pulled from the global queue / times parked):")
    print("   " + "  ".join(f"#{i} {c}/{g}/{p}" for i, (c, g, p) in enumerate(r.worker_metrics)))


def main(argv: Sequence[str] | None = None) -> int:
    cores = os.process_cpu_count() or 1
    ap = argparse.ArgumentParser(prog="tcp_demo.py", description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=3.0, help="length of each run (default 3)")
    ap.add_argument("--loops", type=int, default=min(4, cores), help="server loops of the second run")
    ap.add_argument("--workers", type=int, default=min(4, cores), help="server worker threads")
    ap.add_argument("--connections", type=int, default=32, help="client connections")
    ap.add_argument("--client-loops", type=int, default=None,
                    help="loops of the load generator (default: as many as the server's second run without the "
                         "GIL; 1 with it, where more loops only contend for the GIL and drive less load)")
    ap.add_argument("--uvloop", action="store_true", help="run every loop on uvloop")
    args = ap.parse_args(argv)

    factory: Callable[[], asyncio.AbstractEventLoop] | None = None
    if args.uvloop:
        import uvloop
        factory = uvloop.new_event_loop
    has_gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    gil = "GIL enabled" if has_gil else "free-threaded, no GIL"
    client_loops = args.client_loops or (1 if has_gil else args.loops)
    print(f"quillmesh demo on Python {sys.version.split()[0]} ({gil}), {'uvloop' if factory else 'asyncio'} "
          f"loops, {cores} cores")
    print(f"a line-protocol server on loopback TCP, {args.connections} client connections on "
          f"{client_loops} loop{'s' if client_loops > 1 else ''} of their own, {args.seconds:g} s per run\n")
    results = []
    for loops in dict.fromkeys([1, args.loops]):
        print(f"server on {loops} loop{'s' if loops > 1 else ''}, {args.workers} workers:")
        results.append(run_once(loops, args.workers, client_loops, args.connections, args.seconds, factory))
        report(results[-1])
        print()
    if len(results) == 2:
        one, many = results
        print(f"one loop against {many.loops}: {one.rate:,.0f} against {many.rate:,.0f} requests/s "
              f"({many.rate / one.rate:.2f}x), p99 {one.percentile(99):.2f} against {many.percentile(99):.2f} ms")
    return 0


if __name__ == "__main__":
    try:
        raise SystemExit(main())
    except KeyboardInterrupt:  # both runtimes were shut down on the way out of their `with` blocks
        print("\ninterrupted: every task cancelled, every loop closed")
        raise SystemExit(130) from None
