# The EM routine "_tavo_tavo_cpp": one iteration against a plain-R E-step and
# M-step, convergence bookkeeping, the fixed point against the observed-data
# likelihood, and the input checks.

# True parameters of a 2 x 3 model with distinct, non-diagonal row and column
# covariances (d != f, so a transposed Kronecker product cannot pass).
est_truth <- list(
  d = 2L, f = 3L,
  mu = matrix(c(1, -2, 0.5, 3, 0, 1), 2, 3),
  Ss = matrix(c(1, 0.4, 0.4, 2), 2, 2),
  Sc = matrix(c(1, -0.3, 0.2, -0.3, 1.5, 0.5, 0.2, 0.5, 0.8), 3, 3),
  sigma2 = 0.6)

est_sample <- function(n, prob, seed) {
  set.seed(seed)
  with(est_truth, make_missing(sim_tavo(n, mu, Sc, Ss, sigma2), prob))
}

# Fits from a fixed, deliberately poor start.
fit_from_start <- function(x, sweeps = 10L, tol = 1e-8, max_iter = 1000L,
                           d = est_truth$d, f = est_truth$f) {
  call_tavo(x, d, f, matrix(0, d, f), diag(f), diag(d), 1, sweeps, tol,
            max_iter)
}

test_that("one iteration on complete data is the M-step formula", {
  # Start away from the sample mean and with unnormalised Sc, Ss, so the
  # scatter around the old mean and the normalisation both matter.
  x <- est_sample(25, 0, 1)
  mu0 <- matrix(0.3, 2, 3)
  Sc0 <- 2 * est_truth$Sc
  Ss0 <- matrix(c(3, -0.5, -0.5, 1), 2, 2)
  r <- call_tavo(x, 2L, 3L, mu0, Sc0, Ss0, 1.4, 5L, Inf, 10L)
  e <- dense_mstep(x, 2, 3, mu0, solve(Ss0), solve(Sc0))
  expect_true(r$converged)
  expect_identical(r$iter, 1L)
  expect_identical(r$completed, x)
  expect_equal(r$em$mu, e$mu, tolerance = 1e-12)
  expect_equal(r$em$Sc, e$Sc, tolerance = 1e-10)
  expect_equal(r$em$Ss, e$Ss, tolerance = 1e-10)
  expect_equal(r$em$sigma2, e$sigma2, tolerance = 1e-10)
  expected_rel <- sum(abs(e$mu - mu0)) / sum(abs(mu0)) +
    sum(abs(e$Sc - Sc0)) / sum(abs(Sc0)) + sum(abs(e$Ss - Ss0)) / sum(abs(Ss0)) +
    abs(e$sigma2 - 1.4) / 1.4
  expect_equal(r$relerror, expected_rel, tolerance = 1e-10)

  # The worked normalisation: V = [[4, 2], [2, 3]] with (d n) sigma2' = 2
  # (d = 1, n = 3, B = diag(1/4, 1) so that s = 4) gives Sc' = [[1, .5], [.5, 1.25]].
  y <- rbind(c(2, 1), c(0, 1), c(0, 1))
  r <- call_tavo(y, 1L, 2L, matrix(0, 1, 2), diag(c(4, 1)), matrix(1), 1, 1L,
                 0, 1L)
  expect_equal(r$em$Sc, matrix(c(1, 0.5, 0.5, 1.25), 2, 2), tolerance = 1e-15)
  expect_identical(r$em$Ss, matrix(1))
  expect_equal(r$em$sigma2, 2 / 3, tolerance = 1e-15)
  expect_equal(r$em$mu, matrix(c(2 / 3, 1), 1, 2), tolerance = 1e-15)
})

test_that("one iteration with missing data is an exact E-step then the M-step", {
  # Entry (r, c), (r', c') covary by sigma2 Ss[r, r'] Sc[c, c']: the first
  # E-step conditions on the initial parameters, so with many sweeps the
  # returned completion is the dense conditional mean.
  x <- est_sample(12, 0.35, 2)
  x[1, ] <- NA
  p <- est_truth
  r <- call_tavo(x, p$d, p$f, p$mu, p$Sc, p$Ss, p$sigma2, 400L, 0, 1L)
  cond <- lapply(seq_len(nrow(x)), function(i)
    dense_conditional(x[i, ], p$mu, p$Sc, p$Ss, p$sigma2))
  y <- t(vapply(cond, `[[`, numeric(6), "completed"))
  expect_close(r$completed, y, 1e-8)
  swapped <- dense_conditional(x[3, ], p$mu, p$Ss, p$Sc, p$sigma2)$completed
  expect_gt(max(abs(swapped - y[3, ])), 1e-3)

  # The M-step adds the conditional covariances through the corrections.
  A <- solve(p$Ss)
  B <- solve(p$Sc)
  dc <- dense_corrections(x, 2, 3, A, B, lapply(cond, `[[`, "cov"),
                          rep(1, nrow(x)))
  e <- dense_mstep(y, 2, 3, p$mu, A, B, Uc = dc$row, Vc = dc$col,
                   sc = dc$scale)
  expect_close(r$em$mu, e$mu, 1e-8)
  expect_close(r$em$Sc, e$Sc, 1e-8)
  expect_close(r$em$Ss, e$Ss, 1e-8)
  expect_close(r$em$sigma2, e$sigma2, 1e-8)
})

test_that("a singular covariance is replaced by its pseudo-inverse", {
  # Sc = [[1, 1], [1, 1]] is not positive definite: the precision used is
  # pinv(Sc) = [[.25, .25], [.25, .25]].
  set.seed(3)
  x <- matrix(stats::rnorm(40), 10, 4)
  Ss0 <- matrix(c(1, 0.2, 0.2, 1), 2, 2)
  r <- call_tavo(x, 2L, 2L, matrix(0, 2, 2), matrix(1, 2, 2), Ss0, 1, 1L, 0,
                 1L)
  e <- dense_mstep(x, 2, 2, matrix(0, 2, 2), solve(Ss0), matrix(0.25, 2, 2))
  expect_equal(r$em[c("mu", "Sc", "Ss", "sigma2")], e, tolerance = 1e-10)
})

test_that("estimates keep unit (1,1) entries and exact symmetry", {
  x <- est_sample(40, 0.3, 4)
  r <- call_tavo(x, 2L, 3L, est_truth$mu, 3 * est_truth$Sc, 2 * est_truth$Ss,
                 1, 3L, 0, 5L)
  for (S in list(r$em$Sc, r$em$Ss)) {
    expect_identical(S[1, 1], 1)
    expect_identical(S, t(S))
  }
})

test_that("the iteration count, relerror and convergence flag follow the loop", {
  x <- est_sample(30, 0.2, 5)
  one <- fit_from_start(x, tol = -1, max_iter = 1L)
  rel <- one$relerror
  cases <- list(
    list(tol = 1e-8, max_iter = 0L, iter = 0L, conv = FALSE, ran = FALSE),
    list(tol = 1e-8, max_iter = -4L, iter = -4L, conv = FALSE, ran = FALSE),
    list(tol = Inf, max_iter = 0L, iter = 0L, conv = FALSE, ran = FALSE),
    list(tol = Inf, max_iter = 50L, iter = 1L, conv = TRUE, ran = TRUE),
    list(tol = rel, max_iter = 1L, iter = 1L, conv = TRUE, ran = TRUE),
    list(tol = rel * (1 - 1e-15), max_iter = 1L, iter = 1L, conv = FALSE,
         ran = TRUE),
    list(tol = NaN, max_iter = 4L, iter = 4L, conv = FALSE, ran = TRUE),
    list(tol = -1, max_iter = 4L, iter = 4L, conv = FALSE, ran = TRUE))
  for (cs in cases) {
    r <- fit_from_start(x, tol = cs$tol, max_iter = cs$max_iter)
    info <- paste("tol", cs$tol, "max_iter", cs$max_iter)
    expect_identical(r$iter, cs$iter, info = info)
    expect_identical(r$converged, cs$conv, info = info)
    if (!cs$ran) {
      expect_identical(r$relerror, Inf, info = info)
      expect_identical(r$em, list(B = 2L, T = 3L, mu = matrix(0, 2, 3),
                                  Sc = diag(3), Ss = diag(2), sigma2 = 1),
                       info = info)
      expect_identical(r$completed, fill_with_mean(x, matrix(0, 2, 3)),
                       info = info)
    } else {
      expect_true(is.finite(r$relerror), info = info)
    }
  }
  # The estimates of the last iteration stay, converged or not.
  expect_identical(fit_from_start(x, tol = rel, max_iter = 1L)$em, one$em)
  four <- fit_from_start(x, tol = NaN, max_iter = 4L)
  expect_identical(fit_from_start(x, tol = -1, max_iter = 4L), four)
  expect_false(identical(four$em, one$em))
})

test_that("the initial completion fills missing entries from mu", {
  x <- est_sample(6, 0, 6)
  x[2, ] <- NA
  x[4, c(1, 5)] <- c(NaN, -Inf)
  mu0 <- matrix(10 * (1:6), 2, 3)
  for (sw in c(0L, -2L)) {
    # No sweep: the engine leaves the completion where it started.
    r <- call_tavo(x, 2L, 3L, mu0, est_truth$Sc, est_truth$Ss, 1, sw, 0, 1L)
    expect_identical(r$sweeps, sw)
    expected <- x
    expected[2, ] <- as.numeric(mu0)
    expected[4, c(1, 5)] <- c(10, 50)
    expect_identical(r$completed, expected)
  }
})

test_that("the result list has its keys, order and types", {
  x <- est_sample(20, 0.2, 7)
  r <- fit_from_start(x, max_iter = 3L, sweeps = 2.7)
  expect_identical(names(r), c("em", "completed", "relerror", "iter",
                               "converged", "sweeps"))
  expect_identical(names(r$em), c("B", "T", "mu", "Sc", "Ss", "sigma2"))
  expect_identical(r$em$B, 2L)
  expect_identical(r$em$T, 3L)
  expect_identical(r$sweeps, 2L)
  expect_true(is.integer(r$iter) && length(r$iter) == 1)
  expect_true(is.logical(r$converged) && length(r$converged) == 1)
  expect_true(is.double(r$relerror) && length(r$relerror) == 1)
  expect_true(is.double(r$em$sigma2) && length(r$em$sigma2) == 1)
  dims <- list(mu = c(2L, 3L), Sc = c(3L, 3L), Ss = c(2L, 2L))
  for (k in names(dims)) {
    expect_true(is.double(r$em[[k]]))
    expect_identical(attributes(r$em[[k]]), list(dim = dims[[k]]))
  }
  expect_identical(attributes(r$completed), list(dim = c(20L, 6L)))
})

test_that("the caller's objects are untouched, integer input is accepted", {
  # 5 x 5 blocks: every matrix is beyond R's small-vector pool.
  set.seed(8)
  x <- make_missing(matrix(stats::rnorm(30 * 25), 30, 25), 0.2)
  mu <- matrix(stats::rnorm(25), 5, 5)
  Sc <- rand_spd(5)
  Ss <- rand_spd(5)
  keep <- unserialize(serialize(list(x, mu, Sc, Ss), NULL))
  r <- call_tavo(x, 5L, 5L, mu, Sc, Ss, 2, 2L, 0, 3L)
  expect_identical(list(x, mu, Sc, Ss), keep)
  expect_false(identical(r$em$mu, mu))

  xi <- matrix(c(1L, 4L, 2L, 2L, 3L, 1L, 0L, 5L, 2L, 1L, 7L, 3L), 3, 4)
  ri <- call_tavo(xi, 2L, 2L, matrix(1L, 2, 2), diag(2L), diag(2L), 1L, 1L, 0,
                  2L)
  expect_identical(ri, call_tavo(xi + 0, 2L, 2L, matrix(1, 2, 2), diag(2),
                                 diag(2), 1, 1L, 0, 2L))
})

test_that("the converged fit is a stationary point of the observed-data likelihood", {
  x <- est_sample(60, 0.2, 9)
  r <- fit_from_start(x, sweeps = 30L, tol = 1e-13, max_iter = 2000L)
  expect_true(r$converged)
  em <- r$em
  ll <- function(mu = em$mu, Sc = em$Sc, Ss = em$Ss, sigma2 = em$sigma2)
    dense_loglik(x, 2, 3, mu, Sc, Ss, sigma2)
  L0 <- ll()
  h <- 1e-5
  # Each move changes one free parameter by +-h (symmetrically in Sc, Ss);
  # at a stationary point neither direction gains more than rounding, and
  # the central difference quotient vanishes.
  moves <- list()
  for (j in 1:6) moves[[length(moves) + 1]] <- function(t) {
    m <- em$mu; m[j] <- m[j] + t; ll(mu = m) }
  moves[[length(moves) + 1]] <- function(t) ll(sigma2 = em$sigma2 + t)
  for (j in 1:3) for (k in j:3) if (j + k > 2) local({
    jj <- j; kk <- k
    moves[[length(moves) + 1]] <<- function(t) {
      S <- em$Sc; S[jj, kk] <- S[jj, kk] + t; S[kk, jj] <- S[jj, kk]; ll(Sc = S) }
  })
  for (jk in list(c(1, 2), c(2, 2))) local({
    jj <- jk[1]; kk <- jk[2]
    moves[[length(moves) + 1]] <<- function(t) {
      S <- em$Ss; S[jj, kk] <- S[jj, kk] + t; S[kk, jj] <- S[jj, kk]; ll(Ss = S) }
  })
  expect_length(moves, 14)
  for (mv in moves) {
    up <- mv(h)
    down <- mv(-h)
    expect_lte(max(up, down) - L0, 1e-10)
    expect_lt(abs(up - down) / (2 * h), 1e-4)
  }
})

test_that("on complete data the fit agrees with direct alternating ML updates", {
  x <- est_sample(40, 0, 10)
  r <- fit_from_start(x, sweeps = 1L, tol = 1e-14, max_iter = 2000L)
  expect_true(r$converged)
  n <- nrow(x)
  M <- matrix(colMeans(x), 2, 3)
  D <- lapply(seq_len(n), function(i) matrix(x[i, ], 2, 3) - M)
  Sc <- diag(3)
  Ss <- diag(2)
  for (it in 1:500) {
    Sc <- Reduce(`+`, lapply(D, function(E) t(E) %*% solve(Ss, E))) / (n * 2)
    Ss <- Reduce(`+`, lapply(D, function(E) E %*% solve(Sc, t(E)))) / (n * 3)
  }
  expect_close(r$em$mu, M, 1e-10)
  expect_close(r$em$sigma2, Sc[1, 1] * Ss[1, 1], 1e-8)
  expect_close(r$em$Sc, Sc / Sc[1, 1], 1e-8)
  expect_close(r$em$Ss, Ss / Ss[1, 1], 1e-8)
})

test_that("known parameters are recovered from a large simulated sample", {
  n <- 3000
  x <- est_sample(n, 0.15, 12)
  r <- fit_from_start(x, sweeps = 5L, tol = 1e-9)
  expect_true(r$converged)
  # Sampling error of a covariance entry is about sqrt(2 / n) ~ 0.026.
  tol <- 6 * sqrt(2 / n)
  p <- est_truth
  expect_close(r$em$mu, p$mu, tol)
  expect_close(r$em$Sc, p$Sc, tol)
  expect_close(r$em$Ss, p$Ss, tol)
  expect_close(r$em$sigma2, p$sigma2, tol)
})

test_that("M-step failures are raised in their order", {
  scale <- "non-positive scale encountered during the M-step"
  norm <- "singular covariance normalization encountered during the M-step"
  mu0 <- matrix(c(1, 2, 3, 4, 5, 6), 2, 3)
  set.seed(13)
  base <- matrix(stats::rnorm(8 * 6), 8, 6)
  on_mean <- function(pos) {
    y <- base
    y[, pos] <- matrix(as.numeric(mu0)[pos], 8, length(pos), byrow = TRUE)
    y
  }
  cases <- list(
    list(scale, on_mean(1:6)),        # every D_i = 0: s = 0
    list(norm, on_mean(1:2)),         # first column on the mean: V(1,1) = 0
    list(norm, on_mean(c(1, 3, 5))),  # first row on the mean: U(1,1) = 0
    list(norm, on_mean(c(1, 2, 3, 5))),
    list(scale, matrix(0, 0, 6)))     # n = 0: s / 0
  for (cs in cases) {
    expect_error(call_tavo(cs[[2]], 2L, 3L, mu0, diag(3), diag(2), 1, 1L, 0,
                           5L), cs[[1]], fixed = TRUE, class = "tavo_breakdown")
  }
  # Negative 1 x 1 covariances go through the pseudo-inverse: [-2] -> [-0.5].
  y <- matrix(c(1, 2, 4), 3, 1)
  expect_error(call_tavo(y, 1L, 1L, matrix(0), matrix(-1), matrix(-2), 1, 1L,
                         0, 1L), norm, fixed = TRUE)
  expect_error(call_tavo(y, 1L, 1L, matrix(0), matrix(-1), matrix(2), 1, 1L, 0,
                         1L), scale, fixed = TRUE)
  # n = 0 without iterations is a valid, empty result.
  r <- call_tavo(matrix(0, 0, 6), 2L, 3L, mu0, diag(3), diag(2), 1, 1L, 0, 0L)
  expect_identical(r$completed, matrix(0, 0, 6))
})

test_that("malformed input fails with its own message, checked in order", {
  x <- est_sample(5, 0.2, 14)
  ok <- list(x = x, d = 2L, f = 3L, mu = matrix(0, 2, 3), Sc = diag(3),
             Ss = diag(2), sigma2 = 1, sweeps = 1L, tol = 0, max_iter = 2L)
  run <- function(...) do.call(call_tavo, unname(with_args(ok, ...)))
  cols <- "x has an incompatible number of columns"
  cases <- list(
    list(cols, x = x[, 1:5]),
    list(cols, x = x[, 1:5], max_iter = 0L),
    list(cols, d = 0L, sigma2 = -1),          # columns checked first
    list(cols, d = 65536L, f = 65536L, x = matrix(0, 3, 0)),
    list(cols, d = -2L, f = 3L),
    list("d must be a positive number of rows", d = 0L, x = matrix(0, 3, 0)),
    list("d must be a positive number of rows", d = -2L, f = -3L),
    list("f must be a positive number of columns", f = 0L, x = matrix(0, 3, 0)),
    list("mu must be a d x f matrix", mu = matrix(0, 3, 2)),
    list("mu must be a d x f matrix", mu = matrix(0, 2, 3)[, 1:2]),
    list("Sc must be an f x f matrix", Sc = diag(2)),
    list("Sc must be an f x f matrix", Sc = matrix(0, 3, 2), Ss = diag(3)),
    list("Ss must be a d x d matrix", Ss = diag(3)),
    list("sigma2 must be finite and positive", sigma2 = 0),
    list("sigma2 must be finite and positive", sigma2 = -1),
    list("sigma2 must be finite and positive", sigma2 = NaN),
    list("sigma2 must be finite and positive", sigma2 = Inf),
    list("sigma2 must be finite and positive", sigma2 = 1e-320),
    # Conversions made by the binding.
    list("Not a matrix.", mu = as.data.frame(matrix(0, 2, 3))),
    list("Not a matrix.", Ss = c(1, 0, 0, 1)),
    list("Not compatible with requested type: [type=list; target=double].",
         x = as.data.frame(x)),
    list("Not compatible with requested type: [type=character; target=double].",
         Sc = matrix("1", 3, 3)),
    list("Expecting a single value: [extent=0].", sigma2 = NULL),
    list("Expecting a single value: [extent=3].", tol = c(0, 0, 0)))
  for (cs in cases) {
    expect_error(do.call(run, cs[-1]), cs[[1]], fixed = TRUE,
                 info = paste(names(cs)[-1], collapse = ","))
  }
  # A failed call leaves the next one working.
  expect_identical(run(), run(max_iter = 2L))
})
