"""The first example of the README: two loops on two threads, a channel between them, the worker pool."""

import quillmesh
from quillmesh import Channel


def square(x: int) -> int:
    return x * x  # stands for work that needs the CPU


async def produce(ch: Channel[int]) -> None:
    for i in range(10):
        await ch.send(i)  # waits while the channel is full
    ch.close()


async def main() -> int:
    rt = quillmesh.Runtime.current()  # the runtime that main() runs on
    assert rt is not None
    ch: Channel[int] = Channel(maxsize=4)
    producer = rt.spawn(produce(ch), loop=1)  # a task on the other loop, on another thread
    total = 0
    async for item in ch:  # every item, until the channel is closed
        total += await rt.run_in_workers(square, item)  # on a worker thread
    await producer
    return total


if __name__ == "__main__":
    print(quillmesh.run(main, loops=2, workers=2))  # 285
