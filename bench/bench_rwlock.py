"""RawAsyncRWMutex.try_acquire_read()+release_read() against threading.Lock acquire+release, with
RawAsyncWaitGroup add(1)+done() beside them, in one run."""

from __future__ import annotations

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved, table, verdict  # noqa: E402

from quillmesh._quillmesh_core import RawAsyncRWMutex, RawAsyncWaitGroup  # noqa: E402

N = 400_000
ROUNDS = 25
LOCK = "threading.Lock acquire()+release()"
READ = "try_acquire_read()+release_read()"
TARGET = "<= 0.9x"


def cases(rw=None) -> dict:
    """Pairs of bound calls on one lock, the wait group's pair and an empty loop; ``rw`` the lock to use."""
    lock = threading.Lock()
    rw = RawAsyncRWMutex() if rw is None else rw
    wg = RawAsyncWaitGroup()

    def lock_pair(n):
        acquire, release = lock.acquire, lock.release
        for _ in range(n):
            acquire()
            release()

    def read_pair(n):
        acquire, release = rw.try_acquire_read, rw.release_read
        for _ in range(n):
            acquire()
            release()

    def write_pair(n):
        acquire, release = rw.try_acquire_write, rw.release_write
        for _ in range(n):
            acquire()
            release()

    def wait_group_pair(n):
        add, done = wg.add, wg.done
        for _ in range(n):
            add(1)
            done()

    def empty_loop(n):
        for _ in range(n):
            pass

    return {LOCK: lock_pair, READ: read_pair, "try_acquire_write()+release_write()": write_pair,
            "wait group add(1)+done()": wait_group_pair, "empty loop": empty_loop}


def main() -> int:
    rw = RawAsyncRWMutex()
    best = interleaved(cases(rw), N, rounds=ROUNDS)
    table(list(best.items()), f"Bound methods, {N} pairs per round, best of {ROUNDS} rounds (ns per pair)")
    base = best[LOCK]
    empty = best["empty loop"]
    verdict(f"{READ} / Lock pair", best[READ] / base, TARGET)
    for name in (READ, "try_acquire_write()+release_write()", "wait group add(1)+done()"):
        net = (best[name] - empty) / (base - empty)
        print(f"  {name} / Lock pair: {best[name] / base:.2f}x; loop overhead removed: {net:.2f}x")
    assert rw.snapshot() == (0, False, 0)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
