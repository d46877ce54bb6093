# Inference for fits with covariates in the mean: the observed information
# over the coefficient matrices, Wald tests of terms, likelihood-ratio tests
# of nested mean models and the parameter counts.

# 2 x 3 matrices of 48 observations in three groups with a numeric
# covariate; the second row variable (in units ten times larger) is missing
# where the first is large, a missing-at-random pattern given the first row.
covariate_sample <- function(n = 48, seed = 3, missing = TRUE) {
  set.seed(seed)
  cov <- data.frame(group = factor(rep(c("u", "v", "w"), length.out = n)),
                    dose = round(seq(-1, 1, length.out = n) + rnorm(n, 0, 0.3), 2))
  X <- model.matrix(~ group + dose, cov)
  B <- array(c(0, 5, 1, 4, 2, 3,  1, 0, 1, -1, 0, 1,  -1, 2, 0, 1, 1, 0,
               0.5, 1, 0.5, 1, 0.5, 1), c(2, 3, 4))
  y <- rtavo(n, matrix(0, 2, 3), Ss = matrix(c(1, 0.6, 0.6, 1.5), 2),
             Sc = 0.7^abs(outer(1:3, 1:3, "-")))
  y <- y + array(apply(B, 3, as.vector) %*% t(X), dim(y))
  y[2, , ] <- 10 * y[2, , ]
  if (missing) for (c in 1:3) y[2, c, y[1, c, ] > c - 0.5] <- NA
  dimnames(y) <- list(c("a", "b"), c("x", "y", "z"), NULL)
  list(y = y, cov = cov, X = X)
}

test_that("the score and the information over the coefficients are those of the dense log-likelihood", {
  s <- covariate_sample()
  expect_gt(mean(is.na(s$y)), 0.15)
  x <- t(matrix(s$y, 6))
  x[5, ] <- NA                          # an observation with nothing observed
  structure <- c(Ss = "unstructured", Sc = "ar1")
  model <- tavo:::parameter_model(2, 3, structure, k = 4L)
  # Away from any maximum, so that every term of the score counts
  set.seed(9)
  theta <- c(rnorm(24), 0.4, 60, 0.5, 1.3)
  groups <- tavo:::pattern_groups(x, s$X)
  fn <- function(t) theta_loglik(t, x, 2, 3, structure, design = s$X)
  h <- 1e-5 * pmax(abs(theta), 1)
  gradient <- vapply(seq_along(theta), function(j) {
    e <- replace(numeric(length(theta)), j, h[j])
    (fn(theta + e) - fn(theta - e)) / (2 * h[j])
  }, numeric(1))
  expect_equal(tavo:::loglik_score(theta, groups, model), gradient, tolerance = 1e-6)
  expect_equal(tavo:::loglik_hessian(theta, groups, model), numeric_hessian(fn, theta),
               tolerance = 1e-5)
})

test_that("vcov() of a fit with covariates inverts the dense information, in the user's units", {
  s <- covariate_sample()
  fit <- tavo(s$y, mean = ~ group + dose, covariates = s$cov,
              structure = c(Sc = "ar1"), tol = 1e-12, max_iter = 5000L)
  expect_equal(fit$mean_model$X, s$X, ignore_attr = TRUE)
  V <- vcov(fit)
  td <- tidy(fit)
  terms <- c(sprintf("B[%s,%s,%s]", c("a", "b"), rep(c("x", "y", "z"), each = 2),
                     rep(colnames(s$X), each = 6)),
             "Ss[b,a]", "Ss[b,b]", "Sc:rho", "sigma2")
  expect_identical(rownames(V), terms)
  expect_identical(td$term, terms)
  expect_identical(td$estimate[1:24], as.vector(coef(fit)))
  x <- t(matrix(s$y, 6))
  H <- numeric_hessian(function(t) theta_loglik(t, x, 2, 3, fit$structure, design = s$X),
                       td$estimate)
  dense <- solve(-H)
  expect_equal(unname(V), dense, tolerance = 1e-4)
  # summary() shows the coefficients' standard errors, shaped as coef()
  se <- summary(fit)$mu_se
  expect_identical(dimnames(se), dimnames(coef(fit)))
  expect_equal(as.vector(se), sqrt(diag(V))[1:24], ignore_attr = TRUE)
  # Counted d f per column of the model matrix wherever parameters are
  P <- length(terms)
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), P)
  expect_identical(glance(fit)$df, P)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * P)
  expect_equal(as.numeric(ll), theta_loglik(td$estimate, x, 2, 3, fit$structure, design = s$X))
  # augment(): each entry's own mean
  a <- augment(fit)
  M <- s$X %*% t(matrix(coef(fit), 6))
  expect_equal(a$.fitted, as.vector(t(M)), ignore_attr = TRUE)
  expect_equal(a$.fitted + a$.resid, as.vector(s$y))
})

test_that("with complete data the coefficients' covariance and the Wald tests of terms are exact", {
  s <- covariate_sample(missing = FALSE)
  x <- t(matrix(s$y, 6))
  # The order of the terms changes neither test: each is given all others.
  for (mean in list(~ group + dose, ~ dose + group)) {
    fit <- tavo(s$y, mean = mean, covariates = s$cov, tol = 1e-12, max_iter = 5000L)
    X <- fit$mean_model$X
    B <- matrix(coef(fit), 6)
    expect_equal(B, t(qr.coef(qr(X), x)), tolerance = 1e-8, ignore_attr = TRUE)
    # The information of B is (X'X) kron Sigma^-1 and, at least squares,
    # orthogonal to the covariances'.
    exact <- kronecker(solve(crossprod(X)), fit$sigma2 * kronecker(fit$Sc, fit$Ss))
    V <- vcov(fit)
    expect_equal(unname(V[1:24, 1:24]), exact, tolerance = 1e-6)
    a <- anova(fit)
    expect_s3_class(a, "anova")
    expect_identical(rownames(a), c("(Intercept)", attr(terms(mean), "term.labels")))
    expect_identical(names(a), c("Df", "Chisq", "Pr(>Chisq)"))
    assign <- attr(model.matrix(mean, s$cov), "assign")
    for (term in rownames(a)) {
      at <- as.vector(outer(1:6, 6 * (which(assign == match(term, rownames(a)) - 1) - 1), "+"))
      W <- sum(B[at] * solve(exact[at, at], B[at]))
      expect_equal(a[term, "Chisq"], W, tolerance = 1e-6, info = term)
      expect_identical(a[term, "Df"], length(at), info = term)
      expect_equal(a[term, "Pr(>Chisq)"], pchisq(W, length(at), lower.tail = FALSE),
                   tolerance = 1e-6, info = term)
    }
    if (identical(mean, ~ group + dose)) first <- a
  }
  expect_equal(first[c("(Intercept)", "group", "dose"), ], a[c("(Intercept)", "group", "dose"), ],
               tolerance = 1e-6)
  expect_output(print(a), "Wald tests of the terms of the mean")
})

test_that("anova() tests nested mean models beside the covariance structures", {
  s <- covariate_sample()
  cov <- s$cov
  cov$year <- rep(1:3, each = 16)
  fit <- function(mean, ...) tavo(s$y, mean = mean, covariates = cov, tol = 1e-10, ...)
  one <- tavo(s$y, tol = 1e-10)
  year <- fit(~ year)
  years <- fit(~ factor(year))
  years_ar1 <- fit(~ factor(year), structure = c(Sc = "ar1"))
  one_ar1 <- tavo(s$y, structure = c(Sc = "ar1"), tol = 1e-10)
  # Df by hand: 6 per column of the model matrix, 2 + 5 covariance
  # parameters (1 + 1 with Sc ar1), sigma2
  cases <- list(
    list(quote(anova(years, one, year)), c(one = 6 + 8, year = 12 + 8, years = 18 + 8)),
    list(quote(anova(one_ar1, years)), c(one_ar1 = 6 + 4, years = 18 + 8)),
    list(quote(anova(years_ar1, years)), c(years_ar1 = 18 + 4, years = 18 + 8)))
  for (case in cases) {
    a <- eval(case[[1]])
    df <- case[[2]]
    info <- deparse(case[[1]])
    ll <- vapply(names(df), function(nm) as.numeric(logLik(get(nm))), numeric(1))
    expect_identical(rownames(a), names(df), info = info)
    expect_identical(a$Df, as.integer(df), info = info)
    expect_equal(a$Chisq, c(NA, 2 * diff(unname(ll))), info = info)
    expect_identical(a$`Chi Df`, c(NA, diff(as.integer(df))), info = info)
  }
  # The column spaces decide, not the names: year, in any units, lies in
  # factor(year); and the separability test keeps the mean model.
  expect_true(tavo:::mean_nests(years, year))
  expect_false(tavo:::mean_nests(year, years))
  sep <- tavo_separability(years)
  expect_equal(unname(sep$parameter), 21 - 8)
  expect_identical(attr(logLik(sep$fits$unstructured), "df"), 18L + 21L)
  expect_gt(unname(sep$statistic), 0)
})

test_that("anova() and vcov() refuse fits with covariates they cannot compare or afford", {
  s <- covariate_sample()
  cov <- s$cov
  cov$year <- rep(1:3, each = 16)
  one <- tavo(s$y)
  dose <- tavo(s$y, mean = ~ dose, covariates = cov)
  group <- tavo(s$y, mean = ~ group, covariates = cov)
  year <- tavo(s$y, mean = ~ year, covariates = cov)
  years_iid <- tavo(s$y, mean = ~ factor(year), covariates = cov, structure = c(Sc = "identity"))
  set.seed(2)
  many <- data.frame(g = factor(rep(1:10, 4)))
  wide <- tavo(array(rnorm(36 * 40), c(6, 6, 40)), mean = ~ g, covariates = many,
               max_iter = 0L)
  cases <- list(
    list(quote(anova(dose, group)), paste0("`dose` \\(2 x 3, mean ~dose, 20 parameters\\) and `group`",
                                           " .* have mean models of which the larger fit's does not contain")),
    list(quote(anova(dose, year)), "as many free parameters"),
    list(quote(anova(years_iid, one)), "structures of which neither contains the other"),
    list(quote(anova(one)), "two or more fits"),
    list(quote(vcov(wide)), paste("at most 400 free parameters; this fit of 6 x 6 matrices",
                                  "with 10 coefficient matrices in its mean has 401")),
    list(quote(anova(wide)), "this fit of 6 x 6 matrices with 10 coefficient matrices"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tavo_error", info = deparse(case[[1]]))
  }
})
