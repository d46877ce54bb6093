#' tavo: matrix-variate normal estimation with missing entries
#'
#' Each observation is a d x f matrix Y with
#' vec(Y) ~ N(vec(mu), sigma2 (Sc %x% Ss)): `Ss` is the d x d row covariance,
#' `Sc` the f x f column covariance, and `Ss[1, 1] = Sc[1, 1] = 1` so that the
#' overall size is carried by `sigma2`. Missing entries (NA, NaN, Inf) are
#' handled by an EM algorithm whose E-step works entry by entry on the
#' Kronecker structure, never on the (d f) x (d f) covariance.
#'
#' Start with [tavo()] (the fit and its methods), [tavo_impute()] (multiple
#' imputation) and the example data [airweeks].
#'
#' @keywords internal
#' @docType package
#' @name tavo-package
#' @useDynLib tavo, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats AIC BIC coef logLik nobs simulate
NULL
