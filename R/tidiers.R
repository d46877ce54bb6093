# Tidy summaries of a fit as data frames, on the generics that broom's
# tidy(), glance() and augment() are (from the small generics package, so that
# broom itself is not needed).

#' Tidy data frames from a tavo fit
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` (from the
#' \pkg{generics} package, re-exported here; the same generics as
#' \pkg{broom}'s). Each returns a plain data frame.
#'
#' `tidy()` has one row per free parameter, named and ordered as in
#' [vcov.tavo()] (for a factor fitted in a family, the family's own
#' parameters: `Sc:rho` for `structure = c(Sc = "ar1")`, `Sc:rho1`, ... for
#' `"toeplitz"`, none for `"identity"`; `B[r,c,term]` for the coefficients of
#' a fit with covariates): the estimate, its standard error from the
#' observed-data information of the maximum-likelihood fit (not REML), the
#' Wald statistic `estimate / std.error` and its two-sided
#' normal p-value (for a covariance parameter or a `rho`, the test of a zero
#' covariance or correlation; for a variance it tests nothing of interest),
#' and with `conf.int = TRUE` the Wald interval of [confint.tavo()]. For a
#' fit with a ridge prior these come from the curvature of the log-posterior
#' and are approximate posterior quantities, not sampling ones (see
#' [vcov.tavo()], Ridge fits).
#'
#' `glance()` has one row: `logLik`, `AIC`, `BIC`, `nobs` (observations with
#' an observed entry), `df` (free parameters, counted in the fit's
#' structures as by [logLik.tavo()], d f per column of the mean's model
#' matrix), `iter`, `converged` and `sigma2`.
#'
#' `augment()` has one row per entry of the data, in the order of a
#' d x f x n array (row variable fastest, then column, then observation):
#' the observation `obs`, the entry's `row` and `col` (labels where the fit
#' has them, numbers otherwise), its `value` in the completed data, and
#' `.fitted` (the mean `mu` of the entry; the observation's own mean M_i for a
#' fit with covariates), `.resid` (the observed value minus
#' `.fitted`; `NA` for a missing entry) and `.imputed` (`TRUE` where `value`
#' is the conditional mean of a missing entry). For a fit of a long data
#' frame (`tavo(value ~ row + col | id, data = )`), the first four columns are
#' those of [tavo_long()] applied to the completed data, named by the formula.
#' For a row variable with a `transform`, `.fitted` and `.resid` are on the
#' transformed scale, where the model holds, and `value` on the original one.
#'
#' @param x A fit returned by [tavo()]; `tidy()` and `augment()` need its data
#'   held in this session.
#' @param conf.int Whether to add the columns `conf.low` and `conf.high`.
#' @param conf.level Confidence level of the intervals, in (0, 1).
#' @param ... Unused.
#' @return A data frame: for `tidy()` with columns `term`, `estimate`,
#'   `std.error`, `statistic`, `p.value` (and `conf.low`, `conf.high`); for
#'   `glance()` and `augment()` as described above.
#' @seealso [vcov.tavo()], [summary.tavo()], [fitted.tavo()].
#' @examples
#' fit <- tavo(airweeks)
#' head(tidy(fit, conf.int = TRUE))
#' glance(fit)
#' a <- augment(fit)
#' head(a[a$.imputed, ])
#' @name tavo-tidiers
NULL

#' @rdname tavo-tidiers
#' @importFrom generics tidy
#' @export
tidy.tavo <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  call <- sys.call()
  check_fit(x, call, arg = "x")
  conf.int <- check_flag(conf.int, "conf.int", call)
  conf.level <- check_level(conf.level, "conf.level", call)
  est <- parameter_vector(x)
  se <- sqrt(diag(vcov(x)))
  z <- est / se
  out <- data.frame(term = names(est), estimate = unname(est),
                    std.error = unname(se), statistic = unname(z),
                    p.value = unname(2 * stats::pnorm(-abs(z))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    q <- stats::qnorm(1 - (1 - conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  out
}

#' @rdname tavo-tidiers
#' @importFrom generics glance
#' @export
glance.tavo <- function(x, ...) {
  call <- sys.call()
  check_fit(x, call, arg = "x")
  ll <- logLik(x)
  data.frame(logLik = as.numeric(ll), AIC = stats::AIC(ll),
             BIC = stats::BIC(ll), nobs = nobs(x),
             df = as.integer(attr(ll, "df")), iter = x$iter,
             converged = x$converged, sigma2 = x$sigma2)
}

#' @rdname tavo-tidiers
#' @importFrom generics augment
#' @export
augment.tavo <- function(x, ...) {
  call <- sys.call()
  check_fit(x, call, arg = "x")
  d <- x$d
  f <- x$f
  n <- x$n
  rows <- completed_rows(x)
  imputed <- missing_matrix(x)
  model <- apply_transform(fit_rows(x), d, f, x$transform, "forward")
  means <- fit_means(x)
  resid <- model - means
  # A long data frame has a row per entry already; wide data do not.
  out <- if (identical(x$shape$kind, "formula") && !identical(x$shape$layout, "wide")) {
    x$completed
  } else {
    label <- function(lab, k) if (is.null(lab)) seq_len(k) else lab
    data.frame(obs = rep(label(observation_labels(x), n), each = d * f),
               row = rep(label(rownames(x$Ss), d), f * n),
               col = rep(rep(label(rownames(x$Sc), f), each = d), n),
               value = as.vector(t(rows)), stringsAsFactors = FALSE)
  }
  out$.fitted <- as.vector(t(means))
  out$.resid <- as.vector(t(resid))
  out$.imputed <- as.vector(t(imputed))
  out
}
