"""The demo (bench/demo/run_demo.py) end to end, briefly: every server mode under a tiny load, the worker count
and the blocking handler, the report and its figures; and the same through wrk, where it is installed."""

import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pytest

from conftest import HANG

ROOT = pathlib.Path(__file__).resolve().parents[2]
DRIVER = ROOT / "bench" / "demo" / "run_demo.py"


@pytest.fixture
def out():
    """Where the demo writes its figures (a folder of its own, gone afterwards)."""
    with tempfile.TemporaryDirectory() as folder:
        yield pathlib.Path(folder) / "demo"


def run_demo(out: pathlib.Path, *args: str) -> tuple[str, dict]:
    try:
        r = subprocess.run([sys.executable, "-P", str(DRIVER), "--python", sys.executable, "--name", "test",
                            "--out", str(out), "--quiet", "--warmup", "0", *args],
                           capture_output=True, timeout=HANG, env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail("the demo hung")
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout.decode(), json.loads(out.with_suffix(".json").read_text())


def test_every_mode_serves_and_is_reported(out):
    printed, res = run_demo(out, "--client", "python", "--seconds", "0.2", "--connections", "3",
                            "--loops", "2", "--workers", "1", "--block-every", "0.05", "--block-loops", "2",
                            "--block-connections", "2")
    rows = {(row["mode"], row["loops"]): row for row in res["rows"]}
    assert set(rows) == {("asyncio", 1), ("processes", 2), ("quillmesh", 2)}
    for (mode, loops), row in rows.items():
        assert row["rps"] > 0 and row["errors"] == 0 and row["server_cores"] > 0, row
        # Every connection of the measured run is counted once, by the loop (or the process) that took it.
        assert len(row["connections_per_loop"]) == loops and sum(row["connections_per_loop"]) == 3, row
    sweep, = res["workers"]
    assert sweep["workers"] == 1 and sweep["rps"] > 0
    block, = res["block"]
    assert block["loops"] == 2 and block["blocks"] > 0 and block["rps"] > 0 and len(block["blocker_loops"]) == 1

    assert "| quillmesh, Runtime(loops=N) | 2 |" in printed and "quillmesh / processes: N=2" in printed
    assert "by worker count" in printed and "a handler that blocks its loop" in printed
    # The chart, where matplotlib loads (not on the free-threaded build, whose numpy does not).
    if not sysconfig.get_config_var("Py_GIL_DISABLED") and importlib.util.find_spec("matplotlib"):
        assert out.with_suffix(".png").stat().st_size > 0


@pytest.mark.skipif(shutil.which("wrk") is None, reason="no wrk here")
def test_wrk_load_is_reported(out):
    printed, res = run_demo(out, "--client", "wrk", "--seconds", "1", "--connections", "4",
                            "--modes", "quillmesh", "--loops", "2", "--workers", "none", "--block-every", "0")
    row, = res["rows"]
    assert row["mode"] == "quillmesh" and row["rps"] > 0 and row["errors"] == 0 and row["load_cores"] > 0
    assert 0 < row["p50"] <= row["p99"] < HANG
    assert len(row["connections_per_loop"]) == 2 and sum(row["connections_per_loop"]) >= 4  # wrk may reconnect
    assert "| quillmesh, Runtime(loops=N) | 2 |" in printed
