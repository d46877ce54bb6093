# Fits in any units: the estimates transform with the data, the degenerate
# samples that no fit can determine are named before or after the fit, and
# names travel with the results.

units_sample <- function(n = 40, prob = 0.3, seed = 7) {
  set.seed(seed)
  Ss <- matrix(c(1, 0.5, 0.2, 0.5, 2, 0.3, 0.2, 0.3, 1.5), 3)
  Sc <- 0.5^abs(outer(1:4, 1:4, "-"))
  y <- rtavo(n, matrix(1:12, 3, 4), Ss = Ss, Sc = Sc)
  y[stats::runif(length(y)) < prob] <- NA
  y
}

test_that("estimates, log-likelihood and imputations transform exactly with the units", {
  y <- units_sample()
  expect_gte(mean(is.na(y)), 0.25)
  ref <- tavo(y)
  ll <- as.numeric(logLik(ref))
  imp <- tavo_impute(ref, m = 2, seed = 3)[[2]]
  n_obs <- sum(!is.na(y))
  for (k in c(1e-150, 1e-5, 1, 1e5, 1e150)) {
    info <- format(k)
    fit <- tavo(y * k)
    expect_true(fit$converged, info = info)
    expect_equal(fit$Ss, ref$Ss, tolerance = 1e-10, info = info)
    expect_equal(fit$Sc, ref$Sc, tolerance = 1e-10, info = info)
    expect_equal(fit$mu / k, ref$mu, tolerance = 1e-10, info = info)
    expect_equal(fit$sigma2 / k^2, ref$sigma2, tolerance = 1e-10, info = info)
    expect_identical(fit$Ss[1, 1], 1)
    # observed values come back exactly as given
    expect_identical(fit$completed[!is.na(y)], (y * k)[!is.na(y)], info = info)
    expect_equal(fit$completed / k, ref$completed, tolerance = 1e-10, info = info)
    # the density of the data in units k is that in units 1 over k per entry
    expect_equal(as.numeric(logLik(fit)), ll - n_obs * log(k), tolerance = 1e-10, info = info)
    expect_equal(tavo_impute(fit, m = 2, seed = 3)[[2]] / k, imp, tolerance = 1e-10, info = info)
  }
  # What the rescaling mends: the same EM on the raw sample at 1e-150 stops
  # on the M-step's absolute floor.
  x <- t(matrix(y * 1e-150, 12))
  raw <- tryCatch(call_tavo(x, 3L, 4L, ref$mu * 1e-150, diag(4), diag(3), 1e-300, 5L, 1e-8, 500L),
                  error = conditionMessage)
  expect_identical(raw, "non-positive scale encountered during the M-step")
})

test_that("mixed units across the rows give the same correlations; a huge start is just a start", {
  y <- units_sample(seed = 8)
  ref <- tavo(y)
  mixed <- y
  mixed[2, , ] <- mixed[2, , ] * 1e8
  mixed[3, , ] <- mixed[3, , ] * 1e-7
  fit <- tavo(mixed)
  expect_equal(cov2cor(fit$Ss), cov2cor(ref$Ss), tolerance = 1e-10)
  expect_equal(fit$Sc, ref$Sc, tolerance = 1e-10)
  expect_equal(fit$mu[2, ] / 1e8, ref$mu[2, ], tolerance = 1e-10)
  big <- tavo(y, Sc = diag(4) * 1e20, tol = 1e-12)
  expect_equal(big$Sc, tavo(y, tol = 1e-12)$Sc, tolerance = 1e-6)
})

test_that("samples that cannot determine the model are named before or after the fit", {
  set.seed(3)
  never <- units_sample()
  never[2, 3, ] <- NA
  flat <- units_sample()
  flat[3, , ] <- 5
  # Variable 4 is variables 1 + 2 up to 1e-6: the fitted Ss is nearly
  # singular whichever way the fit approaches its (unbounded) maximum.
  near_collinear <- matrix(stats::rnorm(120), 30, 4)
  near_collinear[, 4] <- near_collinear[, 1] + near_collinear[, 2] + 1e-6 * stats::rnorm(30)
  near_collinear[c(2, 7, 40, 45, 71)] <- NA
  cases <- list(
    list(quote(tavo(matrix(stats::rnorm(6), 2, 3), d = 1, f = 3)),
         error = "estimating a 1 x 3 model with unstructured `Ss` and `Sc` needs at least max\\(d/f, f/d\\) \\+ 1 = 4"),
    list(quote(tavo(matrix(stats::rnorm(36), 3, 12), d = 2, f = 6)),
         error = "has 3 observations .* needs at least max\\(d/f, f/d\\) \\+ 1 = 4"),
    list(quote(tavo(never)), error = "never observes entry \\[2, 3\\], so its mean is not identified"),
    list(quote(tavo(matrix(stats::rnorm(48), 4, 12), d = 2, f = 6)),
         warning = "unique maximum-likelihood estimate .* = 3 with g = gcd\\(d, f\\) = 2"),
    list(quote(tavo(flat)), warning = "constant in row 3 across all observations"),
    list(quote(tavo(flat)), warning = "the fitted `Ss` has a zero variance"),
    list(quote(tavo(near_collinear, d = 4, f = 1)),
         warning = "the fitted `Ss` is singular or nearly so \\(condition number .* smallest eigenvalue"))
  for (cs in cases) {
    label <- deparse(cs[[1]])
    if (!is.null(cs$error)) {
      err <- tryCatch(suppressWarnings(eval(cs[[1]])), error = identity)
      expect_s3_class(err, "tavo_error")
      expect_match(conditionMessage(err), cs$error, info = label)
    } else {
      warned <- character()
      withCallingHandlers(tryCatch(eval(cs[[1]]), tavo_fit_error = function(e) NULL),
                          warning = function(w) {
                            warned <<- c(warned, conditionMessage(w))
                            invokeRestart("muffleWarning")
                          })
      expect_true(any(grepl(cs$warning, warned)), info = paste(label, cs$warning))
    }
  }
  # A fit that breaks down says why, in the package's condition class.
  err <- tryCatch(suppressWarnings(tavo(cbind(1:6, 2 * (1:6) + 1, c(NA, 2:6)), d = 3, f = 1)),
                  error = identity)
  if (inherits(err, "error")) {
    expect_s3_class(err, "tavo_fit_error")
    expect_match(conditionMessage(err), "EM broke down .* does not determine the model")
  }
  # A sound fit carries no diagnostic message.
  expect_null(tavo(units_sample())$diagnostics$message)
})

test_that("names label what they belong to, whatever the shape of the sample", {
  rows <- t(matrix(airweeks, 28))
  named <- rows
  dimnames(named) <- list(paste0("week", 1:21), paste0("v", 1:28))
  labels <- dimnames(airweeks)[1:2]
  fit <- tavo(named, d = 4, f = 7, dimnames = labels)
  ref <- tavo(airweeks)
  expect_identical(dimnames(fit$mu), labels)
  expect_identical(dimnames(fit$Ss), rep(labels[1], 2))
  expect_identical(dimnames(fit$completed), dimnames(named))
  expect_identical(unname(fit$Sc), unname(ref$Sc))
  # observation names on a sample of n = d observations stay on the observations
  four <- named[1:4, ]
  f4 <- suppressWarnings(tavo(four, d = 4, f = 7, max_iter = 3))
  expect_null(dimnames(f4$mu))
  expect_identical(rownames(f4$completed), rownames(four))
  # a data frame of vectorised observations comes back as a data frame
  df <- as.data.frame(named)
  fd <- tavo(df, d = 4, f = 7)
  expect_s3_class(fd$completed, "data.frame")
  expect_identical(dimnames(fd$completed), dimnames(df))
  expect_identical(unname(as.matrix(fd$completed)), unname(fit$completed))
  # dimnames given for an array replace the array's own in the estimates
  fa <- tavo(airweeks, dimnames = list(NULL, paste0("day", 1:7)))
  expect_identical(dimnames(fa$Sc), rep(list(paste0("day", 1:7)), 2))
  expect_null(rownames(fa$Ss))
})

test_that("nobs() counts the observations with an observed entry", {
  y <- units_sample()
  y[, , 5] <- NA
  fit <- tavo(y)
  expect_identical(nobs(fit), 39L)
  expect_identical(attr(logLik(fit), "nobs"), 39L)
  expect_equal(BIC(fit), -2 * as.numeric(logLik(fit)) + log(39) * attr(logLik(fit), "df"))
})
