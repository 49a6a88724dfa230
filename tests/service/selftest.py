#!/usr/bin/env python3
"""Checks the loopback classification service that the client tests rely on.

Starts it with fresh certificates, then checks lookups, the statistics post,
identity and malformed requests, every scripted fault and the counters, and
the database version answers with the downloads they announce.
Loopback only; every wait is bounded.

  selftest.py [--source-dir DIR]
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

IO_TIMEOUT = 5.0
IDENTITY = {"oemid": "oem-1", "deviceid": "dev-1", "uid": "uid-1"}

DATA = {
    "urls": {
        "bad.example.com": {"cats": [[11, 95]], "reputation": 12},
        "shop.example.com/cart": {"cats": [{"catid": 5, "conf": 80}, [7, 60]],
                                  "reputation": 70, "lcp": "shop.example.com"},
        "plain.example.com": {"reputation": 55},
        "odd.example.com": {"result": {"queries": {}}},
    },
    "domains": {
        "news.example.org": {"cats": [[3, 90]], "dss": 77, "fqdn": "www.news.example.org"},
    },
    "default": {"reputation": 81, "dss": 40},
    "scparams": {"ttl_bias": [1, 2, -3], "major": 2, "minor": 5, "trust_bias": 7},
}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def url_body(urls, **extra):
    return dict({"urls": urls, "queries": ["getinfo"], **IDENTITY, "a1cat": 1, "reputation": 1}, **extra)


def domain_body(values):
    return {"queries": ["getinfo"], **IDENTITY, "xml": 0, "values": values}


def stats_body(text, rid):
    return {"requestid": rid, "urls": [text], "queries": ["getscparams"], **IDENTITY,
            "xml": 0, "nocache": 1}


class Service:
    def __init__(self, source_dir, tmp):
        self.tmp = tmp
        certs = os.path.join(tmp, "certs")
        subprocess.run(["bash", os.path.join(source_dir, "scripts", "make-test-certs.sh"), certs],
                       check=True, timeout=30)
        self.ca = os.path.join(certs, "ca.pem")
        data = os.path.join(tmp, "data.json")
        with open(data, "w") as f:
            json.dump(DATA, f)
        ready = os.path.join(tmp, "ready.json")
        self.log = open(os.path.join(tmp, "service.log"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(source_dir, "tests", "service", "qv_test_service.py"),
             "--port", "0", "--control-port", "0", "--cert", os.path.join(certs, "server.pem"),
             "--key", os.path.join(certs, "server.key"), "--data", data, "--ready-file", ready,
             "--expect-oem", IDENTITY["oemid"], "--expect-device", IDENTITY["deviceid"],
             "--expect-uid", IDENTITY["uid"], "--exit-with-parent"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the service did not start: " + self.log_text())
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
        self.port, self.cport = info["port"], info["control_port"]
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.log.close()

    # -- control channel
    def control(self, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.cport}{path}", data=data,
                                     method="GET" if data is None and path in ("/stats", "/ping") else "POST")
        with urllib.request.urlopen(req, timeout=IO_TIMEOUT) as r:
            return json.load(r)

    def stats(self):
        return self.control("/stats")

    # -- service side
    def https(self):
        return http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=IO_TIMEOUT)

    def post(self, conn, path, obj):
        conn.request("POST", path, body=json.dumps(obj, separators=(",", ":")),
                     headers={"Connection": "keep-alive"})
        r = conn.getresponse()
        return r, json.loads(r.read())

    def tls_socket(self):
        return BioSocket(self.ctx, self.port)


class BioSocket:
    """A TLS client connection that tells the three ways a connection can end
    apart, as the client under test does: recv returns b"" after close_notify
    (the end of stream that makes the client re-send), raises SSLEOFError for
    a close without close_notify, and ConnectionResetError for a TCP reset
    (which an ssl.SSLSocket reports as a ragged end)."""

    def __init__(self, ctx, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
        self._flush()

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if data:
            self.inc.write(data)
        else:
            self.inc.write_eof()

    def sendall(self, data):
        self.tls.write(data)
        self._flush()

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                self._fill()
            except ssl.SSLZeroReturnError:
                return b""

    def close(self):
        self.sock.close()


def raw_request(path, obj, keep=True):
    body = json.dumps(obj, separators=(",", ":"))
    return (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
            f"Connection: {'keep-alive' if keep else 'close'}\r\n\r\n{body}").encode()


def read_response(sock):
    """(head, body, closed): the body is Content-Length bytes, or everything up
    to the end of the stream when there is no Content-Length or it is short.
    closed: False, "clean" (close_notify), "ragged" (no close_notify), "reset"."""
    buf = b""
    closed = False
    try:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return buf.decode("latin-1"), b"", "clean"
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        length = None
        for line in head.split("\r\n")[1:]:
            if line.startswith("Content-Length: "):
                length = int(line[16:])
        while length is None or len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                closed = "clean"
                break
            body += chunk
        return head, body, closed
    except ssl.SSLEOFError:
        return buf.decode("latin-1"), b"", "ragged"
    except ConnectionResetError:
        return buf.decode("latin-1"), b"", "reset"


def at_eof(sock):
    """How the peer has closed ("clean", "ragged", "reset"), or False while
    open; when it should have closed, it already has: the answer said so."""
    try:
        return "clean" if sock.recv(1) == b"" else False
    except ssl.SSLEOFError:
        return "ragged"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return False


def check_lookups(svc):
    conn = svc.https()
    r, ans = svc.post(conn, "/1.0/url", url_body(
        ["bad.example.com", "unknown.example.net", "shop.example.com/cart", "plain.example.com", "bad.example.com"],
        requestid="42"))
    check(r.status == 200 and r.getheader("Connection") == "keep-alive", "getinfo: 200 with keep-alive")
    check(ans["status"] == 200, "getinfo: JSON status 200")
    got = {(e["url"], i): e["queries"]["getinfo"] for i, e in enumerate(ans["results"])}
    expected = [
        ("bad.example.com", {"a1cat": 1, "reputation": 12, "cats": [{"catid": 11, "conf": 95}]}),
        ("unknown.example.net", {"a1cat": 0, "reputation": 81}),
        ("shop.example.com/cart", {"a1cat": 0, "reputation": 70, "lcp": "shop.example.com",
                                   "cats": [{"catid": 5, "conf": 80}, {"catid": 7, "conf": 60}]}),
        ("plain.example.com", {"a1cat": 0, "reputation": 55}),
        ("bad.example.com", {"a1cat": 1, "reputation": 12, "cats": [{"catid": 11, "conf": 95}]}),
    ]
    check(list(got.values()) == [g for _, g in expected] and [k[0] for k in got] == [u for u, _ in expected],
          f"getinfo answers in request order: {ans}")

    # Same connection: the verbatim element and an unknown key with "omit".
    svc.control("/config", {"unknown": "omit"})
    r, ans = svc.post(conn, "/1.0/url", url_body(["odd.example.com", "unknown.example.net"]))
    check(ans == {"status": 200, "results": [{"queries": {}}]}, f"verbatim element, unknown omitted: {ans}")
    svc.control("/config", {"unknown": "default"})

    r, ans = svc.post(conn, "/1.0/domain", domain_body(["news.example.org", "other.example.org"]))
    check(ans == {"status": 200, "results": [
        {"value": "news.example.org", "queries": {"getinfo": {
            "a1cat": 1, "dss": 77, "fqdn": "www.news.example.org", "cats": [{"catid": 3, "conf": 90}]}}},
        {"value": "other.example.org", "queries": {"getinfo": {"a1cat": 0, "dss": 40}}}]},
        f"domain getinfo: {ans}")
    conn.close()

    # The statistics post goes without keep-alive: the service closes.
    sock = svc.tls_socket()
    sock.sendall(raw_request("/1.0/url", stats_body("ca=1|cl=2|om=qvdb", "0"), keep=False))
    head, body, _ = read_response(sock)
    check("Connection: close" in head, f"getscparams without keep-alive: {head!r}")
    check(json.loads(body) == {"status": 200, "results": [{"queries": {"getscparams": {
        "ttl_bias": "1,2,-3", "major": 2, "minor": 5, "trust_bias": 7, "ttl": 0, "flags": 0}}}]},
        f"getscparams answer: {body!r}")
    check(at_eof(sock) == "clean", "getscparams: connection closed after the answer")
    sock.close()

    st = svc.stats()
    check(st["connections"] == 2 and st["handshakes"] == 2, f"connections/handshakes: {st}")
    check(st["requests"] == {"/1.0/url getinfo": 2, "/1.0/domain getinfo": 1, "/1.0/url getscparams": 1},
          f"requests per query: {st['requests']}")
    check(st["batch_sizes"] == [5, 2, 2], f"batch sizes: {st['batch_sizes']}")
    check(st["stats_posts"] == ["ca=1|cl=2|om=qvdb"] and st["stats_request_ids"] == ["0"],
          f"posted statistics: {st['stats_posts']} {st['stats_request_ids']}")
    check(json.loads(st["last_body"])["urls"] == ["ca=1|cl=2|om=qvdb"], "last body")
    check(st["last_head"].startswith("POST /1.0/url HTTP/1.1\r\n"), f"last head: {st['last_head']!r}")


def check_rejections(svc):
    conn = svc.https()
    cases = [
        ("wrong oemid", "/1.0/url", dict(url_body(["a.com"]), oemid="nobody"), {"status": 401}),
        ("wrong uid", "/1.0/domain", dict(domain_body(["a.com"]), uid="nobody"), {"status": 401}),
        ("no urls", "/1.0/url", {k: v for k, v in url_body([]).items() if k != "urls"}, {"status": 400}),
        ("values not strings", "/1.0/domain", dict(domain_body([]), values=[1, 2]), {"status": 400}),
        ("unknown query", "/1.0/url", dict(url_body(["a.com"]), queries=["nothing"]), {"status": 400}),
        ("not an object", "/1.0/url", [1, 2, 3], {"status": 400}),
    ]
    for name, path, obj, want in cases:
        r, ans = svc.post(conn, path, obj)
        check(r.status == 200 and ans == want, f"{name}: {r.status} {ans}")
    conn.request("POST", "/1.0/url", body="{not json", headers={"Connection": "keep-alive"})
    r = conn.getresponse()
    check(json.loads(r.read()) == {"status": 400}, "body that is not JSON: status 400")
    conn.close()

    # A huge announced body is refused without reading it.
    sock = svc.tls_socket()
    sock.sendall(b"POST /1.0/url HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nConnection: keep-alive\r\n\r\n")
    head, body, closed = read_response(sock)
    check(head.startswith("HTTP/1.1 413") and (closed or at_eof(sock)) == "clean",
          f"huge Content-Length refused and closed: {head!r}")
    sock.close()
    # Plain text on the TLS port: a failed handshake, counted, connection closed.
    raw = socket.create_connection(("127.0.0.1", svc.port), timeout=IO_TIMEOUT)
    raw.sendall(b"POST /1.0/url HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
    try:
        while raw.recv(4096):
            pass
        ended = True
    except ConnectionResetError:
        ended = True
    except socket.timeout:
        ended = False
    raw.close()
    check(ended, "plain text on the TLS port: connection closed")
    st = svc.stats()
    check(st["identity_failures"] == 2 and st["bad_requests"] == 6 and st["handshake_failures"] == 1,
          f"rejection counters: {st}")
    check(svc.control("/ping") == {"ok": True}, "service alive after malformed requests")


# Each case: the rule, then what the next lookup on a kept-alive connection sees.
#   status: status-line code; body: exact body; head_has / head_lacks: header lines;
#   closed: False when the service keeps the connection, else how it closes it.
FAULTS = [
    ("HTTP 404 with a body", {"http_status": 404, "body": "not here"},
     {"status": 404, "body": b"not here", "closed": False}),
    ("HTTP 500, default body", {"http_status": 500}, {"status": 500, "body": b'{"status":500}', "closed": False}),
    ("JSON status 401", {"json_status": 401}, {"status": 200, "body": b'{"status":401}', "closed": False}),
    ("JSON status 418 with text", {"json_status": 418, "statusdescription": "teapot"},
     {"body": b'{"status":418,"statusdescription":"teapot"}', "closed": False}),
    ("status as a string", {"json_status": "200"}, {"body": b'{"status":"200"}', "closed": False}),
    ("body not JSON", {"body": "<html>"}, {"body": b"<html>", "closed": False}),
    ("padded body", {"json_status": 200, "pad_to": 300}, {"body": b'{"status":200}' + b" " * 286, "closed": False}),
    ("no Content-Length", {"no_content_length": True, "connection": "close"},
     {"head_lacks": "Content-Length", "closed": "clean"}),
    ("too large Content-Length", {"content_length": 30000, "connection": "close"},
     {"head_has": "Content-Length: 30000", "closed": "clean"}),
    ("truncated body", {"body": "0123456789", "truncate": 4},
     {"head_has": "Content-Length: 10", "body": b"0123", "closed": "clean"}),
    ("Connection: close", {"connection": "close"}, {"head_has": "Connection: close", "closed": "clean"}),
    ("no Connection header", {"omit_connection": True}, {"head_lacks": "Connection", "closed": False}),
    ("extra header", {"headers": ["Proxy-Connection: keep-alive"]},
     {"head_has": "Proxy-Connection: keep-alive", "closed": False}),
    ("close after the answer", {"close_after": True}, {"head_has": "Connection: keep-alive", "closed": "clean"}),
    ("raw response", {"raw": "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", "close_after": True},
     {"head_has": "content-length: 2", "closed": "clean"}),
    ("drop without answer", {"drop": True}, {"nothing": True, "closed": "clean"}),
    ("reset without answer", {"reset": True}, {"nothing": True, "closed": "reset"}),
]


def check_faults(svc):
    lookup = url_body(["bad.example.com"])
    normal = json.dumps({"status": 200, "results": [{"url": "bad.example.com", "queries": {"getinfo": {
        "a1cat": 1, "reputation": 12, "cats": [{"catid": 11, "conf": 95}]}}}]}, separators=(",", ":")).encode()
    for name, rule, want in FAULTS:
        svc.control("/fault", rule)
        sock = svc.tls_socket()
        sock.sendall(raw_request("/1.0/url", lookup))
        head, body, closed = read_response(sock)
        what = f"fault {name}: {head!r} {body[:80]!r} closed={closed}"
        if want.get("nothing"):
            check(head == "" and body == b"", what)
        else:
            code = int(head.split(" ")[1]) if head.startswith("HTTP/1.1 ") else None
            check(code == want.get("status", 200), what)
            if "body" in want:
                check(body == want["body"], what)
            if "head_has" in want:
                check(want["head_has"] in head.split("\r\n"), what)
            if "head_lacks" in want:
                check(not any(line.startswith(want["head_lacks"] + ":") for line in head.split("\r\n")), what)
        if want["closed"]:
            check((closed or at_eof(sock)) == want["closed"], f"{what}: connection closed {want['closed']}")
        else:
            # Kept open: the next request on it gets the normal answer.
            sock.sendall(raw_request("/1.0/url", lookup))
            h2, b2, _ = read_response(sock)
            check(h2.startswith("HTTP/1.1 200") and b2 == normal, f"{what}: next answer normal {b2!r}")
        sock.close()
    st = svc.stats()
    check(st["faults_applied"] == len(FAULTS) and st["faults_pending"] == 0, f"faults applied: {st}")


def check_fault_selection(svc):
    conn = svc.https()
    a, b = url_body(["a.example.com"]), url_body(["magic.example.com"])
    svc.control("/fault", [{"match": "magic.example", "json_status": 503, "count": -1},
                           {"count": 2, "skip": 1, "json_status": 500, "path": "/1.0/url"}])
    sequence = [(a, 200), (b, 503), (a, 500), (b, 503), (a, 500), (a, 200), (b, 503)]
    got = [svc.post(conn, "/1.0/url", body)[1]["status"] for body, _ in sequence]
    check(got == [s for _, s in sequence], f"match, skip and count: {got}")
    svc.control("/clear")
    check(svc.post(conn, "/1.0/url", b)[1]["status"] == 200, "clear removes rules")

    svc.control("/fault", {"query": "getscparams", "json_status": 500})
    check(svc.post(conn, "/1.0/url", a)[1]["status"] == 200, "query-restricted rule spares lookups")
    check(svc.post(conn, "/1.0/url", stats_body("x", "1"))[1] == {"status": 500}, "query-restricted rule hits")
    conn.close()

    svc.control("/fault", {"delay_ms": 300})
    conn = svc.https()
    t = time.monotonic()
    r, ans = svc.post(conn, "/1.0/url", a)
    check(time.monotonic() - t >= 0.3 and ans["status"] == 200, "delayed answer")
    conn.close()

    # Requests sent back to back are answered in order, also when the first waits.
    svc.control("/fault", {"delay_ms": 200, "match": "a.example.com"})
    sock = svc.tls_socket()
    sock.sendall(raw_request("/1.0/url", a) + raw_request("/1.0/url", b))
    first, second = read_response(sock)[1], read_response(sock)[1]
    check(b"a.example.com" in first and b"magic.example.com" in second, f"order kept: {first!r} {second!r}")
    sock.close()

    for bad in ({"dropx": True}, {"count": "2"}, {"headers": [1]}, {"connection": "keep-alive"}, [{}, 5]):
        try:
            svc.control("/fault", bad)
            refused = False
        except urllib.error.HTTPError as e:
            refused = e.code == 400
        check(refused, f"bad rule refused: {bad}")
    check(svc.stats()["faults_pending"] == 0, "refused rules add nothing")

    svc.control("/reset")
    st = svc.stats()
    check(st["connections"] == 0 and st["requests_total"] == 0 and st["batch_sizes"] == []
          and st["faults_pending"] == 0, f"reset: {st}")

    svc.control("/data", {"urls": {"a.example.com": {"cats": [[9, 9]], "reputation": 1},
                                   "a.example.com/x": {"reputation": 2, "lcp": "own-key"},
                                   "v.example.com": {"getinfo": {"reputation": 300}}},
                          "match_prefixes": True})
    conn = svc.https()
    keys = ["a.example.com/x/y", "b.a.example.com/z", "zz.example.com", "v.example.com"]
    ans = svc.post(conn, "/1.0/url", url_body(keys))[1]
    check(ans["results"] == [
        {"url": "a.example.com/x/y", "queries": {"getinfo": {"a1cat": 0, "reputation": 2, "lcp": "own-key"}}},
        {"url": "b.a.example.com/z", "queries": {"getinfo": {
            "a1cat": 1, "reputation": 1, "cats": [{"catid": 9, "conf": 9}], "lcp": "a.example.com"}}},
        {"url": "v.example.com", "queries": {"getinfo": {"reputation": 300}}}],
        f"replaced data, prefix matches, verbatim getinfo: {ans}")
    svc.control("/config", {"reverse_results": True})
    ans = svc.post(conn, "/1.0/url", url_body(keys))[1]
    check([e["url"] for e in ans["results"]] == ["v.example.com", "b.a.example.com/z", "a.example.com/x/y"],
          f"reversed results: {ans}")
    conn.close()


# ---------------------------------------------------------------- database versions and downloads

def version_body(path, version):
    """A version request as the client sends it."""
    major, minor, rtu = version
    if path == "/1.0/localdb":
        return {"localdbs": [f"5|{major}|{minor}|{rtu}|1"], "queries": ["geturlfile"], **IDENTITY,
                "nocache": 1}
    return {"queries": ["get1mdssfile"], **IDENTITY, "values": [f"{major}|{minor}|{rtu}|1"], "xml": 0}


def version_answer(svc, path, version):
    """The answer object of one version exchange (None unless status 200)."""
    conn = svc.https()
    try:
        r, ans = svc.post(conn, path, version_body(path, version))
    finally:
        conn.close()
    query = "geturlfile" if path == "/1.0/localdb" else "get1mdssfile"
    try:
        return ans["results"][0]["queries"][query] if ans["status"] == 200 else ans
    except (KeyError, IndexError, TypeError):
        return ans


def fetch(svc, link):
    """GET a link as the client does (host and path from the link, our port);
    (status, head, body, seconds, closed)."""
    parts = urllib.parse.urlsplit(link)
    check(parts.scheme == "https" and parts.hostname == "localhost" and parts.port == svc.port,
          f"link on this service: {link}")
    sock = svc.tls_socket()
    t = time.monotonic()
    sock.sendall(f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}\r\nConnection: close\r\n\r\n".encode())
    head, body, closed = read_response(sock)
    took = time.monotonic() - t
    closed = closed or at_eof(sock)
    sock.close()
    code = int(head.split(" ")[1]) if head.startswith("HTTP/1.1 ") else None
    return code, head, body, took, closed


def check_downloads(svc):
    svc.control("/reset")
    content1 = b"[content 1]\n0123456789abcdef0123456789abcdef 2650 21574\n"
    files = {
        "db_5.2.dat": bytes(range(256)) * 40 + b"\x00\xff",     # binary, NUL bytes
        "rtu_c1.txt": content1,
        "rtu_s1.txt": b"0123456789abcdef0123456789abcdef 33\n",
        "rtu_c2.txt": "fedcba9876543210fedcba9876543210 2650\n".encode(),
        "big_6.0.dat": os.urandom(3 << 20),                      # past any socket buffer
    }
    on_disk = os.path.join(svc.tmp, "big.dat")
    with open(on_disk, "wb") as f:
        f.write(files["big_6.0.dat"])
    how = {"db_5.2.dat": {"base64": base64.b64encode(files["db_5.2.dat"]).decode()},
           "rtu_c1.txt": {"text": content1.decode()},
           "rtu_s1.txt": {"base64": base64.b64encode(files["rtu_s1.txt"]).decode()},
           "rtu_c2.txt": {"text": files["rtu_c2.txt"].decode()},
           "big_6.0.dat": {"path": on_disk}}
    md5 = {n: hashlib.md5(d).hexdigest() for n, d in files.items()}
    sha = {n: hashlib.sha256(d).hexdigest() for n, d in files.items()}

    def link(name):
        return f"https://localhost:{svc.port}/files/{name}"

    for name, src in how.items():
        got = svc.control("/file", dict(src, name=name))
        check(got == {"ok": True, "size": len(files[name]), "md5": md5[name], "sha256": sha[name],
                      "link": link(name)}, f"file {name} registered: {got}")
    state = {"major": 5, "minor": 2, "file": "db_5.2.dat",
             "updates": [{"order": 2, "content": "rtu_c2.txt"},
                         {"order": 1, "content": "rtu_c1.txt", "score": "rtu_s1.txt"}]}
    check(svc.control("/localdb", state) == {"ok": True, "missing": []}, "localdb state set")

    url, dss = "/1.0/localdb", "/1.0/localdbex"
    db = "db_5.2.dat"
    # Each case: request path, the version the client reports, the answer object.
    cases = [
        ("no database yet", url, (0, 0, 0), {"new_major": 5, "new_minor": 2, "files": [
            {"name": db, "md5": md5[db], "location": link(db)}]}),
        ("no database yet, domain mode", dss, (0, 0, 0), {"new_major": 5, "new_minor": 2, "files": [
            {"name": db, "hash": sha[db], "location": link(db)}]}),
        ("newer database than offered", url, (6, 0, 3), {"new_major": 5, "new_minor": 2, "files": [
            {"name": db, "md5": md5[db], "location": link(db)}]}),
        ("minor behind", dss, (5, 1, 0), {"new_major": 5, "new_minor": 2, "files": [
            {"name": db, "hash": sha[db], "location": link(db)}]}),
        ("current, first update", url, (5, 2, 0), {"new_major": 5, "new_minor": 2, "url_updates": [
            {"order": 1, "contentlocation": link("rtu_c1.txt"), "contentchecksum": md5["rtu_c1.txt"],
             "replocation": link("rtu_s1.txt"), "repchecksum": md5["rtu_s1.txt"]}]}),
        ("current, first update, domain mode", dss, (5, 2, 0), {"new_major": 5, "new_minor": 2, "updates": [
            {"order": 1, "content_location": link("rtu_c1.txt"), "content_hash": sha["rtu_c1.txt"],
             "dss_location": link("rtu_s1.txt"), "dss_hash": sha["rtu_s1.txt"]}]}),
        ("second update, content only", url, (5, 2, 1), {"new_major": 5, "new_minor": 2, "url_updates": [
            {"order": 2, "contentlocation": link("rtu_c2.txt"), "contentchecksum": md5["rtu_c2.txt"]}]}),
        ("up to date", url, (5, 2, 2), {"new_major": 5, "new_minor": 2}),
        ("up to date, domain mode", dss, (5, 2, 7), {"new_major": 5, "new_minor": 2}),
    ]
    for name, path, version, want in cases:
        got = version_answer(svc, path, version)
        check(got == want, f"version answer, {name}: {got}")
    st = svc.stats()
    check(st["localdb_reports"] == [list(v) for _, _, v, _ in cases], f"reported versions: {st['localdb_reports']}")
    check(st["requests"] == {"/1.0/localdb geturlfile": 5, "/1.0/localdbex get1mdssfile": 4},
          f"version requests counted: {st['requests']}")
    check(json.loads(st["last_localdb"]) == version_body(dss, (5, 2, 7)), f"last version request: {st['last_localdb']}")

    # Every announced link serves content that matches its announced checksum.
    for path, digest, file_member, updates, pairs in (
            (url, hashlib.md5, "md5", "url_updates",
             [("contentlocation", "contentchecksum"), ("replocation", "repchecksum")]),
            (dss, hashlib.sha256, "hash", "updates",
             [("content_location", "content_hash"), ("dss_location", "dss_hash")])):
        entry = version_answer(svc, path, (0, 0, 0))["files"][0]
        announced = [(entry["location"], entry[file_member])]
        el = version_answer(svc, path, (5, 2, 0))[updates][0]
        announced += [(el[loc], el[h]) for loc, h in pairs]
        for where, checksum in announced:
            code, head, body, _, closed = fetch(svc, where)
            name = where.rsplit("/", 1)[1]
            check(code == 200 and body == files[name] and digest(body).hexdigest() == checksum,
                  f"download of {where} ({path}): {head!r} {len(body)} bytes")
            check(f"Content-Length: {len(files[name])}" in head.split("\r\n")
                  and "Connection: close" in head.split("\r\n")
                  and "Content-Type: application/octet-stream" in head.split("\r\n") and closed == "clean",
                  f"download head and close of {where}: {head!r} {closed}")
    code, _, body, _, _ = fetch(svc, link("big_6.0.dat"))
    check(code == 200 and hashlib.md5(body).hexdigest() == md5["big_6.0.dat"],
          f"3 MB file read from disk: {code} {len(body)} bytes")
    check(svc.stats()["requests"].get("GET /files/" + db) == 2, "downloads counted per file")

    # The state changes what is announced.
    variants = [
        ("wrong checksum", {"major": 5, "minor": 2, "file": db, "hash": "0" * 32}, url, (0, 0, 0),
         {"new_major": 5, "new_minor": 2, "files": [{"name": db, "md5": "0" * 32, "location": link(db)}]}),
        ("upper-case checksums", {"major": 5, "minor": 2, "file": db, "upper_hash": True}, dss, (0, 0, 0),
         {"new_major": 5, "new_minor": 2, "files": [{"name": db, "hash": sha[db].upper(), "location": link(db)}]}),
        ("name and link given", {"major": 7, "minor": 1, "name": "x_7.1.dat", "location": "https://a.example/x"},
         url, (0, 0, 0), {"new_major": 7, "new_minor": 1,
                          "files": [{"name": "x_7.1.dat", "location": "https://a.example/x"}]}),
        ("nothing on offer", {}, url, (0, 0, 0), {"new_major": 0, "new_minor": 0}),
        ("a database without file", {"major": 1}, url, (0, 0, 0), {"new_major": 1, "new_minor": 0}),
        ("last update always", dict(state, announce="last"), url, (5, 2, 9), {"new_major": 5, "new_minor": 2,
         "url_updates": [{"order": 2, "contentlocation": link("rtu_c2.txt"), "contentchecksum": md5["rtu_c2.txt"]}]}),
        ("empty update list", dict(state, no_update="empty"), dss, (5, 2, 2),
         {"new_major": 5, "new_minor": 2, "updates": []}),
        ("update links and checksums given", {"major": 1, "updates": [
            {"order": 4, "content_location": "https://b.example/c", "content_hash": "ABC", "score_location": ""}]},
         url, (1, 0, 0), {"new_major": 1, "new_minor": 0, "url_updates": [
             {"order": 4, "contentlocation": "https://b.example/c", "contentchecksum": "ABC", "replocation": ""}]}),
    ]
    for name, st_obj, path, version, want in variants:
        check(svc.control("/localdb", st_obj).get("ok") is True, f"state {name} taken")
        got = version_answer(svc, path, version)
        check(got == want, f"version answer, {name}: {got}")
    got = svc.control("/localdb", {"major": 1, "file": "none.dat", "updates": [{"order": 1, "score": "gone.txt"}]})
    check(got == {"ok": True, "missing": ["none.dat", "gone.txt"]}, f"unregistered files reported: {got}")
    check(version_answer(svc, url, (0, 0, 0)) == {"new_major": 1, "new_minor": 0, "files": [
        {"name": "none.dat", "location": link("none.dat")}]}, "unregistered file: no checksum")
    code, head, body, _, _ = fetch(svc, link("none.dat"))
    check(code == 404 and body == b'{"status":404}', f"unregistered file: 404 {head!r}")
    check(svc.control("/file", {"name": "rtu_c2.txt", "remove": True}) == {"ok": True, "removed": True},
          "file removed")
    check(fetch(svc, link("rtu_c2.txt"))[0] == 404, "removed file: 404")
    replaced = svc.control("/file", {"name": db, "text": "new"})
    check(replaced["size"] == 3 and fetch(svc, link(db))[2] == b"new", f"file replaced: {replaced}")
    svc.control("/file", dict(how[db], name=db))

    check_download_faults(svc, link(db), files[db])
    check_version_rejections(svc)


def check_download_faults(svc, where, content):
    size = len(content)
    path = urllib.parse.urlsplit(where).path
    # Each case: the rule, then status, body, seconds at least, how it ends.
    cases = [
        ("short body", {"truncate": 100}, 200, content[:100], 0, "clean"),
        ("longer Content-Length", {"content_length": size + 5000}, 200, content, 0, "clean"),
        ("HTTP 404", {"http_status": 404}, 404, b'{"status":404}', 0, "clean"),
        ("no answer", {"drop": True}, None, b"", 0, "clean"),
        ("late answer", {"delay_ms": 300}, 200, content, 0.3, "clean"),
        ("slow body", {"chunk_bytes": 1024, "chunk_delay_ms": 30}, 200, content, 0.27, "clean"),
        ("slow short body", {"chunk_bytes": 1000, "chunk_delay_ms": 50, "truncate": 2500}, 200, content[:2500],
         0.09, "clean"),
        ("every download", {"path": "/files/*", "http_status": 500}, 500, b'{"status":500}', 0, "clean"),
    ]
    for name, rule, status, body_want, at_least, ends in cases:
        svc.control("/fault", dict({"path": path}, **rule))
        code, head, body, took, closed = fetch(svc, where)
        what = f"download fault {name}: {head!r} {len(body)} bytes in {took:.2f}s, {closed}"
        check(code == status and body == body_want and took >= at_least and closed == ends, what)
        if "content_length" in rule:
            check(f"Content-Length: {size + 5000}" in head.split("\r\n"), what)
        if "http_status" in rule:
            check("Content-Type: application/json" in head.split("\r\n"), what)
    check(svc.stats()["faults_pending"] == 0, "download faults used up")
    # A rule for another file or for the version requests leaves downloads alone.
    svc.control("/fault", [{"path": "/files/other", "drop": True}, {"path": "/1.0/localdb", "drop": True}])
    check(fetch(svc, where)[2] == content, "rules for other paths spare the download")
    svc.control("/clear")

    # A client that goes away in the middle of a slow download (as one that
    # shuts down does) ends that answer and nothing else.
    svc.control("/fault", {"path": path, "chunk_bytes": 100, "chunk_delay_ms": 50})
    sock = svc.tls_socket()
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    first = sock.recv(65536)
    sock.close()
    check(first.startswith(b"HTTP/1.1 200 OK\r\n"), f"slow download started: {first[:40]!r}")
    deadline = time.monotonic() + IO_TIMEOUT
    while svc.stats()["open_connections"] != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    check(svc.stats()["open_connections"] == 0, "abandoned download: connection gone")
    check(fetch(svc, where)[2] == content, "download after an abandoned one")


def check_version_rejections(svc):
    url, dss = "/1.0/localdb", "/1.0/localdbex"
    good = version_body(url, (1, 0, 0))
    cases = [
        ("wrong uid", url, dict(good, uid="nobody"), {"status": 401}),
        ("no version", url, {k: v for k, v in good.items() if k != "localdbs"}, {"status": 400}),
        ("version not numbers", url, dict(good, localdbs=["5|a|b|c|1"]), {"status": 400}),
        ("too few fields", url, dict(good, localdbs=["5|1|0"]), {"status": 400}),
        ("domain query on the URL path", url, dict(good, queries=["get1mdssfile"]), {"status": 400}),
        ("URL version on the domain path", dss, dict(version_body(dss, (1, 0, 0)), values=[5]), {"status": 400}),
    ]
    conn = svc.https()
    for name, path, obj, want in cases:
        r, ans = svc.post(conn, path, obj)
        check(r.status == 200 and ans == want, f"version request {name}: {r.status} {ans}")
    conn.close()

    bad_controls = [
        ("/file", {"name": "../x", "text": "a"}), ("/file", {"name": "..", "text": "a"}),
        ("/file", {"name": "a", "text": "a", "base64": "YQ=="}), ("/file", {"name": "a"}),
        ("/file", {"name": "a", "base64": "not base64!"}), ("/file", {"name": "a", "path": "/nonexistent/x"}),
        ("/file", {"name": "a", "text": "a", "colour": 1}), ("/file", ["a"]),
        ("/localdb", {"major": "5"}), ("/localdb", {"major": True}), ("/localdb", {"mayor": 5}),
        ("/localdb", {"announce": "first"}), ("/localdb", {"updates": [{"content": "a"}]}),
        ("/localdb", {"updates": [{"order": 1, "content": "a/b"}]}), ("/localdb", {"file": ""}),
    ]
    before = svc.control("/localdb", {"major": 3})
    for path, obj in bad_controls:
        try:
            svc.control(path, obj)
            refused = False
        except urllib.error.HTTPError as e:
            refused = e.code == 400
        check(refused, f"bad {path} refused: {obj}")
    check(before["ok"] and version_answer(svc, url, (0, 0, 0)) == {"new_major": 3, "new_minor": 0},
          "a refused state leaves the previous one")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="qv-service-") as tmp:
        svc = Service(args.source_dir, tmp)
        try:
            for step in (check_lookups, check_rejections, check_faults, check_fault_selection, check_downloads):
                try:
                    step(svc)
                except Exception as e:   # one broken step must not hide the others
                    check(False, f"{step.__name__} raised {e!r}")
            check(svc.proc.poll() is None, "service still running")
        finally:
            svc.stop()
            if failures:
                print(svc.log_text(), file=sys.stderr)
    print("service selftest: " + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
