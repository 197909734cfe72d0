"""One listening address served on every loop of a runtime.

``Runtime.start_server`` (stream handlers, as ``asyncio.start_server``) and ``Runtime.create_server`` (protocol
factories, as ``loop.create_server``) build a ``Server`` in one of two ways:

* Where the system has ``SO_REUSEPORT``, every loop gets a listener of its own on the same address: loop 0
  binds first (so that port 0 picks one port for all), the other loops bind the same addresses, and the kernel
  spreads new connections over the listeners. No thread hands a connection to another.
* Otherwise, and for a socket the caller has bound already (``sock=``), one acceptor task on loop 0 takes every
  connection and hands it to the loop with the fewest open connections of this server.

A connection is served on the loop that took it, for its whole life. The runtime's shutdown closes its servers
and their connections before it cancels the tasks, so that a handler's task that leaves its ``async with
server`` block is not left waiting for connections that nobody will close.
"""

from __future__ import annotations

import asyncio
import functools
import itertools
import socket
import threading
from collections.abc import Callable, Coroutine, Iterator, Sequence
from types import TracebackType
from typing import Any

from quillmesh._loops import _complete
from quillmesh._quillmesh_core import AtomicMetrics

__all__ = ["Server"]

# Make a protocol factory for one loop (asyncio's stream protocols belong to the loop they were made for).
FactoryMaker = Callable[[asyncio.AbstractEventLoop], Callable[[], asyncio.BaseProtocol]]


class Server:
    """What ``Runtime.start_server`` and ``Runtime.create_server`` return: the listeners of one address on every
    loop of a runtime, used like ``asyncio.Server``: ``close()``, ``await wait_closed()``, ``sockets``,
    ``await serve_forever()``, ``async with``. Its methods may be called from any thread or loop."""

    def __init__(self, loops: Sequence[asyncio.AbstractEventLoop],
                 on_close: Callable[[Server], object] | None = None) -> None:
        self._loops = tuple(loops)
        self._on_close = on_close  # the runtime forgets a server once it is closed
        self._lock = threading.Lock()
        # (loop, asyncio.Server) for every listener, in loop order; empty in acceptor mode.
        self._servers: list[tuple[asyncio.AbstractEventLoop, asyncio.Server]] = []
        self._listeners: list[socket.socket] = []  # acceptor mode: the one listening socket
        self._acceptor: asyncio.Task[None] | None = None  # acceptor mode: the accepting task, on loop 0
        # Acceptor mode: each loop's open connections, touched only on that loop's thread; their counts, which the
        # acceptor reads from loop 0, in cells that only the counting loop writes.
        self._conns = [_Connections() for _ in self._loops]
        self._open = AtomicMetrics(len(self._loops))
        self._rotor = itertools.count()
        self._closed = False  # under _lock, with _forever
        self._forever: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []  # serve_forever's waits

    # ---- the asyncio.Server surface ----

    @property
    def sockets(self) -> tuple[Any, ...]:
        """The listening sockets, of every loop."""
        if self._listeners:
            return tuple(self._listeners)
        return tuple(itertools.chain.from_iterable(s.sockets for _, s in self._servers))

    def is_serving(self) -> bool:
        return not self._closed

    def close(self) -> None:
        """Stops listening on every loop; open connections stay open (see ``close_clients``)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            forever, self._forever = self._forever, []
        if self._on_close is not None:
            self._on_close(self)
        self._close_listeners()
        for loop, fut in forever:
            _call(loop, functools.partial(_complete, fut))

    def _close_listeners(self) -> None:
        for loop, srv in list(self._servers):
            _call(loop, srv.close)
        if self._acceptor is not None:
            _call(self._loops[0], self._acceptor.cancel)
        for s in self._listeners:
            s.close()

    def close_clients(self) -> None:
        """Closes every open connection, on its own loop."""
        self._each_client("close_clients", "close")

    def abort_clients(self) -> None:
        """Aborts every open connection, on its own loop."""
        self._each_client("abort_clients", "abort")

    async def wait_closed(self) -> None:
        """Waits until the server is closed and every connection it took is closed."""
        waits = [asyncio.ensure_future(_closed_on(loop, srv)) for loop, srv in self._servers
                 if not loop.is_closed()]
        if self._acceptor is not None:
            waits.append(asyncio.ensure_future(self._accepted_closed()))
        await asyncio.gather(*waits)

    async def serve_forever(self) -> None:
        """Serves until cancelled (the server is then closed) or closed, from any thread."""
        closed = asyncio.get_running_loop().create_future()
        entry = (asyncio.get_running_loop(), closed)
        with self._lock:
            serving = not self._closed
            if serving:
                self._forever.append(entry)
        try:
            if serving:
                await closed
        finally:
            with self._lock:
                if entry in self._forever:
                    self._forever.remove(entry)
            self.close()

    async def __aenter__(self) -> Server:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        self.close()
        await self.wait_closed()

    def __repr__(self) -> str:
        return f"<quillmesh.Server sockets={self.sockets!r} loops={len(self._loops)}>"

    # ---- the runtime's side ----

    def _shut(self) -> None:
        """Stops listening and closes every connection: for the runtime's shutdown, and for a server whose
        making failed or was overtaken by the shutdown (whatever listens by now is closed too)."""
        self.close()
        self._close_listeners()
        self.close_clients()

    def _each_client(self, server_method: str, transport_method: str) -> None:
        for loop, srv in self._servers:
            _call(loop, getattr(srv, server_method))
        if self._acceptor is not None:
            for loop, conns in zip(self._loops, self._conns):
                _call(loop, functools.partial(conns.each, transport_method))

    async def _accepted_closed(self) -> None:
        """Acceptor mode: the acceptor has ended and every loop's connections are closed."""
        acceptor = self._acceptor
        assert acceptor is not None
        await asyncio.gather(acceptor, return_exceptions=True)
        await asyncio.gather(*(_on(loop, conns.all_closed()) for loop, conns in zip(self._loops, self._conns)
                               if not loop.is_closed()))

    async def _accept(self, listener: socket.socket, makers: list[Callable[[], asyncio.BaseProtocol]],
                      kwds: dict[str, Any]) -> None:
        """Acceptor mode, on loop 0: every connection to the loop with the fewest open ones."""
        loop = asyncio.get_running_loop()
        while True:
            conn, _ = await loop.sock_accept(listener)
            count: _Count | None = None
            try:
                i = self._least_loaded()
                # Counted as it is handed out, not once its loop has taken it: a burst of connections is spread
                # by what each loop has been given, even while the loops are slow to take them.
                count = _Count(self._open, i)
                self._loops[i].call_soon_threadsafe(self._adopt, i, conn, makers[i], kwds, count)
            except BaseException:
                if count is not None:
                    count.release()
                conn.close()
                raise

    def _least_loaded(self) -> int:
        return least_loaded(self._open, len(self._loops), self._rotor)

    def _adopt(self, i: int, conn: socket.socket, factory: Callable[[], asyncio.BaseProtocol],
               kwds: dict[str, Any], count: _Count) -> None:
        """On loop ``i``: serve an accepted connection, counted among the loop's open ones until it is lost."""
        loop = self._loops[i]
        conns = self._conns[i]

        def counted() -> asyncio.BaseProtocol:
            inner = factory()
            wrapper = _CountedBuffered if isinstance(inner, asyncio.BufferedProtocol) else _Counted
            return wrapper(inner, conns, count)

        async def adopt() -> None:
            try:
                await loop.connect_accepted_socket(counted, conn, **kwds)
            except BaseException:
                count.release()
                conn.close()
                raise
            if self._closed:  # closed meanwhile: the shutdown's close_clients may have missed it
                conns.each("close")

        loop.create_task(adopt())


class _Connections:
    """The open connections of one loop, in acceptor mode; used only on that loop's thread."""

    def __init__(self) -> None:
        self.transports: set[asyncio.BaseTransport] = set()
        self.emptied: list[asyncio.Future[None]] = []  # wait_closed's waiters, done once the set is empty

    def each(self, method: str) -> None:
        for t in list(self.transports):
            getattr(t, method)()

    def lost(self, transport: asyncio.BaseTransport) -> None:
        self.transports.discard(transport)
        if not self.transports:
            for f in self.emptied:
                if not f.done():
                    f.set_result(None)
            self.emptied.clear()

    async def all_closed(self) -> None:
        if self.transports:
            f = asyncio.get_running_loop().create_future()
            self.emptied.append(f)
            await f


class _Count:
    """One connection in its loop's count, from its hand-out until it is lost (or its adoption failed)."""

    __slots__ = ("_counts", "_index", "_held")

    def __init__(self, counts: AtomicMetrics, index: int) -> None:
        self._counts = counts
        self._index = index
        self._held = [True]  # popped by the one release that counts (list.pop is atomic, GIL or not)
        counts.inc_active(index)

    def release(self) -> None:
        try:
            self._held.pop()
        except IndexError:
            return
        self._counts.dec_active(self._index)


class _Counted(asyncio.Protocol):
    """A connection's own protocol, wrapped so that its loop's books see it come and go."""

    def __init__(self, inner: Any, conns: _Connections, count: _Count) -> None:
        self._inner = inner
        self._conns = conns
        self._count = count
        self._transport: asyncio.BaseTransport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport
        self._conns.transports.add(transport)
        self._inner.connection_made(transport)

    def connection_lost(self, exc: Exception | None) -> None:
        try:
            self._inner.connection_lost(exc)
        finally:
            self._count.release()
            if self._transport is not None:
                self._conns.lost(self._transport)

    def data_received(self, data: bytes) -> None:
        self._inner.data_received(data)

    def eof_received(self) -> bool | None:
        result: bool | None = self._inner.eof_received()
        return result

    def pause_writing(self) -> None:
        self._inner.pause_writing()

    def resume_writing(self) -> None:
        self._inner.resume_writing()


class _CountedBuffered(_Counted, asyncio.BufferedProtocol):
    def get_buffer(self, sizehint: int) -> Any:
        return self._inner.get_buffer(sizehint)

    def buffer_updated(self, nbytes: int) -> None:
        self._inner.buffer_updated(nbytes)


def least_loaded(counts: AtomicMetrics, n: int, rotor: Iterator[int]) -> int:
    """The index, of ``n``, whose count in ``counts`` is lowest; the search starts where ``rotor`` says, so that
    ties spread (the runtime's choice of a loop for work, and the acceptor's for a connection)."""
    get = counts.get_active
    start = best = next(rotor) % n
    least = get(best)
    for k in range(1, n):
        i = (start + k) % n
        if (load := get(i)) < least:
            best, least = i, load
    return best


def _call(loop: asyncio.AbstractEventLoop, fn: Callable[[], object]) -> None:
    """``fn()`` on ``loop``'s thread: at once there, else scheduled (nothing to do on a closed loop)."""
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    if running is loop:
        fn()
        return
    try:
        loop.call_soon_threadsafe(fn)
    except RuntimeError:  # the loop is closed: so is everything on it
        pass


def _reuse_port_available() -> bool:
    return hasattr(socket, "SO_REUSEPORT")


def _bind_like(sock: Any) -> socket.socket:
    """A new listening socket bound to ``sock``'s address with SO_REUSEPORT, as asyncio binds its own."""
    s = socket.socket(sock.family, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        if sock.family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(sock.getsockname())
    except BaseException:
        s.close()
        raise
    return s


def _bind_one(host: Any, port: Any, kwds: dict[str, Any]) -> socket.socket:
    """Acceptor mode with an address: one listening socket."""
    if host in (None, "") and socket.has_dualstack_ipv6():
        return socket.create_server(("", port or 0), family=socket.AF_INET6, dualstack_ipv6=True,
                                    backlog=kwds.get("backlog", 100))
    if not isinstance(host, str) and host is not None:
        raise ValueError("a Runtime server without SO_REUSEPORT serves one host")
    info = socket.getaddrinfo(host or "0.0.0.0", port or 0, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    return socket.create_server(info[0][4][:2], family=info[0][0], backlog=kwds.get("backlog", 100))


async def _on(loop: asyncio.AbstractEventLoop, coro: Coroutine[Any, Any, Any]) -> Any:
    """Runs ``coro`` on ``loop``, awaited from any loop."""
    if loop is asyncio.get_running_loop():
        return await coro
    try:
        done = asyncio.run_coroutine_threadsafe(coro, loop)
    except BaseException:
        coro.close()  # the loop closed meanwhile: the coroutine will never run
        raise
    return await asyncio.wrap_future(done)


async def _closed_on(loop: asyncio.AbstractEventLoop, srv: asyncio.Server) -> None:
    """Waits for ``srv`` to close on its ``loop``; a loop closed meanwhile has closed it."""
    try:
        await _on(loop, srv.wait_closed())
    except RuntimeError:
        if not loop.is_closed():
            raise


async def serve(server: Server, make_factory: FactoryMaker, host: Any, port: Any, sock: Any,
                kwds: dict[str, Any]) -> Server:
    """Makes ``server`` listen on ``host``:``port`` (or on the bound ``sock``) on every one of its loops."""
    loops = server._loops
    # Options of the socket's making apply to the first listener only; the others copy its sockets.
    listen_kwds = {k: v for k, v in kwds.items()
                   if k not in ("family", "flags", "reuse_address", "reuse_port", "keep_alive")}
    accept_kwds: dict[str, Any] = {k: kwds[k] for k in ("ssl", "ssl_handshake_timeout", "ssl_shutdown_timeout")
                                   if k in kwds}
    try:
        if sock is None and (len(loops) == 1 or (_reuse_port_available() and kwds.get("reuse_port") is not False)):
            first = loops[0]

            async def listen_first() -> asyncio.Server:
                extra = {"reuse_port": True} if len(loops) > 1 else {}
                return await first.create_server(make_factory(first), host, port, **{**kwds, **extra})

            srv0 = await _on(first, listen_first())
            server._servers.append((first, srv0))
            for loop in loops[1:]:
                for s0 in srv0.sockets:
                    s = _bind_like(s0)

                    async def listen(loop: asyncio.AbstractEventLoop = loop, s: socket.socket = s) -> asyncio.Server:
                        try:
                            return await loop.create_server(make_factory(loop), sock=s, **listen_kwds)
                        except BaseException:
                            s.close()
                            raise

                    server._servers.append((loop, await _on(loop, listen())))
                    if server._closed:
                        break
        else:
            if sock is None:
                listener = _bind_one(host, port, kwds)
            else:
                if host is not None or port is not None:
                    raise ValueError("host/port and sock can not be specified at the same time")
                listener = sock
            listener.setblocking(False)
            server._listeners.append(listener)
            makers = [make_factory(loop) for loop in loops]

            async def start_acceptor() -> asyncio.Task[None]:
                return asyncio.get_running_loop().create_task(server._accept(listener, makers, accept_kwds))

            server._acceptor = await _on(loops[0], start_acceptor())
    except BaseException:
        server._shut()
        raise
    if server._closed:  # the runtime's shutdown closed it while it was being made
        server._shut()
        raise RuntimeError("the runtime is shut down")
    return server


def stream_factory(client_connected_cb: Callable[[asyncio.StreamReader, asyncio.StreamWriter], Any],
                   limit: int) -> FactoryMaker:
    """The protocol factory of ``asyncio.start_server`` for each loop."""

    def make(loop: asyncio.AbstractEventLoop) -> Callable[[], asyncio.BaseProtocol]:
        def factory() -> asyncio.BaseProtocol:
            reader = asyncio.StreamReader(limit=limit, loop=loop)
            return asyncio.StreamReaderProtocol(reader, client_connected_cb, loop=loop)

        return factory

    return make
