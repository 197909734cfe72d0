"""The package's figures on the free-threaded CPython, next to the standard library, in one run.

Single thread, as ratios of time per operation:
  1. try_send + try_recv                      vs queue.SimpleQueue put_nowait + get_nowait   (<= 1.3x)
  2. push_global + pop_work(0)                vs the same SimpleQueue pair                   (<= 1.3x)
  3. AtomicMetrics.inc_active(0)              vs len(list), each bound once                  (<= 1.2x)
  4. try_acquire_read + release_read          vs threading.Lock acquire + release            (<= 0.9x)
K threads (K = 1, 2, 4, 8, capped at half the cores), as throughput at K over K = 1. Where fewer than 16 cores cap
the top K below 8, it runs at the cap, and a "K=8 over K=1" target is judged there scaled by K/8 (the same
throughput per thread):
  5. one shared Channel(1024), K producers and K consumers, blocking calls      (>= 1.0x at every K, and
                                                        >= 4x queue.Queue(1024) at every K, and
                                                        >= 0.9x the native RawAsyncChannel(1024) at every K)
  6. K threads, each its own channel, try_send + try_recv pairs      vs SimpleQueue  (K=8 over K=1 >= 7x)
     (beside it, no target: each thread polling its own empty channel with try_recv)
  7. K producer/consumer pairs, each pair its own Channel(1024), blocking calls
                                                                     vs queue.Queue  (K=8 over K=1 >= 6x,
                                                     and >= 0.9x of what share-nothing 2K threads scale)
  8. K threads taking and releasing read holds on one RawAsyncRWMutex
                                                       vs one threading.Lock         (K=8 over K=1 >= 2x)
  9. WorkerPool(K) running CPU-bound pure-Python tasks vs ThreadPoolExecutor(K)      (K=8 over K=1 >= 7x)
Beside them, no target: K (and 2K) plain threads each running a pure-Python loop that shares nothing, what the
machine itself gives that many threads of this interpreter, the ceiling of every row above.

Run on a free-threaded build (tools/bench free_threaded builds one for ../shared/py314t):
  PYTHONPATH=STAGE python3.14t bench/bench_free_threaded.py [--json OUT.json]
The chart is drawn by an interpreter that has matplotlib:
  python3 bench/bench_free_threaded.py --chart OUT.json OUT.png
"""

from __future__ import annotations

import json
import os
import queue
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from statistics import median

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved, threads_seconds, verdict  # noqa: E402

from quillmesh import WorkerPool  # noqa: E402
from quillmesh._quillmesh_core import RawAsyncChannel, RawAsyncRWMutex  # noqa: E402
from quillmesh.channel import Channel  # noqa: E402

CAP = max(1, (os.process_cpu_count() or 1) // 2)
KS = list(dict.fromkeys(min(k, CAP) for k in (1, 2, 4, 8)))
ROUNDS = 9


# ---- throughput at K threads ----------------------------------------------------------------------------


def blocking_ends(q):
    """The blocking put and get of a channel (send_sync, recv_sync) or a queue.Queue (put, get)."""
    return (q.send_sync, q.recv_sync) if hasattr(q, "send_sync") else (q.put, q.get)


def shared_channel(make, n):
    """K producers and K consumers on one queue, blocking calls: n items per producer."""
    def run(k):
        put, get = blocking_ends(make())

        def produce():
            for i in range(n):
                put(i)

        def consume():
            for _ in range(n):
                get()

        return k * n / threads_seconds([produce] * k + [consume] * k)
    return run


def own_pairs(make, n):
    """K threads, each with its own queue, n try_send+try_recv (put_nowait+get_nowait) pairs each."""
    def run(k):
        def work():
            q = make()
            put, get = (q.try_send, q.try_recv) if hasattr(q, "try_send") else (q.put_nowait, q.get_nowait)
            for i in range(n):
                put(i)
                get()

        return k * n / threads_seconds([work] * k)
    return run


def own_empty_polls(make, n):
    """K threads, each polling its own empty queue n times: try_recv, or get_nowait raising queue.Empty. The
    answer to a poll that finds nothing must not be an object that every thread writes."""
    def run(k):
        def work():
            q = make()
            if hasattr(q, "try_recv"):
                get = q.try_recv
                for _ in range(n):
                    get()
            else:
                get, empty = q.get_nowait, queue.Empty
                for _ in range(n):
                    try:
                        get()
                    except empty:
                        pass

        return k * n / threads_seconds([work] * k)
    return run


def own_channel_pairs(make, n):
    """K producer/consumer thread pairs, each pair with its own queue, blocking calls: n items per pair."""
    def run(k):
        workers = []
        for _ in range(k):
            put, get = blocking_ends(make())

            def produce(put=put):
                for i in range(n):
                    put(i)

            def consume(get=get):
                for _ in range(n):
                    get()

            workers += [produce, consume]
        return k * n / threads_seconds(workers)
    return run


def read_holds(n):
    """K threads taking and releasing read holds on one RawAsyncRWMutex, n each."""
    def run(k):
        rw = RawAsyncRWMutex()

        def work():
            acquire, release = rw.try_acquire_read, rw.release_read
            for _ in range(n):
                acquire()
                release()

        rate = k * n / threads_seconds([work] * k)
        assert rw.snapshot() == (0, False, 0)
        return rate
    return run


def lock_holds(n):
    """K threads taking and releasing one threading.Lock, n each."""
    def run(k):
        lock = threading.Lock()

        def work():
            acquire, release = lock.acquire, lock.release
            for _ in range(n):
                acquire()
                release()

        return k * n / threads_seconds([work] * k)
    return run


def cpu_task(n=20_000):
    total = 0
    for i in range(n):
        total += i * i % 7
    return total


def pool_tasks(make, per_worker):
    """An executor of K workers running per_worker CPU-bound tasks per worker, submitted from this thread."""
    def run(k):
        ex = make(k)
        try:
            for f in [ex.submit(cpu_task, 100) for _ in range(4 * k)]:
                f.result()  # workers started and warm
            t0 = time.perf_counter()
            futures = [ex.submit(cpu_task) for _ in range(per_worker * k)]
            for f in futures:
                f.result()
            return per_worker * k / (time.perf_counter() - t0)
        finally:
            ex.shutdown(wait=True)
    return run


def own_loops(fn, n, per_k=1):
    """per_k * K threads, each calling fn() n times: pure Python sharing nothing, the machine's own ceiling for
    the rows above (each thread's share of the cores, caches and memory as K grows)."""
    def run(k):
        def work():
            for _ in range(n):
                fn()

        return per_k * k * n / threads_seconds([work] * (per_k * k))
    return run


def no_alloc_task(n=20_000):
    flag = 0
    for _ in range(n):
        flag ^= 1
    return flag


def scaling(cases: dict) -> dict:
    """Throughput of each case at each K in every round. Within a round each row runs its K values back to
    back, ours next to the reference at each K, so that every ratio compares runs made moments apart: on a
    machine whose speed drifts between runs, a ratio of paired runs holds still where a ratio of two bests,
    taken minutes apart, does not. Which side goes first alternates from round to round, so that neither
    always runs on a machine just woken from the other's last run or warmed by it."""
    runs = {name: {k: [] for k in KS} for name in cases}
    rows = list(dict.fromkeys(row for row, _ in cases))
    order = list(dict.fromkeys([KS[0], KS[-1]] + KS[1:-1]))  # the top K right after K=1: the targets judge it
    for r in range(ROUNDS):
        sides = ("ours", "ref") if r % 2 == 0 else ("ref", "ours")
        for row in rows:
            for k in order:
                for side in sides:
                    runs[(row, side)][k].append(cases[(row, side)](k))
    return runs


# ---- the table ------------------------------------------------------------------------------------------

# (row, workload, ours, reference, unit)
WORKLOADS = [
    ("5", "one shared Channel(1024), K producers + K consumers, blocking", "Channel(1024)", "queue.Queue(1024)",
     "items/s"),
    ("6", "K threads, each its own channel, try_send+try_recv", "RawAsyncChannel", "queue.SimpleQueue", "pairs/s"),
    ("7", "K producer/consumer pairs, each its own Channel(1024), blocking", "Channel(1024)", "queue.Queue(1024)",
     "items/s"),
    ("8", "K threads, read holds on one RawAsyncRWMutex", "RawAsyncRWMutex", "threading.Lock", "holds/s"),
    ("9", "WorkerPool(K), CPU-bound pure-Python tasks", "WorkerPool(K)", "ThreadPoolExecutor(K)", "tasks/s"),
]


# Rows 5 and 7 run 2K threads (a producer and a consumer per K): what share-nothing threads give them is measured
# at 2K threads ("cpu2"), that of the others at K ("cpu").
TWO_K_ROWS = ("5", "7")


def ceiling_of(row: str) -> str:
    return "cpu2" if row in TWO_K_ROWS else "cpu"


def measure_scaling() -> dict:
    """For each row and side: every round's throughput at each K ("runs"), the best and the median of them
    ("best", "median"), and the median over rounds of each round's throughput at K over its throughput at K=1
    ("over1"); for each row also the median over rounds of ours over the reference at each K ("vs_ref")."""
    cases = {
        ("5", "ours"): shared_channel(lambda: Channel(1024), 60_000),
        ("5", "ref"): shared_channel(lambda: queue.Queue(1024), 5_000),
        # The package's Channel next to the native channel it is built on, in the same rounds.
        ("5raw", "ours"): shared_channel(lambda: Channel(1024), 60_000),
        ("5raw", "ref"): shared_channel(lambda: RawAsyncChannel(1024), 60_000),
        ("6", "ours"): own_pairs(RawAsyncChannel, 500_000),
        ("6", "ref"): own_pairs(queue.SimpleQueue, 500_000),
        ("6e", "ours"): own_empty_polls(RawAsyncChannel, 500_000),
        ("6e", "ref"): own_empty_polls(queue.SimpleQueue, 200_000),
        ("7", "ours"): own_channel_pairs(lambda: Channel(1024), 50_000),
        ("7", "ref"): own_channel_pairs(lambda: queue.Queue(1024), 15_000),
        ("8", "ours"): read_holds(500_000),
        ("8", "ref"): lock_holds(300_000),
        ("9", "ours"): pool_tasks(WorkerPool, 48),
        ("9", "ref"): pool_tasks(lambda k: ThreadPoolExecutor(k), 48),
        ("cpu", "ours"): own_loops(cpu_task, 40),
        ("cpu", "ref"): own_loops(no_alloc_task, 40),
        ("cpu2", "ours"): own_loops(cpu_task, 40, per_k=2),
        ("cpu2", "ref"): own_loops(no_alloc_task, 40, per_k=2),
    }
    runs = scaling(cases)
    out = {}
    for row in [row for row, *_ in WORKLOADS] + ["5raw", "6e", "cpu", "cpu2"]:
        out[row] = {}
        for side in ("ours", "ref"):
            r = runs[(row, side)]
            out[row][side] = {
                "runs": {str(k): r[k] for k in KS},
                "best": {str(k): max(r[k]) for k in KS},
                "median": {str(k): median(r[k]) for k in KS},
                "over1": {str(k): median(a / b for a, b in zip(r[k], r[1])) for k in KS},
            }
        ours, ref = runs[(row, "ours")], runs[(row, "ref")]
        out[row]["vs_ref"] = {str(k): median(a / b for a, b in zip(ours[k], ref[k])) for k in KS}
    return out


def measure_single() -> dict:
    """Rows 1-4: time per operation of each pair and its reference, side by side in one thread."""
    import bench_channel
    import bench_metrics
    import bench_pool
    import bench_rwlock

    pool = bench_pool.queue_cases()
    metrics = bench_metrics.cases()
    rw = bench_rwlock.cases()
    best = interleaved({
        "1": bench_channel.pair_channel, "1ref": bench_channel.pair_simple_queue,
        "2": pool["push_global+pop_work, one by one"], "2ref": pool["SimpleQueue put_nowait+get_nowait, one by one"],
        "3": metrics["bound inc_active(0)"], "3ref": metrics["len(list)"],
        "4": rw[bench_rwlock.READ], "4ref": rw[bench_rwlock.LOCK],
    }, 100_000, rounds=25)
    return {row: {"ours": best[row], "ref": best[row + "ref"]} for row in "1234"}


SINGLE = [
    ("1", "try_send+try_recv vs queue.SimpleQueue put_nowait+get_nowait", "<= 1.3x"),
    ("2", "push_global+pop_work(0) vs the same SimpleQueue pair", "<= 1.3x"),
    ("3", "AtomicMetrics.inc_active(0) vs len(list), both bound once", "<= 1.2x"),
    ("4", "try_acquire_read+release_read vs threading.Lock acquire+release", "<= 0.9x"),
]

SCALING_TARGETS = {"6": ">= 7x", "7": ">= 6x", "8": ">= 2x", "9": ">= 7x"}


def report(results: dict) -> bool:
    ok = True
    print("Single thread: time per operation, best of rounds")
    for row, figure, target in SINGLE:
        r = results["single"][row]
        print(f"  {row}. {r['ours']:8.1f} ns vs {r['ref']:8.1f} ns")
        ok &= verdict(f"{row}. {figure}", r["ours"] / r["ref"], target)
    ks = [int(k) for k in results["ks"]]
    top = ks[-1]
    print(f"\nThroughput at K threads (K = {', '.join(map(str, ks))}: at most half of "
          f"{results['cores']} cores): the median of {ROUNDS} rounds; over K=1: the median over the rounds of "
          f"each round's K over its K=1")
    for row, workload, ours, ref, unit in WORKLOADS:
        r = results["scaling"][row]
        o, b = r["ours"], r["ref"]
        print(f"  {row}. {workload}")
        print(f"     {'K':>2}  {ours + ' ' + unit:>30}  {'over K=1':>9}  {ref + ' ' + unit:>34}  {'over K=1':>9}")
        for k in map(str, ks):
            print(f"     {k:>2}  {o['median'][k]:30,.0f}  {o['over1'][k]:8.2f}x  {b['median'][k]:34,.0f}"
                  f"  {b['over1'][k]:8.2f}x")
        if row == "5":
            raw = results["scaling"]["5raw"]
            print(f"     {'K':>2}  {'RawAsyncChannel(1024) ' + unit:>30}  {'Channel over it':>15}")
            for k in map(str, ks):
                print(f"     {k:>2}  {raw['ref']['median'][k]:30,.0f}  {raw['vs_ref'][k]:14.2f}x")
            for k in map(str, ks):
                ok &= verdict(f"5. K={k}: {ours} items/s over K=1", o["over1"][k], ">= 1.0x")
                ok &= verdict(f"5. K={k}: {ours} over {ref}", r["vs_ref"][k], ">= 4x")
                ok &= verdict(f"5. K={k}: {ours} over RawAsyncChannel(1024), same rounds", raw["vs_ref"][k],
                              ">= 0.9x")
        else:
            target, note = SCALING_TARGETS[row], ""
            if top != 8:  # the same throughput per thread as the target asks at K=8
                bound = float(target.split()[1].rstrip("x")) * top / 8
                target = f">= {bound:.2f}x"
                note = f" (K=8 is beyond half the cores: K={top}, {SCALING_TARGETS[row]} x {top}/8)"
            ok &= verdict(f"{row}. {ours} K={top} over K=1{note}", o["over1"][str(top)], target)
            print(f"     ({ref}: {b['over1'][str(top)]:.2f}x)")
        if row == "7":
            ceiling = results["scaling"][ceiling_of(row)]["ours"]["over1"][str(top)]
            ok &= verdict(f"7. {ours} K={top} over K=1, over what share-nothing 2K threads give ({ceiling:.2f}x)",
                          o["over1"][str(top)] / ceiling, ">= 0.9x")
        if row == "6":
            e = results["scaling"]["6e"]
            print(f"     (each thread polling its own empty channel, K={top} over K=1: try_recv "
                  f"{e['ours']['over1'][str(top)]:.2f}x, {e['ours']['median'][str(top)]:,.0f} polls/s; "
                  f"SimpleQueue get_nowait raising Empty {e['ref']['over1'][str(top)]:.2f}x)")
    print("  The machine itself: plain threads, each running a pure-Python loop that shares nothing: the CPU-bound "
          "task of row 9, and a loop that allocates nothing")
    for ceiling, threads in (("cpu", "K threads"), ("cpu2", "2K threads")):
        rows = ", ".join(row for row, *_ in WORKLOADS if ceiling_of(row) == ceiling)
        c = results["scaling"][ceiling]
        print(f"     {threads} (rows {rows}), K={top} over K=1: {c['ours']['over1'][str(top)]:.2f}x and "
              f"{c['ref']['over1'][str(top)]:.2f}x")
    return ok


def chart(results: dict, path: str) -> None:
    """Throughput against K for rows 5-9, ours next to the reference, one panel per workload, with ours at K=1
    scaled linearly and as the machine's share-nothing threads scaled; rows 1-4 as ratios beside their targets
    in the last panel."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ks = [int(k) for k in results["ks"]]
    fig, axes = plt.subplots(2, 3, figsize=(15, 9), constrained_layout=True)
    axes = axes.ravel()
    for ax, (row, workload, ours, ref, unit) in zip(axes, WORKLOADS):
        r = results["scaling"][row]
        for side, label, style in (("ours", ours, "o-"), ("ref", ref, "s--")):
            ax.plot(ks, [r[side]["median"][str(k)] for k in ks], style, label=label)
        if row == "5":  # the package's Channel beside the native channel it is built on
            raw = results["scaling"]["5raw"]["ref"]["median"]
            ax.plot(ks, [raw[str(k)] for k in ks], "^-", label="RawAsyncChannel(1024)")
        ax.plot(ks, [r["ours"]["median"]["1"] * k for k in ks], ":", color="grey", label=f"{ours}, linear")
        # What the machine gave share-nothing threads in the same run, as many as this row runs, scaled to ours.
        ceiling = results["scaling"][ceiling_of(row)]["ours"]["over1"]
        ax.plot(ks, [r["ours"]["median"]["1"] * ceiling[str(k)] for k in ks], "-.", color="grey",
                label=f"{ours}, as share-nothing threads scale here")
        ax.set_title(f"{row}. {workload}", fontsize=9)
        ax.set_xlabel("K threads")
        ax.set_ylabel(unit)
        ax.set_xscale("log", base=2)
        ax.set_xticks(ks, [str(k) for k in ks])
        ax.set_yscale("log")
        ax.legend(fontsize=8)
    ax = axes[len(WORKLOADS)]
    rows = [row for row, *_ in SINGLE]
    ratios = [results["single"][row]["ours"] / results["single"][row]["ref"] for row in rows]
    bounds = [float(target.split()[1].rstrip("x")) for *_, target in SINGLE]
    ax.bar(rows, ratios, label="measured")
    ax.scatter(rows, bounds, marker="_", s=900, color="red", label="target (at most)")
    ax.set_title("1-4. one thread: time per operation over the reference", fontsize=9)
    ax.set_xlabel("row")
    ax.set_ylabel("ratio")
    ax.legend(fontsize=8)
    fig.suptitle(f"quillmesh on the free-threaded CPython {results['python']} ({results['cores']} cores)")
    fig.savefig(path, dpi=100)
    print(f"chart: {path}")


def main(argv: list[str]) -> int:
    if argv[:1] == ["--chart"]:
        with open(argv[1]) as f:
            chart(json.load(f), argv[2])
        return 0
    if sys._is_gil_enabled():
        print("skipped: the interpreter lock is on (run this on a free-threaded build)")
        return 0
    results = {"python": sys.version.split()[0], "cores": os.process_cpu_count(), "ks": KS,
               "single": measure_single(), "scaling": measure_scaling()}
    ok = report(results)
    if argv[:1] == ["--json"]:
        with open(argv[1], "w") as f:
            json.dump(results, f, indent=1)
    assert not sys._is_gil_enabled(), "the GIL came back on during the run"
    print("\nall targets hold" if ok else "\nsome targets do not hold")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
