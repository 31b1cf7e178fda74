#!/usr/bin/env bash
# Builds velmora with AddressSanitizer and UndefinedBehaviorSanitizer (g++)
# and runs the whole test suite against that build. Fails on any sanitizer
# report.
#
#   tools/sanitize.sh          (or: make sanitize)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

work=${SANITIZE_DIR:-$here/out/sanitize}
rm -rf "$work"
mkdir -p "$work/lib"

libasan=$(g++ -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "libasan.so not found for g++" >&2
  exit 1
fi

# Keep R's own -std=gnu++NN in CXX and add the sanitizers; the shared
# library is linked through CXX as well.
flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
{
  for var in CXX CXX11 CXX14 CXX17; do
    base=$(R CMD config "$var" 2>/dev/null || true)
    [ -n "$base" ] && echo "$var = $base $flags"
  done
  # Line tables (-g1) are enough for the reports' stack traces.
  for var in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
    echo "$var = -g1 -O1 -Wall"
  done
} > "$work/Makevars"

echo "== building with sanitizers"
MAKEFLAGS=-j$(nproc 2>/dev/null || echo 2) \
  R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-multiarch \
  --no-test-load --library="$work/lib" . > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
linked=$(ldd "$work/lib/velmora/libs/velmora.so")
if ! grep -q libasan <<<"$linked"; then
  echo "the library is not instrumented: the sanitizer flags did not reach g++" >&2
  exit 1
fi
# Leave no instrumented objects behind for the next ordinary build.
rm -f src/*.o src/*.so

echo "== running the tests under ASan/UBSan"
status=0
LD_PRELOAD="$libasan" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" \
  UBSAN_OPTIONS="print_stacktrace=1" \
  R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" TZ="${TZ:-UTC}" \
  Rscript --vanilla tools/run-tests.R > "$work/tests.log" 2>&1 || status=$?
tail -n 3 "$work/tests.log"

reports=$(grep -cE "runtime error:|AddressSanitizer" "$work/tests.log" || true)
echo "sanitizer reports: $reports"
if [ "$reports" != 0 ]; then
  grep -E -A20 "runtime error:|AddressSanitizer" "$work/tests.log" | head -80 >&2
  exit 1
fi
exit "$status"
