# Fuzzing of the registered routines from R (the moments and estimation
# routines, and the log-likelihood helper). Valid calls are built at random
# and then one or two arguments (or a consistent group of them) are replaced
# by something odd. Every call must either return a well-formed list or raise
# an R error with a readable message; the caller's objects must be unchanged
# afterwards; and a valid call made after any number of failures must give the
# same result as before them.
#
# TAVO_FUZZ_CALLS sets the number of calls (default 10000; the valgrind run
# uses fewer). The seed is fixed, so a failure is reproducible.

fuzz_n_calls <- function() {
  n <- suppressWarnings(as.integer(Sys.getenv("TAVO_FUZZ_CALLS", "")))
  if (is.na(n) || n < 1) 10000L else n
}

# Values that are special for double arithmetic: missing (NaN, NA, +-Inf) and
# observed but extreme (+-DBL_MAX, subnormals, +-0, 1e+-300).
fuzz_specials <- c(NaN, NA, Inf, -Inf, .Machine$double.xmax, -.Machine$double.xmax,
                   5e-324, -5e-324, 2.2250738585072014e-308, 0, -0, 1e300, -1e300,
                   1e-300)
fuzz_missing <- c(NaN, NA, Inf, -Inf)

fuzz_pick <- function(pool) pool[[sample.int(length(pool), 1L)]]

# A valid sample: d, f, n small but often with more than 16 entries; rows with
# their own missing patterns, sometimes an all-missing row or position.
fuzz_sample <- function(d = sample.int(5L, 1L), f = sample.int(5L, 1L),
                        n = sample.int(8L, 1L)) {
  mu <- matrix(rnorm(d * f), d, f)
  Ss <- rand_spd(d, jitter = 1, average = FALSE); Sc <- rand_spd(f, jitter = 1, average = FALSE)
  x <- matrix(rnorm(n * d * f), n, d * f) + rep(as.numeric(mu), each = n)
  miss <- matrix(runif(n * d * f) < runif(1, 0, 0.6), n, d * f)
  if (n * d * f > 1) miss[1, 1] <- FALSE
  if (runif(1) < 0.2) miss[sample.int(n, 1L), ] <- TRUE
  if (runif(1) < 0.2) miss[, sample.int(d * f, 1L)] <- TRUE
  x[miss] <- sample(fuzz_missing, sum(miss), TRUE)
  list(d = d, f = f, n = n, mu = mu, Ss = Ss, Sc = Sc, sigma2 = exp(rnorm(1)),
       x = x, miss = miss)
}

fuzz_moments_args <- function(s) {
  list(x = s$x, d = s$d, f = s$f, mean = s$mu, row_precision = solve(s$Ss),
       col_precision = solve(s$Sc), precision_multiplier = 1 / s$sigma2,
       completed = fill_with_mean(s$x, s$mu), conditional_cov = vector("list", s$n),
       weights = if (runif(1) < 0.5) rep(1, s$n) else runif(s$n),
       sweeps = sample.int(4L, 1L), warm_start_weight = 1, update = TRUE)
}

fuzz_tavo_args <- function(s) {
  list(x = s$x, d = s$d, f = s$f, mu = s$mu, Sc = s$Sc, Ss = s$Ss,
       sigma2 = s$sigma2, sweeps = sample.int(3L, 1L), tol = 1e-6,
       max_iter = sample(0:6, 1L))
}

fuzz_loglik_args <- function(s) {
  list(x = s$x, d = s$d, f = s$f, mu = s$mu, Sc = s$Sc, Ss = s$Ss, sigma2 = s$sigma2)
}

# ---- perturbations --------------------------------------------------------

# Any value for any position: every R type, NA/NaN, lengths 0 and 3.
fuzz_generic <- list(
  NULL, "a", c("a", "b", "c"), list(), list(1, "b"), data.frame(a = 1:3),
  function(x) x, TRUE, NA, NaN, NA_integer_, NA_character_, 1i, as.raw(1),
  numeric(0), integer(0), c(1, 2, 3), 3L, -1, 0, quote(sym), new.env(),
  expression(1), matrix(list(1, 2, 3, 4), 2, 2))

fuzz_inject <- function(M, values) {
  if (!length(M)) return(M)
  k <- sample.int(min(3L, length(M)), 1L)
  M[sample.int(length(M), k)] <- sample(values, k, TRUE)
  M
}

# Matrices: other storage types, lost or extra dimensions, wrong shapes,
# empty extents, special values inside.
fuzz_matrix_pool <- list(
  function(M) { storage.mode(M) <- "integer"; M },
  function(M) M > 0,
  function(M) M + 0i,
  function(M) array(as.character(M), dim(M)),
  function(M) array(as.raw(seq_along(M) %% 256L), dim(M)),
  function(M) as.data.frame(M),
  function(M) as.vector(M),
  function(M) M[0, , drop = FALSE],
  function(M) M[, 0, drop = FALSE],
  function(M) matrix(0, 0, 0),
  function(M) t(M),
  function(M) M[-1, , drop = FALSE],
  function(M) M[, -1, drop = FALSE],
  function(M) cbind(M, 1),
  function(M) rbind(M, 1),
  function(M) array(M, c(dim(M), 1L)),
  function(M) array(M, length(M)),
  function(M) array(as.list(M), dim(M)),
  function(M) matrix(rnorm(30), 5, 6),
  function(M) fuzz_inject(M, fuzz_specials),
  function(M) fuzz_inject(M, fuzz_specials),
  function(M) { M[] <- sample(fuzz_specials, length(M), TRUE); M },
  function(M) M * 1e300,
  function(M) M * 1e-300)

# Square matrices used as precisions or covariances: singular, indefinite,
# non-symmetric, nearly singular, badly scaled.
fuzz_square_pool <- c(fuzz_matrix_pool, list(
  function(M) M * 0,
  function(M) matrix(1, nrow(M), ncol(M)),
  function(M) -M,
  function(M) { k <- nrow(M); if (k) diag(rep_len(c(1, -1), k), k) else M },
  function(M) M + matrix(rnorm(length(M)), nrow(M)),
  function(M) matrix(1, nrow(M), ncol(M)) + diag(1e-14, nrow(M)),
  function(M) { M[1] <- 0; M },
  function(M) { if (length(M)) M[1, ] <- M[, 1] <- 0; M },
  function(M) M * .Machine$double.xmax,
  function(M) M * 5e-324))

# The sample: every missing pattern, all-missing rows, positions and samples,
# observed extremes.
fuzz_x_pool <- c(fuzz_matrix_pool, list(
  function(M) { M[] <- NA; M },
  function(M) { if (nrow(M)) M[sample.int(nrow(M), 1L), ] <- NaN; M },
  function(M) { if (ncol(M)) M[, sample.int(ncol(M), 1L)] <- Inf; M },
  function(M) fuzz_inject(M, c(.Machine$double.xmax, -.Machine$double.xmax,
                               5e-324, -0, 1e300, 1e-300))))

fuzz_dim_pool <- list(0L, -1L, 1L, 2.9, -2.9, .Machine$integer.max,
                      -.Machine$integer.max, NA_integer_, 1e10, -1e10, NaN, Inf,
                      65536L, 65537L, 46341L, 2L, 7L, TRUE, "2", 1:3, integer(0),
                      2 + 0i, as.raw(2))
# Counts that drive loops stay bounded so that a run stays short.
fuzz_count_pool <- list(0L, -1L, 1L, 2L, 2.9, -2.9, -.Machine$integer.max,
                        NA_integer_, 1e10, -1e10, NaN, -Inf, 25L, TRUE, FALSE,
                        "2", 1:3, integer(0), 2 + 0i, as.raw(2))
fuzz_double_pool <- list(0, -0, -1, 1e-300, 1e300, .Machine$double.xmax,
                         -.Machine$double.xmax, 5e-324, Inf, -Inf, NaN, NA, 1L,
                         TRUE, 1 + 2i, "1", c(1, 2, 3), numeric(0), 0.5, 7, -3,
                         as.raw(1))
fuzz_bool_pool <- list(TRUE, FALSE, NA, 0L, 2L, NaN, "TRUE", c(TRUE, FALSE, TRUE),
                       logical(0), 0.5, 1i, as.raw(0))

fuzz_weights_pool <- list(
  function(w) -w, function(w) w * 0, function(w) w * NaN, function(w) w * Inf,
  function(w) w * -Inf, function(w) w * 1e300, function(w) w * 5e-324,
  function(w) w * sample(c(-1, 1), length(w), TRUE), function(w) w[-1],
  function(w) c(w, 1), function(w) matrix(w, 1), function(w) matrix(w, length(w)),
  function(w) as.integer(w), function(w) w > 0.5, function(w) as.character(w),
  function(w) numeric(0), function(w) fuzz_inject(w, fuzz_specials))

# Covariance lists; `m` holds the number of missing entries of each row.
fuzz_cov_pool <- list(
  function(L, m) L[-1],
  function(L, m) c(L, list(NULL)),
  function(L, m) NULL,
  function(L, m) as.list(seq_along(L)),
  function(L, m) as.numeric(seq_along(L)),
  function(L, m) lapply(m, function(k) diag(k + 1L)),
  function(L, m) lapply(m, function(k) matrix(0, k, k)),
  function(L, m) lapply(m, function(k) diag(k)),
  function(L, m) lapply(m, function(k) -diag(k)),
  function(L, m) lapply(m, function(k) matrix(rnorm(k * k), k, k)),
  function(L, m) lapply(m, function(k) fuzz_inject(diag(k), fuzz_specials)),
  function(L, m) lapply(m, function(k) diag(k) * 1e300),
  function(L, m) lapply(m, function(k) array(as.character(diag(k)), c(k, k))),
  function(L, m) lapply(m, function(k) diag(k) > 0),
  function(L, m) lapply(m, function(k) { z <- diag(k); storage.mode(z) <- "integer"; z }),
  function(L, m) lapply(m, function(k) array(diag(k), c(k, k, 1L))),
  function(L, m) lapply(m, function(k) as.data.frame(diag(k))),
  function(L, m) lapply(m, function(k) array(as.list(diag(k)), c(k, k))),
  function(L, m) lapply(m, function(k) diag(k) + 0i),
  function(L, m) lapply(m, function(k) numeric(k)),
  function(L, m) lapply(m, function(k) matrix(rnorm(36), 6, 6)),
  function(L, m) { L[[sample.int(length(L) + 1L, 1L) - 0L]] <- "a"; L },
  function(L, m) { if (length(L)) L[[sample.int(length(L), 1L)]] <- function(x) x; L },
  function(L, m) setNames(L, paste0("o", seq_along(L))),
  function(L, m) function(x) x,
  function(L, m) new.env(),
  function(L, m) matrix(1, 2, 2))

# Consistent changes of several arguments at once.
fuzz_moments_scenarios <- list(
  d_zero = function(a, s) {
    a$d <- 0L; a$x <- a$completed <- matrix(0, s$n, 0)
    a$mean <- matrix(0, 0, s$f); a$row_precision <- matrix(0, 0, 0); a
  },
  f_zero = function(a, s) {
    a$f <- 0L; a$x <- a$completed <- matrix(0, s$n, 0)
    a$mean <- matrix(0, s$d, 0); a$col_precision <- matrix(0, 0, 0); a
  },
  n_zero = function(a, s) {
    a$x <- a$x[0, , drop = FALSE]; a$completed <- a$completed[0, , drop = FALSE]
    a$weights <- numeric(0)
    a["conditional_cov"] <- list(if (runif(1) < 0.5) list() else NULL)
    a
  },
  all_missing = function(a, s) { a$x[] <- NA; a },
  own_patterns = function(a, s) {
    k <- ncol(a$x)
    for (i in seq_len(nrow(a$x))) a$x[i, ] <- ifelse(bitwAnd(i, 2^((seq_len(k) - 1L) %% 30)) > 0, NaN, abs(a$x[i, ]))
    if (!is.null(a$completed)) a$completed <- fill_with_mean(a$x, a$mean)
    a
  },
  update_false = function(a, s) { a$update <- FALSE; a$sweeps <- sample(c(-3L, 0L, NA), 1L); a },
  wrapped_dims = function(a, s) {
    p <- fuzz_pick(list(c(65536L, 65536L, 0L), c(-1L, -6L, 6L), c(65537L, 65535L, 0L),
                        c(46341L, 46341L, 0L), c(-65536L, 65536L, 0L)))
    a$d <- p[1]; a$f <- p[2]
    a$x <- a$completed <- matrix(1, s$n, p[3]); a
  },
  warm = function(a, s) {
    r <- call_moments(a$x, a$d, a$f, a$mean, a$row_precision,
                      a$col_precision, a$precision_multiplier, a$completed,
                      a$conditional_cov, a$weights, 5L, 1, TRUE)
    a$completed <- r$completed; a$conditional_cov <- r$conditional_cov
    a$warm_start_weight <- fuzz_pick(list(1, 0.5, 0, -3, 7, NaN)); a
  })

fuzz_tavo_scenarios <- list(
  d_zero = function(a, s) { a$d <- 0L; a$x <- matrix(0, s$n, 0); a$mu <- matrix(0, 0, s$f); a },
  n_zero = function(a, s) { a$x <- a$x[0, , drop = FALSE]; a },
  all_missing = function(a, s) { a$x[] <- NA; a },
  own_patterns = fuzz_moments_scenarios$own_patterns,
  wrapped_dims = function(a, s) {
    p <- fuzz_pick(list(c(65536L, 65536L, 0L), c(-1L, -6L, 6L), c(65537L, 65535L, 0L),
                        c(46341L, 46341L, 0L), c(-65536L, 65536L, 0L)))
    a$d <- p[1]; a$f <- p[2]; a$x <- matrix(1, s$n, p[3]); a
  },
  tiny_scale = function(a, s) { a$x <- a$x * 1e-150; a$mu <- a$mu * 1e-150; a$sigma2 <- s$sigma2 * 1e-300; a },
  huge_scale = function(a, s) { a$x <- a$x * 1e150; a$mu <- a$mu * 1e150; a$sigma2 <- s$sigma2 * 1e300; a })

# The log-likelihood takes the estimation's arguments up to sigma2.
fuzz_loglik_scenarios <- fuzz_tavo_scenarios
fuzz_tavo_scenarios$odd_tol <- function(a, s) {
  a$tol <- fuzz_pick(list(NaN, -1, Inf, 0)); a$max_iter <- 3L; a
}

fuzz_kinds <- list(
  moments = c(x = "x", d = "dim", f = "dim", mean = "matrix", row_precision = "square",
              col_precision = "square", precision_multiplier = "double",
              completed = "matrix", conditional_cov = "covlist", weights = "weights",
              sweeps = "count", warm_start_weight = "double", update = "bool"),
  tavo = c(x = "x", d = "dim", f = "dim", mu = "matrix", Sc = "square", Ss = "square",
           sigma2 = "double", sweeps = "count", tol = "double", max_iter = "count"),
  loglik = c(x = "x", d = "dim", f = "dim", mu = "matrix", Sc = "square", Ss = "square",
             sigma2 = "double"))

fuzz_perturb_one <- function(value, kind, s) {
  if (runif(1) < 0.15) return(fuzz_pick(fuzz_generic))
  switch(kind,
    x = fuzz_pick(fuzz_x_pool)(value),
    matrix = fuzz_pick(fuzz_matrix_pool)(value),
    square = fuzz_pick(fuzz_square_pool)(value),
    dim = fuzz_pick(fuzz_dim_pool),
    count = fuzz_pick(fuzz_count_pool),
    double = fuzz_pick(fuzz_double_pool),
    bool = fuzz_pick(fuzz_bool_pool),
    weights = fuzz_pick(fuzz_weights_pool)(value),
    covlist = fuzz_pick(fuzz_cov_pool)(value, rowSums(s$miss)))
}

# One call's arguments: valid (about 1 in 10), a scenario, or one or two
# perturbed positions (optionally on top of a scenario).
fuzz_make_call <- function(routine) {
  s <- fuzz_sample()
  a <- switch(routine, moments = fuzz_moments_args(s), tavo = fuzz_tavo_args(s),
              loglik = fuzz_loglik_args(s))
  scenarios <- switch(routine, moments = fuzz_moments_scenarios,
                      tavo = fuzz_tavo_scenarios, loglik = fuzz_loglik_scenarios)
  label <- "valid"
  u <- runif(1)
  if (u >= 0.1) {
    if (u < 0.35) {
      sc <- sample(names(scenarios), 1L)
      a <- suppressWarnings(scenarios[[sc]](a, s))
      label <- paste0("scenario:", sc)
    }
    if (u >= 0.25) {
      kinds <- fuzz_kinds[[routine]]
      pos <- sample.int(length(a), if (runif(1) < 0.7) 1L else 2L)
      for (p in pos) {
        v <- suppressWarnings(fuzz_perturb_one(a[[p]], kinds[[p]], s))
        if (is.null(v)) a[p] <- list(NULL) else a[[p]] <- v
      }
      label <- paste0(label, "+", paste(names(a)[pos], collapse = ","))
    }
  }
  list(args = a, label = label, valid = label == "valid")
}

# ---- checks of one outcome ------------------------------------------------

fuzz_is_dmatrix <- function(v, nr = NULL, nc = NULL) {
  is.double(v) && is.integer(attr(v, "dim")) && length(dim(v)) == 2L &&
    (is.null(nr) || nrow(v) == nr) && (is.null(nc) || ncol(v) == nc)
}

fuzz_scalar <- function(v, is_type) is_type(v) && length(v) == 1L && is.null(attributes(v))

# Observed entries of x as a double matrix, or NULL when x is not one.
fuzz_observed <- function(x) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) return(NULL)
  storage.mode(x) <- "double"
  x
}

# Returns NULL when r is a well-formed result for args, else a reason.
fuzz_check_moments <- function(r, a) {
  if (!is.list(r) || !identical(names(r), c("completed", "conditional_cov",
      "row_correction", "col_correction", "scale_correction")))
    return("result names")
  n <- nrow(a$x); p <- ncol(a$x)
  if (!fuzz_is_dmatrix(r$completed, n, p)) return("completed shape")
  cc <- r$conditional_cov
  if (!is.list(cc) || !is.null(names(cc)) || length(cc) != n) return("conditional_cov list")
  if (!all(vapply(cc, function(k) fuzz_is_dmatrix(k) && nrow(k) == ncol(k), TRUE)))
    return("conditional_cov element")
  d <- nrow(r$row_correction); f <- nrow(r$col_correction)
  if (!fuzz_is_dmatrix(r$row_correction, d, d) || !fuzz_is_dmatrix(r$col_correction, f, f) ||
      d * f != p) return("correction shape")
  if (!fuzz_scalar(r$scale_correction, is.double)) return("scale_correction")
  xo <- fuzz_observed(a$x)
  if (!is.null(xo) && isTRUE(a$update != FALSE)) {
    obs <- is.finite(xo)
    co <- fuzz_observed(a$completed)
    if (!is.null(co) && !identical(r$completed[obs], co[obs])) return("observed entries changed")
  }
  NULL
}

fuzz_check_tavo <- function(r, a) {
  if (!is.list(r) || !identical(names(r), c("em", "completed", "relerror", "iter",
      "converged", "sweeps")))
    return("result names")
  em <- r$em
  if (!is.list(em) || !identical(names(em), c("B", "T", "mu", "Sc", "Ss", "sigma2")))
    return("em names")
  if (!fuzz_scalar(em$B, is.integer) || !fuzz_scalar(em$T, is.integer)) return("B/T")
  d <- em$B; f <- em$T
  if (!fuzz_is_dmatrix(em$mu, d, f) || !fuzz_is_dmatrix(em$Sc, f, f) ||
      !fuzz_is_dmatrix(em$Ss, d, d)) return("estimate shapes")
  if (!fuzz_scalar(em$sigma2, is.double) || !fuzz_scalar(r$relerror, is.double))
    return("sigma2/relerror")
  if (!fuzz_scalar(r$iter, is.integer) || !fuzz_scalar(r$sweeps, is.integer) ||
      !fuzz_scalar(r$converged, is.logical) || is.na(r$converged))
    return("iter/sweeps/converged")
  if (!fuzz_is_dmatrix(r$completed, nrow(a$x), ncol(a$x))) return("completed shape")
  if (isTRUE(r$iter >= 1L) && !isTRUE(em$Sc[1, 1] == 1 && em$Ss[1, 1] == 1)) return("normalisation")
  xo <- fuzz_observed(a$x)
  if (!is.null(xo)) {
    obs <- is.finite(xo)
    if (!identical(r$completed[obs], xo[obs])) return("observed entries changed")
  }
  NULL
}

# One log-density per observation. The routine takes non-finite means and
# extreme values as given, so a non-finite density is counted, not failed.
fuzz_check_loglik <- function(r, a) {
  if (!is.double(r) || !is.null(attributes(r)) || length(r) != nrow(a$x))
    return("not one value per observation")
  NULL
}

fuzz_routines <- list(
  moments = list(name = "tavo_moments_cpp", check = fuzz_check_moments),
  tavo = list(name = "tavo_cpp", check = fuzz_check_tavo),
  loglik = list(name = "tavo_loglik_cpp", check = fuzz_check_loglik))

# Runs one call; returns list(outcome, problem).
fuzz_run <- function(routine, call, target = fuzz_routines[[routine]]) {
  a <- call$args
  before <- lapply(a, serialize, connection = NULL)
  res <- tryCatch(
    withCallingHandlers(
      do.call(call_routine, c(list(target$name), unname(a)), quote = TRUE),
      warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) e)
  problem <- NULL
  if (!identical(before, lapply(a, serialize, connection = NULL))) {
    problem <- "an argument was modified"
  }
  if (inherits(res, "error")) {
    msg <- conditionMessage(res)
    if (!nzchar(msg) || grepl("unknown reason|unidentified", msg))
      problem <- c(problem, paste("unclear error:", msg))
    outcome <- paste("error:", substr(gsub("[0-9]+", "#", msg), 1, 70))
  } else {
    outcome <- if (routine == "loglik" && !all(is.finite(res))) "result, not finite" else "result"
    why <- target$check(res, a)
    if (!is.null(why)) problem <- c(problem, paste("malformed result:", why))
  }
  if (call$valid && routine == "moments" && outcome != "result")
    problem <- c(problem, paste("valid call failed:", outcome))
  list(outcome = outcome, value = res, problem = if (length(problem))
    paste0(routine, " [", call$label, "]: ", paste(problem, collapse = "; ")))
}

fuzz_tally <- function(counts, routine, outcome) {
  counts[[routine]][outcome] <- sum(counts[[routine]][outcome], 1L, na.rm = TRUE)
  counts
}

fuzz_print <- function(counts) {
  for (routine in names(counts)) {
    tab <- sort(counts[[routine]], decreasing = TRUE)
    err <- startsWith(names(tab), "error")
    message(sprintf("fuzz %s: %d calls, %d results, %d errors (%d kinds)", routine,
                    sum(tab), sum(tab[!err]), sum(tab[err]), sum(err)))
    for (nm in names(tab)) message(sprintf("  %6d  %s", tab[[nm]], nm))
  }
}

# Evaluates `code` with a fixed seed (the caller's random stream is restored
# afterwards) and with R's error console diverted: Armadillo's note about
# non-symmetric matrices goes there and would flood the test log.
fuzz_sandbox <- function(seed, code) {
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old_seed, globalenv()))
  set.seed(seed)
  sink_file <- tempfile()
  sink_con <- file(sink_file, open = "wt")
  sink(sink_con, type = "message")
  on.exit({ sink(type = "message"); close(sink_con); unlink(sink_file) }, add = TRUE)
  force(code)
}

test_that("the routines survive fuzzed arguments with a result or a clear error", {
  total <- fuzz_n_calls()
  counts <- fuzz_sandbox(20261216, {
    # Reference results of two fixed valid calls: they must come out the same
    # after every batch of fuzzed calls.
    ref_sample <- fuzz_sample(3L, 4L, 12L)
    ref_m <- fuzz_moments_args(ref_sample)
    ref_t <- fuzz_tavo_args(ref_sample)
    ref_t$max_iter <- 3L
    call_m <- function() do.call(call_moments, unname(ref_m))
    call_t <- function() do.call(call_tavo, unname(ref_t))
    want_m <- call_m(); want_t <- call_t()

    batch <- 500L
    # The two estimation routines alternate; the log-likelihood helper gets
    # one call in four on top.
    counts <- list(moments = integer(0), tavo = integer(0), loglik = integer(0))
    done <- 0L
    while (done < total) {
      k <- min(batch, total - done)
      problems <- character(0)
      for (j in seq_len(k)) {
        routines <- if ((done + j) %% 2L) "moments" else "tavo"
        if ((done + j) %% 4L == 0L) routines <- c(routines, "loglik")
        for (routine in routines) {
          out <- fuzz_run(routine, fuzz_make_call(routine))
          counts <- fuzz_tally(counts, routine, out$outcome)
          problems <- c(problems, out$problem)
        }
      }
      done <- done + k
      expect(length(problems) == 0L,
             sprintf("calls %d-%d: %d problems, first: %s", done - k + 1L, done,
                     length(problems), paste(head(problems, 5), collapse = "\n")))
      expect_identical(call_m(), want_m)
      expect_identical(call_t(), want_t)
    }
    counts
  })
  fuzz_print(counts)
  expect_equal(sum(counts$moments) + sum(counts$tavo), total)
  # Both outcomes are common for every routine: the perturbations reach the
  # numerics, not only the argument checks.
  for (routine in names(counts)) {
    tab <- counts[[routine]]
    expect_gt(sum(tab[startsWith(names(tab), "result")]), sum(tab) / 5)
    expect_gt(sum(tab[startsWith(names(tab), "error")]), sum(tab) / 5)
  }
})

# ---- the cluster workers' block state ---------------------------------------

# Blocks that are not (or no longer) a live block of this process: wrong
# types, a foreign external pointer, a block after a round trip through
# serialisation (its address is gone) and a freed block.
fuzz_bad_block <- function(b) {
  gone <- call_routine("tavo_block_create_cpp", matrix(1, 2, 2), 1L, 2L)
  call_routine("tavo_block_free_cpp", gone)
  fuzz_pick(list(NULL, 1, "block", list(), new("externalptr"),
                 unserialize(serialize(b, NULL)), gone))
}

fuzz_block_kinds <- list(
  block_create = c(x = "x", d = "dim", f = "dim"),
  block_observed = c(block = "block", center = "weights"),
  block_start = c(block = "block", mu = "matrix"),
  block_step = c(block = "block", mu = "matrix", A = "square", B = "square",
                 tau = "double", sweeps = "count"),
  block_completed = c(block = "block"),
  block_info = c(block = "block"),
  block_trim = c(block = "block"),
  block_free = c(block = "block"),
  block_ecm_start = c(block = "block", mu = "matrix", centre = "weights", sweeps = "count",
                      block_limit = "count", sum_limit = "count"),
  block_ecm_estep = c(block = "block", mu = "matrix", Ss = "square", Sc = "square",
                      sigma2 = "double"),
  block_loglik = c(block = "block", mu = "matrix", Sc = "square", Ss = "square",
                   sigma2 = "double"),
  precisions = c(Sc = "square", Ss = "square"),
  mstep_finish = c(d = "dim", f = "dim", n = "double", G = "matrix", U = "square",
                   V = "square", s = "double", mu = "matrix", Sc = "square",
                   Ss = "square", sigma2 = "double"))

# Valid arguments of `op` for sample s, its block b and the sums of its last
# step.
fuzz_block_args <- function(op, s, b, sums) {
  switch(op,
    block_create = list(x = s$x, d = s$d, f = s$f),
    block_observed = list(block = b, center = as.numeric(s$mu)),
    block_start = list(block = b, mu = s$mu),
    block_step = list(block = b, mu = s$mu, A = solve(s$Ss), B = solve(s$Sc),
                      tau = 1 / s$sigma2, sweeps = sample.int(3L, 1L)),
    block_completed = , block_info = , block_trim = , block_free = list(block = b),
    block_ecm_start = list(block = b, mu = s$mu, centre = as.numeric(s$mu),
                           sweeps = sample.int(3L, 1L), block_limit = sample.int(8L, 1L),
                           sum_limit = 1024L),
    block_ecm_estep = list(block = b, mu = s$mu, Ss = s$Ss, Sc = s$Sc, sigma2 = s$sigma2),
    block_loglik = list(block = b, mu = s$mu, Sc = s$Sc, Ss = s$Ss, sigma2 = s$sigma2),
    precisions = list(Sc = s$Sc, Ss = s$Ss),
    mstep_finish = c(list(d = s$d, f = s$f), sums,
                     list(mu = s$mu, Sc = s$Sc, Ss = s$Ss, sigma2 = s$sigma2)))
}

test_that("the block routines of the cluster workers survive misuse and fuzzed arguments", {
  skip_if_not("_tavo_tavo_block_create_cpp" %in% names(getDLLRegisteredRoutines("tavo")$.Call))
  total <- max(500L, fuzz_n_calls() %/% 4L)
  ops <- names(fuzz_block_kinds)
  targets <- lapply(ops, function(op) list(name = paste0("tavo_", op, "_cpp"),
                                         check = function(r, a) NULL))
  names(targets) <- ops
  counts <- fuzz_sandbox(20261217, {
    counts <- setNames(rep(list(integer(0)), length(ops)), ops)
    problems <- character(0)
    s <- fuzz_sample()
    b <- call_routine("tavo_block_create_cpp", s$x, s$d, s$f)
    sums <- list(n = 0, G = s$mu * 0, U = s$Ss * 0, V = s$Sc * 0, s = 0)
    for (j in seq_len(total)) {
      # Mostly steps on a live block, sometimes a new block or a misuse
      # (trim, free, then use) in any order.
      op <- sample(ops, 1L, prob = c(1, 1, 2, 6, 1, 1, 0.5, 0.5, 1, 3, 1, 1, 2))
      s_new <- if (op == "block_create") fuzz_sample() else s
      a <- fuzz_block_args(op, s_new, b, sums)
      label <- "valid"
      if (runif(1) < 0.4) {
        p <- sample.int(length(a), 1L)
        kind <- fuzz_block_kinds[[op]][[p]]
        v <- suppressWarnings(if (kind == "block") fuzz_bad_block(b)
                              else fuzz_perturb_one(a[[p]], kind, s))
        if (is.null(v)) a[p] <- list(NULL) else a[[p]] <- v
        label <- paste0("valid+", names(a)[p])
      }
      out <- fuzz_run(op, list(args = a, label = label, valid = FALSE), targets[[op]])
      counts <- fuzz_tally(counts, op, out$outcome)
      problems <- c(problems, out$problem)
      if (out$outcome == "result" && op == "block_create") {
        s <- s_new
        b <- out$value
        sums <- list(n = 0, G = s$mu * 0, U = s$Ss * 0, V = s$Sc * 0, s = 0)
      }
      if (out$outcome == "result" && op == "block_step") sums <- out$value
    }
    expect(length(problems) == 0L,
           sprintf("%d problems, first: %s", length(problems),
                   paste(head(problems, 5), collapse = "\n")))
    counts
  })
  fuzz_print(counts)
  tab <- counts$block_step
  expect_gt(sum(tab[names(tab) == "result"]), 0)
})
