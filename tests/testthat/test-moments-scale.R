# Precisions whose products leave the double range: tavo_moments() must give
# the results of the same model written at an ordinary scale, or stop with an
# error, and never return a non-finite conditional mean.

scale_fixture <- function() {
  x <- rbind(c(-0.6, NA, 0.8, 1.6, NA, 0.3),
             c(NA, 0.2, -1.1, NA, 0.5, NA))
  list(x = x, mean = matrix(0.5, 2, 3),
       A = matrix(c(1.2, 0.3, 0.3, 0.9), 2),
       B = matrix(c(1, 0.2, 0.1, 0.2, 1.5, 0.3, 0.1, 0.3, 0.8), 3))
}

test_that("overflowing precisions give the ordinary-scale results, corrections scaled", {
  s <- scale_fixture()
  # A = A0 2^ka, B = B0 2^kb, tau = tau0 2^-(ka + kb) is the model of
  # (A0, B0, tau0); the row correction sums entries of B, the column one of A.
  cases <- list(
    products = list(ka = 520, kb = 520, tau0 = 1.5 * 2^40),  # A(r, r') B(c, c')
    tau = list(ka = 1000, kb = -1000, tau0 = 2^30))           # A(r, r) tau
  for (cs in cases) {
    ord <- tavo_moments(s$x, mean = s$mean, row_precision = s$A,
                        col_precision = s$B, precision_multiplier = cs$tau0,
                        sweeps = 4L)
    big <- tavo_moments(s$x, mean = s$mean, row_precision = s$A * 2^cs$ka,
                        col_precision = s$B * 2^cs$kb,
                        precision_multiplier = cs$tau0 * 2^-(cs$ka + cs$kb),
                        sweeps = 4L)
    expect_identical(big$completed, ord$completed)
    expect_identical(big$conditional_cov, ord$conditional_cov)
    expect_identical(big$row_correction, ord$row_correction * 2^cs$kb)
    expect_identical(big$col_correction, ord$col_correction * 2^cs$ka)
    expect_identical(big$scale_correction, ord$scale_correction * 2^cs$ka * 2^cs$kb)
  }
})

test_that("what cannot be represented stops with an error, not a non-finite result", {
  s <- scale_fixture()
  huge <- s$x
  huge[1, c(1, 3)] <- c(1e300, -1e300)
  # A given covariance of 1e250 makes the scaled-back row correction about
  # 1e250 * 2^600.
  cov <- list(diag(1e250, 2), diag(1e250, 3))
  cases <- list(
    list(x = s$x, A = diag(2) * 1e160, B = diag(3) * 1e160, tau = 1,
         more = list(), msg = "too large to be represented together"),
    list(x = s$x, A = s$A * 2^500, B = s$B * 2^600, tau = 2^-1000,
         more = list(conditional_cov = cov, update = FALSE),
         msg = "correction terms exceed the largest double"),
    list(x = huge, A = s$A * 1e10, B = s$B, tau = 1, more = list(),
         msg = "conditional means of the missing entries overflow"))
  for (cs in cases) {
    expect_error(do.call(tavo_moments, c(list(cs$x, mean = s$mean,
                                              row_precision = cs$A,
                                              col_precision = cs$B,
                                              precision_multiplier = cs$tau),
                                         cs$more)),
                 cs$msg, class = "tavo_error")
  }
})
