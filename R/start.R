# What a fit starts from: the sample held in memory prepared for the fit (its
# checks before fitting, the row factors of the rescaled problem, the ridge
# prior's target) and the starting values of the parameters.

# Before fitting a sample held in memory: what the fit can and cannot
# identify (positions never observed, too few observations), warnings for
# constant entries, the memory the E-step will need, the row factors of the
# rescaled problem and the starting values in it. `a`: the checked call
# (check_tavo_args()) with the sample read by read_rows() (x, or array).
# Returns `a` with the fields of a tavo_problem that the sample gives (see
# new_problem()). With `rescale = FALSE` the sample stays in its units (the
# workers of a cluster fit divide their blocks themselves) and
# `a$on_fit_scale` says so. With `scale_in_fit`, rows with missing entries
# that an "ecm" fit of one mean completes also stay in their units: the fit
# rescales them into the memory of the completion it returns
# (tavo_fit_cpp()'s `scale`), which saves a copy of the sample.
prepare_sample <- function(a, call, rescale = TRUE, scale_in_fit = FALSE) {
  d <- a$d
  f <- a$f
  # An array kept as it is (as_rows(keep_array = TRUE)) is read observation
  # by observation, and rescaled as it is turned into rows (or, for a
  # cluster, sent as it is).
  y <- a$array
  a$array <- NULL
  a$x_user <- if (is.null(y)) a$x else y
  if (!is.null(a$transform)) {
    check_transform_domain(a$x, d, f, a$transform, a$labels, "y", call)
    a$x <- apply_transform(a$x, d, f, a$transform, "forward")
  }
  x <- a$x
  # The passes over the sample: its observed sums around `center`, and the
  # positions of its missing entries in its rows.
  if (is.null(y)) {
    observed <- function(center) tavo_observed_cpp(x, center)
    find_missing <- function() tavo_missing_cpp(x)
  } else {
    observed <- function(center) tavo_observed_array_cpp(y, d * f, center)
    find_missing <- function() tavo_missing_array_cpp(y, d * f)
  }
  fitting <- a$max_iter > 0L
  # A complete sample is fitted from its statistics (fits_from_statistics()):
  # one pass gives them, around the means, with the observed sums, and their
  # diagonal is the squared deviations that a second pass of the observed
  # sums would give. NULL when an entry is missing.
  stats <- if (rescale && a$algorithm == "ecm" && as.double(d) * f <= fit_control()$sum_limit) {
    tavo_complete_stats_cpp(if (is.null(y)) x else y, d, f, a$n)
  }
  # Rows with a missing entry, fitted here: both sums and the missing
  # positions in two passes, where observed() twice and find_missing() take
  # three.
  twice <- if (rescale && is.null(stats) && is.null(y)) tavo_observed_twice_cpp(x)
  if (!is.null(twice)) find_missing <- function() twice$missing
  obs <- if (!is.null(twice)) twice$observed else if (is.null(stats)) {
    observed(numeric(d * f))
  } else {
    stats$observed
  }
  if (sum(obs$count) == 0) abort_arg(call, "`y` has no observed (finite) entries")
  check_finite_sums(obs, "`y`", call)
  n <- a$n
  # The missing positions, checked against the memory the E-step needs. A
  # cluster fit finds them while its workers load their rows (a$find_missing,
  # see em_cluster()); the result goes to the fit as its "missing".
  locate <- function() {
    missing <- missing_positions(obs, as.double(n) * d * f, find_missing)
    if (fitting) check_estep_memory(missing, n, call)
    missing
  }
  if (fitting) check_identified(obs, d, f, a$labels, "y", call, a$structure, a$ridge, a$rank)
  if (rescale || !is.null(a$design)) a$missing <- locate() else a$find_missing <- locate
  if (fitting && !is.null(a$design)) check_position_rank(a$design, a$missing, d, f, a$labels, call)
  means <- obs$sum / obs$count
  means[obs$count == 0] <- 0
  around <- if (!is.null(twice)) twice$around else if (is.null(stats)) observed(means) else {
    dev <- diag(stats$outer)
    replace(obs, c("sumsq_position", "sumsq"), list(dev, sum(dev)))
  }
  if (fitting) warn_constant(around, d, f, a$labels)
  s <- model_row_factors(around, d, f, a$structure)
  if (a$ridge > 0) a$prior <- ridge_target(around, d, f, s)
  a$scale <- s
  if (!is.null(a$design)) stats <- NULL  # taken around the means, not the design's
  if (!is.null(stats)) {
    # On the fit scale: the entries of row variable r divided by s_r.
    factor <- rep(s, length.out = d * f)
    a$stats <- list(sum = stats$sum / factor, outer = stats$outer / tcrossprod(factor))
  }
  a$n_observed <- as_count(obs$rows_observed)
  a$observed_count <- obs$count
  # The rows the fit runs on; a cluster's workers are sent the sample as it
  # is (an array too) and rescale their own blocks, and a complete array is
  # fitted from the statistics taken above, so its rows are never made.
  rescaled_rows <- function() {
    if (!is.null(y)) return(array_rows(y, d * f, a$n, if (all(s == 1)) numeric() else s))
    if (all(s == 1)) x else tavo_scale_rows_cpp(x, d, s)
  }
  as_is <- !rescale || (!is.null(y) && !length(a$missing))
  in_fit <- scale_in_fit && rescale && is.null(y) && is.null(a$transform) &&
    is.null(a$design) && a$algorithm == "ecm" && length(a$missing) > 0L && !all(s == 1)
  a$on_fit_scale <- !in_fit && (!as_is || all(s == 1))
  a$x <- if (in_fit) x else if (!as_is) rescaled_rows() else if (!is.null(y)) y else x
  # The rows on the fit scale, for what reads them before the fit.
  fit_rows <- function() if (!as_is && !in_fit) a$x else rescaled_rows()
  from_sums <- rescaled_start(obs, around, d, s)
  # Covariates in the mean (a$design, n x k): each position's least squares
  # on the design gives the start of the coefficients and of sigma2 (the
  # residuals' mean square) and the ridge prior's target.
  ls <- if (!is.null(a$design)) entry_least_squares(fit_rows(), a$design)
  if (!is.null(ls)) {
    from_sums$mu <- coefficient_blocks(ls$coef, d, f)
    from_sums$sigma2 <- sum(ls$rss) / sum(ls$count)
    if (!(is.finite(from_sums$sigma2) && from_sums$sigma2 > 0)) from_sums$sigma2 <- 1
    if (a$ridge > 0) a$prior <- design_ridge_target(ls, d, f)
  }
  start <- start_values(function(center) {
    tavo_observed_cpp(fit_rows(), center)
  }, d, f, a$given, s, function() {
    abort_arg(call, "`y` has no observed (finite) entries")
  }, default = from_sums)
  # A given mean of one d x f matrix does not start a design's coefficients.
  if (!is.null(ls) && ncol(start$mu) != f * ncol(a$design)) start$mu <- from_sums$mu
  a[c("mu", "Sc", "Ss", "sigma2")] <- start
  a$centre <- from_sums$centre
  a
}

# What start_from_observed() finds on the rescaled sample (row factors s),
# from the observed sums of the sample before rescaling, around 0 (`obs`)
# and around the per-position means (`around`): dividing the entries of row
# variable r by s_r divides their sums by s_r and their squared deviations
# by s_r^2, so the rescaled sample need not be read again (the results agree
# to rounding). Adds the observed means themselves, 0 where a position is
# never observed: the centre of the "ecm" E-step's statistics.
rescaled_start <- function(obs, around, d, s) {
  factor <- rep(s, length.out = length(obs$sum))
  total <- sum(obs$count)
  centre <- obs$sum / obs$count / factor
  centre[obs$count == 0] <- 0
  mu <- centre
  mu[obs$count == 0] <- sum(obs$sum / factor) / total
  sigma2 <- sum(around$sumsq_position / factor^2) / total
  if (!(is.finite(sigma2) && sigma2 > 0)) sigma2 <- 1
  list(mu = matrix(mu, d), sigma2 = sigma2, centre = centre)
}

# The positions of the missing entries of a sample of `len` values (as
# tavo_missing_cpp gives them) found by find(), unless the sample's observed
# sums `obs` say that none is missing: then without reading it again.
missing_positions <- function(obs, len, find) {
  if (sum(obs$count) < len) return(find())
  if (len > .Machine$integer.max) numeric() else integer()
}

# Starting values of the rescaled problem (row factors `s`) from those the
# user gave in the user's units (`given`: mu, Sc, Ss, sigma2, NULL where not
# given). Defaults: mu and sigma2 by start_from_observed() on the rescaled
# sample, Ss and Sc identities there (so Ss starts proportional to
# diag(s^2) in the user's units). The model sigma2 (Sc kron Ss) is kept, with
# its size moved into sigma2 so that Ss[1, 1] = Sc[1, 1] = 1: a start of
# Sc = 1e20 * I is then the same start as I with a larger scale. `default`:
# NULL, or the default mu and sigma2 when neither is given, found otherwise.
start_values <- function(observed, d, f, given, s, none, default = NULL) {
  p <- scale_parameters(given, s)
  start <- if (!is.null(default) && is.null(p$mu) && is.null(p$sigma2)) {
    default
  } else {
    start_from_observed(observed, d, f, p$mu, p$sigma2, none)
  }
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

# The ridge prior's diagonal target on the fit scale: the observed variance
# of each position (sums around the per-position means, `around`, rows
# divided by their factors s) split into row and column parts,
# v[r, c] ~ rows[r] cols[c] with cols averaging 1. Parts that are not
# positive (constant rows or columns) take the mean of the others.
ridge_target <- function(around, d, f, s) {
  split_target(matrix(around$sumsq_position / pmax(around$count, 1), d, f) / s^2)
}

# The same target with covariates in the mean: the variance of each
# position around its own least-squares fit on the design (`fit`, from
# entry_least_squares() on the fit scale), not around its mean, which
# would count the covariates' effects as noise.
design_ridge_target <- function(fit, d, f) {
  split_target(matrix(fit$rss / pmax(fit$count, 1), d, f))
}

# v (d x f variances) -> list(rows, cols), v[r, c] ~ rows[r] cols[c].
split_target <- function(v) {
  part <- function(x) {
    ok <- is.finite(x) & x > 0
    x[!ok] <- if (any(ok)) mean(x[ok]) else 1
    x
  }
  rows <- part(rowMeans(v))
  cols <- part(colMeans(v))
  list(rows = rows, cols = cols / mean(cols))
}

# Covariates in the mean, M_i = sum_j x_ij B_j (design X, n x k): each
# position's least squares on the rows where it is observed (x: the n x
# (d f) rows, missing entries non-finite; weights NULL or n values >= 0).
# Returns list(coef = k x (d f), column p the coefficients of position p;
# rss and count: each position's weighted residual sum of squares and
# observed rows). A position whose observed rows of X are rank-deficient is
# an error (the problem's checks refuse it first, naming it).
entry_least_squares <- function(x, X, weights = NULL) {
  k <- ncol(X)
  df <- ncol(x)
  out <- list(coef = matrix(0, k, df), rss = numeric(df), count = numeric(df))
  root <- if (is.null(weights)) NULL else sqrt(weights)
  for (p in seq_len(df)) {
    obs <- is.finite(x[, p])
    if (!is.null(root)) obs <- obs & root > 0
    Xo <- X[obs, , drop = FALSE]
    yo <- x[obs, p]
    if (!is.null(root)) {
      Xo <- Xo * root[obs]
      yo <- yo * root[obs]
    }
    ls <- stats::.lm.fit(Xo, yo)
    if (ls$rank < k) {
      stop(structure(class = c("tavo_error", "error", "condition"), list(
        message = sprintf("the design's rows where position %d is observed are rank-deficient", p),
        call = NULL)))
    }
    out$coef[ls$pivot, p] <- ls$coefficients
    out$rss[p] <- sum(ls$residuals^2)
    out$count[p] <- sum(obs)
  }
  out
}

# The start of the coefficients: per-entry least squares on each
# position's observed rows (entry_least_squares()), as mu is laid out for
# the fit: d x (f k), the k coefficient matrices side by side.
start_coefficients <- function(x, X, d, f, weights = NULL) {
  coefficient_blocks(entry_least_squares(x, X, weights)$coef, d, f)
}

# Coefficient rows (k x (d f), row j vec(B_j)) -> d x (f k), B_j the j-th
# d x f block.
coefficient_blocks <- function(coef, d, f) {
  matrix(t(coef), d, f * nrow(coef))
}
