# Fits on MPI ranks started the way a batch job starts them: the package's
# batch script (inst/mpi/tavo-job.sh) runs mpirun, whose rank 0 runs a job
# with `cl`, a snow cluster of the other two ranks. Each job runs in a child
# process under a hard timeout, which kills the child's whole process tree
# (mpirun and the ranks with it), so that a job that does not end cannot
# hold up the suite.

# The environment of mpirun: the library under test for every rank, and
# what Open MPI needs to start three ranks as root on a machine with fewer
# cores.
mpi_env <- function() {
  c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
    OMPI_ALLOW_RUN_AS_ROOT = "1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1",
    OMPI_MCA_rmaps_base_oversubscribe = "1")
}

# Runs `command` with `args` in a child process, killed with everything it
# started after `timeout` seconds: list(status, output, timed_out).
run_bounded <- function(command, args, timeout) {
  log <- tempfile("mpi-log")
  on.exit(unlink(log))
  p <- callr::r_bg(function(command, args, log) {
    system2(command, args, stdout = log, stderr = log)
  }, list(command, args, log), env = c(callr::rcmd_safe_env(), mpi_env()))
  p$wait(timeout * 1000)
  timed_out <- p$is_alive()
  if (timed_out) p$kill_tree()
  list(status = if (timed_out) NA else p$get_result(),
       output = if (file.exists(log)) readLines(log, warn = FALSE) else character(),
       timed_out = timed_out)
}

# Skips, saying why, where MPI cannot start two ranks of R; otherwise
# nothing.
skip_unless_mpi_starts <- function() {
  skip_unless_system_tests()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # Not loaded here: loading Rmpi starts MPI in this process, and mpirun
  # started from it would take it for its own rank.
  for (pkg in c("Rmpi", "snow")) {
    if (!nzchar(system.file(package = pkg))) skip(sprintf("MPI cannot start here: %s is not installed", pkg))
  }
  if (!nzchar(Sys.which("mpirun"))) skip("MPI cannot start here: no mpirun on the PATH")
  probe <- "library(Rmpi); cat('ranks', mpi.comm.size(0), '\\n'); invisible(mpi.finalize())"
  r <- run_bounded("mpirun", c("-np", "2", file.path(R.home("bin"), "Rscript"), "-e",
                               shQuote(probe)), 60)
  if (!any(grepl("ranks 2", r$output, fixed = TRUE))) {
    skip(paste("MPI cannot start here:", paste(utils::tail(r$output, 5), collapse = " | ")))
  }
}

# Runs function `job` (called with the cluster and the values of `args`) as
# a job of the batch script; returns list(status, output, timed_out, value,
# left): `value` what the job returned (NULL if it did not end), `left` the
# processes of the job still running once it ended.
mpi_job <- function(job, args = list(), timeout = 180) {
  script <- tempfile("mpi-job", fileext = ".R")
  input <- tempfile("mpi-in", fileext = ".rds")
  out <- tempfile("mpi-out", fileext = ".rds")
  on.exit(unlink(c(script, input, out)))
  environment(job) <- globalenv()
  saveRDS(list(job = job, args = args), input)
  writeLines(sprintf("job <- readRDS(%s)\nsaveRDS(do.call(job$job, c(list(cl), job$args)), %s)",
                     deparse(input), deparse(out)), script)
  batch <- system.file("mpi", "tavo-job.sh", package = "tavo")
  r <- run_bounded("bash", c(batch, script), timeout)
  r$value <- if (file.exists(out)) readRDS(out)
  ps <- system2("ps", c("-eo", "args="), stdout = TRUE)
  r$left <- grep(script, ps, fixed = TRUE, value = TRUE)
  r
}

# A sample of 400 observations of 2 x 3, 10 % of its entries missing.
mpi_sample <- function() {
  set.seed(7)
  x <- matrix(stats::rnorm(400 * 6), 400) + rep(1:6, each = 400)
  x[sample(length(x), 240)] <- NA
  x
}

test_that("fits, imputations and interrupts on MPI ranks behave as in one process", {
  skip_unless_mpi_starts()
  job <- function(cl, x, marker) {
    library(tavo)
    loader <- function(rows, wait = 0) {
      force(rows)
      function() {
        if (wait > 0) {
          file.create(marker)
          Sys.sleep(wait)
        }
        rows
      }
    }
    own <- function(imp) list(sets = lapply(seq_along(imp), function(k) imp[[k]]),
                              refits = attr(imp, "refits"))
    ref <- tavo(airweeks)
    fit <- tavo(airweeks, cluster = cl)
    imp <- own(tavo_impute(ref, m = 3, seed = 1, cluster = cl))
    lfit <- tavo(list(loader(x[1:150, ]), loader(x[151:400, ])), d = 2, f = 3, cluster = cl)
    lcoef <- coef(lfit)
    tavo_blocks_free(lfit$blocks)
    # Interrupts of the master: a second into worker 2's slow loader, and a
    # moment into a fit that cannot converge.
    msgs <- character()
    keep <- function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    }
    system(sprintf("(while [ ! -e %s ]; do sleep 0.1; done; sleep 1; kill -INT %d) &",
                   marker, Sys.getpid()))
    loading <- withCallingHandlers(tryCatch(
      tavo(list(loader(x[1:150, ]), loader(x[151:400, ], 4)), d = 2, f = 3, cluster = cl),
      interrupt = function(e) "interrupted"), message = keep)
    system(sprintf("(sleep 2; kill -INT %d) &", Sys.getpid()))
    iterating <- tryCatch(tavo:::em_cluster(cl, x, 2L, 3L, NULL, NULL, NULL, NULL, 3L, -1, 1e6L),
                          interrupt = function(e) "interrupted")
    list(cluster = class(cl), fit = coef(fit), ref = coef(ref),
         imp = imp, imp_ref = own(tavo_impute(ref, m = 3, seed = 1)),
         lfit = lcoef, lref = coef(tavo(x, d = 2, f = 3)),
         interrupted = c(loading, iterating), messages = msgs,
         after = coef(tavo(x, d = 2, f = 3, cluster = cl)),
         states = parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))),
         in_step = parallel::clusterCall(cl, function() 7))
  }
  marker <- tempfile("loading")
  on.exit(unlink(marker))
  r <- mpi_job(job, list(x = mpi_sample(), marker = marker))
  info <- paste(utils::tail(r$output, 20), collapse = "\n")
  expect_false(r$timed_out, info = info)
  expect_identical(r$status, 0L, info = info)
  expect_identical(r$left, character(), info = info)
  v <- r$value
  expect_identical(v$cluster, c("MPIcluster", "cluster"), info = info)
  expect_equal(v$fit, v$ref, tolerance = 1e-8)
  expect_identical(v$imp, v$imp_ref)
  expect_equal(v$lfit, v$lref, tolerance = 1e-8)
  # The interrupt is taken while worker 2 loads: the fit then waits for the
  # loader, saying so, and frees the fit's data.
  expect_identical(v$interrupted, c("interrupted", "interrupted"))
  expect_true(any(grepl("waiting for worker 2 to finish its current call", v$messages)),
              info = paste(v$messages, collapse = "\n"))
  expect_equal(v$after, v$lref, tolerance = 1e-8)
  expect_identical(v$states, list(0L, 0L))
  expect_identical(v$in_step, list(7, 7))
})

test_that("a rank that dies during a fit ends the whole MPI job", {
  skip_unless_mpi_starts()
  # Worker 2 is killed a moment into a fit that cannot converge. mpirun then
  # stops every rank, the master with it: the job ends with a failure and
  # leaves no process behind, but no error names the worker.
  job <- function(cl, x) {
    library(tavo)
    pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1L]]
    system(sprintf("(sleep 2; kill -9 %d) &", pid))
    tryCatch(tavo:::em_cluster(cl, x, 2L, 3L, NULL, NULL, NULL, NULL, 3L, -1, 1e6L),
             error = conditionMessage)
  }
  r <- mpi_job(job, list(x = mpi_sample()))
  info <- paste(utils::tail(r$output, 20), collapse = "\n")
  expect_false(r$timed_out, info = info)
  expect_true(r$status != 0L, info = info)
  expect_null(r$value)
  expect_identical(r$left, character(), info = info)
})
