# A long native call gives way to Ctrl-C: a child R session gets SIGINT a
# second into the call, catches R's "interrupt" condition soon after, with
# the call unfinished, and then runs a small call of the same function.

# Runs in the child. `dir` is where the two sessions leave each other notes:
# the child writes "plain" and "native" as it enters each stage, the parent
# writes "sent" (the time of the signal) just before sending it.
interrupt_child <- function(dir, long, small) {
  library(tavo)
  note <- function(name) writeLines("", file.path(dir, name))
  sent <- function() as.POSIXct(as.numeric(readLines(file.path(dir, "sent"))),
                                origin = "1970-01-01")
  set.seed(1)
  x <- matrix(rtavo(1e5, matrix(0, 8, 8)), 1e5, 64, byrow = TRUE)
  x[sample(length(x), length(x) / 10)] <- NA
  # The platform must deliver SIGINT to a non-interactive R as an interrupt;
  # without that there is nothing to test.
  plain <- tryCatch({
    note("plain")
    repeat Sys.sleep(0.01)
  }, interrupt = function(c) TRUE)
  res <- tryCatch({
    note("native")
    eval(long)
    "finished"
  }, interrupt = function(c) "interrupted")
  latency <- as.numeric(difftime(Sys.time(), sent(), units = "secs"))
  list(plain = plain, res = res, latency = latency, small = eval(small))
}

# Waits until `file` exists or the child has ended; TRUE when it exists.
await_file <- function(file, p, timeout) {
  deadline <- Sys.time() + timeout
  while (!file.exists(file) && p$is_alive() && Sys.time() < deadline) {
    Sys.sleep(0.02)
  }
  file.exists(file)
}

interrupt_cases <- list(
  tavo = list(
    long = quote(tavo(x, d = 8, f = 8, tol = 0, max_iter = 1e6)),
    small = quote(tavo(airweeks)$converged)),
  moments = list(
    long = quote(tavo_moments(x, d = 8, f = 8, mean = matrix(0, 8, 8),
                              row_precision = diag(8), col_precision = diag(8),
                              sweeps = 1e5)),
    small = quote(all(is.finite(tavo_moments(
      x[1:50, ], d = 8, f = 8, mean = matrix(0, 8, 8), row_precision = diag(8),
      col_precision = diag(8))$completed)))))

for (case in names(interrupt_cases)) {
  test_that(paste("an interrupt ends a long", case, "call promptly and cleanly"), {
    skip_on_cran()
    skip_on_os("windows")
    skip_if_not_installed("callr")
    dir <- tempfile("interrupt-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    p <- callr::r_bg(interrupt_child, list(dir, interrupt_cases[[case]]$long,
                                           interrupt_cases[[case]]$small))
    on.exit(p$kill(), add = TRUE)

    expect_true(await_file(file.path(dir, "plain"), p, 60))
    Sys.sleep(0.2)
    p$interrupt()
    if (!await_file(file.path(dir, "native"), p, 10)) {
      skip("SIGINT does not reach a non-interactive R session as an interrupt")
    }
    Sys.sleep(1)
    writeLines(format(as.numeric(Sys.time()), digits = 17), file.path(dir, "sent"))
    p$interrupt()
    # A call that ignores the signal would run for minutes: give up on it
    # well before that.
    p$wait(30000)
    if (p$is_alive()) {
      fail("the call ran on for 30 s after the interrupt")
    } else {
      out <- p$get_result()
      expect_true(out$plain)
      expect_identical(out$res, "interrupted")
      expect_lt(out$latency, 1)
      expect_true(out$small)
    }
  })
}
