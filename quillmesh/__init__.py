"""Many asyncio event loops, one per thread, beside plain worker threads, sharing channels, locks, wait
groups, worker-pool queues and counters. The native state lives in ``quillmesh._quillmesh_core``."""

from quillmesh import _quillmesh_core as core
from quillmesh._quillmesh_core import AtomicMetrics

__all__ = ["AtomicMetrics", "core"]
