# Runs the test suite against the installed package and prints a closing
# line "tests: N passed, M failed" counted from testthat's results.
# Usage: Rscript tools/run-tests.R [filter]
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
suppressPackageStartupMessages(library(testthat))
# This is a developer's or CI's run: tests that skip on CRAN (they start
# cluster workers) run here unless NOT_CRAN says otherwise.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir("tests/testthat", package = "tavo",
                          load_package = "installed", filter = filter,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("tests: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
