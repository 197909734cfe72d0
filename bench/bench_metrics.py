"""AtomicMetrics.inc_active(0) against a bare C call, len(list), in one run."""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import interleaved, table, verdict  # noqa: E402

from quillmesh._quillmesh_core import AtomicMetrics  # noqa: E402

N = 500_000
ROUNDS = 30
TARGET = "<= 1.2x"


def cases() -> dict:
    """``m.inc_active(0)`` (as written in code, the attribute looked up each call), the same call bound once,
    and ``len(list)``, with an empty loop for the loop's own cost."""
    m = AtomicMetrics(4)
    lst = [1, 2, 3]

    def bare_len(n):
        f = len
        for _ in range(n):
            f(lst)

    def inc_active(n):
        inc = m.inc_active
        for _ in range(n):
            inc(0)

    def method_inc_active(n):
        for _ in range(n):
            m.inc_active(0)

    def empty_loop(n):
        for _ in range(n):
            pass

    return {"len(list)": bare_len, "m.inc_active(0)": method_inc_active, "bound inc_active(0)": inc_active,
            "empty loop": empty_loop}


def main() -> int:
    best = interleaved(cases(), N, rounds=ROUNDS)
    table(list(best.items()), f"AtomicMetrics, {N} calls per round, best of {ROUNDS} rounds")
    verdict("m.inc_active(0) / len(list)", best["m.inc_active(0)"] / best["len(list)"], TARGET)
    net = (best["m.inc_active(0)"] - best["empty loop"]) / (best["len(list)"] - best["empty loop"])
    print(f"  (loop overhead removed: {net:.2f}x)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
