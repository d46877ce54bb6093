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
