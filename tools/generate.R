# Regenerates the package's generated files in the source tree DIR:
# src/RcppExports.cpp and R/RcppExports.R by Rcpp::compileAttributes(), then
# man/*.Rd and NAMESPACE by roxygen2. Run it on a copy (tools/dev.sh does):
# it rewrites those files in place.
#
# Usage: Rscript tools/generate.R DIR [installed|source]
#   installed: roxygen2 reads the package's objects from tavo as installed on
#     R_LIBS, which must be an install of DIR's sources (tools/dev.sh document)
#   source (default): roxygen2 reads them from R/ sourced into an environment
#     and the data sets of data/ loaded into it, with the packages of Depends
#     and Imports attached. Nothing is compiled, so this takes seconds; for
#     this package it gives the Rd files and NAMESPACE of the installed route
#     (tools/dev.sh generated relies on that).
#
# roxygen2's default route through pkgload needs pkgbuild, which Debian's
# roxygen2 does not bring; both routes here avoid it.
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript tools/generate.R DIR [installed|source]")
dir <- normalizePath(args[[1]], mustWork = TRUE)
route <- if (length(args) >= 2L) args[[2]] else "source"

load_sources_and_data <- function(path) {
  env <- roxygen2::load_source(path)
  for (file in list.files(file.path(path, "data"), pattern = "\\.(rda|RData)$",
                          full.names = TRUE)) {
    load(file, envir = env)
  }
  env
}
loader <- switch(route,
  installed = roxygen2::load_installed,
  source = load_sources_and_data,
  stop("unknown route '", route, "' (installed or source)"))

invisible(Rcpp::compileAttributes(dir))
suppressPackageStartupMessages(
  roxygen2::roxygenise(dir, load_code = loader))
