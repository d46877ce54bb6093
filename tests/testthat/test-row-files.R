# Rows passed between processes on one host through files: what is read is
# what was written, bit for bit, and a file that is not the block expected
# is refused with a message, never read past.

ns <- asNamespace("tavo")

test_that("rows written to files are read back exactly, stacked in order", {
  set.seed(3)
  x <- matrix(rnorm(7 * 5), 7, 5)
  x[c(2, 9, 30)] <- c(NA, NaN, -Inf)
  x[4, 2] <- -0
  a <- tempfile()
  b <- tempfile()
  e <- tempfile()
  on.exit(unlink(c(a, b, e)))
  ns$tavo_rows_write_cpp(x, 1, 3, a)
  ns$tavo_rows_write_cpp(x, 4, 4, b)
  ns$tavo_rows_write_cpp(x, 8, 0, e)
  expect_identical(ns$tavo_rows_read_cpp(c(a, e, b), c(3, 0, 4), 5), x)
  expect_identical(ns$tavo_rows_read_cpp(b, 4, 5), x[4:7, ])
  expect_identical(1 / ns$tavo_rows_read_cpp(b, 4, 5)[1, 2], -Inf)   # -0 kept
  expect_identical(dim(ns$tavo_rows_read_cpp(character(), numeric(), 5)), c(0L, 5L))
})

test_that("observations written from an array come back as its rows or as its observations", {
  set.seed(9)
  y <- array(rnorm(2 * 3 * 70), c(2, 3, 70))   # more than one 32-observation tile
  y[c(5, 100, 333)] <- c(NA, Inf, NaN)
  rows <- t(matrix(y, 6))
  a <- tempfile()
  b <- tempfile()
  on.exit(unlink(c(a, b)))
  ns$tavo_observations_write_cpp(y, 6, 1, 33, a)
  ns$tavo_observations_write_cpp(y, 6, 34, 37, b)
  expect_identical(ns$tavo_rows_read_cpp(c(a, b), c(33, 37), 6), rows)
  expect_identical(ns$tavo_rows_read_cpp(c(a, b), c(33, 37), 6, TRUE), matrix(y, 6))
  ns$tavo_rows_write_cpp(rows, 1, 33, a)
  expect_error(ns$tavo_rows_read_cpp(a, 33, 6, TRUE),
               "holds its values column by column, not observation by observation")
  expect_error(ns$tavo_observations_write_cpp(y, 6, 40, 37, a),
               "first and count must select observations of y")
})

test_that("a rows file that is not the block expected is refused", {
  x <- matrix(as.double(1:12), 4, 3)
  good <- tempfile()
  on.exit(unlink(good))
  ns$tavo_rows_write_cpp(x, 1, 4, good)
  bytes <- readBin(good, "raw", 1000)
  variant <- function(raw) {
    path <- tempfile()
    writeBin(raw, path)
    path
  }
  swapped <- bytes
  swapped[25:32] <- rev(bytes[25:32])   # the 1.0 of the header in the other byte order
  cases <- list(
    list(good, 3, 3, "holds 4 x 3 values, not the 3 x 3 expected"),
    list(good, 4, 2, "holds 4 x 3 values, not the 4 x 2 expected"),
    list(variant(bytes[-length(bytes)]), 4, 3, "ends early"),
    list(variant(c(bytes, as.raw(0))), 4, 3, "is longer than its header says"),
    list(variant(bytes[1:20]), 4, 3, "is not a file of rows"),
    list(variant(charToRaw("not rows at all, not rows at all, not rows")), 4, 3,
         "is not a file of rows"),
    list(variant(swapped), 4, 3, "was written on a machine of another byte order"),
    list(file.path(tempdir(), "no-such-dir", "f"), 4, 3, "cannot open the rows file"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    expect_error(ns$tavo_rows_read_cpp(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE,
                 info = k)
  }
  expect_error(ns$tavo_rows_write_cpp(x, 2, 4, tempfile()), "first and count must select rows of x")
  expect_error(ns$tavo_rows_write_cpp(x, 1, 4, file.path(tempdir(), "no-such-dir", "f")),
               "cannot open the rows file")
  expect_error(ns$tavo_rows_read_cpp(c(good, good), 4, 3), "paths and rows must have the same length")
  expect_error(ns$tavo_rows_read_cpp(good, 2.5, 3), "rows must be whole numbers of rows")
})

test_that("a block writes the rows it hands out", {
  set.seed(4)
  x <- matrix(rnorm(6 * 8, 5), 6, 8)
  x[c(3, 10, 11, 40)] <- NA
  p <- ns$tavo_block_create_cpp(x, 2L, 4L)
  ns$tavo_block_scale_cpp(p, c(0.3, 7))
  ns$tavo_block_start_cpp(p, matrix(1.7, 2, 4))
  path <- tempfile()
  on.exit(unlink(path))
  ns$tavo_block_write_completed_cpp(p, NULL, path)
  expect_identical(ns$tavo_rows_read_cpp(path, 6, 8), ns$tavo_block_completed_cpp(p))
  ns$tavo_block_write_completed_cpp(p, x, path)
  expect_identical(ns$tavo_rows_read_cpp(path, 6, 8), ns$tavo_block_completed_over_cpp(p, x))
  ns$tavo_block_write_completed_cpp(p, x, path, TRUE)
  expect_identical(ns$tavo_rows_read_cpp(path, 6, 8, TRUE),
                   t(ns$tavo_block_completed_over_cpp(p, x)))
  ns$tavo_block_write_completed_cpp(p, NULL, path, TRUE)
  expect_identical(ns$tavo_rows_read_cpp(path, 6, 8), ns$tavo_block_completed_cpp(p))
  expect_error(ns$tavo_block_write_completed_cpp(p, x[-1, ], path),
               "x must have the block's dimensions")
})

test_that("missing entries are counted per observation from their positions", {
  x <- matrix(1, 5, 4)
  x[c(1, 6, 11, 3, 8, 20)] <- NA   # row 1: 3 missing, row 3: 2, row 5: 1
  for (pos in list(ns$tavo_missing_cpp(x), as.double(ns$tavo_missing_cpp(x)))) {
    expect_identical(ns$tavo_missing_rows_cpp(pos, 5), list(most = 3, row = 1, squares = 14))
  }
  expect_error(ns$tavo_missing_rows_cpp(c(1, 0), 5), "missing must hold positions from 1 up")
  expect_error(ns$tavo_missing_rows_cpp(1L, 0), "n must be a whole number")
})
