#!/usr/bin/env bash
# The systemd units: `systemd-analyze verify` accepts them (with the programs
# they start and the manual pages they name), the daemon is ordered after the
# stand-in, and the settings the services rely on are there. Exit 77 (skipped)
# without systemd-analyze.
#
#   systemd_units_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1
bin=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dnsf-units.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The checked-in units name /usr/sbin; here they start the build's programs,
# and their man: links resolve in the source tree's pages.
mkdir -p "$scratch/units" "$scratch/man/man1" "$scratch/man/man8"
for unit in dns_filterd.service dns_filter_kmod.service; do
  sed "s|/usr/sbin/|$bin/|g" "$src/packaging/systemd/$unit" >"$scratch/units/$unit"
done
cp "$src"/docs/man/*.8 "$scratch/man/man8/"
cp "$src"/docs/man/*.1 "$scratch/man/man1/"

out=$(cd "$scratch/units" && MANPATH=$scratch/man SYSTEMD_LOG_LEVEL=notice \
  systemd-analyze verify ./dns_filterd.service ./dns_filter_kmod.service 2>&1) || fail "verify: $out"
# verify also reports unknown or misspelt settings, without failing on them.
ours=$(grep -E 'dns_filter(d|_kmod)\.service' <<<"$out" || true)
[ -z "$ours" ] || fail "verify: $ours"

# What the services rely on. The last assignment of a key is the one that
# counts.
prop() {  # unit key
  sed -n "s/^$2=//p" "$scratch/units/$1" | tail -1
}
[ "$(prop dns_filterd.service Type)" = simple ] || fail "dns_filterd: Type is not simple"
# A reload checks the files first, and signals only when the check passed.
reloads=$(sed -n 's/^ExecReload=//p' "$scratch/units/dns_filterd.service")
[ "$reloads" = "$bin/dns_filterd --check --root \${DNSF_ROOT}
/bin/kill -HUP \$MAINPID" ] || fail "dns_filterd: ExecReload is not the check, then the signal: $reloads"
# The daemon ends with status 0 when its start-up fails: only "always" restarts it.
[ "$(prop dns_filterd.service Restart)" = always ] || fail "dns_filterd: Restart"
[ "$(prop dns_filter_kmod.service Restart)" = on-failure ] || fail "dns_filter_kmod: Restart"
grep -qE '^After=.*dns_filter_kmod\.service' "$scratch/units/dns_filterd.service" || fail "dns_filterd not after the stand-in"
grep -qE '^Before=.*dns_filterd\.service' "$scratch/units/dns_filter_kmod.service" || fail "stand-in not before dns_filterd"
# The daemon talks to the management layer and dns_filter_tool through /tmp.
! grep -qE '^PrivateTmp=(yes|true|1)' "$scratch/units/dns_filterd.service" || fail "dns_filterd must share /tmp"
echo "units verified"
