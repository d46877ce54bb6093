# The mean model: M_i = sum_j x_ij B_j, x_i the i-th row of a model matrix
# built from covariates of the observations. mean_design() turns the user's
# `mean` formula and `covariates` into that matrix (checked: a matrix that
# cannot determine the coefficients is an error before any fit), and
# fit_means() gives a fit's per-observation means back.

# Whether `mean` is the intercept-only model `~ 1`, today's single mean.
intercept_only <- function(mean) {
  tt <- stats::terms(mean)
  !length(attr(tt, "term.labels")) && attr(tt, "intercept") == 1L &&
    is.null(attr(tt, "offset"))
}

# `mean`: a one-sided formula; `covariates`: NULL or a data frame with one
# row per observation (n observations, labelled `obs_names` or NULL). The
# terms are evaluated in `covariates` (then in the formula's environment, as
# lm() does). Rows are matched to observations by their names when both have
# them. Returns NULL for `~ 1` (the model without covariates), else
# list(formula, terms, xlevels, assign, contrasts, X, rank, covariates): the n x k
# model matrix X in observation order and the model frame's data.
mean_design <- function(mean, covariates, n, obs_names, call) {
  check_mean_formula(mean, call)
  if (intercept_only(mean)) return(NULL)
  covariates <- check_covariates(covariates, n, obs_names, call)
  tt <- stats::terms(mean, data = covariates)
  if (!is.null(attr(tt, "offset"))) {
    abort_arg(call, "`mean` cannot have an offset(): the mean model's coefficients are all estimated")
  }
  vars <- all.vars(tt)
  frame <- tryCatch(
    stats::model.frame(tt, data = if (is.null(covariates)) NULL else covariates,
                       na.action = stats::na.pass, drop.unused.levels = FALSE),
    error = function(e) {
      abort_arg(call, sprintf("the terms of `mean` (%s) cannot be evaluated in `covariates`: %s",
                              deparse1(mean), conditionMessage(e)))
    })
  if (nrow(frame) != n) {
    abort_arg(call, sprintf(
      "the terms of `mean` give %d values; `y` has %d observations (one row of `covariates` each)",
      nrow(frame), n))
  }
  check_design_frame(frame, tt, call)
  X <- stats::model.matrix(tt, frame)
  if (!ncol(X)) abort_arg(call, "`mean` has no term and no intercept; use `mean = ~ 1` for one mean")
  check_design_columns(X, tt, call)
  contrasts <- attr(X, "contrasts")
  assign <- attr(X, "assign")   # each column's term, for the Wald tests of terms
  X <- plain_design(X)
  attr(frame, "terms") <- NULL
  if (!is.null(obs_names) && !anyDuplicated(obs_names)) rownames(frame) <- obs_names
  list(formula = mean, terms = tt, xlevels = stats::.getXlevels(tt, frame), assign = assign,
       contrasts = contrasts, X = X, rank = ncol(X), covariates = frame)
}

# The model matrix of a fit's mean model (`model`, mean_design()'s list) for
# new observations: `covariates` as mean_design() takes them (n rows, put in
# the order of `obs_names` by their names; `sample` names what they belong
# to in the errors), evaluated with the fit's terms,
# factor levels and contrasts, so that the columns are the fit's. A level the
# fit never saw is an error naming its term; `arg` names the argument. NULL
# for a fit without covariates.
new_design <- function(model, covariates, n, obs_names, call, arg = "covariates",
                       sample = "`newdata`") {
  if (is.null(model)) return(NULL)
  tt <- stats::delete.response(model$terms)
  covariates <- check_covariates(covariates, n, obs_names, call, arg, sample)
  for (v in intersect(names(model$xlevels), names(covariates))) {
    x <- covariates[[v]]
    new <- setdiff(unique(as.character(x[!is.na(x)])), model$xlevels[[v]])
    if (length(new)) {
      abort_arg(call, sprintf(paste(
        "`%s` has level%s of `%s` that the fit never saw (%s); the fit has no coefficients",
        "for %s (its levels: %s)"),
        arg, if (length(new) > 1L) "s" else "", v, paste(utils::head(new, 5L), collapse = ", "),
        if (length(new) > 1L) "them" else "it", paste(model$xlevels[[v]], collapse = ", ")))
    }
  }
  frame <- tryCatch(
    stats::model.frame(tt, data = covariates, na.action = stats::na.pass,
                       xlev = model$xlevels),
    error = function(e) {
      abort_arg(call, sprintf("the terms of the fit's mean model (%s) cannot be evaluated in `%s`: %s",
                              deparse1(model$formula), arg, conditionMessage(e)))
    })
  if (nrow(frame) != n) {
    abort_arg(call, sprintf("`%s` must have one row per observation of %s: %d rows, not %d",
                            arg, sample, n, nrow(frame)))
  }
  check_design_frame(frame, tt, call, levels = FALSE)
  plain_design(stats::model.matrix(tt, frame, contrasts.arg = model$contrasts))
}

# A model matrix as the fits keep it: doubles, its column names and no
# other attribute.
plain_design <- function(X) {
  storage.mode(X) <- "double"
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  dimnames(X) <- list(NULL, colnames(X))
  X
}

check_mean_formula <- function(mean, call) {
  if (!inherits(mean, "formula") || length(mean) != 2L) {
    abort_arg(call, "`mean` must be a one-sided formula such as `~ 1` or `~ group + year`, not ",
              if (inherits(mean, "formula")) deparse1(mean) else describe(mean))
  }
}

# `covariates`: NULL or a data frame (a matrix or list becomes one) with one
# row per observation, put in the order of the observations when it and
# the sample both label them.
check_covariates <- function(covariates, n, obs_names, call, arg = "covariates",
                             sample = "`y`") {
  if (is.null(covariates)) return(NULL)
  if (is.matrix(covariates) || (is.list(covariates) && !is.data.frame(covariates))) {
    covariates <- as.data.frame(covariates, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(covariates)) {
    abort_arg(call, sprintf("`%s` must be a data frame with one row per observation, not %s",
                            arg, describe(covariates)))
  }
  if (nrow(covariates) != n) {
    abort_arg(call, sprintf(
      "`%s` must have one row per observation of %s: %d rows, not %d", arg, sample, n,
      nrow(covariates)))
  }
  named <- .row_names_info(covariates) > 0L
  if (named && !is.null(obs_names)) {
    at <- match_labels(rownames(covariates), obs_names, arg, "row", call)
    if (!is.null(at)) covariates <- covariates[at, , drop = FALSE]
  }
  covariates
}

# The model frame's variables: no missing or non-finite values (missing
# covariates are not imputed), and (`levels`) no factor level without
# observations.
check_design_frame <- function(frame, tt, call, levels = TRUE) {
  for (v in names(frame)) {
    x <- frame[[v]]
    bad <- if (is.numeric(x) && !is.factor(x)) !is.finite(x) else is.na(x)
    if (is.matrix(bad)) bad <- rowSums(bad) > 0
    if (any(bad)) {
      abort_arg(call, sprintf(paste(
        "the covariate `%s` of `mean` is missing (or not finite) for %d observation%s",
        "(the first is observation %d); missing covariates are not imputed: fill them in",
        "or leave those observations out"),
        v, sum(bad), if (sum(bad) > 1L) "s" else "", which(bad)[1L]))
    }
    if (levels && is.factor(x)) {
      empty <- levels(x)[tabulate(x, nlevels(x)) == 0L]
      if (length(empty)) {
        abort_arg(call, sprintf(paste(
          "the factor `%s` of `mean` has level%s without observations (%s), whose",
          "coefficients the sample cannot determine; drop them (droplevels())"),
          v, if (length(empty) > 1L) "s" else "", paste(utils::head(empty, 5L), collapse = ", ")))
      }
    }
  }
}

# The model matrix must determine its coefficients: no constant column
# beside the intercept, no column that the others reproduce. The error names
# the column and the term it comes from.
check_design_columns <- function(X, tt, call) {
  labels <- attr(tt, "term.labels")
  term_of <- function(j) {
    a <- attr(X, "assign")[j]
    if (a == 0L) "(Intercept)" else labels[a]
  }
  name <- function(j) {
    if (identical(colnames(X)[j], term_of(j))) sprintf("`%s`", colnames(X)[j])
    else sprintf("`%s` (of the term `%s`)", colnames(X)[j], term_of(j))
  }
  if (attr(tt, "intercept") == 1L) {
    flat <- which(apply(X, 2L, function(v) all(v == v[1L])) & attr(X, "assign") != 0L)
    if (length(flat)) {
      abort_arg(call, sprintf(paste(
        "the column %s of the mean model is constant over the observations, so it",
        "cannot be told from the intercept; leave the term out of `mean`"), name(flat[1L])))
    }
  }
  q <- qr(X)
  if (q$rank < ncol(X)) {
    dep <- q$pivot[seq.int(q$rank + 1L, ncol(X))]
    abort_arg(call, sprintf(paste(
      "the mean model's columns are collinear: %s is a combination of the others",
      "(the model matrix has rank %d < %d columns), so its coefficients are not determined;",
      "leave the term out of `mean` or merge levels"),
      name(dep[1L]), q$rank, ncol(X)))
  }
}

# Each position's coefficients are the least-squares fit of its observed
# rows on those rows of X: refuse a position whose observed rows of X have
# rank below k (its coefficients would be arbitrary), naming it. Only
# positions with a missing entry need a look; the others see all of X,
# which mean_design() checked. `missing`: positions in the n x (d f) rows.
check_position_rank <- function(X, missing, d, f, labels, call) {
  if (is.null(X) || !length(missing)) return(invisible())
  check_gram_rank(position_grams(X, missing), nrow(X), ncol(X), d, f, labels, call)
}

# The check of check_position_rank() on the Gram matrices of the observed
# rows of the positions with a missing entry (as position_grams() gives
# them) of n observations and a design of k columns.
check_gram_rank <- function(grams, n, k, d, f, labels, call) {
  full <- diag(attr(grams, "full"))
  for (key in names(grams)) {
    G <- grams[[key]]
    seen <- n - attr(G, "missing")
    if (gram_full_rank(G, seen, k, full)) next
    p <- as.numeric(key)
    r <- p %% d + 1
    cc <- p %/% d + 1
    lab <- function(i, l) if (is.null(l)) as.character(i) else sprintf("%d '%s'", i, l[i])
    abort_arg(call, sprintf(paste(
      "entry [%s, %s] of `y` is observed in %d observation%s whose covariates cannot",
      "determine its %d coefficients (their rows of the mean model's matrix have rank below %d:",
      "a level or a combination of levels is never observed there); simplify `mean`",
      "or drop the entry"),
      lab(r, labels[[1L]]), lab(cc, labels[[2L]]), seen, if (seen == 1L) "" else "s", k, k))
  }
}

# Whether G, the Gram matrix of `seen` rows of a design of k columns whose
# whole Gram matrix has diagonal `full`, has rank k. In correlation form,
# rank below k shows as a (numerically) zero diagonal or eigenvalue. The
# thresholds sit far above the rounding of a Gram matrix formed as a
# difference.
gram_full_rank <- function(G, seen, k, full) {
  g <- diag(G)
  seen >= k && all(g > 1e-12 * full) &&
    min(eigen(G / sqrt(outer(g, g)), symmetric = TRUE, only.values = TRUE)$values) > 1e-10
}

# The Gram matrices X_o' X_o of the observed rows of each position that has
# a missing entry (`missing`: positions in the n x (d f) rows), named by the
# 0-based position, each with attribute "missing" (its missing rows); the
# whole X' X as attribute "full". Each is formed from the smaller of its
# observed and missing sets of rows: X' X less the missing rows' products when
# few are missing, so that the cost follows the missing entries.
position_grams <- function(X, missing) {
  n <- nrow(X)
  full <- crossprod(X)
  # In ascending order the missing entries come position by position.
  if (is.unsorted(missing)) missing <- sort(missing)
  p0 <- (missing - 1) %/% n
  first <- which(c(TRUE, p0[-1L] != p0[-length(p0)]))
  last <- c(first[-1L] - 1L, length(p0))
  gone <- lapply(seq_along(first), function(j) (missing[first[j]:last[j]] - 1) %% n + 1)
  names(gone) <- p0[first]
  grams <- lapply(gone, function(g) {
    G <- if (2 * length(g) > n) crossprod(X[-g, , drop = FALSE])
         else full - crossprod(X[g, , drop = FALSE])
    structure(G, missing = length(g))
  })
  structure(grams, full = full)
}

# The covariates of the observations of a long or wide data frame (`data`
# read into the array `y` by formula_to_array(), whose keys are `keys`):
# one row per observation, in the order of the array, named by the
# observation key. The columns `mean` names must be constant within each
# observation; a mean formula naming a row or column key (or a value
# column) is an error.
observation_covariates <- function(mean, data, y, call) {
  check_mean_formula(mean, call)
  if (intercept_only(mean)) return(NULL)
  formula <- attr(y, "tavo_formula")
  vars <- if (is_wide_formula(formula)) {
    v <- check_wide_formula(formula, call)
    list(other = c(v$values, v$keys[[1L]]), id = v$keys[[2L]])
  } else {
    v <- check_long_formula(formula, call)
    list(other = v[c("value", "row", "col")], id = v[["id"]])
  }
  used <- intersect(all.vars(mean), names(data))
  keys <- intersect(used, vars$other)
  if (length(keys)) {
    abort_arg(call, sprintf(paste(
      "`mean` refers to `%s`, a value column or a row or column key of `y`; the mean",
      "model takes covariates of the observations (constant within each `%s`) only"),
      keys[1L], vars$id))
  }
  input <- attr(y, "tavo_input")
  dims <- dim(y)
  n <- dims[[3L]]
  obs <- (input$pos[, 1L] - 1) %/% (as.double(dims[[1L]]) * dims[[2L]]) + 1
  first <- match(seq_len(n), obs)
  obs_names <- dimnames(y)[[3L]]
  at <- first[obs]
  for (v in used) {
    x <- data[[v]]
    same <- (is.na(x) & is.na(x[at])) | (!is.na(x) & !is.na(x[at]) & x == x[at])
    same[is.na(same)] <- FALSE
    if (!all(same)) {
      o <- min(obs[!same])
      abort_arg(call, sprintf(paste(
        "the covariate `%s` of `mean` must be constant within each observation (`%s`),",
        "but it takes more than one value in observation %s"),
        v, vars$id, if (is.null(obs_names)) o else sprintf("'%s'", obs_names[o])))
    }
  }
  out <- data[first, used, drop = FALSE]
  rownames(out) <- if (!is.null(obs_names)) make.unique(obs_names) else NULL
  out
}

# The per-observation means of a fit: an n x (d f) matrix whose row i is
# vec(M_i), in the units `fit$mu` is in (the user's, on the transformed
# scale of a transformed row variable). For a fit without covariates each
# row is vec(mu), so that every reader of the mean may call this.
fit_means <- function(fit) {
  df <- fit$d * fit$f
  X <- fit$mean_model$X
  if (is.null(X)) return(matrix(as.vector(fit$mu), fit$n, df, byrow = TRUE))
  design_means(X, fit$coefficients, fit$d, fit$f)
}

# A fit's (or a problem's) model matrix, NULL for the model without
# covariates.
fit_design <- function(fit) fit$mean_model$X

# The mean coefficients of a native result (d x (f k), on the fit scale,
# rows divided by `s`) -> the d x f x k array in the user's units, named by
# the labels and the model matrix's columns.
user_coefficients <- function(mu, s, d, f, labels, X) {
  k <- ncol(X)
  B <- array(as.vector(mu) * s, c(d, f, k))
  dimnames(B) <- list(labels[[1L]], labels[[2L]], colnames(X))
  B
}

# The mean over the sample of the per-observation means: B applied to the
# column means of X (d x f).
average_mean <- function(B, X) {
  dims <- dim(B)
  matrix(matrix(B, dims[1L] * dims[2L]) %*% colMeans(X), dims[1L], dims[2L])
}

