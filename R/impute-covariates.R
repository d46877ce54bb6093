# Covariates in the mean, as the imputations and predictions see them: each
# observation's missing entries are drawn about its own mean
# M_i = sum_j x_ij B_j. The conditional normal of x_m given x_o about M_i is
# that of the residual x - M_i about 0, shifted by M_i: the native routines
# run on the residuals at mean 0 and the means are added to what they give.

# A fit's coefficient matrices side by side on the fit scale, d x (f k)
# (B_j = mu[, (j - 1) f + 1:f]), each row divided by its row factor as mu is.
fit_scale_coefficients <- function(fit) {
  matrix(fit$coefficients, fit$d) / fit$scale
}

# The n x (d f) means vec(M_i) of observations with model matrix X (NULL: no
# covariates, NULL returned) under the coefficients mu (d x (f k), fit scale):
# column j of matrix(mu, d f, k) is vec(B_j).
design_means <- function(X, mu, d, f) {
  if (is.null(X)) return(NULL)
  X %*% t(matrix(mu, d * f, ncol(X)))
}

# tavo_conditional_cpp() about per-observation means (NULL: about p$mu).
conditional_about <- function(x, d, f, p, means, z) {
  if (is.null(means)) return(tavo_conditional_cpp(x, d, f, p$mu, p$Sc, p$Ss, p$sigma2, z))
  cond <- tavo_conditional_cpp(x - means, d, f, matrix(0, d, f), p$Sc, p$Ss, p$sigma2, z)
  miss <- tavo_missing_cpp(x)
  completed <- x
  completed[miss] <- cond$completed[miss] + means[miss]
  draws <- cond$draws
  if (ncol(draws)) draws <- draws + means[draw_order(miss, nrow(x))]
  list(completed = completed, draws = draws)
}

# tavo_conditional_draws_cpp() about per-observation means (NULL: about
# p$mu), in the user's units: the means of the missing entries at `order`
# (x's missing positions in the routine's order) times their row factors.
conditional_draws_about <- function(x, d, f, p, means, z, scale, order) {
  if (is.null(means)) {
    return(tavo_conditional_draws_cpp(x, d, f, p$mu, p$Sc, p$Ss, p$sigma2, z, scale))
  }
  draws <- tavo_conditional_draws_cpp(x - means, d, f, matrix(0, d, f), p$Sc, p$Ss,
                                      p$sigma2, z, scale)
  row <- ((order - 1) %/% nrow(x)) %% d + 1
  draws + means[order] * scale[row]
}

# ---- new observations' covariates -------------------------------------------------

# The target of imputations or predictions (impute_target(); NULL for a
# fit's own sample kept on workers) with the model matrix of its
# observations (`design`, NULL without covariates) and their covariates as
# a data frame (`covariates`, for the completed data frames). The fit's own
# observations keep their own; new ones take `covariates`.
target_covariates <- function(tg, fit, newdata, covariates, call) {
  X <- fit_design(fit)
  if (is.null(X)) {
    if (!is.null(covariates)) {
      abort_arg(call, "`covariates` is only for a fit with covariates in its mean ",
                "(`mean =` in tavo()), and this fit's mean is the same for every observation")
    }
    return(tg)
  }
  if (is.null(newdata)) {
    if (!is.null(covariates)) {
      abort_arg(call, "`covariates` goes with `newdata`: the fit's own observations ",
                "keep the covariates they were fitted with")
    }
    if (is.null(tg)) return(tg)
    tg$design <- X
    tg$covariates <- fit$mean_model$covariates
    return(tg)
  }
  names <- observation_names(newdata)
  if (is.null(covariates) && identical(fit$shape$kind, "formula") && is.data.frame(newdata) &&
      all(all.vars(fit$shape$formula) %in% names(newdata))) {
    # A formula fit's covariates are columns of its data, and so are those of
    # new observations in the same form: one row each, in the order of the
    # observations (impute_target() lays them out as formula_newdata() does).
    y <- formula_to_array(fit$shape$formula, newdata, call)
    covariates <- observation_covariates(fit$mean_model$formula, newdata, y, call)
    names <- NULL
  }
  nd <- newdata_design(fit, covariates, tg$n, names, call)
  tg$design <- nd$X
  tg$covariates <- nd$covariates
  tg
}

# The labels of the observations of a sample in the shapes tavo() takes
# (NULL when it has none).
observation_names <- function(y) {
  dn <- if (is.data.frame(y)) {
    rn <- attr(y, "row.names")
    if (is.character(rn)) rn
  } else if (is.list(y)) {
    names(y)
  } else if (length(dim(y)) == 3L) {
    dimnames(y)[[3L]]
  } else {
    rownames(y)
  }
  if (length(dn)) dn
}

# The model matrix of n new observations from `covariates` (one row per
# observation; named rows are matched to the observations' labels `names`),
# built by new_design() with the fit's terms, factor levels and contrasts,
# and the covariates in the observations' order, for the completed data
# frames.
newdata_design <- function(fit, covariates, n, names, call) {
  mm <- fit$mean_model
  if (is.null(covariates)) {
    abort_arg(call, sprintf(paste0(
      "`covariates` is needed for `newdata`: the fit's mean is %s, so each new",
      " observation's mean depends on its covariates (a data frame with one row",
      " per observation)"), deparse1(mm$formula)))
  }
  covariates <- check_covariates(covariates, n, names, call, "covariates", "`newdata`")
  X <- new_design(mm, covariates, n, NULL, call)
  if (!identical(colnames(X), colnames(mm$X))) {
    # A numeric covariate given as text, say, becomes a factor.
    abort_arg(call, sprintf(
      "`covariates` give the model matrix the columns %s where the fit has %s; give each covariate the type it had in the fit",
      paste(utils::head(colnames(X), 6L), collapse = ", "), paste(colnames(mm$X), collapse = ", ")))
  }
  list(X = X, covariates = covariates)
}

# ---- resamples that lose a level ----------------------------------------------------

# Why a multinomial resample (counts w) of a problem with a model matrix
# cannot determine the coefficients, or NULL: the resampled rows of X, or
# those that observe one of the entries, no longer have full rank (a level
# of a factor lost, say). With Bayesian-bootstrap weights every row keeps a
# positive weight, and X'WX has X's rank.
lost_design_rank <- function(problem, w) {
  X <- problem$design
  if (is.null(X)) return(NULL)
  k <- ncol(X)
  keep <- w > 0
  if (qr(X[keep, , drop = FALSE])$rank < k) {
    return("covariates of rank below the fit's (a level lost)")
  }
  n <- problem$n
  ms <- problem$missing
  pos <- (ms - 1) %/% n + 1
  rows <- (ms - 1) %% n + 1
  for (j in unique(pos)) {
    obs <- keep
    obs[rows[pos == j]] <- FALSE
    if (qr(X[obs, , drop = FALSE])$rank < k) {
      return("an entry observed on covariates of rank below the fit's (a level lost)")
    }
  }
  NULL
}

# ---- the covariates in the completed data frames -------------------------------------

# The covariates of the imputed observations (a data frame, one row per
# observation; NULL without covariates) as columns of the data frame `out`
# of shape `shape` whose rows repeat each observation `each` times, placed
# after its first `after` columns (the keys). A covariate named like a column
# already there is an error, as for the row variables and the keys.
with_covariates <- function(out, cov, each, after, shape, call) {
  if (is.null(cov) || !ncol(cov)) return(out)
  clash <- intersect(names(cov), names(out))
  if (length(clash)) {
    abort_arg(call, sprintf(paste0(
      "`shape = \"%s\"` gives the covariates and the data's columns side by side, and",
      " the covariate `%s` has the name of a column of the data: rename one of them",
      " and fit again, or use `shape = \"array\"`"), shape, clash[[1L]]))
  }
  rows <- rep(seq_len(nrow(cov)), each = each)
  cols <- lapply(cov, function(v) v[rows])
  keys <- seq_len(after)
  res <- c(as.list(out)[keys], cols, as.list(out)[setdiff(seq_along(out), keys)])
  structure(res, class = "data.frame", row.names = attr(out, "row.names"))
}
