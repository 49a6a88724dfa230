#!/usr/bin/env bash
# The OpenWrt init script: `sh -n`, then sourced by sh against a stub of
# procd's shell functions that records each call, and what start_service,
# reload_service and service_triggers ask of procd compared with what the
# service needs.
#
#   openwrt_init_test.sh SOURCE_DIR
set -euo pipefail
src=$1
init=$src/packaging/openwrt/dns-filterd/files/dns-filterd.init
makefile=$src/packaging/openwrt/dns-filterd/Makefile
fail() { echo "FAIL: $*" >&2; exit 1; }

sh -n "$init" || fail "sh -n"
[ "$(head -1 "$init")" = '#!/bin/sh /etc/rc.common' ] || fail "not an rc.common script"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dnsf-openwrt.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# procd.sh's functions, as stubs that write one line per call: the function
# name and its arguments, separated by '|'.
cat >"$scratch/stub.sh" <<'STUB'
record() { local IFS='|'; printf '%s\n' "$*" >>"$CALLS"; }
procd_open_instance() { record procd_open_instance "$@"; }
procd_close_instance() { record procd_close_instance "$@"; }
procd_set_param() { record procd_set_param "$@"; }
procd_append_param() { record procd_append_param "$@"; }
procd_send_signal() { record procd_send_signal "$@"; }
procd_add_reload_trigger() { record procd_add_reload_trigger "$@"; }
procd_open_trigger() { record procd_open_trigger "$@"; }
procd_close_trigger() { record procd_close_trigger "$@"; }
STUB
run() {  # function: its calls, in $scratch/<function>
  CALLS=$scratch/$1 sh -c ". '$scratch/stub.sh'; . '$init'; echo USE_PROCD=\$USE_PROCD >>\"\$CALLS\"; $1" ||
    fail "$1 failed"
  cat "$scratch/$1"
}

start=$(run start_service)
expect_line() {  # text line what
  grep -qxF -- "$2" <<<"$1" || fail "$3: no '$2' in:
$1"
}
expect_line "$start" "USE_PROCD=1" "USE_PROCD"
expect_line "$start" "procd_open_instance" "start_service"
expect_line "$start" "procd_set_param|command|/usr/sbin/dns_filterd" "command"
expect_line "$start" "procd_set_param|respawn|3600|5|5" "respawn"
expect_line "$start" "procd_close_instance" "start_service"
# The instance is opened before and closed after every parameter.
[ "$(sed -n 2p <<<"$start")" = procd_open_instance ] && [ "$(tail -1 <<<"$start")" = procd_close_instance ] ||
  fail "parameters outside the instance: $start"

# reload_service checks the files with the daemon first: a fake daemon
# records its arguments and passes or fails the check.
cat >"$scratch/fake-daemon" <<'FAKE'
#!/bin/sh
{ IFS='|'; printf 'dns_filterd|%s\n' "$*"; } >>"$CALLS"
exit "$FAKE_STATUS"
FAKE
chmod +x "$scratch/fake-daemon"
reload_with() {  # check status: the calls of reload_service, and its status last
  CALLS=$scratch/reload.$1 FAKE_STATUS=$1 sh -c ". '$scratch/stub.sh'; . '$init'; PROG='$scratch/fake-daemon'
    reload_service; echo status=\$? >>\"\$CALLS\""
  cat "$scratch/reload.$1"
}
reload=$(reload_with 0)
[ "$reload" = "dns_filterd|--check
procd_send_signal|dns-filterd|*|HUP
status=0" ] || fail "reload with good files: $reload"
reload=$(reload_with 1)
[ "$reload" = "dns_filterd|--check
status=1" ] || fail "reload with broken files must not signal: $reload"

triggers=$(run service_triggers)
expect_line "$triggers" "procd_add_reload_trigger|dns-filterd" "configuration trigger"

# The package builds with cmake.mk and depends on the libraries it links.
grep -q 'include $(INCLUDE_DIR)/cmake.mk' "$makefile" || fail "Makefile does not use cmake.mk"
grep -qE '^ *DEPENDS:=.*\+libopenssl' "$makefile" || fail "no libopenssl dependency"
grep -qE '^ *DEPENDS:=.*\+cjson' "$makefile" || fail "no cjson dependency"
grep -q 'files/dns-filterd.init $(1)/etc/init.d/dns-filterd' "$makefile" || fail "the init script is not installed"
echo "init script and package checked"
