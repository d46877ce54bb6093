# One fit spread over the workers of a parallel cluster: agreement with the
# single-process fit, the loader path, the completed data kept on the
# workers, failures of workers, and the native block state's boundary.

em_cluster <- tavo:::em_cluster

# A PSOCK cluster of `k` local workers that load this build of the package.
local_cluster <- function(k) {
  cl <- parallel::makePSOCKcluster(k)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  cl
}

# Relative agreement of two fits' estimates.
expect_same_fit <- function(a, b, tol) {
  for (k in c("mu", "Sc", "Ss", "sigma2")) {
    expect_equal(a$em[[k]], b$em[[k]], tolerance = tol, info = k)
  }
}

cluster_data <- function(n, d = 3, f = 4, prob = 0.1, seed = 1) {
  set.seed(seed)
  Ss <- rand_spd(d)
  Sc <- rand_spd(f)
  mu <- matrix(seq_len(d * f) / 4, d, f)
  x <- make_missing(sim_tavo(n, mu, Sc, Ss, 1.5), prob)
  x[2, ] <- NA  # one observation with every entry missing
  list(x = x, d = d, f = f,
       mu0 = matrix(colMeans(x, na.rm = TRUE), d, f))
}

# Loaders over contiguous row ranges of x, one per block.
row_loaders <- function(x, ends) {
  starts <- c(1L, head(ends, -1L) + 1L)
  Map(function(a, b) {
    rows <- x[seq_len(b - a + 1L) + a - 1L, , drop = FALSE]
    function() rows
  }, starts, ends)
}

skip_on_cran()
cl <- local_cluster(2)
dat <- cluster_data(240)

test_that("one worker repeats the single-process fit", {
  args <- list(dat$x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d), 1.2, 3L)
  for (max_iter in c(0L, 1L, 300L)) {
    ref <- do.call(call_tavo, c(args, list(1e-9, max_iter)))
    one <- do.call(em_cluster, c(list(cl[1]), args, list(1e-9, max_iter)))
    expect_equal(one, ref, tolerance = 1e-13, info = max_iter)
    expect_identical(one$iter, ref$iter)
    expect_identical(one$converged, ref$converged)
  }
  expect_true(ref$converged)
})

test_that("two workers agree with the single-process fit and keep the driver's bookkeeping", {
  args <- list(dat$x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d), 1.2, 3L)
  # A fixed number of iterations, so that only the summation order differs.
  ref <- do.call(call_tavo, c(args, list(-1, 40L)))
  two <- do.call(em_cluster, c(list(cl), args, list(-1, 40L)))
  expect_same_fit(two, ref, 1e-10)
  expect_equal(two$completed, ref$completed, tolerance = 1e-10)
  expect_identical(two[c("iter", "converged", "sweeps")], ref[c("iter", "converged", "sweeps")])
  expect_identical(two$em[c("B", "T")], ref$em[c("B", "T")])
  expect_identical(two$em$Sc[1, 1], 1)
  expect_identical(two$em$Ss, t(two$em$Ss))

  # Fewer rows than workers, and uneven blocks.
  for (n in c(1L, 3L)) {
    x <- dat$x[c(1L, 3:4)[seq_len(n)], , drop = FALSE]
    small <- list(x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d), 1.2, 3L, -1, 2L)
    expect_same_fit(do.call(em_cluster, c(list(cl), small)), do.call(call_tavo, small), 1e-10)
  }
  # An M-step failure is the driver's own error.
  flat <- matrix(1, 4, dat$d * dat$f)
  expect_error(em_cluster(cl, flat, dat$d, dat$f, matrix(1, dat$d, dat$f),
                          diag(dat$f), diag(dat$d), 1, 2L, 1e-8, 5L),
               "non-positive scale encountered during the M-step", fixed = TRUE)
})

test_that("tavo() with a cluster returns the same fit in the user's shape", {
  arr <- array(t(dat$x), c(dat$d, dat$f, nrow(dat$x)))
  ref <- tavo(arr)
  fit <- tavo(arr, cluster = cl)
  expect_s3_class(fit, "tavo")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-6)
  expect_identical(dim(fit$completed), dim(arr))
  expect_identical(fit$n_missing, ref$n_missing)
  expect_error(tavo(arr, cluster = cl[0]), "`cluster` has no workers", fixed = TRUE)
  # FORK workers run the same code: the same numbers as PSOCK workers.
  skip_on_os("windows")
  fork <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(fork))
  expect_identical(tavo(arr, cluster = fork)[c("mu", "Ss", "Sc", "sigma2", "completed", "iter")],
                   fit[c("mu", "Ss", "Sc", "sigma2", "completed", "iter")])
})

test_that("loaders give the fit of the data they load, and the completed blocks stay on the workers", {
  x <- dat$x
  loaders <- row_loaders(x, c(50L, 51L, 130L, nrow(x)))  # 4 blocks, 2 workers
  # Starting values computed on the workers match tavo()'s from the sample.
  start <- tavo(loaders, d = dat$d, f = dat$f, max_iter = 0, cluster = cl)
  ref0 <- tavo(x, d = dat$d, f = dat$f, max_iter = 0)
  expect_equal(coef(start), coef(ref0), tolerance = 1e-13)
  tavo_blocks_free(start$blocks)
  # With the whole sample in one block the starting sums are added in the
  # same order, so the fit is the in-memory one exactly.
  whole <- suppressWarnings(tavo(row_loaders(x, nrow(x)), d = dat$d, f = dat$f,
                                 max_iter = 5, tol = 0, cluster = cl[1]))
  ref5 <- suppressWarnings(tavo(x, d = dat$d, f = dat$f, max_iter = 5, tol = 0))
  expect_identical(coef(whole), coef(ref5))
  tavo_blocks_free(whole$blocks)

  ref <- tavo(x, d = dat$d, f = dat$f, cluster = cl)
  fit <- tavo(loaders, d = dat$d, f = dat$f, cluster = cl)
  expect_null(fit$completed)
  expect_identical(fit$n, nrow(x))
  expect_identical(fit$n_missing, sum(!is.finite(x)))
  expect_identical(fit$iter, ref$iter)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_output(print(fit$blocks), "240 rows in 4 blocks on 2 workers")

  expect_equal(tavo_blocks_collect(fit$blocks), unname(ref$completed), tolerance = 1e-10)
  expect_equal(tavo_blocks_collect(fit$blocks, which = c(3, 1)),
               unname(ref$completed)[c(52:130, 1:50), ], tolerance = 1e-10)
  expect_identical(dim(tavo_blocks_collect(fit$blocks, which = 2)), c(1L, 12L))

  dir <- tempfile("blocks")
  dir.create(dir)
  rows <- tavo_blocks_write(fit$blocks, function(rows, block) {
    saveRDS(rows, file.path(dir, paste0(block, ".rds")))
    nrow(rows)
  }, which = c(4, 2))
  expect_identical(rows, list(110L, 1L))
  expect_identical(readRDS(file.path(dir, "4.rds")), tavo_blocks_collect(fit$blocks, 4))

  expect_error(tavo_blocks_collect(fit$blocks, which = 5), "between 1 and 4")
  expect_error(tavo_blocks_write(fit$blocks, "f"), "write must be a function")
  tavo_blocks_free(fit$blocks)
  expect_error(tavo_blocks_collect(fit$blocks), "worker 1 failed while collecting.*not held")
  expect_identical(parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))), list(0L, 0L))
})

test_that("a worker that fails stops the fit with its number and leaves nothing behind", {
  x <- dat$x
  loaders <- row_loaders(x, c(100L, nrow(x)))
  bad <- loaders
  bad[[2]] <- function() stop("disk not found")
  expect_error(tavo(bad, d = dat$d, f = dat$f, cluster = cl),
               "worker 2 failed while loading its data (before iteration 1): disk not found",
               fixed = TRUE)
  bad[[2]] <- function() matrix(0, 3, 5)
  expect_error(tavo(bad, d = dat$d, f = dat$f, cluster = cl),
               "the loader of block 2 returned a double matrix with 5 columns; expected a numeric matrix with d * f = 12 columns",
               fixed = TRUE)
  bad[[2]] <- function() matrix(NA_real_, 3, 12)
  bad[[1]] <- bad[[2]]
  expect_error(tavo(bad, d = dat$d, f = dat$f, cluster = cl), "has no observed (finite) entries",
               fixed = TRUE)
  # The cluster is still usable and no block state is left on it.
  expect_identical(parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))), list(0L, 0L))
  fit <- suppressWarnings(tavo(loaders, d = dat$d, f = dat$f, max_iter = 3, tol = 0, cluster = cl))
  expect_equal(coef(fit), coef(suppressWarnings(tavo(x, d = dat$d, f = dat$f, max_iter = 3, tol = 0))),
               tolerance = 1e-10)
  tavo_blocks_free(fit$blocks)
})

test_that("a worker that dies during the fit is named with the iteration", {
  skip_on_os("windows")
  cl3 <- local_cluster(3)
  on.exit({
    parallel::stopCluster(cl3[c(1, 3)])
    close(cl3[[2]]$con)  # worker 2 is gone
  })
  x <- dat$x
  loaders <- row_loaders(x, c(80L, 160L, nrow(x)))
  # Worker 2 kills itself a moment after loading its block; the fit cannot
  # converge (tol < 0), so it is running iterations when that happens.
  loaders[[2]] <- local({
    load <- loaders[[2]]
    function() {
      system(sprintf("(sleep 1; kill -9 %d)", Sys.getpid()), wait = FALSE)
      load()
    }
  })
  expect_error(em_cluster(cl3, loaders, dat$d, dat$f, NULL, NULL, NULL, NULL, 3L, -1, 1e6L),
               "^worker 2 stopped responding during iteration [0-9]+ ")
  # The workers that are alive are still in step with the master.
  expect_identical(parallel::clusterCall(cl3[c(1, 3)], function() 7), list(7, 7))
  expect_identical(parallel::clusterEvalQ(cl3[c(1, 3)], length(ls(tavo:::.block_states))),
                   list(0L, 0L))
})

test_that("an interrupted fit leaves the cluster in step and clean", {
  skip_on_os("windows")
  # An interrupt reaches the master a moment into a fit that cannot converge.
  system(sprintf("(sleep 1; kill -INT %d) &", Sys.getpid()))
  res <- tryCatch(em_cluster(cl, dat$x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d),
                             1, 3L, -1, 1e6L),
                  interrupt = function(e) "interrupted")
  expect_identical(res, "interrupted")
  expect_identical(parallel::clusterCall(cl, function() 7), list(7, 7))
  expect_identical(parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))), list(0L, 0L))
})

test_that("the native block state refuses what it did not make", {
  x <- dat$x[1:20, ]
  create <- function(...) .Call("_tavo_tavo_block_create_cpp", ..., PACKAGE = "tavo")
  step <- function(b, ...) .Call("_tavo_tavo_block_step_cpp", b, ..., PACKAGE = "tavo")
  expect_error(create(x, 3L, 5L), "x has an incompatible number of columns")
  expect_error(create(x, 0L, 12L), "d must be a positive number of rows")
  b <- create(x, 3L, 4L)
  A <- diag(3)
  B <- diag(4)
  expect_error(step(b, dat$mu0, A, B, 1, 2L), "block has not been started")
  .Call("_tavo_tavo_block_start_cpp", b, dat$mu0, PACKAGE = "tavo")
  expect_error(step(b, dat$mu0, diag(2), B, 1, 2L), "A must be a d x d matrix")
  expect_error(step(b, dat$mu0, A, B, Inf, 2L), "tau must be finite and positive")
  expect_named(step(b, dat$mu0, A, B, 1, 2L), c("n", "G", "U", "V", "s"))
  expect_error(step(unserialize(serialize(b, NULL)), dat$mu0, A, B, 1, 2L),
               "not available in this process")
  expect_error(step(new.env(), dat$mu0, A, B, 1, 2L), "created by this package")
  .Call("_tavo_tavo_block_free_cpp", b, PACKAGE = "tavo")
  .Call("_tavo_tavo_block_free_cpp", b, PACKAGE = "tavo")
  expect_error(step(b, dat$mu0, A, B, 1, 2L), "not available in this process")
  expect_error(.Call("_tavo_tavo_mstep_finish_cpp", 3L, 4L, 10, matrix(0, 4, 3), diag(3),
                     diag(4), 1, dat$mu0, diag(4), diag(3), 1, PACKAGE = "tavo"),
               "G must be a d x f matrix")
})

parallel::stopCluster(cl)
