"""The runtime's shutdown: from any thread (a task's default-executor thread, a worker, two threads at once),
bounded joins and reports of what it waits for, a caller's timeout, tasks that restart themselves, errors raised
while tasks are cancelled, and interpreter exit after Ctrl-C."""

import asyncio
import inspect
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import quillmesh
import quillmesh.runtime
from conftest import HANG, run_python
from quillmesh import Runtime
from test_runtime import assert_stopped, wait_until


class Handled:
    """What reaches the exception handlers of a runtime's loops."""

    def __init__(self, rt):
        self.seen = []
        for loop in rt.loops:
            asyncio.run_coroutine_threadsafe(self._install(), loop).result(HANG)

    async def _install(self):
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: self.seen.append(context))


# ---- who may call shutdown, and that each returns -------------------------------------------------------------

CALLERS = """
    import asyncio, threading
    from quillmesh import Runtime
    rt = Runtime(loops=2, workers=2)
    started = threading.Event()

    async def cancelled_meanwhile():
        started.set()
        await asyncio.Event().wait()

    waiting = rt.submit(cancelled_meanwhile(), loop=1)
    started.wait()
    {CALL}
    rt.shutdown()
    print("stopped:", all(loop.is_closed() for loop in rt.loops), waiting.cancelled())
    print("threads left:", [t.name for t in threading.enumerate() if t.name.startswith("quillmesh-")])
"""


@pytest.mark.parametrize("call", [
    # The executor thread waits inside shutdown() while its loop's shutdown joins that executor.
    "rt.submit(asyncio.to_thread(rt.shutdown), loop=0)",
    "rt.submit(asyncio.to_thread(rt.shutdown), loop=0); rt.submit(asyncio.to_thread(rt.shutdown), loop=1)",
    "rt.submit(asyncio.to_thread(rt.shutdown, timeout=30), loop=0)",
    "async def stop(): rt.shutdown(wait=False)\n    rt.submit(stop()).result()",
    "rt.pool.submit(rt.shutdown, wait=False).result()",
    "ts = [threading.Thread(target=rt.shutdown) for _ in range(4)]\n    [t.start() for t in ts]\n"
    "    [t.join() for t in ts]",
], ids=["to_thread", "to_thread-on-two-loops", "to_thread-with-timeout", "task-no-wait", "worker-no-wait",
        "four-threads-at-once"])
def test_every_caller_returns_and_the_shutdown_finishes(call):
    out = run_python(CALLERS.replace("{CALL}", call))
    assert out.splitlines() == ["stopped: True True", "threads left: []"]


# ---- bounded waits, reports and the caller's timeout -----------------------------------------------------------


class Warnings:
    """Stands for the logger "quillmesh" (whose real records the child interpreters below show): keeps the
    warnings, formatted."""

    def __init__(self):
        self.messages = []

    def warning(self, fmt, *args):
        self.messages.append(fmt % args)


@pytest.fixture
def reports(monkeypatch):
    """The shutdown's reports, after a moment instead of seconds."""
    monkeypatch.setattr(quillmesh._shutdown, "REPORT_AFTER", 0.05)
    monkeypatch.setattr(quillmesh._shutdown, "REPORT_EVERY_AT_MOST", 0.1)
    log = Warnings()
    monkeypatch.setattr(quillmesh.runtime, "log", log)
    return log.messages


async def stubborn(release, cleaning):
    """Goes on after its cancellation until ``release`` is set."""
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        cleaning.set()
        while not release.is_set():
            await asyncio.sleep(0.01)  # the line a report names
        raise


STUBBORN_LINE = stubborn.__code__.co_firstlineno + next(
    i for i, line in enumerate(inspect.getsourcelines(stubborn)[0]) if "the line a report names" in line)


def test_a_timeout_names_what_still_runs_and_a_later_shutdown_finishes(reports):
    rt = Runtime(loops=2, workers=1)
    release, cleaning = threading.Event(), threading.Event()
    fut = rt.submit(stubborn(release, cleaning), loop=1)
    try:
        rt.shutdown(wait=False)
        assert cleaning.wait(HANG)
        with pytest.raises(TimeoutError) as info:
            rt.shutdown(timeout=0.3)
        message = str(info.value)
        assert message.startswith("Runtime.shutdown() did not finish within 0.3 s; still running:")
        assert re.search(rf"task 'Task-\d+' \(stubborn\) at {re.escape(__file__)}:{STUBBORN_LINE} in stubborn", message)
        assert message in reports
        # The shutdown thread's own reports, while it waits for the cancellation.
        wait_until(lambda: any("the tasks being cancelled" in m and "(stubborn)" in m for m in reports))
        assert not fut.done() and rt._state == "stopping"
    finally:
        release.set()
        rt.shutdown(timeout=HANG)
    assert fut.cancelled()
    assert_stopped(rt)


def test_a_report_names_a_hundred_at_most(reports):
    rt = Runtime(loops=1, workers=1)
    release = threading.Event()
    cleaning = [threading.Event() for _ in range(150)]
    for c in cleaning:
        rt.submit(stubborn(release, c))
    try:
        with pytest.raises(TimeoutError) as info:
            rt.shutdown(timeout=0.3)
        lines = str(info.value).splitlines()[1:]
        assert len(lines) == 101 and lines[-1] == "    and 50 more"
        assert all("(stubborn)" in line for line in lines[:-1])
    finally:
        release.set()
        rt.shutdown(timeout=HANG)
    assert_stopped(rt)


def test_reports_name_a_blocked_loop_and_a_busy_worker_by_their_threads_lines(reports):
    rt = Runtime(loops=1, workers=1)
    release_loop, release_worker = threading.Event(), threading.Event()
    busy = rt.pool.submit(release_worker.wait, HANG)
    blocked_loop = threading.Event()

    def block_the_loop():
        blocked_loop.set()
        release_loop.wait(HANG)

    rt.loops[0].call_soon_threadsafe(block_the_loop)
    assert blocked_loop.wait(HANG)
    try:
        # The loop cannot answer for its tasks: its thread's line says why.
        with pytest.raises(TimeoutError, match=r"thread 'quillmesh-loop-0' at .*:\d+ in (wait|block_the_loop)"):
            rt.shutdown(timeout=0.3)
        release_loop.set()
        wait_until(lambda: rt._ending.step == "the worker pool")
        with pytest.raises(TimeoutError, match=r"thread 'quillmesh-worker-0' at .*:\d+ in wait"):
            rt.shutdown(timeout=0.3)
    finally:
        release_loop.set()
        release_worker.set()
        rt.shutdown(timeout=HANG)
    assert busy.result(0) is True
    assert_stopped(rt)


def test_the_joins_of_a_stuck_pool_and_a_stuck_default_executor_are_bounded():
    out = run_python("""
        import asyncio, logging, sys, threading
        import quillmesh, quillmesh.runtime, quillmesh._loopthread
        logging.basicConfig(stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
        quillmesh.runtime.THREAD_JOIN_TIMEOUT = quillmesh._loopthread.THREAD_JOIN_TIMEOUT = 0.5
        never = threading.Event()
        rt = quillmesh.Runtime(loops=1, workers=1)
        rt.pool.submit(never.wait)

        async def in_executor():
            await asyncio.to_thread(never.wait)

        rt.submit(in_executor())
        rt.shutdown()
        print("loops closed:", all(loop.is_closed() for loop in rt.loops))
        print("left stuck:", sorted(t.name for t in threading.enumerate() if t.name.startswith("quillmesh-")))
        never.set()  # lets the stuck threads go, or interpreter exit would join them for ever
    """)
    lines = out.splitlines()
    assert re.fullmatch(r"quillmesh WARNING Runtime shutdown stopped waiting for the worker pool after [\d.]+ s;"
                        r" still running:", lines[0])
    assert "thread 'quillmesh-worker-0' at " in out
    assert lines[-2:] == ["loops closed: True", "left stuck: ['quillmesh-loop-0-executor_0', 'quillmesh-worker-0']"]


# ---- cancelling --------------------------------------------------------------------------------------------------


def test_tasks_that_restart_themselves_are_cancelled_once_and_dropped():
    out = run_python("""
        import asyncio, gc, threading
        import quillmesh
        generations = []
        submitted = []

        async def job():
            generations.append(asyncio.current_task())
            await asyncio.Event().wait()

        def restart(task):
            asyncio.get_running_loop().create_task(job()).add_done_callback(restart)

        async def submitted_job():
            asyncio.current_task().add_done_callback(restart)
            await asyncio.Event().wait()

        async def main():
            restart(None)
            submitted.append(quillmesh.Runtime.current().submit(submitted_job(), loop=1))
            await asyncio.sleep(0)
            return "main returned"

        print(quillmesh.run(main, loops=2, workers=1))
        gc.collect()
        print("submitted future cancelled:", submitted[0].cancelled())
        print("bounded:", len(generations) < 20)
        print("each cancelled once:", all(t.cancelled() or not t.done() for t in generations))
        print("threads left:", [t.name for t in threading.enumerate() if t.name.startswith("quillmesh-")])
    """)
    assert out.splitlines() == ["main returned", "submitted future cancelled: True", "bounded: True",
                                "each cancelled once: True", "threads left: []"]


def test_a_task_is_cancelled_once_although_another_cancels_the_cancelling():
    """A task cancels every other task but the slow one, the shutdown's cancelling included: a second cancel of
    the slow one would interrupt its cleanup."""
    cancels = []
    cleaned = threading.Event()

    async def slow_cleanup():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancels.append(1)
            try:
                await asyncio.sleep(0.2)
            except asyncio.CancelledError:
                cancels.append(2)
                raise
            cleaned.set()
            raise

    async def rude():
        try:
            await asyncio.Event().wait()
        finally:
            await asyncio.sleep(0.05)
            for t in asyncio.all_tasks():
                if t is not asyncio.current_task() and t.get_coro().__name__ != "slow_cleanup":
                    t.cancel()

    rt = Runtime(loops=1, workers=1)
    slow = rt.submit(slow_cleanup())
    rt.submit(rude())
    rt.shutdown(timeout=HANG)
    assert cancels == [1] and cleaned.is_set() and slow.cancelled()
    assert_stopped(rt)


def test_an_error_raised_while_cancelled_is_reported_unless_a_future_carries_it():
    rt = Runtime(loops=2, workers=1)
    handled = Handled(rt)
    started = []

    async def fails_on_cancel(what):
        try:
            started.append(what)
            await asyncio.Event().wait()
        finally:
            raise LookupError(what)

    async def start_unowned():
        asyncio.get_running_loop().create_task(fails_on_cancel("unowned"), name="unowned")

    rt.submit(start_unowned(), loop=0).result(HANG)
    owned = rt.submit(fails_on_cancel("owned"), loop=1)
    wait_until(lambda: len(started) == 2)
    rt.shutdown(timeout=HANG)
    with pytest.raises(LookupError, match="owned"):
        owned.result(0)
    assert [(c["message"], c["task"].get_name(), repr(c["exception"])) for c in handled.seen] == [
        ("unhandled exception during Runtime shutdown", "unowned", "LookupError('unowned')")]
    handled.seen.clear()


# ---- interpreter exit after Ctrl-C -------------------------------------------------------------------------------

EXIT_AFTER_CTRL_C = """
    import asyncio, logging, signal, threading, time
    import quillmesh, quillmesh.runtime
    logging.basicConfig(format="%(name)s %(levelname)s %(message)s")
    quillmesh.runtime._EXIT_TIMEOUT = {EXIT_TIMEOUT}
    rt = quillmesh.Runtime(loops=1, workers=1)
    started, interrupted = threading.Event(), threading.Event()

    async def cleanup_takes(seconds):
        started.set()
        try:
            await asyncio.Event().wait()
        finally:
            while not interrupted.is_set():  # the shutdown has begun and is then interrupted
                await asyncio.sleep(0.01)
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    await asyncio.sleep(0.01)
                except asyncio.CancelledError:
                    pass
            print("cleanup finished", flush=True)

    rt.submit(cleanup_takes({SECONDS}))
    started.wait()

    def interrupt():
        while rt._state == "running":
            time.sleep(0.001)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        interrupted.set()

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        rt.shutdown()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("seconds, exit_timeout, finished", [(0.3, HANG / 2, True), (3600, 1.0, False)],
                         ids=["finishes", "hangs"])
def test_interpreter_exit_after_ctrl_c_finishes_a_shutdown_but_does_not_wait_for_ever(seconds, exit_timeout,
                                                                                       finished):
    code = textwrap.dedent(EXIT_AFTER_CTRL_C.replace("{SECONDS}", str(seconds))
                           .replace("{EXIT_TIMEOUT}", str(exit_timeout)))
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, timeout=HANG)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, err
    assert out.splitlines() == ["interrupted"] + (["cleanup finished"] if finished else [])
    if not finished:
        assert "the interpreter exits before the Runtime shutdown has finished; still running:" in err
        assert "(cleanup_takes)" in err
