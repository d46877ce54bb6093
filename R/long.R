#' Long data to a d x f x n array and back
#'
#' `tavo_array()` turns a long data frame, one row per measurement, into the
#' d x f x n array that [tavo()] fits; `tavo_long()` turns such an array back
#' into a long data frame.
#'
#' The formula `value ~ row + col | id` names four columns of `data`:
#' `value` holds the measurements, `row` and `col` say which entry of the
#' d x f matrix a measurement is, and `id` which of the n observations it
#' belongs to. Only plain column names are accepted (backquoted if needed,
#' as in `` `Solar R` ``); expressions such as `log(value)` or
#' `interaction(a, b)` are not: transform the columns of `data` first.
#'
#' The rows, columns and observations of the array are the distinct values
#' of the `row`, `col` and `id` columns, ordered
#' * factors: in the order of their levels, all levels kept; a level with no
#'   data is a row, column or observation whose entries are all missing;
#' * numbers, `Date` and `POSIXct` (and other classed numbers such as
#'   `difftime`): increasing;
#' * character: in the order of first appearance in `data`, so that `"week10"`
#'   comes after `"week2"` if it does in the data (make the column a factor
#'   to choose another order);
#' * logical: `FALSE`, then `TRUE` (those that occur).
#'
#' Entries of the array whose (row, col, id) combination is absent from
#' `data`, or whose value is `NA`, are `NA`. A combination may appear at most
#' once: the error for repeated ones names up to five of them and their row
#' positions in `data`. A value column that is all `NA` may be logical (as `read.csv()` gives
#' for an empty column); otherwise it must be numeric (double or integer).
#' Values are stored as doubles as they are, so `NaN` and `Inf` stay what they
#' are ([tavo()] treats every non-finite entry as missing).
#'
#' @param formula A formula `value ~ row + col | id` of column names of
#'   `data`, four distinct names. For `tavo_long()`, by default the one
#'   `tavo_array()` attached to `array`.
#' @param data A data frame with the columns named in `formula`; index
#'   columns may be factor, character, logical, numeric, `Date` or `POSIXct`,
#'   without `NA`.
#'
#' @return `tavo_array()`: a numeric d x f x n array whose dimnames are the
#'   row, column and observation values as character, in the order above,
#'   the list of dimnames named by the formula's `row`, `col` and `id`. It
#'   carries two attributes that `tavo_long()` reads: `"tavo_formula"`, the
#'   formula, and `"tavo_levels"`, a list of the row, column and observation
#'   values in their original type (factor with all its levels, `Date`,
#'   numeric, ...). Subsetting the array with `[` drops both.
#'
#' @seealso [tavo()], which fits the array; [airweeks], built the same way.
#' @examples
#' # airquality in long form: one row per reading, with its variable, its
#' # day of the week and the week (named by its first day, a Tuesday)
#' aq <- datasets::airquality
#' vars <- c("Ozone", "Solar.R", "Wind", "Temp")
#' date <- as.Date(sprintf("1973-%02d-%02d", aq$Month, aq$Day))
#' wd <- weekdays(date, abbreviate = TRUE)
#' long <- data.frame(
#'   reading = unlist(aq[vars], use.names = FALSE),
#'   variable = rep(vars, each = nrow(aq)),
#'   # a factor fixes the order of the days; as character they would come in
#'   # order of first appearance, and the first Saturday's ozone is missing
#'   weekday = factor(rep(wd, length(vars)), levels = wd[1:7]),
#'   week = rep(date - as.integer(date - date[1]) %% 7, length(vars)))
#' # rows of missing readings may as well be absent
#' long <- long[!is.na(long$reading), ]
#' head(long)
#'
#' y <- tavo_array(reading ~ variable + weekday | week, long)
#' dim(y)       # 4 variables x 7 days x 22 weeks, the last one short
#' y[, , 1]
#' y[, , 22]    # Monday 1 October is not in the data
#' # the first 21 weeks are the package's airweeks
#' all.equal(unname(y[, , 1:21]), unname(airweeks))
#'
#' fit <- tavo(y)
#' round(cov2cor(fit$Ss), 2)
#'
#' # back to long form: weeks are Dates again, missing readings are NA rows
#' back <- tavo_long(y)
#' str(back)
#' nrow(tavo_long(y, na.rm = TRUE)) == nrow(long)
#' # a fit of an array made by tavo_array() gives its completed data back
#' # in long form, as does tavo(reading ~ variable + weekday | week, data = long)
#' head(fit$completed)
#' @export
tavo_array <- function(formula, data) {
  long_to_array(formula, data, sys.call())
}

# tavo_array() for a caller whose call errors name (tavo() with a formula).
# With `keep_input`, the array also carries "tavo_input" (see data_input()).
long_to_array <- function(formula, data, call, keep_input = FALSE) {
  vars <- check_long_formula(formula, call)
  cols <- check_long_data(data, vars[["value"]], vars[c("row", "col", "id")], call)
  idx <- lapply(cols$index, index_levels)
  dims <- vapply(idx, function(ix) length(ix$levels), integer(1),
                 USE.NAMES = FALSE)
  check_long_size(dims, vars[c("row", "col", "id")], call)
  # Position of each measurement in the array, in doubles: d * f * n may
  # pass the integer range.
  pos <- idx[[1L]]$code + dims[[1L]] * ((idx[[2L]]$code - 1) +
                                          dims[[2L]] * (idx[[3L]]$code - 1))
  check_long_duplicates(pos, idx, vars[c("row", "col", "id")], call)
  y <- array(NA_real_, dims,
             dimnames = stats::setNames(lapply(idx, function(ix) level_names(ix$levels)),
                                        vars[c("row", "col", "id")]))
  y[pos] <- cols$values[[1L]]
  keyed_array(y, formula, stats::setNames(lapply(idx, `[[`, "levels"),
                                          vars[c("row", "col", "id")]),
              if (keep_input) data_input(data, vars[["value"]], matrix(pos)))
}

# A wide data frame, one row per (col, id) and one column per row variable,
# given by `cbind(v1, ..., vd) ~ col | id` -> the d x f x n array, with the
# attributes of long_to_array() (the row variables' names as the levels of
# the rows) and "tavo_input".
wide_to_array <- function(formula, data, call) {
  vars <- check_wide_formula(formula, call)
  cols <- check_long_data(data, vars$values, vars$keys, call)
  idx <- lapply(cols$index, index_levels)
  d <- length(vars$values)
  dims <- c(d, vapply(idx, function(ix) length(ix$levels), integer(1),
                      USE.NAMES = FALSE))
  check_long_size(dims, vars$keys, call)
  # Position of each row of `data` among the d x 1 columns of the array.
  cell <- idx[[1L]]$code + dims[[2L]] * (idx[[2L]]$code - 1)
  check_long_duplicates(cell, idx, vars$keys, call)
  pos <- outer(d * (cell - 1), seq_len(d), `+`)
  y <- array(NA_real_, dims,
             dimnames = stats::setNames(c(list(vars$values), lapply(idx, function(ix)
               level_names(ix$levels))), c("", vars$keys)))
  y[pos] <- unlist(cols$values, use.names = FALSE)
  keyed_array(y, formula, stats::setNames(c(list(vars$values), lapply(idx, `[[`, "levels")),
                                          c("", vars$keys)),
              data_input(data, vars$values, pos))
}

# A formula `value ~ row + col | id` (long data) or `cbind(...) ~ col | id`
# (wide data) with its data -> the array and "tavo_input", as tavo() fits it.
formula_to_array <- function(formula, data, call) {
  if (is_wide_formula(formula)) wide_to_array(formula, data, call)
  else long_to_array(formula, data, call, keep_input = TRUE)
}

is_wide_formula <- function(formula) {
  inherits(formula, "formula") && length(formula) == 3L && is.call(formula[[2L]]) &&
    identical(formula[[2L]][[1L]], as.name("cbind"))
}

# The array y with the attributes that tavo_long() and the fits read.
keyed_array <- function(y, formula, levels, input = NULL) {
  # The formula's environment is of no use here and would be saved with
  # the array.
  environment(formula) <- baseenv()
  attr(y, "tavo_formula") <- formula
  attr(y, "tavo_levels") <- levels
  attr(y, "tavo_input") <- input
  y
}

# What gives a fit's results back as the data frame it was given: the data,
# the columns that hold the values, and the array position of each of their
# cells (a matrix, one column per value column).
data_input <- function(data, columns, pos) {
  list(data = data, columns = columns, pos = pos)
}

# The data frame of `input` (data_input()) with its value columns taken
# from the n x (d f) rows x: the data's other columns, row order and row
# names as they are.
fill_input <- function(x, input) {
  at <- array_to_row_index(input$pos, ncol(x), nrow(x))
  out <- input$data
  for (k in seq_along(input$columns)) out[[input$columns[[k]]]] <- x[at[, k]]
  out
}

# The n x (d f) rows of a data frame `data` shaped as `input`, with NA at
# the combinations absent from it.
input_rows <- function(data, input, n, df) {
  x <- matrix(NA_real_, n, df)
  at <- array_to_row_index(input$pos, df, n)
  for (k in seq_along(input$columns)) x[at[, k]] <- as.double(data[[input$columns[[k]]]])
  x
}

# Positions in a d x f x n array (1-based, doubles) -> the same entries'
# positions in its n x (d f) rows; keeps the shape of `pos`.
array_to_row_index <- function(pos, df, n) {
  p <- pos - 1
  p %% df * n + p %/% df + 1
}

#' @rdname tavo_array
#' @param array A numeric d x f x n array, typically from `tavo_array()` (or
#'   a completed sample to which its attributes were copied).
#' @param na.rm If `TRUE`, entries that are `NA` (or `NaN`) are left out.
#' @return `tavo_long()`: a data frame with columns named by the formula, in
#'   the order `value`, `row`, `col`, `id`, one row per entry of `array`: the
#'   id varies slowest, then the column, the row fastest (the array's own
#'   order). `value` is double. The index columns have their original type
#'   (as in `"tavo_levels"`) for each dimension whose dimnames are still the
#'   ones `tavo_array()` gave it; otherwise they are the dimnames as character
#'   (or the positions `"1"`, `"2"`, ... when there are none).
#' @export
tavo_long <- function(array, formula = attr(array, "tavo_formula"),
                      na.rm = FALSE) {
  call <- sys.call()
  dims <- check_long_array(array, call)
  check_long_formula_given(formula, call)
  vars <- check_long_formula(formula, call)
  na.rm <- check_flag(na.rm, "na.rm", call)
  value <- as.vector(array)
  # Positions (1-based, column-major) of the entries kept, as doubles.
  pos <- if (na.rm) as.double(which(!is.na(value))) else
    seq(1, by = 1, length.out = length(value))
  k <- pos - 1
  codes <- list(k %% dims[[1L]] + 1,
                (k %/% dims[[1L]]) %% dims[[2L]] + 1,
                k %/% (dims[[1L]] * dims[[2L]]) + 1)
  levs <- long_levels(array, dims)
  out <- c(list(as.double(value[pos])),
           lapply(1:3, function(j) levs[[j]][codes[[j]]]))
  names(out) <- vars[c("value", "row", "col", "id")]
  # Built directly: data.frame() would copy every column and check names.
  structure(out, class = "data.frame", row.names = .set_row_names(length(pos)))
}

# ---- levels ------------------------------------------------------------------

# An index column -> list(levels = its distinct values in array order, in
# the column's own type; code = position of each value among them).
index_levels <- function(x) {
  if (is.factor(x)) {
    # Every level, with the factor's class (so ordered factors stay ordered).
    lev <- structure(seq_along(levels(x)), levels = levels(x), class = class(x))
    return(list(levels = lev, code = as.integer(x)))
  }
  lev <- if (is.character(x)) unique(x)
         else if (is.logical(x)) c(FALSE, TRUE)[c(FALSE, TRUE) %in% x]
         else sort(x[!duplicated(x)])
  list(levels = lev, code = match(x, lev))
}

# Levels as the character dimnames of the array. Whole numbers are written
# out in full ("100000", not "1e+05").
level_names <- function(lev) {
  if (is.double(lev) && !is.object(lev)) {
    out <- as.character(lev)
    whole <- is.finite(lev) & lev == round(lev) & abs(lev) < 1e15
    out[whole] <- sprintf("%.0f", lev[whole])
    return(out)
  }
  as.character(lev)
}

# The row, col and id values of an array's entries: the typed levels that
# tavo_array() attached where they still match the dimnames, else the
# dimnames (or positions) as character.
long_levels <- function(array, dims) {
  dn <- dimnames(array)
  typed <- attr(array, "tavo_levels")
  lapply(1:3, function(j) {
    names_j <- if (is.null(dn[[j]])) as.character(seq_len(dims[[j]])) else dn[[j]]
    lev <- if (is.list(typed) && length(typed) == 3L) typed[[j]]
    if (!is.null(lev) && length(lev) == dims[[j]] &&
        identical(level_names(lev), names_j)) lev else names_j
  })
}
