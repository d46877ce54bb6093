# One fit spread over the workers of a parallel cluster: agreement with the
# single-process fit, the loader path, the completed data kept on the
# workers, failures of workers, and the native block state's boundary.

em_cluster <- tavo:::em_cluster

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

# A loader fit (em_cluster's result) runs on the rows divided by its row
# factors; its estimates in the user's units, as tavo() reports them.
user_units <- function(res) tavo:::to_user_units(res$em[c("mu", "Ss", "Sc", "sigma2")], res$scale)

# The single-process fit of x divided by the row factors s, from the default
# starting values: what a loader fit with factors s computes.
scaled_fit <- function(x, d, f, s, tol, max_iter) {
  xs <- sweep(x, 2, rep(s, f), "/")
  start <- tavo:::start_from_observed(function(center) tavo:::tavo_observed_cpp(xs, center),
                                      d, f, NULL, NULL, stop)
  call_tavo(xs, as.integer(d), as.integer(f), start$mu, diag(f), diag(d), start$sigma2, 5L,
            tol, as.integer(max_iter))
}

block_states <- function(cl) parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states)))

# A `write` for tavo_impute() on the workers: saves each imputed block as
# <dir>/<tag>-<block>-<imputation>.rds and returns its row count. Its
# environment holds only dir and tag, so that little travels with it.
block_writer <- function(dir, tag) {
  f <- function(rows, block, imputation) {
    saveRDS(rows, file.path(dir, sprintf("%s-%d-%d.rds", tag, block, imputation)))
    nrow(rows)
  }
  environment(f) <- list2env(list(dir = dir, tag = tag), parent = globalenv())
  f
}

# Imputation j of blocks `blocks` as written by block_writer(dir, tag).
read_imputation <- function(dir, tag, j, blocks) {
  do.call(rbind, lapply(blocks, function(b) readRDS(file.path(dir, sprintf("%s-%d-%d.rds", tag, b, j)))))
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
  arr <- array(t(dat$x), c(dat$d, dat$f, nrow(dat$x)),
               dimnames = list(letters[seq_len(dat$d)], NULL, paste0("o", seq_len(nrow(dat$x)))))
  ref <- tavo(arr)
  fit <- tavo(arr, cluster = cl)
  expect_s3_class(fit, "tavo")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-6)
  # The array's observations travel as they are, and come back as an array.
  expect_identical(dim(fit$completed), dim(arr))
  expect_identical(dimnames(fit$completed), dimnames(arr))
  expect_equal(fit$completed, ref$completed, tolerance = 1e-6)
  expect_identical(fit$completed[is.finite(arr)], arr[is.finite(arr)])
  expect_identical(fit$n_missing, ref$n_missing)
  expect_identical(fit$missing, ref$missing)
  expect_equal(logLik(fit), logLik(ref), tolerance = 1e-10)
  expect_equal(fit$trace$loglik[fit$iter], as.numeric(logLik(fit)), tolerance = 1e-10)
  expect_error(tavo(arr, cluster = cl[0]), "`cluster` has no workers", fixed = TRUE)
  # An array of integers (counts, say) is sent by observation too.
  counts <- round(arr * 10)
  storage.mode(counts) <- "integer"
  expect_equal(tavo(counts, cluster = cl)[c("mu", "Ss", "Sc", "sigma2", "completed")],
               tavo(counts)[c("mu", "Ss", "Sc", "sigma2", "completed")], tolerance = 1e-6)
  # a cluster fit reports its iterations too
  lines <- capture.output(two <- suppressWarnings(tavo(arr, cluster = cl, max_iter = 2, verbose = TRUE)),
                          type = "message")
  expect_identical(sub(":.*", "", lines), c("iteration 1", "iteration 2"))
  expect_identical(two$trace$iteration, 1:2)
  expect_identical(two$trace$change[2], two$relerror)
  # FORK workers run the same code: the same numbers as PSOCK workers.
  skip_on_os("windows")
  fork <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(fork))
  expect_identical(tavo(arr, cluster = fork)[c("mu", "Ss", "Sc", "sigma2", "completed", "iter")],
                   fit[c("mu", "Ss", "Sc", "sigma2", "completed", "iter")])
})

test_that("workers beside the master exchange long messages as files, with the same numbers", {
  # Replies of 24^2 numbers per E-step, the sample and the completed data
  # travel through the exchange directory; the socket alone gives the same
  # fit, and the directory is left with its probe only.
  big <- cluster_data(200, d = 4, f = 6)
  arr <- array(t(big$x), c(4, 6, 200))
  files <- tavo(arr, cluster = cl)
  old <- options(tavo.cluster_files = FALSE)
  socket <- tavo(arr, cluster = cl)
  options(old)
  keys <- c("mu", "Ss", "Sc", "sigma2", "completed", "iter", "trace")
  expect_identical(files[keys], socket[keys])
  expect_identical(list.files(file.path(tempdir(), "tavo-exchange")), "probe")
  # Kept blocks are gathered through files too.
  kept <- tavo(row_loaders(big$x, c(70L, 150L, 200L)), d = 4, f = 6, cluster = cl)
  through_files <- tavo_blocks_collect(kept$blocks, which = c(3, 1))
  old <- options(tavo.cluster_files = FALSE)
  expect_identical(through_files, tavo_blocks_collect(kept$blocks, which = c(3, 1)))
  options(old)
  tavo_blocks_free(kept$blocks)
  expect_identical(list.files(file.path(tempdir(), "tavo-exchange")), "probe")

  shared <- function(option) {
    old <- options(tavo.cluster_files = option)
    on.exit(options(old))
    exchange <- tavo:::fit_exchange(cl, big$x, 4L, 6L)
    on.exit(tavo:::release_blocks(exchange), add = TRUE)
    tavo:::setup_workers(exchange, "in the test")
    exchange$shared
  }
  expect_identical(shared(TRUE), c(TRUE, TRUE))
  expect_identical(shared(FALSE), c(FALSE, FALSE))
  # A worker on another host does not see the probe's token.
  probe <- file.path(tempdir(), "tavo-exchange", "probe")
  expect_false(parallel::clusterCall(cl[1], tavo:::worker_setup, list(),
                                     as.character(utils::packageVersion("tavo")), "none",
                                     probe, "another token")[[1]])
})

test_that("loaders give the fit of the data they load, and the completed blocks stay on the workers", {
  x <- dat$x
  d <- dat$d
  f <- dat$f
  loaders <- row_loaders(x, c(50L, 51L, 130L, nrow(x)))  # 4 blocks, 2 workers
  # The row factors are those of the whole sample, and the starting values
  # computed on the workers are the in-memory ones of the rescaled sample.
  start <- em_cluster(cl, loaders, d, f, NULL, NULL, NULL, NULL, 5L, 1e-8, 0L)
  obs <- tavo:::tavo_observed_cpp(x, numeric(d * f))
  obs <- tavo:::tavo_observed_cpp(x, obs$sum / obs$count)
  expect_equal(start$scale, tavo:::row_scale_factors(obs, d, f), tolerance = 1e-14)
  expect_equal(start$em, scaled_fit(x, d, f, start$scale, 1e-8, 0L)$em, tolerance = 1e-13)
  tavo_blocks_free(start$blocks)
  # With the whole sample in one block the sums are added in the same order,
  # so the fit is the in-memory one of the rescaled sample exactly.
  whole <- em_cluster(cl[1], row_loaders(x, nrow(x)), d, f, NULL, NULL, NULL, NULL, 5L, 0, 5L)
  expect_identical(whole$em, scaled_fit(x, d, f, whole$scale, 0, 5L)$em)
  tavo_blocks_free(whole$blocks)

  fit <- em_cluster(cl, loaders, d, f, NULL, NULL, NULL, NULL, 5L, 1e-8, 500L)
  ref <- scaled_fit(x, d, f, fit$scale, 1e-8, 500L)
  expect_identical(fit$iter, ref$iter)
  expect_same_fit(fit, ref, 1e-10)
  # Converged fits agree in the user's units whatever the units they ran in.
  expect_equal(user_units(fit), lapply(coef(tavo(x, d = d, f = f)), unname), tolerance = 1e-6)
  # The blocks hand out the completed rows in the user's units: the observed
  # entries as loaded (up to the last bit), the missing ones filled in.
  completed <- sweep(ref$completed, 2, rep(fit$scale, f), "*")
  seen <- is.finite(x)
  expect_equal(tavo_blocks_collect(fit$blocks), completed, tolerance = 1e-10)
  expect_equal(tavo_blocks_collect(fit$blocks)[seen], x[seen], tolerance = 1e-15)
  expect_equal(tavo_blocks_collect(fit$blocks, which = c(3, 1)),
               completed[c(52:130, 1:50), ], tolerance = 1e-10)
  expect_identical(dim(tavo_blocks_collect(fit$blocks, which = 2)), c(1L, 12L))
  tavo_blocks_free(fit$blocks)

  fit <- tavo(loaders, d = d, f = f, cluster = cl)
  expect_null(fit$completed)
  expect_identical(fit$n, nrow(x))
  expect_identical(fit$n_missing, sum(!is.finite(x)))
  expect_output(print(fit$blocks), "240 rows in 4 blocks on 2 workers")

  dir <- tempfile("blocks")
  dir.create(dir)
  rows <- tavo_blocks_write(fit$blocks, function(rows, block) {
    saveRDS(rows, file.path(dir, paste0(block, ".rds")))
    nrow(rows)
  }, which = c(4, 2))
  expect_identical(rows, list(110L, 1L))
  expect_identical(readRDS(file.path(dir, "4.rds")), tavo_blocks_collect(fit$blocks, 4))

  expect_error(tavo_blocks_collect(fit$blocks, which = 5), "between 1 and 4", class = "tavo_error")
  expect_error(tavo_blocks_write(fit$blocks, "f"), "`write` must be a function",
               class = "tavo_error")
  expect_error(tavo_blocks_free(fit), "`blocks` must be", class = "tavo_error")
  tavo_blocks_free(fit$blocks)
  expect_error(tavo_blocks_collect(fit$blocks), "not held by a cluster of this R session",
               class = "tavo_error")
  expect_identical(block_states(cl), list(0L, 0L))
})

test_that("loader fits are equivariant to the units of the row variables", {
  x <- dat$x
  d <- dat$d
  f <- dat$f
  base <- em_cluster(cl, row_loaders(x, c(100L, nrow(x))), d, f, NULL, NULL, NULL, NULL,
                     5L, 1e-10, 500L)
  tavo_blocks_free(base$blocks)
  expect_true(base$converged)
  b <- user_units(base)
  for (u in list(rep(1e5, d), c(1e5, 1, 1e-3))) {
    xu <- sweep(x, 2, rep(u, f), "*")
    res <- em_cluster(cl, row_loaders(xu, c(100L, nrow(x))), d, f, NULL, NULL, NULL, NULL,
                      5L, 1e-10, 500L)
    tavo_blocks_free(res$blocks)
    info <- paste(u, collapse = ", ")
    expect_identical(res$iter, base$iter, info = info)
    e <- user_units(res)
    expect_equal(e$mu, b$mu * u, tolerance = 1e-8, info = info)
    expect_equal(e$Ss, b$Ss * tcrossprod(u) / u[[1]]^2, tolerance = 1e-8, info = info)
    expect_equal(e$Sc, b$Sc, tolerance = 1e-8, info = info)
    expect_equal(e$sigma2, b$sigma2 * u[[1]]^2, tolerance = 1e-8, info = info)
  }
  # Starting values are given in the user's units and converted to the
  # fit's: mu and Ss by the row factors, Sc and sigma2 as they are; the model
  # is then normalised to Ss[1, 1] = Sc[1, 1] = 1 with the size in sigma2.
  u <- c(1e5, 1, 1e-3)
  xu <- sweep(x, 2, rep(u, f), "*")
  at <- em_cluster(cl, row_loaders(xu, c(100L, nrow(x))), d, f, b$mu * u, b$Sc,
                   b$Ss * tcrossprod(u), b$sigma2, 5L, 1e-8, 0L)
  tavo_blocks_free(at$blocks)
  expect_equal(at$em$mu, b$mu * u / at$scale, tolerance = 1e-15)
  Ss_fit <- b$Ss * tcrossprod(u) / tcrossprod(at$scale)
  expect_equal(at$em$Ss, Ss_fit / Ss_fit[1, 1], tolerance = 1e-15)
  expect_equal(at$em$Sc, b$Sc / b$Sc[1, 1], tolerance = 1e-15)
  expect_equal(at$em$sigma2, b$sigma2 * Ss_fit[1, 1] * b$Sc[1, 1], tolerance = 1e-15)
})

test_that("a refit of loader blocks with counts as weights is the fit of the sample with its rows repeated", {
  # Row variables in units far apart, so that the fit's row factors differ
  # from those of the sample with repeated rows.
  x <- sweep(dat$x[1:80, ], 2, rep(c(100, 1, 0.01), dat$f), "*")
  ends <- c(30L, 45L, 80L)
  fit <- tavo(row_loaders(x, ends), d = dat$d, f = dat$f, cluster = cl)
  completed <- tavo_blocks_collect(fit$blocks)
  set.seed(5)
  counts <- sample(0:3, nrow(x), replace = TRUE)
  exchange <- tavo:::blocks_exchange(fit$blocks, NULL, quote(refit))
  start <- tavo:::fit_scale_parameters(coef(fit), fit$scale)
  res <- tavo:::refit_blocks(exchange, split(counts, rep(1:3, diff(c(0L, ends)))), start, 5L, 0, 40L,
                             list(NULL, NULL), quote(refit))
  expect_identical(res$iter, 40L)
  repeated <- suppressWarnings(tavo(x[rep(seq_len(nrow(x)), counts), ], d = dat$d, f = dat$f,
                                    mu = fit$mu, Ss = fit$Ss, Sc = fit$Sc, sigma2 = fit$sigma2,
                                    algorithm = "em", tol = 0, max_iter = 40))
  expect_equal(lapply(tavo:::to_user_units(res$p, fit$scale), unname),
               lapply(coef(repeated), unname), tolerance = 1e-10)
  # The blocks hold the fit's completed data again.
  expect_identical(tavo_blocks_collect(fit$blocks), completed)
  tavo_blocks_free(fit$blocks)
})

test_that("a loader fit's imputations are made and written on the workers, block by block", {
  x <- dat$x[1:80, ]
  x[, seq(1, 12, 3)] <- abs(x[, seq(1, 12, 3)])  # row variable 1 positive
  ends <- c(30L, 45L, 80L)
  d <- dat$d
  f <- dat$f
  fit <- tavo(row_loaders(x, ends), d = d, f = f, cluster = cl)
  completed <- tavo_blocks_collect(fit$blocks)
  seen <- is.finite(x)
  row1 <- !seen & col(x) %% d == 1
  dir <- tempfile("imputed")
  dir.create(dir)
  read <- function(tag, j) read_imputation(dir, tag, j, 1:3)

  # Draws at the estimates: block b of imputation j from substream b of
  # stream j, as the in-memory conditional draws of the block's rows.
  res <- tavo_impute(fit, m = 3, seed = 4, method = "fixed", write = block_writer(dir, "a"))
  expect_named(res, c("1", "2", "3"))
  expect_identical(res[["2"]], list(30L, 15L, 35L))
  for (j in 1:3) {
    y <- read("a", j)
    expect_identical(y[seen], completed[seen])
    expect_true(all(is.finite(y)))
  }
  expect_true(any(read("a", 1)[row1] < 0))
  rows <- 46:80
  s <- rep(fit$scale, f)
  xs <- sweep(x[rows, ], 2, s, "/")
  ms <- tavo:::draw_order(which(!seen[rows, ]), length(rows))
  p <- tavo:::fit_scale_parameters(coef(fit), fit$scale)
  z <- stream_normals(4, 2, 3, length(ms))
  cond <- tavo:::tavo_conditional_cpp(xs, d, f, p$mu, p$Sc, p$Ss, p$sigma2, matrix(z))
  expect_identical(read("a", 2)[rows, ][ms], cond$draws[, 1] * s[(ms - 1) %/% length(rows) + 1])
  # The same seed gives the same imputations, and imputation j does not
  # depend on m.
  tavo_impute(fit, m = 2, seed = 4, method = "fixed", write = block_writer(dir, "b"))
  for (j in 1:2) expect_identical(read("b", j), read("a", j))
  # Without a seed, the caller's stream moves by the one seed drawn from it.
  set.seed(3)
  tavo_impute(fit, m = 1, method = "fixed", write = block_writer(dir, "b"))
  after <- runif(1)
  set.seed(3)
  sample.int(.Machine$integer.max, 1)
  expect_identical(runif(1), after)

  # Proper imputations: each from a refit of a resample on the workers.
  bounds <- list(`1` = c(0, Inf))
  res <- tavo_impute(fit, m = 2, seed = 4, bounds = bounds, write = block_writer(dir, "c"))
  rf <- attr(res, "refits")
  expect_identical(nrow(rf), 2L)
  expect_true(all(rf$converged) && all(rf$redrawn == 0L) && all(is.na(rf$warning)))
  for (j in 1:2) {
    y <- read("c", j)
    expect_identical(y[seen], completed[seen])
    expect_true(all(y[row1] >= 0))
    expect_true(all(is.finite(y)))
  }
  expect_false(identical(read("c", 1), read("c", 2)))
  tavo_impute(fit, m = 1, seed = 4, bounds = bounds, write = block_writer(dir, "d"))
  expect_identical(read("d", 1), read("c", 1))
  expect_identical(tavo_blocks_collect(fit$blocks), completed)

  # New observations are returned, refitted on the workers.
  new <- x[1:6, ]
  imp <- tavo_impute(fit, m = 2, seed = 1, newdata = new, bounds = bounds)
  expect_s3_class(imp, "tavo_imputations")
  for (y in imp) {
    expect_identical(y[is.finite(new)], new[is.finite(new)])
    expect_true(all(is.finite(y)) && all(y[, seq(1, 12, 3)] >= 0))
  }

  # Argument errors, before anything is written.
  lo <- min(x[, seq(2, 12, 3)], na.rm = TRUE)
  at <- which(x == lo, arr.ind = TRUE)[1, ]
  block <- findInterval(at[[1]] - 1, c(0L, ends))
  w <- block_writer(dir, "e")
  cases <- list(
    list(list(), "give `write`, a function(rows, block, imputation)"),
    list(list(write = "f"), "`write` must be NULL or a function(rows, block, imputation), not character \"f\""),
    list(list(write = w, cluster = cl), "`cluster` must be NULL for a fit from loader functions"),
    list(list(write = w, newdata = new), "`write` is only for imputing the sample of a fit from loader functions"),
    list(list(write = w, fit = modifyList(fit, list(ridge = 1))),
         "refits a fit from loader functions by the cluster's EM, which fits neither"),
    list(list(write = w, bounds = list(`2` = c(lo + 1e-9, Inf))),
         sprintf("the fit's sample has the observed value %s outside them at observation %d of block %d",
                 format(lo), at[[1]] - c(0L, ends)[block], block)))
  for (cs in cases) {
    args <- c(list(m = 1), cs[[1]])
    if (is.null(args$fit)) args$fit <- fit
    expect_error(do.call(tavo_impute, args), cs[[2]], fixed = TRUE, class = "tavo_error")
  }
  expect_length(list.files(dir, "^e-"), 0)
  tavo_blocks_free(fit$blocks)
})

test_that("a loader sample that cannot be fitted is refused before iterating", {
  x <- dat$x
  one <- x[1, , drop = FALSE]
  gap <- x
  gap[, 5] <- NA  # position [2, 2] never observed
  cases <- list(
    list(row_loaders(one, 1L), "`y` must hold at least 2 observations"),
    list(row_loaders(x[1:2, ], 1:2), "`y` must hold at least 2 observations"),  # row 2 is all NA
    list(row_loaders(gap, c(100L, nrow(x))), "never observes entry [2, 2], so its mean is not identified"),
    list(row_loaders(x[2, , drop = FALSE], 1L), "has no observed (finite) entries"))
  for (cs in cases) {
    expect_error(tavo(cs[[1]], d = dat$d, f = dat$f, cluster = cl), cs[[2]], fixed = TRUE,
                 class = "tavo_error")
  }
  # Evaluating the model at the starting values needs no iteration.
  start <- tavo(row_loaders(one, 1L), d = dat$d, f = dat$f, max_iter = 0, cluster = cl)
  expect_identical(start$n, 1L)
  tavo_blocks_free(start$blocks)
  expect_identical(block_states(cl), list(0L, 0L))
})

test_that("a sample refused while the workers load it leaves them clean", {
  # The master checks the E-step's memory while the workers load their rows:
  # the single-process refusal, and nothing left on the workers or on disk.
  set.seed(8)
  x <- matrix(rnorm(3 * 75000), 3)
  x[2, -(1:1000)] <- NA   # 74000 missing entries in one observation
  msg <- "observation 2 of `y` has 74000 missing entries"
  expect_error(suppressWarnings(tavo(x, d = 300, f = 250)), msg, fixed = TRUE)
  expect_error(suppressWarnings(tavo(x, d = 300, f = 250, cluster = cl)), msg, fixed = TRUE)
  expect_identical(block_states(cl), list(0L, 0L))
  expect_identical(list.files(file.path(tempdir(), "tavo-exchange")), "probe")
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
  # Values whose squares overflow make every sum infinite: the block that
  # holds them is named, not the first worker to meet the infinite means.
  huge <- x[101:240, ]
  huge[, 1] <- c(1e308, -1e308)
  bad[[2]] <- row_loaders(huge, nrow(huge))[[1]]
  expect_error(tavo(bad, d = dat$d, f = dat$f, cluster = cl),
               "block 2 of `y` (loaded on worker 2) holds values so large that their squares overflow",
               fixed = TRUE, class = "tavo_error")
  bad[[2]] <- function() matrix(NA_real_, 3, 12)
  bad[[1]] <- bad[[2]]
  expect_error(tavo(bad, d = dat$d, f = dat$f, cluster = cl), "has no observed (finite) entries",
               fixed = TRUE)
  # The cluster is still usable and no block state is left on it.
  expect_identical(block_states(cl), list(0L, 0L))
  fit <- em_cluster(cl, loaders, dat$d, dat$f, NULL, NULL, NULL, NULL, 5L, 0, 3L)
  expect_same_fit(fit, scaled_fit(x, dat$d, dat$f, fit$scale, 0, 3L), 1e-10)
  tavo_blocks_free(fit$blocks)
})

test_that("an exchange file cut short fails the fit with its cause, and the cluster goes on", {
  # Worker 2 cuts its long replies (the pairwise sums of the start, 24 x 24
  # each, then the E-step's statistics) in half.
  spill <- tavo:::spill
  set_worker_function(cl[2], "spill", function(v, dir) {
    note <- get("spill_whole", envir = globalenv())(v, dir)
    if (inherits(note, "tavo_spilled")) {
      size <- file.size(note$path)
      writeBin(readBin(note$path, "raw", size)[seq_len(size %/% 2)], note$path)
    }
    note
  })
  parallel::clusterCall(cl[2], function(f) assign("spill_whole", f, envir = globalenv()), spill)
  big <- cluster_data(200, d = 4, f = 6)
  arr <- array(t(big$x), c(4, 6, 200))
  err <- tryCatch(tavo(arr, cluster = cl), error = identity)
  set_worker_function(cl[2], "spill", spill)
  expect_match(conditionMessage(err), paste0(
    "^worker 2 failed while computing starting values \\(before iteration 1\\): the exchange ",
    "file .*spill-[0-9a-f]+ could not be ",
    "read \\(.*\\): it is cut short or damaged"))
  expect_no_match(conditionMessage(err), "restart")
  # The exchange stayed in step: the next fit runs, and nothing is left behind.
  expect_identical(tavo(arr, cluster = cl)$iter, tavo(arr)$iter)
  expect_identical(block_states(cl), list(0L, 0L))
  expect_identical(list.files(file.path(tempdir(), "tavo-exchange")), "probe")
})

test_that("kept blocks are reached from this session's fit only, and freed with it", {
  loaders <- row_loaders(dat$x, c(100L, nrow(dat$x)))
  held <- function(id) unlist(parallel::clusterCall(cl, function(id) {
    exists(id, envir = tavo:::.block_states)
  }, id))
  fit <- tavo(loaders, d = dat$d, f = dat$f, cluster = cl)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  # Read back in this session, the copy reaches the blocks through the
  # cluster they are on; in another session it cannot, and says why.
  expect_identical(tavo_blocks_collect(readRDS(path)$blocks), tavo_blocks_collect(fit$blocks))
  skip_if_not_installed("callr")
  other <- callr::r(function(path, libs) {
    .libPaths(libs)
    err <- tryCatch(tavo::tavo_blocks_collect(readRDS(path)$blocks), error = identity)
    list(class = class(err), message = conditionMessage(err))
  }, list(path, .libPaths()))
  expect_true("tavo_error" %in% other$class)
  expect_match(other$message, paste(
    "`blocks` are not held by a cluster of this R session: a loader fit's completed data live",
    "on the cluster of the session that made the fit.*cannot be reached from a saved copy"))
  # Once the fit is gone, its blocks are freed by the next exchange on the
  # cluster; those of a fit still held stay.
  id <- fit$blocks$id
  kept <- tavo(loaders, d = dat$d, f = dat$f, cluster = cl)
  rm(fit)
  gc()
  expect_identical(held(id), c(TRUE, TRUE))
  again <- tavo(loaders, d = dat$d, f = dat$f, cluster = cl)
  expect_identical(held(id), c(FALSE, FALSE))
  expect_identical(held(kept$blocks$id), c(TRUE, TRUE))
  tavo_blocks_free(kept$blocks)
  tavo_blocks_free(again$blocks)
  expect_identical(block_states(cl), list(0L, 0L))
})

test_that("a malformed reply names the worker and the stage", {
  loaders <- row_loaders(dat$x, c(100L, nrow(dat$x)))
  from_loaders <- function() em_cluster(cl, loaders, dat$d, dat$f, NULL, NULL, NULL, NULL,
                                        3L, 1e-8, 5L)
  in_memory <- function() em_cluster(cl, dat$x, dat$d, dat$f, dat$mu0, diag(dat$f),
                                     diag(dat$d), 1, 3L, 1e-8, 5L)
  step <- function(...) list(n = 10, G = matrix(0, 3, 4), U = diag(3), V = diag(4), s = 1)
  small <- tavo(dat$x[1:60, ], d = dat$d, f = dat$f)
  imputed <- function() tavo_impute(small, m = 4, seed = 1, ridge = 0, cluster = cl)
  cases <- list(
    list("worker_step", function(...) modifyList(step(), list(G = matrix(0, 4, 3))), in_memory,
         "during iteration 1: expected a list of n (a number), G (a 3 x 4 matrix), U (a 3 x 3 matrix), V (a 4 x 4 matrix), s (a number), all numeric; got a numeric 4 x 3 matrix as `G`"),
    list("worker_step", function(...) modifyList(step(), list(s = "1")), from_loaders,
         "during iteration 1: expected a list of n (a number)"),
    list("worker_step", function(...) 1:5, in_memory,
         "during iteration 1: expected a list of n (a number)"),
    list("worker_load", function(...) list(), from_loaders,
         "while loading its data (before iteration 1): expected a list with one element per block (1); got a list of length 0"),
    list("worker_load", function(...) list(list(n = -1, n_missing = 0)), in_memory,
         "while loading its data (before iteration 1): for block 2, expected a list of n (a number), n_missing (a number), all numeric, with n a row count"),
    list("worker_observed", function(...) list(list(sum = 1)), from_loaders,
         "while scaling its data (before iteration 1): for block 2, expected a list of sum (12 numbers)"),
    list("worker_start", function(...) "started", in_memory,
         "while loading its data (before iteration 1): expected NULL; got character \"started\""),
    list("worker_completed", function(...) list(matrix(0, 2, 12)), in_memory,
         "while gathering the completed data: for block 2, expected a numeric 120 x 12 matrix; got a numeric 2 x 12 matrix"),
    # another sample's imputations
    list("worker_bootstrap", function(job, task) lapply(job$seeds, function(s) {
      list(rows = matrix(0, 2, 12), converged = TRUE, iter = 1L, redrawn = 0L, warning = NA_character_)
    }), imputed,
    "while drawing bootstrap imputations: for imputation 3, expected the imputed rows (a numeric 60 x 12 matrix) with converged, iter, redrawn and warning, or a tavo error; got a list of length 5"))
  for (cs in cases) {
    set_worker_function(cl[2], cs[[1]], cs[[2]])
    expect_error(cs[[3]](), paste("worker 2 returned a malformed reply", cs[[4]]), fixed = TRUE,
                 info = cs[[1]])
    set_worker_function(cl[2], cs[[1]], get(cs[[1]], envir = asNamespace("tavo")))
    expect_identical(block_states(cl), list(0L, 0L))
  }
  expect_same_fit(in_memory(), call_tavo(dat$x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d),
                                         1, 3L, 1e-8, 5L), 1e-10)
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

test_that("a late reply of an abandoned call is dropped, and the busy worker named", {
  # A call whose answer nobody reads, still running on worker 2 when the
  # next fit starts: the fit waits for it, says so, and drops its answer.
  parallel:::sendCall(cl[[2]], function() {
    Sys.sleep(2)
    matrix(1)
  }, list())
  expect_message(fit <- em_cluster(cl, dat$x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d),
                                   1, 3L, 1e-8, 5L),
                 "worker 2 is still busy \\(starting up, or with an earlier call")
  expect_same_fit(fit, call_tavo(dat$x, dat$d, dat$f, dat$mu0, diag(dat$f), diag(dat$d),
                                 1, 3L, 1e-8, 5L), 1e-10)
  expect_identical(parallel::clusterCall(cl, function() 7), list(7, 7))
})

# Runs child(...) (the arguments `args`) in a child R process, interrupts it
# a second after file `marker` appears and, with `signals` = 2, again 1.5 s
# later, while the first interrupt's clean-up is waiting for the workers;
# returns what the child returned.
interrupted_run <- function(child, args, marker, signals) {
  p <- callr::r_bg(child, args)
  waited <- 0
  while (!file.exists(marker) && p$is_alive() && waited < 60) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  Sys.sleep(1)
  p$interrupt()
  if (signals == 2L) {
    Sys.sleep(1.5)
    p$interrupt()
  }
  p$wait(120000)
  p$get_result()
}

# A child R process with its own 2-worker cluster: a loader fit is
# interrupted (SIGINT from the test, once or twice) while worker 2 runs its
# loader (6 s) or while the fit iterates; then the child fits again on the
# same cluster and returns what it saw.
interrupted_child <- function(marker, slow) {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  set.seed(3)
  x <- matrix(stats::rnorm(60 * 6), 60) + rep(1:6, each = 60)
  x[sample(length(x), 30)] <- NA
  first <- x[1:30, ]
  second <- x[31:60, ]
  loaders <- list(function() first, function() {
    file.create(marker)
    if (slow) Sys.sleep(6)
    second
  })
  res <- tryCatch(tavo:::em_cluster(cl, loaders, 2L, 3L, NULL, NULL, NULL, NULL, 3L, -1, 1e6L),
                  interrupt = function(e) "interrupted")
  msgs <- character()
  fit <- withCallingHandlers(tavo::tavo(x, d = 2, f = 3, cluster = cl), message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(res = res, messages = msgs, fit = stats::coef(fit),
       ref = stats::coef(tavo::tavo(x, d = 2, f = 3)),
       states = parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))),
       in_step = parallel::clusterCall(cl, function() 7))
}

test_that("a fit interrupted at any moment leaves the cluster in step for the next fit", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  cases <- list(list(during = "loading", signals = 1L, busy = FALSE),
                list(during = "iterations", signals = 1L, busy = FALSE),
                list(during = "loading", signals = 2L, busy = TRUE))
  for (cs in cases) {
    info <- sprintf("%d interrupt(s) during %s", cs$signals, cs$during)
    marker <- tempfile("loading")
    r <- interrupted_run(interrupted_child, list(marker, cs$during == "loading"), marker,
                         cs$signals)
    expect_identical(r$res, "interrupted", info = info)
    expect_equal(r$fit, r$ref, tolerance = 1e-10, info = info)
    expect_identical(r$states, list(0L, 0L), info = info)
    expect_identical(r$in_step, list(7, 7), info = info)
    # After two interrupts the loader still runs when the next fit starts.
    expect_identical(any(grepl("worker 2 is still busy", r$messages)), cs$busy, info = info)
  }
})

# A child R process with its own 2-worker cluster, on which an imputation of
# fit B is interrupted (SIGINT from the test, once or twice) while the
# workers draw it: B held in memory, whose imputations on the workers are
# made a quarter of a second slower each, or B from loaders, with a slow
# `write`. Either leaves `marker` once the workers are at it. Then fit A is
# imputed on the same cluster, held in memory and from loaders; the child
# returns those imputations with their references: in one process, and
# (loaders) on the cluster before anything was interrupted.
interrupted_impute_child <- function(marker, loader) {
  library(tavo)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  parallel::clusterCall(cl, function(marker) {
    draw <- tavo:::bootstrap_imputation
    utils::assignInNamespace("bootstrap_imputation", function(seed, task) {
      file.create(marker)
      Sys.sleep(0.25)
      draw(seed, task)
    }, "tavo")
  }, marker)
  set.seed(3)
  sample_of <- function(shift) {
    x <- matrix(stats::rnorm(30 * 6), 30) + rep(1:6 + shift, each = 30)
    x[sample(length(x), 20)] <- NA
    x
  }
  xa <- sample_of(0)
  xb <- sample_of(10)
  halves <- function(x) list(function() x[1:15, ], function() x[16:30, ])
  a <- tavo(xa, d = 2, f = 3)
  la <- tavo(halves(xa), d = 2, f = 3, cluster = cl)
  rows <- function(rows, block, imputation) rows
  ref_la <- tavo_impute(la, m = 2, seed = 1, write = rows)
  long <- if (loader) {
    lb <- tavo(halves(xb), d = 2, f = 3, cluster = cl)
    quote(tavo_impute(lb, m = 10, seed = 2, method = "fixed",
                      write = function(rows, block, imputation) {
                        file.create(marker)
                        Sys.sleep(0.5)
                        rows
                      }))
  } else {
    b <- tavo(xb, d = 2, f = 3)
    quote(tavo_impute(b, m = 40, seed = 2, ridge = 0, cluster = cl))
  }
  msgs <- character()
  keep <- function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  }
  res <- withCallingHandlers(tryCatch({
    eval(long)
    "finished"
  }, interrupt = function(e) "interrupted"), message = keep)
  # The imputations and their refits (not the call, which names the cluster).
  own <- function(imp) list(sets = lapply(seq_along(imp), function(k) imp[[k]]),
                            refits = attr(imp, "refits"))
  next_a <- withCallingHandlers(tryCatch(
    list(memory = own(tavo_impute(a, m = 3, seed = 1, cluster = cl)),
         loaders = tavo_impute(la, m = 2, seed = 1, write = rows)),
    error = conditionMessage), message = keep)
  list(res = res, messages = msgs, next_a = next_a,
       ref = list(memory = own(tavo_impute(a, m = 3, seed = 1)), loaders = ref_la),
       in_step = parallel::clusterCall(cl, function() 7))
}

test_that("an interrupted cluster imputation never hands its answers to the next imputation", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  cases <- list(list(loader = FALSE, signals = 1L),
                list(loader = FALSE, signals = 2L),
                list(loader = TRUE, signals = 2L))
  for (cs in cases) {
    info <- sprintf("%d interrupt(s) of a%s imputation", cs$signals,
                    if (cs$loader) " loader fit's" else "n in-memory")
    marker <- tempfile("imputing")
    r <- interrupted_run(interrupted_impute_child, list(marker, cs$loader), marker, cs$signals)
    unlink(marker)
    expect_identical(r$res, "interrupted", info = info)
    # A's own imputations, those of one process (in memory) and of an
    # uninterrupted cluster (loaders).
    expect_identical(r$next_a, r$ref, info = info)
    expect_identical(r$in_step, list(7, 7), info = info)
    # Once: the call waited for the workers to finish; twice: it left them
    # at it, and the next call waited for them and dropped their answers.
    expect_true(any(grepl(if (cs$signals == 1L) "waiting for worker [12] to finish"
                          else "worker [12] is still busy", r$messages)), info = info)
  }
})

test_that("the native block state refuses what it did not make", {
  x <- dat$x[1:20, ]
  create <- function(...) call_routine("tavo_block_create_cpp", ...)
  step <- function(b, ...) call_routine("tavo_block_step_cpp", b, ...)
  expect_error(create(x, 3L, 5L), "x has an incompatible number of columns")
  expect_error(create(x, 0L, 12L), "d must be a positive number of rows")
  scale <- function(b, s) call_routine("tavo_block_scale_cpp", b, s)
  completed <- function(b) call_routine("tavo_block_completed_cpp", b)
  b <- create(x, 3L, 4L)
  A <- diag(3)
  B <- diag(4)
  expect_error(step(b, dat$mu0, A, B, 1, 2L), "block has not been started")
  expect_error(scale(b, c(1, 2)), "s must have d elements")
  expect_error(scale(b, c(1, 0, 2)), "s must be finite and positive")
  # Row r of every column divided by s[r] and multiplied back on the way out
  # (powers of 2: exactly).
  scale(b, c(2, 4, 0.5))
  expect_identical(completed(b), x)
  expect_equal(as.vector(call_routine("tavo_block_observed_cpp", b, numeric(12))$sum),
               colSums(sweep(x, 2, rep(c(2, 4, 0.5), 4), "/"), na.rm = TRUE))
  expect_error(scale(b, c(2, 4, 0.5)), "block has already been scaled")
  call_routine("tavo_block_start_cpp", b, dat$mu0)
  b2 <- create(x, 3L, 4L)
  call_routine("tavo_block_start_cpp", b2, dat$mu0)
  expect_error(scale(b2, c(1, 2, 3)), "block has already been started")
  expect_error(step(b, dat$mu0, diag(2), B, 1, 2L), "A must be a d x d matrix")
  expect_error(step(b, dat$mu0, A, B, Inf, 2L), "tau must be finite and positive")
  expect_named(step(b, dat$mu0, A, B, 1, 2L), c("n", "G", "U", "V", "s"))
  expect_error(step(unserialize(serialize(b, NULL)), dat$mu0, A, B, 1, 2L),
               "not available in this process")
  expect_error(step(new.env(), dat$mu0, A, B, 1, 2L), "created by this package")
  # A kept block refitted with weights holds the fit's completed rows again
  # as soon as the refit ends or the rows are read.
  kept <- create(x, 3L, 4L)
  call_routine("tavo_block_start_cpp", kept, dat$mu0)
  step(kept, dat$mu0, A, B, 1, 2L)
  refit <- function(b, w) call_routine("tavo_block_refit_begin_cpp", b, w)
  expect_error(refit(kept, rep(1, 20)), "block is not kept")
  call_routine("tavo_block_trim_cpp", kept)
  rows <- completed(kept)
  expect_error(refit(kept, rep(1, 3)), "weights must have one value per observation")
  expect_error(refit(kept, c(-1, rep(1, 19))), "weights must be finite and non-negative")
  refit(kept, rep(c(0, 2), 10))
  call_routine("tavo_block_start_cpp", kept, dat$mu0 + 1)
  expect_named(step(kept, dat$mu0 + 1, A, B, 1, 2L), c("n", "G", "U", "V", "s"))
  expect_identical(completed(kept), rows)
  expect_error(step(kept, dat$mu0, A, B, 1, 2L), "block has not been started")
  # Its missing positions in the order drawn, its draws those of its rows,
  # and its rows with any values at the missing positions.
  miss <- call_routine("tavo_block_missing_cpp", kept)
  expect_identical(miss, as.double(tavo:::draw_order(which(is.na(x)), nrow(x))))
  z <- matrix(rnorm(2 * length(miss)), ncol = 2)
  expect_identical(call_routine("tavo_block_draws_cpp", kept, dat$mu0, diag(4), diag(3), 1, z),
                   tavo:::tavo_conditional_cpp(x, 3L, 4L, dat$mu0, diag(4), diag(3), 1, z)$draws)
  expect_identical(call_routine("tavo_block_rows_cpp", kept, c(2, 1), NA_real_, FALSE), x[2:1, ])
  expect_error(call_routine("tavo_block_rows_cpp", kept, 21, NA_real_, FALSE),
               "rows must be row numbers of the block")
  call_routine("tavo_block_free_cpp", b)
  call_routine("tavo_block_free_cpp", b)
  expect_error(step(b, dat$mu0, A, B, 1, 2L), "not available in this process")
  # The master's EM refuses workers' sums of the wrong shape.
  transposed_sums <- function(iteration, mu, Ss, Sc, sigma2, A, B, tau, loglik) {
    list(n = 10, G = matrix(0, 4, 3), U = diag(3), V = diag(4), s = 1)
  }
  expect_error(call_routine("tavo_fit_cluster_cpp", transposed_sums, 3L, 4L, numeric(),
                            dat$mu0, diag(4), diag(3), 1, 1e-8, 5L, 0, NULL, c(0L, 0L), 0,
                            numeric(), numeric(), 1L, "em", 0L),
               "the E-step of the blocks returned sums of the wrong size")
  # A design has one row per row of the block, before it starts; its means
  # then take k coefficient matrices, about which its rows are drawn.
  design <- function(b, X) call_routine("tavo_block_design_cpp", b, X)
  withd <- create(x, 3L, 4L)
  expect_error(design(withd, matrix(1, 19, 2)), "one row per row of the block")
  expect_error(design(withd, cbind(1, c(NA, 1:19))), "finite matrix")
  design(withd, cbind(1, 1:20))
  expect_error(call_routine("tavo_block_start_cpp", withd, dat$mu0), "d x \\(f k\\) matrix")
  call_routine("tavo_block_start_cpp", withd, cbind(dat$mu0, dat$mu0 / 10))
  expect_error(design(withd, cbind(1, 1:20)), "already been started")
  call_routine("tavo_block_trim_cpp", withd)
  mu <- cbind(dat$mu0, dat$mu0 / 10)
  means <- tavo:::design_means(cbind(1, 1:20), mu, 3L, 4L)
  p <- list(mu = mu, Sc = diag(4), Ss = diag(3), sigma2 = 1)
  expect_equal(call_routine("tavo_block_draws_cpp", withd, mu, diag(4), diag(3), 1, z),
               tavo:::conditional_draws_about(x, 3L, 4L, p, means, z, rep(1, 3),
                                              call_routine("tavo_block_missing_cpp", withd)),
               tolerance = 1e-12)
  expect_error(call_routine("tavo_block_draws_cpp", withd, dat$mu0, diag(4), diag(3), 1, z),
               "d x \\(f k\\) matrix")
})

# ---- workers that do not read the exchange directory ---------------------------
# options(tavo.cluster_files = FALSE) makes the local workers behave as
# workers on other hosts: rows travel as packets through the sockets.

# A worker function that passes the packets worker_completed() returns
# through change(); the original waits in the worker's global environment.
changed_packets <- function(change) {
  f <- function(...) lapply(get("completed_whole", envir = globalenv())(...), change)
  environment(f) <- list2env(list(change = change), parent = globalenv())
  f
}

test_that("workers without the exchange directory get and give rows as packets, with the same results", {
  big <- cluster_data(200, d = 4, f = 6)
  arr <- array(t(big$x), c(4, 6, 200))
  small <- tavo(big$x[1:80, ], d = 4, f = 6)
  keys <- c("mu", "Ss", "Sc", "sigma2", "completed", "iter", "trace")
  cases <- list(
    rows = function() tavo(big$x, d = 4, f = 6, cluster = cl)[keys],
    array = function() tavo(arr, cluster = cl)[keys],
    counts = function() tavo(array(as.integer(round(arr * 10)), dim(arr)), cluster = cl)[keys],
    transformed = function() tavo(abs(big$x) + 1, d = 4, f = 6, cluster = cl,
                                  transform = rep("log", 4))[keys],
    kept_blocks = function() {
      kept <- tavo(row_loaders(big$x, c(70L, 150L, 200L)), d = 4, f = 6, cluster = cl)
      on.exit(tavo_blocks_free(kept$blocks))
      tavo_blocks_collect(kept$blocks, which = c(3, 1))
    },
    imputations = function() {
      imp <- tavo_impute(small, m = 3, seed = 2, cluster = cl)
      lapply(1:3, function(j) complete(imp, j))
    })
  for (nm in names(cases)) {
    files <- cases[[nm]]()
    old <- options(tavo.cluster_files = FALSE)
    socket <- cases[[nm]]()
    options(old)
    expect_identical(socket, files, info = nm)
  }
  expect_identical(tavo(big$x, d = 4, f = 6)$completed[is.finite(big$x)], big$x[is.finite(big$x)])
  expect_identical(block_states(cl), list(0L, 0L))
})

test_that("rows packets are read in either byte order, and a damaged one is refused", {
  x <- dat$x[1:7, 1:5]
  x[4, 2] <- -0
  pack <- function(...) tavo:::tavo_rows_pack_cpp(...)
  rows <- function(p, r, c) tavo:::tavo_packet_rows_cpp(p, r, c, "the packet")
  # The other byte order: the tag as it is, every number after it reversed.
  swap <- function(p) c(p[1:8], as.vector(matrix(p[-(1:8)], 8)[8:1, ]))
  p <- pack(x, NULL, 2, 5)
  expect_identical(rows(swap(p), 5, 5), x[2:6, ])
  expect_identical(1 / rows(swap(p), 5, 5)[3, 2], -Inf)
  y <- array(t(x), c(5, 1, 7))
  expect_identical(rows(swap(pack(y, 5, 3, 4)), 4, 5), x[3:6, ])
  cases <- list(
    list(p[-length(p)], 5, 5, "holds 199 bytes of values where its header gives 5 x 5 values: it was cut short or damaged"),
    list(p[1:20], 5, 5, "is not a packet of rows: it is shorter than a header"),
    list(replace(p, 5:8, charToRaw("RoWs")), 5, 5, "is not a packet of rows"),
    list(replace(p, 25:32, as.raw(7)), 5, 5, "is damaged: its header's check value is not 1.0 in either byte order"),
    list(replace(p, 9:16, as.raw(255)), 5, 5, "is damaged: its header gives an impossible size"),
    list(p, 4, 5, "holds 5 x 5 values, not the 4 x 5 expected"),
    list(as.double(p), 5, 5, "is not a packet of rows: not a raw vector"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    expect_error(rows(cs[[1]], cs[[2]], cs[[3]]), paste("the packet", cs[[4]]), fixed = TRUE, info = k)
  }
  expect_identical(p, pack(x, NULL, 2, 5))   # the input is not turned in place
})

test_that("on the socket path a packet of the other byte order is read; a damaged one, or a message of the other byte order, is named", {
  old <- options(tavo.cluster_files = FALSE)
  on.exit(options(old))
  big <- cluster_data(200, d = 4, f = 6)
  fit <- function() tavo(big$x, d = 4, f = 6, cluster = cl)
  expected <- fit()
  parallel::clusterCall(cl[2], function(f, g) {
    assign("completed_whole", f, envir = globalenv())
    assign("pack_whole", g, envir = globalenv())
  }, tavo:::worker_completed, tavo:::pack_message)
  swapped <- function(p) c(p[1:8], as.vector(matrix(p[-(1:8)], 8)[8:1, ]))
  environment(swapped) <- globalenv()
  gathering <- "worker 2 returned a malformed reply while gathering the completed data: the packet of block 2"
  cases <- list(
    list("worker_completed", changed_packets(swapped), NULL),
    list("worker_completed", changed_packets(function(p) p[-length(p)]),
         paste(gathering, "holds 2023 bytes of values where its header gives 253 x 1 values: it was cut short or damaged")),
    list("worker_completed", changed_packets(function(p) replace(p, 1:4, as.raw(0))),
         paste(gathering, "is not a packet of rows")),
    # The first long reply (the pairwise sums of the start), cut short on
    # the way.
    list("pack_message", function(v) {
      p <- get("pack_whole", envir = globalenv())(v)
      if (inherits(p, "tavo_packed")) p$bytes <- p$bytes[1:100]
      p
    }, "worker 2 failed while computing starting values (before iteration 1): its message could not be read"),
    # The same as a machine of the other byte order writes it.
    list("pack_message", function(v) {
      p <- get("pack_whole", envir = globalenv())(v)
      if (inherits(p, "tavo_packed")) p$bytes[3:6] <- rev(p$bytes[3:6])
      p
    }, paste("worker 2 failed while computing starting values (before iteration 1): its message",
             "was made on a machine of the other byte order")))
  for (cs in cases) {
    environment(cs[[2]]) <- if (cs[[1]] == "pack_message") globalenv() else environment(cs[[2]])
    set_worker_function(cl[2], cs[[1]], cs[[2]])
    res <- tryCatch(fit(), error = identity)
    set_worker_function(cl[2], cs[[1]], get(cs[[1]], envir = asNamespace("tavo")))
    if (is.null(cs[[3]])) {
      expect_identical(res, expected)
    } else {
      expect_match(conditionMessage(res), cs[[3]], fixed = TRUE)
    }
    expect_identical(block_states(cl), list(0L, 0L))
  }
  expect_identical(fit(), expected)
})

test_that("on the socket path a worker that dies or whose link drops is named, the others left clean", {
  skip_on_os("windows")
  old <- options(tavo.cluster_files = FALSE)
  on.exit(options(old))
  die <- function(...) tools::pskill(Sys.getpid(), tools::SIGKILL)
  drop_link <- function(...) {
    for (i in getAllConnections()) {
      if (identical(summary(getConnection(i))$class, "sockconn")) close(getConnection(i))
    }
    Sys.sleep(60)
  }
  environment(die) <- environment(drop_link) <- globalenv()
  cases <- list(
    list("worker_load", die, "while loading its data (before iteration 1)"),
    list("worker_ecm_estep", drop_link, "during iteration 1"),
    list("worker_completed", die, "while gathering the completed data"))
  for (cs in cases) {
    cl3 <- local_cluster(3)
    set_worker_function(cl3[2], cs[[1]], cs[[2]])
    expect_error(tavo(dat$x, d = dat$d, f = dat$f, cluster = cl3),
                 paste("worker 2 stopped responding", cs[[3]]), fixed = TRUE, info = cs[[1]])
    expect_identical(parallel::clusterCall(cl3[c(1, 3)], function() 7), list(7, 7))
    expect_identical(block_states(cl3[c(1, 3)]), list(0L, 0L))
    parallel::stopCluster(cl3[c(1, 3)])
    close(cl3[[2]]$con)
  }
})

parallel::stopCluster(cl)
