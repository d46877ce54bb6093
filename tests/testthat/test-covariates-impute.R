# Covariates in the mean, as imputation, prediction and the E-step see them:
# every observation is centred at its own mean M_i.

test_that("tavo_moments with one mean per observation is exact Gaussian conditioning about M_i", {
  set.seed(5)
  d <- 2L
  f <- 3L
  n <- 6L
  A <- solve(rand_spd(d))
  B <- solve(rand_spd(f))
  tau <- 0.7
  M <- matrix(rnorm(n * d * f, sd = 5), n, d * f)
  x <- M + sim_tavo(n, matrix(0, d, f), solve(B), solve(A), 1 / tau)
  miss <- list(integer(0), 3, c(1, 6), c(2, 3, 5), 1:6, 4)
  for (i in seq_len(n)) x[i, miss[[i]]] <- NA
  Marr <- array(t(M), c(d, f, n))
  xarr <- array(t(x), c(d, f, n))
  r <- tavo_moments(x, d, f, M, A, B, tau, sweeps = 400L)
  for (i in seq_len(n)) {
    o <- dense_conditional_prec(x[i, ], M[i, ], A, B, tau)
    expect_close(r$completed[i, ], o$completed, 1e-9, info = i)
    if (length(o$missing)) expect_close(r$conditional_cov[[i]], o$cov, 1e-9, info = i)
  }
  # Observed entries come back to the last bit, not as (x - M) + M.
  expect_identical(r$completed[!is.na(x)], x[!is.na(x)])
  # The corrections involve the conditional covariances only: those of the
  # model about a shared mean.
  shared <- tavo_moments(x, d, f, M[1, ], A, B, tau, sweeps = 400L)
  expect_equal(r[c("conditional_cov", "row_correction", "col_correction",
                   "scale_correction")],
               shared[c("conditional_cov", "row_correction", "col_correction",
                        "scale_correction")], tolerance = 1e-12)
  # Every shape of the means and of the sample gives the same numbers; a
  # mean repeated for every observation is the shared mean.
  for (args in list(list(xarr, mean = Marr), list(xarr, mean = M),
                    list(x, mean = Marr), list(lapply(seq_len(n), function(i) xarr[, , i]),
                                              mean = M))) {
    got <- do.call(tavo_moments, c(args, list(row_precision = A, col_precision = B,
                                              precision_multiplier = tau, sweeps = 400L)))
    expect_identical(got, r)
  }
  same <- tavo_moments(x, d, f, matrix(M[2, ], n, d * f, byrow = TRUE), A, B, tau,
                       sweeps = 400L)
  expect_equal(same, tavo_moments(x, d, f, matrix(M[2, ], d, f), A, B, tau, sweeps = 400L),
               tolerance = 1e-12)
  bad <- list(
    list(list(x, mean = M), "`d` and `f` are required when `x` is a matrix and `mean` holds one mean"),
    list(list(x, d, f, mean = Marr[, , -1]), "`mean` must be a d x f matrix, an n x \\(d f\\) matrix or a d x f x n array, here 2 x 3 x 6"),
    list(list(x, d, f, mean = replace(M, 3, NA)), "`mean` must have finite entries only"))
  for (b in bad) {
    err <- tryCatch(do.call(tavo_moments, c(b[[1]], list(row_precision = A, col_precision = B))),
                    error = identity)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), b[[2]])
  }
})
