# Standard errors from the observed-data information, Wald intervals,
# likelihood-ratio tests and the tidy data frames.

# 2 x 3 matrices whose second row variable (in units ten times larger) is
# missing where the first is large: missing at random, given the first row.
mar_sample <- function(n = 30, seed = 11) {
  set.seed(seed)
  Ss <- matrix(c(1, 0.6, 0.6, 1.5), 2)
  Sc <- 0.7^abs(outer(1:3, 1:3, "-"))
  y <- rtavo(n, matrix(c(0, 5, 1, 4, 2, 3), 2), Ss = Ss, Sc = Sc)
  y[2, , ] <- 10 * y[2, , ]
  for (c in 1:3) y[2, c, y[1, c, ] > c - 1] <- NA
  dimnames(y) <- list(c("a", "b"), c("x", "y", "z"), NULL)
  y
}

test_that("vcov() is the inverse of the whole observed information, in the user's units", {
  y <- mar_sample()
  expect_gt(mean(is.na(y)), 0.15)
  fit <- tavo(y, tol = 1e-12, max_iter = 5000)
  est <- setNames(tidy(fit)$estimate, tidy(fit)$term)
  x <- t(matrix(y, 6))
  H <- numeric_hessian(function(t) theta_loglik(t, x, 2, 3), unname(est))
  dense <- solve(-H)
  V <- vcov(fit)
  mu <- 1:6
  expect_equal(sqrt(diag(V))[mu], sqrt(diag(dense))[mu], tolerance = 1e-4,
               ignore_attr = TRUE)
  expect_equal(unname(V), dense, tolerance = 1e-4)
  # The fixture tells the whole inverse from the inverse of the mean block,
  # which ignores the information shared with the covariances under MAR.
  mean_block_only <- sqrt(diag(solve(-H[mu, mu])))
  expect_gt(max(abs(mean_block_only / sqrt(diag(dense))[mu] - 1)), 0.05)
  # summary() shows the same standard errors of the mean
  s <- summary(fit)
  expect_equal(s$mu_se, matrix(sqrt(diag(V))[mu], 2, 3, dimnames = dimnames(fit$mu)))
  expect_match(capture.output(print(s)), "Standard errors of mu", all = FALSE)
  expect_null(summary(fit, se = FALSE)$mu_se)
})

test_that("for structured and ridge fits vcov() inverts the curvature in the families' parameters", {
  y <- mar_sample()
  # 3 x 3, rows 2 and 3 missing where row 1 is large (MAR given row 1)
  set.seed(5)
  y3 <- rtavo(40, matrix(1:9, 3), Ss = 0.5 + diag(0.5, 3),
              Sc = 0.5^abs(outer(1:3, 1:3, "-")))
  for (c in 1:3) y3[2:3, c, y3[1, c, ] > 3 * c - 1.7] <- NA
  mu_ab <- c("mu[a,x]", "mu[b,x]", "mu[a,y]", "mu[b,y]", "mu[a,z]", "mu[b,z]")
  cases <- list(
    list(y = y, structure = c(Ss = "unstructured", Sc = "ar1"), ridge = 0,
         terms = c(mu_ab, "Ss[b,a]", "Ss[b,b]", "Sc:rho", "sigma2")),
    list(y = y3, structure = c(Ss = "cs", Sc = "unstructured"), ridge = 0,
         terms = c(sprintf("mu[%d,%d]", rep(1:3, 3), rep(1:3, each = 3)), "Ss:rho",
                   "Sc[2,1]", "Sc[3,1]", "Sc[2,2]", "Sc[3,2]", "Sc[3,3]", "sigma2")),
    list(y = y, structure = c(Ss = "unstructured", Sc = "toeplitz"), ridge = 0,
         terms = c(mu_ab, "Ss[b,a]", "Ss[b,b]", "Sc:rho1", "Sc:rho2", "sigma2")),
    list(y = y, structure = c(Ss = "unstructured", Sc = "ar1"), ridge = 3,
         terms = c(mu_ab, "Ss[b,a]", "Ss[b,b]", "Sc:rho", "sigma2")))
  for (case in cases) {
    info <- paste(case$structure, collapse = "/")
    d <- dim(case$y)[1]
    f <- dim(case$y)[2]
    fit <- tavo(case$y, structure = case$structure, ridge = case$ridge, tol = 1e-12,
                max_iter = 5000L, progress = FALSE)
    V <- vcov(fit)
    expect_identical(rownames(V), case$terms, info = info)
    td <- tidy(fit)
    expect_identical(td$term, case$terms, info = info)
    expect_identical(glance(fit)$df, length(case$terms), info = info)
    prior <- if (case$ridge > 0) c(list(k = fit$ridge, s = fit$scale), fit$prior)
    x <- t(matrix(case$y, d * f))
    H <- numeric_hessian(function(t) theta_loglik(t, x, d, f, case$structure, prior),
                         td$estimate)
    dense <- solve(-H)
    expect_equal(td$std.error, sqrt(diag(dense)), tolerance = 1e-4, info = info)
    expect_equal(unname(V), dense, tolerance = 1e-4, info = info)
    k <- d * f
    expect_equal(summary(fit)$mu_se, matrix(sqrt(diag(V))[1:k], d, f, dimnames = dimnames(fit$mu)),
                 info = info)
  }
  # The family's parameter is the factor's: Sc = rho^|i - j|
  rho <- td$estimate[td$term == "Sc:rho"]
  expect_equal(unname(fit$Sc), rho^abs(outer(1:3, 1:3, "-")))
  expect_output(print(summary(fit)), "Standard errors of mu (curvature of the log-posterior)",
                fixed = TRUE)
})

test_that("parameters are named by the labels, estimates match coef()", {
  y <- mar_sample()
  fit <- tavo(y)
  expected <- c("mu[a,x]", "mu[b,x]", "mu[a,y]", "mu[b,y]", "mu[a,z]", "mu[b,z]",
                "Ss[b,a]", "Ss[b,b]", "Sc[y,x]", "Sc[z,x]", "Sc[y,y]", "Sc[z,y]",
                "Sc[z,z]", "sigma2")
  V <- vcov(fit)
  expect_identical(dimnames(V), list(expected, expected))
  est <- setNames(tidy(fit)$estimate, tidy(fit)$term)
  expect_identical(est[c("mu[b,y]", "Ss[b,a]", "Sc[z,y]", "sigma2")],
                   c(`mu[b,y]` = fit$mu["b", "y"], `Ss[b,a]` = fit$Ss["b", "a"],
                     `Sc[z,y]` = fit$Sc["z", "y"], sigma2 = fit$sigma2))
  unlabelled <- tavo(unname(y))
  expect_identical(rownames(vcov(unlabelled)),
                   c("mu[1,1]", "mu[2,1]", "mu[1,2]", "mu[2,2]", "mu[1,3]", "mu[2,3]",
                     "Ss[2,1]", "Ss[2,2]", "Sc[2,1]", "Sc[3,1]", "Sc[2,2]", "Sc[3,2]",
                     "Sc[3,3]", "sigma2"))
})

test_that("confint() and tidy() are Wald intervals from vcov()", {
  fit <- tavo(mar_sample())
  se <- sqrt(diag(vcov(fit)))
  est <- setNames(tidy(fit)$estimate, tidy(fit)$term)
  for (parm in list(c("mu[b,x]", "Sc[z,x]"), c(2L, 14L))) {
    ci <- confint(fit, parm, level = 0.9)
    nm <- names(se)[if (is.numeric(parm)) parm else match(parm, names(se))]
    expect_identical(dimnames(ci), list(nm, c("5 %", "95 %")))
    expect_equal(ci[, 1], est[nm] - qnorm(0.95) * se[nm])
    expect_equal(ci[, 2], est[nm] + qnorm(0.95) * se[nm])
  }
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(td), c("term", "estimate", "std.error", "statistic",
                                "p.value", "conf.low", "conf.high"))
  expect_equal(td$std.error, unname(se))
  expect_equal(td$statistic, td$estimate / td$std.error)
  expect_equal(td$p.value, 2 * pnorm(-abs(td$statistic)))
  expect_equal(unname(as.matrix(td[c("conf.low", "conf.high")])), unname(confint(fit, level = 0.9)))
  expect_identical(names(tidy(fit)), names(td)[1:5])
})

test_that("a fit stopped early gets a warning with its standard errors", {
  early <- suppressWarnings(tavo(mar_sample(), max_iter = 2L))
  expect_warning(vcov(early), "not at the maximum")
})

test_that("anova() and tavo_separability() test the Kronecker model against the unstructured one", {
  y <- mar_sample(n = 40)
  kron <- tavo(y)
  un <- tavo(t(matrix(y, 6)), d = 6, f = 1)
  ll0 <- as.numeric(logLik(kron))
  ll1 <- as.numeric(logLik(un))
  a <- anova(un, kron)     # ordered by the number of parameters
  expect_identical(rownames(a), c("kron", "un"))
  expect_identical(names(a), c("Df", "logLik", "AIC", "BIC", "Chisq", "Chi Df", "Pr(>Chisq)"))
  expect_identical(a$Df, c(14L, 27L))
  expect_equal(a$Chisq[2], 2 * (ll1 - ll0))
  expect_identical(a$`Chi Df`[2], 13L)
  expect_equal(a$`Pr(>Chisq)`[2], pchisq(2 * (ll1 - ll0), 13, lower.tail = FALSE))
  expect_equal(a$AIC, c(AIC(kron), AIC(un)))
  expect_equal(a$BIC, c(BIC(kron), BIC(un)))

  sep <- tavo_separability(kron)
  expect_s3_class(sep, "htest")
  expect_equal(unname(sep$parameter), 13)
  ll_sep <- as.numeric(logLik(sep$fits$unstructured))
  expect_equal(unname(sep$statistic), 2 * (ll_sep - ll0))
  expect_equal(ll_sep, ll1, tolerance = 1e-6)   # both at the same maximum
  expect_equal(sep$p.value, pchisq(unname(sep$statistic), 13, lower.tail = FALSE))

  pos <- abs(y) + 1
  plain <- tavo(pos)
  logged <- tavo(pos, transform = c(a = "log"))
  ic <- anova(plain, logged, test = FALSE)
  expect_identical(names(ic), c("Df", "logLik", "AIC", "BIC"))
  expect_equal(ic$AIC, c(AIC(plain), AIC(logged)))
})

test_that("anova() tests nested structures: 2 (logLik1 - logLik0) on the difference of their counts", {
  y <- mar_sample(n = 40)
  rows <- t(matrix(y, 6))
  kron <- tavo(y)
  indep <- tavo(y, structure = c(Sc = "identity"))
  ar1 <- tavo(y, structure = c(Sc = "ar1"))
  toep <- tavo(y, structure = c(Sc = "toeplitz"))
  iid <- tavo(y, structure = "identity")
  diagonal <- tavo(y, structure = "diagonal")
  diag6 <- tavo(rows, d = 6, f = 1, structure = c(Ss = "diagonal"))
  un <- tavo(rows, d = 6, f = 1)
  # Df by hand: 6 means, Ss (2 x 2) and Sc (3 x 3) in their families, sigma2
  cases <- list(
    list(quote(anova(kron, indep, ar1)), c(indep = 6 + 2 + 0 + 1, ar1 = 6 + 2 + 1 + 1,
                                           kron = 6 + 2 + 5 + 1)),
    list(quote(anova(kron, toep, ar1)), c(ar1 = 6 + 2 + 1 + 1, toep = 6 + 2 + 2 + 1,
                                          kron = 6 + 2 + 5 + 1)),
    list(quote(anova(un, diag6, diagonal, iid)), c(iid = 6 + 0 + 0 + 1, diagonal = 6 + 1 + 2 + 1,
                                                  diag6 = 6 + 5 + 1, un = 6 + 20 + 1)))
  for (case in cases) {
    a <- eval(case[[1]])
    df <- case[[2]]
    ll <- vapply(names(df), function(nm) as.numeric(logLik(get(nm))), numeric(1))
    info <- deparse(case[[1]])
    expect_identical(rownames(a), names(df), info = info)
    expect_identical(a$Df, as.integer(df), info = info)
    expect_equal(a$Chisq, c(NA, 2 * diff(unname(ll))), info = info)
    expect_identical(a$`Chi Df`, c(NA, diff(as.integer(df))), info = info)
  }
  # ... and with a ridge fit, the information criteria alone
  ridged <- tavo(y, ridge = 2)
  ic <- anova(kron, ridged, test = FALSE)
  expect_equal(ic$logLik, c(as.numeric(logLik(kron)), as.numeric(logLik(ridged))))
  sep <- tavo_separability(ar1)
  expect_equal(unname(sep$parameter), 27 - 10)
  # Which families contain which: toeplitz holds identity, cs and ar1 and
  # lies in unstructured; for p = 2 the one-correlation families coincide.
  nests <- list(
    list("toeplitz", "identity", 4L, TRUE), list("toeplitz", "cs", 4L, TRUE),
    list("toeplitz", "ar1", 4L, TRUE), list("toeplitz", "diagonal", 4L, FALSE),
    list("unstructured", "toeplitz", 4L, TRUE), list("ar1", "toeplitz", 3L, FALSE),
    list("cs", "toeplitz", 2L, TRUE), list("diagonal", "toeplitz", 2L, FALSE),
    list("identity", "toeplitz", 1L, TRUE))
  for (n in nests) {
    expect_identical(tavo:::family_nests(n[[1]], n[[2]], n[[3]]), n[[4]],
                     info = paste(n[1:3], collapse = " "))
  }
})

test_that("anova() and tavo_separability() refuse what they cannot compare", {
  y <- mar_sample(n = 40)
  kron <- tavo(y)
  un <- tavo(t(matrix(y, 6)), d = 6, f = 1)
  other_n <- tavo(y[, , 1:39])
  y_na <- y
  y_na[1, 1, 1] <- NA
  other_na <- tavo(y_na)
  y_val <- y
  y_val[1, 1, 1] <- y[1, 1, 1] + 1e-9
  other_val <- tavo(y_val)
  same <- tavo(y, sweeps = 2L)
  pos <- abs(y) + 1
  log_kron <- tavo(pos, transform = c(a = "log"))
  un_pos <- tavo(t(matrix(pos, 6)), d = 6, f = 1, max_iter = 5000L)
  y12 <- array(rtavo(60, matrix(0, 2, 6)), c(2, 6, 60))
  k26 <- tavo(y12)
  k43 <- tavo(array(y12, c(4, 3, 60)))
  wide <- tavo(t(y[, 1, ]), d = 2, f = 1)
  small <- tavo(airweeks)
  sc_cs <- tavo(y, structure = c(Sc = "cs"))
  sc_ar1 <- tavo(y, structure = c(Sc = "ar1"))
  sc_diag <- tavo(y, structure = c(Sc = "diagonal"))
  diag6 <- tavo(t(matrix(y, 6)), d = 6, f = 1, structure = c(Ss = "diagonal"))
  ridged <- tavo(y, ridge = 2)
  cases <- list(
    list(quote(anova(kron)), "two or more fits"),
    list(quote(anova(kron, "fit")), "must be a fit returned by tavo"),
    list(quote(anova(kron, un, test = NA)), "`test` must be TRUE or FALSE"),
    list(quote(anova(kron, other_n)), "`other_n` has 39 observations and `kron` 40"),
    list(quote(anova(kron, other_na)), "different missing entries"),
    list(quote(anova(kron, other_val)), "different observed values"),
    list(quote(anova(kron, same)), "as many free parameters"),
    list(quote(anova(k26, k43)), "different Kronecker models"),
    list(quote(anova(log_kron, un_pos)), "transform the entries differently"),
    list(quote(anova(sc_cs, sc_ar1)), "as many free parameters"),
    list(quote(anova(sc_cs, sc_diag)), "`sc_cs` \\(2 x 3, Sc cs, 10 parameters\\) and `sc_diag` .* neither contains the other"),
    list(quote(anova(diag6, kron)), "different Kronecker models"),
    list(quote(anova(kron, ridged)), "`ridged` has a ridge prior .* use `test = FALSE`"),
    list(quote(tavo_separability(ridged)), "`fit` has a ridge prior"),
    list(quote(tavo_separability(small)), "has 21 observations .* needs at least 29"),
    list(quote(tavo_separability(kron, structure = c(Ss = "cs"))), "`...` may not set `structure`"),
    list(quote(tavo_separability(wide)), "already unstructured"),
    list(quote(confint(kron, "mu[q,x]")), "`parm` must be .* `mu\\[q,x\\]` is not one"),
    list(quote(confint(kron, 15)), "`parm` must be"),
    list(quote(confint(kron, level = 1)), "`level` must be a single number in \\(0, 1\\)"),
    list(quote(tidy(kron, conf.level = 95)), "`conf.level` must be"),
    list(quote(vcov(tavo(array(rnorm(3 * 400), c(20, 20, 3)), max_iter = 0L))),
         "at most 400 free parameters; this fit of 20 x 20 matrices has 819"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tavo_error",
                 info = deparse(case[[1]]))
  }
})

test_that("glance() and augment() describe the fit and its completed data", {
  y <- mar_sample()
  fit <- tavo(y)
  g <- glance(fit)
  expect_identical(names(g), c("logLik", "AIC", "BIC", "nobs", "df", "iter",
                               "converged", "sigma2"))
  expect_equal(unlist(g[c("logLik", "AIC", "BIC", "df", "sigma2")]),
               c(logLik = as.numeric(logLik(fit)), AIC = AIC(fit), BIC = BIC(fit),
                 df = 14, sigma2 = fit$sigma2))
  a <- augment(fit)
  expect_identical(names(a), c("obs", "row", "col", "value", ".fitted", ".resid", ".imputed"))
  expect_identical(a$value, as.vector(fit$completed))
  expect_identical(a$.imputed, is.na(as.vector(y)))
  expect_identical(a$row, rep(c("a", "b"), 90))
  expect_identical(a$col, rep(rep(c("x", "y", "z"), each = 2), 30))
  expect_identical(a$obs, rep(1:30, each = 6))
  expect_equal(a$.fitted + a$.resid, as.vector(y))
  # transformed row variables: .fitted and .resid on the model's scale
  pos <- abs(y) + 1
  lf <- tavo(pos, transform = c(b = "log"))
  la <- augment(lf)
  b <- la$row == "b" & !la$.imputed
  expect_equal(la$.resid[b], log(la$value[b]) - la$.fitted[b])
  # a long data frame keeps its own columns
  long <- tavo_long(y, value ~ var + day | week)
  lfit <- tavo(value ~ var + day | week, data = long)
  expect_identical(names(augment(lfit))[1:4], c("value", "var", "day", "week"))
})
