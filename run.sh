#!/usr/bin/env bash
# Demo of dns_filterd filtering real DNS queries, in a scratch root: builds
# everything, starts the loopback classification service with demo data, the
# kernel-module stand-in dns_filter_kmod (a DNS forwarder on LISTEN) and the
# daemon, then asks a few names with dig and shows what came back.
#
#   ./run.sh                          stays up until Ctrl-C; dig away meanwhile
#   DEMO_ONCE=1 ./run.sh              asks the demo names and stops (also when
#                                     stdin is not a terminal)
#   LISTEN=127.0.0.1:5300 ./run.sh    where the stand-in listens (127.0.0.1:5353)
#   UPSTREAM=127.0.0.1:53 ./run.sh    the resolver that answers passed queries
#   KEEP=1 ./run.sh                   keep the scratch root
#
# Upstream: UPSTREAM when given, else the first nameserver of /etc/resolv.conf
# when it answers an A query for wikipedia.org, else (an offline machine) a
# local dnsmasq that answers the demo names with documentation addresses
# (192.0.2.x, 198.51.100.x).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build build --target dns_filterd dns_filter_tool qv_tool dns_filter_kmod

LISTEN=${LISTEN:-127.0.0.1:5353}
once=0
if [ "${DEMO_ONCE:-0}" = 1 ] || [ ! -t 0 ]; then once=1; fi
case "$LISTEN" in
  \[*\]:*) server=${LISTEN%]:*}; server=${server#[}; port=${LISTEN##*]:} ;;
  *:*) server=${LISTEN%:*}; port=${LISTEN##*:} ;;
  *) echo "LISTEN is ADDR:PORT, not $LISTEN" >&2; exit 2 ;;
esac

root=$(mktemp -d "${TMPDIR:-/tmp}/dns_filterd-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "scratch root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
wait_for() { for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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
wait_for "$root/service/ready.json"
svc_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$root/service/ready.json")
echo "== classification service on localhost:$svc_port"

# What the device supplies: credentials, the CA, the category names, the
# daemon's settings; what the management layer writes: configuration and lists.
printf 'demo-oem\ndemo-device\ndemo-unit\n' > "$root/var/kestrin/credentials"
cp "$root/service/certs/ca.pem" "$root/etc/kestrin/cert/cacert.pem"
printf '3,News\n7,Gambling\n12,Adult\n25,Malware\n33,Shopping\n41,Search\n52,Social\n60,Video\n' \
  > "$root/etc/kestrin/security/dns_filter/id_name_table"
printf 'Server=localhost\nServer_port=%s\n' "$svc_port" > "$root/etc/kestrin/dns_filterd.conf"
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

# The upstream resolver.
if [ -n "${UPSTREAM:-}" ]; then
  upstream=$UPSTREAM
  echo "== upstream: $upstream (UPSTREAM)"
else
  ns=$(awk '$1 == "nameserver" {print $2; exit}' /etc/resolv.conf 2>/dev/null || true)
  if [ -n "$ns" ] && dig @"$ns" wikipedia.org A +short +time=2 +tries=1 2>/dev/null | grep -Eq '^[0-9.]+$'; then
    case "$ns" in *:*) upstream="[$ns]:53" ;; *) upstream="$ns:53" ;; esac
    echo "== upstream: $upstream (from /etc/resolv.conf)"
  else
    dm_port=$(free_port)
    dm_user=()
    [ "$(id -u)" = 0 ] && dm_user=(--user=root)
    dnsmasq --no-daemon --conf-file=/dev/null --port="$dm_port" --listen-address=127.0.0.1 --bind-interfaces \
      --no-resolv --no-hosts --local-ttl=60 "${dm_user[@]}" \
      --address=/www.google.com/192.0.2.10 --address=/www.youtube.com/192.0.2.11 \
      --address=/wikipedia.org/192.0.2.12 --address=/trusted.example/192.0.2.13 \
      --address=/unknown-site.example/192.0.2.14 \
      --address=/casino-royale.example/198.51.100.7 --address=/malware-drop.example/198.51.100.25 \
      --address=/tracker.example/198.51.100.66 --address=/ads.example/198.51.100.67 \
      > "$root/upstream-dnsmasq.log" 2>&1 &
    pids+=($!)
    upstream="127.0.0.1:$dm_port"
    echo "== upstream: $upstream, a local dnsmasq with demo answers (${ns:-no resolver} gave no address for wikipedia.org)"
  fi
fi

# The stand-in first: it makes the channel FIFOs that the daemon opens.
build/bin/dns_filter_kmod --root "$root" --listen "$LISTEN" --upstream "$upstream" > "$root/kmod.log" 2>&1 &
pids+=($!)
if ! wait_for "$root/proc/dns/config" || ! kill -0 "${pids[-1]}" 2>/dev/null; then
  cat "$root/kmod.log" >&2
  exit 1
fi
sleep 0.2
if ! kill -0 "${pids[-1]}" 2>/dev/null; then
  cat "$root/kmod.log" >&2
  exit 1
fi
echo "== dns_filter_kmod listening on $LISTEN (pid ${pids[-1]}, log $root/kmod.log)"
build/bin/dns_filterd --root "$root" &
pids+=($!)
wait_for "$root/tmp/dns_filterd_tool.sock"
echo "== dns_filterd running (pid ${pids[-1]}, debug file $root/tmp/dns_filter.log)"

ask() {
  echo "\$ dig @$server -p $port $*"
  local out status
  out=$(dig @"$server" -p "$port" "$@" +time=3 +tries=1 +noall +comments +answer 2>&1 || true)
  status=$(sed -n 's/.*status: \([A-Z]*\),.*/\1/p' <<<"$out")
  echo "   status ${status:-(no answer)}"
  grep -v '^;' <<<"$out" | grep . | sed 's/^/   /' || true
}
tool="build/bin/dns_filter_tool --root $root"

echo
echo "== blocked by category (Gambling, Malware): the fake answer, TTL 300"
ask casino-royale.example
ask malware-drop.example AAAA
echo
echo "== allowed: the upstream's answer"
ask www.google.com
ask unknown-site.example
echo
echo "== black-listed (tracker.example, *.ads.example)"
ask tracker.example
ask pixel.ads.example
echo
echo "== white-listed (wikipedia.org, *.trusted.example)"
ask wikipedia.org
ask shop.trusted.example
echo
echo "== let this client (MAC 00:00:00:00:00:00 on loopback) visit a blocked name"
echo "\$ dns_filter_tool --root \$ROOT proceed 00:00:00:00:00:00 casino-royale.example"
$tool proceed 00:00:00:00:00:00 casino-royale.example | sed 's/^/   /' || true
ask casino-royale.example
echo
echo "== statistics (dns_filter_tool statistic selected)"
$tool statistic selected | sed 's/^/   /' || true
echo
echo "== blocked queries logged by the stand-in ($root/var/log/dns_filter_kmod.log)"
sed 's/^/   /' "$root/var/log/dns_filter_kmod.log" 2>/dev/null || true
echo
echo "== the daemon's debug file (last 8 lines)"
tail -n 8 "$root/tmp/dns_filter.log" | sed 's/^/   /'

if [ "$once" = 1 ]; then
  echo
  echo "== done (DEMO_ONCE or no terminal): stopping"
  exit 0
fi
cat <<EOF

== running until Ctrl-C. In another terminal:
   dig @$server -p $port casino-royale.example      # blocked: 0.0.0.0
   dig @$server -p $port www.google.com             # allowed: the upstream's answer
   dig @$server -p $port tracker.example            # black list
   dig @$server -p $port shop.trusted.example       # white list
   dig @$server -p $port +tcp phish-login.example   # over TCP
   ROOT=$root
   build/bin/dns_filter_tool --root \$ROOT statistic all
   build/bin/dns_filter_tool --root \$ROOT proceed 00:00:00:00:00:00 malware-drop.example
   build/bin/dns_filter_tool --root \$ROOT dbg-lvl info   # per-query lines in \$ROOT/kmod.log
   build/bin/dns_filter_tool --root \$ROOT cloud-db-status
EOF
# In the background, so that a signal ends the wait at once.
while true; do sleep 3600 & wait $!; done
