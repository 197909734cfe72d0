"""The examples (the README's first one among them) run as a newcomer would run them."""

import pathlib

import pytest

from conftest import run_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("name, printed", [
    ("first.py", "285\n"),
    ("threads_and_loops.py", "3000 items from 3 threads, taken by tasks on 4 loops; sum 1498500\n"),
], ids=["first", "threads-and-loops"])
def test_example_prints_what_it_promises(name, printed):
    assert run_python((EXAMPLES / name).read_text()) == printed


def test_readme_first_example_is_examples_first():
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = (EXAMPLES / "first.py").read_text().split('"""', 2)[2].strip()
    assert code in readme


def test_the_demo_serves_and_compares_one_loop_with_several():
    out = run_python(f"""
        import runpy
        demo = runpy.run_path({str(EXAMPLES / "tcp_demo.py")!r})
        demo["main"](["--seconds", "0.3", "--loops", "2", "--workers", "2", "--connections", "4"])
    """)
    assert "server on 1 loop, 2 workers:" in out and "server on 2 loops, 2 workers:" in out
    assert out.count("requests/s over") == 2 and out.count("values computed on the pool") == 2
    assert "one loop against 2:" in out.splitlines()[-1]
