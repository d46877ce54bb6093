# The E-step routine "_tavo_tavo_moments_cpp", checked against exact dense
# Gaussian conditioning (helper-oracle.R) and against the definitions of its
# outputs.

# A 2 x 3 problem with six observations covering every kind of pattern:
# complete, one, two, three and all entries missing. Precisions are full
# (not diagonal) so that the Kronecker structure matters.
moments_fixture <- function(seed = 11) {
  set.seed(seed)
  d <- 2L
  f <- 3L
  A <- solve(rand_spd(d))
  B <- solve(rand_spd(f))
  tau <- 0.7
  mean <- matrix(c(0.5, -1, 2, 0, 1.5, -0.5), d, f)
  x <- sim_tavo(6, mean, solve(B), solve(A), 1 / tau)
  miss <- list(integer(0), 3, c(1, 6), c(2, 3, 5), 1:6, 4)
  for (i in seq_along(miss)) x[i, miss[[i]]] <- NA
  completed <- x
  # Deliberately poor starting values for the missing entries.
  completed[is.na(x)] <- seq(-3, 3, length.out = sum(is.na(x)))
  list(x = x, d = d, f = f, mean = mean, row_precision = A,
       col_precision = B, precision_multiplier = tau, completed = completed,
       conditional_cov = vector("list", nrow(x)),
       weights = c(1, 0.5, 2, 1.5, 0, 3), sweeps = 1L,
       warm_start_weight = 1, update = TRUE)
}

run_moments <- function(args, ...) {
  args <- with_args(args, ...)
  do.call(call_moments, unname(args[c("x", "d", "f", "mean", "row_precision",
    "col_precision", "precision_multiplier", "completed", "conditional_cov",
    "weights", "sweeps", "warm_start_weight", "update")]))
}

# One covariance pass of the engine written out in R: row and column k of S
# are rewritten from all others so that tau * P * S = I at a fixed point.
cov_pass <- function(S, P, q, tau) {
  for (k in seq_len(nrow(S))) {
    e <- P[k, ] / q[k]
    e[k] <- 0
    y <- -as.numeric(e %*% S)
    a <- 1 / (q[k] * tau)
    s <- a - sum(e * y)
    S[k, -k] <- y[-k]
    S[-k, k] <- y[-k]
    S[k, k] <- if (is.finite(s) && s > 1e-10) s else a
  }
  (S + t(S)) / 2
}

test_that("converged moments equal exact Gaussian conditioning, corrections their definitions", {
  a <- moments_fixture()
  r <- run_moments(a, sweeps = 400L)
  tau <- a$precision_multiplier
  for (i in seq_len(nrow(a$x))) {
    o <- dense_conditional_prec(a$x[i, ], a$mean, a$row_precision,
                                a$col_precision, tau)
    expect_close(r$completed[i, ], o$completed, 1e-8)
    if (length(o$missing)) {
      expect_close(r$conditional_cov[[i]], o$cov, 1e-8)
      expect_identical(r$conditional_cov[[i]], t(r$conditional_cov[[i]]))
    }
    # The same answer through the covariance parametrisation.
    o2 <- dense_conditional(a$x[i, ], a$mean, solve(a$col_precision),
                            solve(a$row_precision), 1 / tau)
    expect_close(r$completed[i, ], o2$completed, 1e-8)
  }
  # An observation without missing entries keeps its NULL as a 0 x 0 matrix.
  expect_identical(r$conditional_cov[[1]], matrix(numeric(0), 0, 0))

  dc <- dense_corrections(a$x, a$d, a$f, a$row_precision, a$col_precision,
                          r$conditional_cov, a$weights)
  expect_equal(r$row_correction, dc$row, tolerance = 1e-12)
  expect_equal(r$col_correction, dc$col, tolerance = 1e-12)
  expect_equal(r$scale_correction, dc$scale, tolerance = 1e-12)
  # At convergence K = (tau P)^-1, so each observation adds w m / tau.
  m <- rowSums(is.na(a$x))
  expect_equal(r$scale_correction, sum(a$weights * m) / tau, tolerance = 1e-8)
  expect_equal(r$row_correction, t(r$row_correction), tolerance = 1e-12)
  expect_equal(r$col_correction, t(r$col_correction), tolerance = 1e-12)
})

test_that("the Kronecker order is (column precision) kron (row precision)", {
  # d != f and distinct A, B: conditioning with the factors swapped gives a
  # different answer, and the routine must match the right one.
  a <- moments_fixture(3)
  r <- run_moments(a, sweeps = 400L)
  i <- 4
  right <- dense_conditional_prec(a$x[i, ], a$mean, a$row_precision,
                                  a$col_precision, a$precision_multiplier)
  Q <- a$precision_multiplier * kronecker(a$row_precision, a$col_precision)
  wrong <- solve(Q[right$missing, right$missing])
  expect_close(r$conditional_cov[[i]], right$cov, 1e-8)
  expect_gt(max(abs(wrong - right$cov)), 1e-3)
})

test_that("a single missing entry is exact after one sweep", {
  a <- moments_fixture(5)
  x <- a$x[rep(1, 6), ]
  for (p in 1:6) x[p, p] <- NA
  completed <- x
  completed[is.na(x)] <- 10
  r <- run_moments(a, x = x, completed = completed, sweeps = 1L)
  tau <- a$precision_multiplier
  for (p in 1:6) {
    o <- dense_conditional_prec(x[p, ], a$mean, a$row_precision,
                                a$col_precision, tau)
    expect_equal(r$completed[p, ], o$completed, tolerance = 1e-12)
    rk <- (p - 1) %% 2 + 1
    ck <- (p - 1) %/% 2 + 1
    expect_equal(r$conditional_cov[[p]],
                 matrix(1 / (a$row_precision[rk, rk] * a$col_precision[ck, ck] * tau)),
                 tolerance = 1e-15)
  }
})

test_that("the pattern treats exactly the non-finite values as missing", {
  # Diagonal precisions with distinct entries make each fallback variance
  # 1 / (A[r, r] tau B[c, c]) name the position it belongs to.
  d <- 3L
  f <- 3L
  x <- rbind(c(NaN, NA, 0, -0, 5e-324, Inf, .Machine$double.xmax,
               -.Machine$double.xmax, -Inf),
             rep(NA, 9), rep(1, 9))
  A <- diag(c(1, 2, 4))
  B <- diag(c(1, 8, 64))
  tau <- 0.5
  r <- call_moments(x, d, f, matrix(0, d, f), A, B, tau, x,
                    list(NULL, NULL, NULL), rep(1, 3), 0L, 1, FALSE)
  v <- 1 / (tau * as.numeric(kronecker(diag(B), diag(A))))
  expect_identical(r$completed, x)
  expect_equal(diag(r$conditional_cov[[1]]), v[c(1, 2, 6, 9)])
  expect_equal(diag(r$conditional_cov[[2]]), v)
  expect_identical(r$conditional_cov[[3]], matrix(numeric(0), 0, 0))

  # The row (NaN, 3, Inf, -2, -Inf) as a 5 x 1 observation: 0, 2, 4 missing.
  y <- rbind(c(NaN, 3, Inf, -2, -Inf))
  r <- call_moments(y, 5L, 1L, matrix(0, 5, 1), diag(1:5), diag(1), 1, y,
                    list(NULL), 1, 0L, 1, FALSE)
  expect_equal(diag(r$conditional_cov[[1]]), 1 / c(1, 3, 5))
})

test_that("update = FALSE keeps completed and usable covariances, replaces the others", {
  a <- moments_fixture()
  usable <- matrix(c(2, 0.3, 0.1, 1.5), 2, 2)  # not symmetric, still usable
  covs <- list(matrix(1, 3, 3), usable, usable, matrix(NaN, 3, 3),
               diag(c(1, 1, 1, 1, 0, 1)), NULL)
  for (sw in c(0L, -1L, 5L)) {
    r <- run_moments(a, conditional_cov = covs, update = FALSE, sweeps = sw)
    expect_identical(r$completed, a$completed)
    expect_identical(r$conditional_cov[[1]], matrix(1, 3, 3))  # no missing: kept
    expect_equal(r$conditional_cov[[2]], matrix(1 / (a$precision_multiplier *
      a$row_precision[1, 1] * a$col_precision[2, 2])), tolerance = 1e-15,
      info = "wrong size")
    expect_identical(r$conditional_cov[[3]], usable)
    for (i in 4:6) {
      m <- which(is.na(a$x[i, ]))
      rk <- (m - 1) %% 2 + 1
      ck <- (m - 1) %/% 2 + 1
      v <- 1 / ((diag(a$row_precision)[rk] * a$precision_multiplier) *
                  diag(a$col_precision)[ck])
      expect_equal(r$conditional_cov[[i]], diag(v, length(v)), tolerance = 1e-15)
    }
    dc <- dense_corrections(a$x, a$d, a$f, a$row_precision, a$col_precision,
                            r$conditional_cov, a$weights)
    expect_equal(r$scale_correction, dc$scale, tolerance = 1e-12)
    expect_equal(r$row_correction, dc$row, tolerance = 1e-12)
  }
})

test_that("the warm start blends the incoming covariance with the fallback diagonal", {
  # Three entries of a 2 x 2 observation are missing (with two, one pass
  # would read only a diagonal entry of the start); one sweep from the start
  # Z * sym(K) + (1 - Z) * G.
  A <- matrix(c(2, 0.6, 0.6, 1), 2, 2)
  B <- matrix(c(1.5, -0.4, -0.4, 0.8), 2, 2)
  tau <- 1.3
  x <- rbind(c(NA, NA, -0.2, NA))
  completed <- x
  completed[is.na(x)] <- 0
  P <- kronecker(B, A)[c(1, 2, 4), c(1, 2, 4)]
  q <- diag(P)
  G <- diag(1 / (q * tau))
  K <- matrix(c(2, 0.1, 0.5, 0.3, 1.5, -0.1, -0.2, 0.4, 1.2), 3, 3)
  symK <- (K + t(K)) / 2
  cases <- list(list(Z = 0, K = K, start = G),
                list(Z = 0.25, K = K, start = 0.25 * symK + 0.75 * G),
                list(Z = 1, K = K, start = symK),
                list(Z = 7, K = K, start = symK),
                list(Z = -3, K = K, start = G),
                list(Z = NaN, K = K, start = symK),
                list(Z = 1, K = NULL, start = G),
                list(Z = 1, K = replace(diag(3), 2, NaN), start = G),
                list(Z = 1, K = diag(2), start = G),
                list(Z = 1, K = diag(c(1, 1, 1e-10)), start = G))
  for (cs in cases) {
    r <- call_moments(x, 2L, 2L, matrix(0.1, 2, 2), A, B, tau, completed,
                      list(cs$K), 1, 1L, cs$Z, TRUE)
    expect_equal(r$conditional_cov[[1]], cov_pass(cs$start, P, q, tau),
                 tolerance = 1e-14, info = paste("Z =", cs$Z))
  }
})

test_that("tiny or non-finite precision products take their replacement values", {
  x <- rbind(c(NA, 1, 2, NA))
  completed <- x
  completed[is.na(x)] <- c(5, -5)
  mean <- matrix(1, 2, 2)
  # Entry (1,1): A*B = 1e-12 -> q = 1e-10 and variance 1e10;
  # entry (2,2): A*B = 1 -> ordinary.
  A <- diag(c(1e-6, 1))
  B <- diag(c(1e-6, 1))
  r <- call_moments(x, 2L, 2L, mean, A, B, 1, completed, list(NULL), 1, 0L, 1,
                    FALSE)
  expect_equal(r$conditional_cov[[1]], diag(c(1e10, 1)))

  # Same entry alone, updated: delta = -(1e-12 (x - mean)) / 1e-10 and the
  # covariance 1 / (1e-10 tau).
  x1 <- rbind(c(NA, 1, 2, 3))
  c1 <- x1
  c1[1] <- 5
  r <- call_moments(x1, 2L, 2L, mean, A, B, 2, c1, list(NULL), 1, 1L, 1, TRUE)
  expect_equal(r$completed[1], 5 - 0.01 * (5 - 1), tolerance = 1e-14)
  expect_equal(r$conditional_cov[[1]], matrix(1 / (1e-10 * 2)))

  # A non-finite diagonal precision: q = 1e-10 and the fallback 1e10.
  r <- call_moments(x, 2L, 2L, mean, diag(c(Inf, 1)), diag(2), 1, completed,
                    list(NULL), 1, 0L, 1, FALSE)
  expect_equal(diag(r$conditional_cov[[1]]), c(1e10, 1))
  # tau enters the fallback test but not q: 1e-11 * 1 * 1 < 1e-10.
  r <- call_moments(x, 2L, 2L, mean, diag(2), diag(2), 1e-11, completed,
                    list(NULL), 1, 0L, 1, FALSE)
  expect_equal(diag(r$conditional_cov[[1]]), c(1e10, 1e10))

  # A covariance diagonal update that overflows keeps a = 1 / (q tau).
  xa <- rbind(c(NA, NA))
  r <- call_moments(xa, 2L, 1L, matrix(0, 2, 1),
                    matrix(c(1, 1e200, 1e200, 1), 2, 2), diag(1), 1, matrix(0, 1, 2),
                    list(NULL), 1, 1L, 1, TRUE)
  expect_equal(r$conditional_cov[[1]], matrix(c(1, -1e200, -1e200, 1), 2, 2))
})

test_that("weight 0 drops an observation from the corrections only", {
  a <- moments_fixture()
  r1 <- run_moments(a, sweeps = 3L, weights = rep(1, 6))
  w <- c(1, 1, 0, 1, 1, 1)
  r0 <- run_moments(a, sweeps = 3L, weights = w)
  expect_identical(r0$completed, r1$completed)
  expect_identical(r0$conditional_cov, r1$conditional_cov)
  dc <- dense_corrections(a$x, a$d, a$f, a$row_precision, a$col_precision,
                          r1$conditional_cov, w)
  expect_equal(r0$scale_correction, dc$scale, tolerance = 1e-12)
  expect_equal(r0$col_correction, dc$col, tolerance = 1e-12)
  expect_lt(r0$scale_correction, r1$scale_correction)
})

test_that("empty samples and empty observations give empty results, never NULL", {
  zero <- call_moments(matrix(0, 0, 6), 2L, 3L, matrix(0, 2, 3), diag(2),
                       diag(3), 1, matrix(0, 0, 6), NULL, numeric(0), 1L, 1,
                       TRUE)
  expect_identical(zero, list(completed = matrix(0, 0, 6),
                              conditional_cov = list(),
                              row_correction = matrix(0, 2, 2),
                              col_correction = matrix(0, 3, 3),
                              scale_correction = 0))
  nod <- call_moments(matrix(0, 2, 0), 0L, 3L, matrix(0, 0, 3),
                      matrix(0, 0, 0), diag(3), 1, matrix(0, 2, 0),
                      list(NULL, NULL), c(1, 1), 1L, 1, TRUE)
  expect_identical(nod, list(completed = matrix(0, 2, 0),
                             conditional_cov = list(matrix(0, 0, 0),
                                                    matrix(0, 0, 0)),
                             row_correction = matrix(0, 0, 0),
                             col_correction = matrix(0, 3, 3),
                             scale_correction = 0))
})

test_that("the result has the five keys in order and plain numeric matrices", {
  a <- moments_fixture()
  covs <- stats::setNames(vector("list", 6), letters[1:6])
  r <- run_moments(a, conditional_cov = covs)
  expect_identical(names(r), c("completed", "conditional_cov", "row_correction",
                               "col_correction", "scale_correction"))
  expect_null(names(r$conditional_cov))
  expect_length(r$conditional_cov, 6)
  for (el in c(list(r$completed, r$row_correction, r$col_correction),
               r$conditional_cov)) {
    expect_true(is.matrix(el) && is.double(el))
    expect_identical(names(attributes(el)), "dim")
  }
  expect_identical(dim(r$row_correction), c(2L, 2L))
  expect_identical(dim(r$col_correction), c(3L, 3L))
  expect_true(is.double(r$scale_correction) && length(r$scale_correction) == 1)
})

test_that("validation runs in a fixed order with one message per check", {
  a <- moments_fixture()
  msg <- c(dims = "x or completed has incompatible dimensions",
           mean = "mean has incompatible dimensions",
           prec = "precision matrices have incompatible dimensions",
           w = "weights must have one value per observation",
           cov = "conditional_cov must have one element per observation",
           sw = "sweeps must be positive when moments are updated",
           tau = "precision_multiplier must be positive",
           mat = "Not a matrix.",
           chr = "Not compatible with requested type: [type=character; target=double].")
  cases <- list(
    list("dims", x = a$x[, 1:5]),
    list("dims", completed = a$completed[1:5, ]),
    list("dims", completed = a$completed[, 1:5]),
    list("dims", d = -2L, f = -3L),
    # Same product d*f, so x passes; the 2 x 3 mean then fails.
    list("mean", d = 3L, f = 2L),
    list("mean", mean = t(a$mean)),
    list("prec", row_precision = diag(3)),
    list("prec", col_precision = diag(2)),
    list("prec", col_precision = matrix(0, 3, 2)),
    list("w", weights = 1:5),
    list("w", weights = 1:5, conditional_cov = list(NULL)),
    list("cov", conditional_cov = vector("list", 7)),
    list("cov", conditional_cov = NULL),
    list("sw", sweeps = 0L),
    list("sw", sweeps = -1L),
    list("sw", sweeps = NA_integer_),
    list("sw", sweeps = 0L, update = NA),
    list("sw", sweeps = 0L, precision_multiplier = 0),
    list("tau", precision_multiplier = 0),
    list("tau", precision_multiplier = -1),
    list("tau", precision_multiplier = Inf),
    list("tau", precision_multiplier = -Inf),
    list("tau", precision_multiplier = NaN),
    list("tau", precision_multiplier = NA),
    list("tau", precision_multiplier = NaN, conditional_cov = as.list(1:6)),
    list("mat", conditional_cov = as.list(1:6)),
    list("mat", conditional_cov = 1:6),
    list("mat", conditional_cov = list(NULL, NULL, data.frame(a = 1), NULL,
                                       matrix("a", 1, 1), NULL)),
    list("chr", conditional_cov = list(NULL, matrix("a", 1, 1), 1, NULL, NULL,
                                       NULL)))
  for (cs in cases) {
    expect_error(do.call(run_moments, c(list(a), cs[-1])), msg[[cs[[1]]]],
                 fixed = TRUE, info = paste(names(cs)[-1], collapse = ","))
  }
  # Accepted at the edges: update FALSE with sweeps <= 0, the smallest
  # positive multiplier, weights given as a matrix.
  expect_silent(run_moments(a, update = FALSE, sweeps = -5L))
  expect_silent(run_moments(a, precision_multiplier = 5e-324))
  expect_identical(run_moments(a, weights = matrix(a$weights, 2, 3)),
                   run_moments(a))
})

test_that("arguments are converted the way the binding converts them", {
  a <- moments_fixture()
  base <- run_moments(a)
  expect_identical(run_moments(a, d = 2.9, f = 3.2, sweeps = 1.7), base)
  expect_identical(run_moments(a, update = NA), base)
  xi <- matrix(1:12, 2, 6)
  expect_identical(run_moments(a, x = xi, completed = xi, weights = 1:2,
                               conditional_cov = list(NULL, NULL)),
                   run_moments(a, x = xi + 0, completed = xi + 0,
                               weights = c(1, 2),
                               conditional_cov = list(NULL, NULL)))
  # Integer and logical covariance elements are read as doubles.
  covs <- list(NULL, matrix(2L), matrix(TRUE, 2, 2) * 1L, NULL, NULL, NULL)
  r1 <- run_moments(a, conditional_cov = covs, update = FALSE)
  covs[[2]] <- matrix(2)
  covs[[3]] <- matrix(1, 2, 2)
  expect_identical(r1, run_moments(a, conditional_cov = covs, update = FALSE))
  covs[[3]] <- matrix(TRUE, 2, 2)
  expect_identical(r1, run_moments(a, conditional_cov = covs, update = FALSE))

  errs <- list(
    list("Not compatible with requested type: [type=character; target=double].",
         x = matrix("1", 2, 6)),
    list("Not compatible with requested type: [type=list; target=double].",
         x = as.data.frame(a$x)),
    list("Not compatible with requested type: [type=list; target=double].",
         mean = as.data.frame(a$mean)),
    list("Not a matrix.", x = as.numeric(a$x)),
    list("Expecting a single value: [extent=0].", d = NULL),
    list("Expecting a single value: [extent=3].", precision_multiplier = 1:3),
    list("Not compatible with requested type: [type=character; target=integer].",
         sweeps = "1"),
    list("Not compatible with requested type: [type=character; target=logical].",
         update = "yes"),
    list("Not compatible with requested type: [type=NULL; target=double].",
         weights = NULL))
  for (cs in errs) {
    expect_error(do.call(run_moments, c(list(a), cs[-1])), cs[[1]],
                 fixed = TRUE, info = names(cs)[2])
  }
})

test_that("the caller's objects are untouched, and a failed call leaves no trace", {
  a <- moments_fixture()
  set.seed(2)
  covs <- lapply(seq_len(6), function(i) {
    m <- sum(is.na(a$x[i, ]))
    if (m) crossprod(matrix(stats::rnorm(m * m), m)) + diag(m) else NULL
  })
  a$conditional_cov <- covs
  # x and completed (6 x 6 = 36 entries) are beyond R's small-vector pool.
  keep <- unserialize(serialize(a, NULL))
  first <- run_moments(a, sweeps = 7L, warm_start_weight = 0.5)
  expect_identical(a, keep)
  expect_error(run_moments(a, precision_multiplier = -1))
  expect_error(run_moments(a, conditional_cov = list(1, 2, 3, 4, 5, 6)))
  expect_identical(run_moments(a, sweeps = 7L, warm_start_weight = 0.5), first)
  expect_identical(a, keep)
  # Neither a failed nor a successful call disturbs R's random stream.
  set.seed(42)
  expected <- stats::runif(3)
  set.seed(42)
  try(run_moments(a, precision_multiplier = -1), silent = TRUE)
  run_moments(a)
  expect_identical(stats::runif(3), expected)
})

test_that("the two routines of the library are registered first, with their argument counts", {
  # Rcpp orders the table by source file name: a new file whose name sorts
  # before the estimation driver's would slip its routines in between.
  calls <- getDLLRegisteredRoutines("tavo")$.Call
  first <- vapply(calls[1:2], function(r) r$name, "")
  nargs <- vapply(calls[1:2], function(r) r$numParameters, 0L)
  expect_identical(unname(first), c("_tavo_tavo_moments_cpp", "_tavo_tavo_cpp"))
  expect_identical(unname(nargs), c(13L, 10L))
})
