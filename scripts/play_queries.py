#!/usr/bin/env python3
"""Plays the kernel module for a demo: writes query records into the daemon's
query channel and prints the verdicts that come back.

    play_queries.py ROOT [--mac AA:BB:CC:DD:EE:FF] NAME...

ROOT is the daemon's --root folder; the channel FIFOs must exist there.
"""

import argparse
import os
import select
import struct
import sys
import time

QUERY = struct.Struct("=I64s6s256s2x")     # 332 bytes
VERDICT = struct.Struct("=Iii64s")         # 76 bytes
assert QUERY.size == 332 and VERDICT.size == 76


def mac_bytes(text: str) -> bytes:
    parts = text.replace("-", ":").split(":")
    if len(parts) != 6:
        raise argparse.ArgumentTypeError("MAC is six hex groups")
    return bytes(int(p, 16) for p in parts)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root")
    ap.add_argument("--mac", type=mac_bytes, default=bytes(6))
    ap.add_argument("--timeout", type=float, default=15.0)
    ap.add_argument("names", nargs="+")
    args = ap.parse_args()

    req = os.open(os.path.join(args.root, "proc/dns/dns_req"), os.O_RDWR)
    resp = os.open(os.path.join(args.root, "proc/dns/dns_resp"), os.O_RDWR)
    pending = {}
    for i, name in enumerate(args.names, start=1):
        pending[i] = name
        os.write(req, QUERY.pack(i, b"192.168.1.20", args.mac, name.encode()[:255]))

    deadline = time.monotonic() + args.timeout
    print(f"{'packet':>6}  {'name':<34} {'detected':>8} {'bad':>4}  category")
    while pending and time.monotonic() < deadline:
        ready, _, _ = select.select([resp], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data = os.read(resp, VERDICT.size)
        if len(data) != VERDICT.size:
            continue
        pktid, detected, bad, category = VERDICT.unpack(data)
        name = pending.pop(pktid, None)
        if name is None:
            continue
        cat = category.split(b"\0", 1)[0].decode(errors="replace")
        print(f"{pktid:>6}  {name:<34} {detected:>8} {bad:>4}  {cat}")
    for pktid, name in pending.items():
        print(f"{pktid:>6}  {name:<34} (no verdict)")
    return 0 if not pending else 1


if __name__ == "__main__":
    sys.exit(main())
