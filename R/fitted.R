#' Fitted values and residuals of a tavo fit
#'
#' The model has one mean, `mu`, for all observations, so `fitted()` repeats
#' `mu` once per observation. `residuals()` is the data minus the fitted
#' values, `NA` where an entry is missing, as for [stats::lm()]: the data
#' equal `fitted(fit) + residuals(fit)` wherever they were observed. The
#' completed entries (the conditional means in `fit$completed`) are not
#' residuals of anything observed, so they are left out. For a row variable
#' fitted on a transformed scale (`transform =` in [tavo()]) the fitted value
#' is its mean transformed back (the median on the original scale), so that
#' both are in the data's units.
#'
#' @param object A fit returned by [tavo()] from data held in this session
#'   (not from loader functions on a cluster, whose data stay on the
#'   workers).
#' @param ... Unused.
#' @return An object shaped like `object$completed` (a d x f x n array, a
#'   list of n d x f matrices or an n x (d f) matrix, as the data were
#'   given) with its dimnames: `fitted()` holds `mu` for every observation,
#'   `residuals()` the observed entries minus `mu` and `NA` at the missing
#'   ones.
#' @seealso [plot.tavo()], [tavo_impute()].
#' @examples
#' fit <- tavo(airweeks)
#' dim(fitted(fit))
#' r <- residuals(fit)
#' # Ozone residuals of the first week: NA where the reading is missing
#' r["Ozone", , 1]
#' all.equal(fitted(fit) + r, airweeks)
#' @importFrom stats fitted residuals
#' @export
fitted.tavo <- function(object, ...) {
  check_fit_data(object, sys.call(), "fitted values")
  from_rows(mean_rows(object), object$d, object$f, object$shape)
}

#' @rdname fitted.tavo
#' @export
residuals.tavo <- function(object, ...) {
  check_fit_data(object, sys.call(), "residuals")
  from_rows(fit_rows(object) - mean_rows(object), object$d, object$f,
            object$shape)
}

# Each observation's mean vectorised column-major (fit_means(): mu in every
# row without covariates), on the user's scale: a transformed row variable's
# mean is transformed back (its median there), so that data and fitted
# values share their units.
mean_rows <- function(fit) {
  apply_transform(fit_means(fit), fit$d, fit$f, fit$transform, "inverse")
}
