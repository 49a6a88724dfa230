#!/usr/bin/env bash
# clang-tidy over the project's own sources (dns_filter/, platform/,
# qvcsdkmt/, tools/) with the checks chosen in .clang-tidy, and over the
# project's headers they include. The tests, benchmarks and fuzz targets are
# left out: they never ship, their harness macros trip the bug-prone checks
# by design, and the sanitized suite runs them.
#
#   scripts/tidy.sh              every source file
#   scripts/tidy.sh PATH...      only the source files under these paths
#   JOBS=N scripts/tidy.sh       files checked at once (default 2)
#
# Configures build-tidy/ with clang for its compile_commands.json (nothing is
# built). Prints each finding; exit status 1 when there is any, 2 on a setup
# error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-tidy
./scripts/install-deps.sh tidy

mkdir -p "$dir"
if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  exit 2
fi

# The project's translation units, from what the build compiles, so a file
# added or moved is checked without editing this script.
mapfile -t files < <(python3 - "$dir/compile_commands.json" "$root" "$@" <<'PY'
import json, os, sys
db, root, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
own = ("dns_filter/", "platform/", "qvcsdkmt/", "tools/")
wanted = [os.path.relpath(os.path.abspath(w), root).rstrip("/") for w in wanted]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if not rel.startswith(own) or rel in seen:
        continue
    if wanted and not any(rel == w or rel.startswith(w + "/") for w in wanted):
        continue
    seen.add(rel)
    print(path)
PY
)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy.sh: no source files to check" >&2
  exit 2
fi

out=$(mktemp /tmp/dnsf-tidy.XXXXXX)
err=$(mktemp /tmp/dnsf-tidy.XXXXXX)
trap 'rm -f "$out" "$err"' EXIT
start=$SECONDS
# One clang-tidy per file. The findings come on stdout; of stderr only what
# is not its count of warnings generated or suppressed is shown.
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${JOBS:-2}" clang-tidy -p "$dir" --quiet >"$out" 2>"$err" || status=$?
findings=$(grep -cE '^[^ ].*: (warning|error): ' "$out" || true)
cat "$out"
grep -vE '^[0-9]+ (warning|error)s? (generated|treated as errors?)|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' "$err" >&2 || true
echo "tidy.sh: ${#files[@]} files, $findings findings, $((SECONDS - start)) s"
if [ "$findings" -ne 0 ] || [ "$status" -ne 0 ]; then exit 1; fi
