#' Conditional moments of the missing entries (the E-step on its own)
#'
#' For given parameters, computes the conditional means and covariances of
#' the missing entries of every observation given its observed entries, under
#' the model whose precision of vec(Y) is
#' `precision_multiplier * kronecker(col_precision, row_precision)`, and the
#' three correction terms an M-step adds to its scatter sums. The moments are
#' found by `sweeps` Gauss-Seidel passes started from `completed` and
#' `conditional_cov`; call it again with the returned values (or use more
#' sweeps) to converge further.
#'
#' @param x The sample, in any shape [tavo()] accepts (an n x (d f) matrix,
#'   a d x f x n array or a list of d x f matrices); non-finite entries are
#'   missing.
#' @param d,f Rows and columns of one observation; read from `x` when it is
#'   an array or a list, otherwise from `mean`.
#' @param mean The d x f mean.
#' @param row_precision,col_precision The d x d row and f x f column
#'   precision matrices (inverses of `Ss` and `Sc`).
#' @param precision_multiplier The multiplier of the precision (1 / sigma2).
#' @param completed The current completion of `x`, in the shape of `x`.
#'   Default: `x` with its missing entries taken from `mean`.
#' @param conditional_cov A list of n elements, each `NULL` or the current
#'   conditional covariance of that observation's missing entries (in the
#'   order of their positions in the vectorised observation). Default: all
#'   `NULL`.
#' @param weights Non-negative observation weights for the correction terms.
#'   Default: all 1.
#' @param sweeps Number of sweeps of each iterative pass.
#' @param warm_start_weight Weight in \[0, 1\] of the incoming covariance in
#'   the starting value of the covariance sweeps.
#' @param update `TRUE` to recompute the completed values and covariances,
#'   `FALSE` to only compute the corrections from the given ones.
#' @return A list with `completed` (n x (d f) matrix, one vectorised
#'   observation per row), `conditional_cov` (list of n matrices),
#'   `row_correction` (d x d), `col_correction` (f x f) and
#'   `scale_correction` (a number).
#' @examples
#' fit <- tavo(airweeks)
#' mom <- tavo_moments(airweeks, mean = fit$mu,
#'                     row_precision = solve(fit$Ss),
#'                     col_precision = solve(fit$Sc),
#'                     precision_multiplier = 1 / fit$sigma2, sweeps = 50)
#' mom$conditional_cov[[1]]   # covariance of the missing entries of week 1
#' @export
tavo_moments <- function(x, d = NULL, f = NULL, mean, row_precision,
                         col_precision, precision_multiplier = 1,
                         completed = NULL, conditional_cov = NULL,
                         weights = NULL, sweeps = 5L, warm_start_weight = 1,
                         update = TRUE) {
  a <- check_moments_args(x, d, f, mean, row_precision, col_precision,
                          precision_multiplier, completed, conditional_cov,
                          weights, sweeps, warm_start_weight, update,
                          sys.call())
  tavo_moments_cpp(a$x, a$d, a$f, a$mean, a$row_precision, a$col_precision,
                   a$precision_multiplier, a$completed, a$conditional_cov,
                   a$weights, a$sweeps, a$warm_start_weight, a$update)
}
