"""One address served on every loop of a runtime: connections spread over the loops, and a shutdown with
connections open and handlers inside ``async with server`` returns."""

import asyncio
import collections
import socket
import threading

import pytest

import quillmesh
from conftest import HANG

LOOPS = 4
CONNECTIONS = 256


async def which_loop(reader, writer):
    """Answers each line with the name of the loop thread serving the connection, until the client leaves."""
    try:
        while await reader.readline():
            writer.write(threading.current_thread().name.encode() + b"\n")
            await writer.drain()
    finally:
        writer.close()


class WhichLoop(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(threading.current_thread().name.encode() + b"\n")


async def start(rt, mode, cb=which_loop):
    if mode == "reuse_port":
        return await rt.start_server(cb, "127.0.0.1", 0)
    if mode == "acceptor":  # a socket bound by the caller: one acceptor hands its connections out
        return await rt.start_server(cb, sock=socket.create_server(("127.0.0.1", 0)))
    if mode == "protocol":
        return await rt.create_server(WhichLoop, "127.0.0.1", 0)
    raise AssertionError(mode)


async def connect_all(port, n):
    conns = [await asyncio.open_connection("127.0.0.1", port) for _ in range(n)]
    served = collections.Counter()
    for reader, writer in conns:
        writer.write(b"which\n")
        await writer.drain()
        served[(await reader.readline()).decode().strip()] += 1
    return conns, served


@pytest.mark.parametrize("mode", ["reuse_port", "acceptor", "protocol"])
def test_every_loop_serves_its_share_and_shutdown_closes_open_connections(mode):
    served = {}
    client = quillmesh.Runtime(loops=1, workers=1)  # the clients, on a runtime of their own
    try:
        with quillmesh.Runtime(loops=LOOPS, workers=1) as rt:
            server = rt.submit(start(rt, mode), loop=0).result(HANG)
            assert server.is_serving() and server.sockets
            port = server.sockets[0].getsockname()[1]
            conns, served = client.submit(connect_all(port, CONNECTIONS)).result(HANG)
        # The runtime shut down with every connection open: each client sees its end.
        for reader, writer in conns:
            assert client.submit(reader.read()).result(HANG) == b""
            client.loops[0].call_soon_threadsafe(writer.close)
    finally:
        client.shutdown()
    assert set(served) == {f"quillmesh-loop-{i}" for i in range(LOOPS)}
    assert sum(served.values()) == CONNECTIONS
    assert min(served.values()) >= CONNECTIONS / LOOPS / 2, served


def test_shutdown_returns_while_a_task_serves_forever_inside_async_with():
    entered = threading.Event()

    async def serve_app(rt):
        async with await rt.start_server(which_loop, "127.0.0.1", 0) as server:
            entered.port = server.sockets[0].getsockname()[1]
            entered.set()
            await server.serve_forever()

    rt = quillmesh.Runtime(loops=2, workers=1)
    task = rt.submit(serve_app(rt), loop=1)
    assert entered.wait(HANG)
    with socket.create_connection(("127.0.0.1", entered.port)) as c:
        c.sendall(b"which\n")
        assert c.recv(100).startswith(b"quillmesh-loop-")
        done = threading.Thread(target=rt.shutdown)
        done.start()
        done.join(HANG)
        assert not done.is_alive(), "the shutdown hung"
        assert c.recv(100) == b""
    # The shutdown closes the server before it cancels the tasks: serve_forever returns if the task runs between
    # the two, else the task is cancelled where it waits.
    assert task.done() and (task.cancelled() or task.result(0) is None)


def test_a_closed_server_waits_for_its_connections_and_a_shut_runtime_refuses_to_serve():
    async def scenario(rt):
        server = await rt.start_server(which_loop, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"which\n")
        await reader.readline()
        server.close()
        assert not server.is_serving()
        closing = asyncio.ensure_future(server.wait_closed())
        await asyncio.sleep(0.05)
        assert not closing.done()  # a connection is still open
        writer.close()
        await asyncio.wait_for(closing, HANG)
        with pytest.raises(OSError):
            await asyncio.open_connection("127.0.0.1", port)

    with quillmesh.Runtime(loops=2, workers=1) as rt:
        rt.submit(scenario(rt), loop=0).result(HANG)
    with pytest.raises(RuntimeError, match="shut down"):
        asyncio.run(rt.start_server(which_loop, "127.0.0.1", 0))


def test_serve_forever_returns_once_the_server_is_closed_from_another_thread():
    with quillmesh.Runtime(loops=2, workers=1) as rt:
        server = rt.submit(rt.start_server(which_loop, "127.0.0.1", 0), loop=0).result(HANG)
        serving = rt.submit(server.serve_forever(), loop=1)
        rt.submit(asyncio.sleep(0), loop=1).result(HANG)  # loop 1 has begun serving_forever's wait
        server.close()  # from this plain thread
        assert serving.result(HANG) is None
        assert not server.is_serving()
