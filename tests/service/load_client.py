#!/usr/bin/env python3
"""Load generator for the loopback classification service.

Keeps CONNECTIONS kept-alive TLS connections busy, each posting URL lookups of
BATCH keys in a loop for SECONDS, and prints the requests and URLs answered
per second.  Used to check that the service is never the bottleneck of a
client benchmark.

  load_client.py --port P --ca ca.pem [--connections 10] [--batch 16] [--seconds 5]
"""

import argparse
import asyncio
import json
import ssl
import sys
import time


async def worker(args, ctx, body, deadline, counts):
    reader, writer = await asyncio.open_connection("127.0.0.1", args.port, ssl=ctx,
                                                   server_hostname="localhost")
    req = (f"POST /1.0/url HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
           f"Connection: keep-alive\r\n\r\n").encode() + body
    while time.monotonic() < deadline:
        writer.write(req)
        head = await reader.readuntil(b"\r\n\r\n")
        i = head.index(b"Content-Length: ") + 16
        length = int(head[i:head.index(b"\r\n", i)])
        data = await reader.readexactly(length)
        if not head.startswith(b"HTTP/1.1 200") or b'"status":200' not in data:
            raise RuntimeError(f"unexpected answer: {head!r} {data[:200]!r}")
        counts[0] += 1
    writer.close()


async def run(args):
    ctx = ssl.create_default_context(cafile=args.ca)
    urls = [f"host{i}.example.com/path/{i}" for i in range(args.batch)]
    body = json.dumps({"urls": urls, "queries": ["getinfo"], "oemid": args.oem,
                       "deviceid": args.device, "uid": args.uid, "a1cat": 1,
                       "reputation": 1}, separators=(",", ":")).encode()
    counts = [0]
    start = time.monotonic()
    deadline = start + args.seconds
    await asyncio.gather(*(worker(args, ctx, body, deadline, counts)
                           for _ in range(args.connections)))
    elapsed = time.monotonic() - start
    rps = counts[0] / elapsed
    print(f"{counts[0]} requests in {elapsed:.2f} s: {rps:.0f} requests/s, "
          f"{rps * args.batch:.0f} URLs/s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--connections", type=int, default=10)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--oem", default="oem")
    p.add_argument("--device", default="device")
    p.add_argument("--uid", default="uid")
    asyncio.run(run(p.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
