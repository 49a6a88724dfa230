#!/usr/bin/env python3
"""Checks that the client's includes only go down its layers.

Each layer of qvcsdkmt/src/ is one folder, listed below lowest first; a
module (a .h/.cpp pair) belongs to the layer of the folder it sits in. A
file may include a header of its own layer or of a lower one; a header of a
higher layer means a call going up, which is how import loops start. Client
headers are included by their path under src/ ("base/qv_string.h"), so that
each include line shows the layer it reaches. A source file directly in src/
or in a folder that is not listed fails the check, so that a new module or
layer is placed on purpose.

Usage: check-layers.py [SRC_DIR]   (default: qvcsdkmt/src beside this script)
Exit 0 when every include goes down; 1 with one line per finding otherwise.
"""
import pathlib
import re
import sys

# The layer folders, lowest first, each with what it holds.
LAYERS = [
    ("base", "allocation, strings, log, handle owners, checked locks, digests, the statistics records"),
    ("url", "URL parsing, public suffixes, lookup candidates"),
    ("net", "TLS connection, HTTP"),
    ("proto", "the service's envelope and codecs: they fill requests"),
    ("store", "hash cache, cache layer, answer lifetimes, database file and lookup, the shared candidate walk"),
    ("update", "database download, real-time records, statistics exchange"),
    ("engine", "queue, worker pool, the Client, the C entry points"),
]
SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def check(src: pathlib.Path, layers: list[str]) -> list[str]:
    level_of = {name: level for level, name in enumerate(layers)}
    problems = []
    files = [p for p in sorted(src.rglob("*")) if p.is_file() and p.suffix in SOURCE_SUFFIXES]
    for path in files:
        rel = path.relative_to(src)
        level = level_of.get(rel.parts[0]) if len(rel.parts) > 1 else None
        if level is None:
            problems.append(f"{rel}: in no layer folder")
            continue
        for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = src / include
            if target.is_file():
                parts = pathlib.PurePath(include).parts
                above = level_of.get(parts[0]) if len(parts) > 1 else None
                if above is not None and above > level:
                    problems.append(f"{rel} ({layers[level]}): includes {include} of the higher layer {layers[above]}")
            elif (path.parent / include).is_file():
                # Found beside the including file only: it compiles, but the
                # line no longer shows which layer it reaches.
                found = (path.parent / include).resolve()
                if found.is_relative_to(src.resolve()):
                    problems.append(f"{rel}: include {include} as {found.relative_to(src.resolve()).as_posix()}")
            # Anything else is outside the client (the public include/, the
            # shared platform headers, the system).
    return problems


def main() -> int:
    default = pathlib.Path(__file__).resolve().parent.parent / "qvcsdkmt" / "src"
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not src.is_dir():
        print(f"{src}: not a directory", file=sys.stderr)
        return 1
    problems = check(src, [name for name, _ in LAYERS])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
