# Covariates in the mean, M_i = sum_j x_ij B_j: the native fit with a
# design against least squares, the dense observed-data likelihood, nlme's
# gls() and the fit without a design.

# The native fit of rows x (n x (d f)) with design X (n x k) from the
# per-entry least-squares start; NULL X fits one mean.
design_fit <- function(x, d, f, X, algorithm = "ecm", weights = numeric(),
                       structure = c(Ss = "unstructured", Sc = "unstructured"),
                       ridge = 0, prior = list(rows = numeric(), cols = numeric()),
                       tol = 1e-12, max_iter = 5000L, block_limit = 256L) {
  mu <- if (is.null(X)) {
    matrix(colMeans(x, na.rm = TRUE), d, f)
  } else {
    tavo:::start_coefficients(x, X, d, f, if (length(weights)) weights)
  }
  tavo:::tavo_fit_cpp(x, d, f, mu, diag(f), diag(d), 1, 50L, tol, max_iter, algorithm,
                      block_limit, 0, 1024L, NULL, tavo:::family_codes(structure), ridge,
                      prior$rows, prior$cols, 20L, numeric(), weights, TRUE, X)
}

# The coefficient rows (k x (d f), row j = vec(B_j)) of a fit's mu.
coefficient_rows <- function(mu, d, f) t(matrix(mu, d * f))

# A sample of n observations with means X B (B: k x (d f) rows).
design_sample <- function(X, B, d, f, Sc, Ss, sigma2) {
  X %*% B + sim_tavo(nrow(X), matrix(0, d, f), Sc, Ss, sigma2)
}

# The matrix-normal MLE of residual rows E (mean fixed at 0, divisor n) by
# a dense flip-flop: the full covariance sigma2 (Sc kron Ss).
residual_mle <- function(E, d, f) {
  n <- nrow(E)
  Es <- lapply(seq_len(n), function(i) matrix(E[i, ], d, f))
  Ss <- diag(d)
  Sc <- diag(f)
  for (round in 1:2000) {
    Ci <- solve(Sc)
    Ss_new <- Reduce(`+`, lapply(Es, function(e) e %*% Ci %*% t(e))) / (n * f)
    Si <- solve(Ss_new)
    Sc_new <- Reduce(`+`, lapply(Es, function(e) t(e) %*% Si %*% e)) / (n * d)
    done <- max(abs(kronecker(Sc_new, Ss_new) - kronecker(Sc, Ss))) < 1e-14
    Ss <- Ss_new
    Sc <- Sc_new
    if (done) break
  }
  kronecker(Sc, Ss)
}

# The dense observed-data log-likelihood at a fit's parameters with the
# means of design X, each row counted w_i times.
design_loglik <- function(x, d, f, X, mu, Sc, Ss, sigma2, w = rep(1, nrow(x))) {
  E <- x - X %*% coefficient_rows(mu, d, f)
  sum(vapply(seq_len(nrow(x)), function(i) {
    w[i] * dense_loglik(E[i, , drop = FALSE], d, f, matrix(0, d, f), Sc, Ss, sigma2)
  }, 0))
}

test_that("with complete data the coefficients are per-entry least squares and the covariances the residuals' MLE", {
  set.seed(11)
  cases <- list(
    list(d = 2, f = 3, n = 40, alg = "ecm", weights = FALSE),
    list(d = 3, f = 2, n = 50, alg = "em", weights = FALSE),
    list(d = 2, f = 2, n = 45, alg = "ecm", weights = TRUE)
  )
  for (cs in cases) {
    d <- cs$d
    f <- cs$f
    n <- cs$n
    X <- cbind(1, rep(0:1, length.out = n), rnorm(n))
    B <- matrix(rnorm(3 * d * f, sd = 3), 3)
    x <- design_sample(X, B, d, f, rand_spd(f), rand_spd(d), 2)
    w <- if (cs$weights) runif(n, 0.2, 3) else numeric()
    r <- design_fit(x, d, f, X, cs$alg, w)
    info <- paste(cs$alg, d, f, if (cs$weights) "weighted")
    expect_true(r$converged, info = info)
    ls <- if (cs$weights) lm.wfit(X, x, w) else lm.fit(X, x)
    expect_close(coefficient_rows(r$em$mu, d, f), unname(ls$coefficients), 1e-9, info)
    E <- unname(ls$residuals)
    if (cs$weights) E <- E * sqrt(w * n / sum(w))
    expect_close(dense_cov(r$em$Sc, r$em$Ss, r$em$sigma2), residual_mle(E, d, f), 1e-8, info)
    expect_equal(r$loglik, design_loglik(x, d, f, X, r$em$mu, r$em$Sc, r$em$Ss, r$em$sigma2,
                                         if (cs$weights) w else rep(1, n)),
                 tolerance = 1e-10, info = info)
  }
})

test_that("with missing entries both algorithms reach a stationary point of the observed-data likelihood", {
  set.seed(12)
  d <- 2
  f <- 3
  n <- 60
  X <- cbind(1, rep(0:1, each = n / 2), rnorm(n))
  B <- matrix(rnorm(3 * d * f, sd = 2), 3)
  x <- make_missing(design_sample(X, B, d, f, rand_spd(f), rand_spd(d), 1.5), 0.2)
  x[5, ] <- NA  # an observation with nothing observed is completed at its mean
  ecm <- design_fit(x, d, f, X, "ecm")
  p <- ecm$em
  expect_true(ecm$converged)
  expect_close(ecm$completed[5, ], drop(X[5, ] %*% coefficient_rows(p$mu, d, f)), 1e-12)
  # "em", and "ecm" with every incomplete row sent to the Gauss-Seidel engine.
  others <- list(em = design_fit(x, d, f, X, "em", tol = 1e-13, max_iter = 20000L),
                 gauss_seidel = design_fit(x, d, f, X, "ecm", block_limit = 1L))
  for (o in names(others)) {
    expect_true(others[[o]]$converged, info = o)
    for (q in c("mu", "Sc", "Ss", "sigma2")) expect_close(others[[o]]$em[[q]], p[[q]], 1e-7, o)
  }
  expect_gt(others$gauss_seidel$fallback_rows, 0)
  ll <- function(p) design_loglik(x, d, f, X, p$mu, p$Sc, p$Ss, p$sigma2)
  expect_equal(ecm$loglik, ll(p), tolerance = 1e-10)
  # Central differences of the dense log-likelihood over every free value:
  # the coefficients, the entries of Ss and Sc but their [1, 1] (each
  # symmetric pair together), and sigma2.
  grad <- function(name, at) {
    h <- 1e-5 * max(1, abs(p[[name]][at]))
    step <- function(sign) {
      q <- p
      v <- q[[name]]
      # An entry of Ss or Sc moves with its mirror.
      idx <- if (name %in% c("Ss", "Sc")) {
        unique(c(at, (at - 1) %% nrow(v) * nrow(v) + (at - 1) %/% nrow(v) + 1))
      } else {
        at
      }
      v[idx] <- v[idx] + sign * h
      q[[name]] <- v
      ll(q)
    }
    (step(1) - step(-1)) / (2 * h)
  }
  scores <- c(vapply(seq_along(p$mu), function(j) grad("mu", j), 0),
              vapply(which(lower.tri(p$Ss, TRUE))[-1], function(j) grad("Ss", j), 0),
              vapply(which(lower.tri(p$Sc, TRUE))[-1], function(j) grad("Sc", j), 0),
              grad("sigma2", 1))
  expect_lt(max(abs(scores)), 1e-4)
})

test_that("weights count as replicated observations", {
  set.seed(13)
  d <- 2
  f <- 2
  n <- 30
  X <- cbind(1, rnorm(n))
  x <- make_missing(design_sample(X, matrix(rnorm(2 * d * f), 2), d, f, rand_spd(f),
                                  rand_spd(d), 1), 0.2)
  w <- sample(0:3, n, replace = TRUE)
  w[1:2] <- 1
  rep_rows <- rep(seq_len(n), w)
  structures <- list(c(Ss = "unstructured", Sc = "unstructured"),
                     c(Ss = "unstructured", Sc = "ar1"))
  for (structure in structures) {
    a <- design_fit(x, d, f, X, weights = as.double(w), structure = structure)
    b <- design_fit(x[rep_rows, ], d, f, X[rep_rows, , drop = FALSE], structure = structure)
    for (q in c("mu", "Sc", "Ss", "sigma2")) expect_close(a$em[[q]], b$em[[q]], 1e-8, q)
    expect_equal(a$loglik, b$loglik, tolerance = 1e-10)
  }
})

test_that("an intercept-only design fits what the one mean fits", {
  set.seed(14)
  d <- 3
  f <- 3
  n <- 50
  x <- make_missing(sim_tavo(n, matrix(rnorm(d * f, 5), d), rand_spd(f), rand_spd(d), 1), 0.25)
  prior <- list(rows = c(1, 2, 0.5), cols = c(1, 1.5, 0.5))
  defaults <- list(alg = "ecm", weights = numeric(),
                   structure = c(Ss = "unstructured", Sc = "unstructured"), ridge = 0,
                   prior = list(rows = numeric(), cols = numeric()))
  prior <- list(rows = c(1, 2, 0.5), cols = c(1, 1.5, 0.5))
  cases <- list(
    list(),
    list(alg = "em"),
    list(structure = c(Ss = "cs", Sc = "ar1")),
    list(ridge = 3, prior = prior, weights = runif(n, 0.5, 2)),
    list(structure = c(Ss = "diagonal", Sc = "toeplitz"), ridge = 1, prior = prior)
  )
  for (cs in cases) {
    a <- modifyList(defaults, cs)
    fit <- function(X) design_fit(x, d, f, X, a$alg, a$weights, a$structure, a$ridge, a$prior)
    one_mean <- fit(NULL)
    intercept <- fit(matrix(1, n, 1))
    info <- paste(a$alg, paste(a$structure, collapse = "/"), a$ridge)
    for (q in c("mu", "Sc", "Ss", "sigma2")) {
      expect_close(intercept$em[[q]], one_mean$em[[q]], 1e-7, info)
    }
    expect_equal(intercept$loglik, one_mean$loglik, tolerance = 1e-9, info = info)
    expect_close(intercept$completed, one_mean$completed, 1e-6, info)
  }
})

test_that("at d = 1 with a structured Sc the fit equals nlme's gls() by maximum likelihood", {
  skip_if_not_installed("nlme")
  set.seed(15)
  n <- 40
  f <- 5
  z <- rnorm(n)
  X <- cbind(1, z)
  rho <- 0.6
  Sc <- rho^abs(outer(1:f, 1:f, "-"))
  B <- rbind(seq(1, 3, length.out = f), seq(0.5, -0.5, length.out = f))
  x <- make_missing(design_sample(X, B, 1, f, Sc, matrix(1), 2), 0.2)
  long <- data.frame(y = as.vector(t(x)), j = rep(1:f, n), id = rep(seq_len(n), each = f),
                     z = rep(z, each = f))
  long$tf <- factor(long$j)
  long <- long[is.finite(long$y), ]
  cases <- list(ar1 = nlme::corAR1(form = ~ j | id), cs = nlme::corCompSymm(form = ~ 1 | id))
  for (s in names(cases)) {
    g <- nlme::gls(y ~ tf * z, data = long, correlation = cases[[s]], method = "ML",
                   control = nlme::glsControl(tolerance = 1e-10, msTol = 1e-10))
    r <- design_fit(x, 1, f, X, structure = c(Ss = "unstructured", Sc = s))
    expect_true(r$converged, info = s)
    expect_equal(r$loglik, as.numeric(logLik(g)), tolerance = 1e-8, info = s)
    cf <- coef(g)
    gls_rows <- rbind(cf[1] + c(0, cf[2:f]), cf["z"] + c(0, cf[paste0("tf", 2:f, ":z")]))
    expect_close(coefficient_rows(r$em$mu, 1, f), unname(gls_rows), 1e-5, s)
  }
})

test_that("a design is refused when it cannot be fitted", {
  x <- matrix(rnorm(40), 10)
  mu <- matrix(0, 2, 4)
  fit <- function(X, sum_limit = 1024L, w = numeric(), m = mu) {
    tavo:::tavo_fit_cpp(x, 2, 2, m, diag(2), diag(2), 1, 5L, 1e-8, 10L, "ecm", 256L, 0,
                        sum_limit, NULL, c(0L, 0L), 0, numeric(), numeric(), 20L, numeric(),
                        w, TRUE, X)
  }
  cases <- list(
    list(X = cbind(1, 1:10, 2 * (1:10)), mu = matrix(0, 2, 6), msg = "linearly independent"),
    list(X = cbind(1, 1:9), msg = "one row per observation"),
    list(X = cbind(1, c(NA, 2:10)), msg = "finite"),
    list(X = cbind(1, 1:10), mu = matrix(0, 2, 2), msg = "d x \\(f k\\)"),
    list(X = cbind(1, 1:10), sum_limit = 2L, msg = "sum_limit"),
    list(X = cbind(1, rep(0:1, 5)), w = rep(c(1, 0), 5), msg = "linearly independent")
  )
  for (cs in cases) {
    expect_error(fit(cs[["X"]], if (is.null(cs[["sum_limit"]])) 1024L else cs[["sum_limit"]],
                     if (is.null(cs[["w"]])) numeric() else cs[["w"]],
                     if (is.null(cs[["mu"]])) mu else cs[["mu"]]), cs[["msg"]])
  }
})

test_that("a problem's design reaches the fit, around the complete sample's statistics", {
  set.seed(16)
  d <- 2
  f <- 3
  n <- 40
  X <- cbind(1, rnorm(n))
  y <- design_sample(X, matrix(rnorm(2 * d * f, sd = 4), 2), d, f, rand_spd(f), rand_spd(d), 1)
  problem <- tavo:::tavo_problem(y, d = d, f = f, tol = 1e-12)
  expect_false(is.null(problem$stats))
  rows <- tavo:::problem_rows(problem)
  problem$design <- X
  problem$mu <- tavo:::start_coefficients(rows, X, d, f)
  expect_false(tavo:::fits_from_statistics(problem, tavo:::fit_control()))
  res <- tavo:::fit_local(problem)
  expect_close(coefficient_rows(res$em$mu, d, f), unname(lm.fit(X, rows)$coefficients), 1e-9)
})

test_that("the start and the ridge target come from each position's least squares on its observed rows", {
  set.seed(17)
  d <- 2
  f <- 2
  n <- 30
  X <- cbind(1, rnorm(n), rep(0:1, 15))
  x <- make_missing(design_sample(X, matrix(rnorm(3 * d * f), 3), d, f, diag(f), diag(d), 1), 0.3)
  w <- runif(n, 0, 2)
  for (weights in list(NULL, w)) {
    ls <- tavo:::entry_least_squares(x, X, weights)
    for (p in seq_len(d * f)) {
      obs <- is.finite(x[, p])
      ref <- lm.wfit(X[obs, ], x[obs, p], if (is.null(weights)) rep(1, sum(obs)) else w[obs])
      expect_close(ls$coef[, p], unname(ref$coefficients), 1e-12)
      expect_equal(ls$rss[p], sum(ref$weights * ref$residuals^2), tolerance = 1e-12)
    }
  }
  ls <- tavo:::entry_least_squares(x, X)
  expect_identical(tavo:::start_coefficients(x, X, d, f), matrix(t(ls$coef), d, f * 3))
  target <- tavo:::design_ridge_target(ls, d, f)
  v <- matrix(ls$rss / colSums(is.finite(x)), d, f)
  expect_equal(target$rows, rowMeans(v), tolerance = 1e-12)
  expect_equal(target$cols, colMeans(v) / mean(colMeans(v)), tolerance = 1e-12)
  x[x[, 1] > -Inf & X[, 3] == 1, 1] <- NA  # position 1 seen in one group only
  expect_error(tavo:::entry_least_squares(x, X), "position 1", class = "tavo_error")
})
