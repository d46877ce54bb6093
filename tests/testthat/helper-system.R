# Tests that start workers the way they start on other hosts (network and
# mount namespaces) or on MPI ranks need root, iproute2 or Open MPI and take
# a few seconds each: they run in the plain run of tools/test.sh, which sets
# TAVO_SYSTEM_TESTS=true, and not inside R CMD check or under the sanitizers.
skip_unless_system_tests <- function() {
  if (!identical(Sys.getenv("TAVO_SYSTEM_TESTS"), "true")) {
    testthat::skip("system tests run only in the plain run of tools/test.sh (TAVO_SYSTEM_TESTS=true)")
  }
}
