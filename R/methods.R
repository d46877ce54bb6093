# The methods of a "tavo" fit: print(), summary() and its print(), coef(),
# logLik() and nobs(), with the free-parameter count they report.

#' @export
print.tavo <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Matrix-variate normal fit by EM (tavo)\n\nCall:\n")
  print(x$call)
  cat(sprintf("\n%d observations of %d x %d matrices; %s of %s entries missing (%.1f%%)\n",
              x$n, x$d, x$f, format(x$n_missing), format(x$n * x$d * x$f),
              100 * x$n_missing / (x$n * x$d * x$f)))
  cat(convergence_line(x), "\n", sep = "")
  if (!is.null(x$mean_model)) cat_wrapped(mean_model_line(x$mean_model))
  if (!is.null(model_line(x))) cat(model_line(x), "\n", sep = "")
  if (!is.null(x$transform)) cat_wrapped(transform_line(x), indent = 2L)
  cat("sigma2:", format(x$sigma2, digits = digits), "\n")
  invisible(x)
}

# The mean model in words: its formula and the coefficient matrices it has.
mean_model_line <- function(model) {
  k <- ncol(model$X)
  sprintf("Mean model: %s, %d coefficient matrices (%s); maximum likelihood, not REML",
          deparse1(model$formula), k, paste(colnames(model$X), collapse = ", "))
}

# Prints `text` after `lead`, wrapped at the console's width, the lines
# after the first indented by `indent` spaces: a long line of a print()
# method reads on an 80-column console and in rendered examples.
cat_wrapped <- function(text, lead = "", indent = nchar(lead)) {
  lines <- strwrap(text, width = max(getOption("width") - indent, 20L))
  cat(paste0(c(lead, rep(strrep(" ", indent), length(lines) - 1L)), lines),
      sep = "\n")
}

# Which row variables the estimates are on a transformed scale for.
transform_line <- function(x) {
  r <- which(x$transform != "none")
  lab <- if (is.null(rownames(x$Ss))) paste("row", r) else rownames(x$Ss)[r]
  sprintf("Estimates on the transformed scale of %s; completed values back-transformed (conditional medians)",
          paste(sprintf("%s (%s)", lab, x$transform[r]), collapse = ", "))
}

convergence_line <- function(x) {
  if (x$converged) {
    sprintf("EM converged in %d iterations (relative change %.2g)", x$iter,
            x$relerror)
  } else {
    sprintf("EM did NOT converge: stopped after %d iterations (relative change %.2g, tol %g)",
            x$iter, x$relerror, x$tol)
  }
}

#' Summarise a tavo fit
#'
#' @param object A fit returned by [tavo()].
#' @param se Whether to compute the standard errors of the mean (see
#'   [vcov.tavo()]); they need the data, and at most 400 free parameters.
#'   For a fit with a ridge prior they come from the curvature of the
#'   log-posterior at its mode (see [vcov.tavo()], Ridge fits).
#' @param x A `"summary.tavo"` object.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' With covariates in the mean (`mean =` in [tavo()]) the summary shows the
#' coefficient matrices and the average fitted mean; all estimates are
#' maximum-likelihood (divisor n, not REML), the standard errors too.
#'
#' @return `summary()` returns an object of class `"summary.tavo"`: the
#'   estimates, the standard errors of the mean (`mu_se`, a d x f matrix from
#'   the inverse of the whole observed-data information, or `NULL` with the
#'   reason in `mu_se_note`), the standard deviation of each entry (`sd`), the row and
#'   column correlation matrices, the convergence record and the diagnostics
#'   of the fit, the share of missing entries (overall, per row and per
#'   column variable), the log-likelihood, AIC and BIC. Its print shows the
#'   correlations and standard deviations rather than the covariances, whose
#'   entries in mixed units are hard to read.
#' @examples
#' s <- summary(tavo(airweeks))
#' s
#' s$row_cor
#' @export
summary.tavo <- function(object, se = TRUE, ...) {
  ll <- if (is.null(object$completed) && !isTRUE(is.finite(object$loglik))) NULL else logLik(object)
  d <- object$d
  f <- object$f
  se <- check_flag(se, "se", sys.call())
  mu_se <- mean_std_errors(object, se)
  sds <- sqrt(object$sigma2 * outer(diag(object$Ss), diag(object$Sc)))
  dimnames(sds) <- dimnames(object$mu)
  structure(list(
    call = object$call, n = object$n, d = d, f = f,
    n_missing = object$n_missing,
    share_missing = object$n_missing / (object$n * d * f),
    missing_by_row = missing_share(object, "row"),
    missing_by_col = missing_share(object, "col"),
    mu = object$mu, Ss = object$Ss, Sc = object$Sc, sigma2 = object$sigma2,
    mu_se = mu_se$se, mu_se_note = mu_se$note,
    row_cor = stats::cov2cor(object$Ss), col_cor = stats::cov2cor(object$Sc),
    sd = sds, transform = object$transform,
    iter = object$iter, converged = object$converged,
    relerror = object$relerror, tol = object$tol,
    algorithm = object$algorithm, criterion = object$criterion,
    trace = object$trace, diagnostics = object$diagnostics,
    coefficients = object$coefficients, mean_model = object$mean_model,
    logLik = ll, df = n_parameters(d, f, object$structure),
    structure = object$structure, ridge = object$ridge,
    AIC = if (!is.null(ll)) stats::AIC(ll), BIC = if (!is.null(ll)) stats::BIC(ll)),
    class = "summary.tavo")
}

# Share of the entries missing in each row (or column) variable; NULL for a
# fit whose data stayed on the cluster.
missing_share <- function(fit, by) {
  if (is.null(fit$missing)) return(NULL)
  p0 <- (fit$missing - 1) %/% fit$n                  # 0-based positions
  if (by == "row") {
    out <- tabulate(p0 %% fit$d + 1, fit$d) / (fit$n * fit$f)
    names(out) <- rownames(fit$Ss)
  } else {
    out <- tabulate(p0 %/% fit$d + 1, fit$f) / (fit$n * fit$d)
    names(out) <- rownames(fit$Sc)
  }
  out
}

#' @rdname summary.tavo
#' @export
print.summary.tavo <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
  cat("Matrix-variate normal fit by EM (tavo)\n\nCall:\n")
  print(x$call)
  cat(sprintf("\n%d observations of %d x %d matrices; %s entries missing (%.1f%%)\n",
              x$n, x$d, x$f, format(x$n_missing), 100 * x$share_missing))
  if (!is.null(x$missing_by_row) && x$n_missing > 0) {
    show <- function(v) paste(sprintf("%s %.1f%%", if (is.null(names(v))) seq_along(v) else names(v),
                                      100 * v), collapse = ", ")
    cat_wrapped(show(x$missing_by_row), "  missing by row:    ")
    cat_wrapped(show(x$missing_by_col), "  missing by column: ")
  }
  cat(convergence_line(x), "\n", sep = "")
  if (!is.null(x$criterion)) {
    cat_wrapped(sprintf("algorithm \"%s\"; stops when the %s", x$algorithm, x$criterion),
                "  ", indent = 4L)
  }
  if (!is.null(x$trace) && nrow(x$trace) && !all(is.na(x$trace$loglik))) {
    ll <- x$trace$loglik
    cat(sprintf("  log-likelihood from %s (iteration 1) to %s (iteration %d)\n",
                format(ll[1L], nsmall = 2), format(ll[length(ll)], nsmall = 2), length(ll)))
  }
  if (!is.null(x$diagnostics$message)) cat("Warning: ", x$diagnostics$message, "\n", sep = "")
  if (!is.null(x$mean_model)) cat_wrapped(mean_model_line(x$mean_model))
  if (!is.null(model_line(x))) cat(model_line(x), "\n", sep = "")
  if (!is.null(x$transform)) cat_wrapped(transform_line(x), indent = 2L)
  if (!is.null(x$coefficients)) {
    B <- x$coefficients
    for (j in seq_len(dim(B)[3L])) {
      cat(sprintf("\nCoefficients of %s:\n", dimnames(B)[[3L]][j]))
      print(B[, , j], digits = digits)
    }
    cat("\nAverage fitted mean mu (B applied to the mean covariates):\n")
  } else {
    cat("\nMean mu:\n")
  }
  print(x$mu, digits = digits)
  if (!is.null(x$mu_se)) {
    cat(sprintf("\nStandard errors of mu (%s):\n",
                if (!is.null(x$ridge) && x$ridge > 0) "curvature of the log-posterior"
                else "observed information"))
    print(x$mu_se, digits = digits)
  }
  if (!is.null(x$mu_se_note)) {
    cat(if (is.null(x$mu_se)) "\nStandard errors of mu: not available: " else "Note: ",
        x$mu_se_note, "\n", sep = "")
  }
  cat("\nStandard deviations sqrt(sigma2 Ss[r, r] Sc[c, c]):\n")
  print(x$sd, digits = digits)
  cat("\nRow correlations (from Ss):\n")
  print(round(x$row_cor, 3))
  cat("\nColumn correlations (from Sc):\n")
  print(round(x$col_cor, 3))
  cat("\n")
  if (!is.null(x$logLik)) {
    cat(sprintf("Log-likelihood: %s (df = %d)   AIC: %s   BIC: %s\n",
                format(as.numeric(x$logLik), digits = digits + 2L), x$df,
                format(x$AIC, digits = digits + 2L),
                format(x$BIC, digits = digits + 2L)))
  } else {
    cat("Log-likelihood: not available (the data stayed on the cluster)\n")
  }
  cat("The covariances themselves: coef(fit) or fit$Ss, fit$Sc, fit$sigma2\n")
  invisible(x)
}

# Free parameters: d f means, the two covariances less their fixed (1, 1)
# entries, and sigma2.
n_parameters <- function(d, f, structure = NULL) {
  if (is.null(structure)) structure <- c(Ss = "unstructured", Sc = "unstructured")
  as.integer(d * f + family_parameters(structure[["Ss"]], d) +
               family_parameters(structure[["Sc"]], f) + 1)
}

# A line naming the structures and the prior, NULL for a plain fit.
model_line <- function(x) {
  st <- x$structure
  parts <- c(
    if (!is.null(st) && any(st != "unstructured"))
      sprintf("Covariance structures: Ss %s, Sc %s", st[["Ss"]], st[["Sc"]]),
    if (!is.null(x$ridge) && x$ridge > 0)
      sprintf("Ridge prior with %s pseudo-observations: the estimates are a posterior mode, not the maximum-likelihood estimate",
              format(x$ridge)))
  if (length(parts)) paste(parts, collapse = "\n")
}

#' Estimates, log-likelihood and size of a tavo fit
#'
#' `coef()` returns the estimates; `logLik()` the observed-data
#' log-likelihood at them, i.e. the sum over observations of the log-density
#' of their observed entries (an observation with no observed entry adds 0),
#' computed exactly without forming the (d f) x (d f) covariance; so
#' [AIC()] and [BIC()] work. `nobs()` is the number of observations with at
#' least one observed entry (an observation with none carries no information).
#'
#' @param object A fit returned by [tavo()].
#' @param ... Unused.
#' @return `coef()`: a list with `mu`, `Ss`, `Sc` and `sigma2`; for a fit
#'   with covariates in the mean (`mean =` in [tavo()]), the d x f x k array
#'   of the mean's coefficients, named by the model matrix's columns (the
#'   covariances are in `fit$Ss`, `fit$Sc`, `fit$sigma2`).
#'   `logLik()`: an object of class `"logLik"` with attributes `df`, the
#'   number of free parameters (d f + d (d + 1) / 2 + f (f + 1) / 2 - 1 for
#'   unstructured `Ss` and `Sc`, fewer with `structure`; they are listed in
#'   [vcov.tavo()]), and `nobs` = `nobs()`. `nobs()`: the number of
#'   observations with an observed entry.
#' @examples
#' fit <- tavo(airweeks)
#' coef(fit)$sigma2
#' logLik(fit)
#' c(AIC = AIC(fit), BIC = BIC(fit), n = nobs(fit))
#' @name tavo-methods
NULL

#' @rdname tavo-methods
#' @export
coef.tavo <- function(object, ...) {
  if (!is.null(object$coefficients)) return(object$coefficients)
  object[c("mu", "Ss", "Sc", "sigma2")]
}

#' @rdname tavo-methods
#' @export
logLik.tavo <- function(object, ...) {
  # A loader fit's data stayed on the cluster; its last E-step (or a pass
  # of the workers after the last iteration) gave the log-likelihood at the
  # estimates.
  kept <- is.null(object$completed) && !is.null(object$loglik) && !is.na(object$loglik)
  check_fit(object, sys.call(), need_data = !kept, arg = "object")
  ll <- if (kept) object$loglik else {
    pr <- fit_problem(object)
    # With covariates each observation has its own mean: the log-density of
    # x_i at M_i is that of x_i - M_i at 0.
    x <- if (is.null(fit_design(object))) pr$x else pr$x - fit_scale_means(object)
    mu <- if (is.null(fit_design(object))) pr$p$mu else matrix(0, object$d, object$f)
    sum(tavo_loglik_cpp(x, object$d, object$f, mu, pr$p$Sc, pr$p$Ss, pr$p$sigma2)) +
      log_density_offset(fit_rows(object), object$d, object$f,
                         object$missing, object$scale, object$transform)
  }
  structure(ll,
            df = n_parameters(object$d, object$f, object$structure),
            nobs = nobs(object), class = "logLik")
}

#' @rdname tavo-methods
#' @export
nobs.tavo <- function(object, ...) object$n_observed

#' Update and refit a tavo fit
#'
#' Refits with the call's arguments changed, as [stats::update()] does; the
#' sample, `data` and `covariates` of the call are evaluated again, so a fit
#' keeps its covariates. `mean` is updated as a formula, as
#' [stats::update.formula()] does: `update(fit, mean = ~ . + x)` adds the
#' term `x` to the fit's mean model (`~ 1` for a fit without covariates).
#'
#' @param object A fit returned by [tavo()].
#' @param ... Arguments of [tavo()] to change (`name = NULL` removes one).
#' @param evaluate If `FALSE`, the updated call is returned instead of fitted.
#' @return The new fit, or the call.
#' @examples
#' fit <- tavo(airweeks)
#' first <- data.frame(half = rep(c("early", "late"), c(10, 11)))
#' fit2 <- update(fit, mean = ~ . + half, covariates = first)
#' dimnames(coef(fit2))[[3]]
#' @importFrom stats update
#' @export
update.tavo <- function(object, ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  if ("mean" %in% names(extras)) {
    new <- eval(extras$mean, parent.frame())
    if (inherits(new, "formula")) {
      old <- object$mean_model$formula
      if (is.null(old)) old <- stats::as.formula("~ 1", env = environment(new))
      extras$mean <- stats::update.formula(old, new)
    }
  }
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}
