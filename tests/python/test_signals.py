"""Signals and the runtime: a shutdown called by a signal handler that interrupted its own thread inside the
runtime's lock, Ctrl-C at every line of shutdown, quillmesh.run's graceful SIGTERM (with a server serving open
connections), and handlers that run on a loop of the runtime."""

import asyncio
import dis
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import CancelledError as FutureCancelledError

import pytest

import quillmesh
from conftest import HANG, run_python
from quillmesh import Runtime


# ---- a shutdown that a signal handler calls -------------------------------------------------------------------


def test_a_handler_that_interrupts_submit_inside_the_lock_starts_the_shutdown_and_returns():
    """The signal is raised from a trace function on the first line that runs while the submitting thread
    holds the runtime's lock; the handler's shutdown() returns, and the submission either ran or was
    cancelled."""
    out = run_python("""
        import asyncio, signal, sys
        from quillmesh import Runtime
        rt = Runtime(loops=1, workers=1)
        returned = []

        def handler(signum, frame):
            rt.shutdown()
            returned.append("handler's shutdown returned")

        signal.signal(signal.SIGUSR1, handler)

        def holds_lock():
            if rt._lock.acquire(blocking=False):  # (re-entrant: then the count tells)
                owned = getattr(rt._lock, "_recursion_count", lambda: 2)() > 1
                rt._lock.release()
                return owned
            return True  # nobody else takes it here

        def trace(frame, event, arg):
            if event == "line" and not returned and frame.f_code.co_filename.endswith("runtime.py") \\
                    and holds_lock():
                sys.settrace(None)
                signal.raise_signal(signal.SIGUSR1)
            return trace

        async def work():
            return "ran"

        sys.settrace(trace)
        try:
            fut = rt.submit(work())
        finally:
            sys.settrace(None)
        print(returned)
        rt.shutdown()
        print("submission:", "cancelled" if fut.cancelled() else fut.result())
        print("loops closed:", all(loop.is_closed() for loop in rt.loops))
    """)
    lines = out.splitlines()
    assert lines[0] == "[\"handler's shutdown returned\"]"
    assert lines[1] in ("submission: ran", "submission: cancelled")
    assert lines[2] == "loops closed: True"


def _lines(*functions):
    return sorted({(f.__code__, line) for f in functions for _, line in dis.findlinestarts(f.__code__)
                   if line is not None}, key=lambda c: (c[0].co_name, c[1]))


SHUTDOWN_LINES = _lines(threading.Thread.start, *(getattr(Runtime, name) for name in (
    "shutdown", "_launch", "_wait_stopped") if hasattr(Runtime, name)))


@pytest.mark.parametrize("signal_does", ["raise KeyboardInterrupt", "call shutdown"])
def test_a_signal_at_any_line_of_shutdown_leaves_a_runtime_that_a_later_shutdown_finishes(signal_does):
    """A signal raised by a trace function at each line in turn (of shutdown, of its start of the shutdown
    thread, of its wait), once, whose handler raises KeyboardInterrupt or calls shutdown() itself (which must
    return); then shutdown() again must finish, with no thread left."""
    out = run_python(f"""
        import signal, sys, threading
        from quillmesh import Runtime
        cases = {[(code.co_name, code.co_filename, line) for code, line in SHUTDOWN_LINES]!r}
        bad = []
        missed = []
        for name, filename, line in cases:
            rt = Runtime(loops=1, workers=1)
            me = threading.current_thread()
            fired = []

            def handler(signum, frame):
                if {signal_does == "call shutdown"}:
                    rt.shutdown()
                    fired.append("returned")
                else:
                    raise KeyboardInterrupt

            signal.signal(signal.SIGUSR1, handler)

            def trace(frame, event, arg):
                if (event == "line" and not fired and frame.f_lineno == line and frame.f_code.co_name == name
                        and frame.f_code.co_filename == filename and threading.current_thread() is me):
                    fired.append(1)
                    signal.raise_signal(signal.SIGUSR1)
                return trace

            sys.settrace(trace)
            try:
                rt.shutdown()
            except KeyboardInterrupt:
                pass
            finally:
                sys.settrace(None)
            if not fired:
                missed.append((name, line))
            elif {signal_does == "call shutdown"} and fired != [1, "returned"]:
                bad.append((name, line, "the handler's shutdown did not return"))
            rt.shutdown()
            if not all(loop.is_closed() for loop in rt.loops) or any(
                    t.is_alive() for t in threading.enumerate() if t.name.startswith("quillmesh-")):
                bad.append((name, line))
        print("left unfinished:", bad)
        print("lines never reached:", missed)
    """)
    lines = out.splitlines()
    assert lines[0] == "left unfinished: []"
    assert len(eval(lines[1].partition(": ")[2])) < len(SHUTDOWN_LINES) / 2  # (some serve other branches)


# ---- quillmesh.run and SIGTERM -------------------------------------------------------------------------------------

SERVER = """
    import asyncio, sys
    import quillmesh

    async def handler(reader, writer):
        try:
            while await reader.readline():
                writer.write(b"ok\\n")
                await writer.drain()
        finally:
            print("handler finally", flush=True)

    async def main():
        rt = quillmesh.Runtime.current()
        server = await rt.start_server(handler, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        try:
            await server.serve_forever()
        finally:
            print("main finally", flush=True)

    quillmesh.run(main, loops=2, workers=1)
    print("run returned", flush=True)
"""


def test_sigterm_ends_a_serving_run_gracefully_and_then_by_the_signal():
    child = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(SERVER)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        port = int(child.stdout.readline())
        conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(6)]
        for c in conns:
            c.sendall(b"ping\n")
            assert c.recv(3) == b"ok\n"
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=HANG)
        for c in conns:
            c.close()
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGTERM, err.decode()
    lines = out.decode().splitlines()
    assert sorted(lines) == ["handler finally"] * 6 + ["main finally"], err.decode()


def test_run_hands_sigterm_to_the_previous_handler_after_the_shutdown_and_puts_it_back():
    received = []
    cleaned = []

    def previous(signum, frame):
        received.append((signum, list(cleaned)))

    before = signal.signal(signal.SIGTERM, previous)
    try:
        async def main():
            assert signal.getsignal(signal.SIGTERM) is not previous
            os.kill(os.getpid(), signal.SIGTERM)
            try:
                await asyncio.sleep(HANG)
            finally:
                cleaned.append("main")

        with pytest.raises(FutureCancelledError):  # how main ended, once the previous handler returned
            quillmesh.run(main, workers=1)
        assert received == [(signal.SIGTERM, ["main"])]
        assert signal.getsignal(signal.SIGTERM) is previous
        assert quillmesh.run(asyncio.sleep(0, "again"), workers=1) == "again"
        assert received == [(signal.SIGTERM, ["main"])]
    finally:
        signal.signal(signal.SIGTERM, before)


def test_an_ignored_sigterm_stays_ignored_and_off_the_main_thread_nothing_is_installed():
    before = signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        async def main():
            assert signal.getsignal(signal.SIGTERM) == signal.SIG_IGN
            os.kill(os.getpid(), signal.SIGTERM)
            await asyncio.sleep(0.05)
            return "not stopped"

        assert quillmesh.run(main, workers=1) == "not stopped"
    finally:
        signal.signal(signal.SIGTERM, before)
    result = []
    t = threading.Thread(target=lambda: result.append(quillmesh.run(asyncio.sleep(0, "off main"), workers=1)))
    t.start()
    t.join(HANG)
    assert result == ["off main"]


def test_a_second_sigterm_while_the_graceful_shutdown_runs_ends_the_process_at_once():
    child = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent("""
        import asyncio, time
        import quillmesh

        async def main():
            try:
                print("serving", flush=True)
                await asyncio.Event().wait()
            finally:
                print("cleaning up", flush=True)
                time.sleep(3600)  # a cleanup that blocks its loop

        quillmesh.run(main, workers=1)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"serving\n"
        child.send_signal(signal.SIGTERM)
        assert child.stdout.readline() == b"cleaning up\n"
        child.send_signal(signal.SIGTERM)
        child.wait(HANG)
    finally:
        child.kill()
        child.communicate()
    assert child.returncode == -signal.SIGTERM


# ---- add_signal_handler ----------------------------------------------------------------------------------------


@pytest.fixture
def rt():
    runtime = Runtime(loops=2, workers=1)
    yield runtime
    runtime.shutdown()


def _seen_on_loop():
    seen = []
    got = threading.Event()

    def callback(*args):
        seen.append((threading.current_thread().name, args))
        got.set()

    return seen, got, callback


def test_a_handler_runs_its_callback_on_the_chosen_loop_and_remove_puts_the_previous_back(rt):
    seen, got, callback = _seen_on_loop()
    before = signal.getsignal(signal.SIGUSR1)
    rt.add_signal_handler(signal.SIGUSR1, print)  # replaced by the next
    rt.add_signal_handler(signal.SIGUSR1, callback, "a", 2, loop=1)
    signal.raise_signal(signal.SIGUSR1)
    assert got.wait(HANG)
    assert seen == [("quillmesh-loop-1", ("a", 2))]
    assert rt.remove_signal_handler(signal.SIGUSR1) is True
    assert signal.getsignal(signal.SIGUSR1) == before
    assert rt.remove_signal_handler(signal.SIGUSR1) is False


def test_shutdown_on_the_main_thread_puts_the_previous_handlers_back(rt):
    previous = []
    old = signal.signal(signal.SIGUSR1, lambda signum, frame: previous.append(signum))
    try:
        rt.add_signal_handler(signal.SIGUSR1, print)
        rt.add_signal_handler(signal.SIGUSR2, print, loop=1)
        rt.shutdown()
        assert signal.getsignal(signal.SIGUSR2) == signal.SIG_DFL
        signal.raise_signal(signal.SIGUSR1)
        assert previous == [signal.SIGUSR1]
    finally:
        signal.signal(signal.SIGUSR1, old)


def test_after_a_shutdown_from_another_thread_the_first_signal_goes_to_the_previous_handler(rt):
    previous = []

    def old_handler(signum, frame):
        previous.append(signum)

    old = signal.signal(signal.SIGUSR1, old_handler)
    try:
        rt.add_signal_handler(signal.SIGUSR1, print)
        t = threading.Thread(target=rt.shutdown)
        t.start()
        t.join(HANG)
        signal.raise_signal(signal.SIGUSR1)
        assert previous == [signal.SIGUSR1]
        assert signal.getsignal(signal.SIGUSR1) is old_handler
    finally:
        signal.signal(signal.SIGUSR1, old)


async def _coroutine_function():
    pass


@pytest.mark.parametrize("call, error, message", [
    (lambda rt: rt.add_signal_handler(signal.SIGUSR1, _coroutine_function), TypeError,
     "coroutines cannot be used with add_signal_handler()"),
    (lambda rt: rt.add_signal_handler("SIGUSR1", print), TypeError, "sig must be an int, not 'SIGUSR1'"),
    (lambda rt: rt.add_signal_handler(0, print), ValueError, "invalid signal number 0"),
    (lambda rt: rt.add_signal_handler(signal.SIGKILL, print), RuntimeError, f"sig {signal.SIGKILL} cannot be caught"),
    (lambda rt: rt.add_signal_handler(signal.SIGUSR1, print, loop=2), IndexError,
     "loop index 2 out of range for a runtime of 2 loops"),
    (lambda rt: rt.remove_signal_handler(0), ValueError, "invalid signal number 0"),
], ids=["coroutine", "not-an-int", "invalid", "uncatchable", "bad-loop", "remove-invalid"])
def test_add_and_remove_refuse_what_asyncio_refuses(rt, call, error, message):
    before = signal.getsignal(signal.SIGUSR1)
    with pytest.raises(error) as info:
        call(rt)
    assert str(info.value) == message
    assert signal.getsignal(signal.SIGUSR1) == before


@pytest.mark.parametrize("call", [lambda rt: rt.add_signal_handler(signal.SIGUSR1, print),
                                  lambda rt: rt.remove_signal_handler(signal.SIGUSR1)], ids=["add", "remove"])
def test_off_the_main_thread_add_and_remove_raise_value_error(rt, call):
    errors = []

    def off_main():
        try:
            call(rt)
        except ValueError as exc:
            errors.append(str(exc))

    t = threading.Thread(target=off_main)
    t.start()
    t.join(HANG)
    assert errors == ["signal only works in main thread of the main interpreter"]


def test_a_shut_down_runtime_takes_no_handler(rt):
    rt.shutdown()
    with pytest.raises(RuntimeError, match="the runtime is shut down"):
        rt.add_signal_handler(signal.SIGUSR1, print)
