"""Where quillmesh's serving of the demo loses to N processes: the same load on the service with one piece
swapped out at a time (``variant_service.py``), with the RWLock's waits counted; then the RWLock alone, its
native core against its Python layer, on one thread and on N threads, with a lock of each thread's own or one
shared by all.

    python3 bench/demo/where_time_goes.py --python python3.14t [--loops 1,7] [--seconds 2] [--rounds 1]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from run_demo import HERE, compile_first, measure, split_cpus  # noqa: E402  (beside this file)
from variant_service import VARIANTS  # noqa: E402

LOCK_ROUNDS = 50_000


def lock_bench(threads: int) -> dict[str, float]:
    """ns per acquire and release of a read lock, run by ``threads`` threads at once, each on a loop of its own."""
    from quillmesh import RWLock

    def run(body_of: Any, shared: bool) -> float:
        locks = [RWLock()] * threads if shared else [RWLock() for _ in range(threads)]
        took = [0.0] * threads
        start = threading.Barrier(threads)

        def thread(i: int) -> None:
            loop = asyncio.new_event_loop()
            body = body_of(locks[i])
            start.wait()
            t0 = time.perf_counter()
            loop.run_until_complete(body())
            took[i] = time.perf_counter() - t0
            loop.close()

        ts = [threading.Thread(target=thread, args=(i,)) for i in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return max(took) / LOCK_ROUNDS * 1e9

    def python_layer(lock: Any) -> Any:
        async def body() -> None:
            for _ in range(LOCK_ROUNDS):
                async with lock.read():
                    pass
        return body

    def core_by_attribute(lock: Any) -> Any:  # what the Python layer does at least: load the core, call it
        async def body() -> None:
            for _ in range(LOCK_ROUNDS):
                lock._core.try_acquire_read()
                lock._core.release_read()
        return body

    def core_alone(lock: Any) -> Any:
        async def body() -> None:
            core = lock._core  # a local: loading it takes no reference (a closure's cell would)
            for _ in range(LOCK_ROUNDS):
                core.try_acquire_read()
                core.release_read()
        return body

    res = {}
    for name, body_of in (("async with lock.read()", python_layer), ("lock._core.try_acquire_read() etc.", core_by_attribute),
                          ("core.try_acquire_read() etc., core local", core_alone)):
        res[f"{name}, own lock"] = run(body_of, False)
        if threads > 1:
            res[f"{name}, one shared lock"] = run(body_of, True)
    return res


def waits(row: dict[str, Any], kind: str) -> tuple[int, float, float]:
    """The RWLock waits of ``kind`` during the measured run: how many, their total seconds, and the seconds of
    those spent queued (the rest is the hand-over)."""
    before, after = (stats["waits"][kind] for stats in row["stats"])
    n, total, queued = (a - b for a, b in zip(after, before))
    return int(n), total, queued


def wait_cells(n: int, total: float, queued: float) -> str:
    """``count | mean ms | of which handed over ms``."""
    if not n:
        return "0 | 0.00 | 0.00"
    return f"{n:,} | {total / n * 1e3:.2f} | {(total - queued) / n * 1e3:.2f}"


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--loops", default=None, help="default: 1 and half the cores")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--connections", type=int, default=256)
    ap.add_argument("--lock-bench", type=int, default=0, help=argparse.SUPPRESS)  # run in --python: K threads
    args = ap.parse_args(argv)
    if args.lock_bench:
        print(json.dumps(lock_bench(args.lock_bench)))
        return
    cpus = sorted(os.sched_getaffinity(0))
    server_cpus, load_cpus = split_cpus(cpus)
    half = max(1, len(cpus) // 2)
    ns = [int(n) for n in args.loops.split(",")] if args.loops else sorted({1, half})
    args.client, args.quiet = "wrk", True
    args.service = str(HERE / "variant_service.py")
    compile_first(args.python)  # as the demo does: code imported without its bytecode cache measures that
    print(f"the demo's service on {args.python}, server on {len(server_cpus)} CPUs, wrk with {args.connections} "
          f"connections, {args.seconds} s per run, median of {args.rounds}")
    print("\n| quillmesh serving | N | req/s | server cores | read waits | mean read wait ms | of which handed over | "
          "write waits | mean write wait ms | of which handed over |\n| --- | --- | --- | --- | --- | --- | --- | --- | "
          "--- | --- |")
    for n in ns:
        row, = measure(args, [("processes", n, None)], server_cpus, load_cpus)
        print(f"| N processes, for comparison | {n} | {row['rps']:,.0f} | {row['server_cores']:.2f} | | | | | | |",
              flush=True)
        for variant in VARIANTS:
            os.environ["QUILLMESH_DEMO_VARIANT"] = variant
            row, = measure(args, [("quillmesh", n, None)], server_cpus, load_cpus)
            print(f"| {variant} | {n} | {row['rps']:,.0f} | {row['server_cores']:.2f} | "
                  f"{wait_cells(*waits(row, 'read'))} | {wait_cells(*waits(row, 'write'))} |", flush=True)
    for k in ns:
        out = subprocess.run([args.python, __file__, "--lock-bench", str(k)], check=True, capture_output=True,
                             text=True).stdout
        print(f"\nthe RWLock, {k} thread(s) each acquiring and releasing it for reading, ns per acquire+release:")
        for name, ns_op in json.loads(out).items():
            print(f"  {name:<58} {ns_op:8,.0f}")


if __name__ == "__main__":
    main()
