"""The test harness itself: child interpreters load the build under test, the `threads` marker, and the
reference-count plugin (on a debug interpreter)."""

import os
import signal
import sys

import pytest

from conftest import THREADS_SWITCH_INTERVAL, run_python
from quillmesh import _quillmesh_core as core

def test_a_child_interpreter_loads_the_build_under_test():
    """Run from the clone, a child must not pick the package folder's normal build over the sanitized or
    free-threaded one on PYTHONPATH."""
    out = run_python("import quillmesh._quillmesh_core as c; print(c.__file__)")
    assert out.strip() == core.__file__


def test_ctrl_c_reaches_the_test_run():
    """A test run started in the background by a shell inherits SIGINT ignored, and Python then installs no
    KeyboardInterrupt handler: the tests that interrupt a thread with SIGINT would wait for nothing."""
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


@pytest.mark.threads
def test_threads_marker_shortens_the_switch_interval():
    assert sys.getswitchinterval() == THREADS_SWITCH_INTERVAL


def test_the_switch_interval_is_restored_after_a_threads_test():
    assert sys.getswitchinterval() > THREADS_SWITCH_INTERVAL  # this test runs after the one above


needs_debug = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")

INNER = '''
import pytest

KEPT = []
CACHE = {}
SETUPS = []


@pytest.fixture(scope="module")
def shared():
    SETUPS.append("setup")
    yield
    SETUPS.append("teardown")


def test_leaks():
    KEPT.append(object())


def test_flat(shared):
    [object() for _ in range(100)]


def test_fills_a_cache_once(shared):
    CACHE.setdefault("key", [object() for _ in range(10)])


def test_cycle_left_for_the_collector():
    a = []
    a.append(a)


def test_fails():
    assert False, "plain failure"


@pytest.mark.refcount_exempt(reason="keeps what it makes")
def test_leaks_exempt():
    KEPT.append(object())


def test_module_fixture_set_up_once(shared):
    assert SETUPS == ["setup"]
'''


@needs_debug
@pytest.mark.refcount_exempt(reason="pytester keeps every run's temporary folder and paths for the session")
def test_refcount_plugin_fails_only_a_growing_test(pytester, monkeypatch):
    monkeypatch.setenv("QUILLMESH_REFCOUNTS", "1")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    pytester.makepyfile(test_inner=INNER)
    result = pytester.runpytest_subprocess("-p", "refcounts", "-p", "no:cacheprovider", "-rA")
    result.assert_outcomes(passed=5, failed=2)
    result.stdout.re_match_lines_random([
        r"the reference total grew by 1 in the last of 4 runs after a warm-up \(growth per run: \[\d+, 1, 1, 1\]\)",
        r"FAILED test_inner.py::test_leaks - ",
        r"FAILED test_inner.py::test_fails - AssertionError: plain failure",
        r"PASSED test_inner.py::test_module_fixture_set_up_once",
    ])
