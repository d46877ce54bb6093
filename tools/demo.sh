#!/usr/bin/env bash
# Installs what is needed and tavo itself, then fits the model to the
# embedded example and prints the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
# From a copy of the sources: objects that an install in the tree left in
# src/ were built for another state of it.
. tools/sources.sh
tmp=$(mktemp -d)
copy_sources "$tmp"
R CMD INSTALL --no-test-load -l "$lib" "$tmp" > "$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }
rm -rf "$tmp"
R_LIBS="$lib" Rscript tools/demo.R
