"""One loop thread of a runtime, from start to close.

The thread makes its loop with the runtime's loop factory, registers itself as a loop thread
(``quillmesh._threads``), runs the loop until the runtime's stop callback (``halt``), then cancels what the last
callbacks started, finishes the loop's async generators and default executor, and closes the loop. The runtime
decides when: ``quillmesh.runtime`` holds the shutdown sequence.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from typing import Any

from quillmesh import _threads

__all__ = ["LoopSlot", "cancel_all", "halt", "start_loop_thread"]

LoopFactory = Callable[[], asyncio.AbstractEventLoop]


class LoopSlot:
    """One loop of a runtime and what hangs off it. Its fields other than ``stopping`` are set before the
    runtime is handed out and not changed after; ``tasks`` is touched only on the loop's own thread."""

    __slots__ = ("index", "loop", "thread", "tasks", "stopping", "made")
    loop: asyncio.AbstractEventLoop  # made on the thread, by the loop factory (unset if the factory failed)
    thread: threading.Thread

    def __init__(self, index: int) -> None:
        self.index = index
        self.tasks: set[asyncio.Task[Any]] = set()  # strong references: asyncio keeps its tasks only weakly
        self.made = threading.Event()  # set once the factory has returned or raised
        self.stopping = False  # set on the loop's thread by the stop callback, read there after run_forever


def start_loop_thread(slots: list[LoopSlot], index: int, factory: LoopFactory, runtime: object) -> None:
    """Starts loop ``index`` of ``runtime`` on its thread, where the loop is made, and adds it to ``slots``.
    Raises what the factory raised. The slot is added before its thread starts, so that a wait interrupted
    meanwhile (Ctrl-C while the factory works) leaves the loop to the shutdown that the failed construction
    runs. (Python cannot close one gap: Ctrl-C after the system made the thread and before the thread first
    ran.)"""
    slot = LoopSlot(index)
    failure: list[BaseException] = []
    slot.thread = threading.Thread(target=_serve, args=(slot, factory, runtime, failure),
                                   name=f"quillmesh-loop-{index}", daemon=True)
    slots.append(slot)
    try:
        slot.thread.start()
    except BaseException:
        if not slot.thread.is_alive():  # it never ran (or is done): nothing of it for the shutdown to wait for
            slots.pop()
        raise
    slot.made.wait()
    if failure:
        slots.pop()
        slot.thread.join()
        raise failure[0]


def _serve(slot: LoopSlot, factory: LoopFactory, runtime: object, failure: list[BaseException]) -> None:
    """A loop thread's life: make the loop, run it until the stop callback, finish and close it. What the
    factory returns must be an event loop: anything else (a factory that forgot its ``return``) fails the
    construction with ``TypeError``, before the runtime is handed out with a loop that cannot run."""
    candidate: object = None
    try:
        candidate = factory()
        if not isinstance(candidate, asyncio.AbstractEventLoop):
            raise TypeError(f"loop_factory returned {type(candidate).__name__!r}, not an asyncio event loop")
        loop = candidate
        asyncio.set_event_loop(loop)
    except BaseException as exc:
        failure.append(exc)
        try:
            if isinstance(candidate, asyncio.AbstractEventLoop):
                candidate.close()
        finally:
            slot.made.set()  # whatever the close raised: the construction waits for this
        return
    slot.loop = loop
    _threads.current.runtime = runtime
    ident = threading.get_ident()
    _threads.set_loop_ident(ident, True)
    slot.made.set()
    del failure
    try:
        while True:
            try:
                loop.run_forever()
            except BaseException:  # a task raised KeyboardInterrupt or SystemExit: its future has it
                if not slot.stopping:
                    continue
            if slot.stopping:
                break
        # Tasks started by the last callbacks, if any; then what the loop itself still owns.
        loop.run_until_complete(cancel_all())
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.run_until_complete(loop.shutdown_default_executor())
    finally:
        _threads.set_loop_ident(ident, False)
        _threads.current.runtime = None
        asyncio.set_event_loop(None)
        loop.close()


async def cancel_all() -> None:
    """Cancels every other task of the running loop and waits until each has finished its cancellation,
    again for tasks that the cancelled ones start meanwhile."""
    me = asyncio.current_task()
    assert me is not None
    while tasks := [t for t in asyncio.all_tasks() if t is not me]:
        for t in tasks:
            t.cancel()
        try:
            await asyncio.wait(tasks)
        except asyncio.CancelledError:  # by a task that cancels every task it sees: not ours to obey
            me.uncancel()


def halt(slot: LoopSlot) -> None:
    """The stop callback: run_forever returns after the callbacks scheduled before this one have run."""
    slot.stopping = True
    slot.loop.stop()
