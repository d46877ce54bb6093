# Transforms of row variables and the way between the user's data and the
# problem a fit actually solves.
#
# A fit with `transform = c(Ozone = "log")` models g(y) instead of y for that
# row variable: the normal model holds on the transformed scale, where the
# estimates are reported. The completed data and every imputation are
# transformed back; a back-transformed conditional mean is the conditional
# median on the original scale, since g is monotone. The log-likelihood of the
# original data adds the Jacobian, sum over observed entries of log g'(y), so
# that AIC compares transformed and untransformed fits of the same data.
#
# The problem the native routines see is then rescaled per row variable (see
# R/scaling.R): "fit scale" below means transformed, then divided by the row
# factors.

transform_kinds <- list(
  log = list(forward = log, inverse = exp, inside = function(v) v > 0,
             domain = "positive", log_derivative = function(v) -log(v)),
  logit = list(forward = stats::qlogis, inverse = stats::plogis,
               inside = function(v) v > 0 & v < 1, domain = "in (0, 1)",
               log_derivative = function(v) -log(v) - log1p(-v)))

# Row variable of each column of an n x (d f) matrix.
column_rows <- function(d, f) rep(seq_len(d), f)

# The rows with each transformed row variable's entries mapped by `which`
# ("forward" or "inverse"); only the entries listed in `at` (positions in
# the matrix, NULL for all) are touched.
apply_transform <- function(x, d, f, transform, which, at = NULL) {
  if (is.null(transform)) return(x)
  row <- column_rows(d, f)
  n <- nrow(x)
  for (r in which(transform != "none")) {
    g <- transform_kinds[[transform[[r]]]][[which]]
    if (is.null(at)) {
      cols <- which(row == r)
      x[, cols] <- g(x[, cols])
    } else {
      hit <- at[row[(at - 1) %/% n + 1] == r]
      x[hit] <- g(x[hit])
    }
  }
  x
}

# Sum over the observed entries of log g'(y): what the log-likelihood of the
# user's data adds to that of the transformed data.
transform_log_jacobian <- function(x, d, f, transform) {
  if (is.null(transform)) return(0)
  row <- column_rows(d, f)
  total <- 0
  for (r in which(transform != "none")) {
    v <- x[, row == r]
    v <- v[is.finite(v)]
    total <- total + sum(transform_kinds[[transform[[r]]]]$log_derivative(v))
  }
  total
}

# A fit's sample and estimates on its fit scale: x the n x (d f) rows with
# their missing entries restored (NA), transformed and divided by the row
# factors; p the estimates there, with Ss[1, 1] = Sc[1, 1] = 1. What the
# native routines computed the fit on: with covariates, p$mu holds the
# coefficient matrices side by side (d x (f k)), as the native fit takes
# them; the per-observation means there are fit_scale_means().
fit_problem <- function(fit) {
  s <- fit$scale
  x <- apply_transform(fit_rows(fit), fit$d, fit$f, fit$transform, "forward")
  if (!all(s == 1)) x <- tavo_scale_rows_cpp(x, fit$d, s)
  p <- fit_scale_parameters(fit[c("mu", "Ss", "Sc", "sigma2")], s)
  if (!is.null(fit_design(fit))) p$mu <- matrix(unname(fit$coefficients) / s, fit$d)
  list(x = x, p = p)
}

# fit_means() on the fit scale: each row variable divided by its factor.
fit_scale_means <- function(fit) {
  m <- fit_means(fit)
  s <- fit$scale
  if (all(s == 1)) m else m / rep(rep(s, fit$f), each = fit$n)
}

# Estimates in the fit's reported units (transformed scale, the user's
# units) -> the same model on the fit scale, normalised.
fit_scale_parameters <- function(p, s) {
  q <- scale_parameters(list(mu = unname(p$mu), Ss = unname(p$Ss)), s)
  s11 <- q$Ss[1L, 1L]
  sc11 <- p$Sc[1L, 1L]
  list(mu = q$mu, Ss = q$Ss / s11, Sc = unname(p$Sc) / sc11,
       sigma2 = p$sigma2 * s11 * sc11)
}

# rows: n x (d f) on the fit scale (e.g. a completion or an imputation);
# user: the same sample in the user's units with NA where missing (as from
# fit_rows()); missing: its missing positions. Returns the rows in the user's
# units: the user's observed values exactly as given, the others scaled and
# transformed back.
user_rows <- function(rows, user, d, f, s, transform, missing) {
  out <- tavo_unscale_completed_cpp(rows, user, d, s)
  apply_transform(out, d, f, transform, "inverse", at = missing)
}
