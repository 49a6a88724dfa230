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

# Database files: built from a list, dumped through the iterator, answered
# from the loaded file.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv_tool_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
list=$'# a test list\nexample.com/a 7:60,12:30 score=80\n  whole.example.com 9:90 score=70 onecat\n\nexample.org 3:30 4:40\r'
db="$tmp/db_5.2.dat"
if printf '%s\n' "$list" | "$tool" db-build --version 5.2 --date 20240101 "$db"; then :; else
  echo "FAIL db-build"; fails=$((fails + 1))
fi
key() { "$tool" key "$1"; }
records=$(printf '%s\n' "$(key example.com/a) 80 0 7:60 12:30" "$(key whole.example.com) 70 1 9:90" \
  "$(key example.org) 0 0 3:30 4:40" | sort)
check db-dump 0 "type=url version=5.2 date=20240101 count=3 file_version=5.2"$'\n'"$records" -- db-dump "$db"
check db-lookup 1 $'http://www.example.com/a?x example.com/a DB 80 0 7:60 12:30
whole.example.com/any whole.example.com DB 70 1 9:90
nothing.example.net nothing.example.net FAILED 0 0
example.com/a/b example.com/a/b FAILED 0 0' -- \
  db-lookup "$db" 'http://www.example.com/a?x' whole.example.com/any nothing.example.net example.com/a/b
check db-lookup-dss 0 'example.org/path example.org DB 0 0 3:30 4:40' -- db-lookup --mode dss "$db" example.org/path

# A cut file: the records before the cut, status 1, and the file stays.
head -c $(( $(wc -c < "$db") - 1 )) "$db" > "$tmp/cut_5.2.dat"
check db-dump-cut 1 "type=url version=5.2 date=20240101 count=3 file_version=5.2"$'\n'"$(printf '%s\n' "$records" | head -2)" -- \
  db-dump "$tmp/cut_5.2.dat"
check db-lookup-cut 1 '' -- db-lookup "$tmp/cut_5.2.dat" example.com/a
[ -f "$tmp/cut_5.2.dat" ] || { echo "FAIL a tool deleted the file it inspected"; fails=$((fails + 1)); }

# Bad lists write nothing.
for bad in 'x.example.com 84:10' 'x.example.com 0:10' 'x.example.com 1:256' 'x.example.com 1:1,2:2,3:3,4:4,5:5,6:6' \
  'x.example.com score=300' 'x.example.com onecats' $'dup.example.com 1:1\ndup.example.com 2:2'; do
  if printf '%s\n' "$bad" | "$tool" db-build "$tmp/bad.dat" 2>/dev/null || [ -e "$tmp/bad.dat" ]; then
    echo "FAIL db-build accepted: $bad"; fails=$((fails + 1))
  fi
done
check db-build-usage 2 '' -- db-build
check db-build-usage-token 2 '' -- db-build --version 'a b' "$tmp/x.dat"
check db-dump-usage 2 '' -- db-dump
check db-lookup-usage 2 '' -- db-lookup "$db"
check lookup-dbpath-usage 2 '' -- lookup --server s --oem o --device d --uid u --enable-db example.com

if "$tool" --help | grep -q 'tld-plus-one'; then :; else
  echo "FAIL --help"; fails=$((fails + 1))
fi

[ "$fails" -eq 0 ] && echo "qv_tool: all checks passed"
exit $(( fails > 0 ))
