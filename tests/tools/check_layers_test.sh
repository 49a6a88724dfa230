#!/usr/bin/env bash
# The layer check itself: it passes a tree whose includes go down (the public
# qvcsdk.h is below every layer) and names every include that goes up, every
# file outside a layer folder and every client header included without its
# folder. Then it runs on the client's own sources.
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

check down 0 '' "$(tree down 'base/qv_string.h=' 'net/qv_net.h=#include "base/qv_string.h"' \
  'net/qv_net.cpp=#include "net/qv_net.h"
#include "base/qv_string.h"
#include "qvcsdk.h"
#include <vector>' 'engine/qv_api.cpp=#include "net/qv_net.h"')"
check up 1 $'base/qv_string.cpp (base): includes net/qv_net.h of the higher layer net\nproto/qv_proto.cpp (proto): includes store/qv_cache.h of the higher layer store' \
  "$(tree up 'base/qv_string.cpp=#include "net/qv_net.h"' 'net/qv_net.h=' 'store/qv_cache.h=' \
    'proto/qv_proto.cpp=  #  include "store/qv_cache.h"')"
check stray 1 $'stray.cpp: in no layer folder\nx/y.h: in no layer folder' \
  "$(tree stray 'stray.cpp=' 'x/y.h=' 'base/qv_log.h=')"
check unqualified 1 $'store/qv_db.cpp: include qv_cache.h as store/qv_cache.h\nstore/qv_db.cpp: include ../base/qv_log.h as base/qv_log.h' \
  "$(tree unqualified 'store/qv_db.cpp=#include "qv_cache.h"
#include "../base/qv_log.h"' 'store/qv_cache.h=' 'base/qv_log.h=')"

check client 0 '' "$src"

[ "$fails" -eq 0 ] && echo "all layer checks passed"
exit $((fails > 0))
