#!/usr/bin/env bash
# The layer check itself: it passes a tree whose includes go down (the public
# qvcsdk.h is below every layer) and names every include that goes up and
# every file of no layer. Then it runs on the client's own sources.
# Usage: check_layers_test.sh PATH/TO/check-layers.py PATH/TO/qvcsdkmt/src
set -u
checker=${1:?usage: check_layers_test.sh CHECKER SRC}
src=${2:?usage: check_layers_test.sh CHECKER SRC}
fails=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree NAME FILE=CONTENT... : a fresh source tree under $tmp/NAME
tree() {
  local root=$tmp/$1
  shift
  local entry
  for entry in "$@"; do
    mkdir -p "$root/$(dirname "${entry%%=*}")"
    printf '%s\n' "${entry#*=}" >"$root/${entry%%=*}"
  done
  printf '%s' "$root"
}

# check NAME WANT_STATUS WANT_OUTPUT ROOT
check() {
  local name=$1 want_status=$2 want=$3 root=$4 got status
  got=$(python3 "$checker" "$root" 2>&1)
  status=$?
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    printf 'FAIL %s\n  want status %s, output:\n%s\n  got status %s, output:\n%s\n' \
      "$name" "$want_status" "$want" "$status" "$got"
    fails=$((fails + 1))
  fi
}

check down 0 '' "$(tree down 'qv_string.h=' 'qv_net.h=#include "qv_string.h"' \
  'qv_net.cpp=#include "qv_net.h"
#include "qv_string.h"
#include "qvcsdk.h"
#include <vector>' 'qvcsdk.cpp=#include "qv_net.h"')"
check up 1 $'qv_proto.cpp (proto): includes qv_cache.h of the higher layer store\nqv_string.cpp (base): includes sub/qv_net.h of the higher layer net' \
  "$(tree up 'qv_string.cpp=#include "sub/qv_net.h"' 'sub/qv_net.h=' 'qv_cache.h=' 'qv_proto.cpp=  #  include "qv_cache.h"')"
check stray 1 $'stray.cpp: a module of no layer\nx/y.h: a module of no layer' "$(tree stray 'stray.cpp=' 'x/y.h=' 'qv_log.h=')"

check client 0 '' "$src"

[ "$fails" -eq 0 ] && echo "all layer checks passed"
exit $((fails > 0))
