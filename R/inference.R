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
# analytic score. With observed set o of observation i, its mean
# M_i = sum_j x_ij B_j (x_i the row of the model matrix; one B = mu for
# mean = ~ 1), r = x_o - M_i,o and Sigma_oo = sigma2 (Sc kron Ss)_oo, the
# score is
#   d/dB_j,o   = x_ij Sigma_oo^-1 r
#   d/dtheta   = tr(G_o dSigma_oo/dtheta) / 2,
#                G_o = Sigma_oo^-1 r r' Sigma_oo^-1 - Sigma_oo^-1.
# Observations with the same observed set share Sigma_oo^-1 whatever their
# covariates, so the groups of a pattern carry their rows of the model
# matrix beside their data.
# Summed over observations and embedded in the (d f) x (d f) positions, G
# gives every covariance derivative at once, because dSigma/dtheta is a
# Kronecker product: for Ss[i, j] it is sigma2 (Sc kron E_ij), for Sc[i, j]
# sigma2 (E_ij kron Ss), for sigma2 (Sc kron Ss).
#
# A factor restricted to a family (diagonal, identity, cs, ar1, toeplitz)
# is a smooth function of its own few parameters (R/families.R), so their
# score is J' times the score in the factor's free entries, J the
# derivative of those entries in the family's parameters (for ar1,
# d rho^k / d rho = k rho^(k - 1)); the
# Hessian is taken by differences of that score, in the family's
# parameters. A ridge fit adds the prior's log-density, whose score is in
# closed form too: its curvature is that of the log-posterior.
#
# The map from the fit scale to the reported parameters is linear and
# diagonal (mu[r, c] s_r and B_j[r, c] s_r, Ss[i, j] s_i s_j / s_1^2, Sc and
# rho as they are, sigma2 s_1^2), so the reported covariance is J V J with J
# its diagonal.

# Largest number of free parameters vcov() handles: the Hessian takes about
# 4 P evaluations of the score and the information is a dense P x P matrix.
max_vcov_parameters <- 400L

# ---- parameters ---------------------------------------------------------------

# The free parameters of a model with k model-matrix columns: the mean
# (d f k: B_1 column-major, then B_2, ...; mu for k = 1), those of Ss and of
# Sc in their families, sigma2.
parameter_model <- function(d, f, structure = NULL, k = 1L) {
  if (is.null(structure)) structure <- c(Ss = "unstructured", Sc = "unstructured")
  fs <- factor_family(structure[["Ss"]], d)
  fc <- factor_family(structure[["Sc"]], f)
  m <- d * f * k
  list(d = d, f = f, k = k, Ss = fs, Sc = fc,
       at = list(mu = seq_len(m), Ss = m + seq_len(fs$k),
                 Sc = m + fs$k + seq_len(fc$k), sigma2 = m + fs$k + fc$k + 1L))
}

# ---- the mean model ---------------------------------------------------------------

# How many coefficient matrices the mean has.
mean_columns <- function(fit) {
  X <- fit_design(fit)
  if (is.null(X)) 1L else ncol(X)
}

# The estimates with the mean as its d x (f k) coefficient matrices side by
# side (mu itself for mean = ~ 1), in the reported units.
fit_estimates <- function(fit) {
  p <- fit[c("mu", "Ss", "Sc", "sigma2")]
  if (!is.null(fit_design(fit))) p$mu <- matrix(fit$coefficients, fit$d)
  p
}

# Estimates (normalised, Ss[1, 1] = Sc[1, 1] = 1, in the model's families)
# -> the vector of free parameters in the order of vcov(), and back.
pack_parameters <- function(p, d, f, structure = NULL,
                            model = parameter_model(d, f, structure)) {
  c(as.vector(p$mu), model$Ss$values(p$Ss), model$Sc$values(p$Sc), p$sigma2)
}

unpack_parameters <- function(theta, d, f, structure = NULL,
                              model = parameter_model(d, f, structure)) {
  at <- model$at
  list(mu = matrix(theta[at$mu], d, f * model$k), Ss = model$Ss$matrix(theta[at$Ss]),
       Sc = model$Sc$matrix(theta[at$Sc]), sigma2 = theta[[at$sigma2]])
}

# Names of the free parameters, from the row and column labels of the fit
# (numbers where it has none): mu[r,c], or B[r,c,term] with the model
# matrix's column names; Ss[i,j] and Sc[i,j] (i >= j) of an unstructured
# factor, Ss[i,i] of a diagonal one, Ss:rho of cs and ar1; sigma2.
parameter_names <- function(fit) {
  d <- fit$d
  f <- fit$f
  m <- parameter_model(d, f, fit$structure)
  X <- fit_design(fit)
  rn <- rownames(fit$Ss)
  cn <- rownames(fit$Sc)
  if (is.null(rn)) rn <- as.character(seq_len(d))
  if (is.null(cn)) cn <- as.character(seq_len(f))
  # (paste0() would turn no labels into the bare prefix)
  prefixed <- function(name, lab) if (length(lab)) paste0(name, lab) else character()
  mean <- if (is.null(X)) {
    sprintf("mu[%s,%s]", rep(rn, f), rep(cn, each = d))
  } else {
    sprintf("B[%s,%s,%s]", rep(rn, f * ncol(X)), rep(rep(cn, each = d), ncol(X)),
            rep(colnames(X), each = d * f))
  }
  c(mean, prefixed("Ss", m$Ss$labels(rn)), prefixed("Sc", m$Sc$labels(cn)), "sigma2")
}

# The reported estimates as a named vector, in the order of vcov().
parameter_vector <- function(fit) {
  structure(pack_parameters(fit_estimates(fit), fit$d, fit$f, fit$structure),
            names = parameter_names(fit))
}

# Diagonal of the map from the fit-scale parameters to the reported ones.
unit_factors <- function(s, model) {
  c(rep(s, model$f * model$k), model$Ss$units(s), model$Sc$units(rep(1, model$f)), s[[1L]]^2)
}

# ---- the score on the fit scale -----------------------------------------------

# The observations with an observed entry grouped by their pattern of
# observed positions: list of (o, x, X) with x the group's rows at o and X
# their rows of the model matrix `design` (NULL without one).
pattern_groups <- function(x, design = NULL) {
  seen <- is.finite(x)
  keep <- rowSums(seen) > 0L
  x <- x[keep, , drop = FALSE]
  seen <- seen[keep, , drop = FALSE]
  if (!is.null(design)) design <- unname(design[keep, , drop = FALSE])
  key <- apply(seen, 1L, function(v) paste(which(v), collapse = " "))
  lapply(split(seq_len(nrow(x)), key), function(i) {
    o <- which(seen[i[1L], ])
    list(o = o, x = x[i, o, drop = FALSE],
         X = if (!is.null(design)) design[i, , drop = FALSE])
  })
}

# The inverse of Sigma_oo for each group at the covariance parameters of p,
# or NULL when Ss, Sc or some Sigma_oo is not positive definite (a
# difference step must not leave the model, even where no observation sees
# the whole covariance).
group_inverses <- function(p, groups) {
  pd <- function(S) !is.null(tryCatch(chol(S), error = function(e) NULL))
  if (!(p$sigma2 > 0) || !pd(p$Ss) || !pd(p$Sc)) return(NULL)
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

# A symmetric matrix M of derivatives with respect to the entries of a
# covariance factor (dl = tr(M dS)) -> those with respect to its free lower
# triangle: an off-diagonal parameter enters the factor twice, at [i, j] and
# [j, i].
lower_score <- function(M) {
  M <- 2 * M
  diag(M) <- diag(M) / 2
  M[free_lower(nrow(M))]
}

# Score of the observed-data log-likelihood at theta (fit scale), plus that
# of the ridge prior's log-density when `prior` (list(k, rows, cols)) is
# given: in the free parameters of `model`, by the chain rule from those of
# the unstructured factors. `inv`: the groups' inverses of Sigma_oo if
# already known for theta's covariances. NULL when a covariance of theta is
# not positive definite.
loglik_score <- function(theta, groups, model, inv = NULL, prior = NULL) {
  d <- model$d
  f <- model$f
  p <- unpack_parameters(theta, d, f, model = model)
  if (is.null(inv)) inv <- group_inverses(p, groups)
  if (is.null(inv)) return(NULL)
  k <- d * f
  B <- matrix(p$mu, k)                 # position x model-matrix column
  g_mu <- matrix(0, k, model$k)
  G <- matrix(0, k, k)
  for (g in seq_along(groups)) {
    o <- groups[[g]]$o
    Si <- inv[[g]]
    X <- groups[[g]]$X
    if (is.null(X)) {
      Z <- (groups[[g]]$x - rep(B[o, 1L], each = nrow(groups[[g]]$x))) %*% Si
      g_mu[o, ] <- g_mu[o, ] + colSums(Z)
    } else {
      Z <- (groups[[g]]$x - tcrossprod(X, B[o, , drop = FALSE])) %*% Si
      g_mu[o, ] <- g_mu[o, ] + crossprod(Z, X)
    }
    G[o, o] <- G[o, o] + crossprod(Z) - nrow(Z) * Si
  }
  # G as an array [r, c, r', c']: Gs = sum over c, c' of Sc[c, c'] G_cc'
  # (d x d), Gc = sum over r, r' of Ss[r, r'] G[r, ., r', .] (f x f); the
  # log-likelihood changes by tr(sigma2 Gs dSs) / 2 and tr(sigma2 Gc dSc) / 2.
  Ga <- array(G, c(d, f, d, f))
  Gs <- matrix(matrix(aperm(Ga, c(1L, 3L, 2L, 4L)), d * d) %*% as.vector(p$Sc), d)
  Gc <- matrix(matrix(aperm(Ga, c(2L, 4L, 1L, 3L)), f * f) %*% as.vector(p$Ss), f)
  Ms <- p$sigma2 * Gs / 2
  Mc <- p$sigma2 * Gc / 2
  g_sigma2 <- sum(G * kronecker(p$Sc, p$Ss)) / 2
  if (!is.null(prior)) {
    # The prior's log-density
    #   -(k/2) (d f log sigma2 + d log|Sc| + f log|Ss| + ts tc / sigma2),
    # ts = tr(Ss^-1 Ds), tc = tr(Sc^-1 Dc), with d log|S| = tr(S^-1 dS) and
    # d tr(S^-1 D) = -tr(S^-1 D S^-1 dS).
    As <- solve(p$Ss)
    Ac <- solve(p$Sc)
    ts <- sum(diag(As) * prior$rows)
    tc <- sum(diag(Ac) * prior$cols)
    h <- prior$k / 2
    Ms <- Ms - h * (f * As - tc / p$sigma2 * As %*% (prior$rows * As))
    Mc <- Mc - h * (d * Ac - ts / p$sigma2 * Ac %*% (prior$cols * Ac))
    g_sigma2 <- g_sigma2 - h * (d * f / p$sigma2 - ts * tc / p$sigma2^2)
  }
  at <- model$at
  c(g_mu,
    crossprod(model$Ss$jacobian(theta[at$Ss]), lower_score(Ms)),
    crossprod(model$Sc$jacobian(theta[at$Sc]), lower_score(Mc)),
    g_sigma2)
}

# Hessian of the log-likelihood (plus the log-prior) at theta by central
# differences of the score. The log-likelihood is quadratic in the mean's
# coefficients (and the covariance score quadratic in them), so one
# difference is exact there (and reuses the inverses); for the covariance
# parameters two steps h and h/2 are combined by Richardson extrapolation,
# error O(h^4). A step that leaves the positive definite cone is shrunk.
loglik_hessian <- function(theta, groups, model, prior = NULL) {
  P <- length(theta)
  inv <- group_inverses(unpack_parameters(theta, model$d, model$f, model = model), groups)
  H <- matrix(0, P, P)
  at <- function(j, h, reuse = NULL) {
    e <- numeric(P)
    e[j] <- h
    up <- loglik_score(theta + e, groups, model, reuse, prior)
    down <- loglik_score(theta - e, groups, model, reuse, prior)
    if (is.null(up) || is.null(down)) NULL else (up - down) / (2 * h)
  }
  for (j in model$at$mu) H[, j] <- at(j, 1, inv)
  for (j in seq.int(length(model$at$mu) + 1L, P)) {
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

# The ridge prior of a fit as loglik_score() takes it, NULL for none.
fit_prior <- function(fit) {
  if (!is.null(fit$ridge) && fit$ridge > 0) c(list(k = fit$ridge), fit$prior)
}

# The covariance of the estimates of a fit in the reported units, or the
# reason there is none: list(vcov, off_max) or list(problem). For a ridge
# fit the curvature is that of the log-posterior.
observed_vcov <- function(fit) {
  d <- fit$d
  f <- fit$f
  X <- fit_design(fit)
  k <- mean_columns(fit)
  P <- n_parameters(d, f, fit$structure, k)
  if (P > max_vcov_parameters) {
    return(list(problem = sprintf(paste(
      "the observed information is computed for at most %d free parameters;",
      "this fit of %d x %d matrices%s has %d"), max_vcov_parameters, d, f,
      if (k > 1L) sprintf(" with %d coefficient matrices in its mean", k) else "", P)))
  }
  model <- parameter_model(d, f, fit$structure, k)
  prior <- fit_prior(fit)
  pr <- fit_problem(fit)
  groups <- pattern_groups(pr$x, X)
  theta <- pack_parameters(pr$p, d, f, model = model)
  H <- loglik_hessian(theta, groups, model, prior)
  info_chol <- if (!is.null(H)) tryCatch(chol(-H), error = function(e) NULL)
  if (is.null(info_chol)) {
    return(list(problem = sprintf(paste(
      "the %s is not positive definite at the estimates: they are not at a",
      "strict maximum of the %s (the fit has not converged, or the sample does",
      "not determine the model)"),
      if (is.null(prior)) "observed information" else "curvature of the log-posterior",
      maximised(fit))))
  }
  V <- chol2inv(info_chol)
  J <- unit_factors(fit$scale, model)
  V <- V * tcrossprod(J)
  nm <- parameter_names(fit)
  dimnames(V) <- list(nm, nm)
  score <- loglik_score(theta, groups, model, prior = prior)
  # The Newton step to the maximum, in standard errors of each parameter:
  # how far the estimates are from the maximum the information belongs to.
  step <- abs(V %*% (score / J)) / sqrt(diag(V))
  list(vcov = V, off_max = max(step))
}

# What the estimates of a fit maximise, for messages.
maximised <- function(fit) {
  if (is.null(fit_prior(fit))) "likelihood" else "posterior density"
}

# Warn when the information is taken away from the maximum.
warn_off_maximum <- function(fit, res) {
  if (!fit$converged || res$off_max > 0.01) {
    warning(sprintf(paste(
      "the estimates are not at the maximum of the %s (EM %s; the",
      "maximum lies %.2g standard errors away): the standard errors are those",
      "of the information at the estimates; refit with a smaller `tol` or a",
      "larger `max_iter`"), maximised(fit),
      if (fit$converged) "converged" else "did not converge", res$off_max),
      call. = FALSE)
  }
}

# The standard errors of the mean for summary(): list(se = d x f matrix,
# d x f x k array of those of the coefficients for a fit with covariates,
# or NULL; note = why there are none, or a caution about them, or NULL).
mean_std_errors <- function(fit, wanted) {
  if (!wanted) return(list())
  if (is.null(fit$completed)) {
    return(list(note = "the data stayed on the cluster"))
  }
  res <- observed_vcov(fit)
  if (!is.null(res$problem)) return(list(note = res$problem))
  se <- sqrt(diag(res$vcov)[seq_len(fit$d * fit$f * mean_columns(fit))])
  se <- if (is.null(fit_design(fit))) {
    matrix(se, fit$d, fit$f, dimnames = dimnames(fit$mu))
  } else {
    array(se, dim(fit$coefficients), dimnames = dimnames(fit$coefficients))
  }
  note <- if (!fit$converged || res$off_max > 0.01) {
    sprintf(paste(
      "the estimates are not at the maximum of the %s (%.2g standard",
      "errors away), so neither are these standard errors"), maximised(fit), res$off_max)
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
#' The estimates are maximum-likelihood estimates (the covariances with
#' divisor n, not the REML divisor n - rank(X) of a fit with covariates),
#' and the information is that of the likelihood itself, not of a
#' restricted one.
#'
#' The free parameters under the normalisation `Ss[1, 1] = Sc[1, 1] = 1` are
#' the d f entries of `mu` (for a fit with covariates, `mean` in [tavo()],
#' the d f k entries of its k coefficient matrices), then those of `Ss` and
#' of `Sc` in their families (`structure` in [tavo()]), then `sigma2`, as
#' many as [logLik.tavo()] counts. They are named with the fit's row and
#' column labels where it has them and numbers otherwise:
#' * `mu[r,c]`: the mean of entry `[r, c]` (e.g. `mu[Ozone,Tue]`);
#' * `B[r,c,term]` instead for a fit with covariates: entry `[r, c]` of the
#'   coefficient matrix of the model matrix's column `term` (e.g.
#'   `B[Ozone,Tue,(Intercept)]`, `B[Ozone,Tue,groupb]`), in the order of
#'   `coef(fit)`: the first coefficient matrix column-major, then the second,
#'   and so on;
#' * `Ss[i,j]` with `i >= j` except `[1, 1]` for an unstructured `Ss` (e.g.
#'   `Ss[Wind,Ozone]`): d (d + 1) / 2 - 1 of them;
#' * `Ss[i,i]` with `i >= 2` for a diagonal `Ss`: the variances relative to
#'   the first;
#' * `Ss:rho` for `"cs"` (the common correlation) and `"ar1"` (the
#'   correlation at lag one; `Ss[i, j] = rho^|i - j|`); none for
#'   `"identity"`;
#' * `Ss:rho1` to `Ss:rho{d-1}` for `"toeplitz"`, the correlations at lags
#'   1 to d - 1 (`Ss[i, j] = rho_|i - j|`);
#' * the same for `Sc` (`Sc[i,j]`, `Sc[i,i]`, `Sc:rho`, `Sc:rho1`, ...);
#' * `sigma2`.
#'
#' A factor with one row or column has no free parameter whatever its
#' family. A correlation `rho` has no units: the families with one variance
#' for all row variables rescale them by one common factor (see [tavo()],
#' Units), so `Ss:rho` is the same in any units. A row variable fitted with a
#' `transform` has its parameters on the transformed scale, as in [coef()].
#'
#' @section Ridge fits: The estimates of a fit with `ridge = k > 0` are the
#'   mode of a posterior (see [tavo()], Structures and the ridge prior), not
#'   the maximum of the likelihood. The inverse observed information has no
#'   standing there: the likelihood's score is not zero at the mode, and the
#'   samples that call for a prior are those whose likelihood is flat or
#'   nearly so in some direction, where that information is singular or
#'   nearly so. For such a fit `vcov()` returns the inverse of minus the
#'   Hessian of the log-posterior (the log-likelihood plus the prior's
#'   log-density) at the mode: the covariance of the normal approximation to
#'   the posterior around its mode (Laplace's approximation; Tierney and
#'   Kadane, 1986), the summary of uncertainty that goes with a posterior
#'   mode. The prior's curvature adds about k pseudo-observations' worth of
#'   information on the covariances; the mean has a flat prior, but its
#'   standard errors change too, through the information it shares with the
#'   covariances under missingness at random and through the covariances at
#'   the mode.
#'
#'   This is **not** the sampling covariance of the estimates: they are
#'   pulled toward the prior's diagonal target, and the intervals of
#'   `confint()` (and the p-values of [tidy.tavo()]) are approximate
#'   posterior intervals and tail areas, which need not have their nominal
#'   frequentist coverage. As k / n goes to 0 they approach the Wald
#'   intervals of the maximum-likelihood fit. Fit with `ridge = 0` for
#'   likelihood inference.
#'
#' @section Computation: The Hessian is computed on the fit's rescaled
#'   problem (each row variable at unit spread; see [tavo()], Units), where it
#'   is well conditioned, by central differences of the analytic score of the
#'   exact log-likelihood (for a factor in a family, the score in the
#'   family's own parameters by the chain rule; for a ridge fit, plus the
#'   score of the prior's log-density): exact for the mean, whose score is
#'   linear in it, and Richardson-extrapolated from two steps (relative 1e-3
#'   and 5e-4) for the covariance parameters. It is then carried to the
#'   reported units, an exact linear map (a coefficient of row variable r,
#'   like its mean, is multiplied by r's factor). The cost is about 4 P evaluations
#'   of the score, each a Cholesky factorisation of the covariance of the
#'   observed entries of every observation (shared by observations with the
#'   same missing entries, whatever their covariates), so the computation is
#'   refused beyond P = 400 free parameters.
#'
#'   A warning says when the estimates are not at the maximum of the
#'   likelihood (of the posterior density for a ridge fit): the fit did not
#'   converge, or the Newton step to the maximum exceeds 0.01 standard
#'   errors. An error says when the information is not positive definite.
#'
#' @references Kenward M. G., Molenberghs G. (1998). Likelihood based
#'   frequentist inference when data are missing at random. *Statistical
#'   Science* 13, 236-247.
#'
#'   Tierney L., Kadane J. B. (1986). Accurate approximations for posterior
#'   moments and marginal densities. *Journal of the American Statistical
#'   Association* 81, 82-86.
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
#'
#' # The days of the week as an AR(1) series: one parameter for Sc
#' fit_ar1 <- tavo(airweeks, structure = c(Sc = "ar1"))
#' confint(fit_ar1, c("mu[Ozone,Tue]", "Sc:rho"))
#'
#' # A mean with a covariate of the weeks: the coefficient matrices of the
#' # intercept and of the later half of the summer
#' half <- data.frame(half = rep(c("early", "late"), c(10, 11)))
#' fit_half <- tavo(airweeks, mean = ~ half, covariates = half,
#'                  structure = c(Sc = "ar1"))
#' confint(fit_half, c("B[Ozone,Tue,(Intercept)]", "B[Ozone,Tue,halflate]"))
#' @importFrom stats vcov
#' @export
vcov.tavo <- function(object, ...) {
  call <- sys.call()
  check_fit(object, call, arg = "object")
  checked_vcov(object, call)
}

# vcov() of a checked fit, its errors and warnings attributed to `call`.
checked_vcov <- function(fit, call) {
  res <- observed_vcov(fit)
  if (!is.null(res$problem)) abort_arg(call, "no covariance of the estimates: ", res$problem)
  warn_off_maximum(fit, res)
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
#' every covariance of the smaller one is one of the larger's:
#' * fits of the same d x f shape nest factor by factor, each factor's
#'   family (`structure` in [tavo()]) containing the other's: identity in
#'   diagonal, cs, ar1 and toeplitz, cs and ar1 in toeplitz, each of these
#'   in unstructured (so identity is in all of them). cs and ar1 are not
#'   nested, nor are diagonal and any of cs, ar1 and toeplitz, except that
#'   for a factor of size 2 cs, ar1 and toeplitz are the same family and
#'   for size 1 all families are;
#' * a fit of the vectorised observations as d f rows and one column (or one
#'   row and d f columns) with an unstructured covariance nests every
#'   Kronecker model of the same data (see [tavo_separability()]); with a
#'   diagonal one, the Kronecker models whose two factors are diagonal or
#'   identity; and a Kronecker model whose factors are both identities lies
#'   in every model.
#'
#' The fits in a test must also transform the same entries the same way.
#' None may have a ridge prior: its estimates are a posterior mode, at which
#' twice the difference of log-likelihoods has no chi-squared distribution,
#' so `test = TRUE` refuses such fits. With `test = FALSE` they are
#' tabulated like others; their `logLik` is the log-likelihood at the
#' posterior mode, below the maximum, and their `Df`, as for [AIC()], the
#' number of free parameters, although the prior leaves fewer effectively
#' free.
#'
#' The chi-squared reference is asymptotic; with few observations relative to
#' the number of parameters the test rejects too often. A negative statistic
#' means the larger fit did not reach its maximum. The families' restrictions
#' (equal variances, zero correlations, rho^|i - j|, equal correlations at
#' equal lags) hold inside the larger family's parameter space, not on its
#' boundary, so the chi-squared reference applies to them as it does to
#' separability.
#'
#' @section Mean models: Fits with covariates in the mean (`mean` in
#'   [tavo()]) nest when, beside their covariances, the mean model of the
#'   larger fit contains that of the smaller: the columns of the smaller's
#'   model matrix lie in the column space of the larger's (judged
#'   numerically, whatever the columns are called), so `~ year` lies in
#'   `~ factor(year)`, `~ 1` in every model with an intercept, and `~ group`
#'   in `~ group + dose`. The fits must be of the same observations (the same
#'   data, as above, with the covariates of each). The mean adds d f
#'   parameters per column of the model matrix, so a test of a mean model
#'   of rank k0 in one of rank k1 with the same covariances has
#'   d f (k1 - k0) degrees of freedom; the means and the covariances may
#'   both differ if the larger fit contains the smaller in both. Mean models
#'   of which neither contains the other (`~ dose` and `~ group`) are an
#'   error with `test = TRUE`; compare them with `test = FALSE`.
#'
#'   `anova(fit)` of a single fit with covariates gives instead a Wald test of
#'   each term of its mean: that all the d f q coefficients of the term (q its
#'   columns in the model matrix; one for a numeric covariate, the levels
#'   less one for a factor) are zero, given all the other terms (marginal
#'   tests, not sequential ones: the order of the terms does not matter; with
#'   an interaction in the model, the test of a term it contains depends on
#'   the contrasts, as a type III test does). The
#'   statistic is b' V^-1 b, with b the term's coefficients and V their block
#'   of [vcov.tavo()], referred to the chi-squared distribution on d f q
#'   degrees of freedom. Like the standard errors it rests on the observed
#'   information of the maximum-likelihood fit (not REML); for a fit with a
#'   ridge prior, on the curvature of the log-posterior, an approximate
#'   posterior tail area (see [vcov.tavo()], Ridge fits). The
#'   likelihood-ratio test of the same term, `anova(fit0, fit)` with the term
#'   dropped from `fit0`, is the better test in small samples; the Wald test
#'   needs one fit only.
#'
#' @param object,... Fits returned by [tavo()] from data held in this session.
#' @param test `TRUE` for likelihood-ratio tests between nested fits, `FALSE`
#'   for the table of information criteria only.
#' @return A data frame of class `"anova"` with one row per fit, named by the
#'   arguments, and columns `Df` (free parameters), `logLik`, `AIC`, `BIC`, and
#'   with `test = TRUE` also `Chisq`, `Chi Df` and `Pr(>Chisq)` (for each fit
#'   against the one above it). Its heading lists the calls of the fits.
#'   For one fit with covariates: a data frame of class `"anova"` with one row
#'   per term of the mean (`(Intercept)` first), columns `Df`, `Chisq` and
#'   `Pr(>Chisq)`.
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
#' # Nested structures of the columns: independent, AR(1), unstructured
#' ar1 <- tavo(y, structure = c(Sc = "ar1"))
#' indep <- tavo(y, structure = c(Sc = "identity"))
#' anova(indep, ar1, kron)
#'
#' # A group effect on the mean: the likelihood-ratio test (6 degrees of
#' # freedom, one per entry) and the Wald tests of the terms of one fit
#' grp <- data.frame(group = gl(2, 30, labels = c("a", "b")))
#' by_group <- tavo(y, mean = ~ group, covariates = grp)
#' anova(kron, by_group)
#' anova(by_group)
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
  if (length(fits) == 1L && inherits(object, "tavo") && !is.null(fit_design(object))) {
    check_fit(object, call, arg = "object")
    return(wald_terms(object, labels[[1L]], call))
  }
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
#' and Zimmerman, 2005). For a fit with covariates in its mean the
#' unstructured fit has the same mean model, so the degrees of freedom are
#' the same.
#'
#' For a fit with covariance structures (`structure` in [tavo()]) the null
#' model is the structured Kronecker model, so the degrees of freedom are
#' (d f)(d f + 1)/2 less its covariance parameters (for an unstructured
#' `Ss` and `Sc = "ar1"`, d (d + 1)/2 + 1 of them: those of `Ss`, rho and
#' `sigma2`): the test is then of the structures and separability at once. A fit with a ridge prior is refused, for the reason
#' given in [anova.tavo()].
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
  check_separability(fit, names(list(...)), call)
  d <- fit$d
  f <- fit$f
  k <- d * f
  rn <- rownames(fit$Ss)
  cn <- rownames(fit$Sc)
  labels <- if (!is.null(rn) || !is.null(cn)) {
    if (is.null(rn)) rn <- seq_len(d)
    if (is.null(cn)) cn <- seq_len(f)
    list(paste(rep(rn, f), rep(cn, each = d), sep = ":"), NULL)
  }
  transform <- if (!is.null(fit$transform)) rep(fit$transform, f)
  # The same mean model, given by the fit's own model matrix: its terms need
  # not be evaluable again in the covariates the fit kept.
  X <- fit_design(fit)
  covariates <- if (!is.null(X)) {
    frame <- data.frame(row.names = seq_len(nrow(X)))
    frame$X <- unname(X)
    frame
  }
  un <- tavo(fit_rows(fit), d = k, f = 1L, mu = if (is.null(X)) matrix(fit$mu, k, 1L),
             Ss = kronecker(fit$Sc, fit$Ss), Sc = matrix(1), sigma2 = fit$sigma2,
             dimnames = labels, transform = transform,
             mean = if (is.null(X)) ~ 1 else ~ 0 + X, covariates = covariates, ...)
  un$call <- call("tavo", quote(rows), d = k, f = 1L)
  if (!is.null(X)) un$call$mean <- fit$mean_model$formula
  stat <- 2 * (as.numeric(logLik(un)) - as.numeric(logLik(fit)))
  # The mean is free in both models.
  df <- as.numeric(n_parameters(k, 1L) - n_parameters(d, f, fit$structure))
  shaped <- fit_structure(fit) != "unstructured"
  structure(list(
    statistic = c(Chisq = stat), parameter = c(df = df),
    p.value = stats::pchisq(stat, df, lower.tail = FALSE),
    method = sprintf(paste(
      "Likelihood-ratio test of a separable (Kronecker) covariance of %d x %d",
      "matrices%s against an unstructured %d x %d covariance"), d, f,
      if (any(shaped)) sprintf(" (%s)", sub("^[^,]*, ", "", describe_model(fit))) else "",
      k, k),
    data.name = paste(deparse(substitute(fit)), collapse = " "),
    fits = list(separable = fit, unstructured = un)), class = "htest")
}

# ---- which models nest (anova(); its checks are in R/checks.R) -------------------

# "2 x 3, Sc ar1" (", mean ~group" for a fit with covariates) for messages.
describe_model <- function(fit) {
  st <- fit_structure(fit)
  shaped <- st != "unstructured"
  paste0(sprintf("%d x %d", fit$d, fit$f),
         if (any(shaped)) paste0(", ", paste(names(st)[shaped], st[shaped], collapse = ", ")),
         if (!is.null(fit_design(fit))) paste0(", mean ", mean_formula(fit)))
}

fit_structure <- function(fit) {
  if (is.null(fit$structure)) c(Ss = "unstructured", Sc = "unstructured") else fit$structure
}

# Whether the covariances of fit b, as (d f) x (d f) matrices of the same
# vectorised entries, contain those of fit a. A fit with one row or one
# column is a single factor of size d f; otherwise a Kronecker product,
# which nests one of the same shape factor by factor. Across shapes: a
# Kronecker product of identities is the identity, and of diagonal
# (or identity) factors is diagonal, which a single factor of those
# families contains; a single unstructured factor contains everything.
model_nests <- function(b, a) {
  k <- a$d * a$f
  single <- function(fit) {
    st <- fit_structure(fit)
    if (fit$f == 1L) st[["Ss"]] else if (fit$d == 1L) st[["Sc"]]
  }
  sa <- single(a)
  sb <- single(b)
  if (is.null(sa) && is.null(sb) && a$d == b$d) {
    st_a <- fit_structure(a)
    st_b <- fit_structure(b)
    return(family_nests(st_b[["Ss"]], st_a[["Ss"]], a$d) &&
             family_nests(st_b[["Sc"]], st_a[["Sc"]], a$f))
  }
  # The family of a's whole covariance, where it is one of a single factor.
  if (is.null(sa)) {
    st_a <- fit_structure(a)
    sa <- if (all(st_a == "identity")) "identity"
          else if (all(st_a %in% c("identity", "diagonal"))) "diagonal"
  }
  if (is.null(sa)) return(identical(sb, "unstructured"))
  if (is.null(sb)) return(sa == "identity")
  family_nests(sb, sa, k)
}

# Whether the mean model of fit b contains that of fit a (both of the same
# observations): the column space of a's model matrix lies in b's, as that
# of `~ year` lies in that of `~ factor(year)`, whatever the columns are
# called. The columns are brought to unit length first, so that a
# covariate's units do not decide the numerical rank.
mean_nests <- function(b, a) {
  design <- function(fit) {
    X <- fit_design(fit)
    X <- if (is.null(X)) matrix(1, fit$n, 1L) else unname(X)
    len <- sqrt(colSums(X^2))
    sweep(X, 2L, ifelse(len > 0, len, 1), "/")
  }
  Xa <- design(a)
  Xb <- design(b)
  rank <- function(X) qr(X, tol = 1e-7)$rank
  nrow(Xa) == nrow(Xb) && rank(cbind(Xb, Xa)) == rank(Xb)
}

# check_nested(): fit b, with more parameters than a, must contain a's mean.
check_mean_nested <- function(a, b, pair, call) {
  if (!mean_nests(b, a)) {
    abort_arg(call, "the fits must be nested, but ", pair, " have mean models of which",
              " the larger fit's does not contain the other's; use `test = FALSE` to",
              " compare them by AIC and BIC")
  }
}

# ---- Wald tests of the terms of the mean ----------------------------------------

# The mean's formula, for messages and headings.
mean_formula <- function(fit) {
  paste(deparse(fit$mean_model$formula, width.cutoff = 500L), collapse = " ")
}

# anova() of one fit with covariates: for each term of its mean, the Wald
# test that all its d f q coefficients are zero (q the term's columns of the
# model matrix), W = b' V^-1 b on d f q degrees of freedom with V their
# block of vcov(). Each term is tested given all the others (marginal, not
# sequential): V comes from the whole model.
wald_terms <- function(fit, label, call) {
  V <- checked_vcov(fit, call)
  est <- parameter_vector(fit)
  # The term of each column: 0 for the intercept, i for the i-th term label
  assign <- fit$mean_model$assign
  terms <- sort(unique(assign))
  names <- c("(Intercept)", attr(fit$mean_model$terms, "term.labels"))[terms + 1L]
  k <- fit$d * fit$f
  test <- vapply(terms, function(t) {
    at <- as.vector(outer(seq_len(k), k * (which(assign == t) - 1L), "+"))
    b <- est[at]
    U <- chol(V[at, at, drop = FALSE])
    c(length(at), sum(backsolve(U, b, transpose = TRUE)^2))
  }, numeric(2))
  tab <- data.frame(Df = as.integer(test[1L, ]), Chisq = test[2L, ],
                    `Pr(>Chisq)` = stats::pchisq(test[2L, ], test[1L, ], lower.tail = FALSE),
                    check.names = FALSE, row.names = names)
  structure(tab, class = c("anova", "data.frame"), heading = c(
    sprintf(paste0("Wald tests of the terms of the mean (each given all the others;\n",
                   "%s)\n"),
            if (is.null(fit_prior(fit))) "maximum likelihood, observed information"
            else "curvature of the log-posterior"),
    paste0("Model: ", label, ": ",
           paste(deparse(fit$call, width.cutoff = 500L), collapse = " "), "\n")))
}
