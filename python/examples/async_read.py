"""Reads a card from an asyncio program: each call runs in a worker thread
(asyncio.to_thread), and a Reader takes one call at a time, so calls made
together simply take turns while the event loop goes on.

usage: python3 async_read.py DEVICE"""
import asyncio
import sys

import cardrw


async def main(path: str) -> None:
    reader = await asyncio.to_thread(cardrw.open, path)
    try:
        first, second = await asyncio.gather(asyncio.to_thread(reader.read, "sle4442", 0, 8),
                                             asyncio.to_thread(reader.read, "sle4442", 8, 8))
        print(first.hex(" "), "|", second.hex(" "))
    finally:
        await asyncio.to_thread(reader.close)


asyncio.run(main(sys.argv[1]))
