#!/usr/bin/env bash
# The daemon at router scale, side by side with dnsmasq in the same run.
#
# Workload (bench/scale_bench.py gen): a black list of 100,000 plain entries
# and 1,000 "*." wildcard entries; 10,000 allowed names that the loopback
# classification service rates safe and that the client's cache holds after
# one warm-up pass; 100,000-query files "block", "allow" and "mix".
#
#   dnsperf -> dns_filter_kmod -> dns_filterd -> verdict -> fake answer, or
#              upstream dnsmasq (U) -> answer
#   dnsperf -> dnsmasq (R): the same block list from hosts files and
#              address=/suffix/ lines, every other name forwarded to U with
#              its cache off (cache-size=0), so on the allow and mix runs
#              both sides make the upstream hop.
#
# Printed per mix and target, medians of REPS runs: queries/s, lost, CPU
# microseconds per query of each process (utime+stime over the run divided
# by the queries completed), and the ratios to dnsmasq; then resident memory
# after loading the lists and after RELOADS reloads, and the time from exec
# to the first blocked answer and from SIGHUP to a newly added entry
# blocking.
#
#   bench/scale_bench.sh                    # 8 s runs, 3 repetitions
#   DURATION=10 REPS=5 bench/scale_bench.sh
#   BUILD_DIR=build-rel KEEP=1 bench/scale_bench.sh
#
# Loopback only; everything it starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-8}
REPS=${REPS:-3}
RELOADS=${RELOADS:-10}
BUILD_DIR=${BUILD_DIR:-build-rel}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target dns_filterd dns_filter_kmod >/dev/null

root=$(mktemp -d "${TMPDIR:-/tmp}/scale_bench.XXXXXX")
declare -A pid
cleanup() {
  for p in "${pid[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_file() { for _ in $(seq 400); do [ -e "$1" ] && return 0; sleep 0.05; done; echo "timed out waiting for $1" >&2; return 1; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
probe() { python3 bench/scale_bench.py first-answer "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
ticks_per_s=$(getconf CLK_TCK)

mkdir -p "$root"/{proc/dns,tmp,var/kestrin,var/log,etc/kestrin/cert,etc/kestrin/security/dns_filter,service,q}
q=$root/q
python3 bench/scale_bench.py gen "$q"
dm_user=()
[ "$(id -u)" = 0 ] && dm_user=(--user=root)

# The classification service: every name safe.
./scripts/make-test-certs.sh "$root/service/certs" >/dev/null
python3 tests/service/qv_test_service.py --port 0 --control-port 0 --exit-with-parent \
  --cert "$root/service/certs/server.pem" --key "$root/service/certs/server.key" \
  --data "$q/service.json" --ready-file "$root/service/ready.json" > "$root/service/service.log" 2>&1 &
pid[service]=$!
wait_file "$root/service/ready.json"
svc_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$root/service/ready.json")

# U: the upstream both sides forward to; it knows the allowed names.
up_port=$(free_port)
dnsmasq --no-daemon --port="$up_port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --addn-hosts="$q/allow.hosts" --local-ttl=300 "${dm_user[@]}" > "$root/upstream.log" 2>&1 &
pid[upstream]=$!

# R: dnsmasq doing the filter's work. Started first, timed like the daemon.
dm_port=$(free_port)
t0=$(date +%s%N)
dnsmasq --no-daemon --port="$dm_port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --addn-hosts="$q/block.hosts" --conf-file="$q/wild.conf" --server="127.0.0.1#$up_port" --cache-size=0 \
  --local-ttl=300 "${dm_user[@]}" > "$root/dnsmasq.log" 2>&1 &
pid[dnsmasq]=$!
start_dnsmasq=$(probe "$dm_port" d000007.blk-example.test 0.0.0.0 "$t0")
rss_dnsmasq=$(rss_kib "${pid[dnsmasq]}")

# The stand-in, then the daemon with the lists.
km_port=$(free_port)
"$BUILD_DIR/bin/dns_filter_kmod" --root "$root" --listen "127.0.0.1:$km_port" --upstream "127.0.0.1:$up_port" \
  > "$root/kmod.log" 2>&1 &
pid[kmod]=$!
wait_file "$root/proc/dns/config"
printf 'bench-oem\nbench-device\nbench-unit\n' > "$root/var/kestrin/credentials"
cp "$root/service/certs/ca.pem" "$root/etc/kestrin/cert/cacert.pem"
printf '7,Gambling\n12,Adult\n25,Malware\n' > "$root/etc/kestrin/security/dns_filter/id_name_table"
printf 'Server=localhost\nServer_port=%s\n' "$svc_port" > "$root/etc/kestrin/dns_filterd.conf"
cp "$q/blk_list.conf" "$root/tmp/dns_filter_blk_list.conf"
printf 'Category=7,12,25\nCategory_risk=40\nAction=block\nBlacklist_profile=1\nFake_dns_response_ttl=300\n' \
  > "$root/tmp/dns_filter.conf"
t0=$(date +%s%N)
"$BUILD_DIR/bin/dns_filterd" --root "$root" > "$root/daemon.out" 2>&1 &
pid[daemon]=$!
start_daemon=$(probe "$km_port" d000007.blk-example.test 0.0.0.0 "$t0")
sleep 1
rss_daemon_load=$(rss_kib "${pid[daemon]}")

# Reloads: each adds one entry and waits until it blocks.
reload_times() {
  local who=$1 port=$2 i t0
  for i in $(seq "$RELOADS"); do
    local name="n$who$i.new-example.test"
    if [ "$who" = dnsmasq ]; then
      echo "0.0.0.0 $name" >> "$q/block.hosts"
    else
      echo "$name" >> "$root/tmp/dns_filter_blk_list.conf"
    fi
    t0=$(date +%s%N)
    kill -HUP "${pid[$who]}"
    probe "$port" "$name" 0.0.0.0 "$t0"
  done | median
}
reload_dnsmasq=$(reload_times dnsmasq "$dm_port")
reload_daemon=$(reload_times daemon "$km_port")
sleep 1
rss_daemon_reloads=$(rss_kib "${pid[daemon]}")

echo "== warm-up: every allowed name once through the stack (fills the client's cache)"
dnsperf -s 127.0.0.1 -p "$km_port" -d "$q/warmup.dnsperf" -n 1 -q 50 -t 5 >/dev/null 2>&1 || true
sleep 1

# One dnsperf run against PORT with FILE; prints "qps completed lost".
run() {
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$1" -d "$2" -l "$DURATION" -c 10 -q 100 -t 5 2>&1)
  awk '/Queries completed:/ {c=$3} /Queries lost:/ {l=$3} /Queries per second:/ {qps=$4}
       END {printf "%.0f %d %d\n", qps, c, l}' <<<"$out"
}
# CPU microseconds per completed query of process $1 over the command after it.
declare -A res
measure() {
  local mix=$1 target=$2 port procs p qps done lost
  declare -A before
  if [ "$target" = dnsmasq ]; then port=$dm_port; procs="dnsmasq upstream"; else port=$km_port; procs="kmod daemon upstream"; fi
  for p in $procs; do before[$p]=$(cpu_ticks "${pid[$p]}"); done
  read -r qps done lost < <(run "$port" "$q/$mix.dnsperf")
  res[$mix,$target,qps]+="$qps "
  res[$mix,$target,lost]+="$lost "
  for p in $procs; do
    local t=$(( $(cpu_ticks "${pid[$p]}") - before[$p] ))
    res[$mix,$target,$p]+="$(awk -v t="$t" -v n="$done" -v hz="$ticks_per_s" 'BEGIN {printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0)}') "
  done
}
for rep in $(seq "$REPS"); do
  for mix in block allow mix; do
    # Alternate which side goes first, so drift on a shared machine evens out.
    if (( rep % 2 )); then measure "$mix" dnsmasq; measure "$mix" stack; else measure "$mix" stack; measure "$mix" dnsmasq; fi
  done
done
med() { tr ' ' '\n' <<<"${res[$1]:-}" | { grep . || true; } | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }

echo
printf '%-6s %-8s %9s %6s %11s %11s %11s\n' mix target 'q/s' lost 'filter µs' 'kmod µs' 'upstream µs'
for mix in block allow mix; do
  printf '%-6s %-8s %9s %6s %11s %11s %11s\n' "$mix" dnsmasq "$(med "$mix,dnsmasq,qps")" "$(med "$mix,dnsmasq,lost")" \
    "$(med "$mix,dnsmasq,dnsmasq")" - "$(med "$mix,dnsmasq,upstream")"
  printf '%-6s %-8s %9s %6s %11s %11s %11s\n' "$mix" stack "$(med "$mix,stack,qps")" "$(med "$mix,stack,lost")" \
    "$(med "$mix,stack,daemon")" "$(med "$mix,stack,kmod")" "$(med "$mix,stack,upstream")"
done
echo
echo "ratios to dnsmasq (medians of $REPS runs):"
for mix in block allow mix; do
  d_cpu=$(med "$mix,dnsmasq,dnsmasq")
  printf '  %-6s stack q/s %s×   daemon CPU/verdict %s×   kmod CPU/query %s×\n' "$mix" \
    "$(ratio "$(med "$mix,stack,qps")" "$(med "$mix,dnsmasq,qps")")" \
    "$(ratio "$(med "$mix,stack,daemon")" "$d_cpu")" "$(ratio "$(med "$mix,stack,kmod")" "$d_cpu")"
done
echo
printf 'resident memory after loading the lists: daemon %.1f MiB, dnsmasq %.1f MiB (%s×)\n' \
  "$(awk -v k="$rss_daemon_load" 'BEGIN {print k / 1024}')" "$(awk -v k="$rss_dnsmasq" 'BEGIN {print k / 1024}')" \
  "$(ratio "$rss_daemon_load" "$rss_dnsmasq")"
printf 'resident memory after %d reloads: daemon %.1f MiB (%s× its own after the first load)\n' "$RELOADS" \
  "$(awk -v k="$rss_daemon_reloads" 'BEGIN {print k / 1024}')" "$(ratio "$rss_daemon_reloads" "$rss_daemon_load")"
printf 'start (exec to the first blocked answer): daemon %s ms, dnsmasq %s ms (%s×)\n' \
  "$start_daemon" "$start_dnsmasq" "$(ratio "$start_daemon" "$start_dnsmasq")"
printf 'reload (SIGHUP to a new entry blocking, median of %d): daemon %s ms, dnsmasq %s ms (%s×)\n' "$RELOADS" \
  "$reload_daemon" "$reload_dnsmasq" "$(ratio "$reload_daemon" "$reload_dnsmasq")"
printf 'resident memory after the load runs: daemon %.1f MiB, dns_filter_kmod %.1f MiB, dnsmasq %.1f MiB\n' \
  "$(awk -v k="$(rss_kib "${pid[daemon]}")" 'BEGIN {print k / 1024}')" \
  "$(awk -v k="$(rss_kib "${pid[kmod]}")" 'BEGIN {print k / 1024}')" \
  "$(awk -v k="$(rss_kib "${pid[dnsmasq]}")" 'BEGIN {print k / 1024}')"
