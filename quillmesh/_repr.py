"""The one shape of the package's ``repr()``s, as ``asyncio.Queue`` prints its own: ``<Channel maxsize=8 qsize=3
getters[2]>``. Each class reads its state through its ordinary queries, each taking the native lock only as long
as it always does, so the figures of one repr may come from moments a little apart."""

from __future__ import annotations

__all__ = ["describe"]


def describe(name: str, *state: str, **waiting: int) -> str:
    """``<name state... key[n]...>``, where a ``key[n]`` (waiters, say) shows only when ``n`` is not zero."""
    parts = [name, *state]
    parts.extend(f"{key}[{n}]" for key, n in waiting.items() if n)
    return f"<{' '.join(parts)}>"
