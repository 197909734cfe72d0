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
