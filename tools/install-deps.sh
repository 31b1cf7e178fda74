#!/usr/bin/env bash
# Installs what building, testing and demonstrating velmora needs, on a
# Debian machine with R: Debian's prebuilt r-cran-* packages where they are
# available, CRAN for anything still missing. Idempotent and quick when
# everything is there already.
#
#   tools/install-deps.sh            # build and test dependencies
#   tools/install-deps.sh bench      # ... and the benchmark's, including the
#                                    # peer packages it compares against
#                                    # (never dependencies of velmora)
#
# Packages from CRAN go into the first library of R_LIBS, or into
# $INSTALL_LIB when it is set (the benchmark keeps its own library, so that
# the peers' newer dependencies never change what the package is built and
# tested with).
set -euo pipefail
# R asks timedatectl for the zone where TZ is unset, and warns on machines
# without systemd.
export TZ="${TZ:-UTC}"

r_packages=(Rcpp RcppEigen RcppThread testthat callr cluster expm future progressr
  knitr rmarkdown eegkitdata robustbase kernlab glmnet recipes rsample rlang tibble Rmpfr)
if [ "${1:-}" = "bench" ]; then
  r_packages+=(bench CovTools pdSpecEst RiemBase shapes)
fi

missing() {
  Rscript --vanilla -e "p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)], sep = '\n')" "$@"
}

# rmarkdown renders the vignettes with pandoc.
if ! command -v pandoc >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 &&
  [ "$(id -u)" = 0 ]; then
  echo "Installing pandoc from Debian" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || true
  apt-get install -y -qq --no-install-recommends pandoc >/dev/null || true
fi

todo=$(missing "${r_packages[@]}")
if [ -z "$todo" ]; then
  exit 0
fi

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || true
  # Only the packages Debian has: one unknown name fails the whole install.
  debs=()
  for p in $todo; do
    deb="r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"
    if apt-cache show "$deb" >/dev/null 2>&1; then
      debs+=("$deb")
    fi
  done
  if [ ${#debs[@]} -gt 0 ]; then
    echo "Installing ${debs[*]} from Debian" >&2
    apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null || true
  fi
  todo=$(missing $todo)
  # Rmpfr from source needs the MPFR and GMP headers.
  if echo "$todo" | grep -qx Rmpfr; then
    apt-get install -y -qq --no-install-recommends libmpfr-dev libgmp-dev >/dev/null || true
  fi
fi

if [ -n "$todo" ]; then
  echo "Installing $(echo $todo) from CRAN" >&2
  Rscript --vanilla -e "lib <- Sys.getenv('INSTALL_LIB', .libPaths()[1]); dir.create(lib, FALSE, TRUE); install.packages(commandArgs(TRUE), lib = lib, repos = 'https://cloud.r-project.org', Ncpus = 2, quiet = TRUE)" $todo
  todo=$(missing $todo)
  if [ -n "$todo" ]; then
    echo "Could not install: $(echo $todo)" >&2
    exit 1
  fi
fi
