#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck against the installed
# package (make install first, or use: make valgrind). Fails on any memcheck
# error or on definitely lost bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if ! command -v valgrind >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi
log=${VALGRIND_LOG:-$here/out/valgrind.log}
mkdir -p "$(dirname "$log")"
start=$(date +%s)
status=0
# TZ set, as in make test: a suggested package would ask timedatectl.
TZ="${TZ:-UTC}" VELMORA_MEMCHECK=true R -d "valgrind --tool=memcheck --suppressions=$here/tools/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=42" \
  --vanilla --no-echo -f tools/run-tests.R > "$log" 2>&1 || status=$?
grep -E "^[0-9]+ passed, [0-9]+ failed" "$log" || true
grep -E "ERROR SUMMARY|definitely lost" "$log" | tail -n 2
echo "valgrind run took $(( $(date +%s) - start )) s (log: $log)"
exit "$status"
