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
long_to_array <- function(formula, data, call) {
  vars <- check_long_formula(formula, call)
  cols <- check_long_data(data, vars, call)
  idx <- lapply(cols$index, index_levels)
  dims <- vapply(idx, function(ix) length(ix$levels), integer(1),
                 USE.NAMES = FALSE)
  # Position of each measurement in the array, in doubles: d * f * n may
  # pass the integer range.
  pos <- idx[[1L]]$code + dims[[1L]] * ((idx[[2L]]$code - 1) +
                                          dims[[2L]] * (idx[[3L]]$code - 1))
  check_long_duplicates(pos, idx, vars, call)
  y <- array(NA_real_, dims,
             dimnames = stats::setNames(lapply(idx, function(ix) level_names(ix$levels)),
                                        vars[c("row", "col", "id")]))
  y[pos] <- cols$value
  # The formula's environment is of no use here and would be saved with
  # the array.
  environment(formula) <- baseenv()
  attr(y, "tavo_formula") <- formula
  attr(y, "tavo_levels") <- stats::setNames(lapply(idx, `[[`, "levels"),
                                            vars[c("row", "col", "id")])
  y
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
  if (is.null(formula)) {
    abort_arg(call, "`formula` is required when `array` has no \"tavo_formula\" ",
              "attribute (give `value ~ row + col | id` to name the columns)")
  }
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

# ---- checks of the arguments ---------------------------------------------------

# `value ~ row + col | id`, four distinct plain names -> a character vector
# named value, row, col, id.
check_long_formula <- function(formula, call) {
  expected <- "`formula` must be of the form `value ~ row + col | id`, with column names of `data`"
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort_arg(call, expected, ", not ",
              if (inherits(formula, "formula")) deparse1(formula) else describe(formula))
  }
  rhs <- formula[[3L]]
  is_call_to <- function(e, f) is.call(e) && identical(e[[1L]], as.name(f)) &&
    length(e) == 3L
  if (!is_call_to(rhs, "|") || !is_call_to(rhs[[2L]], "+")) {
    abort_arg(call, expected, "; got ", deparse1(formula))
  }
  terms <- list(value = formula[[2L]], row = rhs[[2L]][[2L]],
                col = rhs[[2L]][[3L]], id = rhs[[3L]])
  not_name <- !vapply(terms, is.name, logical(1))
  if (any(not_name)) {
    abort_arg(call, sprintf(
      "`formula` must name columns only, not expressions: %s; transform the columns of `data` first",
      paste(vapply(terms[not_name], deparse1, character(1)), collapse = ", ")))
  }
  vars <- vapply(terms, as.character, character(1))
  if (anyDuplicated(vars)) {
    abort_arg(call, sprintf(
      "`formula` must name four different columns; `%s` appears more than once in %s",
      vars[anyDuplicated(vars)], deparse1(formula)))
  }
  vars
}

# The four columns of `data`: list(value = double vector, index = list of
# the row, col and id columns).
check_long_data <- function(data, vars, call) {
  if (!is.data.frame(data)) {
    abort_arg(call, "`data` must be a data frame, not ", describe(data))
  }
  unknown <- setdiff(vars, names(data))
  if (length(unknown)) {
    abort_arg(call, sprintf(
      "`data` has no column %s, named in `formula`",
      paste0("`", unknown, "`", collapse = ", ")))
  }
  if (!nrow(data)) abort_arg(call, "`data` has no rows")
  value <- data[[vars[["value"]]]]
  all_na_logical <- is.logical(value) && all(is.na(value))
  if (!(is.numeric(value) || all_na_logical) || !is.null(dim(value))) {
    abort_arg(call, sprintf(
      "`data$%s`, the value column of `formula`, must be numeric (double or integer), not %s",
      vars[["value"]], describe(value)))
  }
  index <- lapply(vars[c("row", "col", "id")], function(v) {
    x <- data[[v]]
    ok <- is.null(dim(x)) && (is.factor(x) || is.character(x) || is.logical(x) ||
                                (is.atomic(x) && typeof(x) %in% c("integer", "double")))
    if (!ok) {
      abort_arg(call, sprintf(
        "`data$%s`, an index column of `formula`, must be a factor, character, logical, numeric, Date or POSIXct vector, not %s",
        v, describe(x)))
    }
    miss <- which(is.na(x))
    if (length(miss)) {
      abort_arg(call, sprintf(
        "`data$%s`, an index column of `formula`, has NA in %d row%s (%s%s); every measurement needs its row, column and id",
        v, length(miss), if (length(miss) > 1L) "s" else "",
        paste(utils::head(miss, 5L), collapse = ", "),
        if (length(miss) > 5L) ", ..." else ""))
    }
    x
  })
  list(value = as.double(value), index = index)
}

# Each (row, col, id) combination at most once; names up to 5 duplicated
# combinations and the rows of `data` they are in.
check_long_duplicates <- function(pos, idx, vars, call) {
  dup <- duplicated(pos)
  if (!any(dup)) return(invisible())
  keys <- unique(pos[dup])
  shown <- utils::head(keys, 5L)
  where <- vapply(shown, function(p) {
    rows <- which(pos == p)
    labels <- vapply(idx, function(ix) level_names(ix$levels[ix$code[rows[1L]]]),
                     character(1))
    sprintf("(%s) in rows %s", paste(labels, collapse = ", "),
            paste(rows, collapse = ", "))
  }, character(1))
  abort_arg(call, sprintf(
    "`data` must have each (%s) combination at most once; %d %s repeated: %s%s",
    paste(vars[c("row", "col", "id")], collapse = ", "), length(keys),
    if (length(keys) > 1L) "are" else "is", paste(where, collapse = "; "),
    if (length(keys) > 5L) "; ..." else ""))
}

# A numeric 3-d array -> its dim.
check_long_array <- function(array, call) {
  if (!is_real(array) || length(dim(array)) != 3L) {
    abort_arg(call, "`array` must be a numeric d x f x n array, not ",
              describe(array))
  }
  dim(array)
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
