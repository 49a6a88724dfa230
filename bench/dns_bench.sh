#!/usr/bin/env bash
# Queries per second and latency of the whole stack on loopback, measured
# with dnsperf in the same run as dnsmasq answering the same names directly:
#
#   dnsperf -> dns_filter_kmod -> dns_filterd (lists, classification client
#              and its cache, loopback classification service) -> verdict ->
#              fake answer, or dnsmasq upstream -> answer
#   dnsperf -> dnsmasq (the block list and the names as local data)
#
# Two mixes: "blacklist", names on the daemon's black list (nine in ten
# exact entries, one in ten under a wildcard), all blocked; and "cache",
# popular names that the classification client answers from its cache (one
# warm-up pass first), all passed and answered by the upstream.
#
#   bench/dns_bench.sh                  # 10 s per run
#   DURATION=30 OUTSTANDING=200 bench/dns_bench.sh
#   BUILD_DIR=build-rel KEEP=1 bench/dns_bench.sh
#
# Loopback only; everything it starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

DURATION=${DURATION:-10}
OUTSTANDING=${OUTSTANDING:-100}
BUILD_DIR=${BUILD_DIR:-build-rel}
BLACK=${BLACK:-1000}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target dns_filterd dns_filter_kmod >/dev/null

root=$(mktemp -d "${TMPDIR:-/tmp}/dns_bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_file() { for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done; echo "timed out waiting for $1" >&2; return 1; }

mkdir -p "$root"/{proc/dns,tmp,var/kestrin,var/log,etc/kestrin/cert,etc/kestrin/security/dns_filter,service,q}

# The names: the black list, and the popular names the service classifies.
for i in $(seq "$BLACK"); do echo "blk$i.example"; done > "$root/q/black.txt"
grep -v '^#' demo/top-sites-500.txt | grep . > "$root/q/popular.txt"
{
  cat "$root/q/black.txt"
  echo '*.ads.example'
} > "$root/tmp/dns_filter_blk_list.conf"
python3 - "$root/q" <<'EOF'
import random, sys
q = sys.argv[1]
black = open(f"{q}/black.txt").read().split()
popular = open(f"{q}/popular.txt").read().split()
rng = random.Random(7)
with open(f"{q}/blacklist.dnsperf", "w") as f:
    for i in range(20000):
        name = rng.choice(black) if i % 10 else f"x{rng.randrange(1000)}.ads.example"
        f.write(f"{name} A\n")
with open(f"{q}/cache.dnsperf", "w") as f:
    for i in range(20000):
        f.write(f"{rng.choice(popular)} A\n")
with open(f"{q}/warmup.dnsperf", "w") as f:
    for name in popular:
        f.write(f"{name} A\n")
# dnsmasq's local data: the same block list, and an address per popular name.
with open(f"{q}/dnsmasq.conf", "w") as f:
    for name in black:
        f.write(f"address=/{name}/0.0.0.0\n")
    f.write("address=/ads.example/0.0.0.0\n")
    for i, name in enumerate(popular):
        f.write(f"address=/{name}/192.0.2.{i % 250 + 1}\n")
EOF

# The classification service with the demo data.
./scripts/make-test-certs.sh "$root/service/certs" >/dev/null
python3 scripts/demo_service_data.py demo/top-sites-500.txt > "$root/service/data.json"
python3 tests/service/qv_test_service.py --port 0 --control-port 0 \
  --cert "$root/service/certs/server.pem" --key "$root/service/certs/server.key" \
  --data "$root/service/data.json" --ready-file "$root/service/ready.json" > "$root/service/service.log" 2>&1 &
pids+=($!)
wait_file "$root/service/ready.json"
svc_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$root/service/ready.json")

# dnsmasq: the reference, and the stack's upstream.
dm_port=$(free_port)
dm_user=()
[ "$(id -u)" = 0 ] && dm_user=(--user=root)
dnsmasq --no-daemon --conf-file="$root/q/dnsmasq.conf" --port="$dm_port" --listen-address=127.0.0.1 \
  --bind-interfaces --no-resolv --no-hosts --local-ttl=300 "${dm_user[@]}" > "$root/dnsmasq.log" 2>&1 &
pids+=($!)

# The stand-in, then the daemon.
km_port=$(free_port)
"$BUILD_DIR/bin/dns_filter_kmod" --root "$root" --listen "127.0.0.1:$km_port" --upstream "127.0.0.1:$dm_port" \
  > "$root/kmod.log" 2>&1 &
pids+=($!)
wait_file "$root/proc/dns/config"
printf 'bench-oem\nbench-device\nbench-unit\n' > "$root/var/kestrin/credentials"
cp "$root/service/certs/ca.pem" "$root/etc/kestrin/cert/cacert.pem"
printf '7,Gambling\n12,Adult\n25,Malware\n' > "$root/etc/kestrin/security/dns_filter/id_name_table"
printf 'Server=localhost\nServer_port=%s\n' "$svc_port" > "$root/etc/kestrin/dns_filterd.conf"
printf 'Category=7,12,25\nCategory_risk=40\nAction=block\nBlacklist_profile=1\nFake_dns_response_ttl=300\n' \
  > "$root/tmp/dns_filter.conf"
"$BUILD_DIR/bin/dns_filterd" --root "$root" > "$root/daemon.out" 2>&1 &
pids+=($!)
wait_file "$root/tmp/dns_filterd_tool.sock"

# One dnsperf run: "qps avg_ms max_ms sent lost".
perf() {
  local port=$1 file=$2 out
  out=$(dnsperf -s 127.0.0.1 -p "$port" -d "$file" -l "$DURATION" -q "$OUTSTANDING" -t 5 2>&1)
  echo "$out" > "$root/last-dnsperf.txt"
  awk '
    /Queries sent:/ {sent=$3}
    /Queries lost:/ {lost=$3}
    /Queries per second:/ {qps=$4}
    /Average Latency/ {avg=$4*1000; gsub(/[(),]/, "", $8); max=$8*1000}
    END {printf "%.0f %.3f %.3f %d %d\n", qps, avg, max, sent, lost}' <<<"$out"
}

echo "== warm-up: every popular name once through the stack (fills the client's cache)"
dnsperf -s 127.0.0.1 -p "$km_port" -d "$root/q/warmup.dnsperf" -n 1 -q 20 -t 5 >/dev/null 2>&1 || true
sleep 1

printf '\n%-10s %-8s %10s %10s %10s %9s %6s\n' mix target qps 'avg ms' 'max ms' sent lost
declare -A qps
for mix in blacklist cache; do
  for target in dnsmasq stack; do
    port=$dm_port
    [ "$target" = stack ] && port=$km_port
    read -r q avg max sent lost < <(perf "$port" "$root/q/$mix.dnsperf")
    qps[$mix-$target]=$q
    printf '%-10s %-8s %10s %10s %10s %9s %6s\n' "$mix" "$target" "$q" "$avg" "$max" "$sent" "$lost"
  done
done
echo
for mix in blacklist cache; do
  awk -v m="$mix" -v s="${qps[$mix-stack]}" -v d="${qps[$mix-dnsmasq]}" \
    'BEGIN {printf "%s: the stack answers %.0f%% of dnsmasq'"'"'s rate\n", m, (d > 0 ? 100 * s / d : 0)}'
done
# What the stand-in counted (it prints its counts when it stops).
kill "${pids[2]}" 2>/dev/null || true
sleep 0.5
tail -n 1 "$root/kmod.log"
