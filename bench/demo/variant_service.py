"""``examples/http_service.py`` with one of its pieces swapped out, for ``where_time_goes.py``: the variant is
named by QUILLMESH_DEMO_VARIANT (see VARIANTS). Takes the service's own options. Its ``stats`` answer also
counts the RWLock waits: how many acquisitions had to wait, and for how long in all."""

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
    """Counts the waits of every RWLock: per kind, how many and their total time (from the waiter's making to
    its grant). Each loop thread counts its own, added up when asked."""
    from quillmesh import rwlock

    per_thread: dict[int, dict[str, list[float]]] = {}
    plain_init = rwlock._Waiter.__init__

    def init(self: Any, loop: asyncio.AbstractEventLoop, is_writer: bool) -> None:
        plain_init(self, loop, is_writer)
        kind = "write" if is_writer else "read"
        t0 = time.perf_counter()

        def done(_: Any) -> None:
            mine = per_thread.get(threading.get_ident())
            if mine is None:
                mine = per_thread[threading.get_ident()] = {"read": [0, 0.0], "write": [0, 0.0]}
            mine[kind][0] += 1
            mine[kind][1] += time.perf_counter() - t0

        self.add_done_callback(done)

    rwlock._Waiter.__init__ = init  # type: ignore[method-assign]
    plain_report = hs.report

    def report(service: hs.Service) -> str:
        res = json.loads(plain_report(service))
        res["waits"] = {kind: [sum(t[kind][0] for t in list(per_thread.values())),
                               sum(t[kind][1] for t in list(per_thread.values()))] for kind in ("read", "write")}
        return json.dumps(res)

    hs.report = report  # type: ignore[assignment]


if __name__ == "__main__":
    install(os.environ.get("QUILLMESH_DEMO_VARIANT", "as is"))
    hs.main()
