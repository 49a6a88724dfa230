#!/usr/bin/env python3
"""Checks a Prometheus text exposition (0.0.4) with the client library's
own parser, and the naming conventions, and optionally sample values.

  check_metrics.py FILE [--expect 'name{label="v",...}=value' ...] [--absent name ...]

Every line must parse; every family needs HELP and TYPE; counter samples end
in _total and nothing else does; names are snake_case with the program's
prefix and carry no unit other than the base ones. Exit 0 when all holds,
else 1 with the reasons.
"""
import argparse
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

PREFIXES = ("dns_filterd_", "dns_filter_kmod_")
NAME_RE = re.compile(r"^[a-z][a-z0-9_]*$")
# Units that are not base units (seconds, bytes, ratios are).
NON_BASE_UNITS = ("_milliseconds", "_microseconds", "_minutes", "_hours", "_kilobytes",
                  "_megabytes", "_mebibytes", "_percent", "_ms")


def sample_key(name, labels):
    inner = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()))
    return f"{name}{{{inner}}}" if inner else name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--absent", action="append", default=[])
    args = ap.parse_args()
    text = open(args.file, encoding="utf-8").read()
    problems = []

    # The parser skips what it does not understand in comments; each line on
    # its own must parse too.
    for n, line in enumerate(text.splitlines(), 1):
        if not line or line.startswith("#"):
            if line.startswith("#") and not re.match(r"^# (HELP|TYPE) [a-z_][a-z0-9_]* \S", line):
                problems.append(f"line {n}: stray comment {line!r}")
            continue
        try:
            list(text_string_to_metric_families(line + "\n"))
        except Exception as e:  # the parser's own error types vary
            problems.append(f"line {n}: {line!r}: {e}")
    if not text.endswith("\n"):
        problems.append("the text does not end with a line feed")

    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:
        print(f"parse error: {e}")
        return 1

    helps = set(re.findall(r"^# HELP (\S+) ", text, re.M))
    types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))
    samples = {}
    for fam in families:
        if fam.type not in ("counter", "gauge"):
            problems.append(f"{fam.name}: type {fam.type} (untyped or unknown)")
        if not fam.name.startswith(PREFIXES) or not NAME_RE.match(fam.name):
            problems.append(f"{fam.name}: not a snake_case name with the program's prefix")
        if fam.name.endswith(NON_BASE_UNITS):
            problems.append(f"{fam.name}: not in base units")
        declared = fam.name + "_total" if fam.type == "counter" else fam.name
        if declared not in helps or types.get(declared) != fam.type:
            problems.append(f"{fam.name}: HELP or TYPE missing")
        for s in fam.samples:
            if fam.type == "counter" and not s.name.endswith("_total"):
                problems.append(f"{s.name}: a counter without _total")
            if fam.type != "counter" and s.name.endswith("_total"):
                problems.append(f"{s.name}: _total on a {fam.type}")
            if s.value < 0:
                problems.append(f"{s.name}: negative value {s.value}")
            key = sample_key(s.name, s.labels)
            if key in samples:
                problems.append(f"{key}: twice")
            samples[key] = s.value

    for e in args.expect:
        key, _, value = e.rpartition("=")
        if key not in samples:
            problems.append(f"missing {key}")
        elif samples[key] != float(value):
            problems.append(f"{key} is {samples[key]:g}, expected {value}")
    for name in args.absent:
        if any(k == name or k.startswith(name + "{") for k in samples):
            problems.append(f"{name} present")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
