#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR, then what an integrator does with
# the result: checks the layout, the shared library's name and exports, and
# builds and runs a small C program against the installed header and library
# through pkg-config (shared) and find_package (shared and static). A fully
# static build (QVCSDK_BUILD_SHARED=OFF, the musl toolchain) installs no
# shared library: there the program is linked statically through
# find_package's static target, with the build's toolchain.
#
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail

build=$1
src=$2
cc=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dnsf-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
dest=$scratch/dest
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; fail "cmake --install"; }

# The prefix the build was configured with, and the folders under it.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
root=$dest$prefix
[ -d "$root" ] || fail "nothing installed under $root"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
shared=$(cache_value QVCSDK_BUILD_SHARED)
case "$shared" in OFF | FALSE | NO | 0 | off | false | no) shared=no ;; *) shared=yes ;; esac
toolchain=$(cache_value CMAKE_TOOLCHAIN_FILE)
zig_target=$(cache_value ZIG_TARGET)

# ---- layout -------------------------------------------------------------------
for f in sbin/dns_filterd sbin/dns_filter_kmod bin/dns_filter_tool bin/qv_tool; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
for f in include/qvcsdk.h include/qv_alloc.h "$libdir/libqvcsdk.a" "$libdir/pkgconfig/qvcsdk.pc" \
         "$libdir/cmake/qvcsdk/qvcsdkConfig.cmake" "$libdir/cmake/qvcsdk/qvcsdkConfigVersion.cmake" \
         share/doc/dns_filterd/examples/dns_filter.conf share/doc/dns_filterd/examples/dns_filterd.conf \
         share/doc/dns_filterd/examples/dns_filter_wht_list.conf share/doc/dns_filterd/examples/dns_filter_blk_list.conf \
         share/doc/dns_filterd/examples/id_name_table share/doc/dns_filterd/examples/dns_filterd.default \
         share/doc/dns_filterd/dns_filter_kmod-state.md \
         lib/systemd/system/dns_filterd.service lib/systemd/system/dns_filter_kmod.service \
         share/man/man8/dns_filterd.8 share/man/man8/dns_filter_kmod.8 \
         share/man/man1/dns_filter_tool.1 share/man/man1/qv_tool.1; do
  [ -f "$root/$f" ] || fail "$f missing"
done
# The installed units start the installed programs.
grep -qx "ExecStart=$prefix/sbin/dns_filterd --root \${DNSF_ROOT} \$DNSF_OPTS" "$root/lib/systemd/system/dns_filterd.service" ||
  fail "dns_filterd.service does not start $prefix/sbin/dns_filterd"
grep -qx "ExecReload=$prefix/sbin/dns_filterd --check --root \${DNSF_ROOT}" "$root/lib/systemd/system/dns_filterd.service" ||
  fail "dns_filterd.service does not check with $prefix/sbin/dns_filterd before a reload"

# ---- the shared library: SONAME from the version, the C interface only ----------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
so=$root/$libdir/libqvcsdk.so
if [ "$shared" = no ]; then
  [ ! -e "$so" ] && [ ! -e "$so.$version" ] || fail "a static build installed $so"
  [ ! -e "$root/$libdir/cmake/qvcsdk/qvcsdkTargets.cmake" ] || fail "a static build exports the shared target"
else
  [ -f "$so.$version" ] || fail "libqvcsdk.so.$version missing"
  [ "$(readlink "$so")" = "libqvcsdk.so.$major" ] || fail "libqvcsdk.so does not point to libqvcsdk.so.$major"
  soname=$(objdump -p "$so.$version" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "libqvcsdk.so.$major" ] || fail "SONAME is '$soname', not libqvcsdk.so.$major"
  exports=$(nm -D --defined-only "$so.$version" | awk '{print $3}' | sort | tr '\n' ' ')
  want="qv_cache_db_lookup qv_calloc qv_dss_lookup_direct qv_free qv_init_request qv_initialize qv_lookup \
qv_lookup_direct qv_malloc qv_queue_empty qv_realloc qv_rep_lookup_direct qv_shutdown "
  [ "$exports" = "$want" ] || fail "exported symbols: $exports"
fi

# ---- a C program against the installed files --------------------------------------
mkdir -p "$scratch/app"
cat >"$scratch/app/app.c" <<'C'
#include <qvcsdk.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(qv_url_data) == 12, "answer record");
_Static_assert(QV_URL_LEN == 1024 && QV_MODE_DSS == 1, "constants");

int main(void) {
  qv_init_params params;
  memset(&params, 0, sizeof params);
  params.lookup_mode = QV_MODE_REP;
  strcpy(params.cert, "/nonexistent/ca.pem");  /* a CA file that cannot be loaded */
  if (qv_initialize(&params) != -1) {
    fprintf(stderr, "qv_initialize accepted a bad parameter record\n");
    return 1;
  }
  qv_url_request* req = qv_malloc(sizeof *req);
  if (req == NULL) return 1;
  int rc = qv_init_request(req, "HTTP://WWW.Example.COM/Path/Page.html?q=1#top", 7);
  printf("%d %s %u\n", rc, req->lcp, req->serial);
  qv_free(req);
  return 0;
}
C
expect="0 example.com/Path/Page.html 7"
# A sanitizer build's library needs the program built the same way (its
# runtime must come first).
san=$(sed -n 's/^SANITIZE:STRING=//p' "$build/CMakeCache.txt")
san_flags=${san:+-fsanitize=$san}
run_app() {  # program, how it was built
  local out
  out=$(LD_LIBRARY_PATH=$root/$libdir timeout 20 "$1" 2>"$scratch/app.err") || { cat "$scratch/app.err" >&2; fail "$2: the program failed"; }
  [ "$out" = "$expect" ] || fail "$2: printed '$out', not '$expect'"
  # A shared build must load the installed library, not the build tree's.
  case "$2" in *static*) ;; *)
    local libs
    libs=$(LD_LIBRARY_PATH=$root/$libdir ldd "$1")
    grep -qF "libqvcsdk.so.$major => $root/$libdir/" <<<"$libs" || fail "$2: not linked to the installed library" ;;
  esac
}

# pkg-config: the sysroot prefix maps the .pc file's paths into DESTDIR.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
if [ "$shared" = yes ]; then
  flags=$(pkg-config --cflags --libs qvcsdk) || fail "pkg-config does not know qvcsdk"
  # shellcheck disable=SC2086 # word splitting of the flags is meant
  "$cc" -std=c11 -Wall -Wextra -Werror -pedantic $san_flags "$scratch/app/app.c" $flags -o "$scratch/app/app-pc" ||
    fail "building with pkg-config"
  run_app "$scratch/app/app-pc" "pkg-config"
else
  # The static link needs OpenSSL's and cJSON's .pc files, which lie outside
  # DESTDIR where a sysroot cannot map them: only the package is checked here,
  # the static link through find_package below.
  pkg-config --exists qvcsdk || fail "pkg-config does not know qvcsdk"
fi
unset PKG_CONFIG_SYSROOT_DIR

# find_package: the shared and the static target.
cat >"$scratch/app/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
# The static library is C++ inside: its link needs the C++ driver.
project(app C CXX)
find_package(qvcsdk 0.1 REQUIRED)
if(TARGET qvcsdk::qvcsdk)
  add_executable(app-shared app.c)
  target_link_libraries(app-shared PRIVATE qvcsdk::qvcsdk)
endif()
add_executable(app-static app.c)
target_link_libraries(app-static PRIVATE qvcsdk::qvcsdk_static)
CM
if [ -n "$toolchain" ]; then
  # The build's toolchain brings its compilers, flags and static libraries;
  # it confines searches to its own folders, so the package is named directly.
  cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZIG_TARGET="$zig_target" -Dqvcsdk_DIR="$root/$libdir/cmake/qvcsdk")
else
  cmake_args=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$root")
fi
# Flags only when there are some: empty ones would replace the toolchain's.
[ -z "$san_flags" ] || cmake_args+=(-DCMAKE_C_FLAGS="$san_flags" -DCMAKE_CXX_FLAGS="$san_flags")
cmake -S "$scratch/app" -B "$scratch/app/build" -G Ninja "${cmake_args[@]}" >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log" >&2; fail "find_package(qvcsdk)"; }
cmake --build "$scratch/app/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "building with find_package"; }
[ "$shared" = no ] || run_app "$scratch/app/build/app-shared" "find_package shared"
run_app "$scratch/app/build/app-static" "find_package static"
symbols=$(nm "$scratch/app/build/app-static")
grep -q ' T qv_initialize$' <<<"$symbols" || fail "the static program does not hold the library"

echo "installed under $prefix: layout, library and both build paths check out"
