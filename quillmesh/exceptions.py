"""The package's exceptions.

The native core raises these in place of its own types when it finds them here.
"""

from __future__ import annotations

from quillmesh._quillmesh_core import ThreadPoolClosedError as _NativeThreadPoolClosedError

__all__ = ["ChannelClosed", "ThreadPoolClosedError"]


class ThreadPoolClosedError(_NativeThreadPoolClosedError):
    """The worker pool is closed: it takes no new task, or (for a worker) it has no task left to give.

    A subclass of the native core's own ``ThreadPoolClosedError`` (and so of ``RuntimeError``): handlers written
    for either catch it.
    """


class ChannelClosed(RuntimeError):
    """The channel is closed: it takes no item, and (for a receiver) it has none left to give.

    A subclass of ``RuntimeError``, which the native channel raises for the same condition: handlers written
    for either catch it.
    """
