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
#' Precisions so large that products of their entries leave the double range
#' are first divided by powers of two, and `precision_multiplier` multiplied
#' by their product, which leaves the model and the results unchanged (the
#' corrections are scaled back). When even that cannot represent them, or a
#' conditional mean overflows, the call stops with an error.
#'
#' @param x The sample, in any shape [tavo()] accepts (an n x (d f) matrix,
#'   a d x f x n array or a list of d x f matrices); non-finite entries are
#'   missing.
#' @param d,f Rows and columns of one observation; read from `x` when it is
#'   an array or a list, otherwise from `mean`.
#' @param mean The d x f mean shared by all observations, or one mean per
#'   observation: an n x (d f) matrix of vectorised means (one row per
#'   observation; `d` and `f` are then read from `x` or given) or a
#'   d x f x n array, such as the means M_i of a fit with covariates in its
#'   mean. The conditional distribution of the missing entries about observation i's
#'   own mean M_i is that of the residual x_i - M_i about 0, shifted by M_i,
#'   so the moments are those of the residuals plus M_i (the corrections,
#'   which involve the conditional covariances only, are the residuals').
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
  call <- sys.call()
  per <- observation_means(x, d, f, mean, call)
  if (!is.null(per)) {
    d <- per$d
    f <- per$f
    mean <- matrix(0, d, f)
  }
  a <- check_moments_args(x, d, f, mean, row_precision, col_precision,
                          precision_multiplier, completed, conditional_cov,
                          weights, sweeps, warm_start_weight, update, call)
  if (!is.null(per)) a <- centre_moments_args(a, per$rows(nrow(a$x)), is.null(completed), call)
  s <- precision_scaling(a$row_precision, a$col_precision,
                         a$precision_multiplier, call)
  res <- tavo_moments_cpp(a$x, a$d, a$f, a$mean, s$row_precision,
                          s$col_precision, s$precision_multiplier, a$completed,
                          a$conditional_cov, a$weights, a$sweeps,
                          a$warm_start_weight, a$update)
  if (s$row_exp != 0L || s$col_exp != 0L) {
    res$row_correction <- times_pow2(res$row_correction, s$col_exp)
    res$col_correction <- times_pow2(res$col_correction, s$row_exp)
    res$scale_correction <- times_pow2(res$scale_correction,
                                       s$row_exp + s$col_exp)
    if (!all(is.finite(res$row_correction)) ||
        !all(is.finite(res$col_correction)) ||
        !is.finite(res$scale_correction)) {
      abort_arg(call, too_large_together,
                ": the correction terms exceed the largest double")
    }
  }
  if (!is.null(per)) res$completed <- uncentre_completed(res$completed, a)
  # Observed entries are copied unchanged, so only a conditional mean can be
  # non-finite here.
  if (!tavo_all_finite_cpp(res$completed)) {
    abort_arg(call, "the conditional means of the missing entries overflow ",
              "the double range (the sample or the precisions are too ",
              "large for them); rescale `x`, `mean` or the precisions")
  }
  res
}

# One mean per observation (an n x (d f) matrix whose shape is x's own, or a
# d x f x n array) -> list(d, f, rows = function(n) the n x (d f) means);
# NULL for the d x f mean shared by all, which check_moments_args() takes.
# A 2-D mean with x's dimensions is per observation unless it can be read as
# the shared mean too (one observation of one row), where both are the same.
observation_means <- function(x, d, f, mean, call) {
  dm <- dim(mean)
  if (!is_real(mean) || !(length(dm) %in% 2:3)) return(NULL)
  if (length(dm) == 2L) {
    nx <- observation_count(x)
    if (!identical(as.double(dm), as.double(nx)) || (nx[[1L]] == 1 && isTRUE(d == 1))) {
      return(NULL)
    }
    if (is.null(d) && is.null(f)) {
      own <- if (is.list(x) && !is.data.frame(x)) dim(x[[1L]]) else dim(x)
      if (length(own) != 3L && !(is.list(x) && !is.data.frame(x))) {
        abort_arg(call, "`d` and `f` are required when `x` is a matrix and `mean` ",
                  "holds one mean per observation (an n x (d f) matrix)")
      }
      d <- own[[1L]]
      f <- own[[2L]]
    }
    rows <- function(n) mean
  } else {
    if (is.null(d) && is.null(f)) {
      d <- dm[[1L]]
      f <- dm[[2L]]
    }
    rows <- function(n) {
      if (!identical(as.integer(dm), as.integer(c(d, f, n)))) {
        abort_arg(call, sprintf(
          "`mean` must be a d x f matrix, an n x (d f) matrix or a d x f x n array, here %d x %d x %d, not %s",
          as.integer(d), as.integer(f), n, describe(mean)))
      }
      t(matrix(mean, d * f, n))
    }
  }
  list(d = d, f = f, rows = function(n) {
    m <- rows(n)
    if (!all(is.finite(m))) {
      abort_arg(call, "`mean` must have finite entries only")
    }
    storage.mode(m) <- "double"
    m
  })
}

# The number of observations and of entries per observation of a sample in
# the shapes as_rows() reads (NA for others).
observation_count <- function(x) {
  if (is.matrix(x) || is.data.frame(x)) return(c(nrow(x), ncol(x)))
  if (is.array(x) && length(dim(x)) == 3L) return(c(dim(x)[3L], prod(dim(x)[1:2])))
  if (is.list(x) && length(x) && length(dim(x[[1L]])) == 2L) {
    return(c(length(x), prod(dim(x[[1L]]))))
  }
  c(NA, NA)
}

# The checked arguments with x and the completion taken about the
# per-observation means M (n x (d f)): the E-step then runs at mean 0. The
# default completion puts the missing entries at their means, 0 here.
centre_moments_args <- function(a, M, default_completed, call) {
  dimnames(M) <- NULL
  a$means <- M
  a$observed <- a$x
  a$x <- a$x - M
  if (default_completed) {
    a$completed <- a$x
    a$completed[!is.finite(a$x)] <- 0
  } else {
    a$completed <- a$completed - M
  }
  a
}

# The completion of the residuals -> that of the sample: each missing entry
# plus its mean, the observed entries as they were given (x - M + M need not
# give x back to the last bit).
uncentre_completed <- function(completed, a) {
  miss <- which(!is.finite(a$observed))
  out <- a$observed
  dimnames(out) <- NULL
  out[miss] <- completed[miss] + a$means[miss]
  out
}

too_large_together <- paste(
  "`row_precision`, `col_precision` and `precision_multiplier` are too large",
  "to be represented together")

# v * 2^e, exact while the result is a normal double. 2^e alone leaves the
# double range for |e| > 1023, so the power goes in two halves of the same
# sign: the intermediate value lies between v and the result, and overflows
# only if the result does.
times_pow2 <- function(v, e) {
  half <- e %/% 2L
  v * 2^half * 2^(e - half)
}

# The arguments as the native E-step is to receive them. Its arithmetic forms
# A(r, r') B(c, c') and (A(r, r) tau) B(c, c) for A = row precision, B = column
# precision, tau = multiplier; if either can leave the double range, A and B
# are divided by the powers of two 2^a and 2^b that bring their largest
# |entry| into [1, 2), and tau is multiplied by 2^(a + b). The model's
# precision tau (B kron A) is then the same, and so are the quotients the
# sweeps work with (the mean steps -R / q, the covariance entries 1 / (q tau),
# the weights P(k, l) / q): powers of two scale every product and sum exactly
# while nothing underflows, so only the absolute floors (1e-10) of q and of
# the fallback variance see other numbers. Of the corrections, the row one
# sums entries of B, the column one entries of A and the scale one products
# of both: they come back divided by 2^b, 2^a and 2^(a + b), which the caller
# undoes with row_exp = a and col_exp = b. Inputs whose products all stay in
# range are passed on unchanged (exponents 0).
precision_scaling <- function(A, B, tau, call) {
  out <- list(row_precision = A, col_precision = B, precision_multiplier = tau,
              row_exp = 0L, col_exp = 0L)
  mA <- max(abs(A))
  mB <- max(abs(B))
  dA <- max(abs(diag(A)))
  dB <- max(abs(diag(B)))
  if (is.finite(mA * mB) && is.finite(dA * tau) && is.finite(dA * tau * dB)) {
    return(out)
  }
  a <- if (mA > 0) as.integer(floor(log2(mA))) else 0L
  b <- if (mB > 0) as.integer(floor(log2(mB))) else 0L
  tau <- times_pow2(tau, a + b)
  if (!is.finite(tau) || !(tau > 0)) {
    abort_arg(call, too_large_together, ": `precision_multiplier` * ",
              "kronecker(`col_precision`, `row_precision`) has entries ",
              "beyond the largest double")
  }
  list(row_precision = times_pow2(A, -a), col_precision = times_pow2(B, -b),
       precision_multiplier = tau, row_exp = a, col_exp = b)
}
