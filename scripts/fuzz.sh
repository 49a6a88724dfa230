#!/usr/bin/env bash
# Builds every libFuzzer target with clang in build-fuzz and runs each one for
# SECONDS (default 60) on a copy of its seed corpus (fuzz/corpus/<target>/),
# then prints a table: target, executions, coverage (cov/ft of libFuzzer's
# last stats line) and findings.
#
#   scripts/fuzz.sh [SECONDS] [--merge] [--jobs N] [TARGET...]
#
#   --merge    afterwards, add the inputs that reach new coverage to the
#              corpus in the checkout (without it the checkout is never
#              written to)
#   --jobs N   targets run at the same time (default 1)
#   TARGET     run only these targets
#
# The targets are the ones fuzz/CMakeLists.txt defines (the build writes
# their names to build-fuzz/fuzz_targets.txt), so a new target is run without
# editing this script. Runs happen in a work folder outside the checkout
# (FUZZ_WORK, default a new folder under /tmp): crashing, leaking, timing-out
# or memory-exhausting inputs are left in its findings/<target>/ and their
# paths printed. Exit status 1 when anything was found, 2 on a usage or build
# error.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

seconds=60
merge=0
jobs=1
only=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --merge) merge=1 ;;
    --jobs) [[ $# -ge 2 ]] || usage; jobs="$2"; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *)
      if [[ "$1" =~ ^[0-9]+$ ]]; then seconds="$1"; else only+=("$1"); fi
      ;;
  esac
  shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || usage

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
"$root/scripts/install-deps.sh" fuzz

mkdir -p "$build"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DDNSF_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF "${launcher[@]}" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 2
fi
if [[ ! -s "$build/fuzz_targets.txt" ]]; then
  echo "fuzz.sh: no fuzz targets configured (is clang installed?)" >&2
  exit 2
fi
mapfile -t targets <"$build/fuzz_targets.txt"
if [[ ${#only[@]} -gt 0 ]]; then
  for t in "${only[@]}"; do
    if ! printf '%s\n' "${targets[@]}" | grep -qx -- "$t"; then
      echo "fuzz.sh: no target $t (have: ${targets[*]})" >&2
      exit 2
    fi
  done
  targets=("${only[@]}")
fi
ninja -C "$build" -j2 "${targets[@]}" >/dev/null || {
  echo "fuzz.sh: build failed (ninja -C $build ${targets[*]})" >&2
  exit 2
}

work="${FUZZ_WORK:-$(mktemp -d /tmp/dnsf-fuzz-run.XXXXXX)}"
mkdir -p "$work"

# One target: corpus copy, run, stats. Writes $work/<target>.result.
run_one() {
  local t="$1"
  local corpus="$work/corpus/$t" findings="$work/findings/$t" log="$work/$t.log"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$findings"
  if [[ -d "$root/fuzz/corpus/$t" ]]; then cp -r "$root/fuzz/corpus/$t/." "$corpus/"; fi
  local rc=0
  # -timeout: one input taking this long is a hang; the run's own bound is
  # max_total_time plus some slack for start-up and the final stats.
  timeout --kill-after=10 $((seconds + 120)) "$build/bin/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || rc=$?
  local execs cov ft found
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)"
  ft="$(grep -Eo 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)"
  found="$(find "$findings" -type f | wc -l)"
  if [[ $rc -ne 0 && $found -eq 0 ]]; then found="exit $rc"; fi
  if [[ $merge -eq 1 && $rc -eq 0 ]]; then
    mkdir -p "$root/fuzz/corpus/$t"
    "$build/bin/$t" -merge=1 "$root/fuzz/corpus/$t" "$corpus" >"$work/$t.merge.log" 2>&1 || found="merge failed"
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found" >"$work/$t.result"
}

running=0
for t in "${targets[@]}"; do
  echo "fuzz.sh: $t for ${seconds}s" >&2
  run_one "$t" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-18s %12s %7s %8s  %s\n' target executions cov ft findings
for t in "${targets[@]}"; do
  IFS=$'\t' read -r name execs cov ft found <"$work/$t.result"
  printf '%-18s %12s %7s %8s  %s\n' "$name" "$execs" "$cov" "$ft" "$found"
  if [[ "$found" != 0 ]]; then
    status=1
    find "$work/findings/$t" -type f -printf '  %p\n'
    echo "  log: $work/$t.log"
  fi
done
if [[ $status -eq 0 && -z "${FUZZ_WORK:-}" ]]; then
  rm -rf "$work"
else
  echo "work folder: $work"
fi
exit $status
