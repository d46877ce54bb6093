#!/usr/bin/env bash
# Installs what building, checking and testing tavo needs on Debian bookworm;
# `bash tools/setup.sh site` also what building the documentation site needs
# (pkgdown, and bslib for its Bootstrap 5 pages; tools/dev.sh site).
# iproute2 starts the workers of the remote-worker test in network namespaces
# of their own; snow, Rmpi and Open MPI (whose unversioned libmpi.so Rmpi
# loads, from libopenmpi-dev) run the MPI cluster test.
# Idempotent: packages already present are left as they are.
set -euo pipefail
need=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-bench
      r-cran-roxygen2 r-cran-cli r-cran-callr r-cran-generics r-cran-mice r-cran-mitools
      r-cran-tidyr r-cran-knitr r-cran-rmarkdown pandoc qpdf valgrind
      iproute2 r-cran-snow r-cran-rmpi openmpi-bin libopenmpi-dev)
case ${1:-} in
  "") ;;
  site) need+=(r-cran-pkgdown r-cran-bslib) ;;
  *) echo "usage: bash tools/setup.sh [site]"; exit 2 ;;
esac
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
