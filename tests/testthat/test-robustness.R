# Numerically hard but legal inputs: each call must end in a result whose
# promised quantities are finite, or in one of the estimation's own M-step
# errors -- never in a crash, a hang or a silent NaN.

mstep_errors <- c("non-positive scale encountered during the M-step",
                  "singular covariance normalization encountered during the M-step")

# Runs a full estimation; returns the result, or the error message when it is
# one of the M-step's. The result's estimates, completed data and change
# measure must be finite, sigma2 above 1e-10 and both covariances normalised.
robust_fit <- function(x, d, f, mu, Sc, Ss, sigma2, max_iter = 25L, label = "") {
  res <- tryCatch(call_tavo(x, d, f, mu, Sc, Ss, sigma2, 3L, 1e-9, max_iter),
                  error = function(e) conditionMessage(e))
  if (is.character(res)) {
    expect_true(res %in% mstep_errors, info = paste(label, res))
    return(res)
  }
  em <- res$em
  finite <- c(em$mu, em$Sc, em$Ss, em$sigma2, res$completed,
              if (res$iter >= 1L) res$relerror)
  expect_true(all(is.finite(finite)), info = label)
  if (res$iter >= 1L) {
    expect_gt(em$sigma2, 1e-10)
    expect_identical(c(em$Sc[1, 1], em$Ss[1, 1]), c(1, 1), info = label)
  }
  obs <- is.finite(x)
  expect_identical(res$completed[obs], x[obs], info = label)
  res
}

# A sample drawn at unit scale, then multiplied by `scale` (mean included),
# so that its variance is scale^2.
robust_data <- function(n, d, f, scale = 1, prob = 0.2, seed = 1) {
  set.seed(seed)
  mu <- matrix(seq_len(d * f) / (d * f), d, f)
  Ss <- rand_spd(d); Sc <- rand_spd(f)
  x <- make_missing(sim_tavo(n, mu, Sc, Ss, 1), prob) * scale
  list(x = x, d = d, f = f, mu = mu * scale, Sc = Sc, Ss = Ss, sigma2 = scale^2)
}

test_that("singular, near-singular and indefinite starting covariances end in finite estimates", {
  s <- robust_data(30, 3, 4)
  ones <- function(k) matrix(1, k, k)
  starts <- list(
    sc_singular = list(Sc = ones(4), Ss = s$Ss),
    ss_singular = list(Sc = s$Sc, Ss = ones(3)),
    both_singular = list(Sc = ones(4), Ss = ones(3)),
    sc_near_singular = list(Sc = ones(4) + diag(1e-13, 4), Ss = s$Ss),
    ss_rank_one_plus = list(Sc = s$Sc, Ss = tcrossprod(1:3) + diag(1e-15, 3)),
    indefinite = list(Sc = diag(c(1, -1, 1, -1)), Ss = s$Ss))
  for (nm in names(starts)) {
    st <- starts[[nm]]
    res <- robust_fit(s$x, 3L, 4L, s$mu, st$Sc, st$Ss, 1, label = nm)
    # The pseudo-inverse of a positive semi-definite start is a usable
    # precision; an indefinite one may drive the scale negative.
    if (nm != "indefinite") expect_type(res, "list")
  }
  # A zero start has a zero pseudo-inverse: nothing is learnt from the data,
  # and the scale of the first M-step is zero.
  expect_identical(robust_fit(s$x, 3L, 4L, s$mu, matrix(0, 4, 4), matrix(0, 3, 3), 1),
                   mstep_errors[1])
})

test_that("the E-step turns singular precisions and extreme multipliers into finite moments", {
  s <- robust_data(10, 3, 4, prob = 0.4)
  A <- solve(s$Ss); B <- solve(s$Sc)
  completed <- s$x
  completed[is.na(s$x)] <- rep(as.numeric(s$mu), each = 10)[is.na(s$x)]
  cases <- list(
    zero_row_precision = list(A = matrix(0, 3, 3), B = B, tau = 1),
    rank_one = list(A = tcrossprod(c(1, 2, 3)), B = matrix(1, 4, 4), tau = 1),
    indefinite = list(A = diag(c(1, -2, 3)), B = B, tau = 1),
    tau_tiny = list(A = A, B = B, tau = 1e-300),
    tau_huge = list(A = A, B = B, tau = 1e300),
    tau_subnormal = list(A = A, B = B, tau = 5e-324),
    huge_precision = list(A = A * 1e300, B = B, tau = 1))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    r <- call_moments(s$x, 3L, 4L, s$mu, cs$A, cs$B, cs$tau, completed,
                      vector("list", 10), rep(1, 10), 20L, 1, TRUE)
    expect_true(all(is.finite(r$completed)), info = nm)
    # An indefinite precision gives negative fallback variances, by design.
    expect_true(all(vapply(r$conditional_cov, function(K)
      all(is.finite(K)) && (nm == "indefinite" || all(diag(K) > 0)), TRUE)), info = nm)
    expect_identical(r$completed[!is.na(s$x)], s$x[!is.na(s$x)], info = nm)
  }
})

test_that("data at variance 1e300 fit; at 1e-300 they stop with the scale error", {
  s <- robust_data(40, 2, 3, scale = 1e150, prob = 0.1)
  res <- robust_fit(s$x, 2L, 3L, s$mu, s$Sc, s$Ss, s$sigma2, label = "1e300")
  expect_type(res, "list")
  expect_lt(abs(log10(res$em$sigma2) - 300), 1)
  # The same sample at unit scale gives the same covariances.
  unit <- robust_fit(s$x / 1e150, 2L, 3L, s$mu / 1e150, s$Sc, s$Ss, 1)
  expect_equal(res$em$Sc, unit$em$Sc, tolerance = 1e-6)

  # The M-step refuses a scale at or below 1e-10.
  s <- robust_data(40, 2, 3, scale = 1e-150, prob = 0.1)
  expect_identical(robust_fit(s$x, 2L, 3L, s$mu, s$Sc, s$Ss, s$sigma2), mstep_errors[1])
})

test_that("tiny shapes: n = 1, d = 1, f = 1 end in a result or an M-step error", {
  shapes <- list(c(n = 1, d = 3, f = 4), c(n = 25, d = 1, f = 5), c(n = 25, d = 5, f = 1),
                 c(n = 25, d = 1, f = 1), c(n = 1, d = 1, f = 1))
  for (sh in shapes) {
    s <- robust_data(sh[["n"]], sh[["d"]], sh[["f"]], prob = 0.3, seed = 2)
    label <- paste(names(sh), sh, collapse = " ")
    res <- robust_fit(s$x, s$d, s$f, s$mu + 1, s$Sc, s$Ss, 2, label = label)
    if (is.list(res)) {
      if (s$d == 1) expect_identical(res$em$Ss, matrix(1), info = label)
      if (s$f == 1) expect_identical(res$em$Sc, matrix(1), info = label)
    }
    # One iteration from a start away from the data always has a positive
    # scatter, so it gives a result.
    expect_type(robust_fit(s$x, s$d, s$f, s$mu + 1, s$Sc, s$Ss, 2, max_iter = 1L,
                           label = label), "list")
  }
})

test_that("a position missing everywhere and an all-missing sample stay finite", {
  s <- robust_data(30, 3, 4)
  x <- s$x
  x[, 5] <- NA
  res <- robust_fit(x, 3L, 4L, s$mu, s$Sc, s$Ss, 1, label = "position 5 missing")
  expect_type(res, "list")

  # With nothing observed the E-step completes every row with the mean, and
  # its covariances are those of the model.
  x[] <- NA
  mu <- s$mu
  r <- call_moments(x, 3L, 4L, mu, solve(s$Ss), solve(s$Sc), 1 / 2,
                    matrix(rep(as.numeric(mu), each = 30), 30), vector("list", 30),
                    rep(1, 30), 200L, 1, TRUE)
  expect_identical(r$completed, matrix(rep(as.numeric(mu), each = 30), 30))
  expect_equal(r$conditional_cov[[30]], 2 * kronecker(s$Sc, s$Ss), tolerance = 1e-8)
  robust_fit(x, 3L, 4L, mu, s$Sc, s$Ss, 2, label = "all missing")
})

test_that("an observation too large for a 32-bit indexed covariance fails with an error", {
  # 65536 missing entries: the m x m covariance has 2^32 entries, one more
  # than a 32-bit word can count.
  d <- 256L; f <- 256L
  x <- rbind(rep(NA_real_, d * f), 0)
  big <- "requested size is too large"
  for (update in c(TRUE, FALSE)) {
    expect_error(call_moments(x, d, f, matrix(0, d, f), diag(d), diag(f), 1,
                              matrix(0, 2, d * f), list(NULL, NULL), c(1, 1), 1L, 1,
                              update), big)
  }
  expect_error(call_tavo(x, d, f, matrix(0, d, f), diag(f), diag(d), 1, 1L, 1e-6, 2L), big)
  # A fit without iterations never builds a covariance, so it has no limit.
  fit0 <- call_tavo(x, d, f, matrix(0, d, f), diag(f), diag(d), 1, 1L, 1e-6, 0L)
  expect_identical(fit0$completed[1, 1:3], c(0, 0, 0))
  expect_identical(fit0$iter, 0L)
  # The log-likelihood's blocks have the same limit (65536 observed and
  # 65536 missing entries).
  f <- 512L
  x <- matrix(0, 1, d * f)
  x[1, seq(1, d * f, by = 2)] <- NA
  expect_error(call_routine("tavo_loglik_cpp", x, d, f, matrix(0, d, f), diag(f),
                            diag(d), 1), "32-bit")
})
