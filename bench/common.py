"""Timing helpers shared by the benchmarks: best-of-N loops measured in one process, side by side."""

from __future__ import annotations

import gc
import threading
import time


def per_op_ns(fn, n: int, repeats: int = 7) -> float:
    """Best time per iteration of ``fn(n)``, a function that runs its operation ``n`` times."""
    best = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            t0 = time.perf_counter_ns()
            fn(n)
            best = min(best, time.perf_counter_ns() - t0)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best / n


def interleaved(cases: dict, n: int, rounds: int = 15, repeats: int = 1) -> dict:
    """Best ns/op for each case, measured in alternating rounds so that drift hits all of them alike.

    Many short rounds rather than a few long ones: on a machine whose speed drifts (frequency scaling, other
    work on the host), each case then gets samples from the same fast spells as the others. Each round starts
    at the next case, so that no case always runs right after the same one."""
    best = {name: float("inf") for name in cases}
    items = list(cases.items())
    for r in range(rounds):
        for name, fn in items[r % len(items):] + items[:r % len(items)]:
            best[name] = min(best[name], per_op_ns(fn, n, repeats))
    return best


def table(rows: list[tuple[str, float]], title: str) -> None:
    print(title)
    width = max(len(name) for name, _ in rows)
    for name, ns in rows:
        print(f"  {name:<{width}}  {ns:8.1f} ns/op")


def holds(ratio: float, target: str) -> bool:
    """Whether ``ratio`` meets ``target``, written "<= 1.3x" or ">= 7x"."""
    op, bound = target.split()
    bound = float(bound.rstrip("x"))
    return ratio <= bound if op == "<=" else ratio >= bound


def verdict(figure: str, ratio: float, target: str) -> bool:
    """Prints one figure: its ratio, its target and whether the target holds."""
    ok = holds(ratio, target)
    print(f"  {figure}: {ratio:.2f}x (target {target}): {'holds' if ok else 'DOES NOT HOLD'}")
    return ok


def threads_seconds(workers) -> float:
    """Seconds from the moment every one of ``workers`` (callables, one thread each) is ready to go until the
    last of them is done."""
    start = threading.Barrier(len(workers) + 1)

    def run(fn):
        start.wait()
        fn()

    threads = [threading.Thread(target=run, args=(fn,)) for fn in workers]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0
