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
    "`%s` must be a numeric d x f x n array, n x (d f) matrix or list of d x f matrices",
    arg)
  if (is.data.frame(y)) abort_arg(call, expected, ", not a data frame")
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
    shape <- list(kind = "list", names = names(y), dimnames = dimnames(first))
  } else if (is_real(y) && length(dim(y)) == 3L) {
    dm <- dim(y)
    given <- check_given_dims(d, f, dm[1L], dm[2L], arg, call)
    x <- t(matrix(as.double(y), dm[1L] * dm[2L], dm[3L]))
    dn <- dimnames(y)
    shape <- list(kind = "array", dimnames = dn)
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
    shape <- list(kind = "matrix", dimnames = dimnames(y))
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
                            max_iter, cluster, call) {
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
  a$sweeps <- check_count(sweeps, "sweeps", 1L, call)
  a$max_iter <- check_count(max_iter, "max_iter", 0L, call)
  if (!is_real(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    abort_arg(call, "`tol` must be a single finite number >= 0, not ",
              describe(tol))
  }
  a$tol <- as.double(tol)
  a$mu <- if (!is.null(mu)) check_mean(mu, d, f, "mu", call)
  a$Sc <- if (!is.null(Sc)) check_square(Sc, f, "Sc", call)
  a$Ss <- if (!is.null(Ss)) check_square(Ss, d, "Ss", call)
  a$sigma2 <- if (!is.null(sigma2)) check_positive(sigma2, "sigma2", call)
  if (!loaders) {
    if (nrow(a$x) < 2L && a$max_iter > 0L) {
      abort_arg(call, "`y` must hold at least 2 observations to estimate the model, not 1")
    }
    # Always run: it also refuses a sample with nothing observed.
    start <- start_from_observed(function(center) tavo_observed_cpp(a$x, center),
                                 d, f, a$mu, a$sigma2, function() {
      abort_arg(call, "`y` has no observed (finite) entries")
    })
    a$mu <- start$mu
    a$sigma2 <- start$sigma2
    if (is.null(a$Sc)) a$Sc <- diag(f)
    if (is.null(a$Ss)) a$Ss <- diag(d)
  }
  a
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
      !(warm_start_weight >= 0 && warm_start_weight <= 1)) {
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

check_seed <- function(seed, call) {
  if (!is.null(seed) && (!is_real(seed) || length(seed) != 1L ||
                         !is.finite(seed))) {
    abort_arg(call, "`seed` must be NULL or a single number, not ",
              describe(seed))
  }
  seed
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
