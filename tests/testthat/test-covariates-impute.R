# Covariates in the mean, as imputation, prediction and the E-step see them:
# every observation is centred at its own mean M_i.

test_that("tavo_moments with one mean per observation is exact Gaussian conditioning about M_i", {
  set.seed(5)
  d <- 2L
  f <- 3L
  n <- 6L
  A <- solve(rand_spd(d))
  B <- solve(rand_spd(f))
  tau <- 0.7
  M <- matrix(rnorm(n * d * f, sd = 5), n, d * f)
  x <- M + sim_tavo(n, matrix(0, d, f), solve(B), solve(A), 1 / tau)
  miss <- list(integer(0), 3, c(1, 6), c(2, 3, 5), 1:6, 4)
  for (i in seq_len(n)) x[i, miss[[i]]] <- NA
  Marr <- array(t(M), c(d, f, n))
  xarr <- array(t(x), c(d, f, n))
  r <- tavo_moments(x, d, f, M, A, B, tau, sweeps = 400L)
  for (i in seq_len(n)) {
    o <- dense_conditional_prec(x[i, ], M[i, ], A, B, tau)
    expect_close(r$completed[i, ], o$completed, 1e-9, info = i)
    if (length(o$missing)) expect_close(r$conditional_cov[[i]], o$cov, 1e-9, info = i)
  }
  # Observed entries come back to the last bit, not as (x - M) + M.
  expect_identical(r$completed[!is.na(x)], x[!is.na(x)])
  # The corrections involve the conditional covariances only: those of the
  # model about a shared mean.
  shared <- tavo_moments(x, d, f, M[1, ], A, B, tau, sweeps = 400L)
  expect_equal(r[c("conditional_cov", "row_correction", "col_correction",
                   "scale_correction")],
               shared[c("conditional_cov", "row_correction", "col_correction",
                        "scale_correction")], tolerance = 1e-12)
  # Every shape of the means and of the sample gives the same numbers; a
  # mean repeated for every observation is the shared mean.
  for (args in list(list(xarr, mean = Marr), list(xarr, mean = M),
                    list(x, mean = Marr), list(lapply(seq_len(n), function(i) xarr[, , i]),
                                              mean = M))) {
    got <- do.call(tavo_moments, c(args, list(row_precision = A, col_precision = B,
                                              precision_multiplier = tau, sweeps = 400L)))
    expect_identical(got, r)
  }
  same <- tavo_moments(x, d, f, matrix(M[2, ], n, d * f, byrow = TRUE), A, B, tau,
                       sweeps = 400L)
  expect_equal(same, tavo_moments(x, d, f, matrix(M[2, ], d, f), A, B, tau, sweeps = 400L),
               tolerance = 1e-12)
  bad <- list(
    list(list(x, mean = M), "`d` and `f` are required when `x` is a matrix and `mean` holds one mean"),
    list(list(x, d, f, mean = Marr[, , -1]), "`mean` must be a d x f matrix, an n x \\(d f\\) matrix or a d x f x n array, here 2 x 3 x 6"),
    list(list(x, d, f, mean = replace(M, 3, NA)), "`mean` must have finite entries only"))
  for (b in bad) {
    err <- tryCatch(do.call(tavo_moments, c(b[[1]], list(row_precision = A, col_precision = B))),
                    error = identity)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), b[[2]])
  }
})

# Two groups with a strong effect on every entry and a trend in x; entry
# [1, 1] missing in a third of the observations, more often in group b.
group_sample <- function(n = 40, seed = 3) {
  set.seed(seed)
  cv <- data.frame(group = factor(rep(c("a", "b"), each = n / 2)), x = stats::rnorm(n))
  X <- stats::model.matrix(~ group + x, cv)
  B <- array(c(1:6, rep(4, 6), seq(-1, 1, length.out = 6)), c(2, 3, 3))
  y <- rtavo(n, matrix(0, 2, 3), Ss = matrix(c(1, 0.6, 0.6, 2), 2),
             Sc = 0.5^abs(outer(1:3, 1:3, "-")))
  y <- y + array(t(X %*% t(matrix(B, 6))), dim(y))
  y[1, 1, stats::runif(n) < ifelse(cv$group == "b", 0.5, 0.2)] <- NA
  y[2, 3, c(3, 30)] <- NA
  fit <- tavo(y, mean = ~ group + x, covariates = cv, tol = 1e-12, max_iter = 5000)
  list(y = y, cv = cv, x = t(matrix(y, 6)), fit = fit)
}

# The conditional means and covariances of the missing entries of each row
# of x about its own mean (rows of `means`), densely.
dense_about <- function(x, means, p) {
  lapply(seq_len(nrow(x)), function(i) dense_conditional(x[i, ], means[i, ], p$Sc, p$Ss, p$sigma2))
}

test_that("predictions and draws of a covariate fit are the conditional distribution about each M_i", {
  s <- group_sample()
  fit <- s$fit
  M <- t(matrix(fitted(fit), 6))
  ref <- dense_about(s$x, M, fit)
  miss <- which(vapply(ref, function(r) length(r$missing) > 0, TRUE))
  pred <- predict(fit, s$y, covariates = s$cv)
  expect_identical(pred[!is.na(s$y)], s$y[!is.na(s$y)])
  mom <- tavo_moments(s$y, mean = M, row_precision = solve(fit$Ss),
                      col_precision = solve(fit$Sc), precision_multiplier = 1 / fit$sigma2,
                      sweeps = 500L)
  for (i in miss) {
    expect_close(as.vector(pred[, , i]), ref[[i]]$completed, 1e-9, info = i)
    expect_close(mom$completed[i, ], ref[[i]]$completed, 1e-8, info = i)
  }
  # The fit's own completion is the same conditional mean.
  expect_equal(predict(fit), pred, tolerance = 1e-7)
  # Draws at the estimates: each missing entry's draws scatter about its
  # conditional mean with its conditional variance.
  m <- 2000
  imp <- tavo_impute(fit, m = m, seed = 1, method = "fixed")
  draws <- vapply(imp, function(y) y[is.na(s$y)], numeric(sum(is.na(s$y))))
  # y[is.na(y)] runs over the observations, and within each over its entries.
  pos <- which(is.na(s$x), arr.ind = TRUE)
  pos <- pos[order(pos[, "row"], pos[, "col"]), , drop = FALSE]
  cm <- apply(pos, 1, function(rc) ref[[rc[1]]]$completed[rc[2]])
  sd_of <- apply(pos, 1, function(rc) {
    r <- ref[[rc[1]]]
    k <- match(rc[2], r$missing)
    sqrt(r$cov[k, k])
  })
  z <- (rowMeans(draws) - cm) / (sd_of / sqrt(m))
  expect_lt(max(abs(z)), 4.5)
  expect_close(apply(draws, 1, stats::sd), sd_of, 0.1 * max(sd_of))
})

test_that("a weighted refit carries each observation's covariates: counts are repeated rows", {
  s <- group_sample()
  fit <- s$fit
  set.seed(4)
  w <- sample(0:3, 40, replace = TRUE)
  rows <- rep(seq_len(40), w)
  problem <- tavo:::update_problem(tavo:::refit_problem(fit, 0), sweeps = 5L, tol = 1e-13,
                                   max_iter = 5000L)
  p <- tavo:::weighted_refit(problem, w)$p
  rep_fit <- tavo(s$y[, , rows], mean = ~ group + x, covariates = s$cv[rows, ], tol = 1e-13,
                  max_iter = 5000L)
  # In the user's units: the coefficients, and the covariance of vec(Y),
  # whose split into sigma2, Sc and Ss depends on the fit scale.
  expect_close(as.vector(p$mu * fit$scale), as.vector(coef(rep_fit)), 1e-7)
  cov_of <- function(sigma2, Sc, Ss) sigma2 * kronecker(Sc, Ss)
  expect_close(cov_of(p$sigma2, p$Sc, p$Ss * tcrossprod(fit$scale)),
               cov_of(rep_fit$sigma2, rep_fit$Sc, rep_fit$Ss), 1e-7)
})

test_that("a resample whose covariates lose a level is drawn again", {
  s <- group_sample()
  problem <- tavo:::refit_problem(s$fit, 0)
  b <- s$cv$group == "b"
  seen <- !is.na(s$y[1, 1, ])
  cases <- list(
    list(rep(1, 40), NULL),
    list(ifelse(b, 0, 2), "covariates of rank below"),
    # group b's rows that observe entry [1, 1] left out; the others kept
    list(ifelse(b & seen, 0, 1), "an entry observed on covariates of rank below"),
    list(ifelse(b & !seen, 0, 1), NULL))
  for (cs in cases) {
    got <- tavo:::lost_design_rank(problem, cs[[1]])
    if (is.null(cs[[2]])) expect_null(got) else expect_match(got, cs[[2]])
  }
  # Three observations in group b: a multinomial resample often misses
  # them all; those resamples are drawn again, and every imputation is made.
  few <- group_sample()
  cv <- few$cv
  cv$group <- factor(ifelse(seq_len(40) %in% c(5, 18, 33), "b", "a"))
  fit <- tavo(few$y, mean = ~ group, covariates = cv)
  imp <- tavo_impute(fit, m = 20, seed = 2, resample = "multinomial")
  expect_gt(sum(attr(imp, "refits")$redrawn), 0)
  expect_true(all(vapply(imp, function(y) all(is.finite(y)), TRUE)))
})

test_that("bootstrap imputations are drawn about the refit's own means", {
  s <- group_sample()
  fit <- s$fit
  imp <- tavo_impute(fit, m = 2, seed = 11, ridge = 0)
  set.seed(11)
  seeds <- sample.int(.Machine$integer.max, 2)
  problem <- tavo:::refit_problem(fit, 0)
  X <- fit$mean_model$X
  miss <- is.na(s$x)
  for (j in 1:2) {
    set.seed(seeds[j])
    g <- stats::rexp(40)
    p <- tavo:::weighted_refit(problem, 40 * g / sum(g))$p
    z <- stats::rnorm(sum(miss))
    # In the user's units, about M_i = sum_k x_ik B_k at the refit's B.
    at <- list(Ss = p$Ss * tcrossprod(fit$scale), Sc = p$Sc, sigma2 = p$sigma2)
    M <- X %*% t(matrix(p$mu * fit$scale, 6))
    ref <- dense_about(s$x, M, at)
    # The draw is the conditional mean plus U^-1 z, U the Cholesky factor of
    # the missing block of the precision; z is taken observation by
    # observation.
    got <- t(matrix(imp[[j]], 6))
    k <- 0
    for (i in which(rowSums(miss) > 0)) {
      r <- ref[[i]]
      zi <- z[k + seq_along(r$missing)]
      k <- k + length(r$missing)
      U <- chol(solve(r$cov))
      expect_close(got[i, r$missing], r$mean + backsolve(U, zi), 1e-6, info = paste(j, i))
    }
  }
  # The imputations' group means differ as the fitted means do (by about
  # the group's coefficient, 4), over imputations whose draws have a
  # standard deviation of about 1.
  many <- tavo_impute(fit, m = 20, seed = 3)
  b <- s$cv$group == "b" & is.na(s$y[1, 1, ])
  a <- s$cv$group == "a" & is.na(s$y[1, 1, ])
  gap <- mean(vapply(many, function(y) mean(y[1, 1, b]) - mean(y[1, 1, a]), 1))
  fitted_gap <- mean(fitted(fit)[1, 1, b]) - mean(fitted(fit)[1, 1, a])
  expect_gt(fitted_gap, 3)
  expect_lt(abs(gap - fitted_gap), 0.5)
})

test_that("new observations take their covariates; bad ones are classed errors naming them", {
  s <- group_sample()
  fit <- s$fit
  new <- s$y[, , 1:6]
  cv <- s$cv[1:6, ]
  # New observations with the sample's own covariates are predicted as the
  # sample is; named rows are matched by name.
  expect_equal(predict(fit, new, covariates = cv), predict(fit)[, , 1:6], tolerance = 1e-7)
  named <- new
  dimnames(named) <- list(NULL, NULL, paste0("w", 1:6))
  shuffled <- cv[6:1, ]
  rownames(shuffled) <- paste0("w", 6:1)
  expect_equal(unname(predict(fit, named, covariates = shuffled)),
               unname(predict(fit, new, covariates = cv)))
  imp <- tavo_impute(fit, m = 2, seed = 1, newdata = new, covariates = cv)
  expect_identical(complete(imp, 1, shape = "panel")$group, rep(cv$group, each = 3))
  plain <- tavo(s$y)
  cases <- list(
    list(quote(predict(fit, new)), "`covariates` is needed for `newdata`: the fit's mean is ~group \\+ x"),
    list(quote(predict(fit, new, covariates = transform(cv, group = c("a", "c", "a", "b", "d", "a")))),
         "levels of `group` that the fit never saw \\(c, d\\)"),
    list(quote(tavo_impute(fit, newdata = new, covariates = transform(cv, group = "z"))),
         "level of `group` that the fit never saw \\(z\\)"),
    list(quote(predict(fit, new, covariates = cv[1:5, ])), "one row per observation of `newdata`: 6 rows, not 5"),
    list(quote(predict(fit, new, covariates = transform(cv, x = replace(x, 2, NA)))),
         "covariate `x` of `mean` is missing.*observation 2.*not imputed"),
    list(quote(predict(fit, new, covariates = cv["group"])), "cannot be evaluated in `covariates`: object 'x' not found"),
    # a character matrix: x is read as a factor
    list(quote(predict(fit, new, covariates = as.matrix(cv))),
         "the columns \\(Intercept\\), groupb, x 0.* where the fit has \\(Intercept\\), groupb, x;"),
    list(quote(predict(fit, named, covariates = `rownames<-`(cv, paste0("v", 1:6)))),
         "`covariates` has v1, v2, v3, v4, v5 that the fit does not; it lacks w1"),
    list(quote(predict(fit, covariates = cv)), "`covariates` goes with `newdata`"),
    list(quote(tavo_impute(fit, m = 1, covariates = cv)), "`covariates` goes with `newdata`"),
    list(quote(predict(plain, new, covariates = cv)), "only for a fit with covariates in its mean"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), cs[[2]], info = deparse(cs[[1]])[1])
  }
})

test_that("the covariates are columns of every data frame shape of complete() and of mids", {
  s <- group_sample()
  imp <- tavo_impute(s$fit, m = 2, seed = 1, method = "fixed")
  n <- 40
  panel <- complete(imp, 1, shape = "panel")
  expect_identical(names(panel), c("id", "col", "group", "x", "V1", "V2"))
  expect_identical(panel$group, rep(s$cv$group, each = 3))
  wide <- complete(imp, 2, shape = "wide")
  expect_identical(names(wide)[1:3], c("id", "group", "x"))
  expect_identical(wide$x, s$cv$x)
  long <- complete(imp, "long", shape = "wide", include = TRUE)
  expect_identical(long$group, rep(s$cv$group, 3))
  expect_identical(dim(complete(imp, 1, shape = "array")), c(2L, 3L, 40L))
  # An n x (d f) data frame given as the sample: its input shape gains the
  # covariates after the entries.
  frame <- as.data.frame(s$x)
  fit <- tavo(frame, d = 2, f = 3, mean = ~ group + x, covariates = s$cv)
  fimp <- tavo_impute(fit, m = 2, seed = 1, method = "fixed")
  inp <- complete(fimp, 0)
  expect_identical(names(inp), c(names(frame), "group", "x"))
  expect_identical(inp[names(frame)], frame)
  expect_identical(complete(fimp, 2)$group, s$cv$group)
  # Pooled analyses can use them; mids carries them too.
  skip_if_not_installed("mice")
  est <- summary(mice::pool(with(imp, lm(V1_1 ~ group + x), shape = "wide")))
  expect_identical(as.character(est$term), c("(Intercept)", "groupb", "x"))
  mids <- tavo_as_mids(imp)
  expect_identical(names(mids$data), names(panel))
  # A covariate named like a key or a row variable stops, as the keys do.
  for (clash in c("id", "V1")) {
    cv <- s$cv
    names(cv)[2] <- clash
    cimp <- tavo_impute(tavo(s$y, mean = stats::as.formula(paste("~ group +", clash)),
                             covariates = cv), m = 1, seed = 1, method = "fixed")
    err <- tryCatch(complete(cimp, 1, shape = "panel"), error = identity)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), sprintf("the covariate `%s` has the name of a column", clash))
  }
})

test_that("a formula fit's covariates come from its data, also for new observations", {
  s <- group_sample()
  long <- tavo_long(s$y, value ~ variable + day | id)
  long$id <- as.integer(long$id)
  long <- cbind(long, s$cv[long$id, ])
  fit <- tavo(value ~ variable + day | id, data = long, mean = ~ group + x)
  imp <- tavo_impute(fit, m = 1, seed = 1, method = "fixed")
  panel <- complete(imp, 1, shape = "panel")
  expect_identical(names(panel)[1:4], c("id", "day", "group", "x"))
  expect_identical(complete(imp, 1), within(long, value[is.na(value)] <- complete(imp, 1)$value[is.na(value)]))
  part <- long[long$id %in% 3:8, ]
  expect_equal(predict(fit, part)$value, predict(fit)$value[long$id %in% 3:8], tolerance = 1e-7)
})

test_that("bootstrap imputations of a covariate fit on a 2-worker cluster are those of one process", {
  skip_on_cran()
  s <- group_sample()
  cl <- local_cluster(2)
  on.exit(parallel::stopCluster(cl))
  # Bounds at the observed range of row 1, which cut into the tails of the
  # draws, so that redraws about each observation's own mean happen too.
  lim <- range(s$y[1, , ], na.rm = TRUE)
  bounds <- list(`1` = lim)
  a <- tavo_impute(s$fit, m = 3, seed = 9, bounds = bounds, cluster = cl)
  b <- tavo_impute(s$fit, m = 3, seed = 9, bounds = bounds)
  expect_identical(unclass(a)[1:3], unclass(b)[1:3])
  imputed <- vapply(b, function(y) y[is.na(s$y)], numeric(sum(is.na(s$y))))
  first_row <- which(is.na(s$y), arr.ind = TRUE)[, 1] == 1
  expect_true(all(imputed[first_row, ] >= lim[1] & imputed[first_row, ] <= lim[2]))
})
