"""Completing futures that belong to other event loops.

Every loop-facing class of the package hands the futures of woken waiters to these helpers, which schedule the
completion on the future's own loop. A future that is already done (cancelled, typically) is left alone, and a
loop that is closed is skipped: its tasks are gone.
"""

from __future__ import annotations

import asyncio
from collections.abc import Iterable
from typing import Any


def _complete(fut: asyncio.Future[Any], value: Any, is_exception: bool) -> None:
    if fut.done():
        return
    if is_exception:
        fut.set_exception(value)
    else:
        fut.set_result(value)


def complete_soon(loop: asyncio.AbstractEventLoop, fut: asyncio.Future[Any], value: Any = None,
                  is_exception: bool = False) -> bool:
    """Schedule ``fut``'s completion on ``loop``; False when the loop is closed."""
    try:
        loop.call_soon_threadsafe(_complete, fut, value, is_exception)
    except RuntimeError:  # the loop is closed
        return False
    return True


def wake_pairs(pairs: Iterable[tuple[asyncio.AbstractEventLoop, asyncio.Future[Any]]] | None,
               value: Any = None) -> None:
    """Complete the future of every ``(loop, future)`` pair of a wake list (``None`` means nobody)."""
    if pairs:
        for loop, fut in pairs:
            complete_soon(loop, fut, value)
