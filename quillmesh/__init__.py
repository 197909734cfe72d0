"""Many asyncio event loops, one per thread, beside plain worker threads, sharing channels, locks, wait
groups, worker-pool queues and counters. The native state lives in ``quillmesh._quillmesh_core``."""

from quillmesh import _quillmesh_core as core
from quillmesh._quillmesh_core import AtomicMetrics
from quillmesh.channel import Channel, select
from quillmesh.exceptions import ChannelClosed, ThreadPoolClosedError
from quillmesh.pool import WorkerPool
from quillmesh.runtime import Runtime, run
from quillmesh.rwlock import RWLock
from quillmesh.serve import Server
from quillmesh.waitgroup import WaitGroup

__all__ = ["AtomicMetrics", "Channel", "ChannelClosed", "RWLock", "Runtime", "Server", "ThreadPoolClosedError",
           "WaitGroup", "WorkerPool", "core", "run", "select"]
