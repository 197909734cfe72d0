"""AtomicMetrics.inc_active(0) against a bare C call, len(list), in one run.

The target compares like with like: each callable looked up once, then called, so that what is measured is
the call itself. A method looked up on its object at every call (``m.inc_active(0)``) pays the attribute
lookup and the method-call path on top, which no body can win back (an empty method body measures about 1.2x
``len`` that way); that pair is printed beside it, with ``len(lst)`` looked up each call too."""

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
    """``inc_active(0)`` and ``len(list)``, each bound once and each looked up at every call, with an empty
    loop for the loop's own cost."""
    m = AtomicMetrics(4)
    lst = [1, 2, 3]

    def bare_len(n):
        f = len
        for _ in range(n):
            f(lst)

    def written_len(n):
        for _ in range(n):
            len(lst)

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

    return {"len(list)": bare_len, "bound inc_active(0)": inc_active, "len(lst), looked up": written_len,
            "m.inc_active(0)": method_inc_active, "empty loop": empty_loop}


def main() -> int:
    best = interleaved(cases(), N, rounds=ROUNDS)
    table(list(best.items()), f"AtomicMetrics, {N} calls per round, best of {ROUNDS} rounds")
    verdict("inc_active(0) / len(list), both bound once", best["bound inc_active(0)"] / best["len(list)"], TARGET)
    net = (best["bound inc_active(0)"] - best["empty loop"]) / (best["len(list)"] - best["empty loop"])
    print(f"  (loop overhead removed: {net:.2f}x)")
    written = best["m.inc_active(0)"] / best["len(lst), looked up"]
    print(f"  (as written in code, m.inc_active(0) / len(lst), both looked up at every call: {written:.2f}x)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
