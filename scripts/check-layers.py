#!/usr/bin/env python3
"""Checks that the client's includes only go down its layers.

Every module of qvcsdkmt/src/ (a .h/.cpp pair, named by its stem) belongs to
one layer, listed below lowest first. A file may include a header of its own
layer or of a lower one; a header of a higher layer means a call going up,
which is how import loops start. A source file of no listed module fails the
check, so that a new module is placed in a layer when it is added.

Usage: check-layers.py [SRC_DIR]   (default: qvcsdkmt/src beside this script)
Exit 0 when every include goes down; 1 with one line per finding otherwise.
"""
import pathlib
import re
import sys

# Lowest first, each with its modules.
LAYERS = {
    # allocation, strings, log, handle owners, checked locks, digests, the
    # statistics records
    "base": ["qv_alloc", "qv_string", "qv_log", "qv_raii", "qv_guarded", "qv_thread_annotations", "md5",
             "qv_digest", "qv_stats_record", "qv_clock"],
    # URL parsing, public suffixes, lookup candidates
    "url": ["qv_url", "qv_tld", "tld_names", "qv_lcp"],
    # TLS connection, HTTP
    "net": ["qv_net", "qv_net_internal", "qv_http"],
    # the service's envelope and codecs: they fill requests
    "proto": ["qv_proto", "qv_proto_db"],
    # hash cache, cache layer, answer lifetimes, database file and lookup,
    # the shared candidate walk
    "store": ["icache", "qv_cache", "qv_ttl", "qv_db_file", "qv_db", "qv_walk"],
    # database download, real-time records, statistics exchange
    "update": ["qv_db_conn", "qv_db_update", "qv_rtu", "qv_stats"],
    # queue, worker pool, the Client, the C entry points
    "engine": ["qv_queue", "qv_thread", "qv_client", "qvcsdk"],
}
SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def check(src: pathlib.Path, layers: dict[str, list[str]]) -> list[str]:
    names = list(layers)
    level_of = {}  # module stem -> layer index
    problems = []
    for level, name in enumerate(names):
        for module in layers[name]:
            if module in level_of:
                problems.append(f"{module}: listed in two layers")
            level_of.setdefault(module, level)
    files = [p for p in sorted(src.rglob("*")) if p.is_file() and p.suffix in SOURCE_SUFFIXES]
    # Only the module headers count; the public interface (include/) is below
    # every layer.
    headers = {p.name for p in files if p.suffix == ".h"}
    for path in files:
        rel = path.relative_to(src)
        level = level_of.get(path.stem)
        if level is None:
            problems.append(f"{rel}: a module of no layer")
            continue
        for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            header = pathlib.PurePath(include)
            target = level_of.get(header.stem) if header.name in headers else None
            if target is not None and target > level:
                problems.append(f"{rel} ({names[level]}): includes {include} of the higher layer {names[target]}")
    return problems


def main() -> int:
    default = pathlib.Path(__file__).resolve().parent.parent / "qvcsdkmt" / "src"
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not src.is_dir():
        print(f"{src}: not a directory", file=sys.stderr)
        return 1
    problems = check(src, LAYERS)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
