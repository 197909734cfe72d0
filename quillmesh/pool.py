"""A pool of worker threads fed through the native pool's queues.

Tasks go into the native pool's global queue; worker ``i`` takes them with ``pop_work(i)``, which serves the
worker's local queue first and refills it with a batch from the global queue, so that the global queue is
touched once per batch. Each worker counts what it runs in an ``AtomicMetrics`` (``inc_active``/``dec_active``).

Sleeping and waking: a worker that finds no work registers its own wake lock in ``idle`` (under
``idle_lock``), looks for work once more, and only then blocks on that lock. ``submit`` pushes first and then
looks at ``idle``; so either the submitter sees the sleeper and releases it, or the sleeper's second look comes
after the push and finds the task (``push_global`` and the pull path of ``pop_work`` carry full fences, so this
holds without the GIL too). A submit that finds nobody asleep costs one list check.

A batch pulled from the global queue stays in the puller's local queue, where no other worker's ``pop_work``
looks. So that a long task does not hold up the tasks queued behind it while other workers sleep, a worker
that starts a task while others sleep and the pool is not drained wakes one of them, and a worker without
work of its own takes the next task from another worker's queues (``pop_work`` with that worker's index)
before it sleeps.

``map`` hands the workers chunks of calls, one future per chunk, and yields the results in order: a call
costs a tuple and a slot in its chunk's result queue rather than a future, a queue entry and a wake-up. A
worker puts each result there as its call ends, under the chunk future's condition, so that the reader can
give it at once.
"""

from __future__ import annotations

import functools
import logging
import operator
import os
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Executor, Future
from concurrent.futures.thread import BrokenThreadPool
from concurrent.futures._base import CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED, PENDING
from operator import attrgetter
from typing import Any, ParamSpec, TypeVar

from quillmesh._quillmesh_core import AtomicMetrics, NativeWorkerPool
from quillmesh._quillmesh_core import ThreadPoolClosedError as _NativeClosed
from quillmesh._repr import describe
from quillmesh.exceptions import ThreadPoolClosedError

__all__ = ["WorkerPool"]

_T = TypeVar("_T")
_P = ParamSpec("_P")

# A chunk of ``map`` calls grows to this many calls at most: enough to spread the cost of its future and its
# trip through the queues over many calls, few enough that the workers still share the tail of the work.
_MAX_CHUNK = 256

_OVER = (CANCELLED, CANCELLED_AND_NOTIFIED, FINISHED)  # the states of a future whose task has ended


def _of_lock(name: str) -> Any:
    """The condition's lock's method ``name``, read through the lock on each use."""
    return property(attrgetter("_lock." + name))


class _Condition(threading.Condition):
    """A ``threading.Condition`` over an ``RLock`` of its own that reaches the lock's methods through its class
    instead of binding six of them per instance, as the base's constructor does: a future's condition is three
    objects for the cyclic collector to track rather than nine, and entering it runs no Python frame."""

    def __init__(self) -> None:  # in place of the base's, whose bound methods the properties below stand for
        self._lock = threading.RLock()
        self._waiters: deque[Any] = deque()

    acquire = _of_lock("acquire")
    release = _of_lock("release")
    locked = _of_lock("locked")
    _release_save = _of_lock("_release_save")
    _acquire_restore = _of_lock("_acquire_restore")
    _is_owned = _of_lock("_is_owned")
    __enter__ = _of_lock("__enter__")
    __exit__ = _of_lock("__exit__")


class _LeanFuture(Future[_T]):
    """A ``concurrent.futures.Future`` over the leaner condition: the state ``Future.__init__`` sets, in three
    objects fewer."""

    _condition: _Condition

    def __init__(self) -> None:
        self._exception: BaseException | None = None  # first: a finaliser of a subclass reads it
        self._condition = _Condition()
        self._state = PENDING
        self._result = None
        self._waiters: list[Any] = []
        self._done_callbacks: list[Callable[[Future[_T]], object]] = []


class _TaskFuture(_LeanFuture[Any]):
    """The future of one task, carrying the task itself until a worker takes it, so that a task costs no
    object besides its future."""

    __slots__ = ("_fn", "_args")
    _fn: Callable[..., Any] | None
    _args: tuple[Any, ...] | None

    def __init__(self, fn: Callable[..., Any], args: tuple[Any, ...]) -> None:
        _LeanFuture.__init__(self)
        self._fn = fn
        self._args = args


class _Raised:
    """In a chunk's results, in place of a result: what the call raised."""

    __slots__ = ("exc",)

    def __init__(self, exc: BaseException) -> None:
        self.exc = exc


class _Chunk(_TaskFuture):
    """One task that makes a run of ``map``'s calls in order. Each result is put into ``out`` as its call ends,
    under the future's condition, which the reader waits on; ``stop`` (set by the reader once it is done)
    ends the run before its next call."""

    __slots__ = ("out", "stop", "size")
    out: deque[Any]
    stop: bool
    size: int

    def __init__(self, fn: Callable[..., Any], calls: list[tuple[Any, ...]]) -> None:
        _TaskFuture.__init__(self, _run_chunk, (fn, calls, self))  # the worker drops _args before it runs
        self.out = deque()
        self.stop = False
        self.size = len(calls)


def _run_chunk(fn: Callable[..., Any], calls: list[tuple[Any, ...]], chunk: _Chunk) -> None:
    """Every call of the chunk once, in order, until the reader stops it; a failing call does not stop the
    ones after it (as each call of ``Executor.map`` is a task of its own)."""
    cond = chunk._condition
    lock, waiters, append = cond._lock, cond._waiters, chunk.out.append
    for args in calls:
        if chunk.stop:
            return
        try:
            result = fn(*args)
        except BaseException as exc:  # the call's failure is its result's, as for a task of its own
            result = _Raised(exc)
        with lock:
            append(result)
            if waiters:
                cond.notify()
        result = None  # the reader alone keeps it, until it is yielded


def _map_results(chunks: list[_Chunk], end: float | None) -> Iterator[Any]:
    """The results of map's chunks in order, each as soon as its call is done; on leaving (the last result,
    a call's failure, a timeout, or the iterator closed) every call not yet started is cancelled."""
    chunks.reverse()  # taken from the end: a chunk whose results are out is let go at once
    try:
        while chunks:
            chunk = chunks[-1]
            out = chunk.out
            for _ in range(chunk.size):
                if not out:
                    _wait_for_result(chunk, end)
                if type(out[0]) is _Raised:
                    raise out.popleft().exc  # ends the generator, whose frame (and hold on the chunks) goes
                yield out.popleft()  # nothing here keeps the result once it is handed out
            chunks.pop()
    finally:
        for chunk in chunks:
            chunk.stop = True
            chunk.cancel()


def _wait_for_result(chunk: _Chunk, end: float | None) -> None:
    """Until the chunk's next result is in; raises ``TimeoutError`` past ``end``, and what ended the chunk's
    task if it ended without making its calls (cancelled by ``shutdown(cancel_futures=True)``, a broken pool)."""
    cond = chunk._condition
    with cond:
        while not chunk.out:
            if chunk._state in _OVER:
                chunk.result(0)  # raises what ended it: it ended with calls not made
                raise AssertionError("a chunk ended without its results")
            if end is None:
                cond.wait()
            elif not cond.wait(end - time.monotonic()) and not chunk.out:
                raise TimeoutError


class _Crew:
    """What a pool's workers share with it: the native queues, the sleeping workers, and how the pool is
    refused. It holds the pool only weakly, so that a pool nobody holds any more is collected while its
    workers run; its collection lets them go (they run what is queued and exit), as its shutdown would. (The
    weak reference is held here, not by the pool: a pool collected in a cycle takes with it the weak
    references it holds, without their callbacks.)"""

    def __init__(self, num_workers: int, metrics: AtomicMetrics, initializer: Callable[..., object] | None,
                 initargs: tuple[Any, ...], finish_at_exit: bool) -> None:
        self.n = num_workers
        self.queues = NativeWorkerPool(num_workers)
        self.metrics = metrics
        self.queues.set_metrics(metrics)
        # Wake locks of the workers that are asleep or about to be; a listed lock is held by its worker.
        self.idle: list[threading.Lock] = []
        self.idle_lock = threading.Lock()
        self.shutdown = False  # set under idle_lock once the native pool is closed
        # What a refused submit raises in place of the native closed error: set, before the queues close,
        # when it is not the pool's own shutdown that closes them (a failed initializer, the interpreter's exit).
        self.refusal: Callable[[], BaseException] | None = None
        self.initializer = initializer
        self.initargs = initargs
        self.finish_at_exit = finish_at_exit
        self.threads: list[threading.Thread] = []
        self.owner: weakref.ref[WorkerPool] | None = None

    def close(self, refusal: Callable[[], BaseException] | None = None) -> None:
        """Refuse new tasks and wake every sleeper: the workers run what is queued, then exit."""
        if refusal is not None and not self.queues.is_closed():
            self.refusal = refusal
        self.queues.close()
        with self.idle_lock:
            self.shutdown = True
            sleepers = self.idle[:]
            self.idle.clear()
            for wake in sleepers:
                wake.release()

    def dropped(self, _: object) -> None:
        """The pool was collected: nobody can submit or shut it down any more."""
        self.close()

    def join(self) -> None:
        me = threading.current_thread()
        for t in list(self.threads):
            if t is not me and t.ident is not None:  # a task may shut its own pool down; a start may have failed
                t.join()

    def forget_after_fork(self) -> None:
        """In a forked child: the workers did not come along, so nothing would run what is queued or pushed.
        The pool is closed as it stands: a submit raises ``ThreadPoolClosedError``, the tasks queued before the
        fork are cancelled (one that a worker was running stays running: its future never ends here), and a
        shutdown returns at once. (The native pool's locks are free: no thread is inside one of its calls
        while another forks, since those calls hold the interpreter, GIL or not.)"""
        self.idle_lock = threading.Lock()  # a worker of the parent may have held it at the fork
        self.idle.clear()  # each held by a worker that is not here
        self.shutdown = True
        self.threads.clear()
        self.queues.close()
        self.cancel_queued()

    def wake_one(self) -> None:
        with self.idle_lock:
            if self.idle:
                # Released while idle_lock is held, so a worker that finds itself off the list knows its lock
                # is already free to take back.
                self.idle.pop().release()

    def queued(self) -> Iterator[_TaskFuture]:
        """Takes every task still queued, for any worker."""
        pop = self.queues.pop_work
        for i in range(self.n):
            while True:
                try:
                    fut = pop(i)
                except _NativeClosed:
                    break
                if fut is None:
                    break
                fut._fn = fut._args = None
                yield fut

    def cancel_queued(self) -> None:
        for fut in self.queued():
            fut.cancel()

    def break_down(self) -> None:
        """A worker's initializer failed: the pool takes no more tasks, and every task queued fails."""
        message = "A worker's initializer failed: the pool cannot be used any more"
        self.close(lambda: BrokenThreadPool(message))
        for fut in self.queued():
            if fut.set_running_or_notify_cancel():
                fut.set_exception(BrokenThreadPool(message))

    def steal(self, i: int) -> _TaskFuture | None:
        """A task queued for another worker (a batch left behind a long task in its local queue), or None.

        Asked only when the pool is not drained, so that idle workers find nothing to scan."""
        if self.queues.is_drained():
            return None
        pop = self.queues.pop_work
        n = self.n
        for k in range(1, n):
            try:
                fut: _TaskFuture | None = pop((i + k) % n)
            except _NativeClosed:
                continue
            if fut is not None:
                return fut
        return None

    def work(self, i: int) -> None:
        if self.initializer is not None:
            try:
                self.initializer(*self.initargs)
            except BaseException:  # as a task's failure would be, it is not the thread's: reported, and the end
                logging.getLogger(__name__).critical("Exception in initializer:", exc_info=True)
                self.break_down()
                return
        pop = self.queues.pop_work
        drained = self.queues.is_drained
        steal = self.steal
        inc_active = self.metrics.inc_active
        dec_active = self.metrics.dec_active
        idle = self.idle
        wake = threading.Lock()
        wake.acquire()
        registered = False  # `wake` is in the idle list, or was taken off it and released
        fn = args = None
        while True:
            try:
                fut = pop(i)
            except _NativeClosed:  # closed, and nothing left for this worker; help the others, then leave
                fut = steal(i)
                if fut is None:
                    break
            if fut is None:
                fut = steal(i)
            if fut is None:
                fn = args = None  # keep nothing of the last task alive while idle
                if not registered:
                    with self.idle_lock:
                        if self.shutdown:
                            continue  # closed: keep taking tasks until the drained error
                        idle.append(wake)
                    registered = True
                    continue  # one more look before sleeping: a submit may have missed the registration
                wake.acquire()  # asleep until a submit or shutdown takes us off the list
                registered = False
                continue
            if registered:
                with self.idle_lock:
                    try:
                        idle.remove(wake)
                    except ValueError:  # a waker took us off and released the lock; take it back
                        wake.acquire()
                registered = False
            if idle and not drained():
                # Tasks wait (the rest of a batch in this worker's local queue, say) while others sleep.
                self.wake_one()
            fn, args = fut._fn, fut._args
            fut._fn = fut._args = None  # the future may outlive the task by far
            if fut.set_running_or_notify_cancel():  # False: cancelled before it started
                inc_active(i)
                # Counted as completed before its future is: whoever sees the future done sees the count.
                try:
                    result = fn(*args)
                except BaseException as exc:  # the task's failure is its future's, not the worker's
                    dec_active(i)
                    fut.set_exception(exc)
                else:
                    dec_active(i)
                    # set_result cannot raise here: the future is running, and callbacks' errors are logged.
                    fut.set_result(result)
                    result = None


class WorkerPool(Executor):
    """Runs callables on ``num_workers`` threads (``max_workers`` is the same argument, by the name other
    executors give it); ``submit`` returns a ``concurrent.futures.Future``.

    A ``concurrent.futures.Executor``: it serves ``loop.run_in_executor(pool, fn)`` too. ``shutdown(wait=True)``
    (also on leaving a ``with`` block) refuses new tasks, lets the workers run every task already queued, and
    waits for them to exit. Each worker first calls ``initializer(*initargs)``; if that raises, the pool is
    broken: the tasks queued fail and later submits raise ``BrokenThreadPool``. At interpreter exit (before
    non-daemon threads are joined), every pool refuses new tasks and runs what it has accepted, and the exit
    waits for that; a pool that nobody holds any more does the same while the program runs on. In a forked
    child the pool is shut down, since its workers did not come along: a submit there raises
    ``ThreadPoolClosedError``, and what was queued at the fork is cancelled.
    """

    # The runtime's pool is ended by the runtime, within its own bounds, not by the exit hook below.
    _finished_at_exit = True

    def __init__(self, num_workers: int | None = None, thread_name_prefix: str = "quillmesh-worker",
                 initializer: Callable[..., object] | None = None, initargs: tuple[Any, ...] = (), *,
                 max_workers: int | None = None) -> None:
        name = "num_workers"
        if max_workers is not None:
            if num_workers is not None:
                raise TypeError("WorkerPool() takes num_workers or max_workers, not both")
            num_workers, name = max_workers, "max_workers"
        elif num_workers is None:
            num_workers = 4
        try:
            n = operator.index(num_workers)
        except TypeError:
            raise TypeError(f"{name} must be an integer, not {type(num_workers).__name__}") from None
        if n <= 0:
            raise ValueError(f"{name} must be greater than 0")
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._num_workers = n
        self.metrics = AtomicMetrics(n)
        crew = self._crew = _Crew(n, self.metrics, initializer, tuple(initargs), type(self)._finished_at_exit)
        self._push = crew.queues.push_global
        crew.owner = weakref.ref(self, crew.dropped)
        _crews.add(crew)
        if _exiting:  # made in an exit hook: it would never run anything
            crew.close(_exit_refusal)
            return
        crew.threads.extend(
            threading.Thread(target=crew.work, args=(i,), name=f"{thread_name_prefix}-{i}", daemon=True)
            for i in range(n))
        try:
            for t in crew.threads:
                t.start()
        except BaseException:  # a thread that cannot start, Ctrl-C: the ones started find the pool closed and leave
            crew.close()
            raise

    @property
    def num_workers(self) -> int:
        return self._num_workers

    @property
    def _threads(self) -> list[threading.Thread]:
        return self._crew.threads

    def __repr__(self) -> str:
        """``<WorkerPool workers=4 busy=1 idle=3>``: the workers, how many run a task, how many sleep for want of
        one; ``closed`` once shut down."""
        crew = self._crew
        busy = sum(crew.metrics.get_active(i) for i in range(self._num_workers))
        state = [f"workers={self._num_workers}", f"busy={busy}", f"idle={len(crew.idle)}"]
        if crew.queues.is_closed():
            state.append("closed")
        return describe("WorkerPool", *state)

    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> Future[_T]:
        """Schedule ``fn(*args, **kwargs)``; raises ``ThreadPoolClosedError`` after ``shutdown`` (and at
        interpreter exit), ``BrokenThreadPool`` once an initializer has failed."""
        fut = _TaskFuture(functools.partial(fn, **kwargs) if kwargs else fn, args)
        crew = self._crew
        try:
            self._push(fut)
        except _NativeClosed:
            self._refused()
            raise
        if crew.idle:
            crew.wake_one()
        return fut

    def _refused(self) -> None:
        """Raises what a refused submit raises, if not the native closed error being handled."""
        refusal = self._crew.refusal
        if refusal is not None:
            raise refusal() from None

    def map(self, fn: Callable[..., _T], *iterables: Iterable[Any], timeout: float | None = None,
            chunksize: int = 1, buffersize: int | None = None) -> Iterator[_T]:
        """``fn`` over the items of ``iterables`` taken side by side (as ``map``), on the workers; the results
        come in order, each raising what its call raised.

        The iterables are read at once and every call is queued before this returns (with ``buffersize``,
        at most that many calls are queued ahead of the results taken); if reading them raises, the calls read
        before still run, and the error is raised here. Calls go to the workers in chunks of at least
        ``chunksize``; the pool makes them larger (up to 256) where there are many calls per worker. Each result
        is given as soon as its call is done, and the iterator keeps nothing of it once given. ``timeout``
        counts from this call; a result not ready by then raises ``TimeoutError``. When the iterator ends
        early (a call's failure, the timeout, or closed), the calls not yet started are cancelled.
        """
        if chunksize < 1:
            raise ValueError("chunksize must be >= 1.")
        if buffersize is not None:
            # Calls read as results are taken: one task each, as the base class queues them.
            return super().map(fn, *iterables, timeout=timeout, buffersize=buffersize)
        end = None if timeout is None else timeout + time.monotonic()
        calls: list[tuple[Any, ...]] = []
        try:
            calls.extend(zip(*iterables))
        except BaseException:  # the calls read before the failure still run, as if each had been submitted
            self._submit_chunks(fn, calls, chunksize)
            raise
        return _map_results(self._submit_chunks(fn, calls, chunksize), end)

    def _submit_chunks(self, fn: Callable[..., Any], calls: list[tuple[Any, ...]], chunksize: int) -> list[_Chunk]:
        size = max(chunksize, min(_MAX_CHUNK, len(calls) // (4 * self._num_workers)))
        push, crew = self._push, self._crew
        chunks: list[_Chunk] = []
        try:
            for i in range(0, len(calls), size):
                chunk = _Chunk(fn, calls[i:i + size])
                push(chunk)
                chunks.append(chunk)
                if crew.idle:
                    crew.wake_one()
        except BaseException as exc:
            for chunk in chunks:
                chunk.stop = True
                chunk.cancel()
            if isinstance(exc, _NativeClosed):
                self._refused()
            raise
        return chunks

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Refuse new tasks; the workers drain what is queued and exit. With ``cancel_futures``, tasks that
        have not started are cancelled instead of run."""
        crew = self._crew
        crew.close()
        if cancel_futures:
            crew.cancel_queued()
        if wait:
            crew.join()


_crews: weakref.WeakSet[_Crew] = weakref.WeakSet()  # the crews of pools alive or still running, for the hooks
_exiting = False  # the exit hook has run: no pool takes tasks any more


def _exit_refusal() -> BaseException:
    return ThreadPoolClosedError("cannot schedule new futures after interpreter shutdown")


def _at_exit() -> None:
    """Before the interpreter joins its threads at exit: every pool refuses new tasks (so does every pool made
    after this), and its workers run what it has accepted, which the exit waits for."""
    global _exiting
    _exiting = True
    crews = [crew for crew in list(_crews) if crew.finish_at_exit]
    for crew in crews:
        crew.close(_exit_refusal)
    for crew in crews:
        crew.join()


threading._register_atexit(_at_exit)  # type: ignore[attr-defined]


def _after_fork_in_child() -> None:
    for crew in list(_crews):
        crew.forget_after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)
