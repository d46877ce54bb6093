#' Multiple imputation from a tavo fit
#'
#' Draws `m` completed samples. In each, the missing entries of every
#' observation are drawn from their conditional normal distribution given
#' its observed entries, computed exactly by one Cholesky factorisation of
#' the missing block of the precision per observation (the fixed point of
#' the E-step, [tavo_moments()]). Observed entries are never changed.
#'
#' @section Proper imputation (the default): With `method = "bootstrap"`
#'   each imputation draws its own parameters: a bootstrap resample of the n
#'   observations (drawn with replacement) is fitted again by EM, starting
#'   from the fit's estimates and with every setting of the fit (transforms,
#'   `sweeps`, `tol`, `max_iter`), and the missing entries of the original
#'   sample are then drawn from their conditional normal at that resample's
#'   estimates. The spread of the estimates across resamples stands in for
#'   their posterior uncertainty, so the imputations are *proper* in Rubin's
#'   sense and Rubin's rules ([with()] then `mice::pool()`) give intervals of
#'   about their nominal coverage (Efron, 1994; Honaker and King, 2010;
#'   Little and Rubin, 2019, ch. 10). `method = "fixed"` draws every
#'   imputation at the fit's estimates: their uncertainty is ignored, the
#'   between-imputation variance is too small and pooled intervals are too
#'   narrow; it is the right choice only when the estimates are as good as
#'   known (a large sample) or for a single completed data set.
#'   `bench/coverage.R` in the package sources measures the coverage of both.
#'
#'   A resample that cannot be fitted (an entry never observed in it, too few
#'   observations: the refit fails with a `"tavo_error"`) is drawn again, up
#'   to 50 times per imputation. Refits that do not converge in `max_iter`
#'   iterations are used as they are and counted in one warning.
#'
#' @section Reproducibility: With `seed`, the draws are reproducible and the
#'   caller's random number stream is left as it was. With
#'   `method = "bootstrap"` the master seed gives each imputation a seed of
#'   its own (`sample.int(.Machine$integer.max, m)` after `set.seed(seed)`),
#'   so imputation j is the same whether run in this process or on a
#'   `cluster`, and the first j imputations of `m` are those of a run with
#'   `m = j`. With `method = "fixed"` all draws come from one stream. For a
#'   fit from loader functions see below.
#'
#' @section Bounds: `bounds = list(Ozone = c(0, 200))` keeps imputed values
#'   of a row variable inside an interval on the user's scale (after any
#'   back-transform): when a draw falls outside, the whole missing block of
#'   that observation is drawn again from its conditional normal, up to 1000
#'   times. The imputations are then draws from the conditional normal
#'   truncated to the box, which is only sensible when the bounds cut off a
#'   modest share of it; a log transform (`transform =` in [tavo()]) is the
#'   better model for a positive variable. Observed values outside the
#'   bounds are an error.
#'
#' @section Fits from loader functions: A fit made on a cluster from loader
#'   functions ([tavo_cluster]) keeps its sample on the workers, in blocks,
#'   and its imputations are made there too: with
#'   `write = function(rows, block, imputation)`, each worker imputes the
#'   blocks it holds, one block and one imputation at a time, and calls
#'   `write` with the imputed rows (an n_b x (d f) matrix in the units of the
#'   data, as [tavo_blocks_write()] hands out the completed rows), the
#'   block's number (in the order of the loaders) and the imputation's
#'   number. The master never holds the sample nor an imputation of it.
#'   Like a loader, `write` runs on the worker: it must carry what it needs
#'   (a directory, a connection string) and write where the worker can. The
#'   observed entries of an imputed block are those the blocks hand out
#'   (the loaded values, up to the last bit: see [tavo_cluster]).
#'
#'   With `method = "fixed"` every block is drawn at the fit's estimates;
#'   the imputations drawn at once share each observation's factorisation.
#'   With `method = "bootstrap"` the resample of each imputation is a count
#'   per observation (n draws with replacement from the n observations),
#'   drawn on the workers, and the refit is the cluster's EM with those
#'   counts as weights: the fit of the sample in which every observation is
#'   repeated as often as its count says. It runs on the blocks in the fit's
#'   units, from the fit's estimates, with its `sweeps`, `tol` and
#'   `max_iter`, one exchange with the workers per iteration; a resample
#'   that cannot be fitted is drawn again, and the refits are reported, as
#'   above. The completed data in `fit$blocks` are the same afterwards. As
#'   the cluster's EM fits neither covariance structures nor the ridge prior,
#'   a loader fit with either is imputed with `method = "fixed"` only.
#'   `bounds` are as above; observed values outside them are looked for on
#'   the workers before anything is drawn. An error (in `write`, or bounds
#'   that cannot be kept) stops the imputations, and what was written stays.
#'
#'   `newdata` is imputed as for any fit and returned; with
#'   `method = "bootstrap"` its refits run on the fit's cluster.
#'
#'   Reproducibility: the streams are L'Ecuyer-CMRG streams started from
#'   `seed` (without one, from a seed drawn from the caller's stream).
#'   Imputation j has a stream of its own, and in it the draws of each block
#'   have a substream of their own (and so do the counts of each block in
#'   each resample). An imputed block is thus determined by `seed`, its
#'   imputation's number, the block's rows (the loaders) and the estimates
#'   it is drawn at: not by `m`, by the other blocks, by the number of
#'   workers or by which worker holds the block. The bootstrap refits add
#'   the workers' sums in the workers' order, so a fit whose blocks are
#'   spread over another number of workers gets refits, hence draws, that
#'   differ in the last digits. The draws differ from those of the same
#'   sample imputed in memory, which come from other streams.
#'
#' @references Efron B. (1994). Missing data, imputation, and the bootstrap.
#'   *Journal of the American Statistical Association* 89, 463-475.
#'
#'   Honaker J., King G. (2010). What to do about missing values in
#'   time-series cross-section data. *American Journal of Political
#'   Science* 54, 561-581.
#'
#'   Little R. J. A., Rubin D. B. (2019). *Statistical Analysis with Missing
#'   Data*, 3rd ed. Wiley.
#'
#'   Rubin D. B. (1987). *Multiple Imputation for Nonresponse in Surveys*.
#'   Wiley.
#'
#' @param fit A fit returned by [tavo()]; for a fit from loader functions
#'   see Fits from loader functions.
#' @param m Number of imputations.
#' @param seed `NULL`, or an integer for [set.seed()] (the random number
#'   state is restored afterwards); see Reproducibility.
#' @param method `"bootstrap"` (proper imputation, the default) or
#'   `"fixed"` (draws at the fit's estimates); see Proper imputation.
#' @param bounds `NULL`, or a named list of intervals `c(lower, upper)` on
#'   the user's scale, named by row labels or row numbers (`-Inf`/`Inf` for
#'   an open side); see Bounds.
#' @param newdata `NULL` to impute the fit's sample, or observations not in
#'   the fit, in any shape [tavo()] accepts for `y` (for a fit from a
#'   formula, a long data frame with the formula's columns; for an n x (d f)
#'   matrix, `d` and `f` are the fit's): their missing entries are drawn
#'   given their observed ones, at the fit's estimates (or at the bootstrap
#'   estimates).
#' @param cluster `NULL`, or a cluster from the \pkg{parallel} package whose
#'   workers have tavo installed: the bootstrap imputations are spread over
#'   it, with the same results as in one process. Not used by
#'   `method = "fixed"`, nor for a fit from loader functions, which runs on
#'   its own cluster.
#' @param write `NULL`, or for a fit from loader functions (and then
#'   required to impute its own sample) a function
#'   `write(rows, block, imputation)`, called on the worker that holds each
#'   block with the block's imputed rows, its number and the imputation's
#'   number; see Fits from loader functions.
#' @return An object of class `"tavo_imputations"`: a list of `m` completed
#'   samples named `"1"`, ..., `"m"` (so `imp[[k]]` is the k-th), each in
#'   the shape the data were given in (for a fit from a formula, the long
#'   data frame), with attribute `"seed"` as in [stats::simulate()]. See
#'   [tavo_imputations] for its methods: `complete()` in other shapes,
#'   `with()` and `mice::pool()`, [tavo_as_mids()].
#'
#'   With `write`: invisibly, what `write` returned, as a list of `m` lists
#'   (named `"1"`, ..., `"m"`) of one value per block, in the order of the
#'   loaders, with attribute `"seed"` and, for `method = "bootstrap"`,
#'   attribute `"refits"` (the counts of refits that did not converge, that
#'   warned, and of resamples drawn again).
#' @seealso [tavo_imputations], [predict.tavo()] for conditional means,
#'   [tavo_cluster] for fits from loader functions.
#' @examples
#' fit <- tavo(airweeks)
#' imp <- tavo_impute(fit, m = 3, seed = 1)
#' imp
#' # Ozone on the first days of week 3, observed or imputed
#' sapply(imp, function(y) y["Ozone", 1:4, 3])
#' # draws at the estimates, ozone kept positive
#' imp2 <- tavo_impute(fit, m = 3, seed = 1, method = "fixed",
#'                     bounds = list(Ozone = c(0, Inf)))
#'
#' \dontrun{
#' # A fit from loader functions: the sample stays on the workers, and so do
#' # its imputations, each block written where it is imputed.
#' cl <- parallel::makeCluster(2)
#' files <- sprintf("part-%02d.rds", 1:16)
#' loaders <- lapply(files, function(file) function() readRDS(file))
#' fit <- tavo(loaders, d = 8, f = 8, cluster = cl)
#' tavo_impute(fit, m = 5, seed = 1, write = function(rows, block, imputation)
#'   saveRDS(rows, sprintf("imputed-%d-%02d.rds", imputation, block)))
#' tavo_blocks_free(fit$blocks)
#' parallel::stopCluster(cl)
#' }
#' @export
tavo_impute <- function(fit, m = 5, seed = NULL,
                        method = c("bootstrap", "fixed"), bounds = NULL,
                        newdata = NULL, cluster = NULL, write = NULL) {
  call <- sys.call()
  a <- check_impute_args(fit, m, seed, method, bounds, newdata, cluster,
                         write, call)
  rng <- with_seed(seed)
  on.exit(rng$restore())
  if (a$loader && (is.null(a$target) || a$method == "bootstrap")) {
    # The sample stays on the workers: streams for the workers and the
    # master from one L'Ecuyer-CMRG start. Without a seed, one is drawn
    # from the caller's stream, which goes on from there.
    if (is.null(seed)) {
      seed <- sample.int(.Machine$integer.max, 1L)
      after <- get(".Random.seed", envir = globalenv())
      on.exit(assign(".Random.seed", after, envir = globalenv()), add = TRUE,
              after = FALSE)
    }
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    s0 <- get(".Random.seed", envir = globalenv())
    if (is.null(a$target)) {
      return(invisible(impute_blocks(fit, a, write, s0, rng$state, call)))
    }
    res <- impute_newdata_blocks(fit, a, s0, call)
    return(new_imputations(res$rows, fit, a$target, a, rng$state, res$refits,
                           call))
  }
  tg <- a$target
  if (a$method == "fixed") {
    p <- fit_scale_parameters(coef(fit), fit$scale)
    # One stream for all the draws, taken in the order of the native
    # routine: observation after observation, ascending within each.
    z <- matrix(stats::rnorm(length(tg$order) * a$m), length(tg$order), a$m)
    cond <- tavo_conditional_cpp(tg$x, fit$d, fit$f, p$mu, p$Sc, p$Ss,
                                 p$sigma2, z)
    rows <- lapply(seq_len(a$m), function(j) {
      y <- cond$completed
      y[tg$order] <- cond$draws[, j]
      y <- user_rows(y, tg$user, fit$d, fit$f, fit$scale, fit$transform,
                     tg$missing)
      keep_in_bounds(y, tg$missing, target_redraw(tg, p, fit), a$bounds, call)
    })
    refits <- NULL
  } else {
    seeds <- sample.int(.Machine$integer.max, a$m)
    # Setting each imputation's seed moves the caller's stream; without a
    # seed it goes on from where drawing the seeds left it.
    after <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", after, envir = globalenv()), add = TRUE,
            after = FALSE)
    task <- bootstrap_task(fit, tg, a$bounds, call)
    res <- if (is.null(cluster)) lapply(seeds, bootstrap_imputation, task)
           else parallel::parLapply(cluster, seeds, bootstrap_imputation, task)
    for (r in res) if (inherits(r, "tavo_error")) stop(r)
    rows <- lapply(res, `[[`, "rows")
    refits <- report_refits(res, fit)
  }
  new_imputations(rows, fit, tg, a, rng$state, refits, call)
}

# The row labels and column labels of a fit's observations (NULL if none).
fit_labels <- function(fit) {
  list(rownames(fit$mu), colnames(fit$mu))
}

# The sample to impute: x on the fit scale (transformed, rescaled; NA where
# missing), user the same rows in the user's units, missing the positions of
# the missing entries and order the same positions in the order the native
# routine draws them, shape what from_rows() needs to give results back.
impute_target <- function(fit, newdata, call) {
  if (is.null(newdata)) {
    pr <- fit_problem(fit)
    return(list(x = pr$x, user = fit_rows(fit), missing = fit$missing,
                order = draw_order(fit$missing, fit$n), shape = fit$shape,
                n = fit$n, newdata = FALSE))
  }
  d <- fit$d
  f <- fit$f
  if (identical(fit$shape$kind, "formula") && is.data.frame(newdata) &&
      all(all.vars(fit$shape$formula) %in% names(newdata))) {
    newdata <- long_newdata(fit, newdata, call)
  }
  a <- as_rows(newdata, d, f, call, arg = "newdata")
  labels <- fit_labels(fit)
  if (!is.null(fit$transform)) {
    check_transform_domain(a$x, d, f, fit$transform, labels, "newdata", call)
  }
  x <- apply_transform(a$x, d, f, fit$transform, "forward")
  if (!all(fit$scale == 1)) x <- tavo_scale_rows_cpp(x, d, fit$scale)
  missing <- tavo_missing_cpp(x)
  user <- a$x
  user[missing] <- NA_real_
  shape <- a$shape
  # Results carry the fit's labels when newdata has none of its own.
  if (shape$kind %in% c("array", "list") && is.null(shape$dimnames[[1L]]) &&
      is.null(shape$dimnames[[2L]]) && !is.null(unlist(labels))) {
    shape$dimnames <- if (shape$kind == "array") c(labels, shape$dimnames[3L])
                      else labels
  }
  list(x = x, user = user, missing = missing, order = draw_order(missing, nrow(x)),
       shape = shape, n = nrow(x), newdata = TRUE)
}

# Long newdata for a fit from a formula -> a d x f x n array laid out like
# the fit's (its rows and columns in the fit's order), carrying the formula
# and the levels that tavo_long() needs.
long_newdata <- function(fit, newdata, call) {
  fs <- fit$shape
  y <- long_to_array(fs$formula, newdata, call)
  dn <- dimnames(y)
  fit_dn <- fs$dimnames
  for (j in 1:2) {
    extra <- setdiff(dn[[j]], fit_dn[[j]])
    if (length(extra)) {
      abort_arg(call, sprintf(
        "`newdata` has %s values that the fit does not: %s",
        names(fs$levels)[j], paste(utils::head(extra, 5L), collapse = ", ")))
    }
  }
  out <- array(NA_real_, c(fit$d, fit$f, dim(y)[3L]),
               dimnames = c(fit_dn[1:2], dn[3L]))
  out[match(dn[[1L]], fit_dn[[1L]]), match(dn[[2L]], fit_dn[[2L]]), ] <- y
  attr(out, "tavo_formula") <- fs$formula
  attr(out, "tavo_levels") <- c(fs$levels[1:2], attr(y, "tavo_levels")[3L])
  out
}

# Missing positions (1-based, column-major in n rows) in the order the
# native routine draws them: observation after observation, ascending
# within each.
draw_order <- function(missing, n) {
  p <- missing - 1
  missing[order(p %% n, p %/% n)]
}

# x: n x (d f) rows in the user's units; lower, upper: d bounds. The
# position of the first observed entry outside its row's bounds (in storage
# order), or 0. Column by column, so that no index matrix of x's size is made.
first_outside <- function(x, lower, upper) {
  d <- length(lower)
  n <- nrow(x)
  for (j in seq_len(ncol(x))) {
    r <- (j - 1L) %% d + 1L
    if (lower[[r]] == -Inf && upper[[r]] == Inf) next
    v <- x[, j]
    bad <- which(is.finite(v) & (v < lower[[r]] | v > upper[[r]]))
    if (length(bad)) return((j - 1) * n + bad[[1L]])
  }
  0
}

# The message for observed value `value` at position k of n rows outside the
# bounds; `where` names the sample (and the block: "at observation i of
# block b").
outside_bounds <- function(bounds, k, n, value, where, block = NULL) {
  d <- length(bounds$lower)
  v <- (k - 1) %/% n %% d + 1
  sprintf(
    "`bounds` of %s are [%s, %s], but %s has the observed value %s outside them at observation %d%s, column %d",
    row_name(v, bounds$labels), format(bounds$lower[v]), format(bounds$upper[v]),
    where, format(value), as.integer((k - 1) %% n + 1),
    if (is.null(block)) "" else sprintf(" of block %d", block),
    as.integer((k - 1) %/% n %/% d + 1))
}

row_name <- function(r, labels) {
  if (is.null(labels)) sprintf("row variable %d", r)
  else sprintf("row variable '%s'", labels[[r]])
}

# y: a completed sample in the user's units (n x (d f)) whose missing entries
# (positions `miss`) were drawn. Observations with an imputed value outside
# the bounds have their whole missing block drawn again by `redraw(obs)`
# (their rows, completed anew, in the user's units), up to 1000 times; then
# an error naming the variable.
keep_in_bounds <- function(y, miss, redraw, bounds, call, tries = 1000L) {
  if (is.null(bounds) || !length(miss)) return(y)
  n <- nrow(y)
  d <- length(bounds$lower)
  r <- ((miss - 1) %/% n) %% d + 1
  lo <- bounds$lower[r]
  hi <- bounds$upper[r]
  for (k in seq_len(tries + 1L)) {
    v <- y[miss]
    out <- v < lo | v > hi
    if (!any(out)) return(y)
    if (k > tries) break
    obs <- sort(unique((miss[out] - 1) %% n + 1))
    y[obs, ] <- redraw(obs)
  }
  first <- which(out)[1L]
  stop(structure(class = c("tavo_error", "error", "condition"), list(
    message = sprintf(paste0(
      "no imputation of %s inside `bounds` [%s, %s] was drawn in %d tries",
      " (observation %d): the conditional distribution puts almost no",
      " probability there; widen the bounds or check them against the data"),
      row_name(r[first], bounds$labels), format(lo[first]), format(hi[first]),
      tries, (miss[first] - 1) %% n + 1),
    call = call)))
}

# xs: rows on the fit scale with NA where missing (at positions ms); user:
# the same rows in the user's units (NA where missing). One draw of every
# missing entry from its conditional normal at p (fit scale), taken from the
# current stream in the native routine's order; returns the completed rows in
# the user's units (`u`: d, f, the row factors `scale` and `transform` of the
# fit).
draw_rows <- function(xs, user, p, u, ms = tavo_missing_cpp(xs)) {
  z <- matrix(stats::rnorm(length(ms)), length(ms), 1L)
  cond <- tavo_conditional_cpp(xs, u$d, u$f, p$mu, p$Sc, p$Ss, p$sigma2, z)
  ys <- cond$completed
  ys[draw_order(ms, nrow(xs))] <- cond$draws[, 1L]
  user_rows(ys, user, u$d, u$f, u$scale, u$transform, ms)
}

# The redraws of keep_in_bounds() for observations of the target `tg`.
target_redraw <- function(tg, p, u) {
  function(obs) draw_rows(tg$x[obs, , drop = FALSE], tg$user[obs, , drop = FALSE], p, u)
}

# ---- bootstrap imputation -------------------------------------------------------

# What one bootstrap imputation needs, self-contained so that it can be sent
# to cluster workers.
bootstrap_task <- function(fit, tg, bounds, call) {
  list(sample = fit_rows(fit), target = tg, refit = refit_arguments(fit),
       d = fit$d, f = fit$f, scale = fit$scale, transform = fit$transform,
       bounds = bounds, kinds = RNGkind(), call = call)
}

# The arguments of tavo() that remake the fit on another sample: every
# argument the fit keeps under its own name (d, f, the settings sweeps, tol,
# max_iter, transform, and any setting added to tavo() and kept the same
# way), with the estimates as starting values. The sample and the cluster
# are left out.
refit_arguments <- function(fit) {
  keep <- setdiff(names(formals(tavo)), c("y", "cluster", "data", "dimnames"))
  keep <- intersect(keep, names(fit))
  fit[keep]
}

# One bootstrap imputation from its own seed: fit a resample, draw the
# missing entries of the target at its estimates. A "tavo_error" is returned
# (to be raised by the caller), not thrown, so that it keeps its class
# across a cluster.
bootstrap_imputation <- function(seed, task) {
  k <- task$kinds
  set.seed(seed, kind = k[[1L]], normal.kind = k[[2L]], sample.kind = k[[3L]])
  tryCatch({
    b <- bootstrap_refit(task)
    y <- draw_target(task$target, b$p, task, task$bounds, task$call)
    list(rows = y, converged = b$converged, warnings = b$warnings,
         redrawn = b$redrawn)
  }, tavo_error = function(e) e)
}

# One imputation of the target `tg` at p (fit scale), from the current
# stream: every missing entry drawn, then the bounds kept.
draw_target <- function(tg, p, u, bounds, call) {
  y <- draw_rows(tg$x, tg$user, p, u, tg$missing)
  keep_in_bounds(y, tg$missing, target_redraw(tg, p, u), bounds, call)
}

# Fits a bootstrap resample of the sample, drawing another when the refit
# fails with a "tavo_error" (a resample that does not determine the model),
# up to `tries` times. Returns the estimates on the original fit's scale,
# whether EM converged, the refit's other warnings and the redraws.
bootstrap_refit <- function(task, tries = 50L) {
  n <- nrow(task$sample)
  last <- NULL
  for (k in seq_len(tries)) {
    i <- sample.int(n, n, replace = TRUE)
    args <- c(list(y = task$sample[i, , drop = FALSE]), task$refit)
    warnings <- character()
    refit <- tryCatch(withCallingHandlers(do.call(tavo, args),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), tavo_error = function(e) e)
    if (!inherits(refit, "tavo_error")) {
      return(list(p = fit_scale_parameters(coef(refit), task$scale),
                  converged = refit$converged || refit$max_iter == 0L,
                  warnings = grep("^EM did not converge", warnings,
                                  value = TRUE, invert = TRUE),
                  redrawn = k - 1L))
    }
    last <- refit
  }
  stop(unfitted_resamples(tries, last, task$call))
}

unfitted_resamples <- function(tries, last, call) {
  structure(class = c("tavo_error", "error", "condition"), list(
    message = sprintf(paste0(
      "none of %d bootstrap resamples of the sample could be fitted (the last: %s);",
      " the sample is too small or too sparse for bootstrap imputation:",
      " use `method = \"fixed\"`"), tries, conditionMessage(last)),
    call = call))
}

# One warning for the refits that did not converge and one for their other
# warnings; returns what the imputations object keeps about the refits.
report_refits <- function(res, fit) {
  m <- length(res)
  not_converged <- sum(!vapply(res, `[[`, logical(1), "converged"))
  redrawn <- sum(vapply(res, `[[`, integer(1), "redrawn"))
  if (not_converged) {
    warning(sprintf(paste0(
      "%d of %d bootstrap refits did not converge in `max_iter` = %d iterations;",
      " their estimates were used as they are (refit with a larger `max_iter`",
      " or a looser `tol` to change this)"), not_converged, m, fit$max_iter),
      call. = FALSE)
  }
  other <- lapply(res, `[[`, "warnings")
  warned <- lengths(other) > 0L
  if (any(warned)) {
    warning(sprintf("%d of %d bootstrap refits warned; the first: %s",
                    sum(warned), m, other[warned][[1L]][[1L]]), call. = FALSE)
  }
  list(not_converged = not_converged, warned = sum(warned), redrawn = redrawn)
}

# ---- conditional means ------------------------------------------------------------

#' Conditional means of the missing entries
#'
#' `predict()` completes a sample with the conditional means of its missing
#' entries given its observed entries, at the fit's estimates (for a row
#' variable with a transform, the back-transformed conditional mean: the
#' conditional median on the original scale). Observed entries are kept as
#' given.
#'
#' @param object A fit returned by [tavo()].
#' @param newdata `NULL` for the fit's own sample, or observations in any
#'   shape [tavo()] accepts for `y` (see [tavo_impute()]).
#' @param ... Unused.
#' @return `predict(fit)` is `fit$completed`; `predict(fit, newdata)` the
#'   completed `newdata` in its own shape.
#' @seealso [tavo_impute()] for draws instead of means.
#' @examples
#' fit <- tavo(airweeks[, , 1:15])
#' new <- airweeks[, , 16:21]
#' completed <- predict(fit, new)
#' completed["Ozone", , 1]
#' new["Ozone", , 1]
#' @importFrom stats predict
#' @export
predict.tavo <- function(object, newdata = NULL, ...) {
  call <- sys.call()
  check_fit(object, call, need_data = is.null(newdata), arg = "object")
  if (is.null(newdata)) return(object$completed)
  tg <- impute_target(object, newdata, call)
  p <- fit_scale_parameters(coef(object), object$scale)
  cond <- tavo_conditional_cpp(tg$x, object$d, object$f, p$mu, p$Sc, p$Ss,
                               p$sigma2, matrix(0, length(tg$order), 0L))
  y <- user_rows(cond$completed, tg$user, object$d, object$f, object$scale,
                 object$transform, tg$missing)
  from_rows(y, object$d, object$f, tg$shape)
}
