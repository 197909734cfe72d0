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


@pytest.mark.parametrize("name", ["first.py", "echo_server.py"])
def test_readme_examples_are_the_examples(name):
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = (EXAMPLES / name).read_text().split('"""', 2)[2].strip()
    assert code in readme


def test_the_echo_server_serves_on_every_loop_and_stops_on_ctrl_c():
    import os
    import signal
    import socket
    import subprocess
    import sys

    from conftest import HANG

    server = subprocess.Popen([sys.executable, "-P", str(EXAMPLES / "echo_server.py"), "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ))
    try:
        first = server.stdout.readline().decode()
        assert first.startswith("serving on port "), server.stderr.read().decode()
        port = int(first.split()[-1])
        clients = [socket.create_connection(("127.0.0.1", port), timeout=HANG) for _ in range(64)]
        answers = set()
        for c in clients:
            c.sendall(b"hello\n")
            answer = c.makefile("rb").readline().decode()
            assert answer.endswith(": hello\n")
            answers.add(answer.split(":")[0])
        assert answers == {f"quillmesh-loop-{i}" for i in range(4)}
        server.send_signal(signal.SIGINT)  # with every connection open
        out, err = server.communicate(timeout=HANG)
        assert server.returncode == 0 and out.decode() == "stopped\n", err.decode()
        for c in clients:
            assert c.recv(10) == b""
            c.close()
    finally:
        server.kill()
        server.wait()
