# Covariates in the mean on a cluster and with loaders: the master's model
# matrix cut into the blocks' rows gives the single-process fit, for both
# algorithms, through files and through the socket alone.

skip_on_cran()
cl <- local_cluster(2)

# 60 observations of 2 x 3 matrices; level "c" of `group` only in the second
# half, so that the first worker's block (and the first loader's) lacks it.
cov_data <- local({
  set.seed(3)
  n <- 60
  d <- 2
  f <- 3
  cov <- data.frame(group = factor(c(rep(c("a", "b"), 15), rep(c("a", "b", "c"), 10))),
                    x = rnorm(n))
  X <- model.matrix(~ group + x, cov)
  B <- matrix(rnorm(ncol(X) * d * f), ncol(X))
  y <- X %*% B + sim_tavo(n, matrix(0, d, f), diag(f) + 0.3, diag(d) + 0.2, 1)
  y[sample(length(y), 30)] <- NA
  list(y = y, d = d, f = f, cov = cov)
})

# tavo() of the sample (or of `loaders` instead of it) with the covariates.
cov_fit <- function(algorithm, cluster = NULL, loaders = NULL, ridge = 0, y = cov_data$y) {
  tavo(if (is.null(loaders)) y else loaders, d = cov_data$d, f = cov_data$f,
       mean = ~ group + x, covariates = cov_data$cov, algorithm = algorithm, ridge = ridge,
       tol = 1e-11, max_iter = 5000L, cluster = cluster, progress = FALSE)
}

# Estimates of two fits agree (coefficients, covariances, log-likelihood).
expect_same_estimates <- function(a, b, info) {
  expect_equal(coef(a), coef(b), tolerance = 1e-8, info = info)
  for (k in c("mu", "Ss", "Sc", "sigma2")) {
    expect_equal(a[[k]], b[[k]], tolerance = 1e-8, info = paste(info, k))
  }
  expect_equal(as.numeric(logLik(a)), as.numeric(logLik(b)), tolerance = 1e-8, info = info)
}

test_that("a covariate fit on two workers is the single-process fit, through files or the socket", {
  local <- list(ecm = cov_fit("ecm"), em = cov_fit("em"))
  cases <- expand.grid(algorithm = c("ecm", "em"), files = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- sprintf("%s, files %s", case$algorithm, case$files)
    old <- options(tavo.cluster_files = case$files)
    fit <- cov_fit(case$algorithm, cl)
    options(old)
    ref <- local[[case$algorithm]]
    expect_same_estimates(fit, ref, info)
    expect_equal(fit$completed, ref$completed, tolerance = 1e-8, info = info)
    expect_identical(fit$completed[is.finite(cov_data$y)], cov_data$y[is.finite(cov_data$y)])
  }
  # Imputations on the cluster draw at each observation's mean as the
  # single-process ones do.
  expect_equal(complete(tavo_impute(local$ecm, m = 2, seed = 1, cluster = cl), 2),
               complete(tavo_impute(local$ecm, m = 2, seed = 1), 2))
})

test_that("loader fits with covariates in loader order are the single-process fit", {
  loaders <- row_loaders(cov_data$y, c(20L, 45L, 60L))
  cases <- data.frame(algorithm = c("ecm", "em", "ecm"), ridge = c(0, 0, 2),
                      files = c(TRUE, FALSE, FALSE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- sprintf("%s, ridge %g, files %s", case$algorithm, case$ridge, case$files)
    old <- options(tavo.cluster_files = case$files)
    fit <- cov_fit(case$algorithm, cl, loaders, case$ridge)
    options(old)
    ref <- cov_fit(case$algorithm, ridge = case$ridge)
    expect_same_estimates(fit, ref, info)
    expect_equal(tavo_blocks_collect(fit$blocks), unname(ref$completed), tolerance = 1e-8,
                 info = info)
    tavo_blocks_free(fit$blocks)
  }
})

test_that("imputations of a loader fit with covariates draw at each observation's mean", {
  ends <- c(20L, 45L, 60L)
  starts <- c(1L, head(ends, -1L) + 1L)
  fit <- cov_fit("ecm", cl, row_loaders(cov_data$y, ends))
  on.exit(tavo_blocks_free(fit$blocks))
  d <- cov_data$d
  f <- cov_data$f
  y <- cov_data$y
  X <- fit$mean_model$X
  s <- rep(fit$scale, f)
  # Block b of imputation j drawn with the normals of substream b of stream
  # j, at the estimates p: the in-memory conditional draws of the block's
  # rows about their own means.
  expected <- function(p, j, b) {
    rows <- starts[b]:ends[b]
    xs <- sweep(y[rows, ], 2, s, "/")
    ms <- which(!is.finite(xs))
    order <- tavo:::draw_order(ms, length(rows))
    z <- matrix(stream_normals(4, j, b, length(ms)))
    means <- tavo:::design_means(X[rows, , drop = FALSE], p$mu, d, f)
    out <- y[rows, ]
    out[order] <- tavo:::conditional_draws_about(xs, d, f, p, means, z, fit$scale, order)
    out
  }
  writer <- function(rows, block, j) rows
  fixed <- tavo_impute(fit, m = 2, seed = 4, method = "fixed", write = writer)
  p <- tavo:::block_estimates(fit)
  for (j in 1:2) for (b in 1:3) {
    expect_equal(fixed[[j]][[b]], unname(expected(p, j, b)), tolerance = 1e-12,
                 info = paste(j, b))
  }
  # A bootstrap imputation draws at its refit's means: the refit of block b's
  # Exp(1) weights (substream 3 + b of the imputation's stream) equals the
  # in-memory weighted refit of the same rows, to the refits' tolerance.
  boot <- tavo_impute(fit, m = 1, seed = 4, write = writer)
  w <- unlist(lapply(1:3, function(b) stream_normals(4, 1, 3 + b, ends[b] - starts[b] + 1L,
                                                      stats::rexp)))
  ref <- cov_fit("em")
  problem <- tavo:::refit_problem(ref, 0)
  problem$tol <- 1e-12
  refit <- tavo:::weighted_refit(problem, w)$p
  for (b in 1:3) {
    expect_equal(boot[[1]][[b]], unname(expected(refit, 1, b)), tolerance = 1e-5, info = b)
  }
  # Far from the draws about the fit's estimates: the refit matters.
  expect_gt(max(abs(boot[[1]][[3]] - expected(p, 1, 3))), 1e-3)
})

test_that("multinomial resamples of a loader fit that lose a level are drawn again", {
  # Level "c" in one observation only: a resample of 60 leaves it out about
  # one time in three, and cannot determine its coefficients.
  y <- cov_data$y
  cov <- cov_data$cov
  c1 <- which(cov$group == "c" & rowSums(!is.finite(y)) == 0)[1L]
  cov$group[cov$group == "c" & seq_along(cov$group) != c1] <- "b"
  fit <- tavo(row_loaders(y, c(20L, 45L, 60L)), d = cov_data$d, f = cov_data$f,
              mean = ~ group + x, covariates = cov, cluster = cl, progress = FALSE)
  on.exit(tavo_blocks_free(fit$blocks))
  res <- tavo_impute(fit, m = 12, seed = 2, resample = "multinomial",
                     write = function(rows, block, j) rows)
  refits <- attr(res, "refits")
  expect_gt(sum(refits$redrawn), 0)
  expect_true(all(refits$converged))
  for (r in res) expect_true(all(is.finite(do.call(rbind, r))))
})

test_that("covariates that do not fit the blocks, and entries they cannot determine, are refused", {
  loaders <- row_loaders(cov_data$y, c(20L, 45L, 60L))
  expect_error(cov_fit("ecm", cl, row_loaders(cov_data$y, c(20L, 45L, 59L))),
               "one row per row of the loaders' blocks.*59 rows, not 60", class = "tavo_error")
  expect_error(tavo(loaders, d = 2, f = 3, mean = ~ group + x, cluster = cl, progress = FALSE),
               "needs `covariates`", class = "tavo_error")
  # An entry never observed where group is "c": the same error in memory, on
  # the cluster and from loaders.
  y <- cov_data$y
  y[cov_data$cov$group == "c", 4] <- NA
  local <- tryCatch(cov_fit("ecm", y = y), tavo_error = conditionMessage)
  expect_match(local, "entry [2, 2] of `y` is observed in 45 observations", fixed = TRUE)
  expect_identical(tryCatch(cov_fit("ecm", cl, y = y), tavo_error = conditionMessage), local)
  expect_identical(tryCatch(cov_fit("em", cl, row_loaders(y, c(20L, 45L, 60L))),
                            tavo_error = conditionMessage), local)
})

parallel::stopCluster(cl)
