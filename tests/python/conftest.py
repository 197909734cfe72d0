import asyncio
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pytest_plugins = ["refcounts", "pytester"]

# Bound for every wait in a test: long enough never to fire on a loaded machine, short enough to turn a hang
# into a failure.
HANG = 60.0
SANITIZED = bool(os.environ.get("QUILLMESH_SANITIZED"))
# Switch interval for tests marked `threads`: the interpreter lock changes hands after a microsecond instead of
# 5 ms, so that threads sharing an object interleave inside its methods' callers, not only between whole runs.
THREADS_SWITCH_INTERVAL = 1e-6


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "threads: many threads share an object; under the interpreter lock they switch every microsecond")


@pytest.fixture(autouse=True)
def _interleave_threads(request):
    if request.node.get_closest_marker("threads") is None:
        yield
        return
    previous = sys.getswitchinterval()
    sys.setswitchinterval(THREADS_SWITCH_INTERVAL)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def run_python(code: str) -> str:
    """Runs `code` in a fresh interpreter and returns what it printed. A deadlock there (with the interpreter
    lock held, say by a reference dropped under a native lock) times out instead of hanging the test run. The
    child imports the package from PYTHONPATH, as the test run does (-P: not from the working directory, whose
    package folder holds the normal build only)."""
    try:
        # Bytes, decoded here: text-mode pipes leave references behind on a debug interpreter.
        r = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True,
                           timeout=HANG, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail("the child interpreter hung: deadlocked")
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout.decode()


def wait_until(cond) -> None:
    """Polls ``cond()`` until it holds, failing after HANG."""
    deadline = time.monotonic() + HANG
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


def send_in_short_waits(ch, item, timeout: float = 0.001) -> None:
    """``ch.send_sync(item)`` made of many short timed waits: each time-out leaves nothing behind, and the
    retry after it must still find its turn."""
    while True:
        try:
            ch.send_sync(item, timeout=timeout)
            return
        except TimeoutError:
            pass


def fail_each_allocation_in_turn(call, unchanged):
    """Runs ``call`` with its first, second, ... memory allocation failing until it gets through, checking after
    every MemoryError that the state is as before; returns what it finally returned."""
    testcapi = pytest.importorskip("_testcapi")
    for n in range(100):
        testcapi.set_nomemory(n, n + 1)
        try:
            result = call()
        except MemoryError:
            testcapi.remove_mem_hooks()
            unchanged()
            continue
        finally:
            testcapi.remove_mem_hooks()
        assert n > 0, "the call allocated nothing, so it never failed"
        return result
    raise AssertionError("the call kept failing")


class LoopThread:
    """An event loop running on its own thread."""

    def __init__(self, name: str = "loop"):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def submit(self, coro):
        """Run ``coro`` on this loop; returns a concurrent.futures.Future."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def run(self, coro, timeout: float = HANG):
        return self.submit(coro).result(timeout)

    def close(self):
        if self.loop.is_closed():  # closed by the test
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(HANG)
        assert not self._thread.is_alive(), "event loop thread did not stop"
        self.loop.close()


@pytest.fixture
def loop_threads():
    """Factory of event loops on their own threads, all stopped at the end of the test."""
    made: list[LoopThread] = []

    def make(n: int = 1):
        loops = [LoopThread(f"loop-{len(made) + i}") for i in range(n)]
        made.extend(loops)
        return loops

    yield make
    for lt in made:
        lt.close()


class Names:
    """Waiter pairs by name: one shared first element (a loop, say) and a distinct plain object per name, so
    that results handed back can be read as the names they were registered under."""

    def __init__(self, empty_lists: bool = True):
        self.loop = object()
        self.objs: dict[str, object] = {}
        self.empty_lists = empty_lists  # whether a wake list may be [] rather than None

    def __getitem__(self, name):
        return self.objs.setdefault(name, object())

    def names(self, result):
        """A wake list (None, or a list of (loop, future) 2-tuples) as the names of its futures."""
        if result is None:
            return None
        assert type(result) is list
        assert result or self.empty_lists, "an empty wake list where None was due"
        out = []
        for pair in result:
            assert type(pair) is tuple and len(pair) == 2 and pair[0] is self.loop
            out.append(next(n for n, o in self.objs.items() if o is pair[1]))
        return out
