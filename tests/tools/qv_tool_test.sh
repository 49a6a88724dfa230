#!/usr/bin/env bash
# qv_tool's offline subcommands: output lines and exit statuses.
# Usage: qv_tool_test.sh PATH/TO/qv_tool
set -u
tool=${1:?usage: qv_tool_test.sh QV_TOOL}
fails=0

# check NAME WANT_STATUS WANT_OUTPUT -- ARGS...  (trailing empty lines are not compared)
check() {
  local name=$1 want_status=$2 want=$3
  shift 4
  local got status
  got=$("$tool" "$@" 2>/dev/null)
  status=$?
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    printf 'FAIL %s\n  want status %s, output:\n%s\n  got status %s, output:\n%s\n' \
      "$name" "$want_status" "$want" "$status" "$got"
    fails=$((fails + 1))
  fi
}

check normalize 0 $'example.com/Some/Path\nfiles.example.com/pub' -- \
  normalize 'HTTP://User@WWW.Example.COM:8080/Some/Path/?q=1#frag' 'ftp://files.example.com/pub/'
check normalize-invalid 1 $'example.com\n(invalid)' -- normalize www.example.com 'host:abc/'
check host 0 'shop.example.com' -- host 'http://Shop.Example.com/a/b?x'
check valid 1 $'example.com/a\n(invalid)\nexample.com' -- \
  valid 'http://www.example.com/a?b=1' 'example.com:8080' 'example.com:8080/'
check candidates 0 $'example.com/A/B\nexample.com/A\nexample.com\nexample.com' -- candidates example.com/A/B
check candidates-limit 0 $'a.b.c.d.example.co.uk\nd.example.co.uk\nexample.co.uk' -- \
  candidates --limit 0 a.b.c.d.example.co.uk/x/y/z.html
check candidates-none 0 '' -- candidates localhost
check tld-plus-one 0 $'example.co.uk\n(none)\nco.uk' -- tld-plus-one a.b.c.example.co.uk com co.uk
check is-tld 0 $'1\n0\n1' -- is-tld com example.com example.bd
check key 0 '900150983cd24fb0 d6963f7d28e17f72' -- key abc
check usage-none 2 '' -- 
check usage-unknown 2 '' -- frobnicate x
check usage-noarg 2 '' -- normalize
check usage-limit 2 '' -- candidates --limit x example.com
check lookup-usage 2 '' -- lookup example.com

if "$tool" --help | grep -q 'tld-plus-one'; then :; else
  echo "FAIL --help"; fails=$((fails + 1))
fi

[ "$fails" -eq 0 ] && echo "qv_tool: all checks passed"
exit $(( fails > 0 ))
