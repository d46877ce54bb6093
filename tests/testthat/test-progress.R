# What a fit shows while it runs: the progress display is updated from inside
# the native fit, and verbose prints one line per iteration with the
# log-likelihood that logLik() reports.

progress_sample <- function(n = 3000) {
  set.seed(5)
  x <- t(matrix(rtavo(n, matrix(0, 8, 8), Ss = 0.5^abs(outer(1:8, 1:8, "-"))), 64))
  x[stats::runif(length(x)) < 0.1] <- NA
  x
}

test_that("the progress display shows the iterations as the native fit runs", {
  skip_if_not(exists("cli_tick_set", envir = asNamespace("cli")))
  x <- progress_sample()
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  # updates are due every millisecond instead of cli's usual throttle
  get("cli_tick_set", envir = asNamespace("cli"))(tick_time = 1L)
  on.exit(get("cli_tick_set", envir = asNamespace("cli"))(tick_time = 200L), add = TRUE)
  for (algorithm in c("em", "ecm")) {
    shown <- capture.output(fit <- tavo(x, d = 8, f = 8, algorithm = algorithm, progress = TRUE),
                            type = "message")
    its <- as.integer(sub(".*iteration ([0-9]+) .*", "\\1", grep("^Fitting: iteration", shown, value = TRUE)))
    expect_gte(length(unique(its)), 2L)
    expect_lte(max(its), fit$iter)
    expect_true(any(grepl("(tol 1e-08)", shown, fixed = TRUE)), info = algorithm)
  }
  # no display unless asked
  expect_length(capture.output(tavo(x[1:200, ], d = 8, f = 8, progress = FALSE), type = "message"), 0)
})

test_that("verbose prints each iteration with the log-likelihood of the fit so far", {
  for (algorithm in c("em", "ecm")) {
    lines <- capture.output(fit <- tavo(airweeks, algorithm = algorithm, verbose = TRUE),
                            type = "message")
    expect_length(lines, fit$iter)
    ll <- as.numeric(sub(".*log-likelihood ", "", lines))
    expect_equal(ll, fit$trace$loglik, tolerance = 1e-8, info = algorithm)
    expect_equal(ll[length(ll)], as.numeric(logLik(fit)), tolerance = 1e-8, info = algorithm)
  }
  err <- tryCatch(tavo(airweeks, verbose = NA), error = identity)
  expect_s3_class(err, "tavo_error")
  expect_match(conditionMessage(err), "`verbose` must be TRUE or FALSE")
})
