#' Plot a tavo fit
#'
#' Draws, each on a page of its own:
#' \describe{
#'   \item{`"correlation"` (1)}{heat maps of the row correlations
#'     `cov2cor(Ss)` and the column correlations `cov2cor(Sc)` side by side,
#'     blue for negative, red for positive, white at 0, with a colour key;
#'     the values are printed in the cells of matrices of at most 12 rows.}
#'   \item{`"trace"` (2)}{the convergence of EM: `log10` of the relative
#'     change of the parameters at each iteration with the tolerance as a
#'     dashed line, and the log-likelihood by iteration when the fit records
#'     it (`fit$trace`). A fit without a trace gets a page saying so.}
#'   \item{`"imputed"` (3)}{one panel per row variable: the observed entries
#'     (grey) and the conditional means put in for the missing ones
#'     (coloured) against the column, with the fitted mean `mu` as a line
#'     (with covariates in the mean, a line for each distinct covariate
#'     pattern's fitted mean, or for the average fitted mean `mu` when there
#'     are more than six patterns), on the data's scale: for a row variable with a transform
#'     (`transform =` in [tavo()]), `mu` transformed back, as the completed
#'     values are.
#'     With `imputations`, a vertical segment per missing entry spans its
#'     imputed values: their range for fewer than 40 imputations, their 2.5%
#'     to 97.5% quantiles otherwise. The points are spread sideways by a
#'     fixed offset per observation; of more than 2000 observed or 300
#'     missing entries in a panel every k-th is drawn. Pages hold at most 12
#'     panels.}
#'   \item{`"missing"` (4)}{a map of the missing entries, observations
#'     across and the d f positions (`row:column`) down, with the share
#'     missing per position alongside. Beyond 250 observations, consecutive
#'     observations are pooled into at most 200 bins and the map shows the
#'     share missing per bin.}
#' }
#' No random numbers are used, so plotting leaves the random number stream
#' alone. The graphical parameters are restored on exit.
#'
#' @param x A fit returned by [tavo()].
#' @param which The plots to draw, by name or number (1 to 4, in the order
#'   above). Default: all four, or only `"correlation"` and `"trace"` for a
#'   fit from loader functions, whose data stayed on the cluster; asking
#'   for the others for such a fit is an error.
#' @param imputations `NULL`, or multiple imputations of the fit's missing
#'   entries as returned by [tavo_impute()]: a list of completed samples of
#'   the fit's own sample, each in a shape [tavo()] accepts (a d x f x n
#'   array, a list of n d x f matrices, an n x (d f) matrix or data frame;
#'   for a fit from a formula, a long data frame with the formula's columns,
#'   placed by its labels in any row order). Their observed entries must be
#'   the fit's. Used by `"imputed"`.
#' @param ask Whether to ask before each new page, as [plot.lm()] does:
#'   by default when more than one page is drawn on an interactive device.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @seealso [tavo()], [tavo_impute()], [fitted.tavo()].
#' @examples
#' fit <- tavo(airweeks)
#' plot(fit, which = "correlation")
#' plot(fit, which = 4)
#' plot(fit, which = "imputed", imputations = tavo_impute(fit, m = 20, seed = 1))
#' @export
plot.tavo <- function(x, which = c("correlation", "trace", "imputed", "missing"),
                      imputations = NULL, ask = NULL, ...) {
  call <- sys.call()
  check_is_fit(x, "x", call)
  has_data <- !is.null(x$completed)
  if (missing(which) && !has_data) which <- c("correlation", "trace")
  which <- plot_which(which, has_data, call)
  imp <- if ("imputed" %in% which && !is.null(imputations)) {
    imputed_values(x, imputations, call)
  }
  pages <- sum(vapply(which, function(w) {
    if (w == "imputed") ceiling(x$d / 12) else 1
  }, numeric(1)))
  if (is.null(ask)) ask <- pages > 1L && grDevices::dev.interactive()
  ask <- check_flag(ask, "ask", call)

  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op), add = TRUE)
  if (ask) {
    oask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(oask), add = TRUE)
  }
  for (w in which) {
    switch(w,
      correlation = plot_correlation(x),
      trace = plot_trace(x),
      imputed = plot_imputed(x, imp),
      missing = plot_missing(x))
  }
  invisible(x)
}

plot_kinds <- c("correlation", "trace", "imputed", "missing")

# The imputations' values at the fit's missing entries: a matrix with one
# row per entry of `fit$missing` and one column per imputation.
imputed_values <- function(fit, imputations, call) {
  rows <- check_plot_imputations(imputations, fit, call)
  vals <- vapply(rows, function(x) x[fit$missing], numeric(length(fit$missing)))
  matrix(vals, length(fit$missing), length(rows))
}

# A completed sample of `fit` in any shape tavo_impute() returns -> its
# n x (d f) rows. A long data frame of a fit from a formula is placed by its
# labels, whatever the order of its rows: NULL when they are not the fit's.
sample_rows <- function(fit, y, call, arg) {
  fs <- fit$shape
  if (identical(fs$kind, "formula") && is.data.frame(y) &&
      all(all.vars(fs$formula) %in% names(y))) {
    a <- long_to_array(fs$formula, y, call)
    at <- Map(match, fs$dimnames, dimnames(a))
    if (any(dim(a) != lengths(fs$dimnames)) || anyNA(unlist(at))) return(NULL)
    y <- a[at[[1L]], at[[2L]], at[[3L]], drop = FALSE]
  }
  as_rows(y, fit$d, fit$f, call, arg = arg)$x
}

# The fitted means the "imputed" page draws, on the user's scale (a
# transformed row variable's mean transformed back, the conditional median
# there, as the completed values are): rows of vec(mean), one per distinct
# covariate pattern (attribute "each" TRUE) while there are at most
# `most` of them, else the one row of mu (the average fitted mean with
# covariates, "each" FALSE).
plot_means <- function(fit, most = 6L) {
  X <- fit_design(fit)
  patterns <- if (!is.null(X)) which(!duplicated(X))
  each <- !is.null(X) && length(patterns) <= most
  rows <- if (each) mean_rows(fit)[patterns, , drop = FALSE] else {
    apply_transform(matrix(fit$mu, 1L), fit$d, fit$f, fit$transform, "inverse")
  }
  structure(rows, each = each)
}

# ---- correlation --------------------------------------------------------------

# Colours and breaks of the correlation maps: an odd number of classes
# symmetric around 0, so that the middle class, around 0, is white.
cor_breaks <- seq(-1, 1, length.out = 22L)
cor_colours <- function() grDevices::hcl.colors(21L, "Blue-Red 3")

plot_correlation <- function(fit) {
  graphics::layout(matrix(1:3, 1L), widths = c(1, 1, 0.3))
  graphics::par(oma = c(0, 0, 0, 0))
  cor_map(stats::cov2cor(fit$Ss), "Row correlations (Ss)",
          dim_labels(rownames(fit$mu), fit$d))
  ys <- cor_map(stats::cov2cor(fit$Sc), "Column correlations (Sc)",
                dim_labels(colnames(fit$mu), fit$f))
  # The key spans the height of the map next to it.
  colour_key(cor_breaks, cor_colours(), c(-1, -0.5, 0, 0.5, 1),
             "correlation", plt_y = ys)
}

dim_labels <- function(names, k) {
  if (is.null(names)) as.character(seq_len(k)) else names
}

# Margin in lines for axis labels written perpendicular to the axis.
label_lines <- function(labels, cex = 1) {
  min(12, 1.5 + 0.62 * cex * max(nchar(labels), 1L))
}

# A correlation matrix as a square heat map, entry [1, 1] at the top left.
cor_map <- function(R, main, labels) {
  p <- nrow(R)
  R <- pmin(pmax(R, -1), 1)  # rounding can step just outside [-1, 1]
  cex_lab <- if (p > 20) 0.7 else 0.9
  side <- label_lines(labels, cex_lab)
  # Column labels run along the axis while they fit side by side.
  las_x <- if (p * max(nchar(labels), 1L) <= 36) 1 else 2
  bottom <- if (las_x == 1) 2.5 else side
  graphics::par(pty = "s", mar = c(bottom, side, 3, 0.5), mgp = c(3, 0.5, 0))
  graphics::image(x = 0.5 + 0:p, y = 0.5 + 0:p, z = t(R[p:1, , drop = FALSE]),
                  col = cor_colours(), breaks = cor_breaks, axes = FALSE,
                  xlab = "", ylab = "", main = main)
  # Label every axis position only while the labels fit; axis() drops
  # overlapping ones along the bottom but not when written sideways.
  at <- seq_len(p)
  if (p > 40) at <- unique(round(seq(1, p, length.out = 40)))
  graphics::axis(1, at = at, labels = labels[at], las = las_x, tick = FALSE,
                 cex.axis = cex_lab)
  graphics::axis(2, at = p + 1 - at, labels = labels[at], las = 1,
                 tick = FALSE, cex.axis = cex_lab)
  if (p > 1 && p <= 40) {
    graphics::abline(h = 0.5 + 1:(p - 1), v = 0.5 + 1:(p - 1), col = "white",
                     lwd = 0.5)
  }
  graphics::box(col = "grey40")
  if (p <= 12) {
    ij <- which(!is.na(R), arr.ind = TRUE)
    v <- R[ij]
    graphics::text(ij[, 2L], p + 1 - ij[, 1L], formatC(v, format = "f", digits = 2),
                   cex = min(1, 6 / p),
                   col = ifelse(abs(v) > 0.6, "white", "black"))
  }
  # Bottom and top of the map as fractions of the device height.
  graphics::grconvertY(graphics::par("usr")[3:4], "user", "ndc")
}

# A vertical colour key for classes `breaks` coloured `col`.
# With `plt_y`, the key's bottom and top as fractions of the height of its
# figure region.
colour_key <- function(breaks, col, at, label, plt_y = NULL) {
  graphics::par(pty = "m", mar = c(6, 0.6, 4, 3.2), mgp = c(3, 0.5, 0))
  if (!is.null(plt_y)) graphics::par(plt = c(0.08, 0.45, plt_y))
  k <- length(col)
  graphics::image(x = c(0, 1), y = breaks, z = matrix(breaks[-1L] - diff(breaks) / 2, 1L),
                  col = col, breaks = breaks, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, at = at, las = 1, cex.axis = 0.85)
  graphics::box(col = "grey40")
  graphics::mtext(label, side = 3, line = 0.7, cex = 0.8)
}

# ---- trace --------------------------------------------------------------------

plot_trace <- function(fit) {
  tr <- fit$trace
  ok <- is.data.frame(tr) && nrow(tr) > 0L &&
    all(c("iteration", "change") %in% names(tr))
  if (!ok) {
    graphics::layout(1)
    graphics::par(mar = c(1, 1, 3, 1))
    graphics::plot.new()
    graphics::title(main = "Convergence trace")
    graphics::text(0.5, 0.55, "This fit keeps no convergence trace.", cex = 1.1)
    graphics::text(0.5, 0.42, convergence_line(fit), cex = 0.9, col = "grey30")
    graphics::box(col = "grey70")
    return(invisible())
  }
  has_ll <- "loglik" %in% names(tr) && any(is.finite(tr$loglik))
  graphics::layout(matrix(seq_len(1L + has_ll), 1L))
  graphics::par(mar = c(4.5, 4.5, 3, 1), las = 1)
  it <- tr$iteration
  lc <- log10(tr$change)
  keep <- is.finite(it) & is.finite(lc)
  tol <- log10(fit$tol)
  yl <- range(lc[keep], if (is.finite(tol)) tol)
  graphics::plot(it[keep], lc[keep], type = "o", pch = 16, cex = 0.5,
                 ylim = yl, xlab = "Iteration",
                 ylab = "log10(relative change)",
                 main = sprintf("Convergence of %s",
                                if (is.null(fit$algorithm)) "EM" else toupper(fit$algorithm)))
  if (is.finite(tol)) {
    graphics::abline(h = tol, lty = 2, col = "grey30")
    graphics::mtext(sprintf("tol = %g", fit$tol), side = 3, line = 0.2,
                    adj = 1, cex = 0.8, col = "grey30")
  }
  if (has_ll) {
    keep <- is.finite(it) & is.finite(tr$loglik)
    graphics::plot(it[keep], tr$loglik[keep], type = "o", pch = 16, cex = 0.5,
                   xlab = "Iteration", ylab = "", main = "Log-likelihood")
  }
}

# ---- observed and imputed entries ---------------------------------------------

imputed_colour <- "#D55E00"

plot_imputed <- function(fit, imp) {
  d <- fit$d
  f <- fit$f
  n <- fit$n
  X <- completed_rows(fit)
  miss <- missing_matrix(fit)
  centre <- plot_means(fit)
  # Interval per missing entry (rows of `imp` follow fit$missing).
  if (!is.null(imp)) {
    m <- ncol(imp)
    probs <- if (m < 40) c(0, 1) else c(0.025, 0.975)
    lim <- row_quantiles(imp, probs)
    lo <- hi <- matrix(NA_real_, n, d * f)
    lo[fit$missing] <- lim[, 1L]
    hi[fit$missing] <- lim[, 2L]
    interval <- if (m < 40) {
      sprintf("range of %d imputations", m)
    } else {
      sprintf("2.5-97.5%% of %d imputations", m)
    }
  }
  # A fixed sideways offset per observation (golden-ratio sequence).
  offset <- ((seq_len(n) * 0.6180339887) %% 1 - 0.5) * 0.5
  rn <- dim_labels(rownames(fit$mu), d)
  cn <- dim_labels(colnames(fit$mu), f)
  las_x <- if (max(nchar(cn)) > 3 && f > 4) 2 else 1
  bottom <- if (las_x == 2) label_lines(cn, 0.85) else 3
  obs_col <- grDevices::adjustcolor("grey30", 0.55)
  mean_label <- paste0(
    if (is.null(fit_design(fit))) "fitted mean mu"
    else if (attr(centre, "each")) "fitted means (one line per covariate pattern)"
    else "average fitted mean mu",
    if (any(fit$transform != "none")) " (transformed back)")

  per_page <- 12L
  for (first in seq(1L, d, by = per_page)) {
    rows <- first:min(d, first + per_page - 1L)
    grid <- rev(grDevices::n2mfrow(length(rows)))  # rows <= columns
    cells <- matrix(seq_len(prod(grid)), grid[1L], grid[2L], byrow = TRUE)
    cells[cells > length(rows)] <- 0L
    graphics::layout(rbind(cells, length(rows) + 1L),
                     heights = c(rep(1, grid[1L]), 0.18 * grid[1L]))
    graphics::par(oma = c(0, 0, 2.5, 0), mar = c(bottom, 4, 2.2, 0.8),
                  mgp = c(2.5, 0.6, 0), las = 1)
    thinned <- FALSE
    for (r in rows) {
      ks <- r + (seq_len(f) - 1L) * d
      v <- X[, ks, drop = FALSE]
      ms <- miss[, ks, drop = FALSE]
      xs <- col(v) + offset
      yl <- range(v, if (!is.null(imp)) c(lo[, ks], hi[, ks]), centre[, ks],
                  finite = TRUE)
      graphics::plot(NA, xlim = c(0.6, f + 0.4), ylim = yl, axes = FALSE,
                     xlab = "", ylab = "", main = rn[r])
      graphics::axis(1, at = seq_len(f), labels = cn, las = las_x,
                     cex.axis = 0.85)
      graphics::axis(2, cex.axis = 0.85)
      graphics::box(col = "grey50")
      graphics::abline(v = seq_len(f - 1L) + 0.5, col = "grey90")
      # Beyond 2000 observed or 300 missing entries in a panel, every k-th
      # is drawn: a fixed rule, so the picture does not change between calls.
      o <- thin(which(!ms), 2000L)
      mi <- thin(which(ms), 300L)
      thinned <- thinned || attr(o, "thinned") || attr(mi, "thinned")
      graphics::points(xs[o], v[o], pch = 16,
                       cex = if (length(o) > 500L) 0.6 else 0.85, col = obs_col)
      for (j in seq_len(nrow(centre))) {
        graphics::lines(seq_len(f), centre[j, ks], col = "grey10", lwd = 1.2)
      }
      if (length(mi)) {
        if (!is.null(imp)) {
          alpha <- min(0.6, max(0.2, 20 / length(mi)))
          graphics::segments(xs[mi], lo[, ks][mi], xs[mi], hi[, ks][mi],
                             col = grDevices::adjustcolor(imputed_colour, alpha),
                             lwd = 1.5)
        }
        graphics::points(xs[mi], v[mi], pch = 21, cex = 1.1, bg = imputed_colour,
                         col = "white", lwd = 0.6)
      }
    }
    graphics::par(mar = c(0, 0, 0, 0))
    graphics::plot.new()
    labels <- c("observed", "imputed (conditional mean)",
                if (!is.null(imp)) interval, mean_label)
    with_imp <- !is.null(imp)
    graphics::legend("center", legend = labels, horiz = TRUE, bty = "n",
                     text.width = graphics::strwidth(labels, cex = 0.9) +
                       graphics::strwidth("MMM", cex = 0.9),
                     pch = c(16, 21, if (with_imp) NA, NA),
                     pt.bg = c(NA, imputed_colour, if (with_imp) NA, NA),
                     col = c(obs_col, "white",
                             if (with_imp) grDevices::adjustcolor(imputed_colour, 0.6),
                             "grey10"),
                     lty = c(NA, NA, if (with_imp) 1, 1),
                     lwd = c(NA, NA, if (with_imp) 2, 1.2),
                     pt.cex = c(1, 1.3, if (with_imp) NA, NA),
                     cex = 0.9)
    if (thinned) {
      graphics::mtext(paste("Crowded panels show every k-th entry: at most",
                            "2000 observed and 300 imputed ones"),
                      side = 1, line = -1.3, cex = 0.7, col = "grey30")
    }
    graphics::mtext("Observed and imputed entries", side = 3, outer = TRUE,
                    line = 0.8, font = 2, cex = 1.1)
  }
}

# Quantiles (stats::quantile()'s default type 7) of each row of `v`, all
# rows at once: one column per probability.
row_quantiles <- function(v, probs) {
  m <- ncol(v)
  if (!nrow(v)) return(matrix(numeric(0), 0L, length(probs)))
  sorted <- if (m > 1L) t(apply(v, 1L, sort, na.last = TRUE)) else v
  q <- vapply(probs, function(p) {
    h <- (m - 1) * p + 1
    lo <- floor(h)
    hi <- min(lo + 1, m)
    sorted[, lo] + (h - lo) * (sorted[, hi] - sorted[, lo])
  }, numeric(nrow(v)))
  matrix(q, nrow(v))
}

# Every k-th of `i`, so that at most `most` remain.
thin <- function(i, most) {
  thinned <- length(i) > most
  if (thinned) i <- i[seq(1L, length(i), by = ceiling(length(i) / most))]
  structure(i, thinned = thinned)
}

# ---- missing-data map ---------------------------------------------------------

plot_missing <- function(fit) {
  n <- fit$n
  d <- fit$d
  f <- fit$f
  p <- d * f
  i <- (fit$missing - 1L) %% n + 1L
  k <- (fit$missing - 1L) %/% n + 1L
  binned <- n > 250L
  size <- if (binned) ceiling(n / 200) else 1L
  nb <- ceiling(n / size)
  bin <- (i - 1L) %/% size + 1L
  per_bin <- as.numeric(tabulate((seq_len(n) - 1L) %/% size + 1L, nb))
  share <- matrix(tabulate(bin + nb * (k - 1L), nb * p), nb, p) / per_bin
  by_position <- tabulate(k, p) / n

  rn <- dim_labels(rownames(fit$mu), d)
  cn <- dim_labels(colnames(fit$mu), f)
  pos <- paste(rep(rn, f), rep(cn, each = d), sep = ":")
  # The labels of an array's, a list's or a matrix's observations; a data
  # frame's rows are numbered.
  obs <- if (!identical(fit$shape$kind, "data.frame")) observation_labels(fit)
  if (is.null(obs) || binned) obs <- as.character(seq_len(n))

  if (binned) {
    col <- grDevices::hcl.colors(10L, "Grays", rev = TRUE)
    breaks <- seq(0, 1, length.out = 11L)
  } else {
    col <- c("grey94", "grey15")
    breaks <- c(-0.5, 0.5, 1.5)
  }
  cex_pos <- if (p > 40) 0.6 else 0.8
  left <- label_lines(pos, cex_pos)
  obs_at <- if (binned) {
    at <- pretty(c(1, n), 8L)
    at[at >= 1 & at <= n]
  } else {
    unique(round(seq(1, n, length.out = min(n, 30L))))
  }
  bottom <- if (binned) 4 else label_lines(obs[obs_at], 0.8)
  graphics::layout(matrix(1:(2L + binned), 1L),
                   widths = c(4, 1.1, if (binned) 0.45))
  graphics::par(mar = c(bottom, left, 4, 0.5), mgp = c(2.5, 0.5, 0))
  graphics::image(x = 0.5 + (0:nb) * size, y = 0.5 + 0:p,
                  z = share[, p:1, drop = FALSE], col = col, breaks = breaks,
                  axes = FALSE, xlab = if (binned) "Observation" else "",
                  ylab = "", xlim = c(0.5, n + 0.5))
  pos_at <- seq_len(p)
  if (p > 60) pos_at <- unique(round(seq(1, p, length.out = 60)))
  graphics::axis(2, at = p + 1 - pos_at, labels = pos[pos_at], las = 1,
                 tick = FALSE, cex.axis = cex_pos)
  graphics::axis(1, at = obs_at, labels = obs[obs_at],
                 las = if (binned) 1 else 2, cex.axis = 0.8)
  if (d > 1 && f > 1 && p <= 200) {
    graphics::abline(h = p + 0.5 - d * seq_len(f - 1L), col = "white", lwd = 1.5)
  }
  graphics::box(col = "grey40")
  ys <- graphics::grconvertY(graphics::par("usr")[3:4], "user", "ndc")
  graphics::title(main = sprintf("Missing entries: %s of %s (%.1f%%)%s",
                                 format(length(fit$missing), big.mark = ","),
                                 format(n * p, big.mark = ","),
                                 100 * length(fit$missing) / (n * p),
                                 if (binned) sprintf(", share per %d observations", size) else ""),
                  adj = 0, line = 2)
  if (!binned) {
    graphics::legend("bottomright", inset = c(0, 1), xpd = NA, horiz = TRUE,
                     legend = c("observed", "missing"), fill = col,
                     border = "grey40", bty = "n", cex = 0.85)
  }
  # Share missing per position, alongside.
  graphics::par(mar = c(bottom, 1.5, 4, 1))
  graphics::plot(NA, xlim = c(0, max(by_position, 0.05)), ylim = c(0.5, p + 0.5),
                 yaxs = "i", axes = FALSE, xlab = "", ylab = "")
  y <- p + 1 - seq_len(p)
  graphics::rect(0, y - 0.35, by_position, y + 0.35, col = "grey40",
                 border = NA)
  graphics::axis(1, cex.axis = 0.8)
  graphics::box(col = "grey70")
  graphics::mtext("share missing", side = 3, line = 0.5, cex = 0.8)
  if (binned) {
    colour_key(breaks, col, seq(0, 1, 0.25), "share", plt_y = ys)
  }
}
