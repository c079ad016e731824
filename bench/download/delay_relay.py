"""A TCP relay on loopback that holds every chunk for a while in each
direction, as a long route would: with 25 ms each way a request sees a
50 ms round trip. Nothing is reordered; each direction keeps its own queue.

    python3 delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS   (prints "ready")
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay):
    queue = asyncio.Queue()

    async def send():
        while True:
            due, chunk = await queue.get()
            if chunk is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(chunk)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            chunk = await reader.read(256 * 1024)
            queue.put_nowait((time.monotonic() + delay, chunk or None))
            if not chunk:
                break
    except OSError:
        queue.put_nowait((0, None))
    try:
        await sender
    except OSError:
        pass


async def main(listen, target, delay):
    async def client(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pump(reader, up_writer, delay), pump(up_reader, writer, delay),
                             return_exceptions=True)
        writer.close()
        up_writer.close()

    server = await asyncio.start_server(client, "127.0.0.1", listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000.0))
