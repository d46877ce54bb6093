# Covariates in the mean: M_i = sum_j x_ij B_j, X the model matrix of the
# `mean` formula evaluated in `covariates` (or, for a formula `y`, in `data`).

# A 2 x 3 sample of n observations in two groups with a trend in x, entry
# [1, 1] missing in a share of them.
covariate_sample <- function(n = 40, seed = 1, missing = 0.3) {
  set.seed(seed)
  cv <- data.frame(group = rep(c("a", "b"), length.out = n), x = stats::rnorm(n))
  B <- array(c(1:6, rep(1, 6), seq(-1, 1, length.out = 6)), c(2, 3, 3))
  X <- stats::model.matrix(~ group + x, cv)
  y <- rtavo(n, matrix(0, 2, 3), Ss = matrix(c(1, 0.4, 0.4, 2), 2),
             Sc = 0.5^abs(outer(1:3, 1:3, "-")))
  y <- y + array(t(X %*% t(matrix(B, 6))), dim(y))
  y[1, 1, stats::runif(n) < missing] <- NA
  list(y = y, cv = cv, X = X)
}

# The same sample as a long data frame, the covariates as columns repeated
# over each observation's measurements.
covariate_long <- function(s) {
  long <- tavo_long(s$y, value ~ variable + day | id)
  long$id <- as.integer(long$id)
  cbind(long, s$cv[long$id, ])
}

test_that("bad mean models and covariates are classed errors naming the argument or term", {
  s <- covariate_sample()
  y <- s$y
  cv <- s$cv
  long <- covariate_long(s)
  y_one <- y
  y_one[1, 1, cv$group == "b"] <- NA          # entry [1, 1] seen in group a only
  named <- y
  dimnames(named) <- list(NULL, NULL, paste0("w", 1:40))
  other <- cv
  rownames(other) <- paste0("v", 1:40)
  long_varying <- long
  long_varying$x[2] <- long_varying$x[2] + 1  # observation 1 takes two values
  fake_cluster <- structure(list(list()), class = c("SOCKcluster", "cluster"))
  model <- tavo(y, mean = ~ group + x, covariates = cv)$mean_model
  unseen <- data.frame(group = c("a", "c"), x = 0)
  cases <- list(
    list(quote(tavo(y, mean = ~ group, covariates = cv[1:30, ])), "one row per observation.*40 rows, not 30"),
    list(quote(tavo(y, mean = ~ group + x, covariates = transform(cv, x = replace(x, 5, NA)))),
         "`x`.*missing.*observation 5.*not imputed"),
    list(quote(tavo(y, mean = ~ x, covariates = transform(cv, x = replace(x, 2, Inf)))), "`x`.*not finite"),
    list(quote(tavo(y, mean = ~ x + z, covariates = transform(cv, z = 2 * x + 1))), "collinear: `z`"),
    list(quote(tavo(y, mean = ~ group + c, covariates = transform(cv, c = 3))), "column `c`.*constant"),
    list(quote(tavo(y, mean = ~ group, covariates = transform(cv, group = factor(group, c("a", "b", "c"))))),
         "factor `group`.*without observations \\(c\\)"),
    list(quote(tavo(y_one, mean = ~ group, covariates = cv)), "entry \\[1, 1\\].*2 coefficients"),
    list(quote(tavo(y, mean = value ~ group, covariates = cv)), "`mean` must be a one-sided formula"),
    list(quote(tavo(y, mean = "group", covariates = cv)), "`mean` must be a one-sided formula"),
    list(quote(tavo(y, mean = ~ nowhere_to_be_found, covariates = cv)), "terms of `mean`.*cannot be evaluated"),
    list(quote(tavo(named, mean = ~ group, covariates = other)), "`covariates` row labels.*w1"),
    list(quote(tavo(y, mean = ~ group, covariates = cv, mu = matrix(0, 2, 3))), "`mu` cannot start"),
    list(quote(tavo:::new_design(model, unseen, 2L, NULL, NULL, "newdata")),
         "`newdata` has level of `group` that the fit never saw \\(c\\)"),
    list(quote(tavo:::new_design(model, unseen[1, ], 2L, NULL, NULL)), "one row per observation"),
    list(quote(tavo(list(function() 1), d = 2, f = 3, mean = ~ group, cluster = fake_cluster)),
         "from loaders with covariates in `mean` needs `covariates`"),
    list(quote(tavo(value ~ variable + day | id, data = long, mean = ~ day)),
         "`day`, a value column or a row or column key"),
    list(quote(tavo(value ~ variable + day | id, data = long, mean = ~ group, covariates = cv)),
         "`covariates` is not used when `y` is a formula"),
    list(quote(tavo(value ~ variable + day | id, data = long_varying, mean = ~ x)),
         "`x`.*constant within each observation \\(`id`\\).*observation '1'"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1L]]), error = identity)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), case[[2L]], info = deparse1(case[[1L]]))
  }
})

test_that("mean = ~ 1 is the model without covariates, bit for bit", {
  s <- covariate_sample()
  complete <- covariate_sample(missing = 0)$y
  for (args in list(list(s$y), list(complete), list(s$y, algorithm = "em"),
                    list(s$y, structure = c(Sc = "ar1"), ridge = 1))) {
    plain <- do.call(tavo, args)
    one <- do.call(tavo, c(args, list(mean = ~ 1, covariates = s$cv)))
    keep <- setdiff(names(plain), "call")
    expect_identical(one[keep], plain[keep])
    expect_null(one$coefficients)
    expect_identical(coef(one), coef(plain))
  }
})

test_that("the model matrix follows model.matrix(), matched to the observations by name", {
  s <- covariate_sample()
  y <- s$y
  dimnames(y)[[3L]] <- paste0("w", 1:40)
  cv <- s$cv
  rownames(cv) <- paste0("w", 1:40)
  shuffled <- cv[sample(40), ]
  # character columns become factors, as in lm()
  d1 <- tavo:::mean_design(~ group * x, shuffled, 40L, dimnames(y)[[3L]], NULL)
  expected <- stats::model.matrix(~ group * x, transform(cv, group = factor(group)))
  expect_equal(d1$X, tavo:::plain_design(expected))
  expect_identical(d1$xlevels, list(group = c("a", "b")))
  expect_identical(rownames(d1$covariates), paste0("w", 1:40))
  # unnamed covariates go by position; so do unnamed observations
  d2 <- tavo:::mean_design(~ group * x, s$cv, 40L, NULL, NULL)
  expect_equal(d2$X, d1$X)
  # the formula interface takes the covariates from `data`, one row per
  # observation key, whatever the order of the rows
  long <- covariate_long(s)
  long <- long[rev(seq_len(nrow(long))), ]
  a <- tavo:::check_tavo_args(value ~ variable + day | id, data = long, mean = ~ group * x,
                              call = NULL, max_iter = 0L)
  expect_equal(a$mean_model$X, d1$X)
})

test_that("with complete data the coefficients are least squares and the covariances the residuals' MLE", {
  s <- covariate_sample(missing = 0)
  rows <- t(matrix(s$y, 6))
  for (algorithm in c("ecm", "em")) {
    fit <- tavo(s$y, mean = ~ group + x, covariates = s$cv, tol = 1e-12, max_iter = 5000L,
                algorithm = algorithm)
    ls <- qr.coef(qr(s$X), rows)                      # k x (d f)
    expect_equal(unname(matrix(coef(fit), 6)), unname(t(ls)), tolerance = 1e-8)
    expect_identical(dimnames(coef(fit))[[3L]], colnames(s$X))
    # The residuals of a model with an intercept have mean 0, so the fit
    # with one mean estimates their covariances with mean 0 and divisor n.
    resid <- rows - s$X %*% ls
    plain <- tavo(array(t(resid), dim(s$y)), tol = 1e-12, max_iter = 5000L)
    expect_equal(fit[c("Ss", "Sc", "sigma2")], plain[c("Ss", "Sc", "sigma2")], tolerance = 1e-6)
    expect_equal(fit$mu, matrix(matrix(coef(fit), 6) %*% colMeans(s$X), 2, 3), tolerance = 1e-12)
  }
})

test_that("the log-likelihood of a covariate fit is the dense one at each observation's mean", {
  s <- covariate_sample()
  fit <- tavo(s$y, mean = ~ group + x, covariates = s$cv, transform = c("none", "none"))
  rows <- t(matrix(s$y, 6))
  M <- s$X %*% t(matrix(coef(fit), 6))
  dense <- dense_loglik(rows - M, 2, 3, matrix(0, 2, 3), fit$Sc, fit$Ss, fit$sigma2)
  expect_equal(as.numeric(logLik(fit)), sum(dense), tolerance = 1e-10)
  expect_equal(fit$trace$loglik[nrow(fit$trace)], sum(dense), tolerance = 1e-8)
})

test_that("every reader of the mean agrees with fit_means()", {
  s <- covariate_sample()
  positive <- s$y
  positive[2, , ] <- exp(positive[2, , ] / 4)
  fits <- list(
    group = tavo(s$y, mean = ~ group, covariates = s$cv),
    trend = tavo(s$y, mean = ~ group + x, covariates = s$cv),
    log = tavo(positive, mean = ~ group + x, covariates = s$cv, transform = c("none", "log")))
  # Each reader's view of the per-observation means, on the scale of the
  # estimates (a transformed row variable transformed forward), as n x (d f)
  # rows; NA where the reader says nothing. predict(), tavo_impute() and the
  # inference read the mean as well: their rows belong here.
  forward <- function(fit, rows) tavo:::apply_transform(rows, 2, 3, fit$transform, "forward")
  as_rows <- function(a) t(matrix(a, 6))
  readers <- list(
    fitted = function(fit, x) forward(fit, as_rows(fitted(fit))),
    residuals = function(fit, x) forward(fit, x - as_rows(residuals(fit))),
    simulate = function(fit, x) {
      sim <- as_rows(simulate(fit, seed = 3)[[1L]])
      set.seed(3)
      noise <- as_rows(tavo:::draw_mn(fit$n, 0 * fit$mu, fit$Ss, fit$Sc, fit$sigma2))
      sim - noise
    },
    plot = function(fit, x) {
      pm <- tavo:::plot_means(fit)
      out <- matrix(NA_real_, fit$n, 6)
      if (attr(pm, "each")) {
        X <- fit$mean_model$X
        out <- forward(fit, pm[match(data.frame(t(X)), data.frame(t(unique(X)))), , drop = FALSE])
      }
      out
    })
  for (name in names(fits)) {
    fit <- fits[[name]]
    M <- tavo:::fit_means(fit)
    expect_equal(M, fit$mean_model$X %*% t(matrix(coef(fit), 6)), info = name)
    x <- as_rows(if (name == "log") positive else s$y)
    for (reader in names(readers)) {
      got <- readers[[reader]](fit, x)
      seen <- !is.na(got)
      if (reader == "plot" && name == "group") expect_true(all(seen))
      expect_equal(got[seen], M[seen], tolerance = 1e-10, info = paste(name, reader))
    }
  }
  # The page that draws the means draws them for every kind of mean model.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (fit in fits) expect_identical(plot(fit, which = "imputed"), fit)
  # tavo_overimpute() predicts each observed entry from the rest of its
  # observation about M_i: the dense conditional mean there.
  fit <- fits$trend
  check <- as.data.frame(tavo_overimpute(fit, entries = 12))
  x <- as_rows(s$y)
  M <- tavo:::fit_means(fit)
  for (e in seq_len(nrow(check))) {
    i <- check$obs[e]
    p <- check$row[e] + 2 * (check$col[e] - 1)
    row <- replace(x[i, ], p, NA)
    dense <- dense_conditional(row, matrix(M[i, ], 2), fit$Sc, fit$Ss, fit$sigma2)
    expect_equal(check$predicted[e], dense$completed[p], tolerance = 1e-8)
  }
})

test_that("update() changes the mean model and keeps the covariates; the formula interface fits the same model", {
  s <- covariate_sample()
  y <- s$y
  cv <- s$cv
  direct <- tavo(y, mean = ~ group + x, covariates = cv)
  keep <- setdiff(names(direct), "call")
  expect_identical(update(tavo(y, mean = ~ group, covariates = cv), mean = ~ . + x)[keep],
                   direct[keep])
  expect_identical(update(tavo(y), mean = ~ . + group + x, covariates = cv)[keep], direct[keep])
  expect_identical(update(direct, mean = ~ . - group - x)[keep], tavo(y)[keep])
  long <- covariate_long(s)
  from_long <- tavo(value ~ variable + day | id, data = long, mean = ~ group + x)
  expect_equal(unname(coef(from_long)), unname(coef(direct)), tolerance = 1e-10)
  expect_identical(from_long$mean_model$xlevels, list(group = c("a", "b")))
  # the observation key may be a covariate itself (a trend over the ids)
  trend <- tavo(value ~ variable + day | id, data = long, mean = ~ id)
  expect_equal(unname(coef(trend)),
               unname(coef(tavo(y, mean = ~ id, covariates = data.frame(id = 1:40)))),
               tolerance = 1e-10)
  expect_output(print(direct), "Mean model: ~group \\+ x, 3 coefficient matrices")
  expect_output(print(summary(direct, se = FALSE)), "Coefficients of groupb")
})

test_that("the coefficients start from each entry's least squares on its observed rows", {
  s <- covariate_sample()
  x <- t(matrix(s$y, 6))
  x[-c(1, 2, 4), 3] <- NA    # entry [1, 2] seen in three observations only
  missing <- which(is.na(x))
  for (k in 2:3) {
    X <- s$X[, seq_len(k)]
    B <- matrix(tavo:::start_coefficients(x, X, 2, 3), 6)
    for (p in 1:6) {
      o <- is.finite(x[, p])
      expect_equal(B[p, ], unname(stats::lm.fit(X[o, ], x[o, p])$coefficients), tolerance = 1e-8)
    }
    expect_silent(tavo:::check_position_rank(X, missing, 2, 3, list(NULL, NULL), NULL))
  }
  # two observations cannot determine three coefficients, nor one group two
  x[4, 3] <- NA
  expect_error(tavo:::check_position_rank(s$X, which(is.na(x)), 2, 3, list(NULL, NULL), NULL),
               "entry \\[1, 2\\] of `y` is observed in 2 observations", class = "tavo_error")
  x[2, 3] <- NA
  x[3, 3] <- 1
  expect_error(tavo:::check_position_rank(s$X[, 1:2], which(is.na(x)), 2, 3, list(NULL, NULL), NULL),
               "entry \\[1, 2\\].*2 coefficients", class = "tavo_error")
})
