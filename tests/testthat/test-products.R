# The small products of src/small_gemm.h: where the processor has AVX2 the
# package runs wider kernels than the portable loops, and they must give the
# same doubles bit for bit (elsewhere both sides are the portable loops).

# Bitwise equality: identical() alone takes -0 for 0.
same_bits <- function(r) identical(r$kernel, r$portable, num.eq = FALSE)

# A matrix of normal deviates of mixed magnitudes with some entries replaced
# by values special to the arithmetic (infinities make NaN on the way).
odd_matrix <- function(r, c) {
  x <- matrix(stats::rnorm(r * c) * 10^stats::runif(r * c, -3, 3), r, c)
  odd <- stats::runif(r * c) < 0.04
  x[odd] <- sample(c(Inf, -Inf, 0, -0, 1e300, -1e300, 5e-324, 1e-310),
                   sum(odd), replace = TRUE)
  x
}

test_that("the products the package runs equal the portable loops bit for bit", {
  set.seed(20240611)
  # Sizes about the 8 x 4 tiles and their remainders, and a few beyond the
  # 32 steps the kernels take at a time.
  sizes <- c(1, 3, 4, 7, 8, 12, 13)
  differ <- character()
  for (m in sizes) for (n in sizes) for (k in c(0, sizes, 33, 70)) {
    b <- odd_matrix(k, n)
    c0 <- odd_matrix(m, n)
    for (transpose_a in c(FALSE, TRUE)) {
      a <- if (transpose_a) odd_matrix(k, m) else odd_matrix(m, k)
      for (shape in 0:2) for (upper in c(FALSE, TRUE)) for (accumulate in c(FALSE, TRUE)) {
        r <- tavo:::tavo_gemm_cpp(a, b, c0, transpose_a, shape, upper, accumulate)
        if (!same_bits(r)) {
          differ <- c(differ, sprintf("gemm m=%d n=%d k=%d transpose_a=%s shape=%d upper=%s accumulate=%s",
                                      m, n, k, transpose_a, shape, upper, accumulate))
        }
      }
    }
  }
  for (n in c(1, 3, 4, 7, 8, 12, 13, 64, 65, 100)) for (k in c(0, 1, 5, 31, 32, 33, 100)) {
    r <- tavo:::tavo_syrk_cpp(odd_matrix(n, k), odd_matrix(n, n))
    if (!same_bits(r)) differ <- c(differ, sprintf("syrk n=%d k=%d", n, k))
  }
  expect_identical(differ, character())
})
