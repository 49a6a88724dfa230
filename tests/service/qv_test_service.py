#!/usr/bin/env python3
"""Loopback classification service for tests, benchmarks and the demo.

Speaks the service side of the client's protocol over HTTPS on 127.0.0.1:

  POST /1.0/url     "queries":["getinfo"]      URL reputation lookups ("urls")
  POST /1.0/domain  "queries":["getinfo"]      domain-category lookups ("values")
  POST /1.0/url     "queries":["getscparams"]  statistics post (records "urls"[0])
  POST /1.0/localdb   "queries":["geturlfile"]    database/update versions, URL mode
  POST /1.0/localdbex "queries":["get1mdssfile"]  the same, domain mode
  GET  /files/NAME    a file registered over the control port (a database or
                      update file); the links in the version answers point here

Every answer is "HTTP/1.1 200 OK" (404 for other paths and unknown files, 413
and a close for a request over 1 MB) with Content-Length and, when the
request asked for keep-alive, "Connection: keep-alive"; otherwise
"Connection: close" and the connection is closed.  Files go out as
"Content-Type: application/octet-stream", everything else as JSON.
Malformed requests get JSON status 400 (or the connection closed), an
identity mismatch JSON status 401.  Tests script faults and read counters
through a plain-HTTP control port on loopback.

Command line
------------
  --port N              TLS port (0 = any free port)
  --cert FILE --key FILE  server certificate and key (scripts/make-test-certs.sh)
  --data FILE           answers, JSON (below); without it every key is unknown
  --control-port N      control port (0 = any free port)
  --ready-file FILE     written once both ports listen:
                        {"port":P,"control_port":C,"pid":PID}
  --expect-oem S, --expect-device S, --expect-uid S
                        identity to insist on (unset = anything is accepted)
  --unknown omit|default  how to treat keys missing from the data (see below)
  --exit-with-parent    exit when the process that started us goes away

Data file
---------
One JSON object; every member is optional:

  {
    "urls": {                       keys exactly as the client sends them
      "bad.example.com": {"cats": [[11, 95]], "reputation": 12},
      "shop.example.com/cart": {"cats": [{"catid": 5, "conf": 80}, [7, 60]],
                                "reputation": 70, "a1cat": 0,
                                "lcp": "shop.example.com"}
    },
    "domains": {
      "news.example.org": {"cats": [[3, 90]], "dss": 77,
                           "fqdn": "www.news.example.org"}
    },
    "default": {"reputation": 81, "dss": 81},
    "unknown": "default",
    "match_prefixes": false,
    "scparams": {"ttl_bias": "1,2,-3", "major": 1, "minor": 0,
                 "trust_bias": 0, "ttl": 0, "flags": 0}
  }

Entry members:
  "cats"        list of [catid, conf] pairs or {"catid":C,"conf":F} objects;
                without it the answer has no "cats" member (uncategorized)
  "reputation"  URL reputation score (URL answers), default 0
  "dss"         domain score (domain answers), default 0
  "a1cat"       one-category flag; default 1 when "cats" has exactly one entry
  "lcp"         the service's own key, sent back as "lcp"
  "fqdn"        host name sent back in domain answers
  "getinfo"     an object sent verbatim as the "getinfo" answer
  "result"      an object sent verbatim as the whole result element
                (to test elements without "url", "queries", ...)

Keys not in the data: with "unknown" = "default" they are answered with the
"default" entry (no categories unless it has some); with "omit" they get no
result element.  Without "unknown", "default" applies when a "default" entry
exists, else "omit".  With "match_prefixes" true, a missing key is also
tried as its shorter path prefixes, its host and its parent domains (most
specific first); a match is answered with "lcp" = the matching key.
"scparams" is the getscparams answer; "ttl_bias" may be a string or a list of
numbers.  Default: version 1.0 with 100 zero biases.

Control port (plain HTTP/1.1, one request per connection, JSON answers)
-----------------------------------------------------------------------
  GET  /stats   counters: connections (TCP accepted), handshakes (TLS
                completed), handshake_failures, open_connections,
                requests_total, requests {"/1.0/url getinfo": n, ...},
                batch_sizes [len of "urls"/"values" of every lookup],
                last_body, last_head (request line and headers), stats_posts
                [statistics strings], stats_request_ids, faults_applied,
                faults_pending, bad_requests, identity_failures,
                last_localdb (body of the latest version request),
                localdb_reports [[major, minor, rtu] each version request
                reported, in arrival order].  "requests" counts GETs as
                "GET /files/NAME", version requests as "/1.0/localdb
                geturlfile" and "/1.0/localdbex get1mdssfile".
  POST /reset   zero the counters and drop all fault rules (files and the
                /localdb state stay)
  POST /fault   add a fault rule (object) or several (array); see below
  POST /clear   drop all fault rules
  POST /data    replace the answers (body: a data file as above)
  POST /config  {"expect_oem","expect_device","expect_uid": string or null,
                 "unknown": "omit"|"default", "reverse_results": bool}
  POST /file    register or replace a served file (below)
  POST /localdb set what the version requests announce (below)
  GET  /ping    {"ok":true}
  POST /stop    shut the service down

Fault rules are tried in the order they were added; the first rule that
matches a request and has uses left is applied (and loses one use).  A rule
with an unknown member or a member of the wrong type is refused (400), and a
list of rules is taken whole or not at all.
Selection:
  "count": N        uses (default 1; -1 = until cleared)
  "skip": K         let the first K matching requests pass untouched
  "path": "/1.0/domain", "query": "getscparams"   restrict the rule; a path
                    ending in "*" is a prefix ("/files/*": every download)
  "match": "text"   only requests whose body contains the text
What happens (combinable where it makes sense):
  "delay_ms": N           wait before answering
  "http_status": N        status line code (body: "body", else {"status":N})
  "json_status": V        body {"status":V} (V may be any JSON value, e.g. "200")
  "statusdescription": S  added to that body
  "body": "text"          the body, verbatim
  "pad_to": N             pad the body with blanks up to N bytes
  "no_content_length": true
  "content_length": N     announce N instead of the real length
  "truncate": N           send only N body bytes, then close
  "connection": "close"   answer "Connection: close" and close
  "omit_connection": true no Connection header (the connection is kept)
  "headers": ["X: y"]     extra header lines
  "raw": "text"           send this text instead of the whole response
  "close_after": true     answer normally, then close (TLS close_notify, FIN)
  "drop": true            close without any answer
  "reset": true           abort the connection with a TCP reset, no answer
  "chunk_bytes": N, "chunk_delay_ms": T
                          send the head at once, then the body N bytes at a
                          time, T ms apart (a slow download); later requests
                          on the connection wait; with "truncate", only the
                          truncated body is sent so
For a download, "http_status" without "body" answers {"status":N} as JSON;
"truncate", "content_length", "drop", "delay_ms" act on the file as on any
answer.

Files (POST /file)
------------------
  {"name": "db_5.2.dat", "base64": "..."}     content as base64
  {"name": "rtu_1.txt", "text": "..."}        content as UTF-8 text
  {"name": "db_5.2.dat", "path": "/tmp/x"}    content read from that file now
  {"name": "db_5.2.dat", "remove": true}      stop serving it (answer "removed")
NAME is 1 to 200 of A-Z a-z 0-9 . _ ~ + - (not "." or ".."); a file is
served at /files/NAME.  A new registration replaces the old content.  The
answer: {"ok":true,"size":N,"md5":HEX,"sha256":HEX,"link":L} with L the link
announced for it, "https://localhost:PORT/files/NAME" (PORT = the TLS port;
the host is "link_host" of the current /localdb state).  Up to 64 MB of
control body (base64), 256 MB from a path.

Database versions (POST /localdb)
---------------------------------
One JSON object; it replaces the whole previous state.  Every member is
optional; an unknown member or a wrong type is refused (400).
  "major", "minor"  the database version on offer (default 0, 0)
  "file"            registered file offered as that database (its link and
                    checksum are announced)
  "name"            name announced for it (default: "file")
  "hash"            checksum announced verbatim instead of the computed one
                    (a wrong one, upper case, "" ...)
  "location"        link announced verbatim instead of the file's own
  "upper_hash"      true: computed checksums go out in upper case
  "updates"         list of real-time updates, each
                      {"order": N, "content": FILE, "score": FILE,
                       "content_hash": S, "score_hash": S,
                       "content_location": S, "score_location": S}
                    ("order" required; the others optional, the *_hash and
                    *_location members override the computed values)
  "announce"        "next" (default) or "last", see below
  "no_update"       "omit" (default) or "empty", see below
  "link_host"       host name in the links (default "localhost", which the
                    test certificate names)
The answer: {"ok":true,"missing":[files named above but not registered]}.
Without any POST /localdb the state is {} (version 0.0, nothing offered).

Version answers
---------------
The client reports its version as major, minor, rtu: in "localdbs"[0],
"5|MAJOR|MINOR|RTU|1", on /1.0/localdb; in "values"[0], "MAJOR|MINOR|RTU|1",
on /1.0/localdbex (further "|" fields are ignored).  The identity is
checked as for lookups (401); a wrong query name or a missing or
non-numeric version is {"status":400}.  Otherwise the answer is

  {"status":200,"results":[{"queries":{Q:A}}]}

with Q "geturlfile" (/1.0/localdb) or "get1mdssfile" (/1.0/localdbex) and A
built from the /localdb state and the reported version:

1. A always holds "new_major" and "new_minor": the version on offer.
2. When the reported (major, minor) differs from the offer (older or
   newer: any difference), A also holds a one-element "files" list, unless
   the state names neither "file" nor "name":
     /1.0/localdb:   {"name":NAME,"md5":MD5HEX,"location":LINK}
     /1.0/localdbex: {"name":NAME,"hash":SHA256HEX,"location":LINK}
   The checksum is the lower-case hex digest of the registered content
   (upper case with "upper_hash"), or "hash" verbatim; a file that is not
   registered goes without checksum member (and its download is a 404).
   LINK is "location", else https://localhost:PORT/files/FILE.  No update
   list is sent with a new database.
3. Otherwise (the client has the version on offer) the updates, sorted by
   "order": with "announce" "next", the first one whose order is greater
   than the reported rtu; with "last", always the one with the highest order
   (to check that a client ignores an order it already has).  It is sent as
   a one-element list:
     /1.0/localdb "url_updates":
       [{"order":N,"contentlocation":LINK,"contentchecksum":MD5HEX,
         "replocation":LINK,"repchecksum":MD5HEX}]
     /1.0/localdbex "updates":
       [{"order":N,"content_location":LINK,"content_hash":SHA256HEX,
         "dss_location":LINK,"dss_hash":SHA256HEX}]
   The content pair is there only when the update has "content" (or its
   overrides), the score pair only when it has "score".  When no update
   qualifies, the list is left out ("no_update" "omit": the client reports
   no update) or sent empty ("empty").

So a client that starts at 0.0.0 against {"major":5,"minor":2,"file":F,
"updates":[{"order":1,...},{"order":2,...}]} is offered F, then, reporting
5.2.0, update 1, reporting 5.2.1 update 2, reporting 5.2.2 nothing.
Update files are served as registered; the update lines are
"<32 hex digits> <value> <value> ..." (content: category*256+confidence in
decimal, category 84 carrying the score) and "<32 hex digits> <score>".
The links name this same service, so a client that drops the port from a
link and connects to its configured service port still reaches it.

Recipes:
  a new database        POST /file the database, POST /localdb {"major","minor","file"}
  a wrong checksum      add "hash": "00...0" (or a checksum of other content)
  a damaged download    fault {"path":"/files/NAME","truncate":N}
  content/score updates POST /file each update file, "updates" with "order",
                        "content", "score"; the client walks them by order
  a slow download       fault {"path":"/files/NAME","chunk_bytes":1024,
                        "chunk_delay_ms":200} (or "delay_ms" before the head)
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import os
import re
import signal
import socket
import ssl
import struct
import sys
from json.encoder import encode_basestring_ascii as quote   # C speed-up of json.dumps(str)

MAX_BODY = 1 << 20           # larger requests are refused and the connection closed
MAX_HEAD = 64 * 1024         # a request head that never ends is not a request
HANDSHAKE_TIMEOUT = 10.0
CONTROL_TIMEOUT = 10.0
KEEP_BATCH_SIZES = 200_000   # bounds memory in long benchmark runs
KEEP_REPORTS = 10_000        # version reports kept for /stats
MAX_UPLOAD = 64 << 20        # control body of POST /file (base64 text)
MAX_FILE = 256 << 20         # a served file read from disk
READ_LIMIT = MAX_HEAD + MAX_BODY + 65536   # unread input kept before reading pauses

JSON_TYPE = "application/json"
FILE_TYPE = "application/octet-stream"
REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 413: "Payload Too Large",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}

ST_400 = b'{"status":400}'
ST_401 = b'{"status":401}'
ST_404 = b'{"status":404}'


def dumps(obj) -> str:
    return json.dumps(obj, separators=(",", ":"))


# ---------------------------------------------------------------- answers

class DataError(ValueError):
    pass


ENTRY_MEMBERS = {"cats", "reputation", "dss", "a1cat", "lcp", "fqdn", "getinfo", "result"}


def _cats(entry, where):
    out = []
    cats = entry.get("cats", [])
    if not isinstance(cats, list):
        raise DataError(f"{where}: \"cats\" is a list")
    for c in cats:
        if isinstance(c, dict):
            out.append({"catid": c.get("catid", 0), "conf": c.get("conf", 0)})
        elif isinstance(c, (list, tuple)) and len(c) == 2:
            out.append({"catid": c[0], "conf": c[1]})
        else:
            raise DataError(f"{where}: a category is [catid, conf] or an object, not {c!r}")
    return out


def _getinfo(entry, score_name, where):
    """The "getinfo" answer object of one data entry."""
    if not isinstance(entry, dict):
        raise DataError(f"{where}: an entry is an object")
    unknown = set(entry) - ENTRY_MEMBERS
    if unknown:    # most likely a misspelt member that would silently read as 0
        raise DataError(f"{where}: unknown member {sorted(unknown)[0]!r}")
    if "getinfo" in entry:
        return entry["getinfo"]
    cats = _cats(entry, where)
    g = {"a1cat": entry.get("a1cat", 1 if len(cats) == 1 else 0),
         score_name: entry.get(score_name, 0)}
    if score_name == "dss" and "fqdn" in entry:
        g["fqdn"] = entry["fqdn"]
    if "lcp" in entry:
        g["lcp"] = entry["lcp"]
    if "cats" in entry:          # no "cats" member at all: an uncategorized answer
        g["cats"] = cats
    return g


class Table:
    """Precomputed result elements of one lookup kind.

    An element is '{"<keyname>":<key>,' + tail, so per request only the key is
    encoded; entries with a verbatim "result" are stored whole.
    """

    def __init__(self, keyname, score_name, entries, default, match_prefixes):
        self.keyname = keyname
        self.score_name = score_name
        self.match_prefixes = match_prefixes
        self.entries = entries
        self.tails = {}
        self.whole = {}
        for key, entry in entries.items():
            where = f"{keyname} {key!r}"
            if isinstance(entry, dict) and "result" in entry:
                self.whole[key] = dumps(entry["result"])
            else:
                self.tails[key] = self._tail(_getinfo(entry, score_name, where))
        self.default_tail = None
        if default is not None:
            self.default_tail = self._tail(_getinfo(default, score_name, "default"))
        self.prefixed = {}   # key -> element text, for prefix matches

    @staticmethod
    def _tail(getinfo):
        return '"queries":{"getinfo":' + dumps(getinfo) + "}}"

    def element(self, key, use_default):
        tail = self.tails.get(key)
        if tail is not None:
            return '{"' + self.keyname + '":' + quote(key) + "," + tail
        whole = self.whole.get(key)
        if whole is not None:
            return whole
        if self.match_prefixes:
            el = self.prefixed.get(key)
            if el is None:
                el = self._prefix_element(key)
                if el is not None and len(self.prefixed) < 100_000:
                    self.prefixed[key] = el
            if el is not None:
                return el
        if use_default and self.default_tail is not None:
            return '{"' + self.keyname + '":' + quote(key) + "," + self.default_tail
        return None

    def _prefix_element(self, key):
        for cand in candidates(key)[1:]:
            entry = self.entries.get(cand)
            if entry is None or (isinstance(entry, dict) and "result" in entry):
                continue
            g = dict(_getinfo(entry, self.score_name, cand))
            g.setdefault("lcp", cand)
            return '{"' + self.keyname + '":' + quote(key) + "," + self._tail(g)
        return None


def candidates(key):
    """key, its shorter path prefixes, its host, its parent domains."""
    out = [key]
    host, slash, path = key.partition("/")
    if slash:
        parts = path.rstrip("/").split("/")
        for n in range(len(parts) - 1, 0, -1):
            out.append(host + "/" + "/".join(parts[:n]))
        out.append(host)
    labels = host.split(".")
    for n in range(1, len(labels) - 1):
        out.append(".".join(labels[n:]))
    return out


class Answers:
    def __init__(self, data):
        if not isinstance(data, dict):
            raise DataError("the data is one JSON object")
        urls = data.get("urls", {})
        domains = data.get("domains", {})
        if not isinstance(urls, dict) or not isinstance(domains, dict):
            raise DataError('"urls" and "domains" are objects')
        default = data.get("default")
        unknown = data.get("unknown", "default" if default is not None else "omit")
        if unknown not in ("omit", "default"):
            raise DataError('"unknown" is "omit" or "default"')
        self.unknown = unknown
        prefixes = bool(data.get("match_prefixes", False))
        self.urls = Table("url", "reputation", urls, default, prefixes)
        self.domains = Table("value", "dss", domains, default, prefixes)
        sc = data.get("scparams", {})
        if not isinstance(sc, dict):
            raise DataError('"scparams" is an object')
        bias = sc.get("ttl_bias", ",".join(["0"] * 100))
        if isinstance(bias, list):
            bias = ",".join(str(b) for b in bias)
        params = {"ttl_bias": bias, "major": sc.get("major", 1), "minor": sc.get("minor", 0),
                  "trust_bias": sc.get("trust_bias", 0), "ttl": sc.get("ttl", 0),
                  "flags": sc.get("flags", 0)}
        self.scparams = dumps({"status": 200, "results": [
            {"queries": {"getscparams": params}}]}).encode()


# ---------------------------------------------------------------- files and database versions

FILE_NAME = re.compile(r"[A-Za-z0-9._~+-]{1,200}")


class ServedFile:
    """Content served at /files/NAME, with its digests taken once."""

    def __init__(self, data):
        self.data = data
        self.md5 = hashlib.md5(data).hexdigest()
        self.sha256 = hashlib.sha256(data).hexdigest()


def file_name(name):
    if not isinstance(name, str) or not FILE_NAME.fullmatch(name) or name in (".", ".."):
        raise DataError('"name" is 1 to 200 of the characters A-Z a-z 0-9 . _ ~ + - (not "." or "..")')
    return name


def served_file(arg):
    """(name, ServedFile or None to remove) from a POST /file body."""
    if not isinstance(arg, dict):
        raise DataError("a file is an object")
    unknown = set(arg) - {"name", "base64", "text", "path", "remove"}
    if unknown:
        raise DataError(f"unknown file member {sorted(unknown)[0]!r}")
    name = file_name(arg.get("name"))
    sources = [k for k in ("base64", "text", "path") if k in arg]
    if arg.get("remove") is True:
        if sources:
            raise DataError('"remove" takes no content')
        return name, None
    if "remove" in arg and not isinstance(arg["remove"], bool):
        raise DataError('"remove" is true or false')
    if len(sources) != 1 or not isinstance(arg[sources[0]], str):
        raise DataError('a file has exactly one of "base64", "text" or "path" (a string)')
    src = sources[0]
    if src == "base64":
        try:
            data = base64.b64decode(arg["base64"], validate=True)
        except (binascii.Error, ValueError) as e:
            raise DataError(f"bad base64: {e}")
    elif src == "text":
        data = arg["text"].encode("utf-8")
    else:
        try:
            with open(arg["path"], "rb") as f:
                data = f.read(MAX_FILE + 1)
        except OSError as e:
            raise DataError(f"cannot read {arg['path']}: {e.strerror}")
        if len(data) > MAX_FILE:
            raise DataError(f"{arg['path']} is larger than {MAX_FILE} bytes")
    return name, ServedFile(data)


def _typed(obj, kinds, where):
    if not isinstance(obj, dict):
        raise DataError(f"{where} is an object")
    for name, value in obj.items():
        kind = kinds.get(name)
        if kind is None:
            raise DataError(f"unknown {where} member {name!r}")
        # bool is an int to Python, but true is no version number
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise DataError(f"{where} member {name!r} has the wrong type")


LOCALDB_MEMBERS = {"major": int, "minor": int, "file": str, "name": str, "hash": str,
                   "location": str, "upper_hash": bool, "updates": list, "announce": str,
                   "no_update": str, "link_host": str}
UPDATE_MEMBERS = {"order": int, "content": str, "score": str, "content_hash": str,
                  "score_hash": str, "content_location": str, "score_location": str}

# Reply member names of the two version queries.
MODES = {
    "/1.0/localdb": {
        "query": "geturlfile", "digest": "md5", "file_hash": "md5", "updates": "url_updates",
        "content_location": "contentlocation", "content_hash": "contentchecksum",
        "score_location": "replocation", "score_hash": "repchecksum"},
    "/1.0/localdbex": {
        "query": "get1mdssfile", "digest": "sha256", "file_hash": "hash", "updates": "updates",
        "content_location": "content_location", "content_hash": "content_hash",
        "score_location": "dss_location", "score_hash": "dss_hash"},
}


class LocalDb:
    """The database and update versions the service has to offer (POST /localdb)."""

    def __init__(self, arg=None):
        arg = {} if arg is None else arg
        _typed(arg, LOCALDB_MEMBERS, "localdb")
        self.major = arg.get("major", 0)
        self.minor = arg.get("minor", 0)
        self.file = arg.get("file")
        if self.file is not None:
            file_name(self.file)
        self.name = arg.get("name", self.file)
        self.hash = arg.get("hash")
        self.location = arg.get("location")
        self.upper = arg.get("upper_hash", False)
        self.announce = arg.get("announce", "next")
        self.no_update = arg.get("no_update", "omit")
        self.link_host = arg.get("link_host", "localhost")
        if self.announce not in ("next", "last"):
            raise DataError('"announce" is "next" or "last"')
        if self.no_update not in ("omit", "empty"):
            raise DataError('"no_update" is "omit" or "empty"')
        self.updates = []
        for i, u in enumerate(arg.get("updates", [])):
            _typed(u, UPDATE_MEMBERS, f"update {i}")
            if "order" not in u:
                raise DataError(f'update {i} has no "order"')
            for k in ("content", "score"):
                if k in u:
                    file_name(u[k])
            self.updates.append(u)
        self.updates.sort(key=lambda u: u["order"])   # stable: equal orders keep their place

    def referenced(self):
        names = [self.file] if self.file is not None else []
        for u in self.updates:
            names.extend(u[k] for k in ("content", "score") if k in u)
        return names

    def link(self, name, port):
        return f"https://{self.link_host}:{port}/files/{name}"

    def _digest(self, name, files, digest):
        f = files.get(name)
        if f is None:
            return None
        h = getattr(f, digest)
        return h.upper() if self.upper else h

    def reply(self, path, major, minor, rtu, files, port):
        """The answer object for a client that reports major.minor.rtu."""
        m = MODES[path]
        out = {"new_major": self.major, "new_minor": self.minor}
        if (major, minor) != (self.major, self.minor):
            if self.file is not None or self.name is not None:
                entry = {}
                if self.name is not None:
                    entry["name"] = self.name
                h = self.hash if self.hash is not None else (
                    self._digest(self.file, files, m["digest"]) if self.file is not None else None)
                if h is not None:
                    entry[m["file_hash"]] = h
                loc = self.location if self.location is not None else (
                    self.link(self.file, port) if self.file is not None else None)
                if loc is not None:
                    entry["location"] = loc
                out["files"] = [entry]
            return out
        if self.announce == "last":
            u = self.updates[-1] if self.updates else None
        else:
            u = next((u for u in self.updates if u["order"] > rtu), None)
        if u is None:
            if self.no_update == "empty":
                out[m["updates"]] = []
            return out
        el = {"order": u["order"]}
        for kind in ("content", "score"):
            loc = u.get(kind + "_location")
            if loc is None and kind in u:
                loc = self.link(u[kind], port)
            if loc is not None:
                el[m[kind + "_location"]] = loc
            h = u.get(kind + "_hash")
            if h is None and kind in u:
                h = self._digest(u[kind], files, m["digest"])
            if h is not None:
                el[m[kind + "_hash"]] = h
        out[m["updates"]] = [el]
        return out


def reported_version(path, req):
    """(major, minor, rtu) from a version request, or None when it has none."""
    if path == "/1.0/localdb":
        field, skip = req.get("localdbs"), 1      # "5|major|minor|rtu|1"
    else:
        field, skip = req.get("values"), 0        # "major|minor|rtu|1"
    if not isinstance(field, list) or not field or not isinstance(field[0], str):
        return None
    parts = field[0].split("|")
    try:
        return tuple(int(p) for p in parts[skip:skip + 3]) if len(parts) >= skip + 3 else None
    except ValueError:
        return None


# ---------------------------------------------------------------- state

ANY = object()
FAULT_MEMBERS = {
    "count": int, "skip": int, "path": str, "query": str, "match": str,
    "delay_ms": (int, float), "http_status": int, "json_status": ANY, "statusdescription": str,
    "body": str, "pad_to": int, "no_content_length": bool, "content_length": int,
    "truncate": int, "connection": str, "omit_connection": bool, "headers": list,
    "raw": str, "close_after": bool, "drop": bool, "reset": bool,
    "chunk_bytes": int, "chunk_delay_ms": (int, float),
}


class Fault:
    def __init__(self, rule):
        # Checked here, so a mistyped rule is refused to the test that posts
        # it instead of surfacing later as a puzzling answer.
        if not isinstance(rule, dict):
            raise DataError("a fault rule is an object")
        for name, value in rule.items():
            kind = FAULT_MEMBERS.get(name)
            if kind is None:
                raise DataError(f"unknown fault member {name!r}")
            if kind is not ANY and not isinstance(value, kind):
                raise DataError(f"fault member {name!r} has the wrong type")
        if not all(isinstance(h, str) for h in rule.get("headers", [])):
            raise DataError('"headers" is a list of strings')
        if rule.get("connection", "close") != "close":
            raise DataError('"connection" can only be "close"')
        self.rule = rule
        self.count = int(rule.get("count", 1))
        self.skip = int(rule.get("skip", 0))
        self.path = rule.get("path")
        self.prefix = None
        if self.path is not None and self.path.endswith("*"):
            self.prefix, self.path = self.path[:-1], None
        self.query = rule.get("query")
        m = rule.get("match")
        self.match = m.encode() if isinstance(m, str) else None

    def take(self, path, query, body):
        if self.count == 0:
            return False
        if self.path is not None and self.path != path:
            return False
        if self.prefix is not None and not path.startswith(self.prefix):
            return False
        if self.query is not None and self.query != query:
            return False
        if self.match is not None and self.match not in body:
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.count > 0:
            self.count -= 1
        return True


class State:
    def __init__(self, answers, expect, reverse=False):
        self.answers = answers
        self.expect = expect            # (oem, device, uid), None entries unchecked
        self.reverse_results = reverse
        self.faults = []
        self.files = {}                 # name -> ServedFile
        self.localdb = LocalDb()
        self.port = 0                   # the TLS port, for the links we announce
        self.open_connections = 0
        self.live = set()
        self.reset()

    def reset(self):
        self.connections = 0
        self.handshakes = 0
        self.handshake_failures = 0
        self.requests = {}
        self.requests_total = 0
        self.batch_sizes = []
        self.last_body = ""
        self.last_head = ""
        self.stats_posts = []
        self.stats_request_ids = []
        self.faults_applied = 0
        self.bad_requests = 0
        self.identity_failures = 0
        self.last_localdb = ""
        self.localdb_reports = []
        self.faults = []

    def fault_for(self, path, query, body):
        for f in self.faults:
            if f.take(path, query, body):
                self.faults_applied += 1
                return f.rule
        return None

    def snapshot(self):
        return {
            "connections": self.connections,
            "handshakes": self.handshakes,
            "handshake_failures": self.handshake_failures,
            "open_connections": self.open_connections,
            "requests_total": self.requests_total,
            "requests": self.requests,
            "batch_sizes": self.batch_sizes,
            "last_body": self.last_body,
            "last_head": self.last_head,
            "stats_posts": self.stats_posts,
            "stats_request_ids": self.stats_request_ids,
            "faults_applied": self.faults_applied,
            "faults_pending": sum(1 for f in self.faults if f.count != 0),
            "bad_requests": self.bad_requests,
            "identity_failures": self.identity_failures,
            "last_localdb": self.last_localdb,
            "localdb_reports": self.localdb_reports,
        }


# ---------------------------------------------------------------- requests

def answer(state, path, query, req):
    """JSON body (bytes) for one well-formed request object."""
    oem, dev, uid = state.expect
    if ((oem is not None and req.get("oemid") != oem)
            or (dev is not None and req.get("deviceid") != dev)
            or (uid is not None and req.get("uid") != uid)):
        state.identity_failures += 1
        return ST_401
    if not all(isinstance(req.get(m), str) for m in ("oemid", "deviceid", "uid")):
        state.bad_requests += 1
        return ST_400
    if path in MODES:
        version = reported_version(path, req)
        if query != MODES[path]["query"] or version is None:
            state.bad_requests += 1
            return ST_400
        if len(state.localdb_reports) < KEEP_REPORTS:
            state.localdb_reports.append(list(version))
        reply = state.localdb.reply(path, *version, state.files, state.port)
        return dumps({"status": 200, "results": [{"queries": {query: reply}}]}).encode()
    a = state.answers
    if query == "getscparams" and path == "/1.0/url":
        urls = req.get("urls")
        if not isinstance(urls, list) or not urls or not isinstance(urls[0], str):
            state.bad_requests += 1
            return ST_400
        state.stats_posts.append(urls[0])
        state.stats_request_ids.append(req.get("requestid"))
        return a.scparams
    if query != "getinfo":
        state.bad_requests += 1
        return ST_400
    table = a.urls if path == "/1.0/url" else a.domains
    keys = req.get("urls" if path == "/1.0/url" else "values")
    if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
        state.bad_requests += 1
        return ST_400
    use_default = a.unknown == "default"
    els = []
    for k in keys:
        el = table.element(k, use_default)
        if el is not None:
            els.append(el)
    if state.reverse_results:
        els.reverse()
    return ('{"status":200,"results":[' + ",".join(els) + "]}").encode()


def parse_head(head: bytes):
    """(method, path, headers with lower-case names) or None."""
    try:
        text = head.decode("latin-1")
    except Exception:
        return None
    lines = text.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        return None
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            return None
        headers[name.strip().lower()] = value.strip()
    return parts[0], parts[1], headers


class TlsConnection(asyncio.Protocol):
    """One client connection: TLS through memory BIOs, so the service decides
    exactly what goes on the wire and when (a close_notify and FIN after an
    answer, a reset, half an answer)."""

    def __init__(self, state, ctx):
        self.state = state
        self.ctx = ctx
        self.transport = None
        self.tls = None
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.handshaken = False
        self.buf = bytearray()
        self.busy = False        # an answer is being delayed or sent piecemeal
        self.closing = False
        self.timer = None
        self.write_paused = False    # the peer is not reading: answer nothing more yet
        self.read_paused = False     # too much unanswered input: stop reading

    # -- transport events

    def connection_made(self, transport):
        st = self.state
        st.connections += 1
        st.open_connections += 1
        st.live.add(self)
        self.transport = transport
        self.tls = self.ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.timer = asyncio.get_running_loop().call_later(HANDSHAKE_TIMEOUT, self._handshake_timeout)

    def connection_lost(self, exc):
        self.state.open_connections -= 1
        self.state.live.discard(self)
        self.closing = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def eof_received(self):
        self.closing = True
        return False             # close our side too

    def pause_writing(self):
        self.write_paused = True

    def resume_writing(self):
        self.write_paused = False
        if not self.closing:
            self._process()

    def _pace_reading(self):
        """Bounds the input held for requests that wait for their turn."""
        if self.transport is None or self.transport.is_closing():
            return
        full = len(self.buf) > READ_LIMIT
        if full != self.read_paused:
            self.read_paused = full
            if full:
                self.transport.pause_reading()
            else:
                self.transport.resume_reading()

    def data_received(self, data):
        if self.closing:
            return
        self.inc.write(data)
        if not self.handshaken:
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                self._flush()
                return
            except (ssl.SSLError, OSError, ValueError):
                self.state.handshake_failures += 1
                self._flush()
                self._hard_close()
                return
            self.handshaken = True
            self.state.handshakes += 1
            if self.timer is not None:
                self.timer.cancel()
                self.timer = None
        peer_closed = False
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                peer_closed = True
                break
            except (ssl.SSLError, OSError, ValueError):
                self._flush()
                self._hard_close()
                return
            if not chunk:
                peer_closed = True
                break
            self.buf += chunk
        self._flush()
        self._process()
        if peer_closed and not self.busy:
            self._close()

    # -- output

    def _flush(self):
        data = self.out.read()
        if data and self.transport is not None and not self.transport.is_closing():
            self.transport.write(data)

    def _send(self, data):
        if self.closing and self.transport.is_closing():
            return
        try:
            self.tls.write(data)
        except (ssl.SSLError, OSError, ValueError):
            self._hard_close()
            return
        self._flush()

    def _close(self):
        """close_notify, then FIN once everything queued is sent."""
        if self.transport is None or self.transport.is_closing():
            self.closing = True
            return
        self.closing = True
        if self.handshaken:
            try:
                self.tls.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass
            self._flush()
        self.transport.close()

    def _hard_close(self):
        self.closing = True
        if self.transport is not None:
            self.transport.abort()

    def _reset(self):
        self.closing = True
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.transport.abort()

    def _handshake_timeout(self):
        self.timer = None
        if not self.handshaken:
            self.state.handshake_failures += 1
            self._hard_close()

    # -- requests

    def _process(self):
        try:
            self._process_requests()
        finally:
            self._pace_reading()

    def _process_requests(self):
        st = self.state
        while not self.busy and not self.write_paused and not self.closing:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buf) > MAX_HEAD:
                    st.bad_requests += 1
                    self._respond(400, ST_400, False, None)
                return
            parsed = parse_head(bytes(self.buf[:end]))
            if parsed is None:
                st.bad_requests += 1
                self._respond(400, ST_400, False, None)
                return
            method, path, headers = parsed
            keep = headers.get("connection", "").lower() == "keep-alive"
            try:
                length = int(headers.get("content-length", "0"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_BODY:
                st.bad_requests += 1
                self._respond(413 if length > MAX_BODY else 400, ST_400, False, None)
                return
            start = end + 4
            if len(self.buf) < start + length:
                return
            head = bytes(self.buf[:end])
            body = bytes(self.buf[start:start + length])
            del self.buf[:start + length]
            try:
                self._request(method, path, head, body, keep)
            except Exception as e:   # a bad fault rule or request must not end the service
                print(f"request failed: {e!r}", file=sys.stderr, flush=True)
                self._hard_close()

    def _request(self, method, path, head, body, keep):
        st = self.state
        st.requests_total += 1
        st.last_head = head.decode("latin-1")
        st.last_body = body.decode("utf-8", "replace")
        req = None
        query = "?"
        if method == "GET":
            path = path.partition("?")[0]
            key = f"GET {path}"
            st.requests[key] = st.requests.get(key, 0) + 1
            served = st.files.get(path[7:]) if path.startswith("/files/") else None
            fault = st.fault_for(path, query, body) if st.faults else None
            if served is None:
                self._answer(404, ST_404, keep, fault, JSON_TYPE)
            else:
                self._answer(200, served.data, keep, fault, FILE_TYPE)
            return
        if method == "POST":
            try:
                req = json.loads(body)
            except (ValueError, UnicodeDecodeError):
                req = None
            if isinstance(req, dict):
                q = req.get("queries")
                if isinstance(q, list) and len(q) == 1 and isinstance(q[0], str):
                    query = q[0]
        key = f"{path} {query}"
        st.requests[key] = st.requests.get(key, 0) + 1
        if path in MODES:
            st.last_localdb = st.last_body
        if query == "getinfo" and path in ("/1.0/url", "/1.0/domain"):
            keys = req.get("urls" if path == "/1.0/url" else "values")
            if isinstance(keys, list):
                if len(st.batch_sizes) < KEEP_BATCH_SIZES:
                    st.batch_sizes.append(len(keys))

        fault = st.fault_for(path, query, body) if st.faults else None

        if method != "POST" or (path not in ("/1.0/url", "/1.0/domain") and path not in MODES):
            code, out = 404, ST_404
        elif req is None or query == "?":
            st.bad_requests += 1
            code, out = 200, ST_400
        else:
            code, out = 200, answer(st, path, query, req)
        self._answer(code, out, keep, fault, JSON_TYPE)

    def _answer(self, code, out, keep, fault, ctype):
        """Answers now, or after the fault's delay."""
        delay = fault.get("delay_ms") if fault is not None else None
        if isinstance(delay, (int, float)) and delay > 0:
            self.busy = True
            asyncio.get_running_loop().call_later(delay / 1000.0, self._delayed, code, out, keep, fault,
                                                  ctype)
        else:
            self._respond(code, out, keep, fault, ctype)

    def _delayed(self, code, out, keep, fault, ctype):
        self.busy = False
        if self.closing:
            return
        self._respond(code, out, keep, fault, ctype)
        self._process()

    def _respond(self, code, body, keep, fault, ctype=JSON_TYPE):
        if fault is not None:
            if fault.get("reset"):
                self._reset()
                return
            if fault.get("drop"):
                self._close()
                return
            if "raw" in fault:
                self._send(str(fault["raw"]).encode("utf-8"))
                if not keep or fault.get("close_after") or fault.get("connection") == "close":
                    self._close()
                return
            if "http_status" in fault:
                code = int(fault["http_status"])
                if "body" not in fault:
                    body = dumps({"status": code}).encode()
                    ctype = JSON_TYPE
            if "json_status" in fault:
                obj = {"status": fault["json_status"]}
                if "statusdescription" in fault:
                    obj["statusdescription"] = fault["statusdescription"]
                body = dumps(obj).encode()
                ctype = JSON_TYPE
            if "body" in fault:
                body = str(fault["body"]).encode("utf-8")
            pad = fault.get("pad_to")
            if isinstance(pad, int) and pad > len(body):
                body = body + b" " * (pad - len(body))
            if fault.get("connection") == "close":
                keep = False
        lines = [f"HTTP/1.1 {code} {REASONS.get(code, 'Status')}", f"Content-Type: {ctype}"]
        if fault is None or not fault.get("no_content_length"):
            length = fault.get("content_length", len(body)) if fault is not None else len(body)
            lines.append(f"Content-Length: {length}")
        if fault is None or not fault.get("omit_connection"):
            lines.append("Connection: keep-alive" if keep else "Connection: close")
        if fault is not None:
            lines.extend(str(h) for h in fault.get("headers", []))
        lines.append("")
        lines.append("")
        head = "\r\n".join(lines).encode("latin-1")
        if fault is not None and isinstance(fault.get("truncate"), int):
            body, close = body[:max(0, fault["truncate"])], True
        elif fault is not None and fault.get("omit_connection") and keep:
            close = False
        else:
            close = not keep or (fault is not None and bool(fault.get("close_after")))
        chunk = fault.get("chunk_bytes") if fault is not None else None
        if isinstance(chunk, int) and chunk > 0 and len(body) > chunk:
            pause = fault.get("chunk_delay_ms", 0)
            pause = pause / 1000.0 if isinstance(pause, (int, float)) and pause > 0 else 0.0
            self.busy = True
            self._send(head)
            self._trickle(memoryview(body), chunk, pause, close)
            return
        self._send(head + body)
        if close:
            self._close()

    def _trickle(self, rest, chunk, pause, close):
        """Sends the body chunk by chunk, pause seconds apart."""
        if self.closing:
            self.busy = False
            return
        self._send(bytes(rest[:chunk]))
        rest = rest[chunk:]
        if len(rest) > 0 and not self.closing:
            asyncio.get_running_loop().call_later(pause, self._trickle, rest, chunk, pause, close)
            return
        self.busy = False
        if close:
            self._close()
        elif not self.closing:
            self._process()


# ---------------------------------------------------------------- control

class Control:
    def __init__(self, state, stop):
        self.state = state
        self.stop = stop

    async def handle(self, reader, writer):
        try:
            code, out = await asyncio.wait_for(self._one(reader), CONTROL_TIMEOUT)
        except Exception as e:     # a broken control request must not end the service
            code, out = 400, {"ok": False, "error": str(e)}
        data = dumps(out).encode()
        writer.write(f"HTTP/1.1 {code} {REASONS.get(code, 'Status')}\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)
        try:
            await asyncio.wait_for(writer.drain(), CONTROL_TIMEOUT)
        except Exception:
            pass
        writer.close()

    async def _one(self, reader):
        head = await reader.readuntil(b"\r\n\r\n")
        parsed = parse_head(head[:-4])
        if parsed is None:
            return 400, {"ok": False, "error": "bad request"}
        method, path, headers = parsed
        length = int(headers.get("content-length", "0"))
        if length < 0 or length > (MAX_UPLOAD if path == "/file" else MAX_BODY):
            return 400, {"ok": False, "error": "bad length"}
        body = await reader.readexactly(length) if length else b""
        st = self.state
        if path == "/stats":
            return 200, st.snapshot()
        if path == "/ping":
            return 200, {"ok": True}
        if method != "POST":
            return 404, {"ok": False, "error": "unknown command"}
        if path == "/reset":
            st.reset()
            return 200, {"ok": True}
        if path == "/clear":
            st.faults = []
            return 200, {"ok": True}
        if path == "/stop":
            self.stop.set()
            return 200, {"ok": True}
        try:
            arg = json.loads(body) if body else {}
        except ValueError as e:
            return 400, {"ok": False, "error": f"bad JSON: {e}"}
        try:
            if path == "/fault":
                rules = arg if isinstance(arg, list) else [arg]
                st.faults.extend([Fault(r) for r in rules])   # all or none
                return 200, {"ok": True, "rules": len(st.faults)}
            if path == "/data":
                st.answers = Answers(arg)
                return 200, {"ok": True}
            if path == "/file":
                name, served = served_file(arg)
                if served is None:
                    return 200, {"ok": True, "removed": st.files.pop(name, None) is not None}
                st.files[name] = served
                return 200, {"ok": True, "size": len(served.data), "md5": served.md5,
                             "sha256": served.sha256, "link": st.localdb.link(name, st.port)}
            if path == "/localdb":
                st.localdb = LocalDb(arg)
                return 200, {"ok": True,
                             "missing": [n for n in st.localdb.referenced() if n not in st.files]}
            if path == "/config":
                if not isinstance(arg, dict):
                    raise DataError("config is an object")
                oem, dev, uid = st.expect
                oem = arg.get("expect_oem", oem)
                dev = arg.get("expect_device", dev)
                uid = arg.get("expect_uid", uid)
                st.expect = (oem, dev, uid)
                if "unknown" in arg:
                    if arg["unknown"] not in ("omit", "default"):
                        raise DataError('"unknown" is "omit" or "default"')
                    st.answers.unknown = arg["unknown"]
                if "reverse_results" in arg:
                    st.reverse_results = bool(arg["reverse_results"])
                return 200, {"ok": True}
        except (DataError, ValueError, TypeError) as e:
            return 400, {"ok": False, "error": str(e)}
        return 404, {"ok": False, "error": "unknown command"}


# ---------------------------------------------------------------- main

async def run(args, state, ctx):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    server = await loop.create_server(lambda: TlsConnection(state, ctx), args.host, args.port,
                                      backlog=256, reuse_address=True)
    control = Control(state, stop)
    ctl = await asyncio.start_server(control.handle, args.host, args.control_port)
    port = server.sockets[0].getsockname()[1]
    cport = ctl.sockets[0].getsockname()[1]
    state.port = port
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(dumps({"port": port, "control_port": cport, "pid": os.getpid()}))
        os.replace(tmp, args.ready_file)
    print(f"listening on {args.host}:{port}, control on {cport}", file=sys.stderr, flush=True)

    if args.exit_with_parent:
        parent = os.getppid()

        async def watch():
            while os.getppid() == parent:
                await asyncio.sleep(0.5)
            stop.set()
        watcher = asyncio.ensure_future(watch())
    await stop.wait()
    if args.exit_with_parent:
        watcher.cancel()
    server.close()
    ctl.close()
    for conn in list(state.live):
        conn._hard_close()


def main(argv=None):
    p = argparse.ArgumentParser(description="Loopback classification service for tests.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--data")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--expect-oem")
    p.add_argument("--expect-device")
    p.add_argument("--expect-uid")
    p.add_argument("--unknown", choices=("omit", "default"))
    p.add_argument("--exit-with-parent", action="store_true")
    args = p.parse_args(argv)

    data = {}
    if args.data:
        try:
            with open(args.data, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"cannot read {args.data}: {e}", file=sys.stderr)
            return 2
    if args.unknown:
        data = dict(data, unknown=args.unknown)
    try:
        answers = Answers(data)
    except DataError as e:
        print(f"bad data in {args.data}: {e}", file=sys.stderr)
        return 2
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        ctx.load_cert_chain(args.cert, args.key)
    except (OSError, ssl.SSLError) as e:
        print(f"cannot load certificate: {e}", file=sys.stderr)
        return 2
    state = State(answers, (args.expect_oem, args.expect_device, args.expect_uid))
    asyncio.run(run(args, state, ctx))
    return 0


if __name__ == "__main__":
    sys.exit(main())
