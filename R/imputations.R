#' Multiple imputations of a tavo fit: shapes, analyses and pooling
#'
#' [tavo_impute()] returns an object of class `"tavo_imputations"`: a list of
#' `m` completed samples named `"1"`, ..., `"m"`, each in the shape the data
#' were given in, so `imp[[k]]` is the k-th and `lapply(imp, f)` works. The
#' methods below give the completed samples in the shapes analyses need and
#' plug them into \pkg{mice} and \pkg{mitools}.
#'
#' `complete()` is the generic of \pkg{tidyr}, which tavo re-exports as
#' \pkg{mice} does: `complete(imp, ...)` works after `library(tavo)` alone,
#' as for a `"mids"` object, and is the same function with \pkg{mice} or
#' \pkg{tidyr} attached. `action` is a number k (the k-th completed sample; 0 the data
#' with their missing entries, `NA`), `"all"` (a list of the m samples) or
#' `"long"` (the m samples stacked, with columns `.imp` (1..m) and `.id`
#' (row within a sample) first). `include = TRUE` adds the data with their
#' missing entries as imputation 0 to `"all"` and `"long"`.
#'
#' The shapes:
#' * `"input"`: the shape the data were given in. For a fit from a formula
#'   (long or wide), the data frame `data` itself, as \pkg{mice} gives its
#'   data back: every column, its row order and row names, with the value
#'   column (long) or the row variables (wide) filled; so
#'   `imp[[k]]$value[is.na(data$value)]` are the imputed values of the
#'   missing rows. Combinations absent from `data` are not added (the other
#'   shapes hold every entry). Otherwise a d x f x n array, a list of
#'   matrices, an n x (d f) matrix or data frame.
#' * `"panel"`: a data frame with one row per observation and column (id,
#'   col), the id varying slowest: the id and column index first, named as in
#'   the formula (otherwise `id` and `col`), then one column per row
#'   variable, named by the row labels (otherwise `V1`, `V2`, ...); a row
#'   variable named like a key or like another row variable is an error
#'   here and in `"wide"` (rename it in the data), never a renamed column. This is
#'   the form most analyses want: for airquality-like data, one row per day
#'   with a column per variable.
#' * `"wide"`: a data frame with one row per observation: its id, then the
#'   d f entries in the order of `vec()` (row index fastest), named
#'   `<row>_<col>`.
#' * `"array"`: a d x f x n array.
#'
#' For a fit with covariates in its mean (`mean =` in [tavo()]), the
#' covariates of each observation are columns of every data frame shape, so
#' that an analysis can use them (`lm(Ozone ~ group)`): in `"panel"` and
#' `"wide"` after the keys, in `"input"` of data given as an n x (d f) data
#' frame after the entries (a formula fit's `data` holds them already). A
#' covariate named like another column is an error, as for the keys.
#'
#' The id values are the formula's id values in their own type (e.g.
#' `Date`), else the names of the observations (third dimnames, list names,
#' row names), else 1..n; column values likewise.
#'
#' `with(imp, expr)` evaluates `expr` in each completed sample (a data frame
#' in shape `shape`) and returns a `"mira"` object, which `mice::pool()`
#' combines by Rubin's rules: `mice::pool(with(imp, lm(Ozone ~ Temp)))`.
#'
#' @param data,x A `"tavo_imputations"` object from [tavo_impute()].
#' @param action A number k in 0..m, `"all"` or `"long"`.
#' @param shape `"input"`, `"panel"`, `"wide"` or `"array"`; `with()` and
#'   the conversions need a data frame shape (`"panel"`, `"wide"`, or
#'   `"input"` for data given as a data frame).
#' @param include Whether `"all"` and `"long"` include the data with their
#'   missing entries as imputation 0.
#' @param expr An expression evaluated with the columns of each completed
#'   sample in scope, e.g. a model fit.
#' @param i Indices of imputations to keep.
#' @param ... Unused.
#' @return `complete()`: one completed sample, a list of them, or a data
#'   frame, as `action` says. `with()`: an object of class `"mira"` (as
#'   \pkg{mice}'s `with()` returns) holding `call`, `call1` (the call of
#'   [tavo_impute()]), `nmis` (missing entries per column of the data) and
#'   `analyses` (the m results). `[` keeps the class.
#' @seealso [tavo_as_mids()] and [tavo_as_imputationList()] for the classes
#'   of \pkg{mice} and \pkg{mitools}.
#' @examples
#' # airweeks in long form: one row per reading
#' long <- data.frame(value = as.vector(airweeks),
#'                    variable = rep(rownames(airweeks), 7 * 21),
#'                    day = rep(rep(colnames(airweeks), each = 4), 21),
#'                    week = rep(seq_len(21), each = 28))
#' fit <- tavo(value ~ variable + day | week, data = long)
#' imp <- tavo_impute(fit, m = 5, seed = 1)
#' imp
#' head(complete(imp, 1, shape = "panel"))
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   summary(mice::pool(with(imp, lm(Ozone ~ Temp + Wind))))
#' }
#' @name tavo_imputations
NULL

# The object: completed samples (n x (d f) rows in the user's units) in the
# target's shape, with what the methods need.
new_imputations <- function(rows, fit, tg, a, seed, refits, call) {
  out <- lapply(rows, from_rows, fit$d, fit$f, tg$shape)
  names(out) <- as.character(seq_along(out))
  info <- list(method = a$method, d = fit$d, f = fit$f, n = tg$n,
               labels = fit_labels(fit), shape = tg$shape,
               missing = tg$missing, transform = fit$transform,
               bounds = a$bounds[c("lower", "upper")], newdata = tg$newdata,
               resample = a$resample, ridge = fit$ridge + a$ridge,
               covariates = tg$covariates,
               ridge_chosen = isTRUE(a$ridge_chosen) && a$ridge > 0,
               call = call)
  # The data frame given holds only the combinations present in it: the
  # draws of the others are kept here, for the other shapes.
  if (identical(tg$shape$kind, "data")) {
    info$imputed <- vapply(rows, function(x) x[tg$missing], numeric(length(tg$missing)))
    dim(info$imputed) <- c(length(tg$missing), length(rows))
  }
  structure(out, class = "tavo_imputations", seed = seed, tavo = info,
            refits = refits)
}

#' @rdname tavo_imputations
#' @export
print.tavo_imputations <- function(x, ...) {
  info <- attr(x, "tavo")
  m <- length(x)
  total <- info$n * info$d * info$f
  cat(sprintf("%d imputations by tavo (%s)\n", m, switch(info$method,
    bootstrap = "proper: each at the estimates of a bootstrap refit",
    fixed = "at the fit's estimates")))
  cat(sprintf("%d %sobservations of %d x %d matrices; %d of %d entries imputed (%.1f%%)\n",
              info$n, if (isTRUE(info$newdata)) "new " else "", info$d, info$f,
              length(info$missing), total, 100 * length(info$missing) / total))
  lab <- info$labels[[1L]]
  name <- function(r) if (is.null(lab)) paste("row", r) else lab[r]
  if (!is.null(info$transform)) {
    r <- which(info$transform != "none")
    cat("Transformed:", paste(sprintf("%s (%s)", name(r), info$transform[r]),
                              collapse = ", "), "\n")
  }
  if (!is.null(info$bounds$lower)) {
    r <- which(is.finite(info$bounds$lower) | is.finite(info$bounds$upper))
    cat("Bounds:", paste(sprintf("%s in [%s, %s]", name(r),
                                 format(info$bounds$lower[r]),
                                 format(info$bounds$upper[r])),
                         collapse = ", "), "\n")
  }
  rf <- attr(x, "refits")
  if (!is.null(rf)) {
    redrawn <- sum(rf$redrawn)
    cat(sprintf("Refits (%s bootstrap): %d of %d converged (median %s iterations)\n",
                info$resample, sum(rf$converged), nrow(rf),
                format(stats::median(rf$iter))))
    if (isTRUE(info$ridge > 0)) {
      cat(sprintf("  with a ridge prior of %s pseudo-observations%s\n", format(info$ridge),
                  if (isTRUE(info$ridge_chosen)) ", chosen by cross-validation" else ""))
    }
    if (redrawn) {
      cat(sprintf("  %d degenerate or unidentified resamples drawn again\n", redrawn))
    }
  }
  seed <- attr(x, "seed")
  if (length(seed) == 1L) cat("Seed:", seed, "\n")
  cat("complete(imp, k, shape = \"panel\"): the k-th completed data set\n",
      "mice::pool(with(imp, <analysis>)): an analysis pooled by Rubin's rules\n", sep = "")
  invisible(x)
}

#' @rdname tavo_imputations
#' @export
`[.tavo_imputations` <- function(x, i) {
  out <- unclass(x)[i]
  names(out) <- as.character(seq_along(out))
  keep <- attributes(x)[c("class", "seed", "tavo")]
  if (!is.null(keep$tavo$imputed)) keep$tavo$imputed <- keep$tavo$imputed[, i, drop = FALSE]
  rf <- attr(x, "refits")
  if (!is.null(rf)) {
    rf <- rf[i, , drop = FALSE]
    row.names(rf) <- NULL
  }
  attributes(out) <- c(attributes(out), keep, if (!is.null(rf)) list(refits = rf))
  out
}

#' @rdname tavo_imputations
#' @export
complete.tavo_imputations <- function(data, action = 1L,
                                      shape = c("input", "panel", "wide", "array"),
                                      include = FALSE, ...) {
  call <- sys.call()
  check_imputations(data, "data", call)
  shape <- check_shape(shape, call)
  include <- check_flag(include, "include", call)
  m <- length(data)
  action <- check_action(action, m, call)
  if (is.integer(action)) return(imputation_data(data, action, shape, call))
  ks <- if (include) 0:m else seq_len(m)
  if (action == "all") return(imputation_sets(data, ks, shape, call))
  stack_imputations(imputation_sets(data, ks, shape, call, "action = \"long\""))
}

#' @rdname tavo_imputations
#' @export
with.tavo_imputations <- function(data, expr, shape = "panel", ...) {
  call <- match.call()
  sys <- sys.call()
  check_imputations(data, "data", sys)
  shape <- check_shape(shape, sys)
  expr <- substitute(expr)
  env <- parent.frame()
  sets <- imputation_sets(data, seq_along(data), shape, sys, "with()")
  analyses <- lapply(sets, function(s) eval(expr, s, env))
  names(analyses) <- NULL
  original <- imputation_data(data, 0L, shape, sys)
  structure(list(call = call, call1 = attr(data, "tavo")$call,
                 nmis = colSums(is.na(original)), analyses = analyses),
            class = c("mira", "matrix"))
}

#' Multiple imputations as mice or mitools objects
#'
#' `tavo_as_mids()` turns the imputations into a `"mids"` object of
#' \pkg{mice} (through `mice::as.mids()` on the data with their missing
#' entries stacked with the completed samples), for \pkg{mice}'s plots and
#' diagnostics; `tavo_as_imputationList()` into an `"imputationList"` of
#' \pkg{mitools}. Both packages are optional.
#'
#' The `"mids"` object serves \pkg{mice}'s analyses (`with()`,
#' `mice::pool()`, `mice::complete()`) and its plots of the imputed against
#' the observed values: `mice::densityplot()`, `mice::stripplot()`,
#' `mice::bwplot()`, `mice::xyplot()`. `plot()` of a `"mids"` draws the
#' convergence of \pkg{mice}'s chains, and tavo's imputations have none:
#' each is drawn at once (from its own bootstrap refit, or at the fit's
#' estimates), so the object carries no chain statistics and `plot()` stops
#' with \pkg{mice}'s "no convergence diagnostics found". The convergence of
#' the fit itself is `plot(fit, which = "trace")`.
#'
#' @param imp A `"tavo_imputations"` object from [tavo_impute()].
#' @param shape The data frame shape of each data set: `"panel"` (default),
#'   `"wide"`, or `"input"` for data given as a data frame (see
#'   [tavo_imputations]).
#' @return A `"mids"` object, or an `"imputationList"`.
#' @examples
#' fit <- tavo(airweeks, dimnames = list(NULL, NULL))
#' imp <- tavo_impute(fit, m = 3, seed = 1)
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   mids <- tavo_as_mids(imp)
#'   mids$m
#' }
#' if (requireNamespace("mitools", quietly = TRUE)) {
#'   il <- tavo_as_imputationList(imp)
#'   mitools::MIcombine(with(il, lm(V1 ~ V4)))
#' }
#' @export
tavo_as_mids <- function(imp, shape = "panel") {
  call <- sys.call()
  check_imputations(imp, "imp", call)
  shape <- check_shape(shape, call)
  need_package("mice", "tavo_as_mids()", call)
  long <- stack_imputations(imputation_sets(imp, 0:length(imp), shape, call,
                                            "tavo_as_mids()"))
  mids <- mice::as.mids(long)
  # as.mids() leaves chain statistics of zero iterations, on which mice's
  # plot() fails obscurely; without them it says there are none to draw.
  mids$chainMean <- NULL
  mids$chainVar <- NULL
  mids
}

#' @rdname tavo_as_mids
#' @export
tavo_as_imputationList <- function(imp, shape = "panel") {
  call <- sys.call()
  check_imputations(imp, "imp", call)
  shape <- check_shape(shape, call)
  need_package("mitools", "tavo_as_imputationList()", call)
  sets <- imputation_sets(imp, seq_along(imp), shape, call,
                          "tavo_as_imputationList()")
  mitools::imputationList(unname(sets))
}

# ---- shapes -----------------------------------------------------------------------

# Imputation k (0: the data with NA at the missing entries) as n x (d f) rows.
imputation_rows <- function(imp, k) {
  info <- attr(imp, "tavo")
  if (identical(info$shape$kind, "data")) {
    x <- input_rows(unclass(imp)[[max(k, 1L)]], info$shape, info$n, info$d * info$f)
    x[info$missing] <- if (k == 0L) NA_real_ else info$imputed[, k]
    return(x)
  }
  x <- completed_rows(list(shape = info$shape, completed = imp[[max(k, 1L)]],
                           d = info$d, f = info$f, n = info$n))
  if (k == 0L) x[info$missing] <- NA_real_
  x
}

# Imputation k in shape `shape`.
imputation_data <- function(imp, k, shape, call) {
  info <- attr(imp, "tavo")
  if (shape == "input" && k > 0L) return(input_covariates(unclass(imp)[[k]], info, call))
  if (shape %in% c("panel", "wide")) {
    ix <- index_values(info)
    check_key_names(row_labels(info), c(ix$id_name, ix$col_name), shape, call)
  }
  x <- imputation_rows(imp, k)
  cov <- info$covariates
  # A formula fit's observation key may be a covariate itself (a year as a
  # trend): the key's column holds it already.
  sh <- if (identical(info$shape$kind, "data")) info$shape$grid else info$shape
  if (!is.null(cov) && identical(sh$kind, "formula")) {
    cov <- cov[setdiff(names(cov), index_values(info)$id_name)]
  }
  switch(shape,
    input = input_covariates(from_rows(x, info$d, info$f, info$shape), info, call),
    panel = with_covariates(panel_frame(x, info), cov, info$f, 2L, shape, call),
    wide = with_covariates(wide_frame(x, info), cov, 1L, 1L, shape, call),
    array = {
      ix <- index_values(info)
      rows_array(x, info$d, info$f,
                 list(info$labels[[1L]], info$labels[[2L]],
                      if (!ix$numbered) level_names(ix$id)))
    })
}

# A sample in the shape the data were given in, with the covariates of its
# observations after the entries when that shape is a data frame of one row
# per observation. The data frame of a formula fit is given back as it was:
# its covariates are among its columns already.
input_covariates <- function(y, info, call) {
  if (!identical(info$shape$kind, "data.frame")) return(y)
  with_covariates(y, info$covariates, 1L, ncol(y), "input", call)
}

# Imputations ks in shape `shape`, named by their numbers. With `what`, the
# name of the caller, every set must be a data frame (a matrix becomes one).
imputation_sets <- function(imp, ks, shape, call, what = NULL) {
  sets <- lapply(ks, function(k) imputation_data(imp, k, shape, call))
  names(sets) <- as.character(ks)
  if (!is.null(what)) {
    first <- sets[[1L]]
    if (is.matrix(first) && length(dim(first)) == 2L) {
      sets <- lapply(sets, as.data.frame)
    } else if (!is.data.frame(first)) {
      abort_arg(call, sprintf(
        "%s needs data frames, and shape \"%s\" of these imputations is %s; use `shape = \"panel\"` or `\"wide\"`",
        what, shape, describe(first)))
    }
  }
  sets
}

# Data frames named by imputation number -> one data frame with .imp and .id
# first.
stack_imputations <- function(sets) {
  parts <- lapply(names(sets), function(k) {
    s <- sets[[k]]
    rownames(s) <- NULL
    data.frame(.imp = as.integer(k), .id = seq_len(nrow(s)), s,
               check.names = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# The values and names of the id and column indices of the samples.
index_values <- function(info) {
  sh <- info$shape
  if (identical(sh$kind, "data")) sh <- sh$grid
  n <- info$n
  f <- info$f
  if (identical(sh$kind, "formula")) {
    lev <- sh$levels
    return(list(id = lev[[3L]], col = lev[[2L]], id_name = names(lev)[3L],
                col_name = names(lev)[2L], numbered = FALSE))
  }
  dn <- sh$dimnames
  id <- switch(sh$kind,
    array = dn[[3L]],
    list = sh$names,
    matrix = dn[[1L]],
    data.frame = if (is.character(sh$row.names)) sh$row.names)
  dnn <- if (identical(sh$kind, "array")) names(dn)
  pick <- function(j, default) {
    if (length(dnn) == 3L && nzchar(dnn[[j]])) dnn[[j]] else default
  }
  list(id = if (is.null(id)) seq_len(n) else id,
       col = if (is.null(info$labels[[2L]])) seq_len(f) else info$labels[[2L]],
       id_name = pick(3L, "id"), col_name = pick(2L, "col"),
       numbered = is.null(id))
}

row_labels <- function(info) {
  if (is.null(info$labels[[1L]])) paste0("V", seq_len(info$d)) else info$labels[[1L]]
}

# n x (d f) rows -> one row per (id, col), id slowest; index columns, then
# one column per row variable.
panel_frame <- function(x, info) {
  d <- info$d
  f <- info$f
  n <- info$n
  ix <- index_values(info)
  v <- matrix(aperm(array(t(x), c(d, f, n)), c(2L, 3L, 1L)), f * n, d)
  out <- c(list(rep(ix$id, each = f), rep(ix$col, times = n)),
           lapply(seq_len(d), function(r) v[, r]))
  names(out) <- make.unique(c(ix$id_name, ix$col_name, row_labels(info)))
  structure(out, class = "data.frame", row.names = .set_row_names(f * n))
}

# n x (d f) rows -> one row per id: the id, then the entries named
# <row>_<col> in vec() order.
wide_frame <- function(x, info) {
  d <- info$d
  f <- info$f
  ix <- index_values(info)
  cols <- if (is.null(info$labels[[2L]])) as.character(seq_len(f)) else info$labels[[2L]]
  out <- c(list(ix$id), lapply(seq_len(d * f), function(j) x[, j]))
  names(out) <- make.unique(c(ix$id_name, paste(row_labels(info)[rep(seq_len(d), f)],
                                                cols[rep(seq_len(f), each = d)],
                                                sep = "_")))
  structure(out, class = "data.frame", row.names = .set_row_names(info$n))
}
