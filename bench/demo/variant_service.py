"""``examples/http_service.py`` with one of its pieces swapped out, for ``where_time_goes.py``: the variant is
named by QUILLMESH_DEMO_VARIANT (see VARIANTS). Takes the service's own options. Its ``stats`` answer also
counts the RWLock waits: how many acquisitions had to wait, for how long in all, and how much of that was spent
queued rather than on the grant's way to its task."""

from __future__ import annotations

import asyncio
import json
import os
import pathlib
import sys
import threading
import time
from contextlib import nullcontext
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import http_service as hs  # noqa: E402

VARIANTS = {
    "as is": set(),
    "no write lock": {"unlocked writes"},
    "no RWLock": {"unlocked writes", "unlocked reads"},
    "asyncio's executor": {"default executor"},
    "no RWLock, asyncio's executor": {"unlocked writes", "unlocked reads", "default executor"},
}


def install(variant: str) -> None:
    changes = VARIANTS[variant]
    plain_init = hs.Service.__init__

    def init(self: hs.Service, loops: int, read: Any, write: Any, offload: Any) -> None:
        if "unlocked reads" in changes:
            read = nullcontext
        if "unlocked writes" in changes:
            write = nullcontext
        if "default executor" in changes:
            offload = hs.offload_default
        plain_init(self, loops, read, write, offload)

    hs.Service.__init__ = init  # type: ignore[method-assign]
    count_waits()


def count_waits() -> None:
    """Counts the waits of every RWLock: per kind, how many, their total time (from the waiter's making until its
    loop runs the completion of its grant) and the part of it spent queued (until a release handed it the lock;
    the rest is the hand-over: the grant on its way to the waiter's loop, and the loop getting to it). Each loop
    thread counts its own, added up when asked."""
    from quillmesh import rwlock

    per_thread: dict[int, dict[str, list[float]]] = {}

    class TimedWaiter(rwlock._Waiter):
        __slots__ = ("made", "sent")

        def __init__(self, loop: asyncio.AbstractEventLoop, is_writer: bool) -> None:
            super().__init__(loop, is_writer)
            self.made, self.sent = time.perf_counter(), 0.0
            self.add_done_callback(done)

    def done(fut: Any) -> None:
        mine = per_thread.get(threading.get_ident())
        if mine is None:
            mine = per_thread[threading.get_ident()] = {"read": [0, 0.0, 0.0], "write": [0, 0.0, 0.0]}
        counts = mine["write" if fut.is_writer else "read"]
        now = time.perf_counter()
        counts[0] += 1
        counts[1] += now - fut.made
        counts[2] += (fut.sent or now) - fut.made

    plain_wake = rwlock.wake_by_loop

    def wake_by_loop(lists: Any, *args: Any) -> None:
        now = time.perf_counter()
        for pairs in lists:
            for _, fut in pairs or ():
                if isinstance(fut, TimedWaiter) and not fut.sent:
                    fut.sent = now
        plain_wake(lists, *args)

    rwlock._Waiter = TimedWaiter  # type: ignore[misc]
    rwlock.wake_by_loop = wake_by_loop  # type: ignore[assignment]
    plain_report = hs.report

    def report(service: hs.Service) -> str:
        res = json.loads(plain_report(service))
        threads = list(per_thread.values())
        res["waits"] = {kind: [sum(t[kind][i] for t in threads) for i in range(3)] for kind in ("read", "write")}
        return json.dumps(res)

    hs.report = report  # type: ignore[assignment]


if __name__ == "__main__":
    install(os.environ.get("QUILLMESH_DEMO_VARIANT", "as is"))
    hs.main()
