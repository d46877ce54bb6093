# Every argument check of the package's R functions lives in this file, so
# that the native routines only ever see arguments of the right type, shape
# and range. Each failure is an error of class "tavo_error" whose message
# names the argument, says what was expected and what was given, and whose
# call is the user's call of the exported function.

abort_arg <- function(call, ...) {
  msg <- paste0(...)
  stop(structure(class = c("tavo_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# A short description of what the user gave, for error messages.
describe <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.data.frame(v)) return("a data frame")
  if (is.function(v)) return("a function")
  if (is.list(v)) return(sprintf("a list of length %d", length(v)))
  type <- if (is.factor(v)) "factor" else typeof(v)
  if (type == "double") type <- "numeric"
  dims <- dim(v)
  if (length(dims) == 2L) {
    return(sprintf("a %s %d x %d matrix", type, dims[1], dims[2]))
  }
  if (length(dims) > 2L) {
    return(sprintf("a %s %s array", type, paste(dims, collapse = " x ")))
  }
  if (length(v) == 1L && is.atomic(v)) {
    return(sprintf("%s %s", type, deparse(as.vector(v))))
  }
  sprintf("a %s vector of length %d", type, length(v))
}

is_real <- function(v) is.numeric(v) && !is.factor(v)

# A single whole number >= lowest; returned as an integer.
check_count <- function(v, arg, lowest, call) {
  if (!is_real(v) || length(v) != 1L || !is.finite(v) || v != round(v) ||
      v < lowest || v > .Machine$integer.max) {
    abort_arg(call, sprintf("`%s` must be a single whole number >= %d, not %s",
                            arg, lowest, describe(v)))
  }
  as.integer(v)
}

check_positive <- function(v, arg, call) {
  if (!is_real(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
    abort_arg(call, sprintf("`%s` must be a single finite number > 0, not %s",
                            arg, describe(v)))
  }
  as.double(v)
}

check_flag <- function(v, arg, call) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    abort_arg(call, sprintf("`%s` must be TRUE or FALSE, not %s", arg,
                            describe(v)))
  }
  v
}

# d and f: positive whole numbers whose product fits R's integer range, which
# is what the native routines count positions in.
check_dims <- function(d, f, call) {
  d <- check_count(d, "d", 1L, call)
  f <- check_count(f, "f", 1L, call)
  if (as.double(d) * f > .Machine$integer.max) {
    abort_arg(call, sprintf("`d` * `f` must be at most %d, not %.0f",
                            .Machine$integer.max, as.double(d) * f))
  }
  list(d = d, f = f)
}

# A finite numeric d x f matrix (a vector of length d * f is read
# column-major).
check_mean <- function(mu, d, f, arg, call) {
  ok <- is_real(mu) && all(is.finite(mu)) &&
    (identical(as.integer(dim(mu)), c(d, f)) ||
       (is.null(dim(mu)) && length(mu) == d * f))
  if (!ok) {
    abort_arg(call, sprintf(
      "`%s` must be a finite numeric %d x %d matrix, not %s", arg, d, f,
      describe(mu)))
  }
  matrix(as.double(mu), d, f, dimnames = dimnames(mu))
}

# A finite numeric k x k matrix; when `spd`, also symmetric positive definite.
check_square <- function(S, k, arg, call, spd = TRUE) {
  what <- if (spd) "symmetric positive-definite" else "numeric"
  if (!is_real(S) || !identical(as.integer(dim(S)), c(k, k))) {
    abort_arg(call, sprintf("`%s` must be a %s %d x %d matrix, not %s", arg,
                            what, k, k, describe(S)))
  }
  if (!all(is.finite(S))) {
    abort_arg(call, sprintf("`%s` must have finite entries only", arg))
  }
  storage.mode(S) <- "double"
  if (spd) {
    if (!isSymmetric(unname(S))) {
      abort_arg(call, sprintf("`%s` must be symmetric", arg))
    }
    if (inherits(try(chol(S), silent = TRUE), "try-error")) {
      abort_arg(call, sprintf("`%s` must be positive definite", arg))
    }
  }
  S
}

# ---- shapes of a sample -------------------------------------------------------

# The sample y in any accepted shape -> list(x = n x (d f) double matrix whose
# row i is observation i vectorised column-major, d, f, shape = what is needed
# to give results back in the user's shape).
as_rows <- function(y, d, f, call, arg = "y") {
  expected <- sprintf(
    "`%s` must be a numeric d x f x n array, n x (d f) matrix or data frame, or list of d x f matrices",
    arg)
  if (is.data.frame(y)) {
    num <- vapply(y, is_real, logical(1))
    if (!all(num)) {
      abort_arg(call, sprintf(
        "`%s` is a data frame, so every column must be numeric (one vectorised observation per row); column `%s` is %s",
        arg, names(y)[!num][1L], describe(y[[which(!num)[1L]]])))
    }
    frame <- list(names = names(y), row.names = attr(y, "row.names"))
    y <- matrix(as.double(unlist(y, use.names = FALSE)), nrow(y), ncol(y),
                dimnames = list(rownames(y), names(y)))
  } else {
    frame <- NULL
  }
  if (is.list(y)) {
    if (!length(y)) abort_arg(call, expected, ", not an empty list")
    first <- y[[1L]]
    if (!is_real(first) || length(dim(first)) != 2L) {
      abort_arg(call, sprintf("`%s[[1]]` must be a numeric d x f matrix, not %s",
                              arg, describe(first)))
    }
    df <- dim(first)
    given <- check_given_dims(d, f, df[1L], df[2L], arg, call)
    bad <- which(!vapply(y, function(e) is_real(e) &&
                           identical(dim(e), df), logical(1)))
    if (length(bad)) {
      abort_arg(call, sprintf(
        "every element of `%s` must be a numeric %d x %d matrix; `%s[[%d]]` is %s",
        arg, df[1L], df[2L], arg, bad[1L], describe(y[[bad[1L]]])))
    }
    x <- matrix(as.double(unlist(y, use.names = FALSE)), ncol = prod(df),
                byrow = TRUE)
    shape <- list(kind = "list", names = names(y), dimnames = dimnames(first),
                  labels = dimnames(first))
  } else if (is_real(y) && length(dim(y)) == 3L) {
    dm <- dim(y)
    given <- check_given_dims(d, f, dm[1L], dm[2L], arg, call)
    x <- t(matrix(as.double(y), dm[1L] * dm[2L], dm[3L]))
    dn <- dimnames(y)
    shape <- list(kind = "array", dimnames = dn, labels = dn[1:2])
    if (!is.null(attr(y, "tavo_formula"))) {
      shape$kind <- "formula"
      shape$formula <- attr(y, "tavo_formula")
      shape$levels <- attr(y, "tavo_levels")
    }
  } else if (is_real(y) && length(dim(y)) == 2L) {
    if (is.null(d) || is.null(f)) {
      abort_arg(call, sprintf(
        "`d` and `f` are required when `%s` is a matrix of vectorised observations (one per row); got %s",
        arg, describe(y)))
    }
    given <- check_dims(d, f, call)
    if (ncol(y) != given$d * given$f) {
      abort_arg(call, sprintf(
        "`%s` must have `d` * `f` = %d columns (one vectorised %d x %d observation per row), not %d",
        arg, given$d * given$f, given$d, given$f, ncol(y)))
    }
    # A double matrix is used as it is: storage.mode<- on a second name for
    # it returns a wrapper whose data are copied in full as soon as native
    # code asks for them.
    x <- if (is.double(y)) y else array(as.double(y), dim(y), dimnames(y))
    # Column names are not parsed: columns are positions, row index fastest.
    shape <- list(kind = "matrix", dimnames = dimnames(y))
    if (!is.null(frame)) shape <- c(list(kind = "data.frame"), frame)
  } else {
    abort_arg(call, expected, ", not ", describe(y))
  }
  if (nrow(x) == 0L) abort_arg(call, sprintf("`%s` has no observations", arg))
  list(x = x, d = given$d, f = given$f, shape = shape)
}

# d and f read from the data; when the user gave them too they must agree.
check_given_dims <- function(d, f, dd, ff, arg, call) {
  for (v in list(list("d", d, dd), list("f", f, ff))) {
    if (!is.null(v[[2]]) && !identical(check_count(v[[2]], v[[1]], 1L, call),
                                       as.integer(v[[3]]))) {
      abort_arg(call, sprintf("`%s` = %s does not match `%s`, whose observations are %d x %d",
                              v[[1]], format(v[[2]]), arg, dd, ff))
    }
  }
  check_dims(dd, ff, call)
}

# ---- the exported functions' arguments ---------------------------------------

check_tavo_args <- function(y, d, f, mu, Sc, Ss, sigma2, sweeps, tol,
                            max_iter, cluster, dimnames, transform, data, call,
                            structure = NULL, ridge = 0,
                            algorithm = fit_algorithms) {
  if (inherits(y, "formula")) {
    if (is.null(data)) {
      abort_arg(call, "`data` is required when `y` is a formula `value ~ row + col | id`")
    }
    y <- long_to_array(y, data, call)
  } else if (!is.null(data)) {
    abort_arg(call, "`data` is used only when `y` is a formula `value ~ row + col | id`; got ",
              describe(y), " for `y`")
  }
  loaders <- is.list(y) && !is.data.frame(y) && length(y) > 0L &&
    all(vapply(y, is.function, logical(1)))
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    abort_arg(call, "`cluster` must be NULL or a cluster from the parallel package (e.g. parallel::makeCluster()), not ",
              describe(cluster))
  }
  if (loaders) {
    if (is.null(cluster)) {
      abort_arg(call, "`y` may be a list of loader functions only together with a `cluster`")
    }
    if (is.null(d) || is.null(f)) {
      abort_arg(call, "`d` and `f` are required when `y` is a list of loader functions")
    }
    a <- c(list(x = y), check_dims(d, f, call),
           list(shape = list(kind = "loader")))
  } else {
    a <- as_rows(y, d, f, call)
  }
  if (!is.null(cluster) && length(cluster) < 1L) {
    abort_arg(call, "`cluster` has no workers")
  }
  d <- a$d
  f <- a$f
  a$labels <- check_labels(dimnames, a$shape$labels, d, f, call)
  a$transform <- check_transform(transform, d, a$labels, call)
  if (!is.null(a$transform) && loaders) {
    abort_arg(call, "`transform` is not available for a sample given by loader functions")
  }
  a$sweeps <- check_count(sweeps, "sweeps", 1L, call)
  a$max_iter <- check_count(max_iter, "max_iter", 0L, call)
  if (!is_real(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    abort_arg(call, "`tol` must be a single finite number >= 0, not ",
              describe(tol))
  }
  a$tol <- as.double(tol)
  a$algorithm <- check_algorithm(algorithm, call)
  a$structure <- check_structure(structure, call)
  a$ridge <- check_ridge(ridge, call)
  if (!is_plain_model(a)) {
    what <- if (a$ridge > 0) "a ridge prior (`ridge`)" else "covariance structures (`structure`)"
    if (a$algorithm == "em") {
      abort_arg(call, sprintf(
        "`algorithm = \"em\"` does not fit %s; use the default `algorithm = \"ecm\"`", what))
    }
    if (!is.null(cluster) && as.double(d) * f > fit_control()$sum_limit) {
      abort_arg(call, sprintf(paste(
        "a cluster fit of d x f = %d x %d matrices runs \"em\", which does not fit %s;",
        "fit the sample in one process (`cluster = NULL`)"), d, f, what))
    }
  }
  a$given <- list(mu = if (!is.null(mu)) check_mean(mu, d, f, "mu", call),
                  Sc = if (!is.null(Sc)) check_square(Sc, f, "Sc", call),
                  Ss = if (!is.null(Ss)) check_square(Ss, d, "Ss", call),
                  sigma2 = if (!is.null(sigma2)) check_sigma2(sigma2, call))
  if (!loaders) {
    if (is.null(cluster)) check_in_memory_size(a$x, call)
    a <- prepare_sample(a, call)
  } else {
    a[c("mu", "Sc", "Ss", "sigma2")] <- a$given
  }
  a
}

# dimnames: NULL (labels from the data, when it carries them) or a list of
# two elements, each NULL or d (resp. f) labels for the rows and columns.
check_labels <- function(dimnames, from_data, d, f, call) {
  if (is.null(dimnames)) {
    return(if (is.null(from_data)) list(NULL, NULL) else unname(from_data[1:2]))
  }
  ok <- is.list(dimnames) && length(dimnames) == 2L &&
    (is.null(dimnames[[1L]]) || (is.atomic(dimnames[[1L]]) && length(dimnames[[1L]]) == d)) &&
    (is.null(dimnames[[2L]]) || (is.atomic(dimnames[[2L]]) && length(dimnames[[2L]]) == f))
  if (!ok) {
    abort_arg(call, sprintf(
      "`dimnames` must be NULL or a list of two elements: %d row labels and %d column labels (each may be NULL), not %s",
      d, f, describe(dimnames)))
  }
  lapply(dimnames, function(v) if (!is.null(v)) as.character(v))
}

check_sigma2 <- function(sigma2, call) {
  v <- check_positive(sigma2, "sigma2", call)
  if (!is.finite(1 / v)) {
    abort_arg(call, "`sigma2` must be a single finite number > 0 whose reciprocal is finite too, not ",
              describe(sigma2))
  }
  v
}

# One process indexes a sample with 32-bit words; refuse a larger one up
# front instead of failing inside the fit.
check_in_memory_size <- function(x, call) {
  entries <- as.double(nrow(x)) * ncol(x)
  if (entries > 4294967295) {
    abort_arg(call, sprintf(paste(
      "`y` has %.0f entries, more than one process can index (2^32 - 1);",
      "fit it on a cluster (`cluster =`, see ?tavo_cluster), which splits it into blocks"),
      entries))
  }
}

# Before fitting a sample held in memory: what the fit can and cannot
# identify (positions never observed, too few observations), warnings for
# constant entries, the memory the E-step will need, the row factors of the
# rescaled problem and the starting values in it.
prepare_sample <- function(a, call) {
  d <- a$d
  f <- a$f
  a$x_user <- a$x
  if (!is.null(a$transform)) {
    check_transform_domain(a$x, d, f, a$transform, a$labels, "y", call)
    a$x <- apply_transform(a$x, d, f, a$transform, "forward")
  }
  x <- a$x
  fitting <- a$max_iter > 0L
  obs <- tavo_observed_cpp(x, numeric(d * f))
  if (sum(obs$count) == 0) abort_arg(call, "`y` has no observed (finite) entries")
  missing <- tavo_missing_cpp(x)
  if (fitting) {
    check_identified(obs, d, f, a$labels, "y", call, warn = a$ridge == 0)
    check_estep_memory(missing, nrow(x), call)
  }
  means <- obs$sum / obs$count
  means[obs$count == 0] <- 0
  around <- tavo_observed_cpp(x, means)
  if (fitting) warn_constant(around, d, f, a$labels)
  s <- model_row_factors(around, d, f, a$structure)
  if (a$ridge > 0) a$prior <- ridge_target(around, d, f, s)
  a$missing <- missing
  a$scale <- s
  a$n_observed <- as_count(obs$rows_observed)
  a$x <- if (all(s == 1)) x else tavo_scale_rows_cpp(x, d, s)
  xs <- a$x
  start <- start_values(function(center) tavo_observed_cpp(xs, center),
                        d, f, a$given, s, function() {
    abort_arg(call, "`y` has no observed (finite) entries")
  })
  a[c("mu", "Sc", "Ss", "sigma2")] <- start
  a
}

# Positions never observed leave their mean unidentified; a complete-data
# fit of the d x f model needs n >= max(d/f, f/d) + 1 observations, since the
# scatter of n - 1 centred observations has rank at most (n - 1) min(d, f).
# With missing entries no closed-form condition exists; the check after the
# fit is the real guard. `obs`: sums from the observations around any centre.
check_identified <- function(obs, d, f, labels, arg, call, warn = TRUE) {
  n_obs <- obs$rows_observed
  if (n_obs < 2) {
    abort_arg(call, sprintf(
      "`%s` must hold at least 2 observations with an observed entry to estimate the model, not %.0f",
      arg, n_obs))
  }
  need <- max(d / f, f / d) + 1
  if (n_obs < need) {
    abort_arg(call, sprintf(paste(
      "`%s` has %.0f observations with an observed entry; estimating a %d x %d model needs",
      "at least max(d/f, f/d) + 1 = %s of them (with fewer, even complete",
      "data leave the covariances without a maximum-likelihood estimate)"),
      arg, n_obs, d, f, format(ceiling(need))))
  }
  never <- which(obs$count == 0)
  if (length(never)) {
    r <- (never - 1L) %% d + 1L
    cc <- (never - 1L) %/% d + 1L
    name <- function(i, lab) if (is.null(lab)) as.character(i) else sprintf("%d '%s'", i, lab[i])
    where <- sprintf("[%s, %s]", vapply(r, name, "", labels[[1L]]),
                     vapply(cc, name, "", labels[[2L]]))
    more <- if (length(where) > 5L) sprintf(" and %d more", length(where) - 5L) else ""
    abort_arg(call, sprintf(paste(
      "`%s` never observes entr%s %s%s, so %s not identified;",
      "drop the row or column variable that holds %s from every observation",
      "(e.g. y[-r, , ] for row r of an array), or fill it in"),
      arg, if (length(never) > 1L) "ies" else "y", paste(utils::head(where, 5L), collapse = ", "),
      more, if (length(never) > 1L) "their means are" else "its mean is",
      if (length(never) > 1L) "them" else "it"))
  }
  # The sharper threshold for complete data (Derksen and Makam, 2021): with
  # g = gcd(d, f) and r = (d^2 + f^2 - g^2) / (d f), n - 1 < r centred
  # observations leave the estimate unbounded and n - 1 = r (g > 1) leaves
  # it not unique. Stated as a warning: missing entries only make it worse.
  # A ridge prior (`warn = FALSE`) keeps the estimate bounded.
  g <- gcd(d, f)
  r <- (d^2 + f^2 - g^2) / (d * f)
  if (warn && (n_obs - 1 < r - 1e-9 || (abs(n_obs - 1 - r) < 1e-9 && g > 1))) {
    warning(sprintf(paste(
      "`%s` has %.0f observations with an observed entry; a %d x %d model has a unique",
      "maximum-likelihood estimate for complete data only when n - 1 > (d^2 + f^2 - g^2) / (d f)",
      "= %s with g = gcd(d, f) = %d, so the fitted covariances may be singular or not unique"),
      arg, n_obs, d, f, format(signif(r, 4)), g), call. = FALSE)
  }
}

gcd <- function(a, b) if (b == 0) a else gcd(b, a %% b)

# Rows or columns (or single positions) whose observed entries are all equal
# make the fitted covariances singular: say so before fitting. `around`: sums
# around the per-position means.
warn_constant <- function(around, d, f, labels) {
  flat <- matrix(around$count >= 2 & around$sumsq_position == 0, d, f)
  if (!any(flat)) return(invisible())
  label <- function(i, lab) if (is.null(lab)) as.character(i) else sprintf("'%s'", lab[i])
  rows <- which(rowSums(flat) == f)
  cols <- which(colSums(flat) == d)
  parts <- c(
    if (length(rows)) sprintf("row%s %s", if (length(rows) > 1) "s" else "",
                              paste(vapply(rows, label, "", labels[[1L]]), collapse = ", ")),
    if (length(cols)) sprintf("column%s %s", if (length(cols) > 1) "s" else "",
                              paste(vapply(cols, label, "", labels[[2L]]), collapse = ", ")))
  if (!length(parts)) {
    w <- which(flat, arr.ind = TRUE)
    parts <- sprintf("entr%s %s", if (nrow(w) > 1) "ies" else "y",
                     paste(utils::head(sprintf("[%s, %s]", vapply(w[, 1], label, "", labels[[1L]]),
                                               vapply(w[, 2], label, "", labels[[2L]])), 5L),
                           collapse = ", "))
  }
  warning(sprintf(paste("`y` is constant in %s across all observations;",
                        "the fitted covariances will be singular"),
                  paste(parts, collapse = " and ")), call. = FALSE)
}

# The E-step keeps an m_i x m_i covariance for each observation with m_i
# missing entries: refuse, before any work, a size that cannot be indexed
# with 32-bit words or that does not fit in memory.
check_estep_memory <- function(missing, n, call) {
  if (!length(missing)) return(invisible())
  m <- tabulate((missing - 1) %% n + 1, n)
  if (max(m) > 65535) {
    abort_arg(call, sprintf(paste(
      "observation %d of `y` has %d missing entries; the E-step keeps their m x m",
      "conditional covariance, which cannot be indexed beyond m = 65535"),
      which.max(m), max(m)))
  }
  bytes <- 8 * sum(as.double(m)^2)
  avail <- available_memory()
  if (bytes > avail) {
    abort_arg(call, sprintf(paste(
      "the conditional covariances of the missing entries of `y` need %s,",
      "more than the %s of memory available"), format_bytes(bytes), format_bytes(avail)))
  }
}

# Bytes of memory available to this process (Linux's MemAvailable), or Inf
# where that cannot be read.
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(Inf)
  kb <- suppressWarnings(as.double(gsub("[^0-9]", "", line[[1L]])))
  if (is.finite(kb)) kb * 1024 else Inf
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GB", b / 2^30) else sprintf("%.1f MB", b / 2^20)
}

check_moments_args <- function(x, d, f, mean, row_precision, col_precision,
                               precision_multiplier, completed,
                               conditional_cov, weights, sweeps,
                               warm_start_weight, update, call) {
  if (is.null(d) && is.null(f) && is_real(mean) && length(dim(mean)) == 2L) {
    d <- nrow(mean)
    f <- ncol(mean)
  }
  a <- as_rows(x, d, f, call, arg = "x")
  n <- nrow(a$x)
  d <- a$d
  f <- a$f
  a$mean <- check_mean(mean, d, f, "mean", call)
  a$row_precision <- check_square(row_precision, d, "row_precision", call,
                                  spd = FALSE)
  a$col_precision <- check_square(col_precision, f, "col_precision", call,
                                  spd = FALSE)
  a$precision_multiplier <- check_positive(precision_multiplier,
                                           "precision_multiplier", call)
  if (is.null(completed)) {
    completed <- a$x
    miss <- which(!is.finite(completed))
    completed[miss] <- a$mean[(miss - 1) %/% n + 1]
  } else {
    completed <- as_rows(completed, d, f, call, arg = "completed")$x
    if (nrow(completed) != n || !all(is.finite(completed))) {
      abort_arg(call, sprintf(
        "`completed` must hold %d finite observations shaped like `x`, not %s",
        n, describe(completed)))
    }
  }
  a$completed <- completed
  if (is.null(conditional_cov)) conditional_cov <- vector("list", n)
  ok <- is.list(conditional_cov) && !is.data.frame(conditional_cov) &&
    length(conditional_cov) == n &&
    all(vapply(conditional_cov, function(e) is.null(e) ||
                 (is_real(e) && length(dim(e)) == 2L), logical(1)))
  if (!ok) {
    abort_arg(call, sprintf(
      "`conditional_cov` must be a list of %d elements, each NULL or a numeric matrix, not %s",
      n, describe(conditional_cov)))
  }
  a$conditional_cov <- conditional_cov
  if (is.null(weights)) weights <- rep(1, n)
  if (!is_real(weights) || length(weights) != n || !all(is.finite(weights)) ||
      any(weights < 0)) {
    abort_arg(call, sprintf(
      "`weights` must be %d finite non-negative numbers (one per observation), not %s",
      n, describe(weights)))
  }
  a$weights <- as.double(weights)
  a$update <- check_flag(update, "update", call)
  a$sweeps <- check_count(sweeps, "sweeps", if (a$update) 1L else 0L, call)
  if (!is_real(warm_start_weight) || length(warm_start_weight) != 1L ||
      is.na(warm_start_weight) || !(warm_start_weight >= 0 && warm_start_weight <= 1)) {
    abort_arg(call, "`warm_start_weight` must be a single number in [0, 1], not ",
              describe(warm_start_weight))
  }
  a$warm_start_weight <- as.double(warm_start_weight)
  a
}

check_model_args <- function(n, mu, Ss, Sc, sigma2, call) {
  n <- check_count(n, "n", 0L, call)
  if (!is_real(mu) || length(dim(mu)) != 2L) {
    abort_arg(call, "`mu` must be a finite numeric d x f matrix, not ",
              describe(mu))
  }
  d <- nrow(mu)
  f <- ncol(mu)
  check_dims(d, f, call)
  bytes <- 8 * as.double(n) * d * f
  if (bytes > available_memory()) {
    abort_arg(call, sprintf(
      "%d draws of %d x %d matrices need %s, more than the %s of memory available; draw them in batches",
      n, d, f, format_bytes(bytes), format_bytes(available_memory())))
  }
  list(n = n, mu = check_mean(mu, d, f, "mu", call),
       Ss = check_square(Ss, d, "Ss", call), Sc = check_square(Sc, f, "Sc", call),
       sigma2 = check_positive(sigma2, "sigma2", call))
}

check_fit <- function(fit, call, need_data = TRUE, arg = "fit") {
  if (!inherits(fit, "tavo")) {
    abort_arg(call, sprintf("`%s` must be a fit returned by tavo(), not %s",
                            arg, describe(fit)))
  }
  if (need_data && is.null(fit$completed)) {
    abort_arg(call, sprintf(
      "`%s` holds no data: it was fitted from loader functions, whose completed blocks stay on the cluster",
      arg))
  }
  for (S in c("Ss", "Sc")) {
    if (inherits(try(chol(fit[[S]]), silent = TRUE), "try-error")) {
      abort_arg(call, sprintf("the fitted `%s` is not positive definite, so the model has no density", S))
    }
  }
  fit
}

# set.seed() takes an integer: a seed must be a number it can take.
check_seed <- function(seed, call) {
  if (!is.null(seed) && (!is_real(seed) || length(seed) != 1L ||
                         !is.finite(seed) || abs(seed) > .Machine$integer.max)) {
    abort_arg(call, sprintf(
      "`seed` must be NULL or a single number between -%d and %d, not %s",
      .Machine$integer.max, .Machine$integer.max, describe(seed)))
  }
  seed
}

# Starting values of the rescaled problem (row factors `s`) from those the
# user gave in the user's units (`given`: mu, Sc, Ss, sigma2, NULL where not
# given). Defaults: mu and sigma2 by start_from_observed() on the rescaled
# sample, Ss and Sc identities there (so Ss starts proportional to
# diag(s^2) in the user's units). The model sigma2 (Sc kron Ss) is kept, with
# its size moved into sigma2 so that Ss[1, 1] = Sc[1, 1] = 1: a start of
# Sc = 1e20 * I is then the same start as I with a larger scale.
start_values <- function(observed, d, f, given, s, none) {
  p <- scale_parameters(given, s)
  start <- start_from_observed(observed, d, f, p$mu, p$sigma2, none)
  Ss <- if (is.null(p$Ss)) diag(d) else p$Ss
  Sc <- if (is.null(p$Sc)) diag(f) else p$Sc
  list(mu = start$mu, Sc = Sc / Sc[1L, 1L], Ss = Ss / Ss[1L, 1L],
       sigma2 = start$sigma2 * Ss[1L, 1L] * Sc[1L, 1L])
}

# Default starting mean and scale from the sums of the observed entries:
# mu = mean of the observed entries per position (the mean of all observed
# entries where a position is never observed); sigma2 = mean squared deviation
# of the observed entries from mu (1 if that is not a finite positive number).
# `observed(center)` returns the sums over the whole sample (list of sum,
# count, sumsq, as from tavo_observed_cpp); `none()` is called when nothing
# is observed. Given values are kept.
start_from_observed <- function(observed, d, f, mu, sigma2, none) {
  obs <- observed(if (is.null(mu)) numeric(d * f) else as.vector(mu))
  if (sum(obs$count) == 0) none()
  if (is.null(mu)) {
    m <- obs$sum / obs$count
    m[obs$count == 0] <- sum(obs$sum) / sum(obs$count)
    mu <- matrix(m, d, f)
    if (is.null(sigma2)) obs <- observed(m)
  }
  if (is.null(sigma2)) {
    sigma2 <- obs$sumsq / sum(obs$count)
    if (!(is.finite(sigma2) && sigma2 > 0)) sigma2 <- 1
  }
  list(mu = mu, sigma2 = sigma2)
}

# ---- structures and the ridge prior ---------------------------------------------

covariance_structures <- c("unstructured", "diagonal", "identity", "cs", "ar1")

# structure: NULL, one value for both factors, or a character vector named
# by "Ss" and/or "Sc" (an unnamed pair is taken as c(Ss, Sc)). Returns
# c(Ss = , Sc = ), "unstructured" where not given.
check_structure <- function(structure, call) {
  out <- c(Ss = "unstructured", Sc = "unstructured")
  if (is.null(structure)) return(out)
  nm <- names(structure)
  ok <- is.character(structure) && length(structure) %in% 1:2 && !anyNA(structure) &&
    all(structure %in% covariance_structures) &&
    (if (is.null(nm)) TRUE else all(nm %in% c("Ss", "Sc")) && !anyDuplicated(nm))
  if (!ok) {
    abort_arg(call, "`structure` must name a structure for Ss and/or Sc, e.g. ",
              "c(Ss = \"unstructured\", Sc = \"ar1\"), each one of ",
              paste0("\"", covariance_structures, "\"", collapse = ", "), "; not ",
              describe(structure))
  }
  if (is.null(nm)) {
    out[] <- if (length(structure) == 1L) structure else structure[1:2]
  } else {
    out[nm] <- structure
  }
  out
}

check_ridge <- function(ridge, call) {
  if (!is_real(ridge) || length(ridge) != 1L || !is.finite(ridge) || ridge < 0) {
    abort_arg(call, "`ridge` must be a single finite number >= 0 (pseudo-observations of the prior), not ",
              describe(ridge))
  }
  as.double(ridge)
}

is_plain_model <- function(a) {
  all(a$structure == "unstructured") && a$ridge == 0
}

# The ridge prior's diagonal target on the fit scale: the observed variance
# of each position (sums around the per-position means, `around`, rows
# divided by their factors s) split into row and column parts,
# v[r, c] ~ rows[r] cols[c] with cols averaging 1. Parts that are not
# positive (constant rows or columns) take the mean of the others.
ridge_target <- function(around, d, f, s) {
  v <- matrix(around$sumsq_position / pmax(around$count, 1), d, f) / s^2
  part <- function(x) {
    ok <- is.finite(x) & x > 0
    x[!ok] <- if (any(ok)) mean(x[ok]) else 1
    x
  }
  rows <- part(rowMeans(v))
  cols <- part(colMeans(v))
  list(rows = rows, cols = cols / mean(cols))
}
