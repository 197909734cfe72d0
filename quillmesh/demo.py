"""A short tour of quillmesh: worker threads and event loops on their own threads sharing native state.

Run with ``tools/demo`` (or ``python3 -m quillmesh.demo`` where the extension is built).
"""

from __future__ import annotations

import threading
import time

from quillmesh._quillmesh_core import AtomicMetrics


def demo_metrics(workers: int = 4, tasks_per_worker: int = 50_000) -> None:
    """Worker threads count the tasks they run in per-worker cells, without locks."""
    metrics = AtomicMetrics(workers)
    start = threading.Barrier(workers)

    def worker(i: int) -> None:
        start.wait()
        for _ in range(tasks_per_worker):
            metrics.inc_active(i)
            metrics.dec_active(i)  # finished: active back down, completed up
        metrics.add_global_pull(i, tasks_per_worker)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    print(f"AtomicMetrics: {workers} threads ran {workers * tasks_per_worker} counted tasks in {elapsed:.3f} s")
    for i in range(workers):
        print(f"  worker {i}: active={metrics.get_active(i)} completed={metrics.get_completed(i)} "
              f"global_pull={metrics.get_global_pull(i)}")
    assert all(metrics.get_completed(i) == tasks_per_worker for i in range(workers))


def main() -> int:
    demo_metrics()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
