#' Multiple imputation from a tavo fit
#'
#' Draws `m` completed samples: in each, the missing entries of every
#' observation are drawn from their conditional normal distribution given
#' the observed entries, at the fitted parameters. The conditional means and
#' covariances are those the E-step ([tavo_moments()]) converges to, computed
#' exactly by one Cholesky factorisation of the missing block of the
#' precision per observation. Observed entries are never changed.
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
  rng <- with_seed(seed)
  on.exit(rng$restore())
  pr <- fit_problem(fit)
  x <- pr$x
  n <- nrow(x)
  # The fit's missing positions (column-major in the n x (d f) rows) put
  # observation after observation, ascending within each: the order of the
  # native routine's draws.
  p <- fit$missing - 1
  idx <- fit$missing[order(p %% n, p %/% n)]
  z <- matrix(stats::rnorm(length(idx) * m), length(idx), m)
  cond <- tavo_conditional_cpp(x, fit$d, fit$f, pr$p$mu, pr$p$Sc, pr$p$Ss,
                               pr$p$sigma2, z)
  rm(x)
  user <- fit_rows(fit)
  out <- lapply(seq_len(m), function(j) {
    y <- cond$completed
    y[idx] <- cond$draws[, j]
    y <- user_rows(y, user, fit$d, fit$f, fit$scale, fit$transform, fit$missing)
    from_rows(y, fit$d, fit$f, fit$shape)
  })
  structure(out, seed = rng$state)
}
