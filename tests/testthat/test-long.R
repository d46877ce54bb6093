# Long data frames to d x f x n arrays and back: the array on a tiny
# example built by hand, the round trip for every kind of index column, the
# fallback when the typed levels no longer fit, and the argument errors.

strip_tavo_attrs <- function(y) {
  attributes(y) <- attributes(y)[c("dim", "dimnames")]
  y
}

test_that("a tiny long data frame gives the array built by hand", {
  # Rows by first appearance (b before a), columns by increasing number, ids
  # by factor level with an unused level; one NA value, one absent row.
  data <- data.frame(
    val  = c(1L, 2L, NA, 4L, 5L, 6L, 7L),
    var  = c("b", "a", "b", "a", "b", "a", "b"),
    time = c(20, 20, 10, 10, 20, 10, 10),
    subj = factor(c("s2", "s2", "s2", "s2", "s1", "s1", "s1"),
                  levels = c("s1", "s0", "s2")))
  y <- tavo_array(val ~ var + time | subj, data)
  expected <- array(NA_real_, c(2, 2, 3),
                    dimnames = list(var = c("b", "a"), time = c("10", "20"),
                                    subj = c("s1", "s0", "s2")))
  expected["b", "20", "s2"] <- 1
  expected["a", "20", "s2"] <- 2
  expected["a", "10", "s2"] <- 4
  expected["b", "20", "s1"] <- 5
  expected["a", "10", "s1"] <- 6
  expected["b", "10", "s1"] <- 7
  expect_identical(strip_tavo_attrs(y), expected)
  expect_identical(attr(y, "tavo_levels"),
                   list(var = c("b", "a"), time = c(10, 20),
                        subj = factor(c("s1", "s0", "s2"), levels = c("s1", "s0", "s2"))))
  expect_equal(attr(y, "tavo_formula"), val ~ var + time | subj,
               ignore_formula_env = TRUE)

  # An all-NA logical value column (an empty column read from a file) is a
  # sample with every entry missing.
  data$val <- NA
  y <- tavo_array(val ~ var + time | subj, data)
  expect_identical(strip_tavo_attrs(y), expected * NA)
})

test_that("long -> array -> long restores every entry, the names and the types", {
  # Each kind of index column: its distinct values in the order they first
  # appear in the data, the order the array must have, and its dimnames.
  kinds <- list(
    character = list(raw = c("week2", "week10", "week1"),
                     levels = c("week2", "week10", "week1")),
    factor = list(raw = factor(c("lo", "hi"), levels = c("hi", "mid", "lo")),
                  levels = factor(c("hi", "mid", "lo"), levels = c("hi", "mid", "lo"))),
    ordered = list(raw = factor(c("b", "a"), levels = c("b", "a"), ordered = TRUE),
                   levels = factor(c("b", "a"), levels = c("b", "a"), ordered = TRUE)),
    double = list(raw = c(2.5, -1, 1e5, 0.1),
                  levels = c(-1, 0.1, 2.5, 1e5),
                  names = c("-1", "0.1", "2.5", "100000")),
    integer = list(raw = c(3L, 10L, 1L), levels = c(1L, 3L, 10L)),
    Date = list(raw = as.Date(c("2024-03-01", "2023-12-31", "2024-01-15")),
                levels = as.Date(c("2023-12-31", "2024-01-15", "2024-03-01"))),
    POSIXct = list(raw = as.POSIXct(c("2024-01-01 12:00:30", "2024-01-01 09:15:00"), tz = "UTC"),
                   levels = as.POSIXct(c("2024-01-01 09:15:00", "2024-01-01 12:00:30"), tz = "UTC")),
    logical = list(raw = c(TRUE, FALSE), levels = c(FALSE, TRUE)))
  combos <- list(c("character", "Date", "factor"), c("double", "logical", "POSIXct"),
                 c("factor", "integer", "character"), c("ordered", "character", "double"))
  set.seed(3)
  for (combo in combos) {
    k <- kinds[combo]
    # Every combination, the row index varying fastest, so that each value's
    # first appearance follows `raw`.
    grid <- expand.grid(r = k[[1]]$raw, c = k[[2]]$raw, i = k[[3]]$raw,
                        KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    data <- data.frame(score = round(stats::rnorm(nrow(grid)), 3), grid)
    names(data) <- c("score", "where", "when", "who")
    # Absent rows and NA values, never a value's first appearance.
    later <- which(duplicated(data$where) & duplicated(data$when) & duplicated(data$who))
    data <- data[-later[1:2], ]
    data$score[later[3:4]] <- NA
    info <- paste(combo, collapse = " / ")

    y <- tavo_array(score ~ where + when | who, data)
    dn <- lapply(k, function(kk) if (is.null(kk$names)) as.character(kk$levels) else kk$names)
    expect_identical(dimnames(y), stats::setNames(dn, c("where", "when", "who")), info = info)

    # The full grid in the array's order (row fastest, id slowest) with the
    # data's values where the data have them.
    full <- expand.grid(where = k[[1]]$levels, when = k[[2]]$levels, who = k[[3]]$levels,
                        KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
    key <- function(df) {
      do.call(paste, lapply(df[c("where", "when", "who")], function(x)
        if (is.factor(x)) as.character(x) else as.character(unclass(x))))
    }
    expected <- data.frame(score = data$score[match(key(full), key(data))], full)
    back <- tavo_long(y)
    expect_identical(back, expected, info = info)
    expect_identical(tavo_long(y, na.rm = TRUE),
                     `row.names<-`(expected[!is.na(expected$score), ], NULL), info = info)
  }
})

test_that("without levels that fit, tavo_long() gives the dimnames as character", {
  data <- data.frame(v = c(1, 2, 3), r = c(2, 1, 2), c = as.Date("2024-01-01") + c(0, 0, 1),
                     id = c(5L, 5L, 6L))
  y <- tavo_array(v ~ r + c | id, data)
  # Renamed dimnames no longer say what the typed levels say.
  renamed <- y
  dimnames(renamed)$r <- c("low", "high")
  back <- tavo_long(renamed)
  expect_identical(back$r, rep(c("low", "high"), 4))
  expect_identical(back$c, rep(as.Date("2024-01-01") + c(0, 0, 1, 1), 2))
  # Subsetting drops the attributes: the formula must be given again.
  sub <- y[, , "6", drop = FALSE]
  expect_identical(tavo_long(sub, val ~ row + day | subject),
                   data.frame(val = c(NA, NA, NA, 3), row = c("1", "2", "1", "2"),
                              day = rep(c("2024-01-01", "2024-01-02"), each = 2),
                              subject = "6"))
  plain <- array(1:8, c(2, 2, 2))
  expect_identical(tavo_long(plain, a ~ b + c | d)[8, ],
                   data.frame(a = 8, b = "2", c = "2", d = "2", row.names = 8L))
})

test_that("bad arguments are errors that name the argument and the column", {
  ok <- data.frame(v = 1:4, r = c("a", "b", "a", "b"), c = 1, id = c(1, 1, 2, 2))
  dup <- data.frame(v = 1:9, r = "x", c = c(1, 2, 1, 1, 2, 3, 4, 5, 6),
                    id = c("p", "p", "q", "p", "p", "r", "r", "r", "r"))
  dup7 <- data.frame(v = 1:14, r = "x", c = rep(1:7, 2), id = "p")
  with_na <- ok
  with_na$c[3] <- NA
  bad <- function(col, value) `[[<-`(ok, col, value = value)
  # Keys with a value per measurement make the array the cube of the data.
  keys <- function(k) data.frame(v = 1, r = seq_len(k), c = seq_len(k), id = seq_len(k))
  cases <- list(
    list(quote(tavo_array(v ~ r + c | id, dup)),
         "each \\(r, c, id\\) combination at most once; 2 are repeated: \\(x, 1, p\\) in rows 1, 4; \\(x, 2, p\\) in rows 2, 5$"),
    list(quote(tavo_array(v ~ r + c | id, dup7)),
         "7 are repeated: \\(x, 1, p\\) in rows 1, 8;.*\\(x, 5, p\\) in rows 5, 12; \\.\\.\\.$"),
    list(quote(tavo_array(v ~ r + c | id, keys(1e5))),
         paste0("^the 100000 x 100000 x 100000 array of the distinct values of `r`, `c` and `id` ",
                "\\(1000000000000000 entries\\) would take [0-9.]+ GB \\(8000000000000000 bytes\\), ",
                "more than the .*; is one of these columns not a key but a measurement\\?$")),
    list(quote(tavo_array(v ~ r + c | id, keys(2e5))),
         "\\(8000000000000000 entries\\) is larger than R allows \\(2\\^52 entries\\)"),
    list(quote(tavo_array(v ~ r + c | id, bad("v", letters[1:4]))),
         "`data\\$v`, the value column.*numeric.*not a character vector"),
    list(quote(tavo_array(v ~ r + c | id, bad("v", factor(1:4)))),
         "`data\\$v`, the value column.*numeric.*not a factor"),
    list(quote(tavo_array(v ~ r + c | id, bad("v", c(TRUE, NA, NA, NA)))),
         "`data\\$v`, the value column.*numeric.*not a logical"),
    list(quote(tavo_array(v ~ r + c | id, bad("c", list(1, 2, 3, 4)))),
         "`data\\$c`, an index column.*not a list"),
    list(quote(tavo_array(v ~ r + time | id, ok)), "`data` has no column `time`"),
    list(quote(tavo_array(value ~ r + time | id, ok)), "no column `value`, `time`"),
    list(quote(tavo_array(v ~ r + c | id, as.matrix(ok))), "`data` must be a data frame"),
    list(quote(tavo_array(v ~ r + c | id, ok[0, ])), "`data` has no rows"),
    list(quote(tavo_array(~ r + c | id, ok)), "`formula` must be of the form"),
    list(quote(tavo_array(v ~ r + c + id, ok)), "`formula` must be of the form.*v ~ r \\+ c \\+ id"),
    list(quote(tavo_array(v ~ r | id, ok)), "`formula` must be of the form"),
    list(quote(tavo_array(v ~ r + c | id + r, ok)), "`formula` must name columns only.*id \\+ r"),
    list(quote(tavo_array("v ~ r + c | id", ok)), "`formula` must be of the form"),
    list(quote(tavo_array(log(v) ~ r + c | id, ok)), "`formula` must name columns only, not expressions: log\\(v\\)"),
    list(quote(tavo_array(v ~ r + r | id, ok)), "four different columns; `r` appears more than once"),
    list(quote(tavo_array(v ~ r + c | id, with_na)), "`data\\$c`, an index column.*NA in 1 row \\(3\\)"),
    list(quote(tavo_long(matrix(1, 2, 2), v ~ r + c | id)), "`array` must be a numeric d x f x n array"),
    list(quote(tavo_long(array(1, c(2, 2, 2)))), "`formula` is required"),
    list(quote(tavo_long(array(1, c(2, 2, 2)), v ~ r + c | id, na.rm = NA)), "`na.rm` must be TRUE or FALSE"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    info <- deparse1(cs[[1]])
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), cs[[2]], info = info)
    # The error is reported against the user's call, not a helper's.
    expect_identical(conditionCall(err), cs[[1]], info = info)
  }
})

test_that("a wide panel fits as its long form and comes back as given, filled", {
  aq <- datasets::airquality[1:70, ]
  vars <- c("Ozone", "Solar.R", "Wind", "Temp")
  date <- as.Date(sprintf("1973-%02d-%02d", aq$Month, aq$Day))
  wide <- data.frame(site = "NY", day = factor(weekdays(date, abbreviate = TRUE),
                                               levels = weekdays(date[1:7], abbreviate = TRUE)),
                     week = date - as.integer(date - date[1]) %% 7, aq[vars])
  # rows in no particular order, some days absent, row names kept
  set.seed(2)
  wide <- wide[sample(nrow(wide))[-(1:3)], ]
  long <- data.frame(value = unlist(wide[vars], use.names = FALSE),
                     variable = factor(rep(vars, each = nrow(wide)), levels = vars),
                     day = rep(wide$day, 4), week = rep(wide$week, 4))
  fw <- tavo(cbind(Ozone, Solar.R, Wind, Temp) ~ day | week, data = wide, tol = 1e-12)
  fl <- tavo(value ~ variable + day | week, data = long, tol = 1e-12)
  expect_equal(coef(fw), coef(fl), tolerance = 1e-10)
  expect_identical(fw$completed$Ozone, as.vector(fl$completed$value[fl$completed$variable == "Ozone"]))
  imp <- tavo_impute(fw, m = 2, seed = 1, method = "fixed")
  for (k in 1:2) {
    got <- tidyr::complete(imp, k)
    expect_identical(got[c("site", "day", "week")], wide[c("site", "day", "week")])
    obs <- !is.na(as.matrix(wide[vars]))
    expect_identical(as.matrix(got[vars])[obs], as.double(as.matrix(wide[vars])[obs]))
    expect_false(anyNA(got[vars]))
  }
  expect_identical(tidyr::complete(imp, 0)[vars], wide[vars] * 1)
  # the panel shape holds every (week, day), those absent from `wide` too
  expect_identical(nrow(tidyr::complete(imp, 1, shape = "panel")), 7L * 10L)
  # newdata in wide form
  new <- wide[wide$week == wide$week[1], ]
  pr <- predict(fw, new)
  expect_identical(rownames(pr), rownames(new))
  expect_false(anyNA(pr[vars]))

  cases <- list(
    list(quote(tavo(cbind(Ozone, Temp) ~ day | week, data = rbind(wide, wide[5, ]))),
         "`data` must have each \\(day, week\\) combination at most once; 1 is repeated: \\(.*\\) in rows 5, 68$"),
    list(quote(tavo(cbind(Ozone, log(Temp)) ~ day | week, data = wide)), "`y` must name columns only.*log\\(Temp\\)"),
    list(quote(tavo(cbind(Ozone, day) ~ day | week, data = wide)), "`day` appears more than once"),
    list(quote(tavo(cbind(Ozone, Temp) ~ day + week, data = wide)), "`y` must be of the form `cbind\\(v1, v2, \\.\\.\\.\\) ~ col \\| id`"),
    list(quote(tavo(cbind(Ozone, Temp) ~ day | month, data = wide)), "`data` has no column `month`"),
    list(quote(tavo(cbind(Ozone, site) ~ day | week, data = wide)), "`data\\$site`, a value column.*numeric"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(err, "tavo_error")
    expect_match(conditionMessage(err), cs[[2]], info = deparse1(cs[[1]]))
  }
})
