# Fits run on a rescaled sample: each row variable (the d dimension, where
# units differ) is divided by its own factor before the native routines see
# it, and the results are scaled back. The model is exactly equivariant under
# a diagonal rescaling of the rows, Y -> D^-1 Y with D = diag(s):
#   mu -> D^-1 mu,   Ss -> D^-1 Ss D^-1,   Sc and sigma2 as they are,
# and the log-likelihood shifts by the Jacobian, sum_r n_r log s_r with n_r
# the number of observed entries of row variable r. The native routines
# compare some quantities with absolute floors (1e-10); on the rescaled sample
# every row variable has unit spread, so those floors mean the same thing
# whatever the units, and the estimates transform exactly with the data.

# Per-position sums of several blocks (lists as from tavo_observed_cpp),
# added in the order given.
add_observed_sums <- function(parts) {
  keys <- c("sum", "count", "sumsq", "sumsq_position", "rows_observed")
  out <- parts[[1L]][keys]
  for (p in parts[-1L]) for (k in keys) out[[k]] <- out[[k]] + p[[k]]
  out
}

# The factor of each row variable from the sums of the observed entries
# around their per-position means (`obs$sumsq_position`, d*f values): the
# pooled within-position standard deviation of the row's observed entries.
# Where that is not a finite positive number (a constant row, a row observed
# once), the largest |mean| of the row, and failing that 1.
row_scale_factors <- function(obs, d, f) {
  # Positions r + d c: row variable r is row r of a d x f matrix of them.
  ss <- rowSums(matrix(obs$sumsq_position, d, f))
  cnt <- rowSums(matrix(obs$count, d, f))
  s <- sqrt(ss / cnt)
  bad <- !(is.finite(s) & s > 0)
  if (any(bad)) {
    m <- obs$sum / obs$count
    m[!is.finite(m)] <- 0
    big <- apply(matrix(abs(m), d, f), 1L, max)
    s[bad] <- big[bad]
    s[!(is.finite(s) & s > 0)] <- 1
  }
  s
}

# The row factors of a fit with the families `structure` (names for Ss and
# Sc): row_scale_factors(), except that the families with one variance
# (identity, cs, ar1, toeplitz: family_common_variance()) give every row
# variable the same variance, which a separate factor per row would break:
# one common factor then.
model_row_factors <- function(around, d, f, structure) {
  s <- row_scale_factors(around, d, f)
  if (family_common_variance(structure[["Ss"]])) s <- rep(sqrt(mean(s^2)), d)
  s
}

# Parameters in the user's units -> the rescaled problem's (and back).
# `s` holds the d row factors. Ss keeps whatever normalisation it had, so a
# starting value stays the same model; after a fit, to_user_units() restores
# Ss[1, 1] = 1 with the size moved into sigma2.
scale_parameters <- function(p, s) {
  if (!is.null(p$mu)) p$mu <- p$mu / s
  if (!is.null(p$Ss)) p$Ss <- p$Ss / tcrossprod(s)
  p
}

to_user_units <- function(p, s) {
  s11 <- s[[1L]] * s[[1L]]
  p$mu <- p$mu * s
  # (Ss * s s') / s1^2 keeps Ss[1, 1] exactly (s1 * s1 / s11 = 1) and the
  # exact symmetry of Ss.
  p$Ss <- (p$Ss * tcrossprod(s)) / s11
  p$sigma2 <- p$sigma2 * s11
  p
}
