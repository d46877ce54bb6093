# Covariance structures and the ridge prior: each structured fit is the
# maximum of the likelihood within its family (against a direct numerical
# maximisation on complete data, and as a stationary point with missing
# entries), nested families order their maxima, and the ridge fit is a
# stationary point of the penalised likelihood.

structure_matrix <- function(structure, p, theta) {
  switch(structure,
    identity = diag(p),
    diagonal = diag(c(1, exp(theta)), p),
    cs = { R <- matrix(theta, p, p); diag(R) <- 1; R },
    ar1 = theta^abs(outer(seq_len(p), seq_len(p), "-")),
    toeplitz = toeplitz(c(1, theta)))
}

structure_start <- function(structure, p) {
  switch(structure, identity = numeric(), diagonal = rep(0, p - 1), cs = 0.1, ar1 = 0.1,
         toeplitz = rep(0.1, p - 1))
}

central_gradient <- function(fun, theta, h = 1e-5) {
  vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, h * max(1, abs(theta[k])))
    (fun(theta + e) - fun(theta - e)) / (2 * e[k])
  }, numeric(1))
}

ar1_sample <- function(n, d, f, rho, seed) {
  set.seed(seed)
  Ss <- matrix(0.4, d, d) + diag(0.6 + seq_len(d) / 2, d)
  sim_tavo(n, matrix(seq_len(d * f), d, f), rho^abs(outer(1:f, 1:f, "-")), Ss, 1.5)
}

test_that("on complete data each structure of Sc gives the direct maximum of the likelihood", {
  d <- 2; f <- 4
  x <- ar1_sample(40, d, f, 0.5, 11)
  for (st in c("diagonal", "identity", "cs", "ar1", "toeplitz")) {
    fit <- tavo(x, d = d, f = f, structure = c(Sc = st), tol = 1e-13, max_iter = 5000L,
                progress = FALSE)
    mu <- matrix(colMeans(x), d, f)   # the mean's MLE on complete data, whatever Sigma
    k <- length(structure_start(st, f))
    negll <- function(par) {
      Ss <- matrix(c(1, par[1], par[1], par[2]), 2)
      Sc <- structure_matrix(st, f, par[2 + seq_len(k)])
      if (min(eigen(Ss, TRUE, TRUE)$values) <= 0 ||
          min(eigen(Sc, TRUE, TRUE)$values) <= 0) return(1e10)
      -dense_loglik(x, d, f, mu, Sc, Ss, exp(par[length(par)]))
    }
    start <- c(0, 1, structure_start(st, f), 0)
    opt <- optim(start, negll, method = "BFGS", control = list(reltol = 1e-14, maxit = 5000))
    opt <- optim(opt$par, negll, control = list(reltol = 1e-14, maxit = 20000))
    expect_equal(as.numeric(logLik(fit)), -opt$value, tolerance = 1e-9, info = st)
    theta_c <- switch(st, identity = numeric(), diagonal = log(diag(fit$Sc)[-1]),
                      cs = , ar1 = fit$Sc[1, 2], toeplitz = fit$Sc[1, -1])
    par_fit <- c(fit$Ss[1, 2], fit$Ss[2, 2], theta_c, log(fit$sigma2))
    expect_equal(par_fit, opt$par, tolerance = 1e-5, info = st)
    if (st %in% c("identity", "cs", "ar1", "toeplitz")) {
      expect_identical(unname(fit$Sc), structure_matrix(st, f, theta_c), info = st)
    }
  }
})

test_that("with missing entries a structured fit is a stationary point of the exact likelihood", {
  d <- 3; f <- 4
  x <- make_missing(ar1_sample(60, d, f, -0.4, 12), 0.25)
  cases <- list(c(Ss = "unstructured", Sc = "ar1"), c(Ss = "cs", Sc = "diagonal"),
                c(Ss = "ar1", Sc = "cs"), c(Ss = "identity", Sc = "unstructured"),
                c(Ss = "unstructured", Sc = "toeplitz"))
  for (st in cases) {
    fit <- tavo(x, d = d, f = f, structure = st, tol = 1e-13, max_iter = 5000L,
                progress = FALSE)
    expect_true(fit$converged)
    # Free values of each factor: unstructured, its lower triangle less [1, 1].
    free <- function(S, s) switch(s, unstructured = S[lower.tri(S, TRUE)][-1],
                                  diagonal = log(diag(S)[-1]), identity = numeric(),
                                  cs = , ar1 = S[1, 2], toeplitz = S[1, -1])
    build <- function(v, s, p) {
      if (s != "unstructured") return(structure_matrix(s, p, v))
      S <- diag(p)
      S[lower.tri(S, TRUE)] <- c(1, v)
      S[upper.tri(S)] <- t(S)[upper.tri(S)]
      S
    }
    vs <- free(unname(fit$Ss), st[["Ss"]])
    vc <- free(unname(fit$Sc), st[["Sc"]])
    theta <- c(as.vector(fit$mu), vs, vc, log(fit$sigma2))
    ll <- function(t) {
      ks <- length(vs); kc <- length(vc)
      dense_loglik(x, d, f, matrix(t[1:(d * f)], d, f),
                   build(t[d * f + ks + seq_len(kc)], st[["Sc"]], f),
                   build(t[d * f + seq_len(ks)], st[["Ss"]], d), exp(t[length(t)]))
    }
    expect_equal(ll(theta), as.numeric(logLik(fit)), tolerance = 1e-10)
    expect_lt(max(abs(central_gradient(ll, theta))), 1e-4)
  }
})

test_that("nested structures order their maxima and AR(1) data recover rho", {
  d <- 2; f <- 5
  x <- make_missing(ar1_sample(400, d, f, -0.6, 13), 0.2)
  ll <- vapply(c("identity", "diagonal", "cs", "ar1", "toeplitz", "unstructured"), function(st)
    as.numeric(logLik(tavo(x, d = d, f = f, structure = c(Sc = st), progress = FALSE))),
    numeric(1))
  slack <- 1e-8 * abs(ll[["unstructured"]])
  expect_lte(ll[["identity"]], ll[["diagonal"]] + slack)
  expect_lte(ll[["diagonal"]], ll[["unstructured"]] + slack)
  expect_lte(ll[["cs"]], ll[["unstructured"]] + slack)
  expect_lte(ll[["ar1"]], ll[["toeplitz"]] + slack)
  expect_lte(ll[["cs"]], ll[["toeplitz"]] + slack)
  expect_lte(ll[["toeplitz"]], ll[["unstructured"]] + slack)
  fit <- tavo(x, d = d, f = f, structure = c(Sc = "ar1"), progress = FALSE)
  expect_equal(fit$Sc[1, 2], -0.6, tolerance = 0.05)
  expect_equal(attr(logLik(fit), "df"), d * f + 2L + 1L + 1L)
})

test_that("a row structure with equal variances keeps its form in the user's units", {
  # Row 2 in other units. Where row 2 dominates the common variance, a
  # Toeplitz Ss fits rows 1 and 3 (lag 2) as close to collinear, singular
  # for units 1e4 times larger: it gets milder units.
  units <- c(cs = 1e4, toeplitz = 10)
  for (st in names(units)) {
    x <- ar1_sample(80, 3, 2, 0.3, 14)
    x[, c(2, 5)] <- x[, c(2, 5)] * units[[st]]
    fit <- tavo(x, d = 3, f = 2, structure = c(Ss = st), progress = FALSE)
    expect_equal(diag(fit$Ss), rep(1, 3), info = st)
    expect_equal(fit$Ss[1, 2], fit$Ss[2, 3], info = st)
  }
})

test_that("each family of the native table is fitted as itself and counted as R counts it", {
  tab <- tavo:::family_table()
  expect_identical(tab$code, seq_along(tab$name) - 1L)
  expect_identical(tavo:::family_codes(rev(tab$name)), rev(tab$code))
  x <- ar1_sample(30, 2, 4, 0.5, 18)
  for (st in tab$name) {
    # The code R passes reaches the native routines as this family: the
    # fitted factor is one of its members, with R's parameters.
    fit <- tavo(x, d = 2, f = 4, structure = c(Sc = st), progress = FALSE)
    fam <- tavo:::factor_family(st, 4L)
    expect_equal(fam$matrix(fam$values(unname(fit$Sc))), unname(fit$Sc), info = st)
    expect_identical(attr(logLik(fit), "df"), as.integer(2 * 4 + 2 + fam$k + 1), info = st)
    # R's parameters of the family are as many as the table counts.
    for (p in 1:5) {
      fam <- tavo:::factor_family(st, p)
      v <- seq_len(fam$k) / 10
      expect_equal(fam$values(fam$matrix(v)), v, info = paste(st, p))
      expect_identical(ncol(fam$jacobian(v)), fam$k, info = paste(st, p))
      expect_length(fam$labels(as.character(seq_len(p))), fam$k)
    }
  }
})

test_that("the ridge fit is a stationary point of the penalised likelihood and shrinks correlations", {
  d <- 3; f <- 3
  x <- make_missing(ar1_sample(30, d, f, 0.7, 15), 0.2)
  k <- 4
  fit <- tavo(x, d = d, f = f, ridge = k, tol = 1e-13, max_iter = 5000L, progress = FALSE)
  expect_true(fit$converged)
  pr <- tavo:::fit_problem(fit)
  prior <- fit$prior
  objective <- function(t) {
    p <- tavo:::unpack_parameters(t, d, f)
    if (min(eigen(p$Ss, TRUE, TRUE)$values) <= 0 || min(eigen(p$Sc, TRUE, TRUE)$values) <= 0) return(NA)
    logprior <- -k / 2 * (d * f * log(p$sigma2) + d * determinant(p$Sc)$modulus +
                            f * determinant(p$Ss)$modulus +
                            sum(diag(solve(p$Ss)) * prior$rows) *
                              sum(diag(solve(p$Sc)) * prior$cols) / p$sigma2)
    dense_loglik(pr$x, d, f, p$mu, p$Sc, p$Ss, p$sigma2) + as.numeric(logprior)
  }
  theta <- tavo:::pack_parameters(pr$p, d, f)
  expect_lt(max(abs(central_gradient(objective, theta))), 1e-4)
  mle <- tavo(x, d = d, f = f, progress = FALSE)
  strong <- tavo(x, d = d, f = f, ridge = 50, progress = FALSE)
  offdiag <- function(S) abs(cov2cor(S)[lower.tri(S)])
  expect_true(all(offdiag(fit$Sc) < offdiag(mle$Sc)))
  expect_true(all(offdiag(strong$Sc) < offdiag(fit$Sc)))
  expect_output(print(fit), "posterior mode, not the maximum-likelihood estimate")
})

test_that("a ridge prior fits a sample too small for a unique maximum-likelihood estimate", {
  x <- ar1_sample(2, 4, 4, 0.5, 16)
  expect_warning(tavo(x, d = 4, f = 4, progress = FALSE), "unique maximum-likelihood estimate")
  expect_silent(fit <- tavo(x, d = 4, f = 4, ridge = 2, progress = FALSE))
  expect_true(fit$converged)
  expect_lt(kappa(fit$Sc, exact = TRUE), 100)
})

test_that("structure and ridge arguments are checked", {
  x <- ar1_sample(20, 2, 3, 0.5, 17)
  cases <- list(
    list(args = list(structure = "ar2"), msg = "`structure` must name a structure"),
    list(args = list(structure = c(Sx = "ar1")), msg = "`structure` must name"),
    list(args = list(structure = c(Sc = "ar1", Sc = "cs")), msg = "`structure` must name"),
    list(args = list(structure = c(Sc = "ar1"), algorithm = "em"),
         msg = "does not fit covariance structures"),
    list(args = list(ridge = 1, algorithm = "em"), msg = "does not fit a ridge prior"),
    list(args = list(ridge = -1), msg = "`ridge` must be a single finite number >= 0"),
    list(args = list(ridge = c(1, 2)), msg = "`ridge` must be"))
  for (cs in cases) {
    expect_error(do.call(tavo, c(list(x, d = 2, f = 3, progress = FALSE), cs$args)),
                 cs$msg, fixed = TRUE, class = "tavo_error")
  }
})
