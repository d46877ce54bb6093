# Drawing from the model: simulate() for a fit, rtavo() for given
# parameters, and the seed handling of stats::simulate().

#' Simulate samples from a fitted tavo model
#'
#' Draws new samples of n observations from the fitted matrix-variate
#' normal distribution (no missing entries); with covariates in the mean
#' (`mean =` in [tavo()]), observation i is drawn at its fitted mean M_i.
#'
#' @param object A fit returned by [tavo()].
#' @param nsim Number of samples.
#' @param seed As in [stats::simulate()]: `NULL`, or an integer passed to
#'   [set.seed()] (the random number state is restored afterwards).
#' @param ... Unused.
#' @return A list of `nsim` samples, each of n observations in the shape
#'   the model was fitted to (d x f x n array, list of matrices or n x (d f)
#'   matrix), with attribute `"seed"` as in [stats::simulate()].
#' @examples
#' fit <- tavo(airweeks)
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' dim(sims[[1]])
#' @export
simulate.tavo <- function(object, nsim = 1, seed = NULL, ...) {
  call <- sys.call()
  check_fit(object, call, need_data = FALSE, arg = "object")
  nsim <- check_count(nsim, "nsim", 1L, call)
  rng <- with_seed(check_seed(seed, call))
  on.exit(rng$restore())
  shape <- object$shape
  if (identical(shape$kind, "loader")) shape <- list(kind = "matrix")
  # With covariates, each observation is drawn at its own mean M_i.
  X <- fit_design(object)
  at <- if (!is.null(X)) array(t(fit_means(object)), c(object$d, object$f, object$n))
  out <- lapply(seq_len(nsim), function(s) {
    y <- if (is.null(X)) {
      draw_mn(object$n, object$mu, object$Ss, object$Sc, object$sigma2)
    } else {
      draw_mn(object$n, 0 * object$mu, object$Ss, object$Sc, object$sigma2) + at
    }
    from_rows(array_rows(y, object$d * object$f, object$n), object$d, object$f, shape)
  })
  names(out) <- paste0("sim_", seq_len(nsim))
  structure(out, seed = rng$state)
}

# stats::simulate's seed handling: with a seed, set it and restore the
# caller's stream afterwards; report the state used.
with_seed <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  if (is.null(seed)) {
    return(list(state = get(".Random.seed", envir = globalenv()),
                restore = function() NULL))
  }
  saved <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", saved, envir = globalenv()))
}

#' Draw matrix-variate normal observations
#'
#' Draws n independent d x f matrices Y with
#' `vec(Y) ~ N(vec(mu), sigma2 * kronecker(Sc, Ss))`: entries `[r, c]` and
#' `[r2, c2]` have covariance `sigma2 * Ss[r, r2] * Sc[c, c2]`.
#'
#' @param n Number of observations.
#' @param mu Mean, a d x f matrix.
#' @param Ss Row covariance, d x d, symmetric positive definite.
#' @param Sc Column covariance, f x f, symmetric positive definite.
#' @param sigma2 Scale, a positive number.
#' @return A d x f x n array (dimnames from `mu`).
#' @examples
#' y <- rtavo(500, mu = matrix(0, 2, 3), Ss = matrix(c(1, 0.5, 0.5, 2), 2),
#'            Sc = diag(3))
#' dim(y)
#' var(y[1, 1, ], y[2, 1, ])   # about 0.5
#' @export
rtavo <- function(n, mu, Ss = diag(nrow(mu)), Sc = diag(ncol(mu)),
                  sigma2 = 1) {
  a <- check_model_args(n, mu, Ss, Sc, sigma2, sys.call())
  y <- draw_mn(a$n, a$mu, a$Ss, a$Sc, a$sigma2)
  if (!is.null(dimnames(a$mu))) dimnames(y) <- c(dimnames(a$mu), list(NULL))
  y
}

# n draws as a d x f x n array: Y_i = mu + sqrt(sigma2) Ls Z_i Lc' with
# Ss = Ls Ls', Sc = Lc Lc', so that Cov(vec Y_i) = sigma2 (Lc %x% Ls)(Lc %x% Ls)'
# = sigma2 (Sc %x% Ss). Two matrix products per chunk of observations, the
# chunks filling one preallocated array: the normal deviates are drawn in the
# same order as in one piece, and the temporaries stay small.
draw_mn <- function(n, mu, Ss, Sc, sigma2) {
  d <- nrow(mu)
  f <- ncol(mu)
  Ls <- t(chol(Ss))
  Lc <- t(chol(Sc))
  y <- array(0, c(d, f, n))
  chunk <- max(1L, as.integer(2^20 %/% (d * f)))
  for (start in seq.int(1L, by = chunk, length.out = ceiling(n / chunk))) {
    nb <- min(chunk, n - start + 1L)
    z <- matrix(stats::rnorm(d * f * nb), d)             # d x (f nb)
    w <- Ls %*% z                                         # Ls Z_i, side by side
    w <- aperm(array(w, c(d, f, nb)), c(2L, 1L, 3L))      # (Ls Z_i)'
    w <- Lc %*% matrix(w, f)                              # Lc (Ls Z_i)' = Y_i' - mu'
    y[, , start:(start + nb - 1L)] <-
      aperm(array(w, c(f, d, nb)), c(2L, 1L, 3L)) * sqrt(sigma2) + as.vector(mu)
  }
  y
}
