"""A pytest plugin that fails every test whose run leaves the interpreter holding more references than before.

Active only where QUILLMESH_REFCOUNTS is set, on a debug interpreter (``sys.gettotalrefcount``) that runs an
extension compiled with Py_DEBUG (a release-built extension's increments are not counted, which makes the total
drift). Each test runs whole (setup, call, teardown) once to warm caches, interned names and lazily made types
up, then again until one run leaves the total where it found it, at most ``RUNS`` times; when even the last run
leaves it higher, the test fails with the growth of each run. Reports are those of the last run.

Tests that cannot be flat by nature are exempted with ``@pytest.mark.refcount_exempt(reason="...")``.
"""

from __future__ import annotations

import functools
import gc
import os
import sys
import threading
import time

import pytest
from _pytest.runner import CallInfo, runtestprotocol

ENV = "QUILLMESH_REFCOUNTS"
RUNS = 4  # measured runs after the warm-up; one of them must be flat
SETTLE = 10.0  # seconds to wait for threads a test started to end before its total is read


def active() -> bool:
    return bool(os.environ.get(ENV))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "refcount_exempt(reason): the test cannot leave the reference total flat; say why")
    if active() and not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError(f"{ENV} is set, but this interpreter counts no references (not a debug build)")


def settled_total(threads_before: int) -> int:
    """The reference total once the threads a test started are gone, the collector has found every cycle and the
    interpreter's caches are empty."""
    deadline = time.monotonic() + SETTLE
    while threading.active_count() > threads_before and time.monotonic() < deadline:
        time.sleep(0.001)
    gc.collect()
    # The type attribute cache holds the names it has seen, whichever came last: not the test's to count.
    sys._clear_internal_caches()
    return sys.gettotalrefcount()


@functools.cache
def overhead() -> int:
    """The growth a measurement of nothing shows: the first total, an int, still holds a reference when the
    second is read."""
    threads = threading.active_count()
    before = settled_total(threads)
    return settled_total(threads) - before


def run_measured(item, nextitem):
    """Runs the test whole until a run is flat or RUNS are spent; returns the last run's reports and the growth
    of each measured run."""
    # Between runs only the test's own fixtures are torn down; its module's and class's stay set up until the
    # closing teardown, which goes as far as the next test needs.
    keep = item.parent
    reports = runtestprotocol(item, nextitem=keep, log=False)  # the warm-up
    growth: list[int] = []
    while all(r.passed for r in reports) and len(growth) < RUNS and not (growth and growth[-1] <= 0):
        threads = threading.active_count()
        before = settled_total(threads)
        reports = runtestprotocol(item, nextitem=keep, log=False)
        growth.append(settled_total(threads) - before - overhead())
    # The closing teardown: the fixtures of the test's module (or class) when the next test lies elsewhere. Not
    # the teardown hook again, which the plugins (logging, capture) expect once per setup.
    closing = CallInfo.from_call(lambda: item.session._setupstate.teardown_exact(nextitem), when="teardown")
    if closing.excinfo is not None:
        reports = [r for r in reports if r.when != "teardown"]
        reports.append(item.ihook.pytest_runtest_makereport(item=item, call=closing))
    # What lives on now is the next test's starting point: the collector need not look at it again (it is
    # slow on a debug interpreter's heap), so it is frozen.
    gc.collect()
    gc.freeze()
    return reports, growth


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not active() or item.get_closest_marker("refcount_exempt"):
        return None
    ihook = item.ihook
    ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    reports, growth = run_measured(item, nextitem)
    call = next((r for r in reports if r.when == "call"), None)
    if call is not None and call.passed and growth and growth[-1] > 0:
        call.outcome = "failed"
        call.longrepr = (f"the reference total grew by {growth[-1]} in the last of {len(growth)} runs after a "
                         f"warm-up (growth per run: {growth})")
    for rep in reports:
        ihook.pytest_runtest_logreport(report=rep)
    ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
