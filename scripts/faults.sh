#!/usr/bin/env bash
# Fault campaigns with real processes: a steady load of real DNS queries
# through dns_filter_kmod -> dns_filterd -> the loopback classification
# service (dnsmasq upstream), one fault at a time, every query accounted for.
#
#   scripts/faults.sh                 every campaign (about ten minutes)
#   scripts/faults.sh --short         every campaign briefly (CI: under five minutes)
#   scripts/faults.sh --only NAME[,NAME...]   (scripts/faults.sh --list names them)
#   scripts/faults.sh --soak N        N million mixed queries, faults cycling;
#                                     resident memory must stay flat after warm-up
#   scripts/faults.sh --sanitize ...  the same with an AddressSanitizer and
#                                     UndefinedBehaviorSanitizer build of the two
#                                     programs (build-faults-asan/); any report fails
#   BUILD_DIR=build-asan scripts/faults.sh --short   binaries of a build of your own
#   KEEP=1 ...                        keep the scratch roots
#
# Prints a line block per campaign and a table at the end; exit status 1 when
# a campaign lost queries, answered late or wrongly, a process crashed, a
# bypass did not start or end when it should, or memory grew past the bound
# (scripts/faults.py says how each is judged). Loopback only; every process
# it starts is stopped at the end, and the whole run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
args=()
for a in "$@"; do
  if [ "$a" = --sanitize ]; then sanitize=1; else args+=("$a"); fi
done
set -- "${args[@]+"${args[@]}"}"

mode=(run)
limit=1500
case "${1:-}" in
  "") ;;
  --short) mode=(run --short); limit=420 ;;
  --only) mode=(run --only "${2:?--only NAME}"); limit=600 ;;
  --list) exec python3 scripts/faults.py list ;;
  --soak)
    n=${2:?--soak N (millions of queries)}
    mode=(soak --millions "$n")
    # At SOAK_RATE queries/s, half as long again, and ten minutes to spare.
    limit=$(python3 -c "import sys; print(int(float(sys.argv[1]) * 1e6 / int(sys.argv[2]) * 1.5) + 600)" \
      "$n" "${SOAK_RATE:-2000}") ;;
  -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
  *) echo "usage: scripts/faults.sh [--sanitize] [--short | --only NAME | --list | --soak N]" >&2; exit 2 ;;
esac
[ "${KEEP:-0}" = 1 ] && mode+=(--keep)

if [ -z "${BUILD_DIR:-}" ]; then
  ./scripts/install-deps.sh
  config=(-DCMAKE_BUILD_TYPE=Release)
  BUILD_DIR=build-faults
  if [ "$sanitize" = 1 ]; then
    # Optimised, so that the instrumented programs keep up with the load;
    # -fno-sanitize-recover (CMakeLists.txt) ends a program at its first report.
    config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined)
    BUILD_DIR=build-faults-asan
  fi
  command -v ccache >/dev/null && config+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$BUILD_DIR" -G Ninja "${config[@]}" -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target dns_filterd dns_filter_kmod >/dev/null
fi
# Sanitizer reports land in the programs' logs, which the driver reads;
# leaks are checked when a program exits.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

pid=
cleanup() {
  # The driver stops what it started; its children die with it regardless.
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

timeout --signal=TERM --kill-after=15 "$limit" \
  python3 scripts/faults.py "${mode[@]}" --build "$BUILD_DIR" &
pid=$!
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 124 ] && echo "faults.sh: the run passed its time limit of $limit s" >&2
exit "$rc"
