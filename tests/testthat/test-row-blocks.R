# The native code walks long samples in blocks of rows (the M-step's sums,
# the missing-entry pattern); samples longer than one block, ending in a
# partial block, must give the same results as the row-by-row definitions.

test_that("the M-step's sums are exact across blocks of observations", {
  set.seed(11)
  # Sizes chosen to span two or more blocks and end in a partial one.
  cases <- list(c(d = 2, f = 3, n = 1500), c(d = 5, f = 4, n = 450),
                c(d = 3, f = 1, n = 1400))
  for (cs in cases) {
    d <- cs[["d"]]; f <- cs[["f"]]; n <- cs[["n"]]
    Ss <- rand_spd(d); Sc <- rand_spd(f)
    mu <- matrix(stats::rnorm(d * f), d, f)
    x <- sim_tavo(n, mu, Sc, Ss, 2)
    mu0 <- mu + 0.1  # sums around the iteration's mean, not the sample mean
    r <- call_tavo(x, as.integer(d), as.integer(f), mu0, Sc, Ss, 2, 1L, -1, 1L)
    e <- dense_mstep(x, d, f, mu0, solve(Ss), solve(Sc))
    expect_equal(r$em[c("mu", "Sc", "Ss", "sigma2")], e, tolerance = 1e-10,
                 info = sprintf("d = %d, f = %d, n = %d", d, f, n))
  }
})

test_that("the missing-entry pattern is right for every row of a long sample", {
  set.seed(12)
  d <- 3L; f <- 2L; n <- 700L
  x <- make_missing(matrix(stats::rnorm(n * d * f), n), 0.3)
  x[5, ] <- NA
  x[n, ] <- Inf
  # Diagonal precisions whose products identify the position: the fallback
  # variance of entry (r, c) is 1 / (2^r 3^c).
  A <- diag(2^(0:(d - 1)))
  B <- diag(3^(0:(f - 1)))
  pos_var <- 1 / as.numeric(outer(2^(0:(d - 1)), 3^(0:(f - 1))))
  r <- call_moments(x, d, f, matrix(0, d, f), A, B, 1, x, vector("list", n),
                    rep(1, n), 1L, 1, FALSE)
  expected <- lapply(seq_len(n), function(i) {
    miss <- which(!is.finite(x[i, ]))
    if (length(miss)) diag(pos_var[miss], length(miss)) else matrix(0, 0, 0)
  })
  expect_identical(r$conditional_cov, expected)
})
