"""Handing work to a runtime: a submit or spawn interrupted at any line runs its work once or refuses it, with
the load counts true; a coroutine is handed over once; lost exceptions reach the loop's handler however late
their future is freed; loop factories, forks, contexts and the current loop and runtime."""

import asyncio
import contextvars
import dis
import functools
import gc
import os
import sys
import threading
import weakref
from concurrent.futures import wait

import pytest

from conftest import HANG, run_python, wait_until
import quillmesh
from quillmesh import Runtime, WorkerPool

PACKAGE = os.path.dirname(quillmesh.__file__) + os.sep
ASYNCIO = os.path.dirname(asyncio.__file__) + os.sep


@pytest.fixture
def runtime():
    """Runtimes of asyncio loops, shut down at the end of the test."""
    made = []

    def make(loops=2, workers=1, **kw):
        rt = Runtime(loops=loops, workers=workers, **kw)
        made.append(rt)
        return rt

    yield make
    for rt in made:
        rt.shutdown()


class Handlers:
    """What reaches the loops' exception handlers, with an event set by the first report."""

    def __init__(self, rt):
        self.seen = []
        self.reported = threading.Event()
        for loop in rt.loops:
            asyncio.run_coroutine_threadsafe(self._install(), loop).result(HANG)

    async def _install(self):
        asyncio.get_running_loop().set_exception_handler(self._handle)

    def _handle(self, loop, context):
        self.seen.append(context)
        self.reported.set()


async def noop():
    pass


def settle(rt):
    """Runs one task on every loop after whatever was handed to it before: every task that was queued has then
    taken its first step, and ended if it had nothing to wait for."""
    for i in range(len(rt.loops)):
        rt.submit(noop(), loop=i).result(HANG)


# ---- Ctrl-C at any line of a hand-over ------------------------------------------------------------------------


@functools.cache
def with_exits(code):
    """The offsets in ``code`` where a ``with`` block's exit calls ``__exit__(None, None, None)``. The tracer
    reports a line there, before the call, where no signal can land: the interpreter handles signals after a
    call or at a jump, and there ``__exit__`` has run. (An exception raised there would skip ``__exit__``.)"""
    ops = list(dis.get_instructions(code))
    return frozenset(
        ops[k].offset for k in range(len(ops) - 3)
        if all(op.opname == "LOAD_CONST" and op.argval is None for op in ops[k:k + 3])
        and ops[k + 3].opname == "CALL" and ops[k + 3].arg == 3)


class InterruptAtLine:
    """A trace function that raises KeyboardInterrupt at the ``n``-th line run in the package's frames and in
    asyncio's (``call_soon_threadsafe``, the future and task calls), counting from 0, as a signal would land
    there. Raising unsets it."""

    def __init__(self, n):
        self.left = n
        self.fired = False

    def __call__(self, frame, event, arg):
        name = frame.f_code.co_filename
        return self._line if name.startswith(PACKAGE) or name.startswith(ASYNCIO) else None

    def _line(self, frame, event, arg):
        if event == "line" and frame.f_lasti not in with_exits(frame.f_code):
            if self.left == 0:
                self.fired = True
                raise KeyboardInterrupt
            self.left -= 1
        return self._line


def interrupted(n, call):
    """``call()`` under InterruptAtLine(n) on this thread: (what it returned or None, whether it was
    interrupted)."""
    tracer = InterruptAtLine(n)
    sys.settrace(tracer)
    try:
        return call(), False
    except KeyboardInterrupt:
        assert tracer.fired
        return None, True
    finally:
        sys.settrace(None)


def submit_from_this_thread(n, rt, coro, loop):
    fut, was_interrupted = interrupted(n, lambda: rt.submit(coro, loop=loop))
    return (None if was_interrupted else fut.result(HANG)), was_interrupted


def spawn_from_loop_zero(n, rt, coro, loop):
    async def spawner():
        fut, was_interrupted = interrupted(n, lambda: rt.spawn(coro, loop=loop))
        return (None if was_interrupted else await fut), was_interrupted
    return rt.submit(spawner(), loop=0).result(HANG)


@pytest.mark.parametrize("hand, loop", [
    (submit_from_this_thread, 1),
    (submit_from_this_thread, None),
    (spawn_from_loop_zero, 0),
    (spawn_from_loop_zero, 1),
], ids=["submit", "submit-to-the-least-loaded", "spawn-on-its-own-loop", "spawn-to-another-loop"])
def test_ctrl_c_at_any_line_of_a_hand_over_runs_the_work_once_or_refuses_it(runtime, hand, loop):
    """Interrupted at its first line, then its second, and so on until it runs through: after each, the work
    has run once (and the call's future, if it returned one, has its result) or not at all, and every loop's
    count of running tasks is back at zero."""
    rt = runtime(loops=2)
    handlers = Handlers(rt)
    ran_at = []
    for n in range(1000):
        async def work(n=n):
            ran_at.append(n)
            return n

        coro = work()
        result, was_interrupted = hand(n, rt, coro, loop)
        settle(rt)
        settle(rt)  # the spawned task's end, after the spawner's
        assert ran_at.count(n) <= 1, f"interrupted at line {n}, the work ran twice"
        assert [rt._load.get_active(i) for i in range(2)] == [0, 0], f"interrupted at line {n}"
        if not was_interrupted:
            assert result == n and ran_at.count(n) == 1
            coro.close()
            break
        coro.close()  # refused: never to run (one that ran is closed already)
    else:
        raise AssertionError("the hand-over never ran through")
    assert n > 10, "the trace reached too few lines to show anything"
    gc.collect()
    settle(rt)
    # asyncio's own word on a task whose making was interrupted inside it (in call_soon, before its first step
    # was queued): refused, it never ran.
    assert {c["message"] for c in handlers.seen} <= {"Task was destroyed but it is pending!"}


# ---- a coroutine is handed over once ----------------------------------------------------------------------------


async def started_elsewhere(coro):
    """Steps ``coro`` to its first suspension in a task of this loop, and leaves that task waiting in it."""
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(0)
    return task


HAND_TWICE = """
    import asyncio, threading
    from quillmesh import Runtime

    async def waits_a_moment():
        await asyncio.sleep(0.01)
        return threading.current_thread().name

    def hand(rt, how, coro, loop):
        return rt.submit(coro, loop=loop) if how == "submit" else rt.spawn(coro, loop=loop)

    async def scenario(first, second):
        coro = waits_a_moment()
        held = hand(rt, first, coro, 1)
        try:
            hand(other, second, coro, 0)
        except RuntimeError as e:
            print(type(e).__name__, str(e).replace(repr(coro), "<coro>"))
        else:
            print("handed over twice")
        await (asyncio.wrap_future(held) if first == "submit" else held)

    with Runtime(loops=2, workers=1) as rt, Runtime(loops=2, workers=1) as another:
        other = {OTHER}
        rt.submit(scenario("{FIRST}", "{SECOND}"), loop=0).result()
        rt.submit(asyncio.sleep(0), loop=0).result()
        rt.submit(asyncio.sleep(0), loop=1).result()
        print("loads:", [rt._load.get_active(i) for i in range(2)])
"""


@pytest.mark.parametrize("first, second, other", [
    ("submit", "submit", "rt"), ("submit", "spawn", "rt"), ("spawn", "submit", "rt"), ("spawn", "spawn", "rt"),
    ("submit", "submit", "another"), ("spawn", "submit", "another"),
], ids=["submit-submit", "submit-spawn", "spawn-submit", "spawn-spawn", "to-another-runtime",
        "spawned-then-to-another-runtime"])
def test_a_coroutine_handed_over_again_is_refused(first, second, other):
    """The second hand-over raises, naming the coroutine, and the first runs. (Stepped by two loop threads at
    once, a coroutine crashes the free-threaded interpreter: each scenario runs in a child.)"""
    code = HAND_TWICE.replace("{FIRST}", first).replace("{SECOND}", second).replace("{OTHER}", other)
    assert run_python(code).splitlines() == [
        "RuntimeError the coroutine <coro> was already handed to a runtime: a coroutine object runs once",
        "loads: [0, 0]"]


@pytest.mark.parametrize("hand", ["submit", "spawn-here", "spawn-there"])
def test_a_coroutine_that_has_started_is_refused(runtime, hand):
    """A coroutine that a task of the loop is stepping (suspended in it) cannot become a second task."""
    rt = runtime(loops=2)

    async def scenario():
        coro = asyncio.Event().wait()
        task = await started_elsewhere(coro)
        try:
            if hand == "submit":
                rt.submit(coro)
            else:
                rt.spawn(coro, loop=0 if hand == "spawn-here" else 1)
        except RuntimeError as e:
            return str(e), repr(coro)
        finally:
            task.cancel()
        return None, repr(coro)

    message, name = rt.submit(scenario(), loop=0).result(HANG)
    assert message == f"the coroutine {name} has already started: hand over a new coroutine object"


def test_a_finished_coroutine_fails_in_its_task_as_asyncio_fails_it(runtime):
    rt = runtime(loops=1)

    async def run_to_end():
        coro = noop()
        await coro
        return coro

    coro = rt.submit(run_to_end()).result(HANG)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        rt.submit(coro).result(HANG)


def test_threads_handing_one_coroutine_over_at_once_hand_it_over_once():
    """Eight threads submit the same coroutine to eight loops at once: one is accepted, seven refused, and it
    runs once. (Stepped by two loop threads at once, a coroutine crashes the free-threaded interpreter: the
    scenario runs in a child.)"""
    out = run_python("""
        import asyncio, threading
        from quillmesh import Runtime

        async def work(ran):
            ran.append(threading.current_thread().name)
            await asyncio.sleep(0)
            return len(ran)

        with Runtime(loops=8, workers=1) as rt:
            for round in range(200):
                ran, accepted, refused = [], [], []
                coro = work(ran)
                start = threading.Barrier(8)

                def hand(i):
                    start.wait()
                    try:
                        accepted.append(rt.submit(coro, loop=i))
                    except RuntimeError as e:
                        refused.append(str(e))

                threads = [threading.Thread(target=hand, args=(i,)) for i in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                assert len(accepted) == 1 and len(refused) == 7, (accepted, refused)
                assert all("already handed to a runtime" in e for e in refused)
                assert accepted[0].result() == 1 and len(ran) == 1
        print("every round handed each coroutine over once")
    """)
    assert out == "every round handed each coroutine over once\n"


# ---- exceptions nobody retrieved ---------------------------------------------------------------------------------


def test_the_exception_of_a_dropped_future_freed_after_its_task_ended_reaches_the_handler(runtime):
    """A thread submits a task that fails and drops its future, then waits in a blocking call while the loop
    runs the task to its end. On the free-threaded build the future is then still alive: the loop let go of it,
    but the thread that made it frees it only when it runs again. The exception is reported all the same."""
    rt = runtime(loops=1)
    handlers = Handlers(rt)
    hold, ended = threading.Event(), threading.Event()

    async def fail():
        asyncio.current_task().add_done_callback(lambda task: ended.set())  # after the runtime's own
        raise LookupError("nobody looks")

    async def block():
        hold.wait(HANG)  # holds the loop itself: it starts nothing else until `hold`

    blocker = rt.submit(block())

    def submitter():
        rt.submit(fail())  # its future dropped at once
        ended.wait(HANG)

    thread = threading.Thread(target=submitter)
    thread.start()
    parked = threading.Condition.wait.__code__
    while (frame := sys._current_frames().get(thread.ident)) is None or frame.f_code is not parked:
        threading.Event().wait(0.001)  # until the submitter is parked in ended.wait
    hold.set()
    assert ended.wait(HANG)
    thread.join(HANG)
    blocker.result(HANG)
    assert handlers.reported.wait(HANG), "the exception of the dropped future was never reported"
    settle(rt)
    assert [str(c["exception"]) for c in handlers.seen] == ["nobody looks"]
    assert handlers.seen[0]["message"] == "Exception in a task whose future was cancelled or dropped"


@pytest.mark.parametrize("look", [None, "result", "exception", "wrap_future"])
def test_a_kept_future_reports_its_exception_when_freed_unless_it_was_retrieved(runtime, look):
    rt = runtime(loops=1)
    handlers = Handlers(rt)

    async def fail():
        raise LookupError("lost")

    fut = rt.submit(fail())
    assert wait([fut], HANG).done
    if look == "result":
        with pytest.raises(LookupError):
            fut.result()
    elif look == "exception":
        assert isinstance(fut.exception(), LookupError)
    elif look == "wrap_future":
        async def await_it(f):
            with pytest.raises(LookupError):
                await asyncio.wrap_future(f)
        rt.submit(await_it(fut)).result(HANG)
    freed = weakref.ref(fut)
    del fut
    wait_until(lambda: gc.collect() >= 0 and freed() is None)  # (pytest.raises made a cycle through it)
    settle(rt)  # after the report, if one was queued
    assert [str(c["exception"]) for c in handlers.seen] == ([] if look else ["lost"])


# ---- loop factories whose loop cannot run -------------------------------------------------------------------------


def test_a_loop_factory_whose_loop_cannot_run_fails_the_construction():
    """Each loop thread would spin a core forever on a loop it cannot run: the construction fails instead,
    leaves no thread behind, and leaves the loop as it was. (A child interpreter: a thread spinning there is
    ended with it.)"""
    out = run_python("""
        import asyncio, threading
        from quillmesh import Runtime

        def own():
            return [t.name for t in threading.enumerate() if t.name.startswith("quillmesh-")]

        closed = asyncio.new_event_loop()
        closed.close()
        shared = asyncio.new_event_loop()
        running = asyncio.new_event_loop()
        started = threading.Event()
        running.call_soon(started.set)
        threading.Thread(target=running.run_forever, daemon=True).start()
        started.wait()
        for name, factory in [("closed", lambda: closed), ("the same twice", lambda: shared),
                              ("running", lambda: running)]:
            try:
                Runtime(loops=2, workers=1, loop_factory=factory)
            except (ValueError, RuntimeError) as e:
                print(name, type(e).__name__, e, own())
            else:
                print(name, "accepted")
        print("the others' loops:", shared.is_closed(), running.is_running())
        running.call_soon_threadsafe(running.stop)
    """)
    assert out.splitlines() == [
        "closed ValueError loop_factory returned a closed event loop []",
        "the same twice ValueError loop_factory returned an event loop that a loop thread already serves: "
        "it must make a new loop on each call []",
        "running RuntimeError loop_factory returned an event loop that is already running []",
        "the others' loops: True True",  # the shared one closed by the thread that served it first
    ]


# ---- run, spawn and the pool, where they are called --------------------------------------------------------------


def test_run_inside_a_running_loop_is_refused_before_anything_starts(runtime):
    before = threading.active_count()

    async def nested():
        coro = noop()
        try:
            quillmesh.run(coro)
        except RuntimeError as e:
            return str(e), threading.active_count()
        finally:
            coro.close()

    assert asyncio.run(nested()) == ("quillmesh.run() cannot be called from a running event loop", before)
    rt = runtime(loops=1)
    message, _ = rt.submit(nested()).result(HANG)
    assert message == "quillmesh.run() cannot be called from a running event loop"


def test_spawn_from_a_plain_thread_says_to_submit(runtime):
    rt = runtime(loops=1)
    coro = noop()
    with pytest.raises(RuntimeError) as caught:
        rt.spawn(coro)
    coro.close()
    assert str(caught.value) == ("no running event loop: Runtime.spawn() is called from a task; "
                                 "from a plain thread, use Runtime.submit()")


def test_run_in_workers_runs_in_a_copy_of_the_callers_context(runtime):
    rt = runtime(loops=1, workers=2)
    var = contextvars.ContextVar("var", default="unset")

    def read_and_set():
        seen = var.get()
        var.set("set by the worker")
        return seen, threading.current_thread().name

    async def main():
        var.set("the caller's")
        seen, where = await rt.run_in_workers(read_and_set)
        return seen, where, var.get()

    seen, where, after = rt.submit(main()).result(HANG)
    assert (seen, after) == ("the caller's", "the caller's") and where.startswith("quillmesh-worker-")
    assert rt.pool.submit(var.get).result(HANG) == "unset"  # nothing stayed behind on the worker


def test_current_and_current_loop_on_each_thread_of_the_runtime(runtime):
    rt = runtime(loops=3, workers=2)

    async def here():
        await asyncio.sleep(0)
        return Runtime.current(), Runtime.current_loop()

    assert [rt.submit(here(), loop=i).result(HANG) for i in range(3)] == [(rt, 0), (rt, 1), (rt, 2)]
    on_workers = [rt.pool.submit(lambda: (Runtime.current(), Runtime.current_loop())) for _ in range(8)]
    assert {f.result(HANG) for f in on_workers} == {(rt, None)}
    assert (Runtime.current(), Runtime.current_loop()) == (None, None)
    other = runtime(loops=1)
    assert other.submit(here()).result(HANG) == (other, 0)
    with WorkerPool(1) as plain:  # a pool of no runtime
        assert plain.submit(Runtime.current).result(HANG) is None


@pytest.mark.parametrize("cores, loops, workers",
                         [(16, 4, 5), (16, 8, 9), (10, 7, 4), (6, 4, 3), (8, 1, 2), (2, 2, 2), (1, 3, 2),
                          (None, 1, 2)])
def test_the_default_worker_count_leaves_a_core_to_each_loop(monkeypatch, cores, loops, workers):
    monkeypatch.setattr(os, "process_cpu_count", lambda: cores)
    with Runtime(loops=loops) as rt:
        assert rt.pool.num_workers == workers


# ---- fork ------------------------------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_childs_pools_refuse_work_and_cancel_what_was_queued():
    out = run_python("""
        import os, threading, warnings
        from concurrent.futures import CancelledError
        from quillmesh import Runtime, ThreadPoolClosedError, WorkerPool
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads

        rt = Runtime(loops=1, workers=1)
        plain = WorkerPool(1)
        gate = threading.Event()
        busy = plain.submit(gate.wait)
        queued = plain.submit(pow, 2, 5)  # behind the busy one
        pid = os.fork()
        if pid == 0:
            for name, pool in [("runtime's pool", rt.pool), ("plain pool", plain)]:
                try:
                    pool.submit(pow, 2, 3)
                except ThreadPoolClosedError as e:
                    print("child:", name, "refused:", e, flush=True)
            try:
                queued.result(10)
            except CancelledError:
                print("child: what was queued at the fork is cancelled", flush=True)
            plain.shutdown()  # returns: its workers are not in this process
            rt.shutdown()
            with WorkerPool(1) as fresh:
                print("child: a new pool runs:", fresh.submit(pow, 2, 4).result(10), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exit", os.waitstatus_to_exitcode(status))
        gate.set()
        print("parent:", busy.result(), queued.result(), rt.pool.submit(pow, 3, 2).result())
        plain.shutdown()
        rt.shutdown()
    """)
    assert out.splitlines() == [
        "child: runtime's pool refused: Pool is closed",
        "child: plain pool refused: Pool is closed",
        "child: what was queued at the fork is cancelled",
        "child: a new pool runs: 16",
        "child exit 0",
        "parent: True 32 9",
    ]
