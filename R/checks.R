# Every argument check of the package's R functions lives in this file, so
# that the native routines only ever see arguments of the right type, shape
# and range. Each failure is an error of class "tavo_error" whose message
# names the argument, says what was expected and what was given, and whose
# call is the user's call of the exported function.

abort_arg <- function(call, ...) {
  msg <- paste0(...)
  stop(structure(class = c("tavo_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# A short description of what the user gave, for error messages.
describe <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.data.frame(v)) return("a data frame")
  if (is.function(v)) return("a function")
  if (is.list(v)) return(sprintf("a list of length %d", length(v)))
  type <- if (is.factor(v)) "factor" else typeof(v)
  if (type == "double") type <- "numeric"
  dims <- dim(v)
  if (length(dims) == 2L) {
    return(sprintf("a %s %d x %d matrix", type, dims[1], dims[2]))
  }
  if (length(dims) > 2L) {
    return(sprintf("a %s %s array", type, paste(dims, collapse = " x ")))
  }
  if (length(v) == 1L && is.atomic(v)) {
    return(sprintf("%s %s", type, deparse(as.vector(v))))
  }
  sprintf("a %s vector of length %d", type, length(v))
}

is_real <- function(v) is.numeric(v) && !is.factor(v)

# A single whole number >= lowest; returned as an integer.
check_count <- function(v, arg, lowest, call) {
  if (!is_real(v) || length(v) != 1L || !is.finite(v) || v != round(v) ||
      v < lowest || v > .Machine$integer.max) {
    abort_arg(call, sprintf("`%s` must be a single whole number >= %d, not %s",
                            arg, lowest, describe(v)))
  }
  as.integer(v)
}

check_positive <- function(v, arg, call) {
  if (!is_real(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
    abort_arg(call, sprintf("`%s` must be a single finite number > 0, not %s",
                            arg, describe(v)))
  }
  as.double(v)
}

check_flag <- function(v, arg, call) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    abort_arg(call, sprintf("`%s` must be TRUE or FALSE, not %s", arg,
                            describe(v)))
  }
  v
}

# d and f: positive whole numbers whose product fits R's integer range, which
# is what the native routines count positions in.
check_dims <- function(d, f, call) {
  d <- check_count(d, "d", 1L, call)
  f <- check_count(f, "f", 1L, call)
  if (as.double(d) * f > .Machine$integer.max) {
    abort_arg(call, sprintf("`d` * `f` must be at most %d, not %.0f",
                            .Machine$integer.max, as.double(d) * f))
  }
  list(d = d, f = f)
}

# A finite numeric d x f matrix (a vector of length d * f is read
# column-major).
check_mean <- function(mu, d, f, arg, call) {
  ok <- is_real(mu) && all(is.finite(mu)) &&
    (identical(as.integer(dim(mu)), c(d, f)) ||
       (is.null(dim(mu)) && length(mu) == d * f))
  if (!ok) {
    abort_arg(call, sprintf(
      "`%s` must be a finite numeric %d x %d matrix, not %s", arg, d, f,
      describe(mu)))
  }
  matrix(as.double(mu), d, f, dimnames = dimnames(mu))
}

# A finite numeric k x k matrix; when `spd`, also symmetric positive definite.
check_square <- function(S, k, arg, call, spd = TRUE) {
  what <- if (spd) "symmetric positive-definite" else "numeric"
  if (!is_real(S) || !identical(as.integer(dim(S)), c(k, k))) {
    abort_arg(call, sprintf("`%s` must be a %s %d x %d matrix, not %s", arg,
                            what, k, k, describe(S)))
  }
  if (!all(is.finite(S))) {
    abort_arg(call, sprintf("`%s` must have finite entries only", arg))
  }
  storage.mode(S) <- "double"
  if (spd) {
    if (!isSymmetric(unname(S))) {
      abort_arg(call, sprintf("`%s` must be symmetric", arg))
    }
    if (inherits(try(chol(S), silent = TRUE), "try-error")) {
      abort_arg(call, sprintf("`%s` must be positive definite", arg))
    }
  }
  S
}

# ---- the dimensions a sample gives (read by as_rows(), R/shapes.R) -------------

# d and f read from the data; when the user gave them too they must agree.
check_given_dims <- function(d, f, dd, ff, arg, call) {
  for (v in list(list("d", d, dd), list("f", f, ff))) {
    if (!is.null(v[[2]]) && !identical(check_count(v[[2]], v[[1]], 1L, call),
                                       as.integer(v[[3]]))) {
      abort_arg(call, sprintf("`%s` = %s does not match `%s`, whose observations are %d x %d",
                              v[[1]], format(v[[2]]), arg, dd, ff))
    }
  }
  check_dims(dd, ff, call)
}

# ---- the exported functions' arguments ---------------------------------------

# tavo()'s arguments checked, in the order their errors are raised, and
# normalised; the sample is not read (tavo_problem(), R/problem.R, does
# that). Returns the checked call: y (a formula with its data read into the
# d x f x n array it describes, whose reading finds repeated keys; else y
# as given), loaders (whether y is a list of loader functions), d, f, n
# (NULL for loaders), shape (as_rows()'s; kind "loader" for loaders),
# labels, transform, sweeps, max_iter, tol, algorithm, structure, ridge,
# given (the starting values mu, Sc, Ss, sigma2 in the user's units, NULL
# where not given, matched to the labels), on_cluster, and mean_model
# (mean_design(): NULL for `mean = ~ 1`) with its model matrix `design`
# and its rank (1 without it).
check_tavo_args <- function(y, d = NULL, f = NULL, mu = NULL, Sc = NULL, Ss = NULL,
                            sigma2 = NULL, sweeps = 5L, tol = 1e-8, max_iter = 500L,
                            cluster = NULL, dimnames = NULL, transform = NULL,
                            data = NULL, call, structure = NULL, ridge = 0,
                            algorithm = fit_algorithms, mean = ~ 1, covariates = NULL) {
  if (inherits(y, "formula")) {
    if (is.null(data)) {
      abort_arg(call, "`data` is required when `y` is a formula `value ~ row + col | id` or `cbind(v1, v2, ...) ~ col | id`")
    }
    y <- formula_to_array(y, data, call)
    if (!is.null(covariates)) {
      abort_arg(call, "`covariates` is not used when `y` is a formula: the terms of `mean` are evaluated in `data`")
    }
    covariates <- observation_covariates(mean, data, y, call)
  } else if (!is.null(data)) {
    abort_arg(call, "`data` is used only when `y` is a formula `value ~ row + col | id` or `cbind(v1, v2, ...) ~ col | id`; got ",
              describe(y), " for `y`")
  }
  loaders <- is.list(y) && !is.data.frame(y) && length(y) > 0L &&
    all(vapply(y, is.function, logical(1)))
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    abort_arg(call, "`cluster` must be NULL or a cluster from the parallel package (e.g. parallel::makeCluster()), not ",
              describe(cluster))
  }
  if (loaders) {
    if (is.null(cluster)) {
      abort_arg(call, "`y` may be a list of loader functions only together with a `cluster`")
    }
    if (is.null(d) || is.null(f)) {
      abort_arg(call, "`d` and `f` are required when `y` is a list of loader functions")
    }
    a <- c(check_dims(d, f, call), list(n = NULL, shape = list(kind = "loader")))
  } else {
    a <- sample_layout(y, d, f, call)
  }
  if (!is.null(cluster) && length(cluster) < 1L) {
    abort_arg(call, "`cluster` has no workers")
  }
  a <- c(list(y = y, loaders = loaders), a)
  d <- a$d
  f <- a$f
  a$labels <- check_labels(dimnames, a$shape$labels, d, f, call)
  a$transform <- check_transform(transform, d, a$labels, call)
  if (!is.null(a$transform) && loaders) {
    abort_arg(call, "`transform` is not available for a sample given by loader functions")
  }
  a$sweeps <- check_count(sweeps, "sweeps", 1L, call)
  a$max_iter <- check_count(max_iter, "max_iter", 0L, call)
  if (!is_real(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    abort_arg(call, "`tol` must be a single finite number >= 0, not ",
              describe(tol))
  }
  a$tol <- as.double(tol)
  a$algorithm <- check_algorithm(algorithm, call)
  a$structure <- check_structure(structure, call)
  a$ridge <- check_ridge(ridge, call)
  if (!is_plain_model(a)) {
    what <- if (a$ridge > 0) "a ridge prior (`ridge`)" else "covariance structures (`structure`)"
    if (a$algorithm == "em") {
      abort_arg(call, sprintf(
        "`algorithm = \"em\"` does not fit %s; use the default `algorithm = \"ecm\"`", what))
    }
    if (!is.null(cluster) && as.double(d) * f > fit_control()$sum_limit) {
      abort_arg(call, sprintf(paste(
        "a cluster fit of d x f = %d x %d matrices runs \"em\", which does not fit %s;",
        "fit the sample in one process (`cluster = NULL`)"), d, f, what))
    }
  }
  a$given <- list(mu = if (!is.null(mu)) check_mean(mu, d, f, "mu", call),
                  Sc = if (!is.null(Sc)) check_square(Sc, f, "Sc", call),
                  Ss = if (!is.null(Ss)) check_square(Ss, d, "Ss", call),
                  sigma2 = if (!is.null(sigma2)) check_sigma2(sigma2, call))
  a$given <- match_start_labels(a$given, a$labels, call)
  a$on_cluster <- !is.null(cluster)
  if (!loaders && !a$on_cluster) check_in_memory_size(as.double(a$n) * d * f, call)
  a$mean_model <- if (loaders) {
    loader_mean_design(mean, covariates, call)
  } else {
    mean_design(mean, covariates, a$n, observation_labels(a), call)
  }
  if (!is.null(a$mean_model)) {
    if (!is.null(mu)) {
      abort_arg(call, "`mu` cannot start a fit with covariates in `mean` (its coefficients start from least squares); leave `mu` out")
    }
  }
  a$design <- a$mean_model$X
  a$rank <- if (is.null(a$mean_model)) 1L else a$mean_model$rank
  a
}

# dimnames: NULL (labels from the data, when it carries them) or a list of
# two elements, each NULL or d (resp. f) labels for the rows and columns.
check_labels <- function(dimnames, from_data, d, f, call) {
  if (is.null(dimnames)) {
    return(if (is.null(from_data)) list(NULL, NULL) else unname(from_data[1:2]))
  }
  ok <- is.list(dimnames) && length(dimnames) == 2L &&
    (is.null(dimnames[[1L]]) || (is.atomic(dimnames[[1L]]) && length(dimnames[[1L]]) == d)) &&
    (is.null(dimnames[[2L]]) || (is.atomic(dimnames[[2L]]) && length(dimnames[[2L]]) == f))
  if (!ok) {
    abort_arg(call, sprintf(
      "`dimnames` must be NULL or a list of two elements: %d row labels and %d column labels (each may be NULL), not %s",
      d, f, describe(dimnames)))
  }
  lapply(dimnames, function(v) if (!is.null(v)) as.character(v))
}

# ---- labels matched by label -------------------------------------------------------

# given: the labels of one dimension (rows or columns: `what`) of an
# argument `arg` (NULL if it has none); labels: the fit's (NULL if none).
# Returns NULL when the positions already correspond (no labels on `arg`,
# or the same labels in the same order), else the position in `arg` of each
# of the fit's labels. Labels that cannot be matched one to one are an
# error: `arg` labelled where the fit is not, or with another set of labels.
match_labels <- function(given, labels, arg, what, call) {
  if (is.null(given) || identical(given, labels)) return(NULL)
  show <- function(v) paste(utils::head(v, 5L), collapse = ", ")
  if (is.null(labels)) {
    abort_arg(call, sprintf(paste0(
      "`%s` has %s labels (%s) and the fit has none, so they cannot be matched;",
      " remove them (e.g. unname()) to match by position, or fit with labels (`dimnames =` in tavo())"),
      arg, what, show(given)))
  }
  extra <- setdiff(given, labels)
  lacking <- setdiff(labels, given)
  if (length(extra) || length(lacking) || anyDuplicated(given) || anyDuplicated(labels)) {
    abort_arg(call, sprintf(
      "`%s` %s labels must be the fit's (%s) in any order, each once; %s",
      arg, what, show(labels), paste(c(
        if (length(extra)) sprintf("`%s` has %s that the fit does not", arg, show(extra)),
        if (length(lacking)) sprintf("it lacks %s", show(lacking)),
        if (!length(extra) && !length(lacking)) "a label is repeated"), collapse = "; ")))
  }
  match(labels, given)
}

# newdata's row and column labels (`given`, from as_rows()) against the
# fit's -> NULL when the columns of its n x (d f) rows are laid out as the
# fit's, else the column of newdata's rows at each column of the fit's.
check_newdata_labels <- function(given, labels, d, f, call) {
  rows <- match_labels(given[[1L]], labels[[1L]], "newdata", "row", call)
  cols <- match_labels(given[[2L]], labels[[2L]], "newdata", "column", call)
  if (is.null(rows) && is.null(cols)) return(NULL)
  if (is.null(rows)) rows <- seq_len(d)
  if (is.null(cols)) cols <- seq_len(f)
  as.vector(outer(rows, d * (cols - 1L), `+`))
}

# Starting values of tavo() (`given`: mu, Ss, Sc as checked) whose dimnames
# are labels, put in the order of the fit's labels.
match_start_labels <- function(given, labels, call) {
  reorder <- function(S, arg, rows, cols) {
    if (is.null(S)) return(S)
    i <- match_labels(rownames(S), labels[[rows]], arg, "row", call)
    j <- match_labels(colnames(S), labels[[cols]], arg, "column", call)
    S[if (is.null(i)) TRUE else i, if (is.null(j)) TRUE else j, drop = FALSE]
  }
  given$mu <- reorder(given$mu, "mu", 1L, 2L)
  given$Ss <- reorder(given$Ss, "Ss", 1L, 1L)
  given$Sc <- reorder(given$Sc, "Sc", 2L, 2L)
  given
}

# The names of `arg` (`transform`, `bounds`) -> the rows they name: a row
# label, else a whole number 1..d (so "1.9" names no row); each row once.
named_rows <- function(nm, labels, d, arg, call) {
  row <- if (!is.null(labels)) match(nm, labels) else rep(NA_integer_, length(nm))
  num <- suppressWarnings(as.numeric(nm))
  whole <- is.na(row) & !is.na(num) & num == round(num) & num >= 1 & num <= d
  row[whole] <- as.integer(num[whole])
  bad <- is.na(row) | duplicated(row)
  if (any(bad)) {
    abort_arg(call, sprintf(
      "`%s` names must be row labels%s or whole row numbers 1..%d, each once; `%s` is not",
      arg, if (!is.null(labels)) sprintf(" (%s)", paste(labels, collapse = ", ")) else "",
      d, nm[bad][1L]))
  }
  row
}

check_sigma2 <- function(sigma2, call) {
  v <- check_positive(sigma2, "sigma2", call)
  if (!is.finite(1 / v)) {
    abort_arg(call, "`sigma2` must be a single finite number > 0 whose reciprocal is finite too, not ",
              describe(sigma2))
  }
  v
}

# One process indexes a sample with 32-bit words; refuse a larger one up
# front instead of failing inside the fit.
check_in_memory_size <- function(entries, call) {
  if (entries > 4294967295) {
    abort_arg(call, sprintf(paste(
      "`y` has %.0f entries, more than one process can index (2^32 - 1);",
      "fit it on a cluster (`cluster =`, see ?tavo_cluster), which splits it into blocks"),
      entries))
  }
}

# The observed sums around 0 of a sample (`obs`, from its first pass) are
# finite unless its values are so large that their squares (or their sum)
# overflow: the fit's scale, its means and every sum of squares would be
# infinite. `what` names the sample (or the block and its worker).
check_finite_sums <- function(obs, what, call) {
  if (!all(is.finite(obs$sum)) || !all(is.finite(obs$sumsq))) {
    abort_arg(call, sprintf(paste(
      "%s holds values so large that their squares overflow double precision",
      "(finite values beyond about 1e154 in magnitude, or sums beyond 1.8e308);",
      "divide them by a power of 10 before fitting"), what))
  }
}

# The sums of each block of a loader fit, as check_finite_sums() for a
# sample, naming the block and the worker it is on.
check_block_sums <- function(parts, exchange, call) {
  blocks <- unlist(lapply(exchange$jobs, `[[`, "blocks"))
  for (k in seq_along(parts)) {
    b <- blocks[[k]]
    check_finite_sums(parts[[k]], sprintf("block %d of `y` (loaded on worker %d)", b, exchange$owner[[b]]),
                      call)
  }
}

# Positions never observed leave their mean unidentified. A complete-data
# fit needs enough observations for the covariance factors the structures
# leave free: the row scatter of n - 1 centred observations has rank at
# most (n - 1) f, so an unstructured Ss needs n - 1 >= d / f, and an
# unstructured Sc likewise n - 1 >= f / d; the structured families
# (diagonal, identity, cs, ar1) are determined by any two observations, and
# a ridge prior keeps both factors bounded. With missing entries no
# closed-form condition exists; the check after the fit is the real guard.
# `obs`: sums from the observations around any centre; `structure`: the
# families of Ss and Sc (names); `ridge`: the prior's weight. `rank`: the
# rank of the mean model's matrix (1 for one mean): the residuals of a mean
# model of rank q span n - q dimensions, so n - q takes the place of n - 1.
check_identified <- function(obs, d, f, labels, arg, call,
                             structure = c(Ss = "unstructured", Sc = "unstructured"),
                             ridge = 0, rank = 1L) {
  n_obs <- obs$rows_observed
  if (n_obs < rank + 1) {
    abort_arg(call, sprintf(
      "`%s` must hold at least %d observations with an observed entry to estimate the model, not %.0f",
      arg, rank + 1L, n_obs))
  }
  st <- c(Ss = "unstructured", Sc = "unstructured")
  st[names(structure)] <- structure
  free <- st[c("Ss", "Sc")] == "unstructured"
  need <- rank + max(1, if (free[[1L]]) d / f, if (free[[2L]]) f / d)
  if (ridge == 0 && n_obs < need) {
    # Name the remedy for the larger factor, the one that runs short.
    big <- if (d >= f) "Ss" else "Sc"
    abort_arg(call, sprintf(paste(
      "`%s` has %.0f observations with an observed entry; estimating a %d x %d model with",
      "%s needs at least %s + %s = %s of them (with fewer, even complete data leave the",
      "covariances without a maximum-likelihood estimate); a ridge prior (`ridge = 2`, say)",
      "or a structured `%s` (`structure = c(%s = \"ar1\")`, say) makes the model estimable"),
      arg, n_obs, d, f,
      if (all(free)) "unstructured `Ss` and `Sc`" else sprintf("an unstructured `%s`", names(free)[free]),
      if (all(free)) "max(d/f, f/d)" else if (free[[1L]]) "d/f" else "f/d",
      if (rank == 1L) "1" else sprintf("%d (the rank of the mean model)", rank),
      format(ceiling(need)), big, big))
  }
  never <- which(obs$count == 0)
  if (length(never)) {
    r <- (never - 1L) %% d + 1L
    cc <- (never - 1L) %/% d + 1L
    name <- function(i, lab) if (is.null(lab)) as.character(i) else sprintf("%d '%s'", i, lab[i])
    where <- sprintf("[%s, %s]", vapply(r, name, "", labels[[1L]]),
                     vapply(cc, name, "", labels[[2L]]))
    more <- if (length(where) > 5L) sprintf(" and %d more", length(where) - 5L) else ""
    abort_arg(call, sprintf(paste(
      "`%s` never observes entr%s %s%s, so %s not identified;",
      "drop the row or column variable that holds %s from every observation",
      "(e.g. y[-r, , ] for row r of an array), or fill it in"),
      arg, if (length(never) > 1L) "ies" else "y", paste(utils::head(where, 5L), collapse = ", "),
      more, if (length(never) > 1L) "their means are" else "its mean is",
      if (length(never) > 1L) "them" else "it"))
  }
  # The sharper threshold for complete data of the unstructured model
  # (Derksen and Makam, 2021): with g = gcd(d, f) and
  # r = (d^2 + f^2 - g^2) / (d f), n - 1 < r centred observations leave the
  # estimate unbounded and n - 1 = r (g > 1) leaves it not unique. Stated as
  # a warning: missing entries only make it worse. A ridge prior keeps the
  # estimate bounded.
  g <- gcd(d, f)
  r <- (d^2 + f^2 - g^2) / (d * f)
  if (ridge == 0 && all(free) &&
      (n_obs - rank < r - 1e-9 || (abs(n_obs - rank - r) < 1e-9 && g > 1))) {
    warning(sprintf(paste(
      "`%s` has %.0f observations with an observed entry; a %d x %d model has a unique",
      "maximum-likelihood estimate for complete data only when %s > (d^2 + f^2 - g^2) / (d f)",
      "= %s with g = gcd(d, f) = %d, so the fitted covariances may be singular or not unique;",
      "a ridge prior (`ridge =`) or a structured covariance (`structure =`) avoids this"),
      arg, n_obs, d, f, if (rank == 1L) "n - 1" else sprintf("n - %d (the rank of the mean model)", rank),
      format(signif(r, 4)), g), call. = FALSE)
  }
}

gcd <- function(a, b) if (b == 0) a else gcd(b, a %% b)

# Rows or columns (or single positions) whose observed entries are all equal
# make the fitted covariances singular: say so before fitting. `around`: sums
# around the per-position means.
warn_constant <- function(around, d, f, labels) {
  flat <- matrix(around$count >= 2 & around$sumsq_position == 0, d, f)
  if (!any(flat)) return(invisible())
  label <- function(i, lab) if (is.null(lab)) as.character(i) else sprintf("'%s'", lab[i])
  rows <- which(rowSums(flat) == f)
  cols <- which(colSums(flat) == d)
  parts <- c(
    if (length(rows)) sprintf("row%s %s", if (length(rows) > 1) "s" else "",
                              paste(vapply(rows, label, "", labels[[1L]]), collapse = ", ")),
    if (length(cols)) sprintf("column%s %s", if (length(cols) > 1) "s" else "",
                              paste(vapply(cols, label, "", labels[[2L]]), collapse = ", ")))
  if (!length(parts)) {
    w <- which(flat, arr.ind = TRUE)
    parts <- sprintf("entr%s %s", if (nrow(w) > 1) "ies" else "y",
                     paste(utils::head(sprintf("[%s, %s]", vapply(w[, 1], label, "", labels[[1L]]),
                                               vapply(w[, 2], label, "", labels[[2L]])), 5L),
                           collapse = ", "))
  }
  warning(sprintf(paste("`y` is constant in %s across all observations;",
                        "the fitted covariances will be singular"),
                  paste(parts, collapse = " and ")), call. = FALSE)
}

# The E-step keeps an m_i x m_i covariance for each observation with m_i
# missing entries: refuse, before any work, a size that cannot be indexed
# with 32-bit words or that does not fit in memory. What memory is left is
# read from files (/proc, the control group's), which costs more than a
# small fit: a store below estep_memory_floor bytes is not weighed first,
# and should it still fail, the routine that allocates it says so with the
# same sizes.
check_estep_memory <- function(missing, n, call) {
  if (!length(missing)) return(invisible())
  m <- tavo_missing_rows_cpp(missing, n)
  if (m$most > 65535) {
    abort_arg(call, sprintf(paste(
      "observation %.0f of `y` has %.0f missing entries; the E-step keeps their m x m",
      "conditional covariance, which cannot be indexed beyond m = 65535"),
      m$row, m$most))
  }
  if (8 * m$squares <= estep_memory_floor) return(invisible())
  check_memory(8 * m$squares, "the conditional covariances of the missing entries of `y`", call)
}

estep_memory_floor <- 2^26

# Refuses, before it is allocated, `bytes` of memory for `what` when they are
# more than this process can still get (available_memory()); the message
# names both sizes and the bound that is the tightest.
check_memory <- function(bytes, what, call, remedy = "") {
  avail <- available_memory()
  if (bytes > avail) {
    abort_arg(call, sprintf("%s would take %s (%.0f bytes), more than the %s %s%s", what,
                            format_bytes(bytes), bytes, format_bytes(avail),
                            memory_bounds[[attr(avail, "bound")]], remedy))
  }
}

# How each bound on this process's memory is named in errors.
memory_bounds <- c(
  machine = "of memory available",
  address = "left under this process's limit on address space (ulimit -v)",
  data = "left under this process's limit on data (ulimit -d)",
  cgroup = "left under the memory limit of its control group (a container's)")

# Bytes of memory this process can still get: the least of the machine's
# available memory (Linux's MemAvailable), what is left under the process's
# limits on address space and on data (getrlimit, against what it holds),
# and under its control group's limit (cgroup v2 memory.max, or v1
# memory.limit_in_bytes, less the group's usage). A fit that only heeds the
# first is killed, or fails inside an allocation, in a container or under
# `ulimit -v`. Inf when none can be read; attribute "bound" names the
# tightest (names of memory_bounds).
available_memory <- function() {
  lim <- tavo_memory_limits_cpp()
  room <- c(machine = meminfo_available(),
            address = lim$address_limit - lim$address_used,
            data = lim$data_limit - lim$data_used,
            cgroup = cgroup_room())
  room[is.na(room)] <- Inf
  k <- which.min(room)
  structure(max(0, room[[k]]), bound = names(room)[[k]])
}

# Linux's MemAvailable in bytes, else NA.
meminfo_available <- function() {
  kb <- proc_number("/proc/meminfo", "^MemAvailable:")
  kb * 1024
}

# The memory left to this process's control group, in bytes, else NA: its
# own group's files (the path in /proc/self/cgroup) where they are mounted,
# else those at the mount's root (a container sees its group there).
cgroup_room <- function() {
  groups <- tryCatch(readLines("/proc/self/cgroup", warn = FALSE), error = function(e) character())
  v2 <- sub("^0::", "", grep("^0::", groups, value = TRUE))
  v1 <- sub("^[0-9]+:([^:]*,)?memory(,[^:]*)?:", "", grep("^[0-9]+:([^:]*,)?memory(,[^:]*)?:", groups,
                                                           value = TRUE))
  dirs <- c(file.path("/sys/fs/cgroup", v2), "/sys/fs/cgroup")
  for (dir in dirs) {
    limit <- proc_number(file.path(dir, "memory.max"))
    if (!is.na(limit)) return(limit - proc_number(file.path(dir, "memory.current")))
  }
  dirs <- c(file.path("/sys/fs/cgroup/memory", v1), "/sys/fs/cgroup/memory")
  for (dir in dirs) {
    limit <- proc_number(file.path(dir, "memory.limit_in_bytes"))
    if (!is.na(limit)) return(limit - proc_number(file.path(dir, "memory.usage_in_bytes")))
  }
  NA_real_
}

# The number on the first line of file `path` that matches `pattern`, else
# NA (no such file or line, or "max", cgroup v2's word for no limit).
proc_number <- function(path, pattern = "") {
  lines <- tryCatch(suppressWarnings(readLines(path, warn = FALSE)), error = function(e) character())
  line <- grep(pattern, lines, value = TRUE)
  if (!length(line)) return(NA_real_)
  suppressWarnings(as.double(gsub("[^0-9]", "", line[[1L]])))
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GB", b / 2^30) else sprintf("%.1f MB", b / 2^20)
}

check_moments_args <- function(x, d, f, mean, row_precision, col_precision,
                               precision_multiplier, completed,
                               conditional_cov, weights, sweeps,
                               warm_start_weight, update, call) {
  if (is.null(d) && is.null(f) && is_real(mean) && length(dim(mean)) == 2L) {
    d <- nrow(mean)
    f <- ncol(mean)
  }
  a <- as_rows(x, d, f, call, arg = "x")
  n <- nrow(a$x)
  d <- a$d
  f <- a$f
  a$mean <- check_mean(mean, d, f, "mean", call)
  a$row_precision <- check_square(row_precision, d, "row_precision", call,
                                  spd = FALSE)
  a$col_precision <- check_square(col_precision, f, "col_precision", call,
                                  spd = FALSE)
  a$precision_multiplier <- check_positive(precision_multiplier,
                                           "precision_multiplier", call)
  if (is.null(completed)) {
    completed <- a$x
    miss <- which(!is.finite(completed))
    completed[miss] <- a$mean[(miss - 1) %/% n + 1]
  } else {
    completed <- as_rows(completed, d, f, call, arg = "completed")$x
    if (nrow(completed) != n || !all(is.finite(completed))) {
      abort_arg(call, sprintf(
        "`completed` must hold %d finite observations shaped like `x`, not %s",
        n, describe(completed)))
    }
  }
  a$completed <- completed
  if (is.null(conditional_cov)) conditional_cov <- vector("list", n)
  ok <- is.list(conditional_cov) && !is.data.frame(conditional_cov) &&
    length(conditional_cov) == n &&
    all(vapply(conditional_cov, function(e) is.null(e) ||
                 (is_real(e) && length(dim(e)) == 2L), logical(1)))
  if (!ok) {
    abort_arg(call, sprintf(
      "`conditional_cov` must be a list of %d elements, each NULL or a numeric matrix, not %s",
      n, describe(conditional_cov)))
  }
  a$conditional_cov <- conditional_cov
  if (is.null(weights)) weights <- rep(1, n)
  if (!is_real(weights) || length(weights) != n || !all(is.finite(weights)) ||
      any(weights < 0)) {
    abort_arg(call, sprintf(
      "`weights` must be %d finite non-negative numbers (one per observation), not %s",
      n, describe(weights)))
  }
  a$weights <- as.double(weights)
  a$update <- check_flag(update, "update", call)
  a$sweeps <- check_count(sweeps, "sweeps", if (a$update) 1L else 0L, call)
  if (!is_real(warm_start_weight) || length(warm_start_weight) != 1L ||
      is.na(warm_start_weight) || !(warm_start_weight >= 0 && warm_start_weight <= 1)) {
    abort_arg(call, "`warm_start_weight` must be a single number in [0, 1], not ",
              describe(warm_start_weight))
  }
  a$warm_start_weight <- as.double(warm_start_weight)
  a
}

check_model_args <- function(n, mu, Ss, Sc, sigma2, call) {
  n <- check_count(n, "n", 0L, call)
  if (!is_real(mu) || length(dim(mu)) != 2L) {
    abort_arg(call, "`mu` must be a finite numeric d x f matrix, not ",
              describe(mu))
  }
  d <- nrow(mu)
  f <- ncol(mu)
  check_dims(d, f, call)
  check_memory(8 * as.double(n) * d * f, sprintf("%d draws of %d x %d matrices", n, d, f), call,
               "; draw them in batches")
  list(n = n, mu = check_mean(mu, d, f, "mu", call),
       Ss = check_square(Ss, d, "Ss", call), Sc = check_square(Sc, f, "Sc", call),
       sigma2 = check_positive(sigma2, "sigma2", call))
}

# An object of class "tavo", as tavo() returns.
check_is_fit <- function(fit, arg, call) {
  if (!inherits(fit, "tavo")) {
    abort_arg(call, sprintf("`%s` must be a fit returned by tavo(), not %s",
                            arg, describe(fit)))
  }
  invisible(fit)
}

check_fit <- function(fit, call, need_data = TRUE, arg = "fit") {
  check_is_fit(fit, arg, call)
  if (need_data && is.null(fit$completed)) {
    abort_arg(call, sprintf(
      "`%s` holds no data: it was fitted from loader functions, whose completed blocks stay on the cluster",
      arg))
  }
  for (S in c("Ss", "Sc")) {
    if (inherits(try(chol(fit[[S]]), silent = TRUE), "try-error")) {
      abort_arg(call, sprintf("the fitted `%s` is not positive definite, so the model has no density", S))
    }
  }
  fit
}

# set.seed() takes an integer: a seed must be a number it can take.
check_seed <- function(seed, call) {
  if (!is.null(seed) && (!is_real(seed) || length(seed) != 1L ||
                         !is.finite(seed) || abs(seed) > .Machine$integer.max)) {
    abort_arg(call, sprintf(
      "`seed` must be NULL or a single number between -%d and %d, not %s",
      .Machine$integer.max, .Machine$integer.max, describe(seed)))
  }
  seed
}

# ---- structures and the ridge prior ---------------------------------------------

# structure: NULL, one value for both factors, or a character vector named
# by "Ss" and/or "Sc" (an unnamed pair is taken as c(Ss, Sc)). Returns
# c(Ss = , Sc = ), "unstructured" where not given.
check_structure <- function(structure, call) {
  out <- c(Ss = "unstructured", Sc = "unstructured")
  if (is.null(structure)) return(out)
  nm <- names(structure)
  ok <- is.character(structure) && length(structure) %in% 1:2 && !anyNA(structure) &&
    all(structure %in% family_names()) &&
    (if (is.null(nm)) TRUE else all(nm %in% c("Ss", "Sc")) && !anyDuplicated(nm))
  if (!ok) {
    abort_arg(call, "`structure` must name a structure for Ss and/or Sc, e.g. ",
              "c(Ss = \"unstructured\", Sc = \"ar1\"), each one of ",
              paste0("\"", family_names(), "\"", collapse = ", "), "; not ",
              describe(structure))
  }
  if (is.null(nm)) {
    out[] <- if (length(structure) == 1L) structure else structure[1:2]
  } else {
    out[nm] <- structure
  }
  out
}

check_ridge <- function(ridge, call) {
  if (!is_real(ridge) || length(ridge) != 1L || !is.finite(ridge) || ridge < 0) {
    abort_arg(call, "`ridge` must be a single finite number >= 0 (pseudo-observations of the prior), not ",
              describe(ridge))
  }
  as.double(ridge)
}

is_plain_model <- function(a) {
  all(a$structure == "unstructured") && a$ridge == 0
}

# ---- tavo(): the algorithm -------------------------------------------------------

# algorithm: tavo()'s argument (its default is the vector of choices).
# Returns one of fit_algorithms.
check_algorithm <- function(algorithm, call) {
  if (identical(algorithm, fit_algorithms)) return(fit_algorithms[[1L]])
  if (!is.character(algorithm) || length(algorithm) != 1L ||
      !algorithm %in% fit_algorithms) {
    abort_arg(call, "`algorithm` must be one of ",
              paste0("\"", fit_algorithms, "\"", collapse = ", "), ", not ",
              describe(algorithm))
  }
  algorithm
}

# ---- transforms of row variables (R/transform.R) ---------------------------------

# transform: NULL, or a character vector of "none", "log", "logit" per row
# variable: named by row labels (or row numbers), or unnamed of length d.
# Returns d kinds ("none" where untouched), or NULL when nothing is
# transformed.
check_transform <- function(transform, d, labels, call) {
  if (is.null(transform)) return(NULL)
  kinds <- c("none", names(transform_kinds))
  if (!is.character(transform) || !length(transform) || anyNA(transform) ||
      !all(transform %in% kinds)) {
    abort_arg(call, sprintf(
      "`transform` must be NULL or a character vector of %s per row variable, not %s",
      paste0("\"", kinds, "\"", collapse = ", "), describe(transform)))
  }
  out <- rep("none", d)
  nm <- names(transform)
  if (is.null(nm)) {
    if (length(transform) != d) {
      abort_arg(call, sprintf(
        "`transform` without names must have one value per row variable (%d), not %d",
        d, length(transform)))
    }
    out[] <- transform
  } else {
    row <- named_rows(nm, labels[[1L]], d, "transform", call)
    out[row] <- transform
  }
  if (all(out == "none")) NULL else out
}

# x: n x (d f) rows in the user's units. Refuses an observed value outside a
# transform's domain, naming the variable and the first offending entry.
check_transform_domain <- function(x, d, f, transform, labels, arg, call) {
  row <- column_rows(d, f)
  for (r in which(transform != "none")) {
    kind <- transform_kinds[[transform[[r]]]]
    cols <- which(row == r)
    v <- x[, cols, drop = FALSE]
    bad <- which(is.finite(v) & !kind$inside(v))
    if (length(bad)) {
      i <- (bad[1L] - 1L) %% nrow(x) + 1L
      cc <- (bad[1L] - 1L) %/% nrow(x) + 1L
      name <- if (is.null(labels[[1L]])) sprintf("row variable %d", r)
              else sprintf("row variable '%s'", labels[[1L]][r])
      abort_arg(call, sprintf(
        "`transform` of %s is \"%s\", whose values must be %s; `%s` has %s at observation %d, column %d of the observation",
        name, transform[[r]], kind$domain, arg, format(v[bad[1L]]), i, cc))
    }
  }
}

# ---- tavo_array() and tavo_long() (R/long.R) -------------------------------------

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
  formula_names(terms, formula, "formula", "four different columns", call)
}

# The terms of a formula (`arg`) as column names: plain names, distinct
# (`distinct` says how many); a character vector with the terms' names.
formula_names <- function(terms, formula, arg, distinct, call) {
  not_name <- !vapply(terms, is.name, logical(1))
  if (any(not_name)) {
    abort_arg(call, sprintf(
      "`%s` must name columns only, not expressions: %s; transform the columns of `data` first",
      arg, paste(vapply(terms[not_name], deparse1, character(1)), collapse = ", ")))
  }
  vars <- vapply(terms, as.character, character(1))
  if (anyDuplicated(vars)) {
    abort_arg(call, sprintf(
      "`%s` must name %s; `%s` appears more than once in %s",
      arg, distinct, vars[anyDuplicated(vars)], deparse1(formula)))
  }
  vars
}

# `cbind(v1, ..., vd) ~ col | id`, distinct plain names -> list(values = the
# d row variables' columns, keys = the col and id columns).
check_wide_formula <- function(formula, call) {
  expected <- "`y` must be of the form `cbind(v1, v2, ...) ~ col | id` (wide data) or `value ~ row + col | id` (long data), with column names of `data`"
  rhs <- formula[[3L]]
  if (!is.call(rhs) || !identical(rhs[[1L]], as.name("|")) || length(rhs) != 3L) {
    abort_arg(call, expected, "; got ", deparse1(formula))
  }
  terms <- c(as.list(formula[[2L]])[-1L], list(rhs[[2L]], rhs[[3L]]))
  vars <- formula_names(terms, formula, "y", "different columns", call)
  k <- length(vars)
  if (k < 3L) abort_arg(call, expected, "; got ", deparse1(formula))
  list(values = vars[seq_len(k - 2L)], keys = vars[k - 1:0])
}

# The value and index columns of `data` named `values` and `keys`:
# list(values = a double vector per value column, index = the index columns).
check_long_data <- function(data, values, keys, call) {
  if (!is.data.frame(data)) {
    abort_arg(call, "`data` must be a data frame, not ", describe(data))
  }
  unknown <- setdiff(c(values, keys), names(data))
  if (length(unknown)) {
    abort_arg(call, sprintf(
      "`data` has no column %s, named in `formula`",
      paste0("`", unknown, "`", collapse = ", ")))
  }
  if (!nrow(data)) abort_arg(call, "`data` has no rows")
  value_columns <- lapply(values, function(v) {
    value <- data[[v]]
    all_na_logical <- is.logical(value) && all(is.na(value))
    if (!(is.numeric(value) || all_na_logical) || !is.null(dim(value))) {
      abort_arg(call, sprintf(
        "`data$%s`, %s of `formula`, must be numeric (double or integer), not %s",
        v, if (length(values) == 1L) "the value column" else "a value column",
        describe(value)))
    }
    as.double(value)
  })
  index <- lapply(keys, function(v) {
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
  list(values = value_columns, index = index)
}

# The d x f x n array `dims` of the distinct values of the index columns
# `keys` (row, col, id; or col, id of wide data, whose d rows are its value
# columns), refused before it is allocated when R cannot hold it or memory
# cannot: a key column with a value per measurement (a time stamp, a running
# number) makes the array the cube of the data's size.
check_long_size <- function(dims, keys, call) {
  entries <- prod(as.double(dims))
  quoted <- paste0("`", keys, "`")
  what <- sprintf("the %s array of the distinct values of %s and %s (%.0f entries)",
                  paste(dims, collapse = " x "),
                  paste(utils::head(quoted, -1L), collapse = ", "),
                  utils::tail(quoted, 1L), entries)
  remedy <- "; is one of these columns not a key but a measurement?"
  if (entries > 2^52) abort_arg(call, what, " is larger than R allows (2^52 entries)", remedy)
  check_memory(8 * entries, what, call, remedy)
}

# Each combination of the index columns `keys` at most once (pos: the
# combination of each row of `data`); names up to 5 duplicated combinations
# and the rows of `data` they are in.
check_long_duplicates <- function(pos, idx, keys, call) {
  dup <- duplicated(pos)
  if (!any(dup)) return(invisible())
  repeated <- unique(pos[dup])
  shown <- utils::head(repeated, 5L)
  where <- vapply(shown, function(p) {
    rows <- which(pos == p)
    labels <- vapply(idx, function(ix) level_names(ix$levels[ix$code[rows[1L]]]),
                     character(1))
    sprintf("(%s) in rows %s", paste(labels, collapse = ", "),
            paste(rows, collapse = ", "))
  }, character(1))
  abort_arg(call, sprintf(
    "`data` must have each (%s) combination at most once; %d %s repeated: %s%s",
    paste(keys, collapse = ", "), length(repeated),
    if (length(repeated) > 1L) "are" else "is", paste(where, collapse = "; "),
    if (length(repeated) > 5L) "; ..." else ""))
}

# tavo_long()'s `formula`: given, or the array's "tavo_formula" attribute.
check_long_formula_given <- function(formula, call) {
  if (is.null(formula)) {
    abort_arg(call, "`formula` is required when `array` has no \"tavo_formula\" ",
              "attribute (give `value ~ row + col | id` to name the columns)")
  }
}

# A numeric 3-d array -> its dim.
check_long_array <- function(array, call) {
  if (!is_real(array) || length(dim(array)) != 3L) {
    abort_arg(call, "`array` must be a numeric d x f x n array, not ",
              describe(array))
  }
  dim(array)
}

# ---- tavo_impute() (R/impute.R) --------------------------------------------------

# Every argument of tavo_impute() checked; the sample whose missing entries
# are drawn (the fit's own or newdata) prepared on the fit scale.
check_impute_args <- function(fit, m, seed, method, bounds, newdata, cluster,
                              write, resample, ridge, call) {
  if (!is.character(method) || !length(method) || anyNA(method) ||
      !all(method %in% c("bootstrap", "fixed"))) {
    abort_arg(call, "`method` must be \"bootstrap\" or \"fixed\", not ",
              describe(method))
  }
  method <- method[[1L]]
  if (!is.character(resample) || !length(resample) || anyNA(resample) ||
      !all(resample %in% c("bayesian", "multinomial"))) {
    abort_arg(call, "`resample` must be \"bayesian\" or \"multinomial\", not ",
              describe(resample))
  }
  resample <- resample[[1L]]
  if (!is.null(ridge)) ridge <- check_ridge(ridge, call)
  check_is_fit(fit, "fit", call)
  own <- is.null(newdata)
  # A fit from loaders keeps its sample on the workers, in fit$blocks.
  loader <- is.null(fit$completed)
  m <- check_count(m, "m", 1L, call)
  check_seed(seed, call)
  if (!is.null(cluster) && (!inherits(cluster, "cluster") || !length(cluster))) {
    abort_arg(call, "`cluster` must be NULL or a cluster from the parallel package with workers (e.g. parallel::makeCluster()), not ",
              describe(cluster))
  }
  if (loader && method == "bootstrap" &&
      (any(fit$structure != "unstructured") || isTRUE(fit$ridge > 0) || isTRUE(ridge > 0))) {
    abort_arg(call, paste0(
      "`method = \"bootstrap\"` refits a fit from loader functions by the cluster's EM,",
      " which fits neither covariance structures nor the ridge prior, and ",
      if (any(fit$structure != "unstructured")) "this fit has a structure"
      else if (isTRUE(fit$ridge > 0)) "this fit has a ridge prior"
      else "`ridge` asks for one in the refits",
      ": use `method = \"fixed\"`"))
  }
  if (loader && !is.null(cluster)) {
    abort_arg(call, paste0(
      "`cluster` must be NULL for a fit from loader functions: its sample stays on",
      " the workers of its own cluster, which refit and impute it"))
  }
  if (!is.null(write) && !is.function(write)) {
    abort_arg(call, "`write` must be NULL or a function(rows, block, imputation), not ",
              describe(write))
  }
  if (loader && own && is.null(write)) {
    abort_arg(call, paste0(
      "`fit` was fitted from loader functions, so its sample stays on the workers,",
      " and so do its imputations: give `write`, a function(rows, block, imputation)",
      " that stores each imputed block where it is made, or impute `newdata`"))
  }
  if (!is.null(write) && !(loader && own)) {
    abort_arg(call, sprintf(paste0(
      "`write` is only for imputing the sample of a fit from loader functions,",
      " which stays on the workers; %s, so leave `write` NULL"),
      if (loader) "imputations of `newdata` are returned"
      else "this fit's sample is in memory and its imputations are returned"))
  }
  if (method == "bootstrap" && !loader && as.double(fit$d) * fit$f > refit_sum_limit) {
    abort_arg(call, sprintf(paste0(
      "`method = \"bootstrap\"` refits weighted samples, which needs d f <= %d;",
      " this fit has d f = %.0f: use `method = \"fixed\"`"),
      refit_sum_limit, as.double(fit$d) * fit$f))
  }
  target <- if (loader && own) NULL else impute_target(fit, newdata, call)
  bounds <- check_bounds(bounds, fit, target, call)
  list(m = m, method = method, bounds = bounds, target = target,
       loader = loader, resample = resample,
       ridge = ridge, ridge_chosen = is.null(ridge) && method == "bootstrap")
}

# Imputations or predictions from estimates that the fit's own diagnostics
# call degenerate (a singular or nearly singular Ss or Sc, a variance at the
# numerical floor) would be absurd: refuse them, naming the remedies.
check_sound_fit <- function(fit, call) {
  msg <- fit$diagnostics$message
  if (is.null(msg)) {
    check_fit(fit, call, need_data = FALSE)
    return(invisible(fit))
  }
  stop(degenerate_fit_error(call, msg, "draw from this fit"))
}

# bounds: NULL or a named list of c(lower, upper) on the user's scale ->
# NULL or list(lower, upper) of d values each (-Inf/Inf where unbounded).
# Observed values of the target outside are an error.
check_bounds <- function(bounds, fit, target, call) {
  if (is.null(bounds)) return(NULL)
  d <- fit$d
  labels <- fit_labels(fit)[[1L]]
  nm <- names(bounds)
  ok_value <- function(b) is_real(b) && length(b) == 2L && !anyNA(b) && b[[1L]] < b[[2L]]
  if (!is.list(bounds) || is.data.frame(bounds) || !length(bounds) ||
      is.null(nm) || any(!nzchar(nm)) ||
      !all(vapply(bounds, ok_value, logical(1)))) {
    abort_arg(call, paste0(
      "`bounds` must be NULL or a named list of intervals c(lower, upper) with lower < upper,",
      " named by row labels or row numbers (e.g. list(Ozone = c(0, 200))), not ",
      describe(bounds)))
  }
  row <- named_rows(nm, labels, d, "bounds", call)
  lower <- rep(-Inf, d)
  upper <- rep(Inf, d)
  lower[row] <- vapply(bounds, `[[`, numeric(1), 1L)
  upper[row] <- vapply(bounds, `[[`, numeric(1), 2L)
  out <- list(lower = lower, upper = upper, labels = labels, scale = fit$scale,
              transform = fit$transform)
  # The sample of a loader fit is checked where it is (check_block_bounds()).
  if (is.null(target)) return(out)
  x <- target$user
  k <- first_outside(x, lower, upper)
  if (k > 0) {
    abort_arg(call, outside_bounds(out, k, nrow(x), x[k],
                                   if (target$newdata) "`newdata`" else "the fit's sample"))
  }
  out
}

# Observed values of a loader fit's sample outside `bounds` (as from
# check_bounds()) are an error naming the first, in block order.
check_block_bounds <- function(exchange, bounds, call) {
  res <- in_block_order(exchange, cluster_run(exchange, "while checking the bounds",
                                              "worker_bounds", exchange$id,
                                              bounds$lower, bounds$upper))
  hit <- which(!vapply(res, is.null, NA))
  if (length(hit)) {
    r <- res[[hit[[1L]]]]
    abort_arg(call, outside_bounds(bounds, r$at, r$n, r$value, "the fit's sample", hit[[1L]]))
  }
}

# ---- tavo_overimpute() (R/overimpute.R) ------------------------------------------

# Every argument of tavo_overimpute() checked. Returns the level and how many
# observed entries to draw at random (NULL: all of them).
check_overimpute_args <- function(fit, level, entries, share, seed, call) {
  check_is_fit(fit, "fit", call)
  if (is.null(fit$completed)) {
    abort_arg(call, paste0(
      "`fit` was fitted from loader functions, whose data stayed on the",
      " cluster: tavo_overimpute() does not support such fits, as it needs the",
      " sample; fit the data themselves (or a part of them) in this session to check it"))
  }
  if (!is.null(fit$diagnostics$message)) {
    stop(degenerate_fit_error(call, fit$diagnostics$message, "check `fit`"))
  }
  check_fit(fit, call)
  level <- check_level(level, "level", call)
  check_seed(seed, call)
  if (!is.null(entries) && !is.null(share)) {
    abort_arg(call, "give `entries` (how many) or `share` (what share of the observed entries), not both")
  }
  count <- if (!is.null(entries)) check_count(entries, "entries", 1L, call)
  if (!is.null(share)) {
    if (!is_real(share) || length(share) != 1L || !is.finite(share) ||
        share <= 0 || share > 1) {
      abort_arg(call, "`share` must be NULL or a single number in (0, 1], not ",
                describe(share))
    }
    n_obs <- as.double(fit$n) * fit$d * fit$f - fit$n_missing
    count <- max(1, round(share * n_obs))
  }
  list(level = level, count = count)
}

# The error for a fit whose covariances are degenerate (`why`), refused
# while `doing` something with it: its conditionals are not those of a
# proper estimate, so draws or checks from them would be absurd; the way
# out is a fit the sample determines.
degenerate_fit_error <- function(call, why, doing) {
  why <- sub(", so these are not proper maximum-likelihood estimates$", "", why)
  structure(class = c("tavo_error", "error", "condition"), list(
    message = sprintf(paste0(
      "cannot %s: %s. Refit it with a ridge prior (`ridge = 2`, say) or a",
      " structured covariance (`structure = c(Sc = \"ar1\")`, say) in tavo(),",
      " which the sample determines"), doing, why),
    call = call))
}

# ---- the imputations object (R/imputations.R) ------------------------------------

check_imputations <- function(x, arg, call) {
  if (!inherits(x, "tavo_imputations") || is.null(attr(x, "tavo"))) {
    abort_arg(call, sprintf("`%s` must be imputations returned by tavo_impute(), not %s",
                            arg, describe(x)))
  }
  x
}

# complete()'s `action`: an imputation number 0..m (returned as an integer),
# "all" or "long".
check_action <- function(action, m, call) {
  if (is_real(action) && length(action) == 1L && !is.na(action) &&
      action == round(action) && action >= 0 && action <= m) {
    return(as.integer(action))
  }
  if (!is.character(action) || length(action) != 1L ||
      !action %in% c("all", "long")) {
    abort_arg(call, sprintf(
      "`action` must be an imputation number 0..%d, \"all\" or \"long\", not %s",
      m, describe(action)))
  }
  action
}

check_shape <- function(shape, call) {
  shapes <- c("input", "panel", "wide", "array")
  if (identical(shape, shapes)) return("input")
  if (!is.character(shape) || length(shape) != 1L || !shape %in% shapes) {
    abort_arg(call, sprintf("`shape` must be one of %s, not %s",
                            paste0("\"", shapes, "\"", collapse = ", "),
                            describe(shape)))
  }
  shape
}

# The "panel" and "wide" shapes give the row variables (`rows`) columns
# beside the id and column keys (`keys`: their names): a row variable named
# like a key, or like another row variable, would be renamed and an analysis
# would read one for the other.
check_key_names <- function(rows, keys, shape, call) {
  kinds <- c("id", "column")
  hit <- match(rows, keys)
  first <- which(!is.na(hit))[1L]
  if (!is.na(first)) {
    abort_arg(call, sprintf(paste0(
      "`shape = \"%s\"` gives the row variables and the keys columns side by side, and",
      " the row variable `%s` has the name of the %s key `%s`: rename one of them",
      " in the data and fit again, or use `shape = \"input\"` or `\"array\"`"),
      shape, rows[[first]], kinds[[hit[[first]]]], keys[[hit[[first]]]]))
  }
  if (anyDuplicated(rows)) {
    abort_arg(call, sprintf(paste0(
      "`shape = \"%s\"` gives each row variable a column, and two row variables are",
      " named `%s`: label the rows of the data uniquely and fit again, or use",
      " `shape = \"input\"` or `\"array\"`"), shape, rows[anyDuplicated(rows)]))
  }
}

need_package <- function(pkg, what, call) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort_arg(call, sprintf("%s needs the %s package: install.packages(\"%s\")",
                            what, pkg, pkg))
  }
}

# ---- fitted() and residuals() (R/fitted.R) ---------------------------------------

# `what` needs the sample, which a fit from loader functions does not hold.
check_fit_data <- function(fit, call, what, arg = "object") {
  check_is_fit(fit, arg, call)
  if (is.null(fit$completed)) {
    abort_arg(call, sprintf(paste0(
      "no %s for `%s`: it was fitted from loader functions, whose data stayed",
      " on the cluster; fit it from the data themselves to get them"),
      what, arg))
  }
  invisible(fit)
}

# ---- plot() (R/plot.R) -----------------------------------------------------------

# `which` by name (partial names allowed) or number -> names, in the order
# given, without repeats; without the data (`has_data` FALSE) only the pages
# drawn from the estimates.
plot_which <- function(which, has_data, call) {
  bad <- function() {
    abort_arg(call, "`which` must name plots among \"",
              paste(plot_kinds, collapse = "\", \""),
              "\" or number them 1 to 4, not ", describe(which))
  }
  if (!length(which) || anyNA(which)) bad()
  if (is_real(which)) {
    if (any(which != round(which)) || any(which < 1 | which > 4)) bad()
    out <- plot_kinds[which]
  } else if (is.character(which)) {
    i <- pmatch(which, plot_kinds, duplicates.ok = TRUE)
    if (anyNA(i)) bad()
    out <- plot_kinds[i]
  } else {
    bad()
  }
  which <- unique(out)
  if (!has_data && any(which %in% c("imputed", "missing"))) {
    abort_arg(call, sprintf(paste0(
      "`which` = \"%s\" needs the data, but `x` was fitted from loader",
      " functions, whose data stayed on the cluster; only \"correlation\"",
      " and \"trace\" can be drawn for it"),
      which[which %in% c("imputed", "missing")][1L]))
  }
  which
}

# plot()'s `imputations`: completed samples of the fit's own sample, in any
# shape tavo_impute() returns -> their n x (d f) rows. Imputations of
# another sample (newdata, another fit) would draw intervals that are not
# this fit's: the observed entries must be the fit's, exactly (imputation
# keeps them as given).
check_plot_imputations <- function(imputations, fit, call) {
  if (!is.list(imputations) || is.data.frame(imputations) || !length(imputations)) {
    abort_arg(call, "`imputations` must be NULL or a list of completed samples as returned by tavo_impute(), not ",
              describe(imputations))
  }
  seen <- !missing_matrix(fit)
  observed <- completed_rows(fit)[seen]
  lapply(seq_along(imputations), function(j) {
    arg <- sprintf("imputations[[%d]]", j)
    x <- sample_rows(fit, imputations[[j]], call, arg)
    if (is.null(x)) {
      abort_arg(call, sprintf(paste0(
        "`%s` must hold the fit's rows, columns and observations, but its labels",
        " (%s) are not the fit's"), arg,
        paste(all.vars(fit$shape$formula)[-1L], collapse = ", ")))
    }
    if (nrow(x) != fit$n) {
      abort_arg(call, sprintf(
        "`%s` must hold the fit's %d observations, not %d", arg, fit$n, nrow(x)))
    }
    if (!identical(unname(x[seen]), observed)) {
      i <- which(unname(x[seen]) != observed | is.na(x[seen]))[1L]
      abort_arg(call, sprintf(paste0(
        "`%s` is not a completed sample of the fit's data: its observed values",
        " differ from the fit's (first at observation %d); pass imputations of",
        " this fit's own sample, tavo_impute(x)"),
        arg, as.integer((which(seen)[i] - 1) %% fit$n + 1)))
    }
    x
  })
}

# ---- vcov(), confint(), anova(), tavo_separability() (R/inference.R) --------------

check_level <- function(level, arg, call) {
  if (!is_real(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1) {
    abort_arg(call, sprintf("`%s` must be a single number in (0, 1), not %s",
                            arg, describe(level)))
  }
  as.double(level)
}

# parm: parameter names, or indices into `names`; all when not given.
check_parm <- function(parm, names, all, call) {
  if (all) return(names)
  ok <- if (is.character(parm)) {
    !anyNA(parm) && all(parm %in% names)
  } else {
    is_real(parm) && !anyNA(parm) && all(parm == round(parm)) &&
      all(parm >= 1 & parm <= length(names))
  }
  if (!length(parm) || !ok) {
    bad <- if (is.character(parm)) setdiff(parm, names)[1L]
    abort_arg(call, sprintf(paste(
      "`parm` must be parameter names as in vcov() (e.g. %s) or indices 1..%d%s,",
      "not %s"), names[[1L]], length(names),
      if (!is.null(bad) && !is.na(bad)) sprintf("; `%s` is not one", bad) else "",
      describe(parm)))
  }
  if (is.character(parm)) parm else names[parm]
}

# The fits of anova(): tavo fits with their data, all of the same data.
# Returns the rows of the first.
check_same_data <- function(fits, labels, call) {
  for (i in seq_along(fits)) check_fit(fits[[i]], call, arg = labels[[i]])
  if (length(fits) < 2L) {
    abort_arg(call, "anova() compares two or more fits of the same data; got one (`",
              labels[[1L]], "`)")
  }
  x0 <- unname(fit_rows(fits[[1L]]))
  for (i in seq_along(fits)[-1L]) {
    x <- unname(fit_rows(fits[[i]]))
    a <- labels[[1L]]
    b <- labels[[i]]
    what <- if (nrow(x) != nrow(x0)) {
      sprintf("`%s` has %d observations and `%s` %d", b, nrow(x), a, nrow(x0))
    } else if (ncol(x) != ncol(x0)) {
      sprintf("`%s` has %d entries per observation and `%s` %d", b, ncol(x), a, ncol(x0))
    } else if (!identical(is.na(x), is.na(x0))) {
      sprintf("`%s` and `%s` have different missing entries", b, a)
    } else if (!identical(x[!is.na(x)], x0[!is.na(x0)])) {
      sprintf("`%s` and `%s` have different observed values", b, a)
    }
    if (!is.null(what)) {
      abort_arg(call, "the fits must be of the same data, but ", what)
    }
  }
  x0
}

# Each fit (ordered by df) must nest the one before it: more free parameters,
# a covariance family that contains the other's (model_nests()), and the
# same transform of each entry. No fit may be a posterior mode.
check_nested <- function(fits, labels, df, call) {
  entry_transform <- function(fit) {
    if (is.null(fit$transform)) rep("none", fit$d * fit$f) else rep(fit$transform, fit$f)
  }
  for (i in seq_along(fits)) {
    if (!is.null(fit_prior(fits[[i]]))) {
      abort_arg(call, sprintf(paste(
        "`%s` has a ridge prior (`ridge = %s`): its estimates are a posterior",
        "mode, not the maximum of the likelihood, so twice the difference of",
        "log-likelihoods has no chi-squared reference; use `test = FALSE` for",
        "the table of information criteria, or refit with `ridge = 0`"),
        labels[[i]], format(fits[[i]]$ridge)))
    }
  }
  for (i in seq_along(fits)[-1L]) {
    a <- fits[[i - 1L]]
    b <- fits[[i]]
    pair <- sprintf("`%s` (%s, %d parameters) and `%s` (%s, %d parameters)",
                    labels[[i - 1L]], describe_model(a), df[[i - 1L]],
                    labels[[i]], describe_model(b), df[[i]])
    if (df[[i]] == df[[i - 1L]]) {
      abort_arg(call, "the fits must be nested, but ", pair,
                " have as many free parameters; use `test = FALSE` to compare them by AIC and BIC")
    }
    check_mean_nested(a, b, pair, call)
    if (!model_nests(b, a)) {
      what <- if (a$d == b$d && a$f == b$f) "have structures of which neither contains the other"
              else "are different Kronecker models"
      abort_arg(call, "the fits must be nested, but ", pair, " ", what,
                "; use `test = FALSE` to compare them by AIC and BIC")
    }
    if (!identical(entry_transform(a), entry_transform(b))) {
      abort_arg(call, "the fits must be nested, but ", pair,
                " transform the entries differently; use `test = FALSE` to compare them by AIC and BIC")
    }
  }
}

# tavo_separability(): a fit with its data, of d x f matrices with d, f > 1,
# no prior, and enough observations for the unstructured fit; `dots`, the
# names of the arguments in `...`, may not set the comparison model.
check_separability <- function(fit, dots, call) {
  check_fit(fit, call)
  model_args <- intersect(dots, c("structure", "ridge", "y", "d", "f"))
  if (length(model_args)) {
    abort_arg(call, sprintf(paste(
      "`...` may not set %s: the comparison model is the unstructured",
      "(d f)-variate normal of the fit's own sample"),
      paste0("`", model_args, "`", collapse = ", ")))
  }
  d <- fit$d
  f <- fit$f
  k <- d * f
  if (!is.null(fit_prior(fit))) {
    abort_arg(call, sprintf(paste(
      "`fit` has a ridge prior (`ridge = %s`): its estimates are a posterior",
      "mode, not the maximum of the likelihood, so the likelihood-ratio",
      "statistic has no chi-squared reference; refit with `ridge = 0`"),
      format(fit$ridge)))
  }
  if (d == 1L || f == 1L) {
    abort_arg(call, sprintf(paste(
      "`fit` is of %d x %d matrices, whose covariance is already unstructured:",
      "separability needs d > 1 and f > 1"), d, f))
  }
  if (nobs(fit) - mean_columns(fit) < k) {
    abort_arg(call, sprintf(paste(
      "`fit` has %d observations with an observed entry; the unstructured",
      "fit of %d x %d matrices (%d entries) needs at least %d"),
      nobs(fit), d, f, k, k + mean_columns(fit)))
  }
  invisible(fit)
}

# ---- tavo_blocks_collect(), _write(), _free() (R/cluster-blocks.R) -------------

# `blocks`: the "blocks" element of a fit made with loaders; `which`: block
# numbers among them (NULL for all). Returns `which` as integers.
check_blocks <- function(blocks, which, call) {
  if (!inherits(blocks, "tavo_blocks")) {
    abort_arg(call, "`blocks` must be the \"blocks\" element of a fit made with loaders, not ",
              describe(blocks))
  }
  nb <- length(blocks$n)
  if (is.null(which)) which <- seq_len(nb)
  if (!is_real(which) || !length(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1) || any(which > nb)) {
    abort_arg(call, sprintf("`which` must hold block numbers between 1 and %d, not %s",
                            nb, describe(which)))
  }
  as.integer(which)
}

# The cluster that holds the blocks, as this session registered it; the
# blocks of a fit read back from a file, or freed, are out of reach.
check_blocks_kept <- function(blocks, call) {
  cluster <- get0(as.character(blocks$id)[1L], envir = .kept_blocks)$cluster
  if (is.null(cluster)) {
    abort_arg(call, paste(
      "`blocks` are not held by a cluster of this R session: a loader fit's completed data",
      "live on the cluster of the session that made the fit, until freed, and cannot be",
      "reached from a saved copy of the fit (saveRDS()/readRDS(), save()/load()) nor after",
      "tavo_blocks_free() or after the fit was removed; fit again, or write the blocks with",
      "tavo_blocks_write() while the fit's session runs"))
  }
  cluster
}

check_blocks_write <- function(write, call) {
  if (!is.function(write)) {
    abort_arg(call, "`write` must be a function(rows, block), not ", describe(write))
  }
  write
}
