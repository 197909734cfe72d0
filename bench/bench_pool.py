"""NativeWorkerPool against the standard library, in one run.

1. Queue cost per task: ``push_global`` + ``pop_work`` against ``queue.SimpleQueue`` ``put_nowait`` +
   ``get_nowait``, one thread, taken one by one (push, pop) and in bursts of 1,000 (1,000 pushes, then 1,000 pops).
2. Throughput: ``quillmesh.pool.WorkerPool(4)`` against ``concurrent.futures.ThreadPoolExecutor(4)`` running
   100,000 no-op tasks submitted from one thread, until every future is done; with the cyclic collector off
   (as the other benchmarks measure, common.per_op_ns) and on. With it on, both pay the same collections of the
   100,000 live futures (most of all full ones), which narrows the ratio.
3. ``WorkerPool(4).map`` of 100,000 no-op calls against ``ThreadPoolExecutor(4).map``, collector on, every result
   taken (skipped while WorkerPool has no map).
"""

from __future__ import annotations

import gc
import os
import queue
import sys
import time
from concurrent.futures import ThreadPoolExecutor, wait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved, table, verdict  # noqa: E402

from quillmesh._quillmesh_core import NativeWorkerPool  # noqa: E402
from quillmesh.pool import WorkerPool  # noqa: E402

QUEUE_N = 200_000
BURST = 1_000
TASKS = 100_000
ROUNDS = 7


def queue_cases() -> dict:
    pool = NativeWorkerPool(4)
    sq = queue.SimpleQueue()
    item = object()

    def pool_one_by_one(n):
        push, pop = pool.push_global, pool.pop_work
        for _ in range(n):
            push(item)
            pop(0)

    def simple_one_by_one(n):
        put, get = sq.put_nowait, sq.get_nowait
        for _ in range(n):
            put(item)
            get()

    def pool_bursts(n):
        push, pop = pool.push_global, pool.pop_work
        for _ in range(n // BURST):
            for _ in range(BURST):
                push(item)
            for _ in range(BURST):
                pop(0)

    def simple_bursts(n):
        put, get = sq.put_nowait, sq.get_nowait
        for _ in range(n // BURST):
            for _ in range(BURST):
                put(item)
            for _ in range(BURST):
                get()

    return {"push_global+pop_work, one by one": pool_one_by_one,
            "SimpleQueue put_nowait+get_nowait, one by one": simple_one_by_one,
            f"push_global+pop_work, bursts of {BURST}": pool_bursts,
            f"SimpleQueue put_nowait+get_nowait, bursts of {BURST}": simple_bursts}


def noop():
    pass


def run_tasks(executor) -> float:
    """Seconds to submit TASKS no-op tasks from this thread and see every future done."""
    wait([executor.submit(noop) for _ in range(1_000)])  # workers started and warm
    t0 = time.perf_counter_ns()
    futures = [executor.submit(noop) for _ in range(TASKS)]
    wait(futures)
    elapsed = time.perf_counter_ns() - t0
    assert all(f.done() and f.exception() is None for f in futures)
    return elapsed / 1e9


def throughput(collect: bool) -> dict:
    """Best tasks per second of each executor over alternating rounds, fresh executors every round."""
    makers = {"WorkerPool(4)": lambda: WorkerPool(4), "ThreadPoolExecutor(4)": lambda: ThreadPoolExecutor(4)}
    best = dict.fromkeys(makers, 0.0)
    for _ in range(ROUNDS):
        for name, make in makers.items():
            ex = make()
            gc.collect()
            if not collect:
                gc.disable()
            try:
                best[name] = max(best[name], TASKS / run_tasks(ex))
            finally:
                gc.enable()
                ex.shutdown(wait=True)
    return best


def map_seconds(executor) -> float:
    """Seconds for ``executor.map`` of TASKS no-op calls, every result taken, the collector on."""
    list(executor.map(noop_arg, range(1_000)))  # workers started and warm
    gc.collect()
    t0 = time.perf_counter_ns()
    results = list(executor.map(noop_arg, range(TASKS)))
    elapsed = time.perf_counter_ns() - t0
    assert len(results) == TASKS
    return elapsed / 1e9


def noop_arg(_):
    pass


def map_figure() -> None:
    figure = f"WorkerPool(4).map / ThreadPoolExecutor(4).map of {TASKS} no-op calls, collector on (calls/s)"
    if not callable(getattr(WorkerPool, "map", None)):
        print(f"  {figure}: skipped: no map")
        return
    makers = {"WorkerPool(4)": lambda: WorkerPool(4), "ThreadPoolExecutor(4)": lambda: ThreadPoolExecutor(4)}
    best = dict.fromkeys(makers, float("inf"))
    for _ in range(ROUNDS):
        for name, make in makers.items():
            ex = make()
            try:
                best[name] = min(best[name], map_seconds(ex))
            finally:
                ex.shutdown(wait=True)
    print(f"map, {TASKS} no-op calls, every result taken, best of {ROUNDS} rounds (collector on)")
    for name, seconds in best.items():
        print(f"  {name:<22}  {TASKS / seconds:10,.0f} calls/s")
    verdict(figure, best["ThreadPoolExecutor(4)"] / best["WorkerPool(4)"], ">= 3x")


def main() -> int:
    best = interleaved(queue_cases(), QUEUE_N)
    table(list(best.items()), f"Queue cost per task, {QUEUE_N} tasks per round, best of rounds")
    names = list(best)
    for (pool_name, sq_name), target in (((names[0], names[1]), "<= 1.3x"), ((names[2], names[3]), "<= 1.5x")):
        verdict(f"{pool_name} / SimpleQueue", best[pool_name] / best[sq_name], target)
    print()
    for collect in (False, True):
        tp = throughput(collect)
        label = "collector on" if collect else "collector off"
        print(f"Throughput, {TASKS} no-op tasks from one thread, best of {ROUNDS} rounds ({label})")
        for name, rate in tp.items():
            print(f"  {name:<22}  {rate:10,.0f} tasks/s  {1e9 / rate:8.1f} ns/task")
        verdict("WorkerPool(4) / ThreadPoolExecutor(4) throughput", tp["WorkerPool(4)"] / tp["ThreadPoolExecutor(4)"],
                ">= 1.5x")
    print()
    map_figure()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
