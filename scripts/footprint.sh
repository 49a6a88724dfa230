#!/usr/bin/env bash
# The footprint of what ships, as a table:
#   - stripped sizes of dns_filterd, dns_filter_tool, dns_filter_kmod and the
#     client library (libqvcsdk.a, debug information stripped) for each build
#     found: x86-64 and aarch64 with glibc (OpenSSL and cJSON shared), and the
#     static musl builds of scripts/build-device.sh for both targets;
#   - resident memory of dns_filterd right after start (2 MB cache, no lists),
#     with its 2 MB cache filled by lookups, and with a 100,000-entry black
#     list, natively and, for aarch64, under qemu-user (there the guest's own
#     mappings are counted, not the emulator's).
# Builds Release binaries first (BUILD=0 measures what is there).
# Usage: scripts/footprint.sh
#   ROWS=REGEX   measure only the rows whose name matches (e.g. ROWS=x86-64)
#   DETAIL=1     also print, for each measurement, the resident KiB of each
#                mapping (private and shared) and the thread count
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

X86=${X86_DIR:-build-footprint}
ARM=${ARM_DIR:-build-footprint-aarch64}
# The static musl programs as they ship (scripts/build-device.sh: Release,
# stripped at link time).
MUSL_X86=${MUSL_X86_DIR:-build-device-x86_64}
MUSL_ARM=${MUSL_ARM_DIR:-build-device-aarch64}
TARGETS=(dns_filterd dns_filter_tool dns_filter_kmod qvcsdk)

configure_build() {  # dir [cmake args...]
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" --target "${TARGETS[@]}" -j "${JOBS:-$(nproc)}" >/dev/null
}

if [ "${BUILD:-1}" != 0 ]; then
  ./scripts/install-deps.sh
  configure_build "$X86"
  ./scripts/install-cross-deps.sh
  configure_build "$ARM" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake"
  # The musl rows: the device build for each target, qvcsdk (the client
  # library's archive) too.
  for t in x86_64-linux-musl aarch64-linux-musl; do
    d=$MUSL_X86
    [ "$t" = x86_64-linux-musl ] || d=$MUSL_ARM
    TARGET=$t BUILD_DIR=$d ./scripts/build-device.sh >/dev/null
    cmake --build "$d" --target qvcsdk -j "${JOBS:-$(nproc)}" >/dev/null
  done
fi

work=$(mktemp -d)
service_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- sizes -------------------------------------------------------------------
strip_for() {  # build dir -> strip program of its target
  local s
  s=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$1/CMakeCache.txt" 2>/dev/null)
  echo "${s:-strip}"
}
size_of() {  # strip file -> bytes after stripping ("-" when not built)
  local copy=$work/strip.tmp
  [ -f "$2" ] || { echo -; return; }
  cp "$2" "$copy"
  if [[ $2 == *.a ]]; then "$1" --strip-debug "$copy"; else "$1" --strip-all "$copy"; fi
  stat -c %s "$copy"
}
printf '%-34s %12s %12s %12s %12s\n' "stripped bytes" dns_filterd dns_filter_tool dns_filter_kmod libqvcsdk.a
for entry in "x86-64 glibc, shared libs:$X86" "aarch64 glibc, shared libs:$ARM" \
  "x86-64 musl, static:$MUSL_X86" "aarch64 musl, static:$MUSL_ARM"; do
  name=${entry%%:*}
  dir=${entry#*:}
  [ -x "$dir/bin/dns_filterd" ] || continue
  s=$(strip_for "$dir")
  printf '%-34s %12s %12s %12s %12s\n' "$name" "$(size_of "$s" "$dir/bin/dns_filterd")" \
    "$(size_of "$s" "$dir/bin/dns_filter_tool")" "$(size_of "$s" "$dir/bin/dns_filter_kmod")" \
    "$(size_of "$s" "$dir/lib/libqvcsdk.a")"
done

# ---- resident memory -----------------------------------------------------------
# The daemon's client needs a service to start with; the tests' loopback
# service plays it, and answers every name with a category so that each
# lookup of the full-cache run leaves an entry in the daemon's cache.
bash scripts/make-test-certs.sh "$work/certs"
echo '{"default": {"reputation": 81, "dss": 81}}' >"$work/service.json"
python3 tests/service/qv_test_service.py --port 0 --control-port 0 --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --data "$work/service.json" --unknown default \
  --ready-file "$work/ready" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/ready")

# Resident KiB of a process; under qemu-user only the guest's mappings, which
# the emulator places below 0x5600000000 (its own code and heap lie elsewhere).
# With DETAIL=1 the mappings' figures go to standard error, by file.
rss_kib() {  # pid emulated(0/1) label
  python3 - "$1" "$2" "$3" "${DETAIL:-0}" <<'EOF'
import collections, sys
pid, emulated, label, detail = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4] == "1"
total, pss, start, name = 0, 0, None, None
by_file = collections.defaultdict(lambda: [0, 0])  # resident, private dirty
for line in open(f"/proc/{pid}/smaps"):
    head = line.split()
    if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
        start = int(head[0].split("-")[0], 16)
        name = head[5].rsplit("/", 1)[-1] if len(head) >= 6 else "[anonymous]"
    elif emulated and start >= 0x5600000000:
        continue
    elif head[0] == "Rss:":
        total += int(head[1])
        by_file[name][0] += int(head[1])
    elif head[0] == "Private_Dirty:":
        by_file[name][1] += int(head[1])
    elif head[0] == "Pss:":
        pss += int(head[1])
print(total)
if detail:
    threads = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("Threads:")][0]
    dirty = sum(d for _, d in by_file.values())
    print(f"-- {label}: {total} KiB resident, {pss} proportional, {dirty} private dirty, {threads} threads",
          file=sys.stderr)
    print(f"   {'mapping':32} {'KiB':>7} {'dirty':>7}", file=sys.stderr)
    for n, (rss, dirty) in sorted(by_file.items(), key=lambda kv: -kv[1][0]):
        if rss:
            print(f"   {n:32} {rss:7} {dirty:7}", file=sys.stderr)
EOF
}

# Sends distinct names through the query channel, a window of them in flight
# (the FIFO holds about 190 records), until each has its verdict: every name
# is one lookup answered by the service and kept in the cache.
fill_cache() {  # root names
  python3 - "$1" "$2" <<'EOF'
import os, select, struct, sys, time
root, count = sys.argv[1], int(sys.argv[2])
req = os.open(f"{root}/proc/dns/dns_req", os.O_WRONLY)
resp = os.open(f"{root}/proc/dns/dns_resp", os.O_RDONLY)
deadline = time.monotonic() + 1800
sent = done = 0
while done < count and time.monotonic() < deadline:
    while sent < count and sent - done < 128:
        fqdn = f"host{sent}.fill{sent % 997}.example.net".encode()
        os.write(req, struct.pack("=I64s6s256s2x", sent + 1, b"192.0.2.10", b"\x02\x00\x00\x00\x00\x01", fqdn))
        sent += 1
    if select.select([resp], [], [], 10)[0]:
        done += len(os.read(resp, 76 * 64)) // 76
sys.exit(0 if done >= count else 1)
EOF
}

make_root() {  # dir with_black_list(0/1)
  local r=$1
  mkdir -p "$r/proc/dns" "$r/tmp" "$r/var/kestrin" "$r/var/log" "$r/etc/kestrin/cert" \
    "$r/etc/kestrin/security/dns_filter"
  for ch in dns_req dns_resp config; do mkfifo "$r/proc/dns/$ch"; done
  printf 'oem-1\ndevice-1\nunit-1\n' >"$r/var/kestrin/credentials"
  printf '7,Gambling\n12,Adult Content\n' >"$r/etc/kestrin/security/dns_filter/id_name_table"
  cp "$work/certs/ca.pem" "$r/etc/kestrin/cert/cacert.pem"
  printf 'Server=localhost\nServer_port=%s\nInit_retry_sec=0\n' "$port" >"$r/etc/kestrin/dns_filterd.conf"
  if [ "$2" = 1 ]; then
    printf 'Category=7\nBlacklist_profile=1\n' >"$r/tmp/dns_filter.conf"
    python3 -c 'import sys
with open(sys.argv[1], "w") as f:
    for i in range(100000): f.write(f"host{i}.blocked{i % 977}.example.com\n")' "$r/tmp/dns_filter_blk_list.conf"
  else
    printf 'Category=7\n' >"$r/tmp/dns_filter.conf"
  fi
}

# A 2 MB cache holds 43,689 entries (48 bytes each with its chain slot);
# more names than that leave every entry in use.
FILL_NAMES=${FILL_NAMES:-50000}

# Starts the daemon, waits for its control socket and a short settling time
# (and, for "cache", fills its cache), prints its resident MiB, stops it.
measure() {  # binary emulated(0/1) case(empty/cache/list) label
  local r
  r=$(mktemp -d "$work/root.XXXX")
  make_root "$r" "$([ "$3" = list ] && echo 1 || echo 0)"
  if [ "$2" = 1 ]; then
    qemu-aarch64 "$1" --root "$r" >"$r/daemon.out" 2>&1 &
  else
    "$1" --root "$r" >"$r/daemon.out" 2>&1 &
  fi
  daemon_pid=$!
  # The FIFOs' other ends, held open as the kernel module would.
  exec {req}<>"$r/proc/dns/dns_req" {resp}<>"$r/proc/dns/dns_resp" {cfg}<>"$r/proc/dns/config"
  local ok=0
  for _ in $(seq 600); do
    if [ -S "$r/tmp/dns_filterd_tool.sock" ]; then ok=1; break; fi
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  local result=did-not-start
  if [ $ok = 1 ] && [ "$3" = cache ] && ! fill_cache "$r" "$FILL_NAMES"; then ok=0 result=fill-incomplete; fi
  if [ $ok = 1 ]; then
    sleep 1
    result=$(python3 -c 'import sys; print(f"{int(sys.argv[1]) / 1024:.1f}")' "$(rss_kib "$daemon_pid" "$2" "$4, $3")")
  fi
  echo "$result"
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
  exec {req}>&- {resp}>&- {cfg}>&-
}

echo
printf '%-34s %10s %12s %22s\n' "dns_filterd resident MiB" "no lists" "cache full" "100,000 black-listed"
for entry in "x86-64 glibc:$X86:0" "aarch64 glibc (qemu-user):$ARM:1" \
  "x86-64 musl, static:$MUSL_X86:0" "aarch64 musl, static (qemu-user):$MUSL_ARM:1"; do
  IFS=: read -r name dir emulated <<<"$entry"
  [ -x "$dir/bin/dns_filterd" ] || continue
  [[ $name =~ ${ROWS:-.} ]] || continue
  printf '%-34s %10s %12s %22s\n' "$name" "$(measure "$dir/bin/dns_filterd" "$emulated" empty "$name")" \
    "$(measure "$dir/bin/dns_filterd" "$emulated" cache "$name")" \
    "$(measure "$dir/bin/dns_filterd" "$emulated" list "$name")"
done
