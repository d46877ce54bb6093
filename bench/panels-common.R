# Set-up shared by bench/real-panels.R and bench/impute-speed.R: the real
# panels from base R, their two arrangements, the MAR masks, the long form the
# peers take, and one runner per imputation method. Sourced after
# bench/common.R, not run.
#
# A panel is a d x c x o array `a` of positive values (the d variables in the
# rows) with the labels of its two keys; arrangement 1 takes the c-key as the
# column and the o-key as the observation (the d x c x o array as it is),
# arrangement 2 the other way round (a d x o x c array).

# Loads the peers that are installed (before any fork, so that the forks
# share them); which are there, and their versions (tavo's too).
bench_setup <- function() {
  pk <- c("tavo", "Amelia", "mice")
  have <- vapply(pk, function(p) suppressPackageStartupMessages(
    requireNamespace(p, quietly = TRUE)), logical(1))
  v <- vapply(pk, function(p) if (have[[p]]) as.character(utils::packageVersion(p)) else "absent",
              character(1))
  list(have = have, text = paste(sprintf("%s %s", pk, v), collapse = ", "))
}

# The section "## Before" of an existing .md (up to the next "## "), to be
# written again as it is: the state before a change, kept across reruns.
keep_before <- function(file) {
  old <- if (file.exists(file)) readLines(file) else character()
  b <- grep("^## Before", old)
  if (!length(b)) return(character())
  e <- grep("^## ", old)
  e <- c(e[e > b[[1L]]], length(old) + 1L)[[1L]]
  sec <- old[b[[1L]]:(e - 1L)]
  if (nzchar(sec[[length(sec)]])) c(sec, "") else sec
}

# Seatbelts (UK road casualties, 1969-1984): 5 variables x 12 months x 16 years.
panel_seatbelts <- function() {
  vars <- c("drivers", "front", "rear", "kms", "PetrolPrice")
  x <- datasets::Seatbelts[, vars]
  list(name = "Seatbelts", a = array(t(x), c(5L, 12L, 16L),
                                     list(vars, month.abb, as.character(1969:1984))),
       keys = c("month", "year"), anchor = "kms",
       transform = stats::setNames(rep("log", 5L), vars))
}

# airquality as the package's airweeks: 4 variables x 7 weekdays x 21 weeks
# (Ozone and Solar.R partly missing in the data themselves).
panel_airweeks <- function() {
  a <- tavo::airweeks
  list(name = "airquality", a = a, keys = c("weekday", "week"), anchor = "Temp",
       transform = c(Ozone = "log"))
}

# Monthly UK deaths from lung disease, 1974-1979: 2 series x 12 months x 6 years.
panel_deaths <- function() {
  x <- cbind(male = as.numeric(datasets::mdeaths), female = as.numeric(datasets::fdeaths))
  list(name = "mdeaths/fdeaths", a = array(t(x), c(2L, 12L, 6L),
                                           list(colnames(x), month.abb, as.character(1974:1979))),
       keys = c("month", "year"), anchor = NULL,
       transform = c(male = "log", female = "log"))
}

# The panel in arrangement k (1 or 2), as a d x f x n array.
arrange <- function(a, k) if (k == 1L) a else aperm(a, c(1L, 3L, 2L))

# The MAR mask of a panel (TRUE = masked; same dimensions as p$a), about
# `share` of all entries. Each cell (a column key and an observation key)
# has an anchor entry that is never masked, and the cell's other observed
# entries are masked independently with probability plogis(alpha + slope z),
# z the anchor's value standardised over the panel (on the log scale when the
# anchor is logged), alpha set so that the expected number masked is `share`
# of all entries. With p$anchor a variable, that variable is every cell's
# anchor; without (two variables), a fair coin per cell, drawn before the
# masks and independent of the data, picks the cell's anchor.
make_mask <- function(p, seed, share = 0.2, slope = 1) {
  set.seed(seed)
  a <- p$a
  d <- dim(a)[1L]
  cells <- prod(dim(a)[-1L])
  lg <- function(v, name) if (identical(unname(p$transform[name]), "log")) log(v) else v
  anchor <- if (is.null(p$anchor)) {
    sample.int(d, cells, replace = TRUE)
  } else {
    rep(match(p$anchor, dimnames(a)[[1L]]), cells)
  }
  z <- vapply(seq_len(cells), function(k) {
    i <- anchor[[k]]
    lg(a[i, , ][k], dimnames(a)[[1L]][i])
  }, numeric(1))
  centre <- vapply(seq_len(d), function(i) mean(lg(a[i, , ], dimnames(a)[[1L]][i]), na.rm = TRUE),
                   numeric(1))
  spread <- vapply(seq_len(d), function(i) stats::sd(lg(a[i, , ], dimnames(a)[[1L]][i]), na.rm = TRUE),
                   numeric(1))
  z <- (z - centre[anchor]) / spread[anchor]
  # maskable: observed and not the cell's anchor
  can <- matrix(!is.na(a), d, cells) & outer(seq_len(d), anchor, "!=")
  zz <- matrix(z, d, cells, byrow = TRUE)[can]
  target <- share * length(a)
  alpha <- stats::uniroot(function(al) sum(stats::plogis(al + slope * zz)) - target,
                          c(-20, 20))$root
  mask <- matrix(FALSE, d, cells)
  mask[can] <- stats::runif(sum(can)) < stats::plogis(alpha + slope * zz)
  array(mask, dim(a), dimnames(a))
}

# A d x f x n array as a long data frame: one row per observation x column,
# the observation key `ts` as 1..n, the column key `cs` as its labels.
to_long <- function(y) {
  d <- dim(y)[1L]; f <- dim(y)[2L]; n <- dim(y)[3L]
  cl <- dimnames(y)[[2L]]
  if (is.null(cl)) cl <- as.character(seq_len(f))
  df <- data.frame(ts = rep(seq_len(n), each = f), cs = factor(rep(cl, n), levels = cl))
  vals <- t(matrix(y, d, f * n))
  colnames(vals) <- dimnames(y)[[1L]]
  cbind(df, vals)
}

# And back: the variables' columns of a long data frame into a d x f x n array.
from_long <- function(df, like) {
  array(t(as.matrix(df[, dimnames(like)[[1L]]])), dim(like), dimnames(like))
}

# The methods compared: each takes the d x f x n array y (NA = missing), the
# panel's transforms, m and a seed, and returns m completed d x f x n arrays.
tavo_runner <- function(fit_args = list(), impute_args = list()) {
  function(y, transform, m, seed) {
    fit <- do.call(tavo::tavo, c(list(y, transform = transform), fit_args))
    imp <- do.call(tavo::tavo_impute, c(list(fit, m = m, seed = seed), impute_args))
    lapply(seq_len(m), function(k) imp[[k]])
  }
}

# Amelia on the long form, ts = the observation key, cs = the column key,
# polytime = 2; the logged variables through its `logs =` argument.
amelia_runner <- function(...) {
  extra <- list(...)
  function(y, transform, m, seed) {
    logs <- names(transform)[transform == "log"]
    set.seed(seed)
    out <- NULL
    utils::capture.output(out <- do.call(Amelia::amelia, c(list(
      to_long(y), m = m, ts = "ts", cs = "cs", polytime = 2, p2s = 0,
      logs = if (length(logs)) logs), extra)))
    if (out$code != 1L) stop("Amelia: ", out$message)
    lapply(out$imputations, from_long, like = y)
  }
}

mice_runner <- function(method) {
  function(y, transform, m, seed) {
    imp <- mice::mice(to_long(y)[-1L], m = m, method = method, printFlag = FALSE,
                      seed = seed)
    lapply(seq_len(m), function(k) from_long(mice::complete(imp, k), y))
  }
}

# A runner given the data with the logged variables logged (and no
# transforms), whose completed sets are exponentiated back. The observed
# entries are checked on the log scale (their largest relative change is the
# sets' attribute "change") and then put back as they were, as exp(log(x))
# may differ from x in the last bit.
by_hand_logs <- function(runner) {
  function(y, transform, m, seed) {
    rows <- match(names(transform)[transform == "log"], dimnames(y)[[1L]])
    ly <- y
    ly[rows, , ] <- log(y[rows, , , drop = FALSE])
    sets <- runner(ly, NULL, m, seed)
    change <- observed_change(sets, ly)
    obs <- !is.na(y)
    sets <- lapply(sets, function(s) {
      s[rows, , ] <- exp(s[rows, , , drop = FALSE])
      s[obs] <- y[obs]
      s
    })
    structure(sets, change = change)
  }
}

# The methods by the names the tables use.
bench_methods <- function(have) {
  ms <- list(
    "tavo default" = tavo_runner(),
    "tavo fixed" = tavo_runner(impute_args = list(method = "fixed")),
    "tavo ridge = 2" = tavo_runner(fit_args = list(ridge = 2)),
    "tavo Sc ar1" = tavo_runner(fit_args = list(structure = c(Sc = "ar1"))))
  if (have[["Amelia"]]) {
    ms[["Amelia"]] <- amelia_runner()
    ms[["Amelia logs by hand"]] <- by_hand_logs(amelia_runner())
  }
  if (have[["mice"]]) {
    ms[["mice norm"]] <- by_hand_logs(mice_runner("norm"))
    ms[["mice pmm"]] <- by_hand_logs(mice_runner("pmm"))
  }
  ms
}

# One run of a method: its completed sets (NULL on an error), the seconds it
# took, the error's message and the warnings' messages.
run_method <- function(runner, y, transform, m, seed) {
  warns <- character()
  err <- NA_character_
  t0 <- proc.time()[["elapsed"]]
  sets <- tryCatch(withCallingHandlers(
    runner(y, transform, m, seed),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) {
      err <<- conditionMessage(e)
      NULL
    })
  list(sets = sets, seconds = proc.time()[["elapsed"]] - t0, error = err,
       warnings = warns)
}

# Largest relative change of an observed entry over the completed sets (0 when
# every observed entry is kept to the last bit); for sets from by_hand_logs(),
# the change it found on the log scale.
observed_change <- function(sets, y) {
  if (!is.null(attr(sets, "change"))) return(attr(sets, "change"))
  obs <- !is.na(y)
  max(vapply(sets, function(s) max(abs(s[obs] - y[obs]) / pmax(abs(y[obs]), .Machine$double.xmin)), numeric(1)))
}
