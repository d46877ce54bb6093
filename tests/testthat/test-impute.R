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
  imp <- tavo_impute(fit, m = M, seed = 1, method = "fixed")
  for (i in c(1, 4)) {  # two missing entries, and three
    draws <- t(vapply(imp, function(y) as.vector(y[, , i]), numeric(6)))
    ref <- dense_conditional(fx$x[i, ], fit$mu, fit$Sc, fit$Ss, fit$sigma2)
    dm <- draws[, ref$missing, drop = FALSE]
    se <- sqrt(diag(ref$cov) / M)
    expect_true(all(abs(colMeans(dm) - ref$mean) < 4 * se), info = paste("mean, obs", i))
    expect_close(cov(dm), ref$cov, 0.1 * max(diag(ref$cov)), info = paste("cov, obs", i))
  }
})

test_that("the conditional moments behind the draws are the exact ones, the E-step's fixed point, also without the completion", {
  fx <- impute_fixture()
  fit <- fx$fit
  z <- matrix(rnorm(7 * 2), 7, 2)
  cond <- call_routine("tavo_conditional_cpp", fx$x, 2L, 3L, fit$mu, fit$Sc, fit$Ss,
                       fit$sigma2, z)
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
  # The draws alone, as imputations take them: the same, in the units the
  # row factors give; the draws' rows are the missing entries observation by observation
  row_var <- ((tavo:::draw_order(which(is.na(fx$x)), 30) - 1) %/% 30) %% 2 + 1
  for (s in list(c(1, 1), c(2, 0.25))) {
    got <- call_routine("tavo_conditional_draws_cpp", fx$x, 2L, 3L, fit$mu, fit$Sc, fit$Ss,
                        fit$sigma2, z, s)
    expect_identical(got, cond$draws * s[row_var], info = paste(s, collapse = " "))
  }
  expect_error(call_routine("tavo_conditional_draws_cpp", fx$x, 2L, 3L, fit$mu, fit$Sc,
                            fit$Ss, fit$sigma2, z, c(1, 2, 3)), "factors must have d values")
})

test_that("observations sharing a missing pattern draw as each would alone", {
  set.seed(41)
  d <- 2; f <- 3
  x <- sim_tavo(60, matrix(1:6, d, f), rand_spd(f), rand_spd(d), 2)
  x[seq(1, 60, by = 3), c(1, 6)] <- NA     # a pattern of 20 observations
  x[seq(2, 60, by = 3), 4] <- NA           # and one of 20 more
  x[3, 2:5] <- NA                          # a pattern of its own
  p <- list(mu = matrix(c(1, 0, 2, 1, 3, 2), d, f), Sc = rand_spd(f), Ss = rand_spd(d), sigma2 = 1.5)
  nm <- sum(is.na(x))
  z <- matrix(stats::rnorm(nm * 2), nm, 2)
  all <- call_routine("tavo_conditional_cpp", x, d, f, p$mu, p$Sc, p$Ss, p$sigma2, z)
  row <- 0
  for (i in seq_len(nrow(x))) {
    m <- sum(is.na(x[i, ]))
    if (!m) next
    zi <- z[row + seq_len(m), , drop = FALSE]
    one <- call_routine("tavo_conditional_cpp", x[i, , drop = FALSE], d, f, p$mu, p$Sc, p$Ss,
                        p$sigma2, zi)
    expect_close(all$completed[i, ], one$completed[1, ], 1e-12, info = paste("mean, obs", i))
    expect_close(all$draws[row + seq_len(m), , drop = FALSE], one$draws, 1e-12,
                 info = paste("draws, obs", i))
    ref <- dense_conditional(x[i, ], p$mu, p$Sc, p$Ss, p$sigma2)
    expect_close(all$completed[i, ], ref$completed, 1e-10, info = paste("dense, obs", i))
    row <- row + m
  }
})

# (draw - conditional mean)' cov^-1 (draw - conditional mean) for each
# observation of a completed sample y (n x (d f)), at the estimates p.
draw_forms <- function(x, y, p) {
  sapply(which(rowSums(is.na(x)) > 0), function(i) {
    ref <- dense_conditional(x[i, ], p$mu, p$Sc, p$Ss, p$sigma2)
    dev <- y[i, ref$missing] - ref$mean
    sum(dev * solve(ref$cov, dev))
  })
}
rows_of <- function(y) t(matrix(y, prod(dim(y)[1:2])))

# The normal deviates of each observation's block, in the order drawn:
# observation after observation, ascending within each.
deviate_forms <- function(x, z) {
  k <- rowSums(is.na(x))
  blocks <- split(z, rep(seq_along(k), k))
  vapply(blocks, function(b) sum(b^2), numeric(1), USE.NAMES = FALSE)
}

test_that("method \"fixed\" draws all imputations at the estimates from one stream, as before", {
  fx <- impute_fixture()
  fit <- fx$fit
  imp <- tavo_impute(fit, m = 3, seed = 7, method = "fixed")
  k <- sum(is.na(fx$x))
  set.seed(7)
  z <- matrix(rnorm(k * 3), k, 3)
  for (j in 1:3) {
    expect_close(draw_forms(fx$x, rows_of(imp[[j]]), fit),
                 deviate_forms(fx$x, z[, j]), 1e-8)
  }
})

test_that("a weighted refit is the fit of the sample with each observation repeated as its weight says", {
  fx <- impute_fixture()
  fit <- fx$fit
  set.seed(4)
  w <- sample(0:3, 30, replace = TRUE)
  # The refit problem of the fit's sample, or of the sample with rows
  # repeated, with the same model (the prior's target of the fit's sample).
  refit <- function(problem, w, rows = NULL) {
    problem <- tavo:::update_problem(problem, sweeps = 5L, tol = 1e-13, max_iter = 5000L)
    if (!is.null(rows)) {
      x <- problem$x[rows, ]
      problem <- tavo:::update_problem(problem, x = x, n = nrow(x),
                                       missing = which(!is.finite(x)))
    }
    tavo:::weighted_refit(problem, w)$p
  }
  for (k in c(0, 1.5)) {
    problem <- tavo:::refit_problem(fit, k)
    a <- refit(problem, w)
    b <- refit(problem, NULL, rows = rep(1:30, w))
    expect_close(unlist(a), unlist(b), 1e-7, info = paste("ridge", k))
    # the weights' common scale plays no part without a prior
    if (k == 0) expect_close(unlist(refit(problem, 2.5 * w)), unlist(a), 1e-7)
  }
})

test_that("a bootstrap imputation draws Bayesian-bootstrap weights from its own seed, refits, then draws at the refit", {
  fx <- impute_fixture()
  fit <- fx$fit
  imp <- tavo_impute(fit, m = 3, seed = 11, ridge = 0)
  expect_identical(attr(imp, "refits")$redrawn, c(0L, 0L, 0L))
  set.seed(11)
  seeds <- sample.int(.Machine$integer.max, 3)
  k <- sum(is.na(fx$x))
  problem <- tavo:::refit_problem(fit, 0)
  for (j in 1:3) {
    set.seed(seeds[j])
    g <- rexp(30)
    p <- tavo:::weighted_refit(problem, 30 * g / sum(g))$p
    z <- rnorm(k)
    at <- list(mu = p$mu * fit$scale, Ss = p$Ss * tcrossprod(fit$scale), Sc = p$Sc,
               sigma2 = p$sigma2)
    expect_close(draw_forms(fx$x, rows_of(imp[[j]]), at), deviate_forms(fx$x, z), 1e-6)
  }
  # the refits' estimates differ from the fit's: the same deviates at the
  # estimates do not give these draws
  expect_gt(max(abs(draw_forms(fx$x, rows_of(imp[[3]]), fit) - deviate_forms(fx$x, z))), 1e-3)
})

test_that("refits and draws on the call's refit plan are those made afresh, bit for bit, whatever came before", {
  set.seed(52)
  wide <- sim_tavo(200, matrix(1:3, 3, 1), matrix(1), rand_spd(3), 2)
  wide[runif(600) < 0.2] <- NA          # few patterns, each on many rows: grouped
  wide[7, ] <- NA                       # and an observation with nothing observed
  scattered <- sim_tavo(60, matrix(1:12, 4, 3), rand_spd(3), rand_spd(4), 1)
  scattered[runif(720) < 0.3] <- NA     # patterns that rarely repeat: row by row
  cases <- list(
    grouped = list(x = wide, d = 3, f = 1),
    scattered = list(x = scattered, d = 4, f = 3),
    structured_ridge = list(x = scattered, d = 4, f = 3, structure = c(Sc = "ar1"), ridge = 1.5))
  for (name in names(cases)) {
    cs <- cases[[name]]
    fit <- suppressWarnings(tavo(cs$x, d = cs$d, f = cs$f, structure = cs$structure))
    problem <- tavo:::refit_problem(fit, if (is.null(cs$ridge)) 0 else cs$ridge)
    tg <- tavo:::impute_target(fit, NULL, NULL)
    task <- tavo:::with_refit_plans(list(problem = problem, target = tg))
    expect_identical(task$target_plan, task$plan)
    n <- nrow(cs$x)
    set.seed(3)
    weights <- list(tavo:::resample_weights(n, "bayesian"),
                    tavo:::resample_weights(n, "multinomial"))
    # Each weighting twice, the other in between: the plan starts every
    # refit afresh.
    for (w in weights[c(1, 2, 1)]) {
      planned <- tavo:::weighted_refit(problem, w, task$plan)
      expect_identical(planned, tavo:::weighted_refit(problem, w), info = name)
      set.seed(9)
      a <- tavo:::draw_target(tg, planned$p, problem, NULL, NULL, task$plan)
      set.seed(9)
      expect_identical(a, tavo:::draw_target(tg, planned$p, problem, NULL, NULL), info = name)
    }
  }
  # A plan lives in the process that made it: a copy sent elsewhere is refused.
  elsewhere <- unserialize(serialize(task$plan, NULL))
  expect_error(tavo:::weighted_refit(problem, weights[[1]], elsewhere),
               "made in another R process")
})

test_that("bootstrap imputations: imputation j does not depend on m, and the caller's stream moves only by the seeds", {
  fx <- impute_fixture()
  a <- tavo_impute(fx$fit, m = 4, seed = 3)
  b <- tavo_impute(fx$fit, m = 2, seed = 3)
  expect_identical(unclass(a)[1:2], unclass(b)[1:2])
  set.seed(5); tavo_impute(fx$fit, m = 2); after <- runif(1)
  set.seed(5); sample.int(.Machine$integer.max, 2); expect_identical(runif(1), after)
})

test_that("bootstrap imputations on a 2-worker cluster are those of one process", {
  skip_on_cran()
  fx <- impute_fixture()
  cl <- local_cluster(2)
  on.exit(parallel::stopCluster(cl))
  bounds <- list(`1` = c(-8, 8))
  a <- tavo_impute(fx$fit, m = 4, seed = 9, bounds = bounds, cluster = cl)
  b <- tavo_impute(fx$fit, m = 4, seed = 9, bounds = bounds)
  expect_identical(unclass(a)[1:4], unclass(b)[1:4])
})

test_that("refits that do not converge are counted in one warning; multinomial resamples missing an entry are drawn again", {
  fx <- impute_fixture()
  fit <- suppressWarnings(tavo(fx$y, max_iter = 2))
  w <- character()
  imp <- withCallingHandlers(tavo_impute(fit, m = 3, seed = 1),
    warning = function(e) { w <<- c(w, conditionMessage(e)); invokeRestart("muffleWarning") })
  expect_length(w, 1)
  expect_match(w, "3 of 3 bootstrap refits did not converge")
  # entry (1, 1) observed in one observation only: a third of the resamples
  # leave it out, and cannot be fitted
  y <- fx$y
  y[1, 1, -5] <- NA
  fit <- tavo(y)
  imp <- suppressWarnings(tavo_impute(fit, m = 10, seed = 2, resample = "multinomial"))
  expect_gt(sum(attr(imp, "refits")$redrawn), 0)
  for (k in 1:10) expect_true(all(is.finite(imp[[k]])))
  # the Bayesian bootstrap keeps every observation: nothing to draw again
  imp <- suppressWarnings(tavo_impute(fit, m = 10, seed = 2))
  expect_identical(sum(attr(imp, "refits")$redrawn), 0L)
})

test_that("bounds keep imputed values inside by redrawing, and refuse what cannot be met", {
  fx <- impute_fixture()
  fit <- fx$fit
  # new observations whose row 1 is missing, the bound at the 40 % quantile
  # of the unbounded draws
  new <- fx$y[, , 1:10]
  new[1, , ] <- NA
  miss1 <- slice.index(new, 1) == 1
  free <- tavo_impute(fit, m = 50, seed = 1, method = "fixed", newdata = new)
  v <- sapply(free, function(y) y[miss1])
  cut <- unname(quantile(v, 0.4))
  expect_gt(mean(v < cut), 0.2)
  obs <- !is.na(new)
  for (method in c("fixed", "bootstrap")) {
    imp <- tavo_impute(fit, m = 20, seed = 1, method = method, newdata = new,
                       bounds = list(`1` = c(cut, Inf)))
    for (y in imp) {
      expect_true(all(y[miss1] >= cut), info = method)
      expect_identical(y[obs], new[obs])
    }
  }
  # an observation whose other entries put row 1 far outside
  p <- fit$Ss[1, 2] / fit$Ss[2, 2]
  new <- array(c(NA, 1000 * sign(p)), c(2, 3, 1))
  expect_error(tavo_impute(fit, m = 1, seed = 1, method = "fixed", newdata = new,
                           bounds = list(`1` = c(-50, 50))),
               class = "tavo_error", regexp = "row variable 1.*1000 tries")
  # observed values outside: the variable and the first offending entry
  lo <- min(fx$y[2, , ], na.rm = TRUE)
  at <- which(fx$x == lo, arr.ind = TRUE)
  expect_error(tavo_impute(fit, bounds = list(`2` = c(lo + 1e-9, Inf))),
               class = "tavo_error",
               regexp = sprintf("row variable 2.*observation %d, column %d", at[1], (at[2] - 1) %/% 2 + 1))
})

test_that("bad arguments of tavo_impute() are errors naming the argument", {
  fx <- impute_fixture()
  cases <- list(
    list(list(method = "posterior"), "`method`"),
    list(list(bounds = list(c(0, 1))), "`bounds`"),
    list(list(bounds = list(`1` = c(2, 1))), "`bounds`"),
    list(list(bounds = list(Ozone = c(0, 1))), "`bounds` names"),
    list(list(m = 0), "`m`"),
    list(list(cluster = 2), "`cluster`"),
    list(list(newdata = array(0, c(3, 3, 2))), "`d`"),
    list(list(seed = "a"), "`seed`"),
    list(list(write = function(rows, block, imputation) NULL), "`write` is only for"))
  for (cs in cases) {
    expect_error(do.call(tavo_impute, c(list(fx$fit), cs[[1]])), class = "tavo_error",
                 regexp = cs[[2]], info = cs[[2]])
  }
})

test_that("newdata: draws keep its observed entries, and predict() gives the conditional means", {
  fx <- impute_fixture()
  set.seed(4)
  # positive data, fitted with a log transform of row 2
  y <- fx$y
  y[2, , ] <- exp(y[2, , ] / 2)
  fit <- tavo(y, transform = c("none", "log"), tol = 1e-12, max_iter = 2000)
  new <- y[, , 1:5] * 1.1
  new[cbind(c(1, 2, 1, 2, 1), c(1, 3, 2, 2, 3), 1:5)] <- NA
  new[1, , 5] <- NA
  nx <- rows_of(new)
  # the oracle on the transformed scale, medians back on the original
  tx <- nx
  tx[, seq(2, 6, 2)] <- log(tx[, seq(2, 6, 2)])
  ref <- t(apply(tx, 1, function(r) dense_conditional(r, fit$mu, fit$Sc, fit$Ss, fit$sigma2)$completed))
  ref[, seq(2, 6, 2)] <- exp(ref[, seq(2, 6, 2)])
  pr <- predict(fit, new)
  expect_identical(dim(pr), dim(new))
  expect_close(rows_of(pr), ref, 1e-8)
  expect_identical(pr[!is.na(new)], new[!is.na(new)])
  expect_identical(predict(fit), fit$completed)
  # the same observations in other shapes
  shapes <- list(list = lapply(1:5, function(i) new[, , i]), matrix = nx)
  for (nm in names(shapes)) {
    p2 <- predict(fit, shapes[[nm]])
    got <- if (nm == "list") do.call(rbind, lapply(p2, as.vector)) else p2
    expect_close(unname(got), ref, 1e-8, info = nm)
  }
  for (method in c("fixed", "bootstrap")) {
    imp <- tavo_impute(fit, m = 3, seed = 1, method = method, newdata = new)
    for (k in 1:3) {
      expect_identical(dim(imp[[k]]), dim(new))
      expect_identical(imp[[k]][!is.na(new)], new[!is.na(new)])
      expect_true(all(is.finite(imp[[k]])))
    }
  }
})

test_that("small and real samples impute sanely or stop with a tavo_error, never an internal message", {
  set.seed(2); tiny <- array(rnorm(16), c(2, 2, 4)); tiny[1, 1, 1] <- NA
  set.seed(11); complete <- array(rnorm(6), c(1, 2, 3))
  # lung-disease deaths of men and women: 6 yearly observations of 2 x 12
  ld <- aperm(array(c(mdeaths, fdeaths), c(12, 6, 2)), c(3, 1, 2))
  set.seed(3); ld[sample(length(ld), 20)] <- NA
  logs <- c("log", "log")
  # Seatbelts: 16 yearly observations of 5 variables x 12 months, about a
  # fifth of four variables masked at random given drivers
  sb <- as.matrix(Seatbelts)[, c("drivers", "front", "rear", "kms", "PetrolPrice")]
  belts <- array(t(sb), c(5, 12, 16))
  set.seed(6)
  z <- drop(scale(as.vector(log(belts[1, , ]))))
  for (v in 2:5) belts[v, , ][runif(192) < plogis(-1.5 + 1.2 * z)] <- NA
  cases <- list(
    list(name = "2 x 2, n = 4", y = tiny, args = list()),
    list(name = "complete 1 x 2, n = 3", y = complete, args = list()),
    list(name = "mdeaths/fdeaths, ridge", y = ld, args = list(ridge = 2, transform = logs)),
    list(name = "mdeaths/fdeaths, ar1", y = ld, args = list(structure = c(Sc = "ar1"), transform = logs)),
    list(name = "Seatbelts", y = belts, args = list(transform = rep("log", 5))))
  for (cs in cases) {
    res <- tryCatch(suppressWarnings({
      fit <- do.call(tavo, c(list(cs$y), cs$args))
      tavo_impute(fit, m = 20, seed = 1)
    }), error = function(e) e)
    if (inherits(res, "error")) {
      expect_s3_class(res, "tavo_error")
      next
    }
    miss <- is.na(cs$y)
    for (y in res) {
      expect_identical(y[!miss], cs$y[!miss], info = cs$name)
      # no absurd draw: within a factor of 20 of the observed range
      lo <- min(cs$y, na.rm = TRUE); hi <- max(cs$y, na.rm = TRUE)
      span <- if (lo > 0) c(lo / 20, hi * 20) else c(lo - 20 * (hi - lo), hi + 20 * (hi - lo))
      expect_true(all(is.finite(y[miss]) & y[miss] > span[1] & y[miss] < span[2]), info = cs$name)
    }
    if (!any(miss)) {
      expect_null(attr(res, "refits"))
      for (y in res) expect_identical(y, cs$y)
    }
  }
  # the 6 x (2 x 12) panel is refused without a remedy, and the refusal names both
  expect_error(tavo(ld), "`ridge = 2`.*`structure = c\\(Sc = \"ar1\"\\)`", class = "tavo_error")
})

test_that("a degenerate fit is refused before any draw, naming the remedies", {
  set.seed(1)
  y <- rtavo(8, matrix(0, 3, 2), diag(3), diag(2), 1)
  # a row variable that is the sum of two others, up to rounding
  y[3, , ] <- y[1, , ] + y[2, , ] + 1e-7 * rnorm(16)
  y[1, 1, 1] <- NA
  fit <- suppressWarnings(tavo(y))
  expect_false(is.null(fit$diagnostics$message))
  for (method in c("bootstrap", "fixed")) {
    expect_error(tavo_impute(fit, m = 2, seed = 1, method = method),
                 "cannot draw from this fit.*`ridge = 2`.*`structure =", class = "tavo_error")
  }
})

test_that("refit health is kept per imputation, through `[`, and summarised by print()", {
  fx <- impute_fixture()
  imp <- tavo_impute(fx$fit, m = 4, seed = 1)
  rf <- attr(imp, "refits")
  expect_identical(names(rf), c("converged", "iter", "redrawn", "warning"))
  expect_identical(nrow(rf), 4L)
  expect_identical(attr(imp[c(2, 4)], "refits"), rf[c(2, 4), , drop = FALSE], ignore_attr = "row.names")
  expect_output(print(imp), "Refits \\(bayesian bootstrap.*4 of 4 converged")
})

test_that("labels are matched by label, whole numbers name rows, and labels that disagree are refused", {
  fit <- tavo(airweeks[, , 1:15])
  new <- airweeks[, , 16:18]
  rows <- c("Temp", "Wind", "Solar.R", "Ozone")
  days <- rev(colnames(new))
  # newdata with its rows and columns in another order is the same sample,
  # given back in its own order
  shuffled <- new[rows, days, ]
  pairs <- list(
    list(predict(fit, shuffled), predict(fit, new)[rows, days, ]),
    list(tavo_impute(fit, m = 2, seed = 1, method = "fixed", newdata = shuffled)[[2]],
         tavo_impute(fit, m = 2, seed = 1, method = "fixed", newdata = new)[[2]][rows, days, ]),
    list(predict(fit, lapply(1:3, function(i) shuffled[, , i]))[[3]],
         predict(fit, new)[rows, days, 3]))
  for (p in pairs) expect_identical(p[[1]], p[[2]])
  imp <- tavo_impute(fit, m = 2, seed = 1, method = "fixed", newdata = shuffled)
  ref <- tavo_impute(fit, m = 2, seed = 1, method = "fixed", newdata = new)
  for (shape in c("panel", "array")) {
    expect_identical(tidyr::complete(imp, 1, shape = shape), tidyr::complete(ref, 1, shape = shape))
  }
  # starting values by label: the same start as in the fit's order
  v <- rownames(airweeks)
  S <- diag(c(4, 3, 2, 1))
  dimnames(S) <- list(v, v)
  at <- function(...) coef(tavo(airweeks, max_iter = 0, ...))
  expect_identical(at(Ss = S[rows, rows]), at(Ss = S))
  mu <- fit$mu
  expect_identical(at(mu = mu[rows, days]), at(mu = mu))
  # transform and bounds: "2" is row 2, "2.0" too; a label that looks like a number is a label
  expect_identical(tavo(airweeks, transform = c("2.0" = "log"))$transform,
                   tavo(airweeks, transform = c(Solar.R = "log"))$transform)
  numbered <- tavo(airweeks, dimnames = list(c("a", "1.9", "b", "c"), NULL), transform = c("1.9" = "log"))
  expect_identical(numbered$transform, c("none", "log", "none", "none"))

  unlabelled <- tavo(unname(airweeks[, , 1:15]))
  foreign <- new
  rownames(foreign)[4] <- "Tmp"
  twice <- new
  colnames(twice)[2] <- colnames(twice)[1]
  Sc <- diag(7)
  dimnames(Sc) <- list(letters[1:7], letters[1:7])
  cases <- list(
    list(quote(predict(fit, foreign)), "`newdata` row labels must be the fit's.*`newdata` has Tmp that the fit does not; it lacks Temp"),
    list(quote(tavo_impute(fit, newdata = twice)), "`newdata` column labels must be the fit's.*it lacks Wed"),
    list(quote(predict(unlabelled, new)), "`newdata` has row labels \\(Ozone, .*\\) and the fit has none"),
    list(quote(tavo(airweeks, Sc = Sc)), "`Sc` row labels must be the fit's"),
    list(quote(tavo(unname(airweeks), mu = mu)), "`mu` has row labels .* and the fit has none"),
    list(quote(tavo(airweeks, transform = c("1.9" = "log"))), "`transform` names must be row labels .*whole row numbers 1..4.*`1.9` is not"),
    list(quote(tavo_impute(fit, bounds = list("2.5" = c(0, 1e4)))), "`bounds` names must be .*whole row numbers 1..4.*`2.5` is not"),
    list(quote(tavo_impute(fit, bounds = list("1" = c(0, 1e4), Ozone = c(0, 1)))), "`bounds` names .*each once; `Ozone` is not"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), cs[[2]], info = deparse1(cs[[1]]))
  }
})
