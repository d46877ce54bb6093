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

# A model matrix as mean_design() keeps it: no attributes beside its
# column names.
unname_rows <- function(X) {
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  dimnames(X) <- list(NULL, colnames(X))
  X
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
    list(quote(tavo(y, mean = ~ group, covariates = cv, cluster = fake_cluster)),
         "not supported yet for a cluster fit"),
    list(quote(tavo(list(function() 1), d = 2, f = 3, mean = ~ group, cluster = fake_cluster)),
         "not supported yet for a sample given by loader functions"),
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
  expect_equal(d1$X, unname_rows(expected))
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
