"""Signals for a runtime, whose loops all run off the main thread (so ``loop.add_signal_handler`` fails there).

``Handlers`` are a runtime's ``add_signal_handler`` handlers: each is a Python signal handler, which runs on the
main thread, and hands ``callback(*args)`` to the chosen loop with ``call_soon_threadsafe``. Installing and
removing happen on the main thread (``ValueError`` elsewhere, as ``signal.signal`` raises). The handler that was
there before is put back when the runtime shuts down: at once when ``shutdown()`` is called on the main thread;
otherwise by the runtime's handler itself, when the first of its signals arrives after the runtime began to shut
down (or after the loop was closed), which it then passes on to that previous handler.

``Termination`` is ``quillmesh.run``'s graceful SIGTERM: the first SIGTERM stops the wait for ``main()`` (or, if
the runtime is shutting down already, lets that shutdown finish), and once the runtime is shut down the previous
handler is put back and the signal raised again, so the process ends as that SIGTERM would have ended it (under
the default disposition: killed by SIGTERM). A second SIGTERM meanwhile goes to the previous handler at once.
"""

from __future__ import annotations

import asyncio
import inspect
import signal
import threading
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any

__all__ = ["Handlers", "Terminated", "Termination", "pass_on"]

PyHandler = Callable[[int, FrameType | None], Any] | int | signal.Handlers | None


def _on_main_thread() -> None:
    if threading.current_thread() is not threading.main_thread():
        raise ValueError("signal only works in main thread of the main interpreter")


def _check_signal(sig: int) -> None:
    """As asyncio's loop checks a signal number."""
    if not isinstance(sig, int):
        raise TypeError(f"sig must be an int, not {sig!r}")
    if sig not in signal.valid_signals():
        raise ValueError(f"invalid signal number {sig}")


def _restore(sig: int, previous: PyHandler, ours: Callable[..., Any]) -> None:
    """Puts ``previous`` back for ``sig`` unless somebody replaced ``ours`` meanwhile (then theirs stays). A
    handler installed outside Python (``None``) cannot be put back: the default takes its place."""
    if signal.getsignal(sig) == ours:  # (equal, not identical: a bound method is made anew on each access)
        signal.signal(sig, signal.SIG_DFL if previous is None else previous)


def pass_on(sig: int, previous: PyHandler, frame: FrameType | None) -> None:
    """Delivers ``sig`` as ``previous`` (now installed again) would have handled it."""
    if callable(previous):
        previous(sig, frame)
    elif previous in (signal.SIG_DFL, None):
        signal.raise_signal(sig)  # the default action: for most signals, the process ends by the signal


class Handlers:
    """One runtime's signal handlers, touched on the main thread only (as the handlers run there too)."""

    __slots__ = ("_running", "_installed")

    def __init__(self, running: Callable[[], bool]) -> None:
        self._running = running  # whether the runtime still takes work
        self._installed: dict[int, tuple[PyHandler, Callable[[int, FrameType | None], None]]] = {}

    def add(self, sig: int, loop: asyncio.AbstractEventLoop, callback: Callable[..., object],
            args: tuple[Any, ...]) -> None:
        if asyncio.iscoroutine(callback) or inspect.iscoroutinefunction(callback):
            raise TypeError("coroutines cannot be used with add_signal_handler()")
        _check_signal(sig)
        _on_main_thread()
        previous = self._installed[sig][0] if sig in self._installed else signal.getsignal(sig)

        def handler(signum: int, frame: FrameType | None) -> None:
            if self._running():
                try:
                    loop.call_soon_threadsafe(callback, *args)
                    return
                except RuntimeError:  # the loop is closed
                    pass
            self._drop(signum)
            pass_on(signum, previous, frame)

        try:
            signal.signal(sig, handler)
        except OSError as exc:  # SIGKILL, SIGSTOP
            raise RuntimeError(f"sig {sig:d} cannot be caught") from exc
        self._installed[sig] = (previous, handler)

    def remove(self, sig: int) -> bool:
        _check_signal(sig)
        _on_main_thread()
        return self._drop(sig)

    def _drop(self, sig: int) -> bool:
        entry = self._installed.pop(sig, None)
        if entry is None:
            return False
        _restore(sig, *entry)
        return True

    def restore_all(self) -> None:
        """Puts every previous handler back (on the main thread)."""
        for sig in list(self._installed):
            self._drop(sig)


class Terminated(BaseException):
    """Raised by ``Termination``'s handler to stop ``quillmesh.run``'s wait for ``main()``."""


class Termination:
    """``quillmesh.run``'s SIGTERM, as a context manager: installed on the main thread only, and only over a
    handler that Python can put back and that does not ignore the signal."""

    __slots__ = ("_previous", "_installed", "received", "_armed")

    def __init__(self) -> None:
        self._previous: PyHandler = None
        self._installed = False
        self.received = False  # a SIGTERM came: raised again once the runtime is shut down
        self._armed = False  # the handler may raise Terminated (while run waits for main)

    def __enter__(self) -> Termination:
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGTERM)
            if previous is not None and previous != signal.SIG_IGN:
                self._previous = previous
                signal.signal(signal.SIGTERM, self._handle)
                self._installed = True
        return self

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.received:  # the second: not gracefully any more
            self._uninstall()
            pass_on(signum, self._previous, frame)
            return
        self.received = True
        if self._armed:
            self._armed = False
            raise Terminated

    def arm(self) -> None:
        """From now until ``disarm``, a SIGTERM raises ``Terminated``; one that came before raises it now."""
        self._armed = True
        if self.received:
            self._armed = False
            raise Terminated

    def disarm(self) -> None:
        self._armed = False

    def _uninstall(self) -> None:
        if self._installed:
            self._installed = False
            _restore(signal.SIGTERM, self._previous, self._handle)

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self._armed = False
        was_installed = self._installed
        self._uninstall()
        if was_installed and self.received:
            pass_on(signal.SIGTERM, self._previous, None)
