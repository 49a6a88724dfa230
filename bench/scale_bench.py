#!/usr/bin/env python3
"""The router-scale workload, generated deterministically, and a probe.

    scale_bench.py gen DIR
        Writes into DIR:
          blk_list.conf      100,000 plain entries dNNNNNN.blk-example.test and
                             1,000 wildcard entries *.wNNNN.wild-example.test
          block.hosts        the plain entries as a hosts file (0.0.0.0 NAME)
          wild.conf          the wildcard suffixes as address=/SUFFIX/0.0.0.0
          allow.hosts        10,000 allowed names aNNNNN.allow-example.test,
                             each with a documentation address (the upstream)
          service.json       the classification service's data: every name it
                             is asked is safe (category 3, reputation 81)
          block.dnsperf      90,000 distinct plain names + 10,000 names one
                             label under a wildcard suffix, shuffled
          allow.dnsperf      ten shuffled passes over the allowed names
          mix.dnsperf        half and half, interleaved
          warmup.dnsperf     every allowed name once

    scale_bench.py first-answer PORT NAME EXPECT T0_NS [TIMEOUT_S]
        Asks NAME (type A) at 127.0.0.1:PORT every 10 ms until an answer
        whose first address is EXPECT arrives, then prints the milliseconds
        since T0_NS (a CLOCK_REALTIME stamp in nanoseconds, as date +%s%N
        prints). Exit 1 on time-out.

The sizes can be changed with PLAIN=, WILD=, ALLOW= in the environment (the
defaults are the figures the targets are stated for).
"""

import os
import random
import socket
import struct
import sys
import time


def gen(out):
    plain = int(os.environ.get("PLAIN", 100000))
    wild = int(os.environ.get("WILD", 1000))
    allow = int(os.environ.get("ALLOW", 10000))
    rng = random.Random(20261213)
    blk = [f"d{i:06d}.blk-example.test" for i in range(plain)]
    suffixes = [f"w{i:04d}.wild-example.test" for i in range(wild)]
    allowed = [f"a{i:05d}.allow-example.test" for i in range(allow)]

    with open(f"{out}/blk_list.conf", "w") as f:
        f.writelines(f"{n}\n" for n in blk)
        f.writelines(f"*.{s}\n" for s in suffixes)
    with open(f"{out}/block.hosts", "w") as f:
        f.writelines(f"0.0.0.0 {n}\n" for n in blk)
    with open(f"{out}/wild.conf", "w") as f:
        f.writelines(f"address=/{s}/0.0.0.0\n" for s in suffixes)
    with open(f"{out}/allow.hosts", "w") as f:
        f.writelines(f"192.0.2.{i % 250 + 1} {n}\n" for i, n in enumerate(allowed))
    with open(f"{out}/service.json", "w") as f:
        f.write('{"urls": {}, "domains": {}, "unknown": "default", '
                '"default": {"cats": [[3, 90]], "reputation": 81, "dss": 81}}\n')

    block_q = rng.sample(blk, min(len(blk), 90000))
    block_q += [f"h{rng.randrange(1000000):06d}.{rng.choice(suffixes)}" for _ in range(10000)] if suffixes else []
    rng.shuffle(block_q)
    allow_q = []
    for _ in range(10):
        p = list(allowed)
        rng.shuffle(p)
        allow_q += p
    mix_q = [n for pair in zip(block_q[:50000], allow_q[:50000]) for n in pair]
    for name, names in (("block", block_q), ("allow", allow_q), ("mix", mix_q), ("warmup", allowed)):
        with open(f"{out}/{name}.dnsperf", "w") as f:
            f.writelines(f"{n} A\n" for n in names)


def query(name, qid):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def first_address(reply):
    """The first A record's address in a reply, or None."""
    if len(reply) < 12:
        return None
    qd, an = struct.unpack(">HH", reply[4:8])
    pos = 12

    def skip_name(p):
        while p < len(reply):
            n = reply[p]
            if n == 0:
                return p + 1
            if n & 0xC0 == 0xC0:
                return p + 2
            p += n + 1
        return len(reply)

    for _ in range(qd):
        pos = skip_name(pos) + 4
    for _ in range(an):
        pos = skip_name(pos)
        if pos + 10 > len(reply):
            return None
        rtype, _, _, rdlen = struct.unpack(">HHIH", reply[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            return socket.inet_ntoa(reply[pos:pos + 4])
        pos += rdlen
    return None


def first_answer(port, name, expect, t0_ns, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.01)
    deadline = time.time() + timeout
    qid = 1
    while time.time() < deadline:
        qid = (qid + 1) & 0xFFFF
        try:
            s.sendto(query(name, qid), ("127.0.0.1", port))
        except OSError:
            time.sleep(0.005)
            continue
        end = time.time() + 0.01
        while time.time() < end:
            try:
                reply = s.recv(4096)
            except (socket.timeout, ConnectionRefusedError, OSError):
                break
            if first_address(reply) == expect:
                print(f"{(time.time_ns() - t0_ns) / 1e6:.0f}")
                return 0
    return 1


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "gen":
        gen(sys.argv[2])
        return 0
    if len(sys.argv) >= 6 and sys.argv[1] == "first-answer":
        timeout = float(sys.argv[6]) if len(sys.argv) > 6 else 30.0
        return first_answer(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), timeout)
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
