# The shapes a sample comes in (d x f x n array, list of d x f matrices,
# n x (d f) matrix or data frame, long data frame) and the n x (d f) rows
# every computation works on: to rows and back.

# The sample y in any accepted shape -> list(x = n x (d f) double matrix whose
# row i is observation i vectorised column-major, d, f, n, shape = what is
# needed to give results back in the user's shape). With `keep_array`, a
# d x f x n array is not turned into rows: x is NULL and `array` the array's
# values as doubles (the array itself when it is double: read in place).
as_rows <- function(y, d, f, call, arg = "y", keep_array = FALSE) {
  layout <- sample_layout(y, d, f, call, arg)
  read_rows(y, layout, keep_array)
}

# The checks of as_rows() without reading the sample: y in any accepted
# shape -> list(d, f, n, shape) as as_rows() gives them (the errors, and
# their order, are as_rows()'s).
sample_layout <- function(y, d, f, call, arg = "y") {
  expected <- sprintf(
    "`%s` must be a numeric d x f x n array, n x (d f) matrix or data frame, or list of d x f matrices",
    arg)
  frame <- NULL
  if (is.data.frame(y)) {
    num <- vapply(y, is_real, logical(1))
    if (!all(num)) {
      abort_arg(call, sprintf(
        "`%s` is a data frame, so every column must be numeric (one vectorised observation per row); column `%s` is %s",
        arg, names(y)[!num][1L], describe(y[[which(!num)[1L]]])))
    }
    frame <- list(names = names(y), row.names = attr(y, "row.names"))
  }
  if (is.list(y) && is.null(frame)) {
    if (!length(y)) abort_arg(call, expected, ", not an empty list")
    first <- y[[1L]]
    if (!is_real(first) || length(dim(first)) != 2L) {
      abort_arg(call, sprintf("`%s[[1]]` must be a numeric d x f matrix, not %s",
                              arg, describe(first)))
    }
    df <- dim(first)
    given <- check_given_dims(d, f, df[1L], df[2L], arg, call)
    bad <- which(!vapply(y, function(e) is_real(e) &&
                           identical(dim(e), df), logical(1)))
    if (length(bad)) {
      abort_arg(call, sprintf(
        "every element of `%s` must be a numeric %d x %d matrix; `%s[[%d]]` is %s",
        arg, df[1L], df[2L], arg, bad[1L], describe(y[[bad[1L]]])))
    }
    n <- length(y)
    shape <- list(kind = "list", names = names(y), dimnames = dimnames(first),
                  labels = dimnames(first))
  } else if (is_real(y) && length(dim(y)) == 3L) {
    dm <- dim(y)
    given <- check_given_dims(d, f, dm[1L], dm[2L], arg, call)
    dn <- dimnames(y)
    shape <- list(kind = "array", dimnames = dn, labels = dn[1:2])
    if (!is.null(attr(y, "tavo_formula"))) {
      shape$kind <- "formula"
      shape$formula <- attr(y, "tavo_formula")
      shape$levels <- attr(y, "tavo_levels")
      shape$layout <- if (is_wide_formula(shape$formula)) "wide" else "long"
      # The data frame given to tavo() or as `newdata`, when it was.
      shape$input <- attr(y, "tavo_input")
    }
    n <- dm[3L]
  } else if (!is.null(frame) || (is_real(y) && length(dim(y)) == 2L)) {
    if (is.null(d) || is.null(f)) {
      # A data frame is read as the numeric matrix of its columns.
      what <- if (is.null(frame)) describe(y) else sprintf("a numeric %d x %d matrix", nrow(y), ncol(y))
      abort_arg(call, sprintf(
        "`d` and `f` are required when `%s` is a matrix of vectorised observations (one per row); got %s",
        arg, what))
    }
    given <- check_dims(d, f, call)
    if (ncol(y) != given$d * given$f) {
      abort_arg(call, sprintf(
        "`%s` must have `d` * `f` = %d columns (one vectorised %d x %d observation per row), not %d",
        arg, given$d * given$f, given$d, given$f, ncol(y)))
    }
    n <- nrow(y)
    # Column names are not parsed: columns are positions, row index fastest.
    shape <- if (is.null(frame)) list(kind = "matrix", dimnames = dimnames(y))
             else c(list(kind = "data.frame"), frame)
  } else {
    abort_arg(call, expected, ", not ", describe(y))
  }
  if (n == 0L) abort_arg(call, sprintf("`%s` has no observations", arg))
  list(d = given$d, f = given$f, n = n, shape = shape)
}

# The sample y, checked by sample_layout() (`layout`), as as_rows() returns
# it: its rows made (or, with `keep_array`, a d x f x n array kept).
read_rows <- function(y, layout, keep_array = FALSE) {
  array <- NULL
  x <- switch(layout$shape$kind,
    list = matrix(as.double(unlist(y, use.names = FALSE)), ncol = layout$d * layout$f,
                  byrow = TRUE),
    array = ,
    formula = if (keep_array && layout$shape$kind == "array") {
      # An integer array keeps its dim: a cluster sends it by observation.
      if (!is.double(y)) storage.mode(y) <- "double"
      array <- y
      NULL
    } else {
      array_rows(y, layout$d * layout$f, layout$n)
    },
    # A double matrix is used as it is: storage.mode<- on a second name for
    # it returns a wrapper whose data are copied in full as soon as native
    # code asks for them.
    matrix = if (is.double(y)) y else array(as.double(y), dim(y), dimnames(y)),
    data.frame = matrix(as.double(unlist(y, use.names = FALSE)), nrow(y), ncol(y),
                        dimnames = list(rownames(y), names(y))))
  out <- c(list(x = x), layout)
  if (is.null(x)) out$array <- array
  out
}

# The n x (d f) rows of the d f n values of `y` (a d x f x n array, or any
# vector in that order), and the d x f x n array of n x (d f) rows `x`, with
# `dimnames`: one native transpose each way, reading the input in place.
# With `scale` (d row factors), the rows are also rescaled (see scaling.R).
array_rows <- function(y, df, n, scale = numeric()) {
  tavo_transpose_cpp(if (is.double(y)) y else as.double(y), df, n, scale)
}

# With `user` (the sample as the user's d x f x n array) and `scale` (see
# user_rows()), `x` is on the fit scale and the array is in the user's
# units, made in the same pass.
rows_array <- function(x, d, f, dimnames = NULL, user = NULL, scale = NULL) {
  y <- if (is.null(user)) {
    tavo_transpose_cpp(if (is.double(x)) x else as.double(x), nrow(x), ncol(x), numeric())
  } else {
    tavo_unscale_completed_cpp(x, user, d, scale, TRUE)
  }
  dim(y) <- c(d, f, nrow(x))
  dimnames(y) <- dimnames
  y
}

# n x (d f) rows -> the shape described by `shape` (see as_rows(); and
# data_shape()). Rows laid out as the fit's, of a sample whose rows or
# columns come in another order (`perm`, see impute_target()), go back to
# the sample's order.
from_rows <- function(x, d, f, shape) {
  n <- nrow(x)
  if (!is.null(shape$perm)) x <- x[, order(shape$perm), drop = FALSE]
  switch(shape$kind,
    array = rows_array(x, d, f, shape$dimnames),
    list = {
      out <- lapply(seq_len(n), function(i)
        matrix(x[i, ], d, f, dimnames = shape$dimnames))
      names(out) <- shape$names
      out
    },
    matrix = {
      dimnames(x) <- shape$dimnames
      x
    },
    data.frame = {
      out <- as.data.frame(x)
      names(out) <- shape$names
      attr(out, "row.names") <- shape$row.names
      out
    },
    formula = if (identical(shape$layout, "wide")) {
      # Every (id, col) combination, as the "panel" shape of imputations.
      panel_frame(x, list(d = d, f = f, n = n, shape = shape,
                          labels = shape$dimnames[1:2]))
    } else {
      y <- rows_array(x, d, f, shape$dimnames)
      attr(y, "tavo_formula") <- shape$formula
      attr(y, "tavo_levels") <- shape$levels
      tavo_long(y)
    },
    data = fill_input(x, shape))
}

# The shape in which results about a sample go back to the user: for a
# sample given as a data frame with a formula, that data frame with its value
# columns filled (kind "data": the formula's shape as `grid`, and what
# fill_input() needs); else the shape itself.
data_shape <- function(shape) {
  if (is.null(shape$input)) return(shape)
  grid <- shape
  grid$input <- NULL
  c(list(kind = "data", grid = grid), shape$input)
}

# The completed sample of a fit as n x (d f) rows.
completed_rows <- function(fit) {
  x <- switch(fit$shape$kind,
    array = array_rows(fit$completed, fit$d * fit$f, fit$n),
    list = matrix(unlist(fit$completed, use.names = FALSE), fit$n,
                  byrow = TRUE),
    matrix = unname(fit$completed),
    data.frame = unname(as.matrix(fit$completed)),
    formula = if (identical(fit$shape$layout, "wide")) {
      array_rows(t(as.matrix(fit$completed[-(1:2)])), fit$d * fit$f, fit$n)
    } else {
      array_rows(fit$completed[[1L]], fit$d * fit$f, fit$n)
    })
  storage.mode(x) <- "double"
  if (!is.null(fit$shape$perm)) x <- x[, fit$shape$perm, drop = FALSE]
  x
}

# The sample of a fit as n x (d f) rows with its missing entries restored.
fit_rows <- function(fit) {
  x <- completed_rows(fit)
  x[fit$missing] <- NA_real_
  x
}

# TRUE at the missing entries of a fit's sample, as n x (d f) rows.
missing_matrix <- function(fit) {
  miss <- matrix(FALSE, fit$n, fit$d * fit$f)
  miss[fit$missing] <- TRUE
  miss
}

# A whole number as an integer where it fits, as R counts rows and elements.
as_count <- function(v) if (v <= .Machine$integer.max) as.integer(v) else v

# Labels of the observations as the data gave them, or NULL.
observation_labels <- function(fit) {
  sh <- fit$shape
  lab <- switch(sh$kind,
    array = sh$dimnames[[3L]],
    list = sh$names,
    matrix = sh$dimnames[[1L]],
    data.frame = if (is.character(sh$row.names)) sh$row.names)
  if (length(lab) == fit$n) lab
}
