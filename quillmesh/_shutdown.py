"""What a runtime's shutdown keeps of its own, and what it says while it waits.

``Gate`` is the "shutdown has finished" flag, which any thread may wait for in timed steps, also a signal handler
that interrupted a thread in the middle of waiting for it (a ``threading.Event`` takes a plain lock inside
``wait``, which such a handler would wait for forever). ``Ending`` is the rest of the shutdown's state: who runs
the sequence, which step it is at, when it reports next. ``report`` says what a shutdown is still waiting for:
the tasks of the loops that still run (name, coroutine, where each waits) and the threads (name, the line each
is at); the shutdown logs it (logger "quillmesh", WARNING) once it has waited ``REPORT_AFTER`` seconds, and again
after twice as long each time, up to once a minute.
"""

from __future__ import annotations

import asyncio
import functools
import logging
import sys
import threading
import time
from asyncio.constants import THREAD_JOIN_TIMEOUT
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import Future
from types import FrameType
from typing import Any

__all__ = ["ASK_TIMEOUT", "Ending", "Gate", "MOST_LINES", "REPORT_AFTER", "REPORT_EVERY_AT_MOST",
           "THREAD_JOIN_TIMEOUT", "describe_tasks", "log", "report"]

log = logging.getLogger("quillmesh")

REPORT_AFTER = 5.0  # seconds a shutdown waits before it says what for
REPORT_EVERY_AT_MOST = 60.0  # the pause between two reports doubles up to this
ASK_TIMEOUT = 1.0  # how long a report waits for a loop to list its tasks: a loop that is blocked does not answer
MOST_LINES = 100  # a report names this many tasks and threads at most, then counts the rest


class Gate:
    """A flag set once, waited for in timed steps. The flag is read first and set before the lock is freed, so a
    waiter that a signal handler interrupts while it holds the lock for a moment lets the handler's own wait
    return at once instead of waiting for it."""

    __slots__ = ("_lock", "_set")

    def __init__(self, is_set: bool = False) -> None:
        self._lock = threading.Lock()  # held while the flag is unset
        self._set = is_set
        if not is_set:
            self._lock.acquire()

    def is_set(self) -> bool:
        return self._set

    def set(self) -> None:
        """Sets the flag and frees the waiters (called once, by the shutdown's last step)."""
        if not self._set:
            self._set = True
            self._lock.release()

    def wait(self, timeout: float) -> bool:
        """Whether the flag is set, waiting ``timeout`` seconds at most for it."""
        if self._set:
            return True
        if self._lock.acquire(timeout=max(timeout, 0.0)):
            self._lock.release()
        return self._set


class Ending:
    """A runtime's shutdown: the threads started to run it, which of them does, the step it is at and when it
    reports next. Made with the runtime, before anything of it can be interrupted."""

    __slots__ = ("unclaimed", "stoppers", "step", "began", "next_report", "pause", "abandoned")

    def __init__(self) -> None:
        # Holds one token until a shutdown thread takes it and runs the sequence: list.pop is atomic, with or
        # without the GIL, so exactly one runs it however many were started.
        self.unclaimed = [True]
        self.stoppers: list[threading.Thread] = []  # every shutdown thread started (spares end at once)
        self.step = "starting"  # what the sequence waits for, for the reports
        self.began = 0.0  # when the sequence began (monotonic)
        self.next_report = 0.0
        self.pause = REPORT_AFTER
        self.abandoned = False  # the interpreter exits: waiters inside shutdown() return unfinished

    def begin(self) -> None:
        self.began = time.monotonic()
        self.next_report = self.began + REPORT_AFTER

    def due(self, now: float) -> bool:
        """Whether a report is due; if so, the next one is scheduled."""
        if now < self.next_report:
            return False
        self.next_report = now + self.pause
        self.pause = min(self.pause * 2, REPORT_EVERY_AT_MOST)
        return True


def _where(frame: FrameType | None) -> str:
    if frame is None:
        return "(no frame)"
    code = frame.f_code
    return f"{code.co_filename}:{frame.f_lineno} in {code.co_name}"


def _await_chain(coro: Any) -> str:
    """Where a suspended coroutine waits: its own line, then each coroutine it awaits, innermost last."""
    places: list[str] = []
    while coro is not None and len(places) < 16:
        frame = getattr(coro, "cr_frame", None) or getattr(coro, "gi_frame", None)
        if frame is None:
            break
        places.append(_where(frame))
        coro = getattr(coro, "cr_await", None) or getattr(coro, "gi_yieldfrom", None)
    return " > ".join(places) or "(not started)"


def describe_tasks(loop: asyncio.AbstractEventLoop, skip: Callable[[asyncio.Task[Any]], bool]) -> list[str]:
    """The pending tasks of ``loop``, each as name, coroutine and where it waits (on the loop's own thread, where
    reading a task's frames cannot race its steps)."""
    out = []
    for t in asyncio.all_tasks(loop):
        if skip(t):
            continue
        coro = t.get_coro()
        name = getattr(coro, "__qualname__", None) or type(coro).__name__
        out.append(f"task {t.get_name()!r} ({name}) at {_await_chain(coro)}")
    return out


def _ask(loop: asyncio.AbstractEventLoop, fn: Callable[[], list[str]]) -> Future[list[str]] | None:
    """``fn()`` on ``loop``'s thread, as a future; None when the loop is closed."""
    fut: Future[list[str]] = Future()

    def answer() -> None:
        try:
            fut.set_result(fn())
        except BaseException as exc:
            fut.set_exception(exc)

    try:
        loop.call_soon_threadsafe(answer)
    except RuntimeError:
        return None
    return fut


def report(loops: Sequence[tuple[asyncio.AbstractEventLoop, threading.Thread]],
           threads: Iterable[threading.Thread], skip: Callable[[asyncio.Task[Any]], bool]) -> list[str]:
    """What is still running: the tasks of every loop that answers within ``ASK_TIMEOUT`` (from any thread but
    theirs), the thread of each loop that does not, and every thread of ``threads`` still alive."""
    me = threading.current_thread()
    asked = [(thread, _ask(loop, functools.partial(describe_tasks, loop, skip)))
             for loop, thread in loops if thread.is_alive() and thread is not me]
    deadline = time.monotonic() + ASK_TIMEOUT
    lines: list[str] = []
    silent: list[threading.Thread] = []
    for thread, fut in asked:
        if fut is None:  # closed: nothing of it runs
            continue
        try:
            lines.extend(fut.result(max(deadline - time.monotonic(), 0.0)))
        except TimeoutError:
            silent.append(thread)  # blocked: where its thread is says why
        except BaseException:  # closed meanwhile, or a task that cannot be described: its thread tells
            silent.append(thread)
    frames = sys._current_frames()
    for t in [*silent, *threads]:
        if t.is_alive() and t is not me:
            lines.append(f"thread {t.name!r} at {_where(frames.get(t.ident or 0))}")
    del frames
    if len(lines) > MOST_LINES:
        lines[MOST_LINES:] = [f"and {len(lines) - MOST_LINES} more"]
    return lines
