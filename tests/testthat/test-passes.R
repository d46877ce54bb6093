# A d x f x n array is read in place, observation by observation: its sums,
# missing positions and rescaled rows must be those of its n x (d f) rows,
# bit for bit, so that a fit does not depend on the shape the sample came in.

test_that("the passes over an array are those over its rows", {
  set.seed(5)
  full <- array(rnorm(3 * 4 * 9, 10, 3), c(3, 4, 9))
  holes <- full
  holes[sample(length(holes), 30)] <- NA
  holes[2, 3, ] <- NA                       # a position never observed
  holes[, , 4] <- NaN                       # an observation with nothing observed
  holes[1, 1, 2] <- Inf
  cases <- list(complete = full, holes = holes, one_obs = holes[, , 1, drop = FALSE],
                one_position = array(c(1, NA, 3, -Inf, 5), c(1, 1, 5)))
  ns <- asNamespace("tavo")
  for (nm in names(cases)) {
    y <- cases[[nm]]
    d <- dim(y)[1]
    df <- d * dim(y)[2]
    n <- dim(y)[3]
    x <- t(matrix(y, df, n))
    centre <- seq_len(df) / 7
    expect_identical(ns$tavo_observed_array_cpp(y, df, centre),
                     ns$tavo_observed_cpp(x, centre), label = nm)
    expect_identical(ns$tavo_missing_array_cpp(y, df), ns$tavo_missing_cpp(x), label = nm)
    s <- seq_len(d) + 0.3
    rows <- ns$tavo_transpose_cpp(y, df, n, s)
    expect_identical(rows, ns$tavo_scale_rows_cpp(x, d, s), label = nm)
    # and back: the observed entries as given, the others multiplied back
    back <- ns$tavo_unscale_completed_cpp(rows, y, d, s, TRUE)
    expect_identical(back, t(ns$tavo_unscale_completed_cpp(rows, x, d, s)), label = nm)
    # The rows' two passes give the three passes' sums and positions.
    obs <- ns$tavo_observed_cpp(x, numeric(df))
    means <- obs$sum / obs$count
    means[obs$count == 0] <- 0
    expect_identical(ns$tavo_observed_twice_cpp(x),
                     list(observed = obs, around = ns$tavo_observed_cpp(x, means),
                          missing = ns$tavo_missing_cpp(x)), label = nm)
  }
  expect_error(ns$tavo_observed_array_cpp(1:5 + 0, 2, c(0, 0)),
               "y must hold df values per observation", fixed = TRUE)
  expect_error(ns$tavo_transpose_cpp(as.double(1:6), 3, 2, c(1, 2)),
               "the number of factors must divide rows", fixed = TRUE)
  expect_error(ns$tavo_unscale_completed_cpp(matrix(0, 2, 3), as.double(1:5), 1L, 1, TRUE),
               "completed and x must have the same dimensions", fixed = TRUE)
})
