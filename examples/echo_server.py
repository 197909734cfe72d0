"""A TCP server on every loop of a runtime: each connection is served on one loop, for its whole life.

    python3 examples/echo_server.py [PORT]      # Ctrl-C stops it, after every handler has finished
"""

import asyncio
import sys
import threading

import quillmesh


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    loop_name = threading.current_thread().name  # quillmesh-loop-0, -1, ...
    try:
        while line := await reader.readline():
            writer.write(f"{loop_name}: {line.decode().strip()}\n".encode())
            await writer.drain()
    finally:
        writer.close()


async def main(port: int) -> None:
    rt = quillmesh.Runtime.current()
    assert rt is not None
    server = await rt.start_server(handle, "127.0.0.1", port)  # a listener on each loop
    print("serving on port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        quillmesh.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 8888), loops=4)
    except KeyboardInterrupt:
        print("stopped", flush=True)
