"""The demo's chart: one PNG per build from the figures that ``run_demo.py`` gathered.

    python3 bench/demo/chart.py build/demo/NAME.json [OUT.png]
"""

from __future__ import annotations

import json
import math
import pathlib
import sys
from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLE = {  # mode: (label, colour, marker)
    "asyncio": ("one asyncio loop", "tab:gray", "s"),
    "processes": ("N processes, one loop each", "tab:blue", "o"),
    "quillmesh": ("quillmesh Runtime(loops=N)", "tab:orange", "D"),
}


def draw(res: dict[str, Any], path: pathlib.Path) -> None:
    rows = res["rows"]
    fig, axes = plt.subplots(2, 3, figsize=(16, 9))
    fig.suptitle(f"{res['name']} ({res['interpreter']}): server on {len(res['server_cpus'])} CPUs, "
                 f"load ({res['client']}, {res['connections']} connections) on {len(res['load_cpus'])} others")
    panels = [(axes[0][0], "rps", 1e-3, "thousand requests/s"), (axes[0][1], "p99", 1e3, "p99 latency, ms"),
              (axes[0][2], "server_cores", 1, "server CPU, cores busy")]
    for ax, key, scale, title in panels:
        for mode, (label, colour, marker) in STYLE.items():
            mine = sorted((r for r in rows if r["mode"] == mode), key=lambda r: r["loops"])
            if not mine:
                continue
            xs = [r["loops"] for r in mine]
            ys = [r[key] * scale for r in mine]
            if mode == "asyncio":
                ax.axhline(ys[0], color=colour, linestyle=":", label=f"{label} (N=1)")
            else:
                ax.plot(xs, ys, marker=marker, color=colour, label=label)
        ax.set_title(title)
        ax.set_xlabel("N (loops or processes)")
        ax.set_xticks(sorted({r["loops"] for r in rows}))
        ax.grid(alpha=0.3)
        ax.set_ylim(bottom=0)
    axes[0][0].legend(fontsize=8)

    ax = axes[1][0]
    ratio_ns, ratios = [], []
    by = {(r["mode"], r["loops"]): r for r in rows}
    for n in sorted({r["loops"] for r in rows}):
        if ("quillmesh", n) in by and ("processes", n) in by:
            ratio_ns.append(n)
            ratios.append(by["quillmesh", n]["rps"] / by["processes", n]["rps"])
    ax.bar([str(n) for n in ratio_ns], ratios, color="tab:orange")
    ax.axhline(1.0, color="black", linewidth=1)
    for i, v in enumerate(ratios):
        ax.text(i, v, f"{v:.2f}", ha="center", va="bottom", fontsize=9)
    ax.set_title("quillmesh / N processes, requests/s")
    ax.set_xlabel("N")

    ax = axes[1][1]
    sweeps: dict[int, list[dict[str, Any]]] = {}
    for r in res.get("workers") or []:
        sweeps.setdefault(r["loops"], []).append(r)
    if sweeps:
        counts = sorted({r["workers"] for rows_ in sweeps.values() for r in rows_})
        width = 0.8 / len(sweeps)
        for k, (loops, rows_) in enumerate(sorted(sweeps.items())):
            by_count = {r["workers"]: r["rps"] / 1e3 for r in rows_}
            ax.bar([i + k * width for i in range(len(counts))], [by_count.get(c, 0) for c in counts], width,
                   label=f"N={loops}")
        ax.set_xticks([i + width * (len(sweeps) - 1) / 2 for i in range(len(counts))], [str(c) for c in counts])
        ax.set_title("quillmesh: thousand requests/s by worker count")
        ax.set_xlabel("workers")
        ax.legend(fontsize=8)
    else:
        ax.set_visible(False)

    ax = axes[1][2]
    block = res.get("block") or []
    if block:
        labels, values, colours = [], [], []
        for r in block:
            labels.append(f"N={r['loops']}\nall")
            values.append(r["p99"] * 1e3)
            colours.append("tab:red")
            if r["loops"] > 1:
                labels.append(f"N={r['loops']}\nother loops")
                values.append(r["p99_other_loops"] * 1e3)
                colours.append("tab:green")
        ax.bar(labels, [0 if math.isnan(v) else v for v in values], color=colours)
        for i, v in enumerate(values):
            ax.text(i, v, f"{v:.1f} ms", ha="center", va="bottom", fontsize=9)
        ax.set_title(f"p99 of GET / beside a 50 ms blocking handler every {res['block_every']} s")
    else:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


if __name__ == "__main__":
    src = pathlib.Path(sys.argv[1])
    draw(json.loads(src.read_text()), pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else src.with_suffix(".png"))
