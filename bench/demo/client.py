"""The demo's own load generator, in Python: for what wrk cannot tell (which loop served each request) and where
wrk is missing. One process, one asyncio loop; the demo runs several, pinned to CPUs of their own.

    python3 bench/demo/client.py --port P --connections 32 --seconds 3 [--warmup 1] [--block-every 0.25]

Each connection sends ``GET /`` and waits for the answer, again and again, until the time is up. With
``--block-every`` one more connection asks for ``GET /block`` (a handler that holds its loop 50 ms) that often.
Prints one line of JSON: requests answered, errors, and the latencies per serving loop (``X-Loop``) as a
histogram of 2 % wide buckets (``bucket(latency)``), which the demo adds up over processes.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import time
from collections import Counter

REQUEST = b"GET / HTTP/1.1\r\nHost: demo\r\n\r\n"
BLOCK_REQUEST = b"GET /block HTTP/1.1\r\nHost: demo\r\n\r\n"
BUCKETS_PER_E = 50  # buckets per factor e of latency: each about 2 % wide
FLOOR = 1e-6  # bucket 0 holds everything under a microsecond


def bucket(seconds: float) -> int:
    return max(0, int(math.log(max(seconds, FLOOR) / FLOOR) * BUCKETS_PER_E))


def bucket_top(b: int) -> float:
    """The largest latency that falls into bucket ``b``, in seconds."""
    return FLOOR * math.exp((b + 1) / BUCKETS_PER_E)


def percentile(hist: dict[int, int], q: float) -> float:
    """The ``q`` percentile (0-100) of a histogram, as its bucket's top, in seconds (nan when empty)."""
    total = sum(hist.values())
    if total == 0:
        return math.nan
    rank = math.ceil(total * q / 100)
    seen = 0
    for b in sorted(hist):
        seen += hist[b]
        if seen >= rank:
            return bucket_top(b)
    return bucket_top(max(hist))


async def exchange(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, request: bytes) -> tuple[str, bool]:
    """Sends one request, reads its response: (the loop that served it, whether it was a 200)."""
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    loop_name = "?"
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"x-loop":
            loop_name = value.strip().decode()
    if length:
        await reader.readexactly(length)
    return loop_name, head.startswith(b"HTTP/1.1 200")


async def run(args: argparse.Namespace) -> dict:
    hists: dict[str, Counter[int]] = {}
    counts = Counter()
    blocker_loops: Counter[str] = Counter()
    start = time.perf_counter()
    measure_from = start + args.warmup
    until = measure_from + args.seconds

    async def connection() -> None:
        reader, writer = await asyncio.open_connection(args.host, args.port)
        try:
            while True:
                t0 = time.perf_counter()
                if t0 >= until:
                    return
                loop_name, ok = await exchange(reader, writer, REQUEST)
                t1 = time.perf_counter()
                if t0 >= measure_from:
                    counts["requests" if ok else "errors"] += 1
                    hists.setdefault(loop_name, Counter())[bucket(t1 - t0)] += 1
        finally:
            writer.close()

    async def blocker() -> None:
        reader, writer = await asyncio.open_connection(args.host, args.port)
        try:
            while time.perf_counter() < until:
                loop_name, _ = await exchange(reader, writer, BLOCK_REQUEST)
                blocker_loops[loop_name] += 1
                await asyncio.sleep(args.block_every)
        finally:
            writer.close()

    tasks = [connection() for _ in range(args.connections)]
    if args.block_every:
        tasks.append(blocker())
    await asyncio.gather(*tasks)
    return {"requests": counts["requests"], "errors": counts["errors"], "seconds": args.seconds,
            "latency": {name: dict(h) for name, h in hists.items()}, "blocker_loops": dict(blocker_loops)}


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=3.0, help="measured time")
    ap.add_argument("--warmup", type=float, default=0.0, help="unmeasured time before it")
    ap.add_argument("--block-every", type=float, default=0.0, help="seconds between two GET /block (0: none)")
    args = ap.parse_args(argv)
    print(json.dumps(asyncio.run(run(args))), flush=True)


if __name__ == "__main__":
    main()
