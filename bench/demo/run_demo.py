"""The demo: the HTTP service of ``examples/http_service.py`` served by one asyncio loop, by N processes with
one asyncio loop each, and by quillmesh with N loops, under the same load from other processes on other CPUs.

    python3 bench/demo/run_demo.py --python python3.14t --name "free-threaded 3.14t" [--seconds 3] [--rounds 1]

The server runs on the first two thirds of the CPUs, pinned there; the load (wrk, keep-alive, 256 connections,
one thread per CPU) on the last third. Each run starts a fresh server, loads it for ``--warmup`` seconds, then
measures for ``--seconds``: requests/s, wrk's p50 and p99 latency, the CPU the server used (its processes'
CPU time over the wall time, so "cores busy"), the load generator's CPU (to show it was not the limit) and how
many connections each loop took. With ``--rounds`` R every run is made R times, the runs of one round in turn,
and the median round (by requests/s) is shown.

Then the worker threads of quillmesh with N = half the cores loops (``--workers``), and what several loops do
for a handler that blocks its loop 50 ms (``GET /block`` every 0.2 s, measured with the demo's own client, which
knows which loop served each request). Before anything runs, the package and the service are compiled to
bytecode (``compileall``): a module imported from source on the free-threaded build keeps its constants
mortal, and every thread that runs its code then fights over their reference counts (``bytecode_trap.py``).

Writes ``OUT.json`` and, where matplotlib is importable, ``OUT.png`` (``--out``, default build/demo/NAME).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import re
import resource
import select
import shutil
import statistics
import subprocess
import sys
import time
from collections import Counter
from collections.abc import Iterable, Sequence
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SERVICE = ROOT / "examples" / "http_service.py"
CLIENT = HERE / "client.py"
WRK_REPORT = HERE / "report.lua"
sys.path.insert(0, str(HERE))

from client import percentile  # noqa: E402  (beside this file)

START_TIMEOUT = 30.0  # a server that is not listening by then has failed
STOP_TIMEOUT = 30.0
MODES = {
    "asyncio": "one asyncio loop",
    "processes": "N processes, one asyncio loop each (SO_REUSEPORT)",
    "quillmesh": "quillmesh, Runtime(loops=N)",
}


# ---- CPUs -----------------------------------------------------------------------------------------------------


def split_cpus(cpus: Sequence[int]) -> tuple[list[int], list[int]]:
    """The server's CPUs and the load's: the load gets the last third (at least one); one CPU is shared."""
    cpus = sorted(cpus)
    if len(cpus) < 2:
        return list(cpus), list(cpus)
    load = max(1, len(cpus) // 3)
    return cpus[:-load], cpus[-load:]


def cpu_list(cpus: Iterable[int]) -> str:
    """``0-9`` for 0..9, ``0,2,4`` otherwise."""
    cpus = sorted(cpus)
    if cpus and cpus == list(range(cpus[0], cpus[-1] + 1)) and len(cpus) > 2:
        return f"{cpus[0]}-{cpus[-1]}"
    return ",".join(map(str, cpus))


def spawn(cmd: list[str], cpus: Sequence[int], **kwds: Any) -> subprocess.Popen[Any]:
    """Starts ``cmd`` pinned to ``cpus`` (its children inherit the pinning), in a process group of its own."""
    return subprocess.Popen(cmd, preexec_fn=lambda: os.sched_setaffinity(0, cpus), start_new_session=True, **kwds)


def reap(proc: subprocess.Popen[Any], timeout: float) -> None:
    """Waits for ``proc``; kills its process group if it has not exited in time."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()
        raise RuntimeError(f"{proc.args!r} did not exit within {timeout} s: killed") from None


# ---- the server -----------------------------------------------------------------------------------------------


class Server:
    """One run's server process (``examples/http_service.py``), pinned, asked for its figures over stdin."""

    def __init__(self, python: str, mode: str, loops: int, workers: int | None, cpus: Sequence[int],
                 service: str | os.PathLike[str] = SERVICE) -> None:
        cmd = [python, str(service), "--mode", mode, "--loops", str(loops)]
        if workers is not None:
            cmd += ["--workers", str(workers)]
        self.proc = spawn(cmd, cpus, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            words = self._line(START_TIMEOUT).split()
            if words[:1] != [b"ready"]:
                raise RuntimeError(f"the server said {words!r}, not 'ready PORT'")
            self.port = int(words[1])
        except BaseException:
            self.stop()
            raise

    def _line(self, timeout: float) -> bytes:
        assert self.proc.stdout is not None
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            raise RuntimeError(f"the server ({' '.join(map(str, self.proc.args))}) gave no answer")
        return line

    def stats(self) -> dict[str, Any]:
        assert self.proc.stdin is not None
        self.proc.stdin.write(b"stats\n")
        self.proc.stdin.flush()
        return json.loads(self._line(START_TIMEOUT))

    def stop(self) -> None:
        if self.proc.stdin is not None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        reap(self.proc, STOP_TIMEOUT)


# ---- the load -------------------------------------------------------------------------------------------------


def wrk(port: int, seconds: float, connections: int, cpus: Sequence[int]) -> dict[str, Any]:
    """One wrk run: requests, latency percentiles (seconds), errors, and wrk's own CPU use (cores)."""
    threads = max(1, min(len(cpus), connections))
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{max(1, round(seconds))}s", "--latency",
           "-s", str(WRK_REPORT), f"http://127.0.0.1:{port}/"]
    cpu0, t0 = children_cpu(), time.perf_counter()
    proc = spawn(cmd, cpus, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=seconds + 60)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"wrk failed ({proc.returncode}): {err.strip()}")
    report = json.loads(out.strip().splitlines()[-1])
    used = children_cpu() - cpu0
    return {"requests": report["requests"], "seconds": report["duration_us"] / 1e6,
            "p50": report["p50_us"] / 1e6, "p90": report["p90_us"] / 1e6, "p99": report["p99_us"] / 1e6,
            "errors": report["errors"] + report["non_2xx"], "load_cores": used / wall}


def children_cpu() -> float:
    """CPU time of this process's children that have been waited for: read before and after a load's run, the
    load's own (no server is waited for meanwhile)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def python_client(port: int, seconds: float, warmup: float, connections: int, cpus: Sequence[int],
                  block_every: float = 0.0) -> dict[str, Any]:
    """The demo's own client, one process per load CPU (at most one per connection)."""
    procs = max(1, min(len(cpus), connections))
    shares = [connections // procs + (i < connections % procs) for i in range(procs)]
    cpu0, t0 = children_cpu(), time.perf_counter()
    running = []
    for i, share in enumerate(shares):
        cmd = [sys.executable, str(CLIENT), "--port", str(port), "--connections", str(share),
               "--seconds", str(seconds), "--warmup", str(warmup)]
        if block_every and i == 0:
            cmd += ["--block-every", str(block_every)]
        running.append(spawn(cmd, [cpus[i % len(cpus)]], stdout=subprocess.PIPE, text=True))
    reports = []
    for proc in running:
        out, _ = proc.communicate(timeout=warmup + seconds + 60)
        if proc.returncode != 0:
            raise RuntimeError(f"the demo's client failed ({proc.returncode})")
        reports.append(json.loads(out))
    wall = time.perf_counter() - t0
    hists: dict[str, Counter[int]] = {}
    for r in reports:
        for name, h in r["latency"].items():
            hists.setdefault(name, Counter()).update({int(b): n for b, n in h.items()})
    everything = sum(hists.values(), Counter())
    blocker_loops = sum((Counter(r["blocker_loops"]) for r in reports), Counter())
    return {"requests": sum(r["requests"] for r in reports), "seconds": seconds,
            "p50": percentile(everything, 50), "p90": percentile(everything, 90), "p99": percentile(everything, 99),
            "errors": sum(r["errors"] for r in reports), "load_cores": (children_cpu() - cpu0) / wall,
            "hists": hists, "blocker_loops": dict(blocker_loops)}


# ---- one run --------------------------------------------------------------------------------------------------


def run_once(args: argparse.Namespace, mode: str, loops: int, workers: int | None,
             server_cpus: Sequence[int], load_cpus: Sequence[int]) -> dict[str, Any]:
    server = Server(args.python, mode, loops, workers, server_cpus, args.service)
    if args.client == "wrk":
        def load(seconds: float) -> dict[str, Any]:
            return wrk(server.port, seconds, args.connections, load_cpus)
    else:
        def load(seconds: float) -> dict[str, Any]:
            return python_client(server.port, seconds, 0.0, args.connections, load_cpus)
    try:
        if args.warmup > 0:
            load(args.warmup)
        before = server.stats()
        t0 = time.perf_counter()
        figures = load(args.seconds)
        wall = time.perf_counter() - t0
        after = server.stats()
    finally:
        server.stop()
    conns = [a["connections"] - b["connections"] for a, b in zip(after["loops"], before["loops"])]
    return {"mode": mode, "loops": loops, "workers": workers, "rps": figures["requests"] / figures["seconds"],
            "p50": figures["p50"], "p99": figures["p99"], "errors": figures["errors"],
            "server_cores": (after["cpu"] - before["cpu"]) / wall, "load_cores": figures["load_cores"],
            "connections_per_loop": conns, "stats": [before, after]}


def measure(args: argparse.Namespace, configs: list[tuple[str, int, int | None]],
            server_cpus: Sequence[int], load_cpus: Sequence[int]) -> list[dict[str, Any]]:
    """Every config ``args.rounds`` times, the configs of a round in turn (each round starting one further on,
    so that no config always follows the same one); of each, the median round by requests/s."""
    runs: dict[int, list[dict[str, Any]]] = {i: [] for i in range(len(configs))}
    order = list(range(len(configs)))
    for r in range(args.rounds):
        for i in order[r % len(order):] + order[:r % len(order)]:
            mode, loops, workers = configs[i]
            row = run_once(args, mode, loops, workers, server_cpus, load_cpus)
            runs[i].append(row)
            if not args.quiet:
                print(f"  round {r + 1}/{args.rounds}: {describe(row)}", flush=True)
    chosen = []
    for i in range(len(configs)):
        rows = sorted(runs[i], key=lambda row: row["rps"])
        row = dict(rows[(len(rows) - 1) // 2])
        row["rps_rounds"] = [x["rps"] for x in runs[i]]
        chosen.append(row)
    return chosen


def describe(row: dict[str, Any]) -> str:
    workers = "" if row["workers"] is None else f", workers={row['workers']}"
    return (f"{row['mode']} N={row['loops']}{workers}: {row['rps']:,.0f} req/s, p99 {row['p99'] * 1e3:.2f} ms, "
            f"server {row['server_cores']:.2f} cores")


# ---- the experiments ------------------------------------------------------------------------------------------


def block_experiment(args: argparse.Namespace, loops_list: Sequence[int], server_cpus: Sequence[int],
                     load_cpus: Sequence[int]) -> list[dict[str, Any]]:
    """quillmesh with each N of ``loops_list`` while one connection asks for GET /block every 0.2 s."""
    rows = []
    for loops in loops_list:
        server = Server(args.python, "quillmesh", loops, None, server_cpus, args.service)
        try:
            load = python_client(server.port, args.seconds, args.warmup, args.block_connections, load_cpus,
                                 block_every=args.block_every)
        finally:
            server.stop()
        hists = load["hists"]
        blocked = set(load["blocker_loops"])
        others = sum((h for name, h in hists.items() if name not in blocked), Counter())
        rows.append({"loops": loops, "rps": load["requests"] / load["seconds"], "p50": load["p50"],
                     "p99": load["p99"], "p99_other_loops": percentile(others, 99) if loops > 1 else load["p99"],
                     "p50_other_loops": percentile(others, 50) if loops > 1 else load["p50"],
                     "blocker_loops": sorted(blocked), "blocks": sum(load["blocker_loops"].values())})
    return rows


def compile_first(python: str) -> str:
    """Compiles the package the server will import and the service to bytecode; returns the package folder."""
    # -P: found on PYTHONPATH as the server finds it, not in the working directory's package folder.
    where = subprocess.run([python, "-P", "-c", "import importlib.util as u; "
                                          "print(u.find_spec('quillmesh').submodule_search_locations[0])"],
                           check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run([python, "-m", "compileall", "-q", where, str(SERVICE.parent)], check=True)
    return where


# ---- the report -----------------------------------------------------------------------------------------------


def ms(seconds: float) -> str:
    return "-" if math.isnan(seconds) else f"{seconds * 1e3:.2f}"


def kilo(rps: float) -> str:
    return f"{rps / 1e3:.1f}k"


def spread(values: Sequence[int]) -> str:
    if not values:
        return "-"
    return str(values[0]) if len(values) == 1 else f"{min(values)}-{max(values)}"


def print_report(res: dict[str, Any]) -> bool:
    """Prints the tables; returns whether quillmesh served at least as many requests/s as the processes at
    every N."""
    print(f"\n{res['name']}: {res['interpreter']}")
    print(f"  server on CPUs {cpu_list(res['server_cpus'])}, load ({res['client']}, {res['connections']} "
          f"connections) on CPUs {cpu_list(res['load_cpus'])}; {res['seconds']} s per run after "
          f"{res['warmup']} s of warm-up, median of {res['rounds']} round(s); load average before/after: "
          f"{res['loadavg'][0]:.1f}/{res['loadavg'][1]:.1f}")
    rows = res["rows"]
    print("\n  | server | N | req/s | p50 ms | p99 ms | server cores | load cores | connections per loop |")
    print("  | --- | --- | --- | --- | --- | --- | --- | --- |")
    for row in rows:
        print(f"  | {MODES[row['mode']]} | {row['loops']} | {row['rps']:,.0f} | {ms(row['p50'])} | "
              f"{ms(row['p99'])} | {row['server_cores']:.2f} | {row['load_cores']:.2f} | "
              f"{spread(row['connections_per_loop'])} |")
    ns = sorted({row["loops"] for row in rows})
    by = {(row["mode"], row["loops"]): row for row in rows}
    print("\n  | server | " + " | ".join(f"N={n}" for n in ns) + " |")
    print("  | --- |" + " --- |" * len(ns))
    for mode in MODES:
        cells = [kilo(by[mode, n]["rps"]) if (mode, n) in by else "" for n in ns]
        print(f"  | {MODES[mode]} | " + " | ".join(cells) + " |")
    holds = True
    ratios = []
    for n in ns:
        if ("quillmesh", n) in by and ("processes", n) in by:
            ratio = by["quillmesh", n]["rps"] / by["processes", n]["rps"]
            ratios.append(f"N={n} {ratio:.2f}x")
            holds = holds and ratio >= 1.0
    print(f"\n  quillmesh / processes: {', '.join(ratios)}")
    sweeps: dict[int, list[dict[str, Any]]] = {}
    for row in res.get("workers") or []:
        sweeps.setdefault(row["loops"], []).append(row)
    for loops, sweep in sweeps.items():
        best = max(row["rps"] for row in sweep)
        print(f"\n  quillmesh, N={loops} loops on {len(res['server_cpus'])} server CPUs, by worker count:")
        for row in sweep:
            mark = "  (best)" if row["rps"] == best else f"  ({row['rps'] / best - 1:+.1%})"
            print(f"    workers={row['workers']:<3} {row['rps']:>10,.0f} req/s, p99 {ms(row['p99'])} ms, "
                  f"server {row['server_cores']:.2f} cores{mark}")
    if res.get("block"):
        print(f"\n  a handler that blocks its loop {50} ms, asked for every {res['block_every']} s, beside "
              f"{res['block_connections']} connections of GET / (the demo's client):")
        for row in res["block"]:
            other = "" if row["loops"] == 1 else (f"; on the {row['loops'] - 1} other loops p50 "
                                                 f"{ms(row['p50_other_loops'])} ms, p99 {ms(row['p99_other_loops'])} ms")
            print(f"    quillmesh N={row['loops']}: {row['rps']:,.0f} req/s, all GET / p50 {ms(row['p50'])} ms, "
                  f"p99 {ms(row['p99'])} ms{other}")
    return holds


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 2)[2])
    ap.add_argument("--python", default=sys.executable, help="the server's interpreter (default: this one)")
    ap.add_argument("--name", default=None, help="what to call this build in the report (default: from --python)")
    ap.add_argument("--out", default=None, help="OUT of OUT.json and OUT.png (default: build/demo/<name>)")
    ap.add_argument("--seconds", type=float, default=3.0, help="measured seconds per run (default 3)")
    ap.add_argument("--warmup", type=float, default=1.0, help="seconds of load before each measurement (default 1)")
    ap.add_argument("--rounds", type=int, default=1, help="runs of each setup; the median is shown (default 1)")
    ap.add_argument("--connections", type=int, default=256, help="keep-alive connections of the load (default 256)")
    ap.add_argument("--loops", default=None, help="the Ns, comma-separated (default: 1,2,4 and half the cores)")
    ap.add_argument("--modes", default=",".join(MODES), help=f"which servers (default {','.join(MODES)})")
    ap.add_argument("--workers", default=None,
                    help="worker counts for quillmesh with N = half the cores (default: 1,2,4,8 and the server's "
                         "CPUs; 'none' to skip)")
    ap.add_argument("--workers-loops", default=None,
                    help="the Ns of the worker counts (default: half the cores)")
    ap.add_argument("--block-every", type=float, default=0.2,
                    help="seconds between two GET /block in the blocking experiment (0 skips it; default 0.2)")
    ap.add_argument("--block-connections", type=int, default=64, help="connections beside it (default 64)")
    ap.add_argument("--block-loops", default=None, help="its Ns, comma-separated (default: 1 and half the cores)")
    ap.add_argument("--client", choices=["wrk", "python"], default=None,
                    help="load generator (default: wrk where installed, else the demo's own)")
    ap.add_argument("--cpus", default=None, help="CPUs to use, as 0-14 or 0,1,2 (default: all usable)")
    ap.add_argument("--quiet", action="store_true", help="no line per run")
    ap.add_argument("--service", default=str(SERVICE), help="the service script (default: %(default)s)")
    ap.add_argument("--no-compile", action="store_true",
                    help="measure without compiling to bytecode first (to see the trap that the compiling avoids)")
    args = ap.parse_args(argv)
    args.client = args.client or ("wrk" if shutil.which("wrk") else "python")

    cpus = parse_cpus(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    server_cpus, load_cpus = split_cpus(cpus)
    half = max(1, len(cpus) // 2)
    if args.loops:
        ns = [int(n) for n in args.loops.split(",")]
    else:
        ns = sorted({n for n in (1, 2, 4, half) if n <= max(1, len(server_cpus))})
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in MODES:
            ap.error(f"unknown mode {m!r}")
    interpreter = subprocess.run([args.python, "-c", "import sys, sysconfig; print(sys.version.split()[0], "
                                  "'free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else 'GIL')"],
                                 check=True, capture_output=True, text=True).stdout.strip()
    name = args.name or f"Python {interpreter}"
    out = pathlib.Path(args.out) if args.out else ROOT / "build" / "demo" / re.sub(r"[^\w.-]+", "-", name).strip("-")
    out.parent.mkdir(parents=True, exist_ok=True)
    if args.no_compile:
        print(f"{name}: not compiled to bytecode first (--no-compile)", flush=True)
    else:
        package = compile_first(args.python)
        print(f"{name}: compiled {package} and {SERVICE.parent} to bytecode first", flush=True)

    loadavg_before = os.getloadavg()[0]
    configs: list[tuple[str, int, int | None]] = []
    if "asyncio" in modes:
        configs.append(("asyncio", 1, None))
    for n in ns:
        configs += [(m, n, None) for m in ("processes", "quillmesh") if m in modes]
    rows = measure(args, configs, server_cpus, load_cpus)

    sweep_rows: list[dict[str, Any]] = []
    if args.workers != "none" and "quillmesh" in modes:
        counts = ([int(w) for w in args.workers.split(",")] if args.workers
                  else sorted({1, 2, 4, 8, len(server_cpus)}))
        sweep_ns = [int(n) for n in args.workers_loops.split(",")] if args.workers_loops else [half]
        if not args.quiet:
            print("  worker counts:", flush=True)
        sweep_rows = measure(args, [("quillmesh", n, w) for n in sweep_ns for w in counts], server_cpus, load_cpus)

    block_rows: list[dict[str, Any]] = []
    if args.block_every > 0:
        block_ns = [int(n) for n in args.block_loops.split(",")] if args.block_loops else sorted({1, half})
        block_rows = block_experiment(args, block_ns, server_cpus, load_cpus)

    res = {"name": name, "interpreter": interpreter, "python": args.python, "client": args.client,
           "connections": args.connections, "seconds": args.seconds, "warmup": args.warmup, "rounds": args.rounds,
           "server_cpus": server_cpus, "load_cpus": load_cpus, "cpus": len(cpus),
           "loadavg": [loadavg_before, os.getloadavg()[0]], "rows": rows, "workers": sweep_rows,
           "block": block_rows, "block_every": args.block_every, "block_connections": args.block_connections}
    holds = print_report(res)
    out.with_suffix(".json").write_text(json.dumps(res, indent=1, default=_plain))
    try:
        from chart import draw
    except ImportError:  # no matplotlib here
        print(f"\n  figures in {out.with_suffix('.json')} (no matplotlib for the chart)")
    else:
        draw(res, out.with_suffix(".png"))
        print(f"\n  figures in {out.with_suffix('.json')}, chart in {out.with_suffix('.png')}")
    has_both = {"processes", "quillmesh"} <= set(modes)
    if has_both:
        print(f"  quillmesh with N loops at least as fast as N processes at every N: {'yes' if holds else 'NO'}")
    return 0


def _plain(value: Any) -> Any:
    if isinstance(value, Counter):
        return dict(value)
    raise TypeError(type(value).__name__)


def parse_cpus(text: str) -> list[int]:
    cpus: list[int] = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


if __name__ == "__main__":
    sys.exit(main())
