# The design both coverage studies (se-coverage.R, ar1-coverage.R) sample
# from, sourced by them: n observations of 3 x 4 matrices, mean
# mu[r, c] = r + c / 2, the row covariance Ss below, an AR(1) column
# covariance with rho = 0.7, sigma2 = 2. The first row variable is always
# observed; an entry of rows 2..d is missing with probability
# plogis(a + 2 z), z the standardised value of the first row variable in the
# same column, `a` chosen so that the expected share of all entries missing
# is `share_missing` (-Inf for none). That is MAR (it depends on observed
# values only) and not MCAR: the complete cases are not a random sample.

d <- 3L
f <- 4L
rho <- 0.7
mu <- outer(seq_len(d), seq_len(f), function(r, c) r + c / 2)
Ss <- matrix(c(1, 0.5, 0.3,
               0.5, 2, 0.4,
               0.3, 0.4, 1.5), d)
Sc <- rho^abs(outer(seq_len(f), seq_len(f), "-"))
sigma2 <- 2

# The constant a of the missingness model for a share of missing entries.
mar_constant <- function(share_missing) {
  p_rows <- share_missing * d / (d - 1)
  if (p_rows == 0) return(-Inf)
  uniroot(function(a) integrate(function(z) plogis(a + 2 * z) * dnorm(z),
                                -Inf, Inf)$value - p_rows, c(-10, 10))$root
}

# A d x f x n sample of the design with its entries removed by the
# missingness model with constant a (the random number generator's state
# is the caller's).
mar_sample <- function(n, a) {
  y <- rtavo(n, mu, Ss = Ss, Sc = Sc, sigma2 = sigma2)
  sd1 <- sqrt(sigma2 * Ss[1, 1] * diag(Sc))
  z <- (y[1, , ] - mu[1, ]) / sd1                       # f x n
  for (r in 2:d) {
    miss <- matrix(runif(f * n) < plogis(a + 2 * z), f, n)
    y[r, , ][miss] <- NA
  }
  y
}
