# The overimputation check of a fit: each observed entry in turn treated as
# missing and predicted from the other observed entries of its observation,
# at the fit's estimates; how often the intervals cover the value, and how
# far the predictions fall from it.
#
# For observation i with observed set o and K = (Sigma_oo)^-1, the
# conditional of entry p of o given the rest of o is normal with
#   mean x_p - (K (x_o - mu_o))_p / K_pp,   variance 1 / K_pp
# (the leave-one-out identity of the precision: K_pp is the conditional
# precision of x_p, and -K_pq / K_pp its regression on x_q). One inverse per
# pattern of observed entries serves every entry of every observation with
# that pattern.

#' Overimputation: how well a fit predicts the entries it saw
#'
#' A check of the model on the user's own data. Each observed entry (or a
#' random selection of them, see `entries` and `share`) is treated as
#' missing in turn and predicted from the other observed entries of its
#' observation by its conditional normal distribution at the fit's
#' estimates: the same distribution [tavo_impute()] draws a missing entry
#' from (with `method = "fixed"`), so the check shows how good the
#' imputations of the truly missing entries can be. Where the model fits,
#' about a share `level` of the central intervals cover their observed
#' value, and the predictions are closer to the values than the mean of
#' each position (what mean imputation would put in).
#'
#' The conditionals are exact: for an observation with observed set o and
#' `K` the inverse of the covariance of its observed entries, entry p has
#' conditional mean `x[p] - (K (x[o] - mu[o]))[p] / K[p, p]` and variance
#' `1 / K[p, p]`; `K` is computed once per pattern of observed entries. An
#' observation with a single observed entry predicts it from its marginal
#' distribution. The fit's estimates were made with the entry itself, so
#' the check is a little optimistic for small samples.
#'
#' For a row variable with a `transform` (see [tavo()]), the model holds on
#' the transformed scale, where the interval is central; the prediction and
#' the interval ends are transformed back (the prediction is then the
#' conditional median on the original scale, as in [predict.tavo()]).
#'
#' @param fit A fit returned by [tavo()] whose sample is held in this
#'   session (not one from loader functions).
#' @param level Probability of the central prediction intervals, in (0, 1).
#' @param entries `NULL`, or how many observed entries to check, drawn at
#'   random (all of them when there are no more).
#' @param share `NULL`, or the share of the observed entries to check, in
#'   (0, 1], drawn at random; at most one of `entries` and `share` may be
#'   given. With neither, every observed entry is checked.
#' @param seed `NULL`, or an integer for [set.seed()] for the random
#'   selection of entries (the random number state is restored afterwards).
#'   Checking every entry draws no random numbers.
#' @param x A `"tavo_overimpute"` object, or its summary.
#' @param object A `"tavo_overimpute"` object.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return An object of class `"tavo_overimpute"`, a data frame with one
#'   row per checked entry, observation after observation: `obs`, `row`,
#'   `col` (the observation, row variable and column: labels where the fit
#'   has them, numbers otherwise; labelled rows and columns are factors in
#'   the fit's order), `observed` (the value as given),
#'   `predicted` (its conditional mean given the other observed entries,
#'   back-transformed), `lower` and `upper` (the central interval at
#'   `level`), `covered` (whether it holds the observed value) and
#'   `position_mean` (the mean of the observed entries of the same row and
#'   column variable). Attribute `"level"` holds `level`.
#'
#'   `summary()` gives one row per row variable: the entries checked, the
#'   share covered, the root mean squared error of the predictions and that
#'   of the position means, in the units of the data; `print()` shows it.
#'   `plot()` draws, per row variable, the predictions against the observed
#'   values with their intervals.
#' @seealso [tavo_impute()], [predict.tavo()].
#' @examples
#' fit <- tavo(airweeks, transform = c(Ozone = "log"))
#' check <- tavo_overimpute(fit)
#' check
#' head(as.data.frame(check))
#' plot(check)
#' # a random fifth of the observed entries, at 50% intervals
#' tavo_overimpute(fit, level = 0.5, share = 0.2, seed = 1)
#' @export
tavo_overimpute <- function(fit, level = 0.9, entries = NULL, share = NULL,
                            seed = NULL) {
  call <- sys.call()
  a <- check_overimpute_args(fit, level, entries, share, seed, call)
  pr <- fit_problem(fit)
  x <- pr$x
  n <- fit$n
  d <- fit$d
  observed <- which(is.finite(x))
  at <- observed
  if (!is.null(a$count) && a$count < length(observed)) {
    rng <- with_seed(seed)
    on.exit(rng$restore())
    at <- observed[sort(sample.int(length(observed), a$count))]
  }
  at <- draw_order(at, n)
  if (is.null(fit_design(fit))) {
    cond <- loo_conditionals(x, pr$p, at, d, call)
  } else {
    # Each observation about its own mean: the conditional mean of x_i at
    # M_i is M_i plus that of x_i - M_i at 0.
    M <- fit_scale_means(fit)
    cond <- loo_conditionals(x - M, replace(pr$p, "mu", list(0 * fit$mu)), at, d, call)
    cond$mean <- cond$mean + M[at]
  }
  # Back to the user's units: times the row factor, then the inverse of the
  # row's transform (monotone, so the interval ends map to interval ends).
  pos <- (at - 1L) %/% n + 1L
  r <- (pos - 1L) %% d + 1L
  half <- stats::qnorm((1 + a$level) / 2) * cond$sd
  ends <- cbind(cond$mean, cond$mean - half, cond$mean + half) * fit$scale[r]
  for (k in which(fit$transform != "none")) {
    hit <- r == k
    ends[hit, ] <- transform_kinds[[fit$transform[[k]]]]$inverse(ends[hit, ])
  }
  user <- fit_rows(fit)
  value <- user[at]
  i <- (at - 1L) %% n + 1L
  # Row and column labels as factors, so that summaries and panels keep the
  # fit's order.
  label <- function(lab, k) if (is.null(lab)) k else factor(lab[k], lab)
  obs_lab <- if (identical(fit$shape$kind, "formula")) fit$shape$dimnames[[3L]]
             else observation_labels(fit)
  out <- data.frame(obs = if (is.null(obs_lab)) i else obs_lab[i],
                    row = label(rownames(fit$mu), r),
                    col = label(colnames(fit$mu), (pos - 1L) %/% d + 1L),
                    observed = value, predicted = ends[, 1L], lower = ends[, 2L],
                    upper = ends[, 3L], covered = ends[, 2L] <= value & value <= ends[, 3L],
                    position_mean = colMeans(user, na.rm = TRUE)[pos],
                    stringsAsFactors = FALSE)
  structure(out, class = c("tavo_overimpute", "data.frame"), level = a$level)
}

# x: n x (d f) rows on the fit scale (NA where missing); p: the estimates
# there; at: observed positions in x. The mean and standard deviation of
# each entry at `at` given the other observed entries of its observation.
loo_conditionals <- function(x, p, at, d, call) {
  n <- nrow(x)
  i <- (at - 1) %% n + 1
  pos <- (at - 1) %/% n + 1
  # Observations by the positions they miss: a key per observation.
  miss <- which(!is.finite(x))
  key <- character(n)
  if (length(miss)) {
    gaps <- split((miss - 1) %/% n + 1, (miss - 1) %% n + 1)
    key[as.integer(names(gaps))] <- vapply(gaps, paste, "", collapse = " ")
  }
  mu <- as.vector(p$mu)
  mean <- sd <- numeric(length(at))
  for (e in split(seq_along(at), key[i])) {
    rows <- unique(i[e])
    o <- which(is.finite(x[rows[[1L]], ]))
    ro <- (o - 1) %% d + 1
    co <- (o - 1) %/% d + 1
    S <- p$sigma2 * p$Sc[co, co, drop = FALSE] * p$Ss[ro, ro, drop = FALSE]
    if (length(o) == 1L) {
      mean[e] <- mu[o]
      sd[e] <- sqrt(S[[1L]])
      next
    }
    R <- tryCatch(chol(S), error = function(err) NULL)
    if (is.null(R)) {
      stop(degenerate_fit_error(call, sprintf(
        "the fitted covariance of the observed entries of observation %d is not numerically positive definite",
        rows[[1L]]), "check `fit`"))
    }
    K <- chol2inv(R)
    # Only the columns of K (K symmetric: rows of the products) that the
    # checked entries need.
    cols <- unique(pos[e])
    j <- match(cols, o)
    resid <- sweep(x[rows, o, drop = FALSE], 2L, mu[o])
    G <- resid %*% K[, j, drop = FALSE]
    kk <- diag(K)[j]
    at_e <- cbind(match(i[e], rows), match(pos[e], cols))
    mean[e] <- x[at[e]] - G[at_e] / kk[at_e[, 2L]]
    sd[e] <- sqrt(1 / kk[at_e[, 2L]])
  }
  list(mean = mean, sd = sd)
}

# The checked entries of each row variable checked, in the fit's order.
split_by_row <- function(x) {
  split(as.data.frame(x), if (is.factor(x$row)) droplevels(x$row) else factor(x$row))
}

#' @rdname tavo_overimpute
#' @export
summary.tavo_overimpute <- function(object, ...) {
  err <- function(a, b) sqrt(mean((a - b)^2))
  by_row <- split_by_row(object)
  out <- data.frame(
    row = names(by_row),
    entries = vapply(by_row, nrow, 1L),
    coverage = vapply(by_row, function(v) mean(v$covered), 1),
    rmse = vapply(by_row, function(v) err(v$observed, v$predicted), 1),
    rmse_position_mean = vapply(by_row, function(v) err(v$observed, v$position_mean), 1),
    stringsAsFactors = FALSE, row.names = NULL)
  structure(out, class = c("summary.tavo_overimpute", "data.frame"),
            level = attr(object, "level"))
}

#' @rdname tavo_overimpute
#' @export
print.summary.tavo_overimpute <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  level <- attr(x, "level")
  cat(sprintf(paste0(
    "Overimputation check of a tavo fit: %s observed entries, each predicted\n",
    "from the other observed entries of its observation at the fit's estimates;\n",
    "%s intervals cover %.1f%% of them\n\n"),
    format(sum(x$entries)),
    if (is.null(level)) "central" else sprintf("central %g%%", 100 * level),
    100 * sum(x$coverage * x$entries) / sum(x$entries)))
  tab <- data.frame(entries = x$entries, covered = sprintf("%.1f%%", 100 * x$coverage),
                    rmse = signif(x$rmse, digits),
                    `rmse of position mean` = signif(x$rmse_position_mean, digits),
                    row.names = x$row, check.names = FALSE)
  print(tab)
  invisible(x)
}

#' @rdname tavo_overimpute
#' @export
print.tavo_overimpute <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary(x), digits = digits)
  cat("\nOne row per checked entry: as.data.frame(x); plot(x) draws them\n")
  invisible(x)
}

#' @rdname tavo_overimpute
#' @export
plot.tavo_overimpute <- function(x, ...) {
  level <- attr(x, "level")
  by_row <- split_by_row(x)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op), add = TRUE)
  covered_col <- grDevices::adjustcolor("grey30", 0.45)
  missed_col <- grDevices::adjustcolor(imputed_colour, 0.8)
  per_page <- 12L
  for (first in seq(1L, length(by_row), by = per_page)) {
    panels <- by_row[first:min(length(by_row), first + per_page - 1L)]
    grid <- rev(grDevices::n2mfrow(length(panels)))  # rows <= columns
    graphics::par(mfrow = grid, oma = c(0, 0, 2.5, 0), mar = c(4, 4, 2.2, 0.8),
                  mgp = c(2.3, 0.6, 0), las = 1)
    for (name in names(panels)) {
      v <- panels[[name]]
      # A fixed rule, as in plot.tavo(): beyond 2000 entries every k-th.
      v <- v[thin(seq_len(nrow(v)), 2000L), , drop = FALSE]
      lim <- range(v$observed, v$lower, v$upper, finite = TRUE)
      graphics::plot(NA, xlim = range(v$observed), ylim = lim,
                     xlab = "observed", ylab = "predicted",
                     main = sprintf("%s: %.0f%% covered", name,
                                    100 * mean(panels[[name]]$covered)),
                     font.main = 1, cex.main = 1)
      graphics::abline(0, 1, col = "grey50", lty = 2)
      col <- ifelse(v$covered, covered_col, missed_col)
      graphics::segments(v$observed, v$lower, v$observed, v$upper, col = col)
      graphics::points(v$observed, v$predicted, pch = 16, cex = 0.6, col = col)
    }
    graphics::mtext(sprintf(
      "Each entry predicted from the rest of its observation: %s intervals, misses in orange",
      if (is.null(level)) "central" else sprintf("%g%%", 100 * level)),
      side = 3, outer = TRUE, line = 0.8, font = 2, cex = 0.8)
  }
  invisible(x)
}
