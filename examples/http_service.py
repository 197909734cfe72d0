"""A small HTTP/1.1 service, served three ways for the demo (``tools/demo``) to compare:

    python3 examples/http_service.py --mode quillmesh --loops 4 --port 8080   # one process, Runtime(loops=4)
    python3 examples/http_service.py --mode processes --loops 4 --port 8080   # 4 processes, one loop each
    python3 examples/http_service.py --mode asyncio --port 8080               # one process, one asyncio loop

Every request is parsed (request line and headers); ``GET /<key>`` reads a value from a dict, under a read lock
where several loops share the dict; every 100th request of a connection also writes one, under the write lock;
every 10th first computes something in plain Python (about a quarter of a millisecond) on worker threads. The
processes each have a dict of their own, so they need no lock; their worker threads are asyncio's default
executor. ``GET /block`` holds its loop for 50 ms (``time.sleep``), as a handler that blocks by mistake would.
Every response names the loop that served it (``X-Loop``).

The service runs until its standard input closes. Each line ``stats`` written to it is answered on standard
output with one line of JSON: the process's CPU time (its child processes' included) and, per loop, the
connections it accepted and the requests it served so far.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Awaitable, Callable
from contextlib import AbstractAsyncContextManager, nullcontext
from typing import Any

KEYS = 512  # distinct keys of the dict
WORK_ROUNDS = 3_000  # rounds of crunch() on the pool: 0.2-0.3 ms
WORK_EVERY = 10  # every 10th request of a connection runs crunch() on the pool
WRITE_EVERY = 100  # every 100th writes to the dict
BLOCK_SECONDS = 0.05  # what GET /block holds its loop for


def crunch(n: int) -> int:
    """Plain-Python work, the kind a loop hands to worker threads."""
    acc = 0
    for i in range(n):
        acc = (acc * 31 + i * i) % 1_000_003
    return acc


class LoopStats:
    """What one loop has done. Made on the loop's own thread, so that on the free-threaded build its counters
    sit in that thread's memory, away from the other loops' ones."""

    __slots__ = ("connections", "requests")

    def __init__(self) -> None:
        self.connections = 0
        self.requests = 0


class Service:
    """The request handling, the same for every mode: only how the dict is locked and where ``crunch`` runs
    differ."""

    def __init__(self, loops: int, read: Callable[[], AbstractAsyncContextManager[Any]],
                 write: Callable[[], AbstractAsyncContextManager[Any]],
                 offload: Callable[..., Awaitable[Any]]) -> None:
        self.read = read
        self.write = write
        self.offload = offload
        self.data = {str(k): f"value-{k}" for k in range(KEYS)}
        self.stats: list[LoopStats | None] = [None] * loops  # by loop index, each made by its loop (add_loop)

    def add_loop(self, index: int) -> None:
        """Called on loop ``index`` before it serves."""
        self.stats[index] = LoopStats()

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, index: int = 0) -> None:
        stats = self.stats[index]
        assert stats is not None
        stats.connections += 1
        loop_name = b"%d" % index
        n = 0
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                    return
                method, target, headers = parse(head)
                n += 1
                stats.requests += 1
                status, body = await self.respond(method, target, n)
                close = headers.get("connection", "").lower() == "close"
                writer.write(b"HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nX-Loop: %s\r\n%s\r\n%s"
                             % (status, len(body), loop_name, b"Connection: close\r\n" if close else b"", body))
                if close:
                    return
                await writer.drain()
        except ConnectionError:  # the client went away
            pass
        finally:
            writer.close()
            try:
                await writer.wait_closed()  # takes the error the connection ended with, if any
            except ConnectionError:
                pass

    async def respond(self, method: str, target: str, n: int) -> tuple[bytes, bytes]:
        if method != "GET":
            return b"405 Method Not Allowed", b"GET only\n"
        key = target.lstrip("/") or str(n % KEYS)
        if key == "block":
            time.sleep(BLOCK_SECONDS)  # the mistake shown: a handler that blocks its loop
            return b"200 OK", b"blocked\n"
        if not key.isdigit():
            key = str(n % KEYS)
        extra = b""
        if n % WORK_EVERY == 0:
            extra = b" %d" % await self.offload(crunch, WORK_ROUNDS)
        async with self.read():
            value = self.data.get(key)
        if n % WRITE_EVERY == 0:
            async with self.write():
                self.data[key] = f"value-{key}-{n}"
        if value is None:
            return b"404 Not Found", b"no such key\n"
        return b"200 OK", value.encode() + extra + b"\n"


def parse(head: bytes) -> tuple[str, str, dict[str, str]]:
    """The request line and the headers of one request head."""
    lines = head.decode("latin-1").split("\r\n")
    method, target, _version = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    return method, target, headers


def cpu_seconds() -> float:
    """The process's CPU time, user and system, with that of its children that have been waited for."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def report(service: Service) -> str:
    loops = [{"connections": s.connections, "requests": s.requests} for s in service.stats if s is not None]
    return json.dumps({"cpu": cpu_seconds(), "loops": loops})


def answer_stats(make_report: Callable[[], str], on_eof: Callable[[], None]) -> None:
    """Answers ``stats`` lines from standard input until it closes; then ``on_eof()``."""
    for line in sys.stdin:
        if line.strip() == "stats":
            print(make_report(), flush=True)
    on_eof()


# ---- the modes --------------------------------------------------------------------------------------------


def serve_asyncio(args: argparse.Namespace) -> None:
    """One plain asyncio loop (with SO_REUSEPORT when it is one of several processes)."""
    service = Service(1, nullcontext, nullcontext, offload_default)

    async def main() -> None:
        loop = asyncio.get_running_loop()
        service.add_loop(0)
        done = asyncio.Event()
        server = await asyncio.start_server(service.handle, args.host, args.port, reuse_port=args.reuse_port,
                                            backlog=1024)
        async with server:
            print("ready", server.sockets[0].getsockname()[1], flush=True)
            threading.Thread(target=answer_stats, args=(lambda: report(service),
                                                         lambda: loop.call_soon_threadsafe(done.set)),
                             daemon=True).start()
            await done.wait()

    asyncio.run(main())


async def offload_default(fn: Callable[..., Any], *args: Any) -> Any:
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def serve_processes(args: argparse.Namespace) -> None:
    """``--loops`` processes, each one plain asyncio loop on its own SO_REUSEPORT listener of one port."""
    port = args.port
    if port == 0:  # one port for all: take a free one, keep it bound (SO_REUSEPORT) until the children listen
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        probe.bind((args.host, 0))
        port = probe.getsockname()[1]
    else:
        probe = None
    cmd = [sys.executable, os.path.abspath(__file__), "--mode", "asyncio", "--reuse-port", "--host", args.host,
           "--port", str(port)]
    children = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for _ in range(args.loops)]
    try:
        for child in children:
            assert child.stdout is not None
            if not child.stdout.readline().startswith("ready"):
                raise SystemExit("a serving process did not start")
        if probe is not None:
            probe.close()  # never listened: it took no connection
        print("ready", port, flush=True)

        def gather() -> str:
            reports = []
            for child in children:
                assert child.stdin is not None and child.stdout is not None
                child.stdin.write("stats\n")
                child.stdin.flush()
                reports.append(json.loads(child.stdout.readline()))
            t = os.times()
            return json.dumps({"cpu": t.user + t.system + sum(r["cpu"] for r in reports),
                               "loops": [loop for r in reports for loop in r["loops"]]})

        answer_stats(gather, lambda: None)
    finally:
        for child in children:
            if child.stdin is not None:
                child.stdin.close()
        for child in children:
            child.wait()


def serve_quillmesh(args: argparse.Namespace) -> None:
    """One process: a ``Runtime`` with ``--loops`` loops serving one port, sharing one dict under an RWLock."""
    from quillmesh import Runtime, RWLock

    lock = RWLock()
    with Runtime(loops=args.loops, workers=args.workers) as rt:
        service = Service(args.loops, lock.read, lock.write, rt.run_in_workers)
        index = {loop: i for i, loop in enumerate(rt.loops)}

        async def add_loop(i: int) -> None:
            service.add_loop(i)

        for i in range(args.loops):
            rt.submit(add_loop(i), loop=i).result()

        async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            await service.handle(reader, writer, index[asyncio.get_running_loop()])

        async def listen() -> Any:
            return await rt.start_server(handle, args.host, args.port, backlog=1024)

        server = rt.submit(listen(), loop=0).result()
        print("ready", server.sockets[0].getsockname()[1], flush=True)
        answer_stats(lambda: report(service), server.close)


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mode", choices=["asyncio", "processes", "quillmesh"], default="quillmesh")
    ap.add_argument("--loops", type=int, default=1, help="loops (processes for --mode processes); default 1")
    ap.add_argument("--workers", type=int, default=None,
                    help="quillmesh's worker threads (default: the runtime's own, one per usable core)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="default: a free one, printed on the line 'ready PORT'")
    ap.add_argument("--reuse-port", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    {"asyncio": serve_asyncio, "processes": serve_processes, "quillmesh": serve_quillmesh}[args.mode](args)


if __name__ == "__main__":
    main()
