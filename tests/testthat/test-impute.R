# Multiple imputation: draws from the conditional normal of the missing
# entries given the observed ones, at the fitted parameters.

impute_fixture <- function() {
  set.seed(21)
  d <- 2; f <- 3
  x <- sim_tavo(30, matrix(c(1, -1, 2, 0, 3, 1), d, f), rand_spd(f), rand_spd(d), 2)
  x[cbind(c(1, 1, 2, 3, 4, 4, 4), c(1, 6, 6, 2, 1, 2, 3))] <- NA
  y <- array(t(x), c(d, f, nrow(x)))
  list(y = y, x = x, fit = tavo(y, tol = 1e-12, max_iter = 2000))
}

test_that("imputations keep the observed entries, follow the seed and leave the RNG alone", {
  fx <- impute_fixture()
  imp <- tavo_impute(fx$fit, m = 3, seed = 7)
  expect_length(imp, 3)
  obs <- !is.na(fx$y)
  for (y in imp) {
    expect_identical(dim(y), dim(fx$y))
    expect_identical(y[obs], fx$y[obs])
    expect_true(all(is.finite(y)))
  }
  expect_false(identical(imp[[1]], imp[[2]]))
  expect_identical(tavo_impute(fx$fit, m = 3, seed = 7), imp)
  expect_false(identical(tavo_impute(fx$fit, m = 3, seed = 8)[[1]], imp[[1]]))
  set.seed(3); a <- runif(1)
  set.seed(3); tavo_impute(fx$fit, m = 1, seed = 99); b <- runif(1)
  expect_identical(a, b)
})

test_that("imputation draws have the conditional mean and covariance of the missing entries", {
  fx <- impute_fixture()
  fit <- fx$fit
  M <- 4000
  imp <- tavo_impute(fit, m = M, seed = 1)
  for (i in c(1, 4)) {  # two missing entries, and three
    draws <- t(vapply(imp, function(y) as.vector(y[, , i]), numeric(6)))
    ref <- dense_conditional(fx$x[i, ], fit$mu, fit$Sc, fit$Ss, fit$sigma2)
    dm <- draws[, ref$missing, drop = FALSE]
    se <- sqrt(diag(ref$cov) / M)
    expect_true(all(abs(colMeans(dm) - ref$mean) < 4 * se), info = paste("mean, obs", i))
    expect_close(cov(dm), ref$cov, 0.1 * max(diag(ref$cov)), info = paste("cov, obs", i))
  }
})

test_that("the conditional moments behind the draws are the exact ones, the E-step's fixed point", {
  fx <- impute_fixture()
  fit <- fx$fit
  z <- matrix(rnorm(7 * 2), 7, 2)
  cond <- .Call("_tavo_tavo_conditional_cpp", fx$x, 2L, 3L, fit$mu, fit$Sc, fit$Ss,
                fit$sigma2, z, PACKAGE = "tavo")
  mom <- tavo_moments(fx$x, mean = fit$mu, row_precision = solve(fit$Ss),
                      col_precision = solve(fit$Sc),
                      precision_multiplier = 1 / fit$sigma2, sweeps = 500)
  row <- 0
  for (i in 1:4) {
    ref <- dense_conditional(fx$x[i, ], fit$mu, fit$Sc, fit$Ss, fit$sigma2)
    expect_close(cond$completed[i, ], ref$completed, 1e-10)
    expect_close(mom$completed[i, ], ref$completed, 1e-8)
    expect_close(mom$conditional_cov[[i]], ref$cov, 1e-8)
    # draws: mean + L z with L L' = cov, so their quadratic form is z'z
    m <- length(ref$missing)
    dev <- cond$draws[row + seq_len(m), , drop = FALSE] - ref$mean
    expect_close(colSums(dev * solve(ref$cov, dev)), colSums(z[row + seq_len(m), , drop = FALSE]^2), 1e-8)
    row <- row + m
  }
  expect_identical(cond$completed[5:30, ], fx$x[5:30, ])
})
