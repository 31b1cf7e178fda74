#!/usr/bin/env bash
# Fails when Rcpp::compileAttributes() would change the committed entry
# layer (src/RcppExports.cpp, R/RcppExports.R).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$here/DESCRIPTION" "$here/NAMESPACE" "$here/R" "$here/src" "$tmp/"
# compileAttributes() lets a plugin print its linker flags: keep them quiet.
Rscript --vanilla -e 'invisible(utils::capture.output(Rcpp::compileAttributes(commandArgs(TRUE))))' "$tmp"
status=0
for f in src/RcppExports.cpp R/RcppExports.R; do
  if ! diff -u "$here/$f" "$tmp/$f"; then
    echo "$f is out of date: run Rscript -e 'Rcpp::compileAttributes()' and commit" >&2
    status=1
  fi
done
exit $status
