"""A short tour of quillmesh: worker threads and event loops on their own threads sharing native state.

Run with ``tools/demo`` (or ``python3 -m quillmesh.demo`` where the extension is built).
"""

from __future__ import annotations

import asyncio
import threading
import time

from quillmesh import Channel, RWLock, WaitGroup, WorkerPool, select
from quillmesh._quillmesh_core import AtomicMetrics


class LoopThread:
    """An event loop running on its own thread."""

    def __init__(self, name: str):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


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


def demo_pool(workers: int = 4, tasks: int = 20_000) -> None:
    """A pool of worker threads runs tasks submitted from one thread; shutdown drains the queue."""
    t0 = time.perf_counter()
    with WorkerPool(workers) as pool:
        futures = [pool.submit(pow, i, 2) for i in range(tasks)]
    elapsed = time.perf_counter() - t0
    assert [f.result() for f in futures] == [i * i for i in range(tasks)]
    per_worker = [pool.metrics.get_completed(i) for i in range(workers)]
    print(f"WorkerPool: {workers} workers ran {tasks} tasks in {elapsed:.3f} s; completed per worker {per_worker}")


def demo_loops(n_loops: int = 4, tasks_per_loop: int = 50) -> None:
    """Tasks on several loops, each loop on its own thread, share one read-write lock and one wait group."""
    loops = [LoopThread(f"loop-{i}") for i in range(n_loops)]
    lock = RWLock()
    group = WaitGroup()
    shared = {"writes": 0, "max_readers": 0, "readers": 0}
    state_lock = threading.Lock()  # guards `shared`, read by tasks on every loop

    async def reader():
        async with lock.read():
            with state_lock:
                shared["readers"] += 1
                shared["max_readers"] = max(shared["max_readers"], shared["readers"])
            await asyncio.sleep(0.001)
            with state_lock:
                shared["readers"] -= 1
        group.done()

    async def writer():
        async with lock.write():
            with state_lock:
                assert shared["readers"] == 0, "a writer overlapped a reader"
                shared["writes"] += 1
            await asyncio.sleep(0.0005)
        group.done()

    async def spawn():
        await asyncio.gather(*(reader() if k % 5 else writer() for k in range(tasks_per_loop)))

    async def wait_all():
        await group.wait()
        return "all done"

    try:
        t0 = time.perf_counter()
        group.add(n_loops * tasks_per_loop)
        waiter = loops[0].run(wait_all())
        runs = [lt.run(spawn()) for lt in loops]
        for r in runs:
            r.result(60)
        print(f"RWLock + WaitGroup: {n_loops} loops ran {n_loops * tasks_per_loop} tasks in "
              f"{time.perf_counter() - t0:.3f} s: {shared['writes']} exclusive writes, up to "
              f"{shared['max_readers']} readers at once; the wait group says {waiter.result(60)!r}")
    finally:
        for lt in loops:
            lt.close()


def demo_channels(items: int = 20_000) -> None:
    """A plain thread streams into a bounded channel read by a task on a loop; a task on a second loop selects
    between two channels fed by two threads; closing ends the stream."""
    loops = [LoopThread("reader"), LoopThread("selector")]
    try:
        stream = Channel(maxsize=1024)

        def produce():
            for i in range(items):
                stream.send_sync(i)  # blocks, interpreter lock released, while the channel is full
            stream.close()

        async def consume():
            total = count = 0
            async for item in stream:  # until closed and drained
                total += item
                count += 1
            return count, total

        t0 = time.perf_counter()
        producer = threading.Thread(target=produce)
        result = loops[0].run(consume())
        producer.start()
        count, total = result.result(60)
        producer.join()
        elapsed = time.perf_counter() - t0
        assert (count, total) == (items, items * (items - 1) // 2)
        print(f"Channel: a thread streamed {count} items into Channel(1024), read by a task on a loop, in "
              f"{elapsed:.3f} s ({count / elapsed:,.0f} items/s)")

        fast, slow = Channel(), Channel()
        feeders = [threading.Thread(target=lambda: [fast.send_sync(("fast", i)) for i in range(30)]),
                   threading.Thread(target=lambda: [slow.send_sync(("slow", i)) for i in range(10)])]

        async def pick(n):
            seen = {"fast": 0, "slow": 0}
            for _ in range(n):
                ready = await select(fast, slow)
                ok, item = ready.try_recv()
                if ok:
                    seen[item[0]] += 1
            return seen

        for f in feeders:
            f.start()
        for f in feeders:
            f.join()
        seen = loops[1].run(pick(40)).result(60)
        print(f"select: a task on another loop, selecting over two channels fed by two threads, took "
              f"{seen['fast']} items from one and {seen['slow']} from the other")
    finally:
        for lt in loops:
            lt.close()


def main() -> int:
    demo_metrics()
    demo_pool()
    demo_loops()
    demo_channels()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
