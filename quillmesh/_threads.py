"""Which threads serve a runtime's loop: the registry that the loop threads fill.

A blocking call made on a loop thread of a runtime would freeze every task of that loop: the channel's native
blocking calls refuse it there, by a mark that each loop thread sets on itself through ``set_loop_ident``. A
forked child starts with an empty registry and no mark: the loop threads did not come along.
"""

from __future__ import annotations

import os
import threading

from quillmesh._quillmesh_core import _PackageChannel

__all__ = ["current", "loop_idents", "set_loop_ident"]

# Thread idents of every loop thread of every live runtime. Replaced whole under _idents_lock, never changed
# in place, so that it reads without a lock.
loop_idents: frozenset[int] = frozenset()
_idents_lock = threading.Lock()
current = threading.local()  # .runtime: the Runtime whose loop this thread serves


def set_loop_ident(ident: int, present: bool) -> None:
    """Adds the loop thread ``ident`` to the registry, or takes it out. Called on that thread, it also marks the
    thread for the channel's native blocking calls (a read of a thread-local flag, which writes nothing
    shared)."""
    global loop_idents
    if ident == threading.get_ident():
        _PackageChannel._serve_loop(present)
    with _idents_lock:
        loop_idents = loop_idents | {ident} if present else loop_idents - {ident}


def _after_fork_in_child() -> None:
    global loop_idents, _idents_lock
    _idents_lock = threading.Lock()  # another thread of the parent may have held it at the fork
    loop_idents = frozenset()
    current.runtime = None  # forked from a loop thread: this copy of it runs no loop
    _PackageChannel._serve_loop(False)


os.register_at_fork(after_in_child=_after_fork_in_child)
