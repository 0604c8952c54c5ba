"""An independent WebSocket client for the telemetry server tests.

Connects to the URL given as the first argument and prints one line per event on stdout:
"open" once connected, then one JSON line per message received ({"type": "text" or "binary",
"data": the text}), and "closed <code>" when the connection ends.
"""
import asyncio
import json
import sys

import websockets


async def main(url):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        print("open", flush=True)
        try:
            async for message in ws:
                kind = "text" if isinstance(message, str) else "binary"
                data = message if kind == "text" else message.decode("latin-1")
                print(json.dumps({"type": kind, "data": data}), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("closed %d" % ws.close_code, flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
