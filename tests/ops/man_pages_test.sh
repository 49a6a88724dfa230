#!/usr/bin/env bash
# Every program has a manual page that renders without warnings, and every
# option its --help text names is in the page.
#
#   man_pages_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1
bin=$2
status=0
for page in dns_filterd.8 dns_filter_kmod.8 dns_filter_tool.1 qv_tool.1; do
  prog=${page%.*}
  file=$src/docs/man/$page
  [ -f "$file" ] || { echo "FAIL: no manual page for $prog"; status=1; continue; }
  warnings=$(groff -man -ww -z "$file" 2>&1)
  [ -z "$warnings" ] || { echo "FAIL: $page: $warnings"; status=1; }
  text=$(groff -man -Tascii -P-c -P-b -P-u "$file" 2>/dev/null)
  help=$(timeout 10 "$bin/$prog" --help)
  for opt in $(grep -oE -- '--[a-z0-9][a-z0-9-]*' <<<"$help" | sort -u); do
    grep -qF -- "$opt" <<<"$text" || { echo "FAIL: $page lacks $opt (in $prog --help)"; status=1; }
  done
done
exit $status
