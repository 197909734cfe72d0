"""One loop thread of a runtime, from start to close.

The thread makes its loop with the runtime's loop factory, gives it a default executor whose threads it knows
(named after the loop thread), registers itself as a loop thread (``quillmesh._threads``), runs the loop until
the runtime's stop callback (``halt``), then cancels what the last callbacks started, finishes the loop's async
generators and its default executor (joined for ``THREAD_JOIN_TIMEOUT`` seconds at most, as ``asyncio.run``
does), and closes the loop. The runtime decides when: ``quillmesh.runtime`` holds the shutdown sequence.

The cancelling (``cancel_all``) is bounded as ``asyncio.run``'s is, where a task's done-callback starts it again:
every task is cancelled once at most; tasks that the cancelled ones start meanwhile are cancelled in further
rounds, and once a round has found only such late tasks, one more round ends it. Whatever is started after that
is dropped: it runs while the loop still runs and is destroyed pending when the loop closes. The tasks that the
runtime started for ``submit`` and ``spawn`` are never dropped: each is cancelled (once) and waited for, so its
future always ends. An error that a task raises while it is cancelled goes to the loop's exception handler,
with the task, as "unhandled exception during Runtime shutdown", unless it is a task of ``submit`` or ``spawn``,
whose future carries it.
"""

from __future__ import annotations

import asyncio
import threading
import time
import weakref
from asyncio.constants import THREAD_JOIN_TIMEOUT
from collections.abc import Callable, Coroutine
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from quillmesh import _threads

__all__ = ["LoopSlot", "cancel_all", "executor_slot", "halt", "is_cancel_all", "start_loop_thread"]

LoopFactory = Callable[[], asyncio.AbstractEventLoop]

# Rounds that find only tasks started after the cancelling began: the last of them ends the cancelling.
LATE_ROUNDS = 2

_executor_thread = threading.local()  # .slot: the loop whose default executor this thread serves


def executor_slot() -> LoopSlot | None:
    """The loop slot whose default executor runs on the calling thread, or None."""
    slot: LoopSlot | None = getattr(_executor_thread, "slot", None)
    return slot


class LoopSlot:
    """One loop of a runtime and what hangs off it. Its fields other than ``stopping`` are set before the
    runtime is handed out and not changed after; ``tasks`` is touched only on the loop's own thread."""

    __slots__ = ("index", "loop", "thread", "tasks", "stopping", "made", "cancelling", "executor_threads",
                 "executor_closing")
    loop: asyncio.AbstractEventLoop  # made on the thread, by the loop factory (unset if the factory failed)
    thread: threading.Thread

    def __init__(self, index: int) -> None:
        self.index = index
        self.tasks: set[asyncio.Task[Any]] = set()  # strong references: asyncio keeps its tasks only weakly
        self.made = threading.Event()  # set once the factory has returned or raised
        self.stopping = False  # set on the loop's thread by the stop callback, read there after run_forever
        self.cancelling: Cancelling | None = None  # the shutdown's cancelling, once begun (on the loop's thread)
        # The threads of the loop's default executor (added by each as it starts), for the shutdown's reports.
        self.executor_threads: list[threading.Thread] = []
        # When the loop thread began to join its default executor (monotonic), or None: from then on a thread of
        # that executor waiting inside Runtime.shutdown returns, since the join waits for it.
        self.executor_closing: float | None = None


class Cancelling:
    """The shutdown's cancelling of one loop's tasks, across both calls of ``cancel_all`` (the shutdown thread's
    and the loop thread's last), so that the bounds hold for the two together."""

    __slots__ = ("before", "cancelled", "late_rounds")

    def __init__(self, me: asyncio.Task[Any] | None) -> None:
        # The tasks there when the cancelling began; the others are late.
        self.before: weakref.WeakSet[asyncio.Task[Any]] = weakref.WeakSet(
            t for t in asyncio.all_tasks() if t is not me)
        self.cancelled: weakref.WeakSet[asyncio.Task[Any]] = weakref.WeakSet()  # each is cancelled once at most
        self.late_rounds = 0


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
        _own_executor(slot, loop)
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
        _run_to_end(loop, cancel_all(slot))
        _run_to_end(loop, loop.shutdown_asyncgens())
        slot.executor_closing = time.monotonic()
        _run_to_end(loop, loop.shutdown_default_executor(THREAD_JOIN_TIMEOUT))  # type: ignore[call-arg]
    finally:
        _threads.set_loop_ident(ident, False)
        _threads.current.runtime = None
        asyncio.set_event_loop(None)
        loop.close()


def _own_executor(slot: LoopSlot, loop: asyncio.AbstractEventLoop) -> None:
    """Gives the loop a default executor whose threads mark themselves as serving it (a loop that takes no
    default executor keeps its own, unmarked)."""
    executor = ThreadPoolExecutor(thread_name_prefix=f"{slot.thread.name}-executor",
                                  initializer=_mark_executor_thread, initargs=(slot,))
    try:
        loop.set_default_executor(executor)
    except NotImplementedError:
        pass


def _mark_executor_thread(slot: LoopSlot) -> None:
    _executor_thread.slot = slot
    slot.executor_threads.append(threading.current_thread())  # a few: the executor's threads are reused


def _run_to_end(loop: asyncio.AbstractEventLoop, coro: Coroutine[Any, Any, Any]) -> None:
    """``loop.run_until_complete(coro)``, run on when a task's KeyboardInterrupt or SystemExit stops the loop
    meanwhile (that task's future has it)."""
    task = loop.create_task(coro)
    while True:
        try:
            loop.run_until_complete(task)
            return
        except BaseException:
            if task.done():
                return


def is_cancel_all(task: asyncio.Task[Any]) -> bool:
    """Whether ``task`` is the shutdown's own cancelling."""
    return getattr(task.get_coro(), "cr_code", None) is cancel_all.__code__


async def cancel_all(slot: LoopSlot) -> None:
    """Cancels every other task of the running loop and waits until each has finished its cancellation, then
    the tasks started meanwhile, within the bounds of the module's doc; reports the errors they raise."""
    me = asyncio.current_task()
    assert me is not None
    state = slot.cancelling
    if state is None:
        state = slot.cancelling = Cancelling(me)
    while True:
        tracked = set(slot.tasks)  # of submit and spawn: their futures carry their errors
        fresh = [t for t in asyncio.all_tasks() if t is not me and t not in state.cancelled]
        if state.late_rounds >= LATE_ROUNDS:
            fresh = [t for t in fresh if t in tracked]  # the rest is dropped; these never are
        if not fresh:
            return
        if not any(t in state.before for t in fresh):
            state.late_rounds += 1
        for t in fresh:
            state.cancelled.add(t)
            t.cancel()
        await _wait_all(me, fresh)  # each round waits for all of its own, so none is left for the next
        for t in fresh:
            if t not in tracked and not t.cancelled() and t.exception() is not None:
                slot.loop.call_exception_handler({
                    "message": "unhandled exception during Runtime shutdown",
                    "exception": t.exception(), "task": t})


async def _wait_all(me: asyncio.Task[Any], tasks: list[asyncio.Task[Any]]) -> None:
    while tasks:
        try:
            await asyncio.wait(tasks)
        except asyncio.CancelledError:  # by a task that cancels every task it sees: not ours to obey
            me.uncancel()
        tasks = [t for t in tasks if not t.done()]


def halt(slot: LoopSlot) -> None:
    """The stop callback: run_forever returns after the callbacks scheduled before this one have run."""
    slot.stopping = True
    slot.loop.stop()
