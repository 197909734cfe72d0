"""Many asyncio event loops, each on its own thread, and a pool of worker threads, run as one runtime.

    with Runtime(loops=4, workers=8) as rt:
        fut = rt.submit(handler(request))      # from any thread: a concurrent.futures.Future
        ...                                    # leaving the block shuts everything down

    quillmesh.run(main, loops=4)               # main() on loop 0 of a fresh runtime, shut down after

Each loop is served by one thread for the runtime's whole life. Work goes to the loop with the fewest running
tasks unless the caller names one by index; the per-loop counts live in an ``AtomicMetrics`` (one cell per
loop), raised by the submitting thread once the work is queued and lowered by the loop when the task ends.

Handing work over never loses or doubles it. A submitted coroutine is queued on its loop with a one-shot claim
that the loop's callback and the submitting call race for: interrupted at any line (Ctrl-C, an exception from a
signal handler), the submit takes the claim back and the work is refused, or finds it taken and the work runs;
either way the counts stay true. (Python leaves one gap no code can close: a signal that lands just after the
count was raised, before the next instruction, as for any ``with lock:``.) A coroutine object is handed over
once: a second ``submit`` or ``spawn`` of it, here or to another runtime, or of one that has started, raises
``RuntimeError``, since two loop threads would step it at once.

Shutting down never strands a waiter. In order: new work is refused; the runtime's servers close with their
connections; on every loop at once, every task still running is cancelled and the loop runs until each has
finished its cancellation (so a task waiting on a channel, a lock or a wait group withdraws, or passes on what
it was handed, while the loops of the others still run); the worker pool runs what is queued and its threads
exit, their completions reaching loops that still run; then each loop runs the callbacks already scheduled on
it, finishes its async generators and its default executor, and closes, and its thread is joined. Every task is
cancelled once at most, and tasks that restart themselves are dropped after a few rounds, as ``asyncio.run``
drops them (``quillmesh._loopthread``); an error raised by a cancelled task that no future carries goes to its
loop's exception handler as "unhandled exception during Runtime shutdown". The joins are bounded as
``asyncio.run``'s are (``THREAD_JOIN_TIMEOUT``, 300 s), and a shutdown that waits longer than a few seconds
logs what it waits for (logger "quillmesh", WARNING), again every so often (``quillmesh._shutdown``).

The sequence runs on a thread of its own, so that a Ctrl-C that interrupts the caller's wait, or lands anywhere
in ``shutdown()``, does not leave it half done: a later ``shutdown()`` finishes it, and so does interpreter
exit, within a bound: no thread of the runtime keeps the interpreter alive (a function that never returns on a
loop's default executor does, as under ``asyncio.run``: the executor's threads are joined at exit by
``concurrent.futures``). The loops run off the main thread,
so ``loop.add_signal_handler`` cannot serve them: ``Runtime.add_signal_handler`` does, and ``run`` shuts down
gracefully on SIGTERM (``quillmesh._signals``).

A loop thread's own life, from making its loop to closing it, is ``quillmesh._loopthread``; the registry of loop
threads, which the channel's blocking calls consult, is ``quillmesh._threads``.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextvars
import functools
import itertools
import operator
import os
import sys
import threading
import time
import types
import weakref
from collections.abc import Callable, Coroutine
from concurrent.futures import Future
from concurrent.futures._base import FINISHED
from types import FrameType, TracebackType
from typing import Any, TypeVar, TypeVarTuple, Unpack

from quillmesh import _threads
from quillmesh._loopthread import LoopSlot, cancel_all, executor_slot, halt, is_cancel_all, start_loop_thread
from quillmesh._quillmesh_core import AtomicMetrics
from quillmesh._repr import describe
from quillmesh._shutdown import THREAD_JOIN_TIMEOUT, Ending, Gate, log, report
from quillmesh._signals import Handlers, Terminated, Termination
from quillmesh.pool import WorkerPool, _LeanFuture
from quillmesh.serve import Server, least_loaded, serve, stream_factory

__all__ = ["Runtime", "run"]

_T = TypeVar("_T")
_Ts = TypeVarTuple("_Ts")

_live: weakref.WeakSet[Runtime] = weakref.WeakSet()  # runtimes not yet shut down, for the fork and exit hooks
_RUNNING, _STOPPING, _STOPPED = "running", "stopping", "stopped"
_STEP = 0.1  # a wait for the shutdown is made of steps this long: see run()
_EXIT_TIMEOUT = THREAD_JOIN_TIMEOUT  # how long interpreter exit waits for a shutdown that has begun
_LOST = "Exception in a task whose future was cancelled or dropped"


class _Claims:
    """Objects claimed at most once each, for as long as each lives: a weak reference to the object is the key
    (and the value) of its entry, which leaves with the object."""

    __slots__ = ("_refs", "_forget")

    def __init__(self) -> None:
        self._refs: dict[weakref.ref[Any], weakref.ref[Any]] = {}
        self._forget = self._refs.pop

    def first(self, obj: object) -> bool:
        """Whether this is the first claim on ``obj``: one atomic test-and-set (``dict.setdefault``), GIL or not."""
        ref = weakref.ref(obj, self._forget)
        return self._refs.setdefault(ref, ref) is ref


_handed = _Claims()  # the coroutines handed to any runtime
_serving = _Claims()  # the loops that loop threads of any runtime serve


def _hand_over_once(coro: object) -> None:
    """Refuses what cannot become a runtime's task: no coroutine (``TypeError``), a coroutine handed over
    before, to any runtime, or one that has started, which another task steps (``RuntimeError``). (One that has
    finished fails in its task, as asyncio fails it.)"""
    if not asyncio.iscoroutine(coro):
        raise TypeError(f"a coroutine was expected, got {coro!r}")
    try:
        first = _handed.first(coro)
    except TypeError:  # a coroutine-like object without weak references: not guarded
        first = True
    if not first:
        raise RuntimeError(f"the coroutine {coro!r} was already handed to a runtime: a coroutine object runs once")
    if type(coro) is types.CoroutineType and (coro.cr_running or coro.cr_suspended):
        raise RuntimeError(f"the coroutine {coro!r} has already started: hand over a new coroutine object")


def _default_workers(loops: int) -> int:
    """The worker threads of a runtime whose caller names no number: one more than its loops, but no more than
    one more than the usable cores that the loop threads leave, and at least two. (On the demo, where a tenth of
    the requests run 0.25 ms on the pool, this was the best count, or within 3 % of it, at every number of loops
    and cores measured; more workers took cores from the loops, fewer left requests waiting for the pool.)"""
    return max(2, min(loops + 1, (os.process_cpu_count() or 1) - loops + 1))


class Runtime:
    """``loops`` asyncio event loops, each on its own named thread, and a ``WorkerPool`` of ``workers`` threads
    (default: one more than the loops, at most one more than the cores they leave, at least two).
    ``loop_factory`` makes each loop on its thread (default: ``asyncio.new_event_loop``;
    ``uvloop.new_event_loop`` for example): a new, open loop on each call, or the construction fails
    (``ValueError`` for a closed loop or one that a loop thread already serves, ``RuntimeError`` for one
    already running).

    A context manager: leaving the ``with`` block (by an exception too, Ctrl-C included) calls ``shutdown()``.
    A construction that fails (the loop factory raised or made a loop that cannot run, a thread could not
    start, Ctrl-C) stops every thread it had started before it raises.
    """

    _handlers: Handlers | None = None  # of add_signal_handler, made on first use (on the main thread)

    def __init__(self, loops: int = 1, workers: int | None = None,
                 loop_factory: Callable[[], asyncio.AbstractEventLoop] | None = None) -> None:
        loops = operator.index(loops)
        if loops < 1:
            raise ValueError("loops must be at least 1")
        # What the shutdown works from, made before any thread starts: whatever fails after the first one has
        # started (a thread that cannot start, no memory left, Ctrl-C) stops every thread started so far.
        # Guards _state and _servers; held while work is handed to a loop. Re-entrant only so that a shutdown
        # called by a signal handler can tell that it interrupted its own thread inside the lock.
        self._lock = threading.RLock()
        self._state = _RUNNING  # then _STOPPING once shutdown starts, _STOPPED once it has finished
        self._stopped = Gate()  # set once the shutdown has finished
        self._ending = Ending()  # who runs the shutdown, and what it waits for
        self._slots: list[LoopSlot] = []
        self._servers: set[Server] = set()  # open servers, closed first by the shutdown (under _lock)
        self._pool = _Workers(self, _default_workers(loops) if workers is None else workers)
        try:
            self._load = AtomicMetrics(loops)  # active: tasks submitted and not finished, per loop
            self._rotor = itertools.count()  # where the search for the least-loaded loop starts, so ties spread
            for i in range(loops):
                start_loop_thread(self._slots, i, _checked_loop_factory(i, loop_factory or asyncio.new_event_loop),
                                  self)
        except BaseException:
            self._state = _STOPPING
            self._stop()
            raise
        self._loops = tuple(s.loop for s in self._slots)
        _live.add(self)

    # ---- the public surface -------------------------------------------------------------------------------

    @property
    def loops(self) -> tuple[asyncio.AbstractEventLoop, ...]:
        """The runtime's event loops, by index."""
        return self._loops

    @property
    def pool(self) -> WorkerPool:
        """The worker pool (its ``metrics`` count what each worker ran)."""
        return self._pool

    @staticmethod
    def current() -> Runtime | None:
        """The runtime one of whose loops or workers runs on the calling thread, or None."""
        rt: Runtime | None = getattr(_threads.current, "runtime", None)
        return rt

    @staticmethod
    def current_loop() -> int | None:
        """The index of the runtime loop that runs on the calling thread, or None (on a worker thread too)."""
        here = _threads.current
        if getattr(here, "runtime", None) is None:  # no runtime's thread, or a forked child's copy of one
            return None
        index: int | None = getattr(here, "loop_index", None)
        return index

    def submit(self, coro: Coroutine[Any, Any, _T], loop: int | None = None) -> Future[_T]:
        """Run ``coro`` as a task on loop number ``loop`` (default: the least-loaded one), from any thread.

        The future carries the task's result or exception; cancelling it cancels the task. An exception that
        nobody can receive goes to the loop's exception handler: at once if the future was cancelled or is
        gone, else when the future is freed without its exception retrieved (by ``result()`` or
        ``exception()``), as asyncio reports its own futures'. Raises ``RuntimeError`` once shutdown has
        started, and for a coroutine that has started or was handed over before.
        """
        slot = self._pick(loop)
        _hand_over_once(coro)
        fut: _Submitted[_T] = _Submitted(slot.loop)
        self._hand(slot, self._start, coro, fut)
        return fut

    def spawn(self, coro: Coroutine[Any, Any, _T], loop: int | None = None) -> asyncio.Future[_T]:
        """``submit`` for a task: the result is a future of the calling task's loop, to ``await``. From a
        plain thread, where no loop runs, use ``submit``.

        A task picked for the caller's own loop starts there directly and is itself the future. Cancelling
        the future cancels the task, wherever it runs.
        """
        try:
            here = asyncio.get_running_loop()
        except RuntimeError:
            raise RuntimeError("no running event loop: Runtime.spawn() is called from a task; "
                               "from a plain thread, use Runtime.submit()") from None
        slot = self._pick(loop)
        if slot.loop is not here:
            return asyncio.wrap_future(self.submit(coro, slot.index), loop=here)
        _hand_over_once(coro)
        # Its exceptions reach the caller through the task; unretrieved, asyncio reports them as for any task.
        finish = functools.partial(self._finish, slot, None)
        task = None
        try:
            with self._lock:
                self._check_running()
            # Outside the lock: an eager task factory runs the task's first step inside create_task. A shutdown
            # that starts meanwhile still finds the task: its cancelling runs on this thread, after this call.
            task = here.create_task(coro)
            if not task.done():  # an eager task factory may have run it to its end: nothing left to count
                self._track(slot, task, finish)
                self._load.inc_active(slot.index)  # last: the handler below knows it has not happened
        except BaseException:
            if task is not None and not task.done():  # interrupted: the task runs, tracked and counted alike
                task.remove_done_callback(finish)
                self._track(slot, task, finish)
                self._load.inc_active(slot.index)
            raise
        return task

    async def run_in_workers(self, fn: Callable[[Unpack[_Ts]], _T], *args: Unpack[_Ts]) -> _T:
        """``fn(*args)`` on the worker pool, in a copy of the caller's context (as ``asyncio.to_thread`` runs
        it), awaited from a task on any loop."""
        ctx = contextvars.copy_context()
        return await asyncio.get_running_loop().run_in_executor(self._pool, ctx.run, fn, *args)

    async def start_server(self, client_connected_cb: Callable[[asyncio.StreamReader, asyncio.StreamWriter], Any],
                           host: Any = None, port: Any = None, *, sock: Any = None, limit: int = 2 ** 16,
                           **kwds: Any) -> Server:
        """``asyncio.start_server`` on every loop: each connection is served on one loop by
        ``client_connected_cb(reader, writer)``. Awaited from a task on any loop. Where the system has
        ``SO_REUSEPORT`` each loop listens on the address itself and the kernel spreads the connections; given
        a bound ``sock`` (or without it), one acceptor hands each connection to the loop with the fewest.
        Shutting the runtime down closes the server and its connections first."""
        return await self._listen(stream_factory(client_connected_cb, limit), host, port, sock, kwds)

    async def create_server(self, protocol_factory: Callable[[], asyncio.BaseProtocol], host: Any = None,
                            port: Any = None, *, sock: Any = None, **kwds: Any) -> Server:
        """``loop.create_server`` on every loop, as ``start_server`` does for stream handlers: each connection's
        protocol is made, and runs, on the loop that serves it."""
        return await self._listen(lambda loop: protocol_factory, host, port, sock, kwds)

    async def _listen(self, make_factory: Callable[[asyncio.AbstractEventLoop], Callable[[], asyncio.BaseProtocol]],
                     host: Any, port: Any, sock: Any, kwds: dict[str, Any]) -> Server:
        server = Server(self._loops, self._forget_server)
        with self._lock:  # registered before it listens: a shutdown that starts meanwhile closes it
            self._check_running()
            self._servers.add(server)
        return await serve(server, make_factory, host, port, sock, kwds)

    def _forget_server(self, server: Server) -> None:
        with self._lock:
            self._servers.discard(server)

    def shutdown(self, wait: bool = True, timeout: float | None = None) -> None:
        """Stop taking work, cancel every task and let its cancellation run, shut the pool down, then close
        the loops and join their threads (see the module's doc). Any thread may call it, any number of times,
        also several at once: each call starts the shutdown if it has not started yet, and with ``wait``
        (the default) waits until it has finished.

        ``timeout`` bounds this caller's wait: when it runs out, ``TimeoutError`` names what is still running
        (and that report is logged); the shutdown goes on in the background, and a later ``shutdown()`` waits
        for it. ``wait=True`` is refused on the runtime's own threads (its loops' and its workers'), which it
        would wait for; there ``shutdown(wait=False)`` starts it. Called by a signal handler that interrupted
        its thread inside the runtime's lock (in ``submit``, say), it cannot wait for the work that the
        interrupted call holds up: it starts the shutdown and returns. Called on a thread of a loop's default
        executor (``await asyncio.to_thread(rt.shutdown)``), it waits until that loop joins its executor, which
        waits for this thread, and returns then (for the executor the runtime gives each loop: one that the
        application sets instead is joined for 300 s at most). Called on the main thread, it puts back the
        signal handlers that ``add_signal_handler`` replaced.

        A Ctrl-C at any point of a call leaves the runtime whole: a shutdown that has begun runs on its own
        thread, and a call that was interrupted before it could start that thread leaves it to the next call,
        or to interpreter exit, which finishes a shutdown that has begun before it exits (waiting 300 s at
        most, with reports of what it waits for; a second Ctrl-C stops that wait).
        """
        held: bool = self._lock._is_owned()  # type: ignore[attr-defined]
        if not self._stopped.is_set():
            if wait and self._is_own_thread():
                raise RuntimeError("Runtime.shutdown(wait=True) would wait for the thread that calls it; "
                                   "use shutdown(wait=False)")
            if not self._launch():
                wait = False  # a handler that interrupted this thread's own start of the shutdown thread
            if not held:  # else the shutdown thread refuses new work, once the interrupted call lets go
                with self._lock:
                    if self._state == _RUNNING:
                        self._state = _STOPPING
        if self._handlers is not None and threading.current_thread() is threading.main_thread():
            self._handlers.restore_all()
        if wait and not held:
            self._wait_stopped(timeout)

    def add_signal_handler(self, sig: int, callback: Callable[..., object], *args: Any, loop: int = 0) -> None:
        """Calls ``callback(*args)`` on loop number ``loop`` (through its ``call_soon_threadsafe``) whenever
        signal ``sig`` arrives, as ``loop.add_signal_handler`` would on a loop of the main thread; a second call
        for one signal replaces the callback. Must be called on the main thread (``ValueError`` elsewhere, as
        ``signal.signal`` raises); ``RuntimeError`` once shutdown has started, or for a signal that cannot be
        caught. The handler that was there before comes back when the runtime shuts down: at once when
        ``shutdown()`` is called on the main thread, else when the first such signal arrives after the
        shutdown began, which is then passed on to it."""
        slot = self._pick(operator.index(loop))
        self._check_running()
        self._signal_handlers().add(sig, slot.loop, callback, args)

    def remove_signal_handler(self, sig: int) -> bool:
        """Puts back the handler that ``add_signal_handler`` replaced for ``sig``; whether there was one. Must be
        called on the main thread (``ValueError`` elsewhere)."""
        return self._signal_handlers().remove(sig)

    def _signal_handlers(self) -> Handlers:
        if self._handlers is None:
            self._handlers = Handlers(lambda: self._state == _RUNNING)
        return self._handlers

    def __repr__(self) -> str:
        """``<Runtime loops=4 workers=5 tasks=[2, 0, 1, 1] servers[1]>``: the loops, the workers, each loop's
        tasks (submitted or spawned and not finished); ``stopping`` or ``stopped`` once shutdown has begun."""
        load = self._load
        state = [f"loops={len(self._slots)}", f"workers={self._pool.num_workers}",
                 f"tasks={[load.get_active(i) for i in range(len(self._slots))]}"]
        if self._state != _RUNNING:
            state.append(self._state)
        return describe("Runtime", *state, servers=len(self._servers))

    def __enter__(self) -> Runtime:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.shutdown(wait=True)

    # ---- handing work to loops ------------------------------------------------------------------------------

    def _pick(self, loop: int | None) -> LoopSlot:
        slots = self._slots
        n = len(slots)
        if loop is not None:
            i = operator.index(loop)
            if not 0 <= i < n:
                raise IndexError(f"loop index {i} out of range for a runtime of {n} loops")
            return slots[i]
        if n == 1:
            return slots[0]
        return slots[least_loaded(self._load, n, self._rotor)]

    def _check_running(self) -> None:
        if self._state != _RUNNING:
            raise RuntimeError("the runtime is shut down")

    def _hand(self, slot: LoopSlot, callback: Callable[[list[LoopSlot], Any, Any], None], coro: Any,
              fut: Any) -> None:
        """Queues ``callback(claim, coro, fut)`` on the slot's loop and counts it in the loop's load, or refuses
        it: once shutdown has started (checked under the lock that shutdown takes to start), or when
        interrupted before the callback took ``claim``, the one-shot claim on the work (see the module's doc).
        The count is raised last, after the work is queued: the loop may lower it first, for an instant."""
        claim = [slot]
        try:
            with self._lock:
                self._check_running()
                slot.loop.call_soon_threadsafe(callback, claim, coro, fut)
            self._load.inc_active(slot.index)
        except BaseException:
            try:
                claim.pop()  # atomic, GIL or not: the callback finds it empty and does nothing
            except IndexError:  # the callback took it: the work runs, and its end lowers the count
                self._load.inc_active(slot.index)
            raise

    def _start(self, claim: list[LoopSlot], coro: Coroutine[Any, Any, Any], fut: _Submitted[Any]) -> None:
        """On the slot's loop: the task of a submitted coroutine, tied to its future; nothing, if the submit
        that queued this took its claim back."""
        try:
            slot = claim.pop()
        except IndexError:
            return
        if fut.cancelled():  # cancelled before it started: it never runs
            coro.close()
            self._load.dec_active(slot.index)
            return
        try:
            task = slot.loop.create_task(coro)
        except BaseException as exc:  # a task factory that fails, say
            coro.close()
            self._load.dec_active(slot.index)
            if fut.set_running_or_notify_cancel():
                fut.set_exception(exc)
            return
        fut._task = task
        # Held weakly: if the caller drops the future, an exception of the task goes to the loop's handler.
        self._track(slot, task, functools.partial(self._finish, slot, weakref.ref(fut)))
        fut.add_done_callback(functools.partial(_cancel_task, slot.loop, task))

    def _track(self, slot: LoopSlot, task: asyncio.Task[Any], finish: Callable[[asyncio.Task[Any]], object]) -> None:
        """Keeps ``task`` alive on its slot (asyncio holds tasks weakly) and calls ``finish`` when it ends."""
        slot.tasks.add(task)
        task.add_done_callback(finish)

    def _finish(self, slot: LoopSlot, fut_ref: weakref.ref[Future[Any]] | None, task: asyncio.Task[Any]) -> None:
        """On the slot's loop, when a task ends: its outcome goes to its future, if anybody can receive it."""
        slot.tasks.discard(task)
        self._load.dec_active(slot.index)
        if fut_ref is None:
            return
        fut = fut_ref()
        if task.cancelled():
            if fut is not None:
                fut.cancel()
            return
        exc = task.exception()
        if fut is not None and fut.set_running_or_notify_cancel():
            if exc is None:
                fut.set_result(task.result())
            else:
                fut.set_exception(exc)
        elif exc is not None:
            slot.loop.call_exception_handler({"message": _LOST, "exception": exc, "task": task})

    # ---- shutdown -------------------------------------------------------------------------------------------

    def _is_own_thread(self) -> bool:
        me = threading.current_thread()
        return any(s.thread is me for s in self._slots) or me in self._pool._threads

    def _launch(self) -> bool:
        """Starts a shutdown thread unless one has taken the sequence: a call interrupted before its thread was
        started leaves the next call to start one, and a spare thread finds the sequence taken and ends. False
        when called by a signal handler that interrupted this thread's own start of one (which goes on once the
        handler returns)."""
        # Read off the stack, which no interruption can leave stale: inside Thread.start, threading's own lock may
        # be held, which another start would wait for.
        frame: FrameType | None = sys._getframe(1)
        while frame is not None:
            if frame.f_code is _LAUNCH_CODE:
                return False
            frame = frame.f_back
        ending = self._ending
        if ending.unclaimed:
            stopper = threading.Thread(target=self._stop, name="quillmesh-shutdown", daemon=True)
            ending.stoppers.append(stopper)
            stopper.start()
        return True

    def _stop(self) -> None:
        """The shutdown sequence (see the module's doc), run once, by the first shutdown thread to take it (or
        by a construction that failed). Its joins are bounded: the worker pool's threads get
        ``THREAD_JOIN_TIMEOUT`` seconds, as each loop's default executor does (its loop thread is given as long
        once it joins that executor); the cancelled tasks are waited for as long as they run, as
        ``asyncio.run`` waits for them. While it waits it reports what for (``quillmesh._shutdown``)."""
        ending = self._ending
        try:
            ending.unclaimed.pop()
        except IndexError:
            return  # another thread runs it
        ending.begin()
        try:
            with self._lock:  # new work is refused from here on, whoever called shutdown()
                self._state = _STOPPING
                servers = list(self._servers)
            ending.step = "the loops being made"
            for s in self._slots:
                self._until(s.made.wait)  # a loop still being made when its runtime's construction failed
            slots = [s for s in self._slots if hasattr(s, "loop")]  # not those whose factory failed
            for server in servers:  # before the cancelling, which each loop runs after these closes
                server._shut()
            ending.step = "the tasks being cancelled"
            for c in [asyncio.run_coroutine_threadsafe(cancel_all(s), s.loop) for s in slots]:
                self._until(functools.partial(_settled, c))
            ending.step = "the worker pool"
            self._pool.shutdown(wait=False)
            deadline = time.monotonic() + THREAD_JOIN_TIMEOUT
            for w in self._pool._threads:
                self._until(functools.partial(_joined, w), lambda: deadline)
            ending.step = "the loops closing"
            for s in slots:
                try:
                    s.loop.call_soon_threadsafe(halt, s)
                except RuntimeError:  # closed already (its thread failed)
                    pass
            for s in self._slots:
                self._until(functools.partial(_joined, s.thread), functools.partial(_loop_thread_deadline, s))
        finally:
            self._state = _STOPPED
            self._stopped.set()
            _live.discard(self)

    def _until(self, done: Callable[[float], bool], deadline: Callable[[], float | None] = lambda: None) -> None:
        """Waits until ``done(seconds)`` (which waits that long at most) answers True, or until ``deadline()``
        passes; logs the report whenever one is due."""
        ending = self._ending
        while True:
            now = time.monotonic()
            end = deadline()
            if end is not None and now >= end:
                log.warning("Runtime shutdown stopped waiting for %s after %.1f s; still running:%s",
                            ending.step, now - ending.began, self._report_text())
                return
            if ending.due(now):
                log.warning("Runtime shutdown has waited %.1f s for %s:%s", now - ending.began, ending.step,
                            self._report_text())
            until = ending.next_report if end is None else min(ending.next_report, end)
            if done(max(until - now, 0.0)):
                return

    def _report_text(self) -> str:
        """What the shutdown still waits for, one item a line (see ``quillmesh._shutdown.report``)."""
        step = self._ending.step
        threads: list[threading.Thread] = []
        if step == "the worker pool":
            threads = list(self._pool._threads)
        elif step == "the loops closing":
            threads = [t for s in self._slots for t in (s.thread, *s.executor_threads)]
        lines = report([(s.loop, s.thread) for s in self._slots if hasattr(s, "loop")], threads, is_cancel_all)
        return "".join(f"\n    {line}" for line in lines) or " nothing that it can name"

    def _wait_stopped(self, timeout: float | None) -> None:
        """The waiting of ``shutdown``: for the sequence and then its threads, in short steps (see run())."""
        deadline = None if timeout is None else time.monotonic() + timeout
        mine = executor_slot()  # a default executor's thread: its loop's join of that executor waits for it
        if mine is not None and all(s is not mine for s in self._slots):
            mine = None
        stopped = self._stopped
        while not stopped.wait(_STEP if deadline is None else min(_STEP, deadline - time.monotonic())):
            if self._ending.abandoned or (mine is not None and mine.executor_closing is not None):
                return
            if deadline is not None and time.monotonic() >= deadline:
                message = f"Runtime.shutdown() did not finish within {timeout} s; still running:{self._report_text()}"
                log.warning("%s", message)
                raise TimeoutError(message)
        # The gate is the sequence's last step: joining the threads too leaves none of the runtime's behind.
        me = threading.current_thread()
        for t in list(self._ending.stoppers):
            if t is not me and t.ident is not None:
                t.join(THREAD_JOIN_TIMEOUT if deadline is None else max(deadline - time.monotonic(), 0.0))

    def _finish_at_exit(self) -> None:
        """At interpreter exit: a shutdown that has begun is finished first, for ``_EXIT_TIMEOUT`` seconds at
        most (it reports meanwhile); then whoever still waits inside ``shutdown()`` returns, so that no thread
        of the runtime keeps the interpreter from exiting."""
        try:
            try:
                self._launch()
            except RuntimeError:  # no thread can start any more: nothing of the sequence can run
                log.warning("the interpreter exits before the Runtime shutdown could start")
                return
            deadline = time.monotonic() + _EXIT_TIMEOUT
            while not self._stopped.wait(min(_STEP, deadline - time.monotonic())):
                if time.monotonic() >= deadline:
                    log.warning("the interpreter exits before the Runtime shutdown has finished; still running:%s",
                                self._report_text())
                    return
        finally:
            self._ending.abandoned = True

    def _forget_after_fork(self) -> None:
        """In a forked child: the loop and worker threads did not come along, so nothing can run or wait for
        them; the runtime is shut down as it stands (a shutdown then returns at once, work is refused)."""
        self._lock = threading.RLock()  # another thread of the parent may have held it at the fork
        self._state = _STOPPED
        self._stopped = Gate(is_set=True)
        self._ending = Ending()
        self._ending.unclaimed.clear()


def _after_fork_in_child() -> None:
    for rt in list(_live):
        rt._forget_after_fork()
    _live.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


_LAUNCH_CODE = Runtime._launch.__code__


def _settled(fut: Future[Any], timeout: float) -> bool:
    return bool(concurrent.futures.wait([fut], timeout).done)


def _joined(thread: threading.Thread, timeout: float) -> bool:
    thread.join(timeout)
    return not thread.is_alive()


def _loop_thread_deadline(slot: LoopSlot) -> float | None:
    """A loop thread is given as long as its loop gives its default executor, from when it begins to join it
    (and a report's pause more); before that it runs the cancelled tasks, waited for as long as they run."""
    began = slot.executor_closing
    return None if began is None else began + THREAD_JOIN_TIMEOUT + 5.0


def _at_exit() -> None:
    for rt in list(_live):
        if rt._state != _RUNNING:
            rt._finish_at_exit()


# Before the threads are joined at interpreter exit; registered after concurrent.futures' own hook (imported
# above), so that it runs first: that hook joins the default executors' threads, which may wait in shutdown().
threading._register_atexit(_at_exit)  # type: ignore[attr-defined]


class _Submitted(_LeanFuture[_T]):
    """The future of a submitted coroutine. Its exception, if nobody retrieved it by ``result()`` or
    ``exception()``, goes to its loop's exception handler when the future is freed, as asyncio's own futures
    report theirs: so it is reported however late the future goes (on the free-threaded build, a dropped
    future is freed by the thread that made it, when that thread next runs, maybe long after the task ended)."""

    __slots__ = ("_loop", "_task", "_retrieved")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        _LeanFuture.__init__(self)
        self._loop = loop
        self._task: asyncio.Task[Any] | None = None  # set when the task starts, for the report
        self._retrieved = False

    def result(self, timeout: float | None = None) -> _T:
        try:
            return super().result(timeout)
        finally:
            if self._state == FINISHED:
                self._retrieved = True
            del self  # the traceback of the exception raised holds this frame: no cycle through the future

    def exception(self, timeout: float | None = None) -> BaseException | None:
        try:
            return super().exception(timeout)
        finally:
            if self._state == FINISHED:
                self._retrieved = True
            del self

    def __del__(self) -> None:
        exc = getattr(self, "_exception", None)  # unset if the constructor was interrupted
        if exc is None or self._retrieved:
            return
        context: dict[str, Any] = {"message": _LOST, "exception": exc}
        if self._task is not None:
            context["task"] = self._task
        loop = self._loop
        try:  # on the loop's thread, where its handler expects to run
            loop.call_soon_threadsafe(loop.call_exception_handler, context)
        except RuntimeError:  # the loop is closed: nothing runs there any more
            loop.call_exception_handler(context)


class _Workers(WorkerPool):
    """The runtime's worker pool: ``Runtime.current()`` answers on its threads too. The runtime ends it, at
    interpreter exit too, within its own bounds."""

    _finished_at_exit = False

    def __init__(self, runtime: Runtime, num_workers: int) -> None:
        super().__init__(num_workers, initializer=_serve, initargs=(runtime,))


def _serve(runtime: Runtime) -> None:
    """On a worker of ``runtime``'s pool, before its first task."""
    _threads.current.runtime = runtime


def _checked_loop_factory(index: int, factory: Callable[[], asyncio.AbstractEventLoop]
                          ) -> Callable[[], asyncio.AbstractEventLoop]:
    """``factory`` for loop thread ``index``, run on that thread: refuses a loop that the thread could not run
    (closed, running, or served by another loop thread), which it leaves as it is, and records the thread's
    loop index for ``Runtime.current_loop``."""
    def make() -> asyncio.AbstractEventLoop:
        loop = factory()
        if isinstance(loop, asyncio.AbstractEventLoop):  # anything else: the loop thread refuses it
            if loop.is_closed():
                raise ValueError("loop_factory returned a closed event loop")
            if not _serving.first(loop):  # claimed for good: no other loop thread ever serves it
                raise ValueError("loop_factory returned an event loop that a loop thread already serves: "
                                 "it must make a new loop on each call")
            if loop.is_running():
                raise RuntimeError("loop_factory returned an event loop that is already running")
            _threads.current.loop_index = index
        return loop
    return make


def _cancel_task(loop: asyncio.AbstractEventLoop, task: asyncio.Task[Any], fut: Future[Any]) -> None:
    """A submitted task's future is done: if it was cancelled, so is the task (a closed loop has none)."""
    if fut.cancelled():
        try:
            loop.call_soon_threadsafe(task.cancel)
        except RuntimeError:
            pass


def run(main: Callable[[], Coroutine[Any, Any, _T]] | Coroutine[Any, Any, _T], *, loops: int = 1,
        workers: int | None = None, loop_factory: Callable[[], asyncio.AbstractEventLoop] | None = None) -> _T:
    """Runs ``main()`` (or the coroutine ``main``) on loop 0 of a fresh runtime, returns its result, and shuts
    the runtime down, as ``asyncio.run`` does for one loop. Ctrl-C cancels everything and is raised again.

    Called on the main thread, it also shuts down gracefully on SIGTERM: the first SIGTERM cancels everything
    as Ctrl-C does (or lets a shutdown under way finish), then the handler that was there before is put back
    and the signal raised again, so that the process ends as that SIGTERM would have ended it (killed by it,
    under the default disposition); a second SIGTERM meanwhile goes to that handler at once. A SIGTERM that the
    process ignores stays ignored. The previous handler is put back in every case. Refused (``RuntimeError``)
    inside a running event loop, whose thread it would block."""
    if asyncio._get_running_loop() is not None:
        raise RuntimeError("quillmesh.run() cannot be called from a running event loop")
    coro = main if asyncio.iscoroutine(main) else main()
    with Termination() as term:
        with Runtime(loops, workers, loop_factory) as rt:
            fut = rt.submit(coro, loop=0)
            # Waits in short steps: a Ctrl-C that lands just as the main thread parks on a lock is handled by
            # the interpreter only at the next wake-up, which an endless wait may never have.
            try:
                term.arm()
                while True:
                    try:
                        return fut.result(timeout=_STEP)
                    except TimeoutError:
                        pass
            except Terminated:
                pass
            finally:
                term.disarm()
        return fut.result(0)  # how main ended, cancelled by the shutdown that a SIGTERM started
