# tavo() and its companions as users meet them: shapes, defaults, argument
# checks, methods, simulation.

small_sample <- function(n = 25, seed = 31) {
  set.seed(seed)
  d <- 2; f <- 3
  x <- make_missing(sim_tavo(n, matrix(1:6, d, f), rand_spd(f), rand_spd(d), 1.5), 0.15)
  dn <- list(c("a", "b"), c("u", "v", "w"), paste0("obs", seq_len(n)))
  list(x = x, d = d, f = f,
       array = array(t(x), c(d, f, n), dimnames = dn),
       list = setNames(lapply(seq_len(n), function(i)
         matrix(x[i, ], d, f, dimnames = dn[1:2])), dn[[3]]))
}

test_that("array, list and row-matrix input give the same fit, returned in the user's shape", {
  s <- small_sample()
  fa <- tavo(s$array)
  fl <- tavo(s$list)
  fm <- tavo(s$x, d = 2, f = 3)
  for (k in c("Ss", "Sc", "mu", "sigma2", "iter", "relerror")) {
    expect_identical(unname(fl[[k]]), unname(fa[[k]]), info = k)
    expect_identical(unname(fm[[k]]), unname(fa[[k]]), info = k)
  }
  expect_identical(dimnames(fa$mu), dimnames(s$array)[1:2])
  expect_identical(dimnames(fa$Ss), rep(dimnames(s$array)[1], 2))
  expect_identical(dimnames(fa$Sc), rep(dimnames(s$array)[2], 2))
  # completed data: same shape and names as given, observed entries untouched
  expect_identical(dimnames(fa$completed), dimnames(s$array))
  expect_identical(names(fl$completed), names(s$list))
  expect_identical(dim(fm$completed), dim(s$x))
  obs <- is.finite(s$array)
  expect_identical(fa$completed[obs], s$array[obs])
  expect_identical(unname(t(matrix(fa$completed, 6))), unname(fm$completed))
  expect_identical(unname(fl$completed[[7]]), unname(fa$completed[, , 7]))
  expect_identical(fa$n_missing, sum(!obs))
  expect_identical(c(fa$n, fa$d, fa$f), c(25L, 2L, 3L))
  expect_true(fa$converged)
  expect_identical(fa$Ss[1, 1], 1)
  expect_identical(fa$Sc[1, 1], 1)
  # the stored sample comes back as rows, with its missing entries
  expect_identical(is.na(tavo:::fit_rows(fa)), is.na(s$x))
})

test_that("default starting values are the documented ones", {
  s <- small_sample()
  x <- s$x
  x[1, 1] <- Inf  # infinite entries are missing too
  x[2, 2] <- -Inf
  x[3, 5] <- NaN
  fit <- tavo(x, d = 2, f = 3, max_iter = 0)
  expect_identical(fit$missing, which(!is.finite(x)))
  x[!is.finite(x)] <- NA
  mu <- colMeans(x, na.rm = TRUE)
  expect_equal(as.vector(fit$mu), mu, tolerance = 1e-14)
  # Each row variable is divided by its pooled within-position standard
  # deviation; there Ss and Sc start as identities and sigma2 as the mean
  # squared deviation, reported in the user's units with Ss[1, 1] = 1.
  dev <- sweep(x, 2, mu)
  row <- rep(1:2, 3)
  sd_row <- as.vector(sqrt(tapply(colSums(dev^2, na.rm = TRUE), row, sum) /
                             tapply(colSums(!is.na(x)), row, sum)))
  expect_equal(fit$scale, sd_row, tolerance = 1e-14)
  expect_equal(unname(fit$Ss), diag(sd_row^2 / sd_row[1]^2), tolerance = 1e-14)
  expect_identical(unname(fit$Sc), diag(3))
  scaled <- sweep(dev, 2, sd_row[row], "/")
  expect_equal(fit$sigma2, mean(scaled^2, na.rm = TRUE) * sd_row[1]^2, tolerance = 1e-14)
  expect_false(fit$converged)
  # a constant sample has no spread: each row is divided by its |mean|, and
  # the scale starts at 1 there
  expect_identical(tavo(matrix(c(2, NA), 4, 6), d = 2, f = 3, max_iter = 0)$sigma2, 4)
  # given starting values give the same model, normalised to Ss[1, 1] = 1
  given <- tavo(x, d = 2, f = 3, mu = matrix(0, 2, 3), Ss = 2 * diag(2),
                sigma2 = 3, max_iter = 0)
  expect_identical(c(given$mu), rep(0, 6))
  expect_equal(unname(given$Ss), diag(2), tolerance = 1e-15)
  expect_equal(given$sigma2, 6, tolerance = 1e-15)
  # a given mean is the centre of the default scale
  around <- tavo(x, d = 2, f = 3, mu = matrix(1, 2, 3), max_iter = 0)
  expect_equal(around$sigma2, mean(sweep(x - 1, 2, sd_row[row], "/")^2, na.rm = TRUE) *
                 sd_row[1]^2, tolerance = 1e-14)
})

test_that("non-convergence is a warning, and the fit is still returned", {
  s <- small_sample()
  expect_warning(fit <- tavo(s$array, max_iter = 2), "did not converge in 2 iterations")
  expect_false(fit$converged)
  expect_identical(fit$iter, 2L)
  expect_output(print(fit), "did NOT converge")
})

test_that("argument errors are clear, name the argument and come before any computation", {
  s <- small_sample()
  y <- s$array
  fit <- tavo(y)
  I2 <- diag(2); I3 <- diag(3)
  cases <- list(
    list(quote(tavo(data.frame(a = 1:3, b = letters[1:3]), d = 1, f = 2)),
         "`y` is a data frame, so every column must be numeric .* column `b` is a character vector"),
    list(quote(tavo(array("a", c(2, 3, 4)))), "`y` must be a numeric .* not a character 2 x 3 x 4 array"),
    list(quote(tavo(s$x)), "`d` and `f` are required when `y` is a matrix"),
    list(quote(tavo(s$x, d = 2, f = 2)), "`y` must have `d` \\* `f` = 4 columns .* not 6"),
    list(quote(tavo(y, d = 3)), "`d` = 3 does not match `y`, whose observations are 2 x 3"),
    list(quote(tavo(list(I2, I3))), "every element of `y` must be a numeric 2 x 2 matrix; `y\\[\\[2\\]\\]` is a numeric 3 x 3 matrix"),
    list(quote(tavo(list("a"))), "`y\\[\\[1\\]\\]` must be a numeric d x f matrix, not character \"a\""),
    list(quote(tavo(list())), "not an empty list"),
    list(quote(tavo(y[, , 0])), "`y` has no observations"),
    list(quote(tavo(y[, , 1, drop = FALSE])), "`y` must hold at least 2 observations"),
    list(quote(tavo(y, sigma2 = 1e-320)), "`sigma2` must be .* whose reciprocal is finite"),
    list(quote(tavo(y, dimnames = list("a"))), "`dimnames` must be NULL or a list of two elements: 2 row labels and 3 column labels"),
    list(quote(tavo(s$x[, c(1:3, 5:6, 4)] * rep(c(1, 1, 1, 1, 1, NA), each = 25), d = 2, f = 3)),
         "`y` never observes entry \\[2, 3\\], so its mean is not identified"),
    list(quote(tavo(matrix(rnorm(6), 2, 3), d = 1, f = 3)),
         "`y` has 2 observations with an observed entry; estimating a 1 x 3 model with unstructured `Ss` and `Sc` needs at least max\\(d/f, f/d\\) \\+ 1 = 4"),
    list(quote(tavo_impute(fit, seed = 1e20)), "`seed` must be NULL or a single number between"),
    list(quote(tavo_moments(s$x, mean = matrix(0, 2, 3), row_precision = I2,
                            col_precision = I3, warm_start_weight = NaN)),
         "`warm_start_weight` must be a single number in \\[0, 1\\], not numeric NaN"),
    list(quote(tavo(y * NA)), "`y` has no observed \\(finite\\) entries"),
    list(quote(tavo(y, mu = matrix(0, 3, 2))), "`mu` must be a finite numeric 2 x 3 matrix, not a numeric 3 x 2 matrix"),
    list(quote(tavo(y, Sc = I2)), "`Sc` must be a symmetric positive-definite 3 x 3 matrix, not a numeric 2 x 2 matrix"),
    list(quote(tavo(y, Sc = diag(c(1, 0, 1)))), "`Sc` must be positive definite"),
    list(quote(tavo(y, Ss = matrix(c(1, 0.5, 0, 1), 2))), "`Ss` must be symmetric"),
    list(quote(tavo(y, Ss = I2 * Inf)), "`Ss` must have finite entries only"),
    list(quote(tavo(y, sigma2 = 0)), "`sigma2` must be a single finite number > 0, not numeric 0"),
    list(quote(tavo(y, sigma2 = NA)), "`sigma2` must be a single finite number > 0, not logical NA"),
    list(quote(tavo(y, sweeps = 0)), "`sweeps` must be a single whole number >= 1, not numeric 0"),
    list(quote(tavo(y, max_iter = 2.5)), "`max_iter` must be a single whole number >= 0"),
    list(quote(tavo(y, tol = -1)), "`tol` must be a single finite number >= 0"),
    list(quote(tavo(y, cluster = "localhost")), "`cluster` must be NULL or a cluster"),
    list(quote(tavo(list(function() s$x), d = 2, f = 3)), "loader functions only together with a `cluster`"),
    list(quote(tavo(list(function() s$x), cluster = structure(list(), class = "cluster"))),
         "`d` and `f` are required when `y` is a list of loader functions"),
    list(quote(tavo(s$x, d = 65536, f = 65536)), "`d` \\* `f` must be at most"),
    list(quote(tavo_moments(s$x, mean = matrix(0, 2, 3), row_precision = I2,
                            col_precision = I3, weights = 1:3)),
         "`weights` must be 25 finite non-negative numbers"),
    list(quote(tavo_moments(s$x, mean = matrix(0, 2, 3), row_precision = I3,
                            col_precision = I3)), "`row_precision` must be a numeric 2 x 2 matrix"),
    list(quote(tavo_moments(s$x, mean = matrix(0, 2, 3), row_precision = I2,
                            col_precision = I3, update = NA)), "`update` must be TRUE or FALSE"),
    list(quote(tavo_moments(s$x, mean = matrix(0, 2, 3), row_precision = I2,
                            col_precision = I3, conditional_cov = list())),
         "`conditional_cov` must be a list of 25 elements"),
    list(quote(tavo_moments(s$x, mean = matrix(0, 2, 3), row_precision = I2,
                            col_precision = I3, precision_multiplier = Inf)),
         "`precision_multiplier` must be a single finite number > 0"),
    list(quote(rtavo(-1, matrix(0, 2, 3))), "`n` must be a single whole number >= 0"),
    list(quote(rtavo(5, matrix(0, 2, 3), Ss = -I2)), "`Ss` must be positive definite"),
    list(quote(tavo_impute(fit, m = 0)), "`m` must be a single whole number >= 1"),
    list(quote(tavo_impute(unclass(fit))), "`fit` must be a fit returned by tavo\\(\\), not a list"),
    list(quote(simulate(fit, nsim = 0)), "`nsim` must be a single whole number >= 1"),
    list(quote(simulate(fit, seed = "a")), "`seed` must be NULL or a single number"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = identity)
    label <- deparse(cs[[1]])[1]
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), cs[[2]], info = label)
    expect_false(grepl("^Error", conditionMessage(err)), info = label)
    # reported against the user's call, not an internal helper
    expect_false(grepl("^check_|^as_rows|^abort", deparse(conditionCall(err))[1]),
                 info = label)
  }
})

test_that("print() of a fit, its summary and its imputations fits the console", {
  old <- options(width = 80)
  on.exit(options(old))
  fit <- tavo(airweeks, transform = c(Ozone = "log"))
  imp <- tavo_impute(fit, m = 2, seed = 1)
  for (out in list(capture.output(print(fit)), capture.output(print(summary(fit))),
                   capture.output(print(imp)))) {
    expect_true(all(nchar(out) <= 80), label = paste(out[nchar(out) > 80], collapse = "\n"))
  }
  # wrapped, not cut: the words of the long lines are all there
  text <- paste(capture.output(print(summary(fit))), collapse = " ")
  expect_match(gsub(" +", " ", text), "Fri 9.5%, Sat 10.7%, Sun 8.3%, Mon 7.1%", fixed = TRUE)
  expect_match(gsub(" +", " ", text), "of the log-likelihood over one ECM step", fixed = TRUE)
})

test_that("coef, print and summary show the estimates and diagnostics", {
  s <- small_sample()
  fit <- tavo(s$array)
  expect_identical(coef(fit), fit[c("mu", "Ss", "Sc", "sigma2")])
  expect_output(print(fit), sprintf("25 observations of 2 x 3 matrices; %d of 150 entries missing",
                                    sum(is.na(s$x))))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Row correlations (from Ss)", out, fixed = TRUE)))
  expect_true(any(grepl("missing by row:", out, fixed = TRUE)))
  expect_true(any(grepl("stops when the", out, fixed = TRUE)))
  # update() refits with changed settings from the stored call
  short <- suppressWarnings(update(fit, max_iter = 1, algorithm = "em"))
  expect_identical(short$iter, 1L)
  expect_false(short$converged)
  expect_identical(short$n, fit$n)
  expect_true(any(grepl(sprintf("Log-likelihood: %.2f", as.numeric(logLik(fit))), out, fixed = TRUE)))
  expect_equal(summary(fit)$row_cor, cov2cor(fit$Ss))
})

test_that("rtavo and simulate draw with Cov(Y[r, c], Y[r2, c2]) = sigma2 Ss[r, r2] Sc[c, c2]", {
  Ss <- matrix(c(1, 0.6, 0.6, 2), 2)
  Sc <- matrix(c(1, -0.4, 0.2, -0.4, 1.5, 0.3, 0.2, 0.3, 0.8), 3)
  mu <- matrix(c(1, 2, 3, 4, 5, 6), 2, 3, dimnames = list(c("a", "b"), NULL))
  n <- 20000L
  target <- 2.5 * kronecker(Sc, Ss)
  se <- sqrt((outer(diag(target), diag(target)) + target^2) / n)
  set.seed(41)
  y <- rtavo(n, mu, Ss, Sc, 2.5)
  expect_identical(dim(y), c(2L, 3L, n))
  expect_identical(dimnames(y)[[1]], c("a", "b"))
  # No draws is an empty sample, as rnorm(0) is.
  expect_identical(rtavo(0, mu, Ss, Sc), array(0, c(2L, 3L, 0L), c(dimnames(mu), list(NULL))))
  # the same parameters in a fit (no iteration), simulated through the method
  fit <- tavo(t(matrix(y, 6)), d = 2, f = 3, mu = mu, Ss = Ss, Sc = Sc,
              sigma2 = 2.5, max_iter = 0, dimnames = dimnames(mu))
  sim <- simulate(fit, nsim = 1, seed = 42)[[1]]
  expect_identical(dim(sim), c(n, 6L))
  for (rows in list(t(matrix(y, 6)), sim)) {
    expect_close(colMeans(rows), as.vector(mu), 0.06)
    expect_true(all(abs(cov(rows) - target) < 5 * se))
    # entry (1, 1) with (2, 3): sigma2 * Ss[1, 2] * Sc[1, 3] = 0.3
    expect_equal(cov(rows[, 1], rows[, 6]), 0.3, tolerance = 0.1)
  }
  # seed semantics as stats::simulate: reproducible, state restored
  set.seed(5); a <- runif(1)
  set.seed(5); s1 <- simulate(fit, nsim = 2, seed = 42); b <- runif(1)
  expect_identical(a, b)
  expect_identical(s1[[1]], sim)
  expect_identical(attr(s1, "seed")[1], 42)
  expect_false(identical(s1[[1]], s1[[2]]))
})

test_that("simulate returns samples in the shape the model was fitted to", {
  s <- small_sample(n = 4)
  sl <- simulate(tavo(s$list, max_iter = 0), nsim = 2, seed = 1)
  expect_length(sl, 2)
  expect_identical(names(sl[[1]]), names(s$list))
  expect_identical(dimnames(sl[[2]][[3]]), dimnames(s$list[[3]]))
  sa <- simulate(tavo(s$array, max_iter = 0), seed = 1)[[1]]
  expect_identical(dimnames(sa), dimnames(s$array))
  expect_identical(unname(t(matrix(sa, 6))),
                   unname(do.call(rbind, lapply(sl[[1]], as.vector))))
})

test_that("tavo_moments fills in the routine's defaults and accepts every sample shape", {
  s <- small_sample(n = 6)
  A <- solve(rand_spd(2)); B <- solve(rand_spd(3)); mu <- matrix(0.5, 2, 3)
  completed <- s$x
  completed[is.na(completed)] <- 0.5
  raw <- call_moments(s$x, 2L, 3L, mu, A, B, 1, completed, vector("list", 6),
                      rep(1, 6), 5L, 1, TRUE)
  expect_identical(tavo_moments(s$x, 2, 3, mu, A, B), raw)
  expect_identical(tavo_moments(s$x, mean = mu, row_precision = A, col_precision = B), raw)
  expect_identical(tavo_moments(s$array, mean = mu, row_precision = A, col_precision = B), raw)
  expect_identical(tavo_moments(s$list, mean = mu, row_precision = A, col_precision = B,
                                completed = completed, sweeps = 5), raw)
  two <- tavo_moments(s$x, 2, 3, mu, A, B, precision_multiplier = 2, sweeps = 3,
                      weights = 1:6, update = FALSE, warm_start_weight = 0)
  expect_identical(two, call_moments(s$x, 2L, 3L, mu, A, B, 2, completed,
                                     vector("list", 6), as.double(1:6), 3L, 0, FALSE))
})
