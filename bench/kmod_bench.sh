#!/usr/bin/env bash
# CPU per query of dns_filter_kmod against dnsmasq doing the same work, in
# the same run (dnsperf on loopback):
#
#   block mix: every name blocked. The stand-in holds each query, asks the
#              daemon's end of the channel and answers with a fake answer;
#              dnsmasq answers the same names from local data.
#   allow mix: every name passed. The stand-in asks the daemon's end, then
#              forwards to an upstream; dnsmasq forwards to the same upstream
#              with its cache off (cache-size=0).
#
# The daemon's end is a small script that answers each record at once, so
# that the figure is the stand-in's own work. CPU per query is the process's
# utime+stime over the run divided by the queries completed; each pair is
# run REPS times, interleaved, and the medians are printed.
#
#   bench/kmod_bench.sh                       # REPS=5 DURATION=5
#   BUILD_DIR=build-rel PERF=1 bench/kmod_bench.sh   # also a perf profile of the stand-in
#
# Loopback only; everything it starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5}
REPS=${REPS:-5}
OUTSTANDING=${OUTSTANDING:-100}
BUILD_DIR=${BUILD_DIR:-build-rel}
NAMES=${NAMES:-20000}

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target dns_filter_kmod >/dev/null
fi
for tool in dnsperf dnsmasq python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
PATH=$PATH:/usr/sbin

root=$(mktemp -d "${TMPDIR:-/tmp}/kmod_bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_file() { for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done; echo "timed out waiting for $1" >&2; return 1; }
dm_user=()
[ "$(id -u)" = 0 ] && dm_user=(--user=root)

# Names and dnsmasq's data.
python3 - "$root" "$NAMES" <<'PY'
import sys
root, n = sys.argv[1], int(sys.argv[2])
with open(f"{root}/block.dnsperf", "w") as f:
    for i in range(n): f.write(f"blk{i}.block.example A\n")
with open(f"{root}/allow.dnsperf", "w") as f:
    for i in range(n): f.write(f"a{i}.allow.example A\n")
with open(f"{root}/local.conf", "w") as f:  # dnsmasq answering the block mix itself
    f.write("address=/block.example/0.0.0.0\n")
with open(f"{root}/upstream.conf", "w") as f:  # the upstream of the allow mix
    f.write("address=/allow.example/192.0.2.1\n")
PY

# The daemon's end of the channel: every record answered at once, bad when
# the name is under block.example. Records are read and verdicts written
# many at a time (a FIFO carries whole records when every write is whole).
cat > "$root/fake_daemon.py" <<'PY'
import os, struct, sys
root = sys.argv[1]
req = os.open(f"{root}/proc/dns/dns_req", os.O_RDWR)
resp = os.open(f"{root}/proc/dns/dns_resp", os.O_RDWR)
cfg = os.open(f"{root}/proc/dns/config", os.O_RDWR)
os.write(cfg, b"300 0 1 0".ljust(16, b"\0"))
REC, VER = 332, 76
bad = struct.Struct("=Iii64s")
buf = b""
while True:
    buf += os.read(req, REC * 64)
    out = []
    while len(buf) >= REC:
        rec, buf = buf[:REC], buf[REC:]
        pktid = struct.unpack_from("=I", rec)[0]
        fqdn = rec[74:330].split(b"\0", 1)[0]
        if fqdn.endswith(b".block.example"):
            out.append(bad.pack(pktid, 1, 1, b"Blacklist"))
        else:
            out.append(bad.pack(pktid, 1, 0, b""))
    for i in range(0, len(out), 50):
        os.write(resp, b"".join(out[i:i + 50]))
PY

start_dnsmasq() {  # port conf [extra...]
  local port=$1 conf=$2
  shift 2
  dnsmasq --no-daemon --conf-file="$conf" --port="$port" --listen-address=127.0.0.1 --bind-interfaces \
    --no-resolv --no-hosts --local-ttl=300 "${dm_user[@]}" "$@" >"$root/dnsmasq-$port.log" 2>&1 &
  pids+=($!)
  echo $!
}

up_port=$(free_port)
start_dnsmasq "$up_port" "$root/upstream.conf" >/dev/null
local_port=$(free_port)
local_pid=$(start_dnsmasq "$local_port" "$root/local.conf")
fwd_port=$(free_port)
fwd_pid=$(start_dnsmasq "$fwd_port" /dev/null --server="127.0.0.1#$up_port" --cache-size=0)

km_port=$(free_port)
"$BUILD_DIR/bin/dns_filter_kmod" --root "$root" --listen "127.0.0.1:$km_port" --upstream "127.0.0.1:$up_port" \
  >"$root/kmod.log" 2>&1 &
km_pid=$!
pids+=("$km_pid")
wait_file "$root/proc/dns/config"
python3 "$root/fake_daemon.py" "$root" &
pids+=($!)
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One run: "queries lost cpu_us_per_query".
run() {
  local pid=$1 port=$2 file=$3 before after out
  before=$(cpu_ticks "$pid")
  out=$(dnsperf -s 127.0.0.1 -p "$port" -d "$file" -l "$DURATION" -c 10 -q "$OUTSTANDING" -t 5 2>&1)
  after=$(cpu_ticks "$pid")
  awk -v b="$before" -v a="$after" -v hz="$hz" '
    /Queries completed:/ {done=$3}
    /Queries lost:/ {lost=$3}
    END {printf "%d %d %.2f\n", done, lost, (done > 0 ? (a - b) * 1e6 / hz / done : 0)}' <<<"$out"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

printf '%-6s %-16s %10s %8s %14s\n' mix target queries lost 'cpu us/query'
for mix in block allow; do
  ref_pid=$local_pid ref_port=$local_port
  [ "$mix" = allow ] && ref_pid=$fwd_pid ref_port=$fwd_port
  : >"$root/$mix-kmod" && : >"$root/$mix-dnsmasq"
  for rep in $(seq "$REPS"); do
    for target in kmod dnsmasq; do
      if [ "$target" = kmod ]; then r=$(run "$km_pid" "$km_port" "$root/$mix.dnsperf"); else r=$(run "$ref_pid" "$ref_port" "$root/$mix.dnsperf"); fi
      echo "$r" >>"$root/$mix-$target"
      read -r q l c <<<"$r"
      printf '%-6s %-16s %10s %8s %14s\n' "$mix" "$target#$rep" "$q" "$l" "$c"
    done
  done
done
echo
for mix in block allow; do
  k=$(awk '{print $3}' "$root/$mix-kmod" | median)
  d=$(awk '{print $3}' "$root/$mix-dnsmasq" | median)
  awk -v m="$mix" -v k="$k" -v d="$d" 'BEGIN {printf "%s: dns_filter_kmod %.2f us/query, dnsmasq %.2f us/query, ratio %.2f (medians)\n", m, k, d, (d > 0 ? k / d : 0)}'
done
if [ "${PERF:-0}" = 1 ]; then
  for mix in block allow; do
    perf record -e cpu-clock -g -p "$km_pid" -o "$root/perf-$mix.data" -- sleep "$DURATION" >/dev/null 2>&1 &
    rp=$!
    dnsperf -s 127.0.0.1 -p "$km_port" -d "$root/$mix.dnsperf" -l "$DURATION" -c 10 -q "$OUTSTANDING" >/dev/null 2>&1
    wait "$rp" || true
    echo "== profile of dns_filter_kmod, $mix mix"
    perf report -i "$root/perf-$mix.data" --no-children --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25
  done
fi
kill "$km_pid" 2>/dev/null || true
sleep 0.3
tail -n 1 "$root/kmod.log"
