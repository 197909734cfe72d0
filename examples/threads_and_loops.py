"""Plain threads and tasks on several loops of one runtime: threads feed a channel with send_sync, tasks on
every loop take from it and count under a shared lock, and a wait group tells the main thread when all
is done."""

import threading

from quillmesh import Channel, Runtime, RWLock, WaitGroup

ITEMS_PER_THREAD = 1_000


def feed(work: Channel[int]) -> None:
    for n in range(ITEMS_PER_THREAD):
        work.send_sync(n)  # blocks this plain thread while the channel is full


def main() -> None:
    work: Channel[int] = Channel(maxsize=64)
    lock = RWLock()
    totals = {"sum": 0, "count": 0}
    finished = WaitGroup()

    async def consume() -> None:
        try:
            async for item in work:
                async with lock.write():
                    totals["sum"] += item
                    totals["count"] += 1
        finally:
            finished.done()

    async def wait_all() -> int:
        await finished.wait()
        async with lock.read():
            return totals["count"]

    with Runtime(loops=4, workers=2) as rt:
        finished.add(len(rt.loops))
        for i in range(len(rt.loops)):
            rt.submit(consume(), loop=i)
        feeders = [threading.Thread(target=feed, args=(work,)) for _ in range(3)]
        for t in feeders:
            t.start()
        for t in feeders:
            t.join()
        work.close()  # the consumers drain what is queued, then leave their loops
        count = rt.submit(wait_all()).result()
    expected = 3 * ITEMS_PER_THREAD * (ITEMS_PER_THREAD - 1) // 2
    assert (count, totals["sum"]) == (3 * ITEMS_PER_THREAD, expected)
    print(f"{count} items from 3 threads, taken by tasks on 4 loops; sum {totals['sum']}")


if __name__ == "__main__":
    main()
