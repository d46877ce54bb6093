# The observed-data log-likelihood: the native per-observation values against
# the dense computation on the full (d f) x (d f) covariance.

test_that("per-observation log-likelihood equals the dense one for every pattern", {
  set.seed(11)
  for (dims in list(c(3, 4), c(1, 5), c(4, 1), c(5, 5))) {
    d <- dims[1]; f <- dims[2]; D <- d * f
    Ss <- rand_spd(d); Sc <- rand_spd(f); sigma2 <- 2.7
    mu <- matrix(rnorm(D), d, f)
    # every number of missing entries from 0 to D, in all four missing codes;
    # small and large m take different routes through the code
    m <- rep(0:D, 2)
    x <- sim_tavo(length(m), mu, Sc, Ss, sigma2)
    for (i in seq_along(m)) {
      x[i, sample(D, m[i])] <- c(NA, NaN, Inf, -Inf)[(i %% 4) + 1]
    }
    got <- loglik_rows(x, d, f, mu, Sc, Ss, sigma2)
    want <- vapply(seq_len(nrow(x)), function(i)
      dense_loglik(x[i, , drop = FALSE], d, f, mu, Sc, Ss, sigma2), 0)
    expect_close(got, want, 1e-8, info = paste(d, "x", f))
    expect_identical(got[m == D], rep(0, sum(m == D)))
  }
})

test_that("logLik() of a fit is the dense log-likelihood at its estimates, with AIC and BIC", {
  set.seed(12)
  d <- 2; f <- 3
  y <- make_missing(sim_tavo(40, matrix(1:6, d, f), rand_spd(f), rand_spd(d), 1.5), 0.2)
  y[3, ] <- NA  # an all-missing observation adds 0 and does not count in nobs
  fit <- tavo(y, d = d, f = f, tol = 1e-10)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(as.numeric(ll),
               dense_loglik(y, d, f, fit$mu, fit$Sc, fit$Ss, fit$sigma2),
               tolerance = 1e-10)
  k <- d * f + d * (d + 1) / 2 + f * (f + 1) / 2 - 1
  expect_identical(attr(ll, "df"), as.integer(k))
  expect_identical(attr(ll, "nobs"), 39L)
  expect_identical(nobs(fit), 39L)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * k)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(39) * k)
  s <- summary(fit)
  expect_equal(c(s$AIC, s$BIC), c(AIC(fit), BIC(fit)))
})

test_that("the native log-likelihood rejects malformed arguments with its own messages", {
  x <- matrix(rnorm(24), 4, 6)
  I2 <- diag(2); I3 <- diag(3); mu <- matrix(0, 2, 3)
  cases <- list(
    list(list(x, 0L, 3L, mu, I3, I2, 1), "d must be a positive"),
    list(list(x, 2L, 4L, mu, I3, I2, 1), "incompatible number of columns"),
    list(list(x, 65536L, 65536L, mu, I3, I2, 1), "incompatible number of columns"),
    list(list(x, 2L, 3L, t(mu), I3, I2, 1), "mu must be a d x f matrix"),
    list(list(x, 2L, 3L, mu, I3, matrix(1, 2, 2), 1), "Ss must be symmetric positive definite"),
    list(list(x, 2L, 3L, mu, I3 * NA, I2, 1), "Sc must be symmetric positive definite"),
    list(list(x, 2L, 3L, mu, I3, I2, -1), "sigma2 must be finite and positive"))
  for (cs in cases) {
    expect_error(do.call(loglik_rows, cs[[1]]), cs[[2]], fixed = TRUE)
  }
})
