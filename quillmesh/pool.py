"""A pool of worker threads fed through the native pool's queues.

Tasks go into the native pool's global queue; worker ``i`` takes them with ``pop_work(i)``, which serves the
worker's local queue first and refills it with a batch from the global queue, so that the global queue is
touched once per batch. Each worker counts what it runs in an ``AtomicMetrics`` (``inc_active``/``dec_active``).

Sleeping and waking: a worker that finds no work registers its own wake lock in ``_idle`` (under
``_idle_lock``), looks for work once more, and only then blocks on that lock. ``submit`` pushes first and then
looks at ``_idle``; so either the submitter sees the sleeper and releases it, or the sleeper's second look comes
after the push and finds the task (``push_global`` and the pull path of ``pop_work`` carry full fences, so this
holds without the GIL too). A submit that finds nobody asleep costs one list check.

A batch pulled from the global queue stays in the puller's local queue, where no other worker's ``pop_work``
looks. So that a long task does not hold up the tasks queued behind it while other workers sleep, a worker
that starts a task while others sleep and the pool is not drained wakes one of them, and a worker without
work of its own takes the next task from another worker's queues (``pop_work`` with that worker's index)
before it sleeps.
"""

from __future__ import annotations

import threading
from concurrent.futures import Future

from quillmesh._quillmesh_core import AtomicMetrics, NativeWorkerPool
from quillmesh._quillmesh_core import ThreadPoolClosedError as _NativeClosed

__all__ = ["WorkerPool"]


class _TaskFuture(Future):
    """The future of one task, carrying the task itself until a worker takes it, so that a task costs no
    object besides its future."""

    __slots__ = ("_fn", "_args")


class WorkerPool:
    """Runs callables on ``num_workers`` threads; ``submit`` returns a ``concurrent.futures.Future``.

    ``shutdown(wait=True)`` (also on leaving a ``with`` block) refuses new tasks, lets the workers run every
    task already queued, and waits for them to exit. The workers are daemon threads: a pool that is never shut
    down does not keep the interpreter from exiting, and whatever is still queued then is not run.
    """

    def __init__(self, num_workers: int = 4, *, thread_name_prefix: str = "quillmesh-worker"):
        if num_workers <= 0:
            raise ValueError("num_workers must be greater than 0")
        self._num_workers = num_workers
        self._pool = NativeWorkerPool(num_workers)
        self.metrics = AtomicMetrics(num_workers)
        self._pool.set_metrics(self.metrics)
        self._push = self._pool.push_global
        # Wake locks of the workers that are asleep or about to be; a listed lock is held by its worker.
        self._idle: list[threading.Lock] = []
        self._idle_lock = threading.Lock()
        self._shutdown = False  # set under _idle_lock once the native pool is closed
        self._threads = [
            threading.Thread(target=self._work, args=(i,), name=f"{thread_name_prefix}-{i}", daemon=True)
            for i in range(num_workers)
        ]
        for t in self._threads:
            t.start()

    @property
    def num_workers(self) -> int:
        return self._num_workers

    def submit(self, fn, /, *args) -> Future:
        """Schedule ``fn(*args)``; raises ``ThreadPoolClosedError`` after ``shutdown``.

        Keyword arguments are bound with ``functools.partial``: taking none here spares every task a dict.
        """
        fut = _TaskFuture()
        fut._fn = fn
        fut._args = args
        self._push(fut)
        if self._idle:
            self._wake_one()
        return fut

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Refuse new tasks; the workers drain what is queued and exit. With ``cancel_futures``, tasks that
        have not started are cancelled instead of run."""
        self._pool.close()
        with self._idle_lock:
            self._shutdown = True
            sleepers, self._idle = self._idle, []
            for wake in sleepers:
                wake.release()
        if cancel_futures:
            for i in range(self._num_workers):
                self._cancel_queued(i)
        if wait:
            me = threading.current_thread()
            for t in self._threads:
                if t is not me:  # a task may shut its own pool down
                    t.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.shutdown(wait=True)
        return False

    # ---- inside ---------------------------------------------------------------------------------------------

    def _wake_one(self) -> None:
        with self._idle_lock:
            if self._idle:
                # Released while _idle_lock is held, so a worker that finds itself off the list knows its lock
                # is already free to take back.
                self._idle.pop().release()

    def _cancel_queued(self, i: int) -> None:
        pop = self._pool.pop_work
        while True:
            try:
                fut = pop(i)
            except _NativeClosed:
                return
            if fut is None:
                return
            fut.cancel()
            fut._fn = fut._args = None

    def _steal(self, i: int):
        """A task queued for another worker (a batch left behind a long task in its local queue), or None.

        Asked only when the pool is not drained, so that idle workers find nothing to scan."""
        if self._pool.is_drained():
            return None
        pop = self._pool.pop_work
        n = self._num_workers
        for k in range(1, n):
            try:
                fut = pop((i + k) % n)
            except _NativeClosed:
                continue
            if fut is not None:
                return fut
        return None

    def _work(self, i: int) -> None:
        pop = self._pool.pop_work
        drained = self._pool.is_drained
        steal = self._steal
        inc_active = self.metrics.inc_active
        dec_active = self.metrics.dec_active
        idle_lock = self._idle_lock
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
                    with idle_lock:
                        if self._shutdown:
                            continue  # closed: keep taking tasks until the drained error
                        self._idle.append(wake)
                    registered = True
                    continue  # one more look before sleeping: a submit may have missed the registration
                wake.acquire()  # asleep until a submit or shutdown takes us off the list
                registered = False
                continue
            if registered:
                with idle_lock:
                    try:
                        self._idle.remove(wake)
                    except ValueError:  # a waker took us off and released the lock; take it back
                        wake.acquire()
                registered = False
            if self._idle and not drained():
                # Tasks wait (the rest of a batch in this worker's local queue, say) while others sleep.
                self._wake_one()
            fn, args = fut._fn, fut._args
            fut._fn = fut._args = None  # the future may outlive the task by far
            if fut.set_running_or_notify_cancel():  # False: cancelled before it started
                inc_active(i)
                try:
                    # set_result cannot raise here: the future is running, and callbacks' errors are logged.
                    fut.set_result(fn(*args))
                except BaseException as exc:  # the task's failure is its future's, not the worker's
                    fut.set_exception(exc)
                dec_active(i)
