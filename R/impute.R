#' Multiple imputation from a tavo fit
#'
#' Draws `m` completed samples: in each, the missing entries of every
#' observation are drawn from their conditional normal distribution given
#' the observed entries, at the fitted parameters. The conditional means and
#' covariances come from the E-step ([tavo_moments()]) run to convergence,
#' warm-started from the fit. Observed entries are never changed.
#'
#' @param fit A fit returned by [tavo()].
#' @param m Number of imputations.
#' @param seed As in [stats::simulate()]: `NULL`, or an integer passed to
#'   [set.seed()] (the random number state is restored afterwards).
#' @return A list of `m` completed samples, each in the shape the model was
#'   fitted to, with attribute `"seed"` as in [stats::simulate()].
#' @examples
#' fit <- tavo(airweeks)
#' imp <- tavo_impute(fit, m = 3, seed = 1)
#' # Ozone on the first days of week 3, observed or imputed
#' sapply(imp, function(y) y["Ozone", 1:4, 3])
#' @export
tavo_impute <- function(fit, m = 5, seed = NULL) {
  call <- sys.call()
  check_fit(fit, call)
  m <- check_count(m, "m", 1L, call)
  check_seed(seed, call)
  x <- fit_rows(fit)
  mom <- converged_moments(fit, x)
  rng <- with_seed(seed)
  on.exit(rng$restore())

  # Observations with the same missing positions share one conditional
  # covariance, so each pattern is factorised once and its draws are made
  # for all its observations in one product.
  miss <- !is.finite(x)
  rows <- which(rowSums(miss) > 0)
  key <- do.call(paste0, as.data.frame(miss[rows, , drop = FALSE] + 0L))
  groups <- split(rows, key)
  factors <- lapply(groups, function(g) cov_root(mom$conditional_cov[[g[1L]]]))
  positions <- lapply(groups, function(g) which(miss[g[1L], ]))

  out <- lapply(seq_len(m), function(j) {
    y <- mom$completed
    for (k in seq_along(groups)) {
      g <- groups[[k]]
      R <- factors[[k]]
      z <- matrix(stats::rnorm(length(g) * nrow(R)), length(g)) %*% R
      y[g, positions[[k]]] <- y[g, positions[[k]]] + z
    }
    from_rows(y, fit$d, fit$f, fit$shape)
  })
  structure(out, seed = rng$state)
}

# The E-step at the fitted parameters, repeated until the conditional means
# and covariances no longer change (to ~1e-10 relative): the fit's own
# completed values come from the parameters before its last M-step.
converged_moments <- function(fit, x, sweeps = 20L, max_rounds = 200L) {
  n <- nrow(x)
  A <- chol2inv(chol(fit$Ss))
  B <- chol2inv(chol(fit$Sc))
  completed <- completed_rows(fit)
  miss <- fit$missing
  covs <- vector("list", n)
  ones <- rep(1, n)
  for (round in seq_len(max_rounds)) {
    mom <- tavo_moments_cpp(x, fit$d, fit$f, fit$mu, A, B, 1 / fit$sigma2,
                            completed, covs, ones, sweeps, 1, TRUE)
    new_cov <- unlist(mom$conditional_cov, use.names = FALSE)
    old_cov <- unlist(covs, use.names = FALSE)
    done <- round > 1L &&
      max(abs(mom$completed[miss] - completed[miss]), 0) <=
        1e-10 * max(1, abs(completed[miss])) &&
      max(abs(new_cov - old_cov), 0) <= 1e-10 * max(1, abs(new_cov))
    completed <- mom$completed
    covs <- mom$conditional_cov
    if (done) break
  }
  mom
}

# R with R'R = K for a covariance matrix K (Cholesky; for a matrix that is
# only positive semi-definite in floating point, the symmetric root of its
# non-negative part).
cov_root <- function(K) {
  R <- tryCatch(chol(K), error = function(e) NULL)
  if (!is.null(R)) return(R)
  e <- eigen((K + t(K)) / 2, symmetric = TRUE)
  t(e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors)))
}
