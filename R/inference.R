# Standard errors and likelihood-ratio tests.
#
# The covariance of the estimates is the inverse of the observed-data
# information: minus the Hessian of the exact log-likelihood of the observed
# entries, the missing ones integrated out. Under MAR that information is not
# block-diagonal between the mean and the covariances, so every standard error
# comes from the inverse of the whole matrix.
#
# The Hessian is computed on the fit scale (each row variable at unit spread,
# see R/scaling.R), where it is well conditioned, by differences of the
# analytic score. With observed set o of an observation, r = x_o - mu_o and
# Sigma_oo = sigma2 (Sc kron Ss)_oo, the score is
#   d/dmu_o    = Sigma_oo^-1 r
#   d/dtheta   = tr(G_o dSigma_oo/dtheta) / 2,
#                G_o = Sigma_oo^-1 r r' Sigma_oo^-1 - Sigma_oo^-1.
# Summed over observations and embedded in the (d f) x (d f) positions, G
# gives every covariance derivative at once, because dSigma/dtheta is a
# Kronecker product: for Ss[i, j] it is sigma2 (Sc kron E_ij), for Sc[i, j]
# sigma2 (E_ij kron Ss), for sigma2 (Sc kron Ss).
#
# The map from the fit scale to the reported parameters is linear and
# diagonal (mu[r, c] s_r, Ss[i, j] s_i s_j / s_1^2, Sc as it is,
# sigma2 s_1^2), so the reported covariance is J V J with J its diagonal.

# Largest number of free parameters vcov() handles: the Hessian takes about
# 4 P evaluations of the score and the information is a dense P x P matrix.
max_vcov_parameters <- 400L

# ---- parameters ---------------------------------------------------------------

# Column-major positions of the lower triangle of a k x k matrix without its
# [1, 1] entry (fixed at 1 by the normalisation).
free_lower <- function(k) which(lower.tri(diag(k), diag = TRUE))[-1L]

# Estimates (normalised, Ss[1, 1] = Sc[1, 1] = 1) -> the vector of free
# parameters, in the order of vcov(): mu column-major, the lower triangles of
# Ss and of Sc column-major, sigma2.
pack_parameters <- function(p, d, f) {
  c(as.vector(p$mu), p$Ss[free_lower(d)], p$Sc[free_lower(f)], p$sigma2)
}

unpack_parameters <- function(theta, d, f) {
  k_mu <- d * f
  k_s <- d * (d + 1L) / 2L - 1L
  k_c <- f * (f + 1L) / 2L - 1L
  sym <- function(k, v) {
    S <- diag(k)
    S[free_lower(k)] <- v
    S[upper.tri(S)] <- t(S)[upper.tri(S)]
    S
  }
  list(mu = matrix(theta[seq_len(k_mu)], d, f),
       Ss = sym(d, theta[k_mu + seq_len(k_s)]),
       Sc = sym(f, theta[k_mu + k_s + seq_len(k_c)]),
       sigma2 = theta[[length(theta)]])
}

# Names of the free parameters, from the row and column labels of the fit
# (numbers where it has none): mu[r,c], Ss[i,j] and Sc[i,j] with i >= j,
# sigma2.
parameter_names <- function(fit) {
  d <- fit$d
  f <- fit$f
  rn <- rownames(fit$Ss)
  cn <- rownames(fit$Sc)
  if (is.null(rn)) rn <- as.character(seq_len(d))
  if (is.null(cn)) cn <- as.character(seq_len(f))
  lower <- function(lab, k) {
    pos <- free_lower(k) - 1L
    sprintf("[%s,%s]", lab[pos %% k + 1L], lab[pos %/% k + 1L])
  }
  c(sprintf("mu[%s,%s]", rep(rn, f), rep(cn, each = d)),
    paste0("Ss", lower(rn, d)), paste0("Sc", lower(cn, f)), "sigma2")
}

# The reported estimates as a named vector, in the order of vcov().
parameter_vector <- function(fit) {
  structure(pack_parameters(fit, fit$d, fit$f), names = parameter_names(fit))
}

# Diagonal of the map from the fit-scale parameters to the reported ones.
unit_factors <- function(s, d, f) {
  c(rep(s, f), tcrossprod(s)[free_lower(d)] / s[[1L]]^2,
    rep(1, f * (f + 1L) / 2L - 1L), s[[1L]]^2)
}

# ---- the score on the fit scale -----------------------------------------------

# The observations with an observed entry grouped by their pattern of
# observed positions: list of (o, x) with x the group's rows at o.
pattern_groups <- function(x) {
  seen <- is.finite(x)
  keep <- rowSums(seen) > 0L
  x <- x[keep, , drop = FALSE]
  seen <- seen[keep, , drop = FALSE]
  key <- apply(seen, 1L, function(v) paste(which(v), collapse = " "))
  lapply(split(seq_len(nrow(x)), key), function(i) {
    o <- which(seen[i[1L], ])
    list(o = o, x = x[i, o, drop = FALSE])
  })
}

# The inverse of Sigma_oo for each group at the covariance parameters of p,
# or NULL when some Sigma_oo is not positive definite.
group_inverses <- function(p, groups) {
  S <- p$sigma2 * kronecker(p$Sc, p$Ss)
  out <- vector("list", length(groups))
  for (g in seq_along(groups)) {
    o <- groups[[g]]$o
    U <- tryCatch(chol(S[o, o, drop = FALSE]), error = function(e) NULL)
    if (is.null(U)) return(NULL)
    out[[g]] <- chol2inv(U)
  }
  out
}

# Score of the observed-data log-likelihood at theta (fit scale). `inv`: the
# groups' inverses of Sigma_oo if already known for theta's covariances.
# NULL when a covariance of theta is not positive definite.
loglik_score <- function(theta, groups, d, f, inv = NULL) {
  p <- unpack_parameters(theta, d, f)
  if (is.null(inv)) inv <- group_inverses(p, groups)
  if (is.null(inv)) return(NULL)
  m <- as.vector(p$mu)
  k <- d * f
  g_mu <- numeric(k)
  G <- matrix(0, k, k)
  for (g in seq_along(groups)) {
    o <- groups[[g]]$o
    Si <- inv[[g]]
    Z <- sweep(groups[[g]]$x, 2L, m[o]) %*% Si
    g_mu[o] <- g_mu[o] + colSums(Z)
    G[o, o] <- G[o, o] + crossprod(Z) - nrow(Z) * Si
  }
  # G as an array [r, c, r', c']: Gs = sum over c, c' of Sc[c, c'] G_cc'
  # (d x d), Gc = sum over r, r' of Ss[r, r'] G[r, ., r', .] (f x f).
  Ga <- array(G, c(d, f, d, f))
  Gs <- matrix(matrix(aperm(Ga, c(1L, 3L, 2L, 4L)), d * d) %*% as.vector(p$Sc), d)
  Gc <- matrix(matrix(aperm(Ga, c(2L, 4L, 1L, 3L)), f * f) %*% as.vector(p$Ss), f)
  # An off-diagonal parameter enters Sigma twice (at [i, j] and [j, i]).
  dS <- function(M) {
    M <- p$sigma2 * M
    diag(M) <- diag(M) / 2
    M
  }
  c(g_mu, dS(Gs)[free_lower(d)], dS(Gc)[free_lower(f)],
    sum(G * kronecker(p$Sc, p$Ss)) / 2)
}

# Hessian of the log-likelihood at theta by central differences of the
# score. The score is quadratic in mu, so one difference is exact there (and
# reuses the inverses); for the covariance parameters two steps h and h/2 are
# combined by Richardson extrapolation, error O(h^4). A step that leaves the
# positive definite cone is shrunk.
loglik_hessian <- function(theta, groups, d, f) {
  P <- length(theta)
  inv <- group_inverses(unpack_parameters(theta, d, f), groups)
  H <- matrix(0, P, P)
  at <- function(j, h, reuse = NULL) {
    e <- numeric(P)
    e[j] <- h
    up <- loglik_score(theta + e, groups, d, f, reuse)
    down <- loglik_score(theta - e, groups, d, f, reuse)
    if (is.null(up) || is.null(down)) NULL else (up - down) / (2 * h)
  }
  for (j in seq_len(d * f)) H[, j] <- at(j, 1, inv)
  for (j in seq.int(d * f + 1L, P)) {
    h <- 1e-3 * max(abs(theta[[j]]), 1)
    repeat {
      big <- at(j, h)
      small <- if (!is.null(big)) at(j, h / 2)
      if (!is.null(small)) break
      h <- h / 8
      if (h < 1e-9 * max(abs(theta[[j]]), 1)) return(NULL)
    }
    H[, j] <- (4 * small - big) / 3
  }
  (H + t(H)) / 2
}

# The covariance of the estimates of a fit in the reported units, or the
# reason there is none: list(vcov, score, problem). `problem` is NULL when
# `vcov` is there.
observed_vcov <- function(fit) {
  d <- fit$d
  f <- fit$f
  if (!is.null(fit$structure) && (any(fit$structure != "unstructured") || fit$ridge > 0)) {
    return(list(problem = "the observed information is not yet computed for fits with a covariance structure or a ridge prior"))
  }
  P <- n_parameters(d, f)
  if (P > max_vcov_parameters) {
    return(list(problem = sprintf(paste(
      "the observed information is computed for at most %d free parameters;",
      "this fit of %d x %d matrices has %d"), max_vcov_parameters, d, f, P)))
  }
  pr <- fit_problem(fit)
  groups <- pattern_groups(pr$x)
  theta <- pack_parameters(pr$p, d, f)
  H <- loglik_hessian(theta, groups, d, f)
  info_chol <- if (!is.null(H)) tryCatch(chol(-H), error = function(e) NULL)
  if (is.null(info_chol)) {
    return(list(problem = paste(
      "the observed information is not positive definite at the estimates:",
      "they are not at a strict maximum of the likelihood (the fit has not",
      "converged, or the sample does not determine the model)")))
  }
  V <- chol2inv(info_chol)
  J <- unit_factors(fit$scale, d, f)
  V <- V * tcrossprod(J)
  nm <- parameter_names(fit)
  dimnames(V) <- list(nm, nm)
  score <- loglik_score(theta, groups, d, f)
  # The Newton step to the maximum, in standard errors of each parameter:
  # how far the estimates are from the maximum the information belongs to.
  step <- abs(V %*% (score / J)) / sqrt(diag(V))
  list(vcov = V, off_max = max(step))
}

# Warn when the information is taken away from the maximum of the likelihood.
warn_off_maximum <- function(fit, res) {
  if (!fit$converged || res$off_max > 0.01) {
    warning(sprintf(paste(
      "the estimates are not at the maximum of the likelihood (EM %s; the",
      "maximum lies %.2g standard errors away): the standard errors are those",
      "of the information at the estimates; refit with a smaller `tol` or a",
      "larger `max_iter`"),
      if (fit$converged) "converged" else "did not converge", res$off_max),
      call. = FALSE)
  }
}

# The standard errors of the mean for summary(): list(se = d x f matrix or
# NULL, note = why there are none, or a caution about them, or NULL).
mean_std_errors <- function(fit, wanted) {
  if (!wanted) return(list())
  if (is.null(fit$completed)) {
    return(list(note = "the data stayed on the cluster"))
  }
  res <- observed_vcov(fit)
  if (!is.null(res$problem)) return(list(note = res$problem))
  k <- fit$d * fit$f
  se <- matrix(sqrt(diag(res$vcov)[seq_len(k)]), fit$d, fit$f,
               dimnames = dimnames(fit$mu))
  note <- if (!fit$converged || res$off_max > 0.01) {
    sprintf(paste(
      "the estimates are not at the maximum of the likelihood (%.2g standard",
      "errors away), so neither are these standard errors"), res$off_max)
  }
  list(se = se, note = note)
}

#' Covariance of the estimates and confidence intervals of a tavo fit
#'
#' `vcov()` returns the estimated covariance of the estimates of all free
#' parameters: the inverse of the observed-data information, that is of minus
#' the Hessian of the exact log-likelihood of the observed entries (the
#' missing entries integrated out; see [logLik.tavo()]). Under missingness at
#' random this is the appropriate information; the expected information, or
#' that of the completed data, is not (Kenward and Molenberghs, 1998). Nor is
#' it block-diagonal between the mean and the covariances when entries are
#' missing, so the standard errors of the mean come from the inverse of the
#' whole matrix. `confint()` gives Wald intervals from it.
#'
#' The free parameters under the normalisation `Ss[1, 1] = Sc[1, 1] = 1` are
#' the d f entries of `mu`, the entries `Ss[i, j]` and `Sc[i, j]` with
#' `i >= j` except `[1, 1]`, and `sigma2`: d f + d (d + 1) / 2 +
#' f (f + 1) / 2 - 1 of them, as counted by [logLik.tavo()]. They are named
#' `mu[r,c]`, `Ss[i,j]`, `Sc[i,j]` and `sigma2`, with the fit's row and column
#' labels where it has them (e.g. `mu[Ozone,Tue]`, `Ss[Wind,Ozone]`) and
#' numbers otherwise. A row variable fitted with a `transform` has its
#' parameters on the transformed scale, as in [coef()].
#'
#' @section Computation: The Hessian is computed on the fit's rescaled
#'   problem (each row variable at unit spread; see [tavo()], Units), where it
#'   is well conditioned, by central differences of the analytic score of the
#'   exact log-likelihood: exact for the mean, whose score is linear in it, and
#'   Richardson-extrapolated from two steps (relative 1e-3 and 5e-4) for the
#'   covariance parameters. It is then carried to the reported units, an exact
#'   linear map. The cost is about 4 P evaluations of the score, each a
#'   Cholesky factorisation of the covariance of the observed entries of every
#'   observation (shared by observations with the same missing entries), so
#'   the computation is refused beyond P = 400 free parameters.
#'
#'   A warning says when the estimates are not at the maximum of the
#'   likelihood (the fit did not converge, or the Newton step to the maximum
#'   exceeds 0.01 standard errors); an error says when the information is not
#'   positive definite.
#'
#' @references Kenward M. G., Molenberghs G. (1998). Likelihood based
#'   frequentist inference when data are missing at random. *Statistical
#'   Science* 13, 236-247.
#'
#' @param object A fit returned by [tavo()] from data held in this session.
#' @param parm Parameters for `confint()`: names as in `vcov()` or indices;
#'   all by default.
#' @param level Confidence level, in (0, 1).
#' @param ... Unused.
#' @return `vcov()`: a symmetric P x P matrix whose dimnames are the
#'   parameter names. `confint()`: a matrix with one row per parameter and
#'   columns giving the lower and upper limits, labelled as in
#'   [stats::confint()] (e.g. `2.5 %` and `97.5 %`).
#' @seealso [summary.tavo()], which shows the standard errors of the mean;
#'   [anova.tavo()] and [tavo_separability()] for likelihood-ratio tests;
#'   [tidy.tavo()].
#' @examples
#' fit <- tavo(airweeks)
#' se <- sqrt(diag(vcov(fit)))
#' se[c("mu[Ozone,Tue]", "Ss[Wind,Ozone]", "sigma2")]
#' confint(fit, c("mu[Ozone,Tue]", "mu[Ozone,Wed]"))
#' @importFrom stats vcov
#' @export
vcov.tavo <- function(object, ...) {
  call <- sys.call()
  check_fit(object, call, arg = "object")
  res <- observed_vcov(object)
  if (!is.null(res$problem)) abort_arg(call, "no covariance of the estimates: ", res$problem)
  warn_off_maximum(object, res)
  res$vcov
}

#' @rdname vcov.tavo
#' @importFrom stats confint
#' @export
confint.tavo <- function(object, parm, level = 0.95, ...) {
  call <- sys.call()
  check_fit(object, call, arg = "object")
  est <- parameter_vector(object)
  parm <- check_parm(parm, names(est), missing(parm), call)
  level <- check_level(level, "level", call)
  se <- sqrt(diag(vcov(object)))[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  out <- cbind(est[parm] - z * se, est[parm] + z * se)
  dimnames(out) <- list(parm, percent_labels(c(a, 1 - a)))
  out
}

# "2.5 %", "97.5 %" as stats::confint() labels its columns.
percent_labels <- function(p) {
  paste(format(100 * p, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# ---- likelihood-ratio tests ---------------------------------------------------

#' Likelihood-ratio tests and information criteria for tavo fits
#'
#' `anova()` compares fits of the same data. With `test = TRUE` the fits must
#' be nested: it orders them by their number of free parameters and tests
#' each against the next by the likelihood ratio, whose statistic
#' 2 (logLik1 - logLik0) is referred to the chi-squared distribution with the
#' difference of the parameter counts as degrees of freedom. With
#' `test = FALSE` it tabulates the log-likelihoods and information criteria of
#' any fits of the same data, in the order given (useful for fits that are not
#' nested, such as the same model with and without a `transform`).
#'
#' Fits are of the same data when they have the same number of observations,
#' of entries per observation (d f, in the same column-major order), the same
#' missing entries and identical observed values. A model nests another when
#' it is the same Kronecker model with more free parameters, or when it is
#' unstructured: a fit of the vectorised observations as d f rows and one
#' column (or one row and d f columns), whose covariance is any
#' (d f) x (d f) matrix (see [tavo_separability()]). The fits in a test must
#' transform the same entries the same way.
#'
#' The chi-squared reference is asymptotic; with few observations relative to
#' the number of parameters the test rejects too often. A negative statistic
#' means the larger fit did not reach its maximum.
#'
#' @param object,... Fits returned by [tavo()] from data held in this session.
#' @param test `TRUE` for likelihood-ratio tests between nested fits, `FALSE`
#'   for the table of information criteria only.
#' @return A data frame of class `"anova"` with one row per fit, named by the
#'   arguments, and columns `Df` (free parameters), `logLik`, `AIC`, `BIC`, and
#'   with `test = TRUE` also `Chisq`, `Chi Df` and `Pr(>Chisq)` (for each fit
#'   against the one above it). Its heading lists the calls of the fits.
#' @seealso [tavo_separability()], [logLik.tavo()].
#' @examples
#' y <- rtavo(60, matrix(0, 2, 3), Ss = matrix(c(1, 0.5, 0.5, 2), 2),
#'            Sc = 0.6^abs(outer(1:3, 1:3, "-")))
#' y[sample(length(y), 30)] <- NA
#' kron <- tavo(y)
#' rows <- t(matrix(y, 6))          # the same data as 60 vectors of 6
#' unstructured <- tavo(rows, d = 6, f = 1)
#' anova(kron, unstructured)
#'
#' # Not nested: Ozone on its own scale or on the log scale
#' plain <- tavo(airweeks)
#' logged <- tavo(airweeks, transform = c(Ozone = "log"))
#' anova(plain, logged, test = FALSE)
#' @importFrom stats anova
#' @export
anova.tavo <- function(object, ..., test = TRUE) {
  call <- sys.call()
  fits <- list(object, ...)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 60L), collapse = " "),
                   character(1))
  test <- check_flag(test, "test", call)
  rows <- check_same_data(fits, labels, call)
  ll <- lapply(fits, logLik)
  df <- vapply(ll, function(l) as.integer(attr(l, "df")), integer(1))
  if (test) {
    ord <- order(df)
    fits <- fits[ord]
    labels <- labels[ord]
    ll <- ll[ord]
    df <- df[ord]
    check_nested(fits, labels, df, call)
  }
  llv <- vapply(ll, as.numeric, numeric(1))
  nobs <- vapply(fits, nobs, numeric(1))
  tab <- data.frame(Df = df, logLik = llv, AIC = -2 * llv + 2 * df,
                    BIC = -2 * llv + log(nobs) * df, check.names = FALSE)
  if (test) {
    chisq <- c(NA, 2 * diff(llv))
    chi_df <- c(NA, diff(df))
    tab$Chisq <- chisq
    tab$`Chi Df` <- chi_df
    tab$`Pr(>Chisq)` <- stats::pchisq(chisq, chi_df, lower.tail = FALSE)
  }
  rownames(tab) <- labels
  calls <- vapply(fits, function(x) paste(deparse(x$call, width.cutoff = 500L), collapse = " "),
                  character(1))
  structure(tab, class = c("anova", "data.frame"), heading = c(
    if (test) "Likelihood-ratio tests of nested tavo fits\n"
    else "Information criteria of tavo fits of the same data\n",
    paste0("Models:\n", paste0(labels, ": ", calls, collapse = "\n"), "\n")))
}

#' Likelihood-ratio test of the separability of the covariance
#'
#' Tests the Kronecker (separable) covariance `sigma2 * kronecker(Sc, Ss)` of
#' a fit against an unstructured covariance of the vectorised observations:
#' the same data are fitted as n vectors of d f entries (`tavo(rows, d = d * f,
#' f = 1)`, with the missing entries as in the fit), and twice the difference
#' of the log-likelihoods is referred to the chi-squared distribution with
#' (d f)(d f + 1)/2 - (d (d + 1)/2 + f (f + 1)/2 - 1) degrees of freedom, the
#' difference in covariance parameters (the mean is free in both models; Lu
#' and Zimmerman, 2005).
#'
#' The unstructured fit needs at least d f + 1 observations with an observed
#' entry, and many more for the chi-squared approximation, which otherwise
#' rejects too often (Lu and Zimmerman, 2005, give a small-sample
#' correction for complete data). The unstructured fit starts from the
#' separable estimates.
#'
#' @references Lu N., Zimmerman D. L. (2005). The likelihood ratio test for a
#'   separable covariance matrix. *Statistics and Probability Letters* 73,
#'   449-457.
#'
#' @param fit A fit returned by [tavo()] from data held in this session, with
#'   d > 1 and f > 1.
#' @param ... Passed to [tavo()] for the unstructured fit (e.g. `max_iter`,
#'   `tol`).
#' @return An object of class `"htest"`: `statistic` (the likelihood-ratio
#'   statistic), `parameter` (its degrees of freedom), `p.value`, `method`,
#'   `data.name`, and `fits`, a list of the `separable` fit and the
#'   `unstructured` one (which [anova.tavo()] also compares).
#' @seealso [anova.tavo()].
#' @examples
#' y <- rtavo(80, matrix(0, 2, 3), Ss = matrix(c(1, 0.5, 0.5, 2), 2),
#'            Sc = 0.6^abs(outer(1:3, 1:3, "-")))
#' y[sample(length(y), 40)] <- NA
#' sep <- tavo_separability(tavo(y))
#' sep
#' sep$fits$unstructured$Ss    # the unstructured 6 x 6 covariance, Ss[1, 1] = 1
#' @export
tavo_separability <- function(fit, ...) {
  call <- sys.call()
  check_fit(fit, call)
  d <- fit$d
  f <- fit$f
  k <- d * f
  if (d == 1L || f == 1L) {
    abort_arg(call, sprintf(paste(
      "`fit` is of %d x %d matrices, whose covariance is already unstructured:",
      "separability needs d > 1 and f > 1"), d, f))
  }
  if (nobs(fit) - 1L < k) {
    abort_arg(call, sprintf(paste(
      "`fit` has %d observations with an observed entry; the unstructured",
      "fit of %d x %d matrices (%d entries) needs at least %d"),
      nobs(fit), d, f, k, k + 1L))
  }
  rn <- rownames(fit$Ss)
  cn <- rownames(fit$Sc)
  labels <- if (!is.null(rn) || !is.null(cn)) {
    if (is.null(rn)) rn <- seq_len(d)
    if (is.null(cn)) cn <- seq_len(f)
    list(paste(rep(rn, f), rep(cn, each = d), sep = ":"), NULL)
  }
  transform <- if (!is.null(fit$transform)) rep(fit$transform, f)
  un <- tavo(fit_rows(fit), d = k, f = 1L, mu = matrix(fit$mu, k, 1L),
             Ss = kronecker(fit$Sc, fit$Ss), Sc = matrix(1), sigma2 = fit$sigma2,
             dimnames = labels, transform = transform, ...)
  un$call <- call("tavo", quote(rows), d = k, f = 1L)
  stat <- 2 * (as.numeric(logLik(un)) - as.numeric(logLik(fit)))
  df <- k * (k + 1) / 2 - (d * (d + 1) / 2 + f * (f + 1) / 2 - 1)
  structure(list(
    statistic = c(Chisq = stat), parameter = c(df = df),
    p.value = stats::pchisq(stat, df, lower.tail = FALSE),
    method = sprintf(paste(
      "Likelihood-ratio test of a separable (Kronecker) covariance of %d x %d",
      "matrices against an unstructured %d x %d covariance"), d, f, k, k),
    data.name = paste(deparse(substitute(fit)), collapse = " "),
    fits = list(separable = fit, unstructured = un)), class = "htest")
}

# ---- argument checks of the functions above -----------------------------------

check_level <- function(level, arg, call) {
  if (!is_real(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1) {
    abort_arg(call, sprintf("`%s` must be a single number in (0, 1), not %s",
                            arg, describe(level)))
  }
  as.double(level)
}

# parm: parameter names, or indices into `names`; all when not given.
check_parm <- function(parm, names, all, call) {
  if (all) return(names)
  ok <- if (is.character(parm)) {
    !anyNA(parm) && all(parm %in% names)
  } else {
    is_real(parm) && !anyNA(parm) && all(parm == round(parm)) &&
      all(parm >= 1 & parm <= length(names))
  }
  if (!length(parm) || !ok) {
    bad <- if (is.character(parm)) setdiff(parm, names)[1L]
    abort_arg(call, sprintf(paste(
      "`parm` must be parameter names as in vcov() (e.g. %s) or indices 1..%d%s,",
      "not %s"), names[[1L]], length(names),
      if (!is.null(bad) && !is.na(bad)) sprintf("; `%s` is not one", bad) else "",
      describe(parm)))
  }
  if (is.character(parm)) parm else names[parm]
}

# The fits of anova(): tavo fits with their data, all of the same data.
# Returns the rows of the first.
check_same_data <- function(fits, labels, call) {
  for (i in seq_along(fits)) check_fit(fits[[i]], call, arg = labels[[i]])
  if (length(fits) < 2L) {
    abort_arg(call, "anova() compares two or more fits of the same data; got one (`",
              labels[[1L]], "`)")
  }
  x0 <- unname(fit_rows(fits[[1L]]))
  for (i in seq_along(fits)[-1L]) {
    x <- unname(fit_rows(fits[[i]]))
    a <- labels[[1L]]
    b <- labels[[i]]
    what <- if (nrow(x) != nrow(x0)) {
      sprintf("`%s` has %d observations and `%s` %d", b, nrow(x), a, nrow(x0))
    } else if (ncol(x) != ncol(x0)) {
      sprintf("`%s` has %d entries per observation and `%s` %d", b, ncol(x), a, ncol(x0))
    } else if (!identical(is.na(x), is.na(x0))) {
      sprintf("`%s` and `%s` have different missing entries", b, a)
    } else if (!identical(x[!is.na(x)], x0[!is.na(x0)])) {
      sprintf("`%s` and `%s` have different observed values", b, a)
    }
    if (!is.null(what)) {
      abort_arg(call, "the fits must be of the same data, but ", what)
    }
  }
  x0
}

# Each fit (ordered by df) must nest the one before it: more free parameters,
# the same Kronecker shape or an unstructured covariance, and the same
# transform of each entry.
check_nested <- function(fits, labels, df, call) {
  entry_transform <- function(fit) {
    if (is.null(fit$transform)) rep("none", fit$d * fit$f) else rep(fit$transform, fit$f)
  }
  for (i in seq_along(fits)[-1L]) {
    a <- fits[[i - 1L]]
    b <- fits[[i]]
    pair <- sprintf("`%s` (%d x %d, %d parameters) and `%s` (%d x %d, %d parameters)",
                    labels[[i - 1L]], a$d, a$f, df[[i - 1L]],
                    labels[[i]], b$d, b$f, df[[i]])
    if (df[[i]] == df[[i - 1L]]) {
      abort_arg(call, "the fits must be nested, but ", pair,
                " have as many free parameters; use `test = FALSE` to compare them by AIC and BIC")
    }
    if (!(a$d == b$d && a$f == b$f) && b$d != 1L && b$f != 1L) {
      abort_arg(call, "the fits must be nested, but ", pair,
                " are different Kronecker models; use `test = FALSE` to compare them by AIC and BIC")
    }
    if (!identical(entry_transform(a), entry_transform(b))) {
      abort_arg(call, "the fits must be nested, but ", pair,
                " transform the entries differently; use `test = FALSE` to compare them by AIC and BIC")
    }
  }
}
