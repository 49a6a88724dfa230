#!/usr/bin/env python3
"""Fault campaigns against the whole stack on loopback (driven by scripts/faults.sh).

    faults.py run --build DIR [--short] [--only NAME[,NAME...]] [--keep]
    faults.py soak --build DIR --millions N
    faults.py proxy --ready-file FILE       (the CONNECT proxy; internal)
    faults.py list                          (campaign names)

The stack, as the device runs it, in a scratch root:

    load (this script) -> dns_filter_kmod -> dns_filterd -> the loopback
    classification service; passed queries -> dnsmasq (the upstream)

A load of real DNS queries (UDP, type A) runs at a steady rate the whole
time, each query accounted for: the answer it got (blocked: 0.0.0.0; passed:
the upstream's 198.51.100.7; an error code) and how long it took.  One fault
per campaign is injected after a warm-up, cleared, and the stack watched
while it recovers.  Every campaign starts on a fresh stack.

Names in the load, and what each must get:
  black  on the daemon's black list (nine in ten exact, one in ten under a
         "*." entry): blocked; passed only while the filter fails open
  bad    rated category 12, score 20 by the service (blocked by the
         configuration): blocked; passed while the service cannot answer
  pop    200 names the service rates safe (answered from the client's cache
         after their first lookup): passed, never blocked
  fresh  a new name every time, rated safe: passed, never blocked
"wrong" counts safe names that were blocked, "open" black or bad names that
passed.  A query is "in time" when answered within the stand-in's verdict
time-out plus the upstream's allowance (VERDICT_MS + UPSTREAM_MS), "late"
when answered after that, "lost" when not answered within that bound plus
the stand-in's own upstream time-out (after which it answers SERVFAIL).

The daemon runs with a failure threshold of Query_failed_max=3 and a bypass
of Bypass_time=1 minute (the shortest a bypass can be), so that a failing
service switches the filter to its bypass within a second or two.  Bypass
starts and ends are read from the daemon's debug file (the line "Can not
access cloud db, bypass ..." and the "[bypass]PKTID" lines, followed as the
file is written and replaced) and the event-log stand-in
(var/log/keslog.log, "ZOZO disconnected"/"ZOZO connected").
"""

import argparse
import collections
import ctypes
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

# ---- timings the campaigns are judged by -------------------------------------
# The stand-in's verdict time-out (its default): a query without a verdict by
# then is forwarded, so no query should ever take much longer.
VERDICT_MS = int(os.environ.get("VERDICT_MS", 2000))
# What the upstream hop may add: dnsmasq answers local data in well under a
# millisecond; the rest is scheduling slack on a shared 2-core machine.
UPSTREAM_MS = int(os.environ.get("UPSTREAM_MS", 1000))
IN_TIME_S = (VERDICT_MS + UPSTREAM_MS) / 1000
# The stand-in answers SERVFAIL when the upstream is silent for 3 s; a query
# still unanswered after that is lost for good.
KMOD_UPSTREAM_S = 3
LOST_AFTER_S = IN_TIME_S + KMOD_UPSTREAM_S
# The classification client's request time-out as the daemon sets it.
CLIENT_TIMEOUT_S = 10
QUERY_FAILED_MAX = 3
BYPASS_MIN = 1
# How far a bypass end may stray from its due time: the daemon stamps the end
# in whole seconds and ends it at the first query after that.
BYPASS_SLACK_S = 2.5
# Per-campaign growth of resident memory tolerated for each process: the
# classification client's cache (Cloud_cache_size=1 MiB) may fill during a
# campaign, plus allocator slack.  The flood campaign may use twice this.
MEM_BOUND_KIB = int(os.environ.get("MEM_BOUND_KIB", 4096))
# The flood's peak above the memory before it: the names held while the
# service is slow (up to the client's time-out at FLOOD_RATE).
FLOOD_PEAK_KIB = int(os.environ.get("FLOOD_PEAK_KIB", 32768))
# The soak's bound after warm-up (the brief: flat within 1 MiB).
SOAK_BOUND_KIB = int(os.environ.get("SOAK_BOUND_KIB", 1024))

# The daemon's /tmp in the tmp-full campaign: room for the 5 MiB debug file.
TMPFS_KIB = 6144

RATE = int(os.environ.get("RATE", 200))            # queries per second
FLOOD_RATE = int(os.environ.get("FLOOD_RATE", 1000))
SOAK_RATE = int(os.environ.get("SOAK_RATE", 2000))

BLOCK_ADDR = b"\x00\x00\x00\x00"
UPSTREAM_ADDR = bytes([198, 51, 100, 7])
BLACK_NAMES = [f"k{i:04d}.blk-example.test" for i in range(1000)]
POP_NAMES = [f"p{i:03d}.pop-example.test" for i in range(200)]
BAD_NAMES = [f"b{i:03d}.bad-example.test" for i in range(100)]
MIX = (("black", 25), ("pop", 35), ("fresh", 30), ("bad", 10))


def log(msg):
    print(msg, flush=True)


def set_pdeathsig():
    """Child side of every process we start: die with us, whatever kills us."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def udp_drops(pid):
    """Datagrams dropped (receive buffer full) on the UDP sockets of pid."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return None
    total = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if len(parts) >= 13 and parts[9] in inodes:
                        total += int(parts[12])
        except OSError:
            pass
    return total


def drops_note(stack, load_pid=None):
    got = {n: udp_drops(stack.pid(n)) for n in ("kmod", "upstream") if stack.pid(n)}
    got["load"] = udp_drops(os.getpid())
    bad = {n: d for n, d in got.items() if d}
    return "UDP datagrams dropped on full receive buffers: " + ", ".join(f"{n} {d}" for n, d in bad.items()) if bad \
        else None


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def question(name):
    return encode_name(name) + b"\x00\x01\x00\x01"


# ---- the load ---------------------------------------------------------------

class Stats:
    FIELDS = ("sent", "answered", "in_time", "late", "lost", "wrong", "open", "err", "mismatch")

    def __init__(self):
        for f in self.FIELDS:
            setattr(self, f, 0)
        self.max_ms = 0.0
        self.hist = [0] * 1001          # 10 ms buckets up to 10 s
        self.lost_at = []               # send times (monotonic) of lost queries, first 10000
        self.by_kind = collections.Counter()

    def add_latency(self, s):
        ms = s * 1000
        self.max_ms = max(self.max_ms, ms)
        self.hist[min(int(ms / 10), 1000)] += 1

    def p99_ms(self):
        n = sum(self.hist)
        if n == 0:
            return 0.0
        want, acc = n * 0.99, 0
        for i, c in enumerate(self.hist):
            acc += c
            if acc >= want:
                return (i + 1) * 10.0
        return 10000.0


class DebugFollower:
    """Follows the daemon's debug file (also across its replacement at 5 MiB)
    and the event-log stand-in; records bypass starts and ends."""

    def __init__(self, t0):
        self.t0 = t0
        self.path_fn = None
        self.keslog = None
        self.fd = None
        self.ino = None
        self.buf = b""
        self.prev_receive = False
        self.bypass_on = False
        self.seen_bypassed = False
        self.intervals = []       # [start, end or None] relative to t0
        self.bypassed = 0
        self.events = []          # (t, "ZOZO ...")
        self.kes_off = 0
        self.fail_times = []      # (failed, asked) of failed lookups, relative to t0
        self.asked = collections.OrderedDict()   # pktid -> when the daemon read it (the recent ones)
        self.bytes_read = 0

    def now(self):
        return time.monotonic() - self.t0

    def _open(self, path):
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            return
        self.fd, self.ino = fd, os.fstat(fd).st_ino
        self.buf = b""

    def poll(self):
        if self.path_fn is not None:
            path = self.path_fn()
            if path:
                self._poll_debug(path)
        if self.keslog:
            try:
                with open(self.keslog, "rb") as f:
                    f.seek(self.kes_off)
                    data = f.read()
            except OSError:
                data = b""
            if data:
                last = data.rfind(b"\n")
                if last >= 0:
                    self.kes_off += last + 1
                    for line in data[:last].split(b"\n"):
                        if b"ZOZO" in line:
                            self.events.append((self.now(), line.split(b" ", 1)[-1].decode(errors="replace")))

    def _poll_debug(self, path):
        if self.fd is None:
            self._open(path)
            if self.fd is None:
                return
        for _ in range(2):
            while True:
                chunk = os.read(self.fd, 1 << 20)
                if not chunk:
                    break
                self.bytes_read += len(chunk)
                self._feed(chunk)
            try:
                st = os.stat(path)
            except OSError:
                return
            if st.st_ino == self.ino:
                if st.st_size < os.lseek(self.fd, 0, os.SEEK_CUR):
                    os.lseek(self.fd, 0, os.SEEK_SET)   # rewritten in place
                return
            os.close(self.fd)                           # replaced: on to the new file
            self.fd = None
            self._open(path)
            if self.fd is None:
                return

    def _feed(self, data):
        self.buf += data
        lines = self.buf.split(b"\n")
        self.buf = lines.pop()
        for raw in lines:
            i = raw.find(b"]")
            msg = raw[i + 1:] if raw.startswith(b"[") and i > 0 else raw
            receive = b"Receive request from kernel" in msg
            m = re.match(rb"\[(\d+)\]", msg)
            if m and receive:
                self.asked[m.group(1)] = self.now()
                if len(self.asked) > 200000:
                    self.asked.popitem(last=False)
            if m and b"] Lookup for " in msg and msg.endswith(b" failed") and len(self.fail_times) < 100000:
                self.fail_times.append((self.now(), self.asked.get(m.group(1), 0.0)))
            if self.prev_receive:
                if msg.startswith(b"[bypass]PKTID"):
                    self.bypassed += 1
                    if self.bypass_on:
                        self.seen_bypassed = True
                    elif not self.intervals:
                        # A bypass whose start line we did not see (rare).
                        self.intervals.append([self.now(), None])
                        self.bypass_on = self.seen_bypassed = True
                elif self.bypass_on and self.seen_bypassed:
                    self.intervals[-1][1] = self.now()
                    self.bypass_on = self.seen_bypassed = False
            if msg.startswith(b"Can not access cloud db, bypass"):
                self.intervals.append([self.now(), None])
                self.bypass_on, self.seen_bypassed = True, False
            self.prev_receive = receive

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Load(threading.Thread):
    """Sends queries at `rate` per second over NSOCK UDP sockets and accounts
    for every one; also polls the debug follower."""

    NSOCK = 8
    # At most this many queries per turn of the loop (about 2 ms): a steady
    # stream, not bursts that would overflow a socket buffer on the way.
    BURST = 16

    def __init__(self, port, rate, follower, seed=1):
        super().__init__(daemon=True)
        self.port = port
        self.rate = rate
        self.kinds = MIX
        self.follower = follower
        self.rng = random.Random(seed)
        self.stats = Stats()
        self.stop_flag = False
        self.error = None
        self.max_queries = None
        self.fresh_seq = 0
        self.fresh_tag = f"{seed}"
        self.lock = threading.Lock()
        self.socks = []
        for _ in range(self.NSOCK):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            self.socks.append(s)
        self.fdmap = {s.fileno(): i for i, s in enumerate(self.socks)}
        self.next_id = [self.rng.randrange(65536) for _ in self.socks]
        self.out = {}                    # (sock, id) -> (t, kind, question)
        self.expiry = collections.deque()
        self.poller = select.epoll()
        for s in self.socks:
            self.poller.register(s.fileno(), select.EPOLLIN)
        self._pick = self._picker(MIX)

    def set_mix(self, kinds, rate=None):
        with self.lock:
            self.kinds = kinds
            self._pick = self._picker(kinds)
            if rate is not None:
                self._rebase(rate)

    def set_rate(self, rate):
        with self.lock:
            self._rebase(rate)

    def _rebase(self, rate):
        self.rate = rate
        self.phase_t0 = time.monotonic()
        self.phase_sent = 0

    def _picker(self, kinds):
        total = sum(w for _, w in kinds)
        table = []
        for k, w in kinds:
            table += [k] * w
        return lambda: table[self.rng.randrange(total)]

    def _make_name(self, kind):
        r = self.rng
        if kind == "black":
            if r.randrange(10) == 0:
                return f"x{r.randrange(100000)}.ads-example.test"
            return r.choice(BLACK_NAMES)
        if kind == "pop":
            return r.choice(POP_NAMES)
        if kind == "bad":
            return r.choice(BAD_NAMES)
        self.fresh_seq += 1
        return f"f{self.fresh_seq}-{self.fresh_tag}.fresh-example.test"

    def _send_one(self, now):
        kind = self._pick()
        name = self._make_name(kind)
        q = question(name)
        for _ in range(self.NSOCK):
            si = self.rng.randrange(self.NSOCK)
            qid = self.next_id[si] = (self.next_id[si] + 1) & 0xFFFF
            if (si, qid) not in self.out:
                break
        else:
            return False
        msg = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + q
        try:
            self.socks[si].send(msg)
        except OSError:
            pass     # nobody listening (a restart): the query is still owed an answer
        self.out[(si, qid)] = (now, kind, q)
        self.expiry.append((now, si, qid))
        self.stats.sent += 1
        self.stats.by_kind[kind] += 1
        return True

    def _receive(self, si, now):
        s = self.socks[si]
        st = self.stats
        for _ in range(256):
            try:
                data = s.recv(4096)
            except BlockingIOError:
                return
            except OSError:
                continue  # ICMP port unreachable from a restart
            if len(data) < 12:
                continue
            qid, flags, qd, an = struct.unpack(">HHHH", data[:8])
            item = self.out.get((si, qid))
            if item is None:
                continue  # a second answer, or one after we gave up
            t, kind, q = item
            if data[12:12 + len(q)] != q:
                st.mismatch += 1
                continue
            del self.out[(si, qid)]
            dt = now - t
            st.answered += 1
            st.add_latency(dt)
            if dt <= IN_TIME_S:
                st.in_time += 1
            else:
                st.late += 1
            rcode = flags & 0xF
            if rcode != 0 or an == 0:
                st.err += 1
                continue
            blocked = data[-4:] == BLOCK_ADDR
            if not blocked and data[-4:] != UPSTREAM_ADDR:
                st.err += 1
                continue
            if kind in ("pop", "fresh"):
                if blocked:
                    st.wrong += 1
            elif not blocked:
                st.open += 1

    def _expire(self, now):
        st = self.stats
        while self.expiry and now - self.expiry[0][0] > LOST_AFTER_S:
            t, si, qid = self.expiry.popleft()
            item = self.out.get((si, qid))
            if item is not None and item[0] == t:
                del self.out[(si, qid)]
                st.lost += 1
                if len(st.lost_at) < 10000:
                    st.lost_at.append(t)

    def run(self):
        try:
            self._run()
        except BaseException as e:  # reported by the campaign
            self.error = f"load generator: {type(e).__name__}: {e}"
            raise

    def _run(self):
        self._rebase(self.rate)
        last_poll = 0.0
        while True:
            now = time.monotonic()
            with self.lock:
                if not self.stop_flag:
                    due = int((now - self.phase_t0) * self.rate) - self.phase_sent
                    if due > self.rate // 2:
                        # Half a second behind (this process was not
                        # scheduled): the schedule moves on rather than
                        # sending the backlog in one burst.
                        self.phase_sent += due - self.BURST
                        due = self.BURST
                    for _ in range(min(due, self.BURST)):
                        if self.max_queries is not None and self.stats.sent >= self.max_queries:
                            break
                        if self._send_one(now):
                            self.phase_sent += 1
                elif not self.out:
                    break
            for fd, _ in self.poller.poll(0.002):
                self._receive(self.fdmap[fd], time.monotonic())
            now = time.monotonic()
            self._expire(now)
            if now - last_poll > 0.1:
                last_poll = now
                self.follower.poll()
        self.follower.poll()

    def finish(self):
        """Stops sending and waits until every query is answered or lost."""
        with self.lock:
            self.stop_flag = True
        self.join(LOST_AFTER_S + 5)
        for s in self.socks:
            s.close()
        self.poller.close()


# ---- the stack ----------------------------------------------------------------

class Stack:
    def __init__(self, build, root, cert_dir):
        self.build = build
        self.root = root
        self.certs = cert_dir
        self.procs = {}
        self.logs = {}
        self.ns_daemon = False
        self.svc_port = free_port()
        self.ctl_port = None
        self.up_port = free_port()
        self.km_port = free_port()
        self.proxy_port = None
        self.expected_exit = set()
        self.crashes = []
        self.kmod_stops = []
        self.kmod_listening = 0
        for d in ("proc/dns", "tmp", "var/kestrin", "var/log", "etc/kestrin/cert",
                  "etc/kestrin/security/dns_filter", "service"):
            os.makedirs(os.path.join(root, d), exist_ok=True)

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def _start(self, name, argv, env=None, ns_prefix=None, fsize=None):
        logf = open(self.path(f"{name}.log"), "ab")
        def pre():
            set_pdeathsig()
            if fsize is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        p = subprocess.Popen((ns_prefix or []) + argv, stdout=logf, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, preexec_fn=pre, env=env)
        logf.close()
        self.procs[name] = p
        self.expected_exit.discard(name)
        return p

    def check_alive(self):
        for name, p in list(self.procs.items()):
            if name in self.expected_exit:
                continue
            rc = p.poll()
            if rc is not None:
                self.crashes.append(f"{name} exited {rc}" + (f" ({signal.Signals(-rc).name})" if rc < 0 else ""))
                self.expected_exit.add(name)

    def stop(self, name, sig=signal.SIGTERM, wait=5):
        p = self.procs.get(name)
        if p is None:
            return None
        self.expected_exit.add(name)
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def stop_all(self):
        for name in ("daemon", "kmod", "service", "service-other", "relay", "proxy", "upstream"):
            if name in self.procs:
                self.stop(name)
        for name in list(self.procs):
            self.stop(name, signal.SIGKILL)

    # -- the classification service --
    def start_service(self, cert="server", name="service", port=None):
        ready = self.path(f"service/{name}.ready.json")
        if os.path.exists(ready):
            os.unlink(ready)
        self._start(name, [
            sys.executable, os.path.join(TOP, "tests/service/qv_test_service.py"),
            "--port", str(port or self.svc_port), "--control-port", "0", "--exit-with-parent",
            "--cert", os.path.join(self.certs, f"{cert}.pem"), "--key", os.path.join(self.certs, f"{cert}.key"),
            "--data", self.path("service/data.json"), "--ready-file", ready])
        wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0, 15, "the service")
        with open(ready) as f:
            info = json.load(f)
        if name == "service":
            self.ctl_port = info["control_port"]
        return info

    def ctl(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.ctl_port}{path}", data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"{}")

    # -- the upstream --
    def start_upstream(self):
        user = ["--user=root"] if os.getuid() == 0 else []
        self._start("upstream", ["dnsmasq", "--no-daemon", f"--port={self.up_port}", "--listen-address=127.0.0.1",
                                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--local-ttl=300",
                                 "--address=/test/198.51.100.7"] + user)

    # -- the stand-in --
    def start_kmod(self):
        self._start("kmod", [os.path.join(self.build, "bin/dns_filter_kmod"), "--root", self.root,
                             "--listen", f"127.0.0.1:{self.km_port}", "--upstream", f"127.0.0.1:{self.up_port}",
                             "--verdict-timeout-ms", str(VERDICT_MS)])
        # Its log is appended to across restarts: a new line, not an old one.
        before = self.kmod_listening
        wait_for(lambda: open(self.path("kmod.log"), "rb").read().count(b"listening on") > before, 10,
                 "dns_filter_kmod")
        self.kmod_listening += 1

    def stop_kmod(self, sig=signal.SIGTERM):
        self.stop("kmod", sig)
        try:
            with open(self.path("kmod.log"), "rb") as f:
                lines = f.read().decode(errors="replace").splitlines()
            stops = [l for l in lines if "stopped:" in l]
            if stops:
                self.kmod_stops.append(stops[-1].split("stopped: ", 1)[1])
        except OSError:
            pass

    # -- the daemon --
    def write_settings(self, proxy_port=None):
        lines = ["Server=localhost", f"Server_port={self.svc_port}", "Init_retry_sec=1"]
        if proxy_port:
            lines += ["Proxy=1", "Proxy_server=127.0.0.1", f"Proxy_port={proxy_port}"]
        with open(self.path("etc/kestrin/dns_filterd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def write_config(self, failed_max=QUERY_FAILED_MAX):
        text = ("Category=7,12,25\nCategory_risk=40\nAction=block\nBlacklist_profile=1\n"
                f"Fake_dns_response_ttl=300\nLogging=yes\nQuery_failed_max={failed_max}\n"
                f"Bypass_time={BYPASS_MIN}\nCloud_cache_size=1\n")
        tmp = self.path("tmp/dns_filter.conf.new")
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.path("tmp/dns_filter.conf"))

    def daemon_view(self, rel):
        """A path as the daemon sees it (through its mount namespace)."""
        p = self.procs.get("daemon")
        if self.ns_daemon and p is not None and p.poll() is None:
            return f"/proc/{p.pid}/root{self.path(rel)}"
        return self.path(rel)

    def start_daemon(self, tmpfs_kib=None, fsize=None):
        sock = self.path("tmp/dns_filterd_tool.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        argv = [os.path.join(self.build, "bin/dns_filterd"), "--root", self.root]
        prefix = None
        self.ns_daemon = False
        if tmpfs_kib:
            # A private mount namespace where the root's /tmp is a small tmpfs,
            # given copies of what the daemon reads there.
            tmp = self.path("tmp")
            script = (f'set -e; mkdir -p "$0.seed"; cp -a "$0"/dns_filter*.conf "$0.seed"/; '
                      f'mount -t tmpfs -o size={tmpfs_kib}k tmpfs "$0"; cp -a "$0.seed"/. "$0"/; '
                      'exec "$@"')
            prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, tmp]
            self.ns_daemon = True
        self._start("daemon", argv, ns_prefix=prefix, fsize=fsize)
        wait_for(lambda: os.path.exists(self.daemon_view("tmp/dns_filterd_tool.sock"))
                 or self.procs["daemon"].poll() is not None, 20, "dns_filterd")
        if self.procs["daemon"].poll() is not None:
            raise RuntimeError(f"dns_filterd ended at start ({self.procs['daemon'].returncode})")

    def pid(self, name):
        p = self.procs.get(name)
        return p.pid if p is not None and p.poll() is None else None

    def rss(self, name):
        pid = self.pid(name)
        return rss_kib(pid) if pid else None

    # -- the proxy, and the relay --
    def start_proxy(self, name="proxy", extra=()):
        ready = self.path(f"{name}.ready")
        self._start(name, [sys.executable, os.path.abspath(__file__), "proxy", "--ready-file", ready, *extra])
        wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0, 10, f"the {name}")
        with open(ready) as f:
            return int(f.read())


def prepare_root(root, certs):
    os.makedirs(os.path.join(root, "service"), exist_ok=True)
    data = {"urls": {"bad-example.test": {"cats": [[12, 90]], "reputation": 20}},
            "match_prefixes": True, "unknown": "default",
            "default": {"cats": [[3, 90]], "reputation": 81, "dss": 81}}
    with open(os.path.join(root, "service/data.json"), "w") as f:
        json.dump(data, f)
    with open(os.path.join(root, "var/kestrin/credentials"), "w") as f:
        f.write("faults-oem\nfaults-device\nfaults-unit\n")
    shutil.copy(os.path.join(certs, "ca.pem"), os.path.join(root, "etc/kestrin/cert/cacert.pem"))
    with open(os.path.join(root, "etc/kestrin/security/dns_filter/id_name_table"), "w") as f:
        f.write("3,Safe\n7,Gambling\n12,Adult\n25,Malware\n")
    write_black_list(os.path.join(root, "tmp/dns_filter_blk_list.conf"), extra=0, how="rename")


def write_black_list(path, extra, how, rng=None):
    rng = rng or random.Random(0)
    names = list(BLACK_NAMES) + ["*.ads-example.test"]
    names += [f"e{rng.randrange(10**6)}.extra-example.test" for _ in range(extra)]
    rng.shuffle(names)
    text = "".join(n + "\n" for n in names)
    if how == "rename":
        tmp = path + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, path)
    else:
        # In place, in pieces, as a careless writer would: truncated first,
        # so a reader may find it empty or half written.
        with open(path, "w") as f:
            half = len(text) // 2
            f.write(text[:half])
            f.flush()
            time.sleep(0.002)
            f.write(text[half:])


# ---- campaigns ------------------------------------------------------------------

class Campaign:
    def __init__(self, name, what, fn, bypass, full_s, short_s, flood=False, failed_max=QUERY_FAILED_MAX,
                 slow=False):
        self.name, self.what, self.fn, self.bypass = name, what, fn, bypass
        self.full_s, self.short_s, self.flood, self.slow = full_s, short_s, flood, slow
        # A higher threshold where the fault itself must be met many times
        # before the bypass stops the lookups: the cut connections of the
        # switch fail a few lookups first.
        self.failed_max = failed_max


class Ctx:
    """What a campaign function gets: the stack, the load, the mode, marks."""

    def __init__(self, stack, load, fault_s, deadline):
        self.stack, self.load, self.fault_s, self.deadline = stack, load, fault_s, deadline
        self.fault_start = self.fault_end = None
        self.windows = []        # (from, to) monotonic: queries sent then may be lost
        self.notes = []
        self.failures = []
        self.peak = {"daemon": 0, "kmod": 0}
        self.min_failures = QUERY_FAILED_MAX

    def sleep(self, s):
        end = min(time.monotonic() + s, self.deadline)
        while time.monotonic() < end:
            for n in ("daemon", "kmod"):
                r = self.stack.rss(n)
                if r:
                    self.peak[n] = max(self.peak[n], r)
            self.stack.check_alive()
            time.sleep(min(0.2, max(0.0, end - time.monotonic())))

    def begin(self):
        self.fault_start = time.monotonic()

    def end(self):
        self.fault_end = time.monotonic()


def c_baseline(ctx):
    ctx.begin()
    ctx.sleep(ctx.fault_s)
    ctx.end()


def c_service_stop(ctx):
    ctx.begin()
    ctx.stack.stop("service", signal.SIGTERM)
    ctx.sleep(ctx.fault_s)
    ctx.stack.start_service()
    ctx.end()


def c_service_slow(ctx):
    ctx.begin()
    ctx.stack.ctl("/fault", {"count": -1, "delay_ms": (CLIENT_TIMEOUT_S + 2) * 1000})
    ctx.sleep(ctx.fault_s)
    ctx.stack.ctl("/clear", {})
    ctx.end()


GARBAGE = [
    {"raw": "\x00\xff\x13garbage that is no HTTP at all\r\n\r\n"},
    {"raw": "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"status\":2"},
    {"raw": "HTTP/1.1 200 OK\r\nContent-Length: -5\r\nConnection: keep-alive\r\n\r\n"},
    {"raw": "HTTP/1.1 200\r\n" + "X-Long: " + "a" * 20000 + "\r\n\r\n"},
    {"truncate": 7},
    {"truncate": 0},
    {"body": "{\"status\":200,\"results\":[{\"url\":"},
    {"body": "{\"status\":200,\"results\":\"not a list\"}"},
    {"body": "[1,2,3]"},
    {"body": "{\"status\":200,\"results\":[{\"url\":17,\"queries\":{\"getinfo\":{\"cats\":\"x\"}}}]}"},
    {"json_status": "200"},
    {"http_status": 500},
    {"http_status": 200, "body": "\xff\xfe not utf-8"},
    {"content_length": 5},
    {"no_content_length": True, "connection": "close"},
    {"drop": True},
    {"reset": True},
    {"pad_to": 2000000},
]


def c_service_garbage(ctx):
    # Every kind twice, in turn, then broken answers until the bypass stops
    # the lookups (the campaign's threshold is high enough for the kinds to
    # be met first).
    ctx.begin()
    ctx.stack.ctl("/fault", [dict(g, count=2) for g in GARBAGE] + [{"truncate": 7, "count": -1}])
    ctx.sleep(ctx.fault_s)
    st = ctx.stack.ctl("/stats")
    ctx.stack.ctl("/clear", {})
    ctx.end()
    applied = st.get("faults_applied") or 0
    ctx.notes.append(f"{applied} broken answers; " + (f"each of the {len(GARBAGE)} kinds twice" if applied >= 2 * len(GARBAGE)
                     else f"only the first {applied // 2} of the {len(GARBAGE)} kinds before the bypass"))


def toggled_fault(ctx, name):
    """The helper process `name` misbehaves from SIGUSR1 to SIGUSR2 (the
    relay switches to the wrong-certificate service, the proxy refuses its
    tunnels); its counts line goes into the notes."""
    ctx.begin()
    ctx.stack.procs[name].send_signal(signal.SIGUSR1)
    ctx.sleep(ctx.fault_s)
    ctx.stack.procs[name].send_signal(signal.SIGUSR2)
    ctx.end()
    ctx.notes.append(proxy_counts(ctx.stack, name))


def c_service_cert(ctx):
    toggled_fault(ctx, "relay")


def proxy_counts(stack, name):
    time.sleep(0.2)  # its line for the signal
    try:
        with open(stack.path(f"{name}.log")) as f:
            counts = [l for l in f.read().splitlines() if l.startswith(f"{name}:")]
        return counts[-1] if counts else ""
    except OSError:
        return ""


def c_proxy_refuse(ctx):
    toggled_fault(ctx, "proxy")


def c_daemon_kill(ctx):
    ctx.begin()
    t = time.monotonic()
    ctx.stack.stop("daemon", signal.SIGKILL)
    ctx.sleep(0.5)
    ctx.stack.start_daemon()
    ctx.end()
    ctx.notes.append(f"restarted in {time.monotonic() - t:.2f} s")


def c_kmod_restart(ctx):
    ctx.begin()
    t = time.monotonic()
    ctx.stack.stop_kmod(signal.SIGTERM)
    ctx.stack.start_kmod()
    # Queries held by the stopped stand-in, and those sent while nobody
    # listened, are gone with it: a client retries them.
    ctx.windows.append((t - LOST_AFTER_S, time.monotonic()))
    ctx.sleep(ctx.fault_s)
    ctx.end()
    ctx.notes.append(f"down {time.monotonic() - t - ctx.fault_s:.2f} s")


def storm(ctx, how):
    ctx.begin()
    end = time.monotonic() + ctx.fault_s
    n = 0
    lists = ctx.stack.path("tmp/dns_filter_blk_list.conf")
    writes = [0]
    stop = threading.Event()

    def writer():
        # Out of step with the signals, so reloads meet files being written.
        rng = random.Random(5)
        while not stop.is_set():
            write_black_list(lists, extra=rng.randrange(200), how=how, rng=rng)
            if writes[0] % 10 == 0:
                ctx.stack.write_config()
            writes[0] += 1
            stop.wait(0.013)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    while time.monotonic() < end and time.monotonic() < ctx.deadline:
        pid = ctx.stack.pid("daemon")
        if pid:
            os.kill(pid, signal.SIGHUP)
        n += 1
        ctx.sleep(0.1)
    stop.set()
    t.join()
    write_black_list(lists, extra=0, how="rename")
    pid = ctx.stack.pid("daemon")
    if pid:
        os.kill(pid, signal.SIGHUP)
    ctx.end()
    ctx.notes.append(f"{n + 1} SIGHUPs, {writes[0]} list files written {'aside and renamed' if how == 'rename' else 'in place'}")


def c_sighup_rename(ctx):
    storm(ctx, "rename")


def c_sighup_inplace(ctx):
    storm(ctx, "inplace")


def fill(path):
    """Writes zeros to path until the file system is full; the bytes written."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    n = 0
    try:
        while True:
            n += os.write(fd, b"\0" * 65536)
    except OSError:
        try:
            while True:
                n += os.write(fd, b"\0" * 512)
        except OSError:
            pass  # full
    finally:
        os.close(fd)
    return n


def c_tmp_full(ctx):
    # The daemon of this campaign has a TMPFS_KIB tmpfs as its /tmp (see
    # run_campaign).  First /tmp fills up under a growing debug file; then
    # under one that is due to be replaced (5 MiB reached: the replacement
    # cannot be written); then the space comes back.
    filler = ctx.stack.daemon_view("tmp/filler")
    dbg = ctx.stack.daemon_view("tmp/dns_filter.log")
    out = ctx.stack.path("daemon.log")
    ctx.begin()
    filled = fill(filler)
    size0 = os.path.getsize(dbg)
    ctx.sleep(ctx.fault_s / 2)
    size1 = os.path.getsize(dbg)
    os.unlink(filler)
    err0 = os.path.getsize(out)
    # Held still for the few milliseconds this takes, or its next entry would
    # replace the file while there is still room.
    pid = ctx.stack.pid("daemon")
    os.kill(pid, signal.SIGSTOP)
    try:
        with open(dbg, "ab") as f:  # as if the daemon had written up to the limit
            f.write(b"." * max(0, 5 * 1024 * 1024 + 1 - os.path.getsize(dbg)))
        fill(filler)
    finally:
        os.kill(pid, signal.SIGCONT)
    ctx.sleep(ctx.fault_s / 2)
    with open(out, "rb") as f:
        f.seek(err0)
        errs = f.read().count(b"Error opening log file")
    os.unlink(filler)
    ctx.end()
    ctx.sleep(1.5)
    with open(dbg, "rb") as f:
        head = f.read(60)
    size2 = os.path.getsize(dbg)
    ctx.notes.append(f"filled {filled // 1024} KiB; debug file {size0}->{size1} B while full; "
                     f"{errs} 'Error opening log file' lines on stderr while the replacement could not be written "
                     f"({errs / max(ctx.fault_s / 2, 0.1):.0f}/s)")
    resumed = head.startswith(b"####### Debug file too large") and size2 > len(head)
    ctx.notes.append(f"after freeing: debug file {size2} B, " + ("replaced and written again" if resumed
                                                                 else "NOT written again"))
    if not resumed:
        ctx.failures.append("debug file not written after /tmp had room again")


def c_flood(ctx):
    # Twice: memory the allocator keeps after the first flood is no leak,
    # but the second must not add to it.
    ctx.begin()
    for round_ in range(2):
        ctx.stack.ctl("/fault", {"count": -1, "delay_ms": (CLIENT_TIMEOUT_S + 2) * 1000})
        ctx.load.set_mix((("fresh", 1),), rate=FLOOD_RATE)
        ctx.sleep(ctx.fault_s / 2)
        ctx.load.set_mix(MIX, rate=RATE)
        ctx.stack.ctl("/clear", {})
        if round_ == 0:
            ctx.first_clear = time.monotonic()
            ctx.sleep(CLIENT_TIMEOUT_S + 1)   # until the held requests have ended
            ctx.mid = {n: ctx.stack.rss(n) for n in ("daemon", "kmod")}
    ctx.end()
    ctx.notes.append(f"{FLOOD_RATE} new names/s for {ctx.fault_s / 2:.0f} s, twice; RSS MiB after the first: daemon "
                     f"{mib(ctx.mid['daemon'])}, kmod {mib(ctx.mid['kmod'])}")


CAMPAIGNS = [
    Campaign("baseline", "no fault (the reference)", c_baseline, False, 10, 4),
    Campaign("service-stop", "service stopped, then restarted", c_service_stop, True, 8, 4),
    Campaign("service-slow", f"service answers after {CLIENT_TIMEOUT_S + 2} s (client time-out {CLIENT_TIMEOUT_S} s)",
             c_service_slow, True, 14, 12, slow=True),
    Campaign("service-garbage", "garbage and truncated HTTP and JSON", c_service_garbage, True, 12, 8,
             failed_max=60),
    Campaign("service-cert", "service switched to one with a certificate for wrong.example", c_service_cert, True,
             6, 4, failed_max=30),
    Campaign("proxy-refuse", "CONNECT proxy answers 403 (and cuts its tunnels)", c_proxy_refuse, True, 6, 4,
             failed_max=30),
    Campaign("daemon-kill", "dns_filterd SIGKILLed and restarted", c_daemon_kill, False, 0, 0),
    Campaign("kmod-restart", "dns_filter_kmod restarted under the running daemon", c_kmod_restart, False, 4, 3),
    Campaign("sighup-rename", "SIGHUP every 100 ms, lists replaced by rename", c_sighup_rename, False, 10, 4),
    Campaign("sighup-inplace", "SIGHUP every 100 ms, lists rewritten in place", c_sighup_inplace, False, 10, 4),
    Campaign("tmp-full", f"/tmp ({TMPFS_KIB // 1024} MiB tmpfs) full under the debug file, logging on", c_tmp_full, False, 6, 3),
    Campaign("flood", f"new names at {FLOOD_RATE}/s while the service is slow", c_flood, True, 12, 6, flood=True,
             slow=True),
]



def judge_bypass(c, ctx, follower, waited, again_ok):
    """(text, ok) for the bypass column."""
    iv = follower.intervals
    t0 = follower.t0
    rel = lambda t: t - t0
    if not c.bypass:
        if iv:
            return f"started at +{iv[0][0] - rel(ctx.fault_start):.1f}s (unexpected)", False
        return "none (as expected)", True
    if not iv:
        return "did NOT start", False
    start, end = iv[0]
    fs, fe = rel(ctx.fault_start), rel(ctx.fault_end)
    ok = fs <= start <= fe + 1
    # A fault in rounds (the flood) may see its first bypass end between them.
    fe = rel(getattr(ctx, "first_clear", ctx.fault_end))
    text = f"on +{start - fs:.1f}s"
    if len(iv) > 1:
        text += f", again at +{iv[1][0] - fs:.1f}s" + (" (late failures of lookups from the fault)" if again_ok else "")
        ok = ok and again_ok
    due = start + BYPASS_MIN * 60
    if end is None:
        if waited:
            text += ", did NOT end"
            ok = False
        else:
            text += ", end not awaited"
    else:
        # Ends at its due time, or earlier once a lookup is answered again
        # (possible only after the fault is cleared).
        text += f", off +{end - fs:.1f}s"
        if end < fe - 0.5 or end > due + BYPASS_SLACK_S:
            text += " (out of window)"
            ok = False
        elif end < due - BYPASS_SLACK_S:
            text += " (early: lookup answered)"
    return text, ok


def run_campaign(c, args, build, certs, results):
    fault_s = c.short_s if args.short else c.full_s
    warm_s = 2 if args.short else 3
    recover_s = 3 if args.short else 5
    wait_bypass = c.bypass and (not args.short or c.name == "service-stop")
    limit = warm_s + fault_s + recover_s + (BYPASS_MIN * 60 + 10 if wait_bypass else 0) + 60
    root = tempfile.mkdtemp(prefix=f"faults-{c.name}.", dir=os.environ.get("TMPDIR", "/tmp"))
    stack = Stack(build, root, certs)
    res = {"name": c.name, "what": c.what, "root": root}
    follower = None
    load = None
    t_begin = time.monotonic()
    try:
        prepare_root(root, certs)
        stack.start_service()
        stack.start_upstream()
        stack.start_kmod()
        proxy = None
        if c.name == "proxy-refuse":
            proxy = stack.start_proxy()
        if c.name == "service-cert":
            # The daemon reaches the service through a relay that switches,
            # without a gap, to a second service with the other certificate.
            other = free_port()
            stack.start_service(cert="other", name="service-other", port=other)
            stack.svc_port = stack.start_proxy("relay", ("--relay", str(stack.svc_port), str(other)))
        stack.write_settings(proxy_port=proxy)
        stack.write_config(c.failed_max)
        stack.start_daemon(tmpfs_kib=TMPFS_KIB if c.name == "tmp-full" else None)
        probe_blocked(stack.km_port, BLACK_NAMES[0])
        follower = DebugFollower(time.monotonic())
        follower.path_fn = lambda: stack.daemon_view("tmp/dns_filter.log")
        follower.keslog = stack.path("var/log/keslog.log")
        load = Load(stack.km_port, RATE, follower, seed=sum(c.name.encode()))
        load.start()
        ctx = Ctx(stack, load, fault_s, t_begin + limit)
        ctx.sleep(warm_s)
        res["rss_before"] = {n: stack.rss(n) for n in ("daemon", "kmod")}
        c.fn(ctx)
        if wait_bypass:
            # Until the bypass has come and gone (or cannot any more).
            due = None
            while time.monotonic() < ctx.deadline - 20:
                iv = follower.intervals
                if iv and iv[-1][1] is not None:
                    break
                if iv:
                    due = follower.t0 + iv[-1][0] + BYPASS_MIN * 60 + BYPASS_SLACK_S + 2
                if (due or (ctx.fault_end + CLIENT_TIMEOUT_S + 5)) < time.monotonic():
                    break
                ctx.sleep(0.5)
        if c.slow:
            # Requests the slow service still holds end at the client's
            # time-out: memory is judged once they have.
            ctx.sleep(ctx.fault_end + CLIENT_TIMEOUT_S + 1 - time.monotonic())
        ctx.sleep(recover_s)
        res["rss_after"] = {n: stack.rss(n) for n in ("daemon", "kmod")}
        res["peak"] = dict(ctx.peak)
        res["mid"] = getattr(ctx, "mid", None)
        load.finish()
        note = drops_note(stack)
        if note:
            ctx.notes.append(note)
        stack.check_alive()
        follower.poll()
        res["notes"] = ctx.notes
        res["failures"] = ctx.failures
        res["stats"] = load.stats
        if load.error:
            res["error"] = load.error
        res["bypassed"] = follower.bypassed
        fails = follower.fail_times
        fe = ctx.fault_end - follower.t0
        after = [f for f, _ in fails if f > fe]
        # A lookup asked once the service was well again has no reason to fail.
        fresh = [(f, a) for f, a in fails if a > fe + 0.2]
        res["notes"].append(f"{len(fails)} failed lookups in the debug file, {len(after)} after the fault was cleared"
                            + (f" (the last at +{after[-1] - fe:.1f}s)" if after else "")
                            + f", {len(fresh)} of them asked after it was cleared"
                            + (f" (at +{', +'.join(f'{f - fe:.1f}' for f, _ in fresh[:8])}s)" if fresh else ""))
        if fresh:
            res["failures"].append(f"{len(fresh)} lookups asked after the fault was cleared failed")
        if len(follower.intervals) > 1 and not fresh:
            # Lookups sent during the fault that time out after it count as
            # failures in a row again: a second bypass is their doing.
            res["bypass_again_ok"] = True
        res["events"] = [e for _, e in follower.events]
        res["bypass"] = judge_bypass(c, ctx, follower, wait_bypass, res.get("bypass_again_ok", False))
        # Lost queries explained by a restart of the stand-in itself.
        res["lost_restart"] = sum(1 for t in load.stats.lost_at if any(a <= t <= b for a, b in ctx.windows))
        res["timeout"] = time.monotonic() > ctx.deadline
    except Exception as e:  # the campaign failed to run: reported, the rest go on
        res["error"] = f"{type(e).__name__}: {e}"
        if load is not None:
            load.finish()
            res["stats"] = load.stats
    finally:
        stack.check_alive()
        res["crashes"] = list(stack.crashes)
        stack.stop_kmod()
        res["kmod_stops"] = list(stack.kmod_stops)
        stack.stop_all()
        if follower:
            follower.close()
        res["sanitizer"] = sanitizer_reports(root)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    res["ok"], res["why"] = verdict(c, res)
    results.append(res)
    print_campaign(res)


def sanitizer_reports(root):
    found = []
    for name in ("daemon.log", "kmod.log"):
        try:
            with open(os.path.join(root, name), errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for m in re.finditer(r"(ERROR: \w+Sanitizer[^\n]*|runtime error:[^\n]*|LeakSanitizer[^\n]*)", text):
            found.append(f"{name}: {m.group(1)[:160]}")
    return found[:5]


def verdict(c, res):
    why = []
    if "error" in res:
        why.append(res["error"])
    st = res.get("stats")
    if st is not None:
        lost = st.lost - res.get("lost_restart", 0)
        if lost > 0:
            why.append(f"{lost} lost")
        if st.late > 0:
            why.append(f"{st.late} late")
        if st.wrong > 0:
            why.append(f"{st.wrong} safe names blocked")
        if st.err > 0:
            why.append(f"{st.err} error answers")
        if st.mismatch > 0:
            why.append(f"{st.mismatch} answers to another question")
        # Black and bad names may pass only while the filter fails open: in a
        # bypass, while the service cannot answer (bad names), or while the
        # daemon is down; not after a reload or a stand-in restart.
        if st.open > 0 and c.name in ("baseline", "sighup-rename", "kmod-restart", "tmp-full"):
            why.append(f"{st.open} black/bad names passed")
    why += res.get("failures") or []
    if res.get("crashes"):
        why += res["crashes"]
    if res.get("sanitizer"):
        why.append("sanitizer report")
    if "bypass" in res and not res["bypass"][1]:
        why.append("bypass: " + res["bypass"][0])
    if res.get("timeout"):
        why.append("campaign time limit")
    bound = MEM_BOUND_KIB
    for n in ("daemon", "kmod"):
        b = (res.get("rss_before") or {}).get(n)
        if c.flood and res.get("mid"):
            b = res["mid"].get(n)   # judged from the end of the first flood
        a = (res.get("rss_after") or {}).get(n)
        if b and a and a - b > bound:
            why.append(f"{n} grew {a - b} KiB (bound {bound})")
        if b and not a and not res.get("crashes"):
            why.append(f"{n} gone")
        pk = (res.get("peak") or {}).get(n)
        if c.flood and b and pk and pk - b > FLOOD_PEAK_KIB:
            why.append(f"{n} peaked {pk - b} KiB above its start (bound {FLOOD_PEAK_KIB})")
    return not why, why


def mib(k):
    return "-" if not k else f"{k / 1024:.1f}"


def print_campaign(r):
    st = r.get("stats")
    status = "ok" if r["ok"] else "FAIL"
    log(f"-- {r['name']}: {status}" + ("" if r["ok"] else f" ({'; '.join(r['why'])})"))
    if st:
        log(f"   queries sent {st.sent}, answered {st.answered}, in time {st.in_time}, late {st.late}, "
            f"lost {st.lost} ({r.get('lost_restart', 0)} at the restart), blocked-safe {st.wrong}, "
            f"passed-black/bad {st.open}, errors {st.err}; max {st.max_ms:.0f} ms, p99 {st.p99_ms():.0f} ms")
    if "bypass" in r:
        log(f"   bypass: {r['bypass'][0]}; {r.get('bypassed', 0)} queries bypassed; event log: "
            f"{', '.join(r.get('events') or []) or 'nothing'}")
    b, a, p = r.get("rss_before") or {}, r.get("rss_after") or {}, r.get("peak") or {}
    log(f"   RSS MiB before/after/peak: daemon {mib(b.get('daemon'))}/{mib(a.get('daemon'))}/{mib(p.get('daemon'))}, "
        f"kmod {mib(b.get('kmod'))}/{mib(a.get('kmod'))}/{mib(p.get('kmod'))}")
    for n in r.get("notes") or []:
        log(f"   {n}")
    for s in r.get("kmod_stops") or []:
        log(f"   kmod: {s}")
    for s in r.get("sanitizer") or []:
        log(f"   {s}")


def print_table(results):
    log("")
    hdr = (f"{'campaign':<16} {'sent':>6} {'answ':>6} {'intime':>6} {'late':>4} {'lost':>4} {'wrong':>5} "
           f"{'open':>5} {'bypass':<40} {'daemon MiB':>12} {'kmod MiB':>10}  result")
    log(hdr)
    log("-" * len(hdr))
    for r in results:
        st = r.get("stats") or Stats()
        b, a = r.get("rss_before") or {}, r.get("rss_after") or {}
        lost = f"{st.lost}" + (f"*" if r.get("lost_restart") else "")
        byp = (r.get("bypass") or ("-", True))[0][:40]
        log(f"{r['name']:<16} {st.sent:>6} {st.answered:>6} {st.in_time:>6} {st.late:>4} {lost:>4} {st.wrong:>5} "
            f"{st.open:>5} {byp:<40} {mib(b.get('daemon')) + '>' + mib(a.get('daemon')):>12} "
            f"{mib(b.get('kmod')) + '>' + mib(a.get('kmod')):>10}  {'ok' if r['ok'] else 'FAIL'}")
    log("")
    log(f"in time: answered within {IN_TIME_S:.1f} s (verdict time-out {VERDICT_MS} ms + upstream {UPSTREAM_MS} ms); "
        f"lost: no answer within {LOST_AFTER_S:.1f} s; * = lost while the stand-in itself restarted (not failed)")
    log(f"wrong: safe names blocked; open: black-listed or bad names passed (allowed only while failing open); "
        f"memory bound: growth <= {MEM_BOUND_KIB} KiB per process and campaign (the flood: from the end of its first "
        f"round, and peak <= {FLOOD_PEAK_KIB} KiB above its start)")


def probe_blocked(port, name, timeout=15):
    """Waits until the stack blocks a black-listed name: it is up and set."""
    end = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        qid = 0
        while time.monotonic() < end:
            qid = (qid + 1) & 0xFFFF
            s.sendto(struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question(name), ("127.0.0.1", port))
            # The answer to this query, skipping late answers to earlier
            # ones: a stack slower than one wait (a sanitized build starting)
            # would otherwise leave every answer read one query behind.
            wait_end = min(end, time.monotonic() + 0.3)
            while (left := wait_end - time.monotonic()) > 0:
                s.settimeout(left)
                try:
                    data = s.recv(4096)
                except OSError:
                    break
                if data[:2] == struct.pack(">H", qid):
                    if data[-4:] == BLOCK_ADDR:
                        return
                    break
            time.sleep(0.05)
    raise RuntimeError(f"the stack never blocked {name}")


def make_certs(dir_):
    subprocess.run([os.path.join(TOP, "scripts/make-test-certs.sh"), dir_], check=True,
                   stdout=subprocess.DEVNULL)


def sanitized(build):
    """True when the daemon was built with AddressSanitizer: its quarantine
    and shadow memory make resident memory no measure of the program's."""
    try:
        with open(os.path.join(build, "bin/dns_filterd"), "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


def loosen_for_sanitizers(build):
    global MEM_BOUND_KIB, FLOOD_PEAK_KIB, SOAK_BOUND_KIB, FLOOD_RATE, UPSTREAM_MS, IN_TIME_S, LOST_AFTER_S
    if not sanitized(build):
        return
    # Scheduling slack grows with the instrumented programs' slowness (measured
    # here: answers up to 3.7 s while service-slow ran beside other builds).
    # Answering in time is the release build's campaign to judge; this one is
    # about what the sanitizers see.
    UPSTREAM_MS = int(os.environ.get("UPSTREAM_MS", 2000))
    IN_TIME_S = (VERDICT_MS + UPSTREAM_MS) / 1000
    LOST_AFTER_S = IN_TIME_S + KMOD_UPSTREAM_S
    MEM_BOUND_KIB = int(os.environ.get("MEM_BOUND_KIB", 256 * 1024))
    FLOOD_PEAK_KIB = int(os.environ.get("FLOOD_PEAK_KIB", 1024 * 1024))
    SOAK_BOUND_KIB = int(os.environ.get("SOAK_BOUND_KIB", 256 * 1024))
    # The instrumented daemon does a fraction of the release build's work per
    # second: at the full flood its verdicts come after the stand-in's
    # time-out and the fail-open burst overruns the upstream, which measures
    # the instrumentation, not the code. A lighter flood still holds names
    # past the client's time-out on every path the sanitizers watch.
    FLOOD_RATE = int(os.environ.get("FLOOD_RATE", 250))
    for c in CAMPAIGNS:
        if c.flood:
            c.what = f"new names at {FLOOD_RATE}/s while the service is slow"
    log(f"== AddressSanitizer build: memory bounds {MEM_BOUND_KIB} KiB per campaign, soak {SOAK_BOUND_KIB} KiB, "
        f"flood {FLOOD_RATE} names/s, in time within {IN_TIME_S:.1f} s")


def cmd_run(args):
    names = [c.name for c in CAMPAIGNS]
    chosen = CAMPAIGNS
    if args.only:
        want = args.only.split(",")
        bad = [w for w in want if w not in names]
        if bad:
            log(f"unknown campaign {', '.join(bad)}; campaigns: {' '.join(names)}")
            return 2
        chosen = [c for c in CAMPAIGNS if c.name in want]
    loosen_for_sanitizers(args.build)
    certs = tempfile.mkdtemp(prefix="faults-certs.")
    results = []
    try:
        make_certs(certs)
        log(f"== {len(chosen)} campaigns ({'short' if args.short else 'full'}), {RATE} queries/s, "
            f"Query_failed_max={QUERY_FAILED_MAX}, Bypass_time={BYPASS_MIN} min")
        for c in chosen:
            log(f"== {c.name}: {c.what}")
            run_campaign(c, args, args.build, certs, results)
    finally:
        shutil.rmtree(certs, ignore_errors=True)
    print_table(results)
    return 0 if all(r["ok"] for r in results) else 1


# ---- soak ---------------------------------------------------------------------

def cmd_soak(args):
    total = int(args.millions * 1_000_000)
    loosen_for_sanitizers(args.build)
    certs = tempfile.mkdtemp(prefix="faults-certs.")
    root = tempfile.mkdtemp(prefix="faults-soak.", dir=os.environ.get("TMPDIR", "/tmp"))
    stack = Stack(args.build, root, certs)
    rc = 1
    load = None
    try:
        make_certs(certs)
        prepare_root(root, certs)
        stack.start_service()
        stack.start_upstream()
        stack.start_kmod()
        stack.write_settings()
        stack.write_config()
        stack.start_daemon()
        probe_blocked(stack.km_port, BLACK_NAMES[0])
        follower = DebugFollower(time.monotonic())
        follower.path_fn = lambda: stack.path("tmp/dns_filter.log")
        follower.keslog = stack.path("var/log/keslog.log")
        load = Load(stack.km_port, SOAK_RATE, follower, seed=99)
        load.max_queries = total
        log(f"== soak: {total} queries at {SOAK_RATE}/s (about {total / SOAK_RATE / 60:.0f} min), faults cycling")
        load.start()
        ctx = Ctx(stack, load, 0, time.monotonic() + total / SOAK_RATE * 1.5 + 600)
        warm = max(total // 10, 1)
        faults = ["service-stop", "service-slow", "service-garbage", "sighup-rename", "quiet"]
        samples = []
        warm_rss = None
        i = 0
        next_fault = time.monotonic() + 20
        fault_on = None
        rng = random.Random(3)
        last_sample = 0.0
        while load.is_alive() and load.stats.sent < total and time.monotonic() < ctx.deadline:
            now = time.monotonic()
            if fault_on is None and now >= next_fault:
                fault_on = (faults[i % len(faults)], now)
                i += 1
                name = fault_on[0]
                if name == "service-stop":
                    stack.stop("service")
                elif name == "service-slow":
                    stack.ctl("/fault", {"count": -1, "delay_ms": (CLIENT_TIMEOUT_S + 2) * 1000})
                elif name == "service-garbage":
                    stack.ctl("/fault", [dict(g, count=3) for g in GARBAGE])
            elif fault_on is not None:
                name, since = fault_on
                if name == "sighup-rename" and now - since < 5:
                    write_black_list(stack.path("tmp/dns_filter_blk_list.conf"), rng.randrange(200), "rename", rng)
                    os.kill(stack.pid("daemon"), signal.SIGHUP)
                elif now - since >= (14 if name == "service-slow" else 5):
                    if name == "service-stop":
                        stack.start_service()
                    elif name in ("service-slow", "service-garbage"):
                        stack.ctl("/clear", {})
                    elif name == "sighup-rename":
                        write_black_list(stack.path("tmp/dns_filter_blk_list.conf"), 0, "rename")
                        os.kill(stack.pid("daemon"), signal.SIGHUP)
                    fault_on = None
                    next_fault = now + 20
            if now - last_sample >= 10:
                last_sample = now
                s = (load.stats.sent, stack.rss("daemon"), stack.rss("kmod"))
                samples.append(s)
                if warm_rss is None and s[0] >= warm:
                    warm_rss = s
                log(f"   {s[0]:>10} queries  daemon {s[1]} KiB  kmod {s[2]} KiB"
                    + ("  (warm-up)" if warm_rss is None else "") + (f"  [{fault_on[0]}]" if fault_on else ""))
            ctx.sleep(0.1)
        load.finish()
        stack.check_alive()
        note = drops_note(stack)
        if note:
            log("   " + note)
        st = load.stats
        log(f"== soak: sent {st.sent}, answered {st.answered}, in time {st.in_time}, late {st.late}, lost {st.lost}, "
            f"blocked-safe {st.wrong}, passed-black/bad {st.open}, errors {st.err}; max {st.max_ms:.0f} ms, "
            f"p99 {st.p99_ms():.0f} ms; {follower.bypassed} bypassed, {len(follower.intervals)} bypasses")
        why = []
        after = [s for s in samples if warm_rss and s[0] >= warm_rss[0]]
        for idx, n in ((1, "daemon"), (2, "kmod")):
            if warm_rss and warm_rss[idx] and after:
                grow = max(s[idx] or 0 for s in after) - warm_rss[idx]
                log(f"   {n}: {warm_rss[idx]} KiB after warm-up, at most {grow:+d} KiB after (bound {SOAK_BOUND_KIB})")
                if grow > SOAK_BOUND_KIB:
                    why.append(f"{n} grew {grow} KiB")
        if st.lost or st.late or st.wrong or st.err:
            why.append("queries lost, late, wrong or failed")
        if stack.crashes:
            why += stack.crashes
        log("== soak: " + ("ok" if not why else "FAIL (" + "; ".join(why) + ")"))
        rc = 0 if not why else 1
    finally:
        if load is not None and load.is_alive():
            load.finish()
        stack.stop_all()
        shutil.rmtree(certs, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    return rc


# ---- the CONNECT proxy --------------------------------------------------------

def cmd_proxy(args):
    """A CONNECT proxy for loopback targets.  SIGUSR1: refuse every tunnel
    with 403 and cut the open ones; SIGUSR2: tunnel again.  With --relay, a
    plain TCP relay instead, switched between two ports (cutting the open
    connections at each switch)."""
    import asyncio

    state = {"refuse": False, "tunnels": set(), "ok": 0, "refused": 0, "alt": False, "relayed": [0, 0]}

    async def relay(reader, writer):
        port = args.relay[1 if state["alt"] else 0]
        state["relayed"][1 if state["alt"] else 0] += 1
        try:
            ur, uw = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            writer.close()
            return
        tunnel = (writer, uw)
        state["tunnels"].add(tunnel)
        await asyncio.gather(pipe(reader, uw), pipe(ur, writer))
        state["tunnels"].discard(tunnel)

    async def pipe(r, w):
        try:
            while True:
                data = await r.read(65536)
                if not data:
                    break
                w.write(data)
                await w.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            w.close()

    async def handle(reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        except Exception:
            writer.close()
            return
        parts = head.split(b"\r\n", 1)[0].split()
        if state["refuse"] or len(parts) != 3 or parts[0] != b"CONNECT":
            state["refused"] += 1
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        host, _, port = parts[1].decode().rpartition(":")
        if host not in ("localhost", "127.0.0.1"):
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            writer.close()
            return
        try:
            ur, uw = await asyncio.open_connection("127.0.0.1", int(port))
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            writer.close()
            return
        state["ok"] += 1
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tunnel = (writer, uw)
        state["tunnels"].add(tunnel)
        await asyncio.gather(pipe(reader, uw), pipe(ur, writer))
        state["tunnels"].discard(tunnel)

    def report():
        if args.relay:
            print(f"relay: {state['relayed'][0]} connections to the service, {state['relayed'][1]} to the one with "
                  "the other certificate", flush=True)
        else:
            print(f"proxy: {state['ok']} tunnels, {state['refused']} refused", flush=True)

    def refuse(on):
        state["refuse"] = state["alt"] = on
        if on or args.relay:
            for a, b in list(state["tunnels"]):
                a.close()
                b.close()
        report()

    async def main():
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGUSR1, refuse, True)
        loop.add_signal_handler(signal.SIGUSR2, refuse, False)
        stop = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
        srv = await asyncio.start_server(relay if args.relay else handle, "127.0.0.1", 0)
        port = srv.sockets[0].getsockname()[1]
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, args.ready_file)
        await stop
        report()

    asyncio.run(main())
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--build", required=True)
    r.add_argument("--short", action="store_true")
    r.add_argument("--only")
    r.add_argument("--keep", action="store_true")
    s = sub.add_parser("soak")
    s.add_argument("--build", required=True)
    s.add_argument("--millions", type=float, required=True)
    s.add_argument("--keep", action="store_true")
    p = sub.add_parser("proxy")
    p.add_argument("--ready-file", required=True)
    p.add_argument("--relay", nargs=2, type=int, metavar=("PORT", "ALT_PORT"),
                   help="a plain TCP relay to PORT; SIGUSR1 switches it to ALT_PORT, SIGUSR2 back")
    sub.add_parser("list")
    args = ap.parse_args()
    if args.cmd == "list":
        for c in CAMPAIGNS:
            print(f"{c.name:<16} {c.what}")
        return 0
    if args.cmd == "proxy":
        return cmd_proxy(args)
    if args.cmd != "proxy":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return cmd_run(args) if args.cmd == "run" else cmd_soak(args)


if __name__ == "__main__":
    sys.exit(main())
