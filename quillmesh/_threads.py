"""Which threads serve a runtime's loop: the registry that the loop threads fill and the channel reads.

A blocking call made on a loop thread of a runtime would freeze every task of that loop: ``refuse_blocking``
raises instead. A forked child starts with an empty registry: the loop threads did not come along.
"""

from __future__ import annotations

import os
import threading

from quillmesh._quillmesh_core import _PackageChannel

__all__ = ["any_loop_thread", "current", "loop_idents", "refuse_blocking", "set_loop_ident"]

# Thread idents of every loop thread of every live runtime. Replaced whole under _idents_lock, never changed
# in place: the check of a blocking call reads one global and one frozenset, with no lock, GIL or not.
loop_idents: frozenset[int] = frozenset()
# Whether loop_idents holds any, read first: a bool is immortal, so reading it writes no reference count. (On
# the free-threaded build every thread that loads the shared frozenset, or threading.get_ident, writes its
# count, and blocking calls made on many threads at once queue on that one line.) Read it through the module:
# it is rebound, not changed.
any_loop_thread = False
_idents_lock = threading.Lock()
current = threading.local()  # .runtime: the Runtime whose loop this thread serves


def set_loop_ident(ident: int, present: bool) -> None:
    """Adds the loop thread ``ident`` to the registry, or takes it out. Called on that thread, it also tells the
    channel's native blocking calls, which make their check themselves."""
    global loop_idents, any_loop_thread
    if ident == threading.get_ident():
        _PackageChannel._serve_loop(present)
    with _idents_lock:
        loop_idents = loop_idents | {ident} if present else loop_idents - {ident}
        any_loop_thread = bool(loop_idents)


def refuse_blocking(call: str, instead: str) -> None:
    """Raises ``RuntimeError`` on a loop thread of a runtime, where the blocking ``call`` would freeze the
    loop: the message names the async call to use ``instead``."""
    if any_loop_thread and threading.get_ident() in loop_idents:
        raise RuntimeError(f"{call} would block this thread's event loop; use {instead} instead")


def _after_fork_in_child() -> None:
    global loop_idents, any_loop_thread, _idents_lock
    _idents_lock = threading.Lock()  # another thread of the parent may have held it at the fork
    loop_idents = frozenset()
    any_loop_thread = False
    current.runtime = None  # forked from a loop thread: this copy of it runs no loop
    _PackageChannel._serve_loop(False)


os.register_at_fork(after_in_child=_after_fork_in_child)
