#!/usr/bin/env bash
# Demo of dns_filterd on its embedded defaults, in a scratch root: builds
# everything, starts the loopback classification service with demo data and
# the daemon, plays a few DNS queries through the kernel channel, and shows
# the verdicts, the statistics and the debug log. Everything is stopped and
# removed at the end (KEEP=1 keeps the scratch root).
set -euo pipefail
cd "$(dirname "$0")"
here=$PWD

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build build --target dns_filterd dns_filter_tool qv_tool

root=$(mktemp -d "${TMPDIR:-/tmp}/dns_filterd-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT INT TERM

echo "== scratch root: $root"
mkdir -p "$root"/{proc/dns,tmp,var/kestrin,var/log,etc/kestrin/cert,etc/kestrin/security/dns_filter,service}

# The service: a throw-away CA and server certificate, and answers for the
# 500 most popular domains plus a few bad ones.
./scripts/make-test-certs.sh "$root/service/certs"
python3 scripts/demo_service_data.py demo/top-sites-500.txt > "$root/service/data.json"
python3 tests/service/qv_test_service.py --port 0 --control-port 0 \
  --cert "$root/service/certs/server.pem" --key "$root/service/certs/server.key" \
  --data "$root/service/data.json" --ready-file "$root/service/ready.json" \
  > "$root/service/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$root/service/ready.json" ] && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$root/service/ready.json")
echo "== classification service on localhost:$port"

# What the device supplies: credentials, the CA, the category names, the
# daemon's settings; what the management layer writes: configuration and lists.
printf 'demo-oem\ndemo-device\ndemo-unit\n' > "$root/var/kestrin/credentials"
cp "$root/service/certs/ca.pem" "$root/etc/kestrin/cert/cacert.pem"
printf '3,News\n7,Gambling\n12,Adult\n25,Malware\n33,Shopping\n41,Search\n52,Social\n60,Video\n' \
  > "$root/etc/kestrin/security/dns_filter/id_name_table"
printf 'Server=localhost\nServer_port=%s\n' "$port" > "$root/etc/kestrin/dns_filterd.conf"
cat > "$root/tmp/dns_filter.conf" <<CONF
Category=7,12,25
Category_risk=40
Action=block
Whitelist_profile=1
Blacklist_profile=1
Fake_dns_response_ttl=300
Logging=yes
Proceed=yes
Flush_proceed_time=3:30
CONF
printf 'wikipedia.org\n*.trusted.example\n' > "$root/tmp/dns_filter_wht_list.conf"
printf 'tracker.example\n*.ads.example\n' > "$root/tmp/dns_filter_blk_list.conf"

# No kernel module here: the channel files are FIFOs that this script plays.
for ch in dns_req dns_resp config; do mkfifo -m 600 "$root/proc/dns/$ch"; done
build/bin/dns_filterd --root "$root" &
pids+=($!)
for _ in $(seq 100); do [ -S "$root/tmp/dns_filterd_tool.sock" ] && break; sleep 0.1; done
echo "== dns_filterd running (pid ${pids[1]})"

echo
echo "== queries and verdicts"
python3 scripts/play_queries.py "$root" www.google.com wikipedia.org casino-royale.example \
  malware-drop.example www.youtube.com tracker.example pixel.ads.example shop.trusted.example \
  unknown-site.example www.google.com
echo
echo "== statistics (dns_filter_tool statistic selected)"
build/bin/dns_filter_tool --root "$root" statistic selected
build/bin/dns_filter_tool --root "$root" cloud-db-status
echo
echo "== debug log (last 25 lines of $root/tmp/dns_filter.log)"
tail -n 25 "$root/tmp/dns_filter.log"
echo
echo "== event log ($root/var/log/keslog.log)"
cat "$root/var/log/keslog.log" 2>/dev/null || true
