#' Multiple imputation from a tavo fit
#'
#' Draws `m` completed samples. In each, the missing entries of every
#' observation are drawn from their conditional normal distribution given
#' its observed entries, computed exactly by one Cholesky factorisation of
#' the missing block of the precision per observation (the fixed point of
#' the E-step, [tavo_moments()]). Observed entries are never changed.
#'
#' @section Proper imputation (the default): With `method = "bootstrap"`
#'   each imputation draws its own parameters: the n observations are given
#'   random weights, the weighted sample is fitted again (starting from the
#'   fit's estimates, with its transforms, structures, `sweeps` and
#'   `max_iter`, and its `tol` or 1e-5, whichever is looser, met by the
#'   change of the parameters alone: a refit stands for one draw of the
#'   estimates, whose spread between resamples is far larger), and the
#'   missing entries of the original sample are then
#'   drawn from their conditional normal at that refit's estimates. The
#'   spread of the estimates across refits stands in for their posterior
#'   uncertainty, so the imputations are *proper* in Rubin's sense and
#'   Rubin's rules ([with()] then `mice::pool()`) give intervals of about
#'   their nominal coverage (Rubin, 1981; Efron, 1994; Honaker and King,
#'   2010; Little and Rubin, 2019, ch. 10). `method = "fixed"` draws every
#'   imputation at the fit's estimates: their uncertainty is ignored, the
#'   between-imputation variance is too small and pooled intervals are too
#'   narrow; it is the right choice only when the estimates are as good as
#'   known (a large sample) or for a single completed data set.
#'   `bench/coverage.R` in the package sources measures the coverage of both.
#'
#'   The weights (`resample`): `"bayesian"` (the default) draws
#'   n Dirichlet(1, ..., 1) weights, the Bayesian bootstrap (Rubin, 1981):
#'   every observation keeps a positive weight, so a refit determines the
#'   model whenever the fit does, even in small samples.
#'   `"multinomial"` is the ordinary bootstrap, the counts of a resample of n
#'   drawn with replacement; a resample of n holds only about 0.63 n distinct
#'   observations, so in small samples its refits are often singular.
#'
#'   The refits' prior (`ridge`): in a small sample each refit's covariances
#'   are noisy, and a weak ridge prior (see `ridge` in [tavo()]: k
#'   pseudo-observations with the sample's own diagonal spread) makes the
#'   imputations both more accurate and better calibrated. By default
#'   (`ridge = NULL`) the weight is chosen from the data: for n <= 100 and
#'   d f <= 256, by cross-validation over observations among 0, 0.25, 0.5, 1,
#'   2 and 4 pseudo-observations, at most n / 10 (five folds of the
#'   observations are left out in turn, and each observed entry of the
#'   left-out observations is predicted from the other observed entries of
#'   its observation; no random numbers are used), taking the smallest
#'   weight whose error is within 1 % of the best: a prior towards the
#'   diagonal also weakens the correlations through which imputations
#'   correct for data missing at random, so it is kept as weak as prediction
#'   allows. Otherwise, and for a fit that has a prior of its own, none is
#'   added. `print(imp)` states the weight used, and `ridge = 0`
#'   turns the prior off. The refits' prior is added to the fit's own.
#'
#'   Refits are never drawn from when they are unsound: a refit whose `Ss`
#'   or `Sc` is singular or nearly so, or whose variance fell to the
#'   numerical floor (the tests of `fit$diagnostics`), or that breaks down,
#'   or (multinomial) a resample that leaves an entry unobserved or holds too
#'   few observations, is replaced by new weights, up to 50 times per
#'   imputation; then a `"tavo_error"` names the causes. A fit whose own
#'   diagnostics flag it is refused before any draw, with either method.
#'   The refits are reported in `attr(imp, "refits")`, one row per
#'   imputation: `converged`, `iter`, `redrawn` (weights drawn again) and
#'   `warning` (a warning of the refit, `NA` without one); when more than
#'   half of them did not converge, one warning says so. A sample with
#'   nothing missing gives m copies of itself, without refits.
#'
#' @section Covariates: For a fit with covariates in its mean
#'   (`mean = ~ group` in [tavo()]), the missing entries of observation i are
#'   drawn about its own mean M_i = sum_j x_ij B_j, at the fit's
#'   coefficients or at those of the bootstrap refit. A refit weights each
#'   observation together with its covariates, so its coefficients are the
#'   weighted least-squares ones; a multinomial resample whose covariates no
#'   longer determine the coefficients (a factor level lost, on all rows or
#'   on the rows observing an entry) is drawn again. New observations
#'   (`newdata`) need their `covariates`, whose model matrix is built with
#'   the fit's terms, factor levels and contrasts: a level the fit never saw
#'   is an error. The covariates are columns of the completed data frames
#'   (see [tavo_imputations]), so an analysis pooled by Rubin's rules can
#'   use them; imputing without the analysis' covariates biases their
#'   effects towards zero (`vignette("from-long-data", package = "tavo")`).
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
#'   With `method = "bootstrap"` the weights of each imputation are drawn on
#'   the workers (`"bayesian"`: Exp(1) weights, the Bayesian bootstrap up to
#'   a common scale, which the refit ignores; `"multinomial"`: the counts of
#'   n draws with replacement), and the refit is the cluster's EM with those
#'   weights. It runs on the blocks in the fit's units, from the fit's
#'   estimates, with its `sweeps` and `max_iter` and the refits' `tol` (as
#'   above), one exchange with
#'   the workers per iteration; unsound refits are replaced, and the refits
#'   are reported, as above. The completed data in `fit$blocks` are the same
#'   afterwards. As the cluster's EM fits neither covariance structures nor
#'   the ridge prior, a loader fit with either is imputed with
#'   `method = "fixed"` only, and its refits take no prior (`ridge` must be
#'   `NULL` or 0).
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
#' @references Rubin D. B. (1981). The Bayesian bootstrap. *Annals of
#'   Statistics* 9, 130-134.
#'
#'   Efron B. (1994). Missing data, imputation, and the bootstrap.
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
#'   the user's scale, named by row labels or whole row numbers (`-Inf`/`Inf` for
#'   an open side); see Bounds.
#' @param newdata `NULL` to impute the fit's sample, or observations not in
#'   the fit, in any shape [tavo()] accepts for `y` (for a fit from a
#'   formula, a data frame with the formula's columns, given back as it is
#'   with its values filled; for an n x (d f) matrix, `d` and `f` are the
#'   fit's). Rows and columns with labels are matched to the fit's by label
#'   and given back in newdata's order; labels that differ from the fit's,
#'   or where the fit has none, are an error. Their missing entries are drawn
#'   given their observed ones, at the fit's estimates (or at the bootstrap
#'   estimates).
#' @param cluster `NULL`, or a cluster from the \pkg{parallel} package whose
#'   workers have tavo installed: the bootstrap imputations are spread over
#'   it, with the same results as in one process; an interrupted call
#'   leaves the cluster ready for the next, as a fit does (see Failures in
#'   [tavo_cluster]). Not used by
#'   `method = "fixed"`, nor for a fit from loader functions, which runs on
#'   its own cluster.
#' @param write `NULL`, or for a fit from loader functions (and then
#'   required to impute its own sample) a function
#'   `write(rows, block, imputation)`, called on the worker that holds each
#'   block with the block's imputed rows, its number and the imputation's
#'   number; see Fits from loader functions.
#' @param resample `"bayesian"` (the default) or `"multinomial"`: the
#'   weights of the bootstrap refits; see Proper imputation.
#' @param ridge `NULL` (the default: chosen from the data) or the weight, in
#'   pseudo-observations, of a ridge prior added to the bootstrap refits
#'   (0: none); see Proper imputation. Not used by `method = "fixed"`.
#' @param covariates For a fit with covariates in its mean and `newdata`:
#'   a data frame with one row per observation of `newdata` (matched to
#'   them by name when both have names), holding the variables of the
#'   fit's `mean` formula; see Covariates.
#' @return An object of class `"tavo_imputations"`: a list of `m` completed
#'   samples named `"1"`, ..., `"m"` (so `imp[[k]]` is the k-th), each in
#'   the shape the data were given in (for a fit from a formula, the long
#'   data frame), with attribute `"seed"` as in [stats::simulate()] and, for
#'   `method = "bootstrap"`, attribute `"refits"` (see Proper imputation). See
#'   [tavo_imputations] for its methods: `complete()` in other shapes,
#'   `with()` and `mice::pool()`, [tavo_as_mids()].
#'
#'   With `write`: invisibly, what `write` returned, as a list of `m` lists
#'   (named `"1"`, ..., `"m"`) of one value per block, in the order of the
#'   loaders, with attribute `"seed"` and, for `method = "bootstrap"`,
#'   attribute `"refits"` (see Proper imputation).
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
                        newdata = NULL, cluster = NULL, write = NULL,
                        resample = c("bayesian", "multinomial"), ridge = NULL,
                        covariates = NULL) {
  call <- sys.call()
  a <- check_impute_args(fit, m, seed, method, bounds, newdata, cluster,
                         write, resample, ridge, call)
  if (!is.null(a$target)) a$target <- target_covariates(a$target, fit, newdata, covariates, call)
  rng <- with_seed(seed)
  on.exit(rng$restore())
  tg <- a$target
  if (!is.null(tg) && !length(tg$missing)) {
    # Nothing to impute: m copies of the sample, no refits, no draws.
    if (is.null(a$ridge)) a$ridge <- 0
    return(new_imputations(rep(list(tg$user), a$m), fit, tg, a, rng$state, NULL, call))
  }
  check_sound_fit(fit, call)
  # The refits' prior, chosen from the data unless given: only now that the
  # fit is known to be sound, and only for the refits that take it.
  if (is.null(a$ridge)) a$ridge <- if (a$method == "bootstrap") default_refit_ridge(fit) else 0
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
  if (a$method == "fixed") {
    p <- fit_scale_parameters(fit[c("mu", "Ss", "Sc", "sigma2")], fit$scale)
    means <- design_means(tg$design, fit_scale_coefficients(fit), fit$d, fit$f)
    # One stream for all the draws, taken in the order of the native
    # routine: observation after observation, ascending within each.
    z <- matrix(stats::rnorm(length(tg$order) * a$m), length(tg$order), a$m)
    cond <- conditional_about(tg$x, fit$d, fit$f, p, means, z)
    rows <- lapply(seq_len(a$m), function(j) {
      y <- cond$completed
      y[tg$order] <- cond$draws[, j]
      y <- user_rows(y, tg$user, fit$d, fit$f, fit$scale, fit$transform,
                     tg$missing)
      keep_in_bounds(y, tg$missing, target_redraw(tg, p, fit, means), a$bounds, call)
    })
    refits <- NULL
  } else {
    seeds <- sample.int(.Machine$integer.max, a$m)
    # Setting each imputation's seed moves the caller's stream; without a
    # seed it goes on from where drawing the seeds left it.
    after <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", after, envir = globalenv()), add = TRUE,
            after = FALSE)
    task <- bootstrap_task(fit, tg, a, call)
    res <- if (is.null(cluster)) lapply(seeds, bootstrap_imputation, with_refit_plans(task))
           else cluster_bootstraps(cluster, seeds, task)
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
# routine draws them, shape what from_rows() needs to give results back. The
# rows are laid out as the fit's: newdata whose rows or columns are labelled
# is matched to the fit's labels, and shape$perm takes results back to its
# own order.
impute_target <- function(fit, newdata, call) {
  if (is.null(newdata)) {
    pr <- fit_problem(fit)
    return(list(x = pr$x, user = fit_rows(fit), missing = fit$missing,
                order = draw_order(fit$missing, fit$n), shape = data_shape(fit$shape),
                n = fit$n, newdata = FALSE))
  }
  d <- fit$d
  f <- fit$f
  if (identical(fit$shape$kind, "formula") && is.data.frame(newdata) &&
      all(all.vars(fit$shape$formula) %in% names(newdata))) {
    newdata <- formula_newdata(fit, newdata, call)
  }
  a <- as_rows(newdata, d, f, call, arg = "newdata")
  labels <- fit_labels(fit)
  shape <- data_shape(a$shape)
  perm <- check_newdata_labels(a$shape$labels, labels, d, f, call)
  user <- a$x
  if (!is.null(perm)) {
    user <- user[, perm, drop = FALSE]
    shape$perm <- perm
  }
  if (!is.null(fit$transform)) {
    check_transform_domain(user, d, f, fit$transform, labels, "newdata", call)
  }
  x <- apply_transform(user, d, f, fit$transform, "forward")
  if (!all(fit$scale == 1)) x <- tavo_scale_rows_cpp(x, d, fit$scale)
  missing <- tavo_missing_cpp(x)
  user[missing] <- NA_real_
  # Results carry the fit's labels when newdata has none of its own.
  if (shape$kind %in% c("array", "list") && is.null(shape$dimnames[[1L]]) &&
      is.null(shape$dimnames[[2L]]) && !is.null(unlist(labels))) {
    shape$dimnames <- if (shape$kind == "array") c(labels, shape$dimnames[3L])
                      else labels
  }
  list(x = x, user = user, missing = missing, order = draw_order(missing, nrow(x)),
       shape = shape, n = nrow(x), newdata = TRUE)
}

# Newdata for a fit from a formula, a data frame with the formula's columns
# -> a d x f x n array laid out like the fit's (its rows and columns in the
# fit's order), carrying the formula, the levels that tavo_long() needs and
# newdata itself (to give it back filled).
formula_newdata <- function(fit, newdata, call) {
  fs <- fit$shape
  y <- formula_to_array(fs$formula, newdata, call)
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
  rows <- match(dn[[1L]], fit_dn[[1L]])
  cols <- match(dn[[2L]], fit_dn[[2L]])
  out <- array(NA_real_, c(fit$d, fit$f, dim(y)[3L]),
               dimnames = c(fit_dn[1:2], dn[3L]))
  out[rows, cols, ] <- y
  # The positions of newdata's cells in y, moved to their places in `out`.
  input <- attr(y, "tavo_input")
  p <- input$pos - 1
  dy <- dim(y)
  input$pos[] <- rows[p %% dy[[1L]] + 1] +
    fit$d * (cols[(p %/% dy[[1L]]) %% dy[[2L]] + 1] - 1) +
    fit$d * fit$f * (p %/% (dy[[1L]] * dy[[2L]]))
  keyed_array(out, fs$formula, c(fs$levels[1:2], attr(y, "tavo_levels")[3L]), input)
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
# fit). `order`: ms in the routine's order (draw_order()), which a target
# keeps for all its imputations. `means`: NULL, or each row's own mean on
# the fit scale (n x (d f); covariates in the mean). `plan`: NULL, or the
# refit plan of xs (with_refit_plans()), which holds its rows sorted by
# pattern; it serves rows of one common mean only.
draw_rows <- function(xs, user, p, u, ms = tavo_missing_cpp(xs),
                      order = draw_order(ms, nrow(xs)), means = NULL, plan = NULL) {
  z <- matrix(stats::rnorm(length(ms)), length(ms), 1L)
  # user is missing exactly where xs is: the draws, in the user's units (as
  # user_rows() takes them there), go straight into its missing entries.
  user[order] <- if (is.null(plan) || !is.null(means)) {
    conditional_draws_about(xs, u$d, u$f, p, means, z, u$scale, order)
  } else {
    tavo_plan_draws_cpp(plan, p$mu, p$Sc, p$Ss, p$sigma2, z, u$scale)
  }
  apply_transform(user, u$d, u$f, u$transform, "inverse", at = ms)
}

# The redraws of keep_in_bounds() for observations of the target `tg`
# (`means`: its observations' means, NULL without covariates).
target_redraw <- function(tg, p, u, means = NULL) {
  function(obs) draw_rows(tg$x[obs, , drop = FALSE], tg$user[obs, , drop = FALSE], p, u,
                          means = means[obs, , drop = FALSE])
}

# ---- bootstrap imputation -------------------------------------------------------

# What one bootstrap imputation needs, self-contained so that it can be sent
# to cluster workers: the problem of refitting the fit's sample (on the fit
# scale, started from the fit's estimates, with its structures and the
# ridge prior of the fit plus `ridge` more pseudo-observations), the
# resampling scheme and what drawing the target needs.
bootstrap_task <- function(fit, tg, a, call, pr = fit_problem(fit)) {
  list(problem = refit_problem(fit, fit$ridge + a$ridge, call, pr),
       resample = a$resample, target = tg, d = fit$d, f = fit$f,
       bounds = a$bounds, kinds = RNGkind(), call = call)
}

# The task with the plans of its refits and draws (a native RefitPlan each):
# every refit of the sample has the same missing pattern, rows sorted by
# pattern, centre of the statistics and working memory, so they are made
# once for all the imputations drawn here, and so are the draws' when the
# target is the refits' sample. A plan lives in the process that made it:
# made where the imputations run (a worker makes its own), never sent.
with_refit_plans <- function(task) {
  pr <- task$problem
  # A plan centres every row at one mean; covariates centre each at its own.
  if (!is.null(pr$design)) return(task)
  task$plan <- tavo_refit_plan_cpp(pr$x, pr$d, pr$f)
  if (identical(task$target$x, pr$x)) task$target_plan <- task$plan
  task
}

# The ridge prior's target for the refits: the fit's own when it has a
# prior, else the one a fit with `ridge =` would have taken, from the
# observed spread of the sample on the fit scale (x).
refit_prior <- function(fit, x) {
  if (!is.null(fit$prior)) return(fit$prior)
  X <- fit$mean_model$X
  if (!is.null(X)) return(design_ridge_target(entry_least_squares(x, X), fit$d, fit$f))
  obs <- tavo_observed_cpp(x, numeric(ncol(x)))
  means <- obs$sum / obs$count
  means[obs$count == 0] <- 0
  ridge_target(tavo_observed_cpp(x, means), fit$d, fit$f, rep(1, fit$d))
}

# One bootstrap imputation from its own seed: refit the sample with
# resampling weights, draw the missing entries of the target at its
# estimates. A "tavo_error" is returned (to be raised by the caller), not
# thrown, so that it keeps its class across a cluster.
bootstrap_imputation <- function(seed, task) {
  k <- task$kinds
  set.seed(seed, kind = k[[1L]], normal.kind = k[[2L]], sample.kind = k[[3L]])
  tryCatch({
    b <- bootstrap_refit(task)
    b$rows <- draw_target(task$target, b$p, task$problem, task$bounds, task$call,
                          task$target_plan)
    b
  }, tavo_error = function(e) e)
}

# One imputation of the target `tg` at p (fit scale), from the current
# stream: every missing entry drawn, then the bounds kept. `plan`: as for
# draw_rows().
draw_target <- function(tg, p, u, bounds, call, plan = NULL) {
  means <- design_means(tg$design, p$mu, u$d, u$f)
  y <- draw_rows(tg$x, tg$user, p, u, tg$missing, tg$order, means, plan)
  keep_in_bounds(y, tg$missing, target_redraw(tg, p, u, means), bounds, call)
}

# Resampling weights of n observations from the current stream. "bayesian":
# n Dirichlet(1, ..., 1), i.e. n g / sum(g) with g_i ~ Exp(1) (Rubin, 1981):
# every observation keeps a positive weight, so the weighted refit
# determines the model whenever the fit does. "multinomial": the counts of a
# resample of n drawn with replacement (the ordinary bootstrap), which
# leaves out about a third of the observations.
resample_weights <- function(n, resample) {
  if (resample == "bayesian") {
    g <- stats::rexp(n)
    return(n * g / sum(g))
  }
  tabulate(sample.int(n, n, replace = TRUE), n)
}

# What observations with weights w observe, from the missing positions `ms`
# of their n x df rows: per position the summed weights of those that
# observe it, and the summed weights of those with an observed entry.
weighted_observed <- function(ms, n, w, df) {
  row <- (ms - 1) %% n + 1
  lost <- vapply(split(w[row], factor((ms - 1) %/% n + 1, levels = seq_len(df))), sum, 0)
  empty <- tabulate(row, n) == df
  list(count = sum(w) - unname(lost), rows_observed = sum(w[!empty]))
}

# Why a refit's estimates p (fit scale) must not be drawn from, or NULL when
# they are sound: the fit's own diagnostics (a singular or nearly singular
# Ss or Sc, a variance at the numerical floor) or values that are not
# finite.
unsound_estimates <- function(p, labels) {
  if (!all(is.finite(unlist(p)))) return("estimates that are not finite")
  msg <- fit_diagnostics(p, labels)$message
  if (!is.null(msg)) sub(": the sample does not determine.*$", "", msg)
}

# Fits the sample with resampling weights, from the fit's estimates and with
# its settings and model, drawing other weights when the refit breaks down,
# its estimates are degenerate (unsound_estimates()) or, for a multinomial
# resample, it cannot identify the model (an entry never observed, too few
# observations), up to `tries` times; then a "tavo_error" naming the causes.
# Returns the estimates on the fit scale (p), converged, iter, redrawn (the
# weights drawn again) and warning (the text of a warning the refit gave,
# NA without one).
bootstrap_refit <- function(task, tries = 50L) {
  problem <- task$problem
  n <- problem$n
  df <- problem$d * problem$f
  causes <- character()
  for (k in seq_len(tries)) {
    w <- resample_weights(n, task$resample)
    if (task$resample == "multinomial") {
      cause <- tryCatch({
        check_identified(weighted_observed(problem$missing, n, w, df), problem$d, problem$f,
                         problem$labels, "the resample", task$call, problem$structure,
                         problem$ridge)
        NULL
      }, tavo_error = function(e) "an entry never observed or too few observations",
         warning = function(w) NULL)
      if (is.null(cause)) cause <- lost_design_rank(problem, w)
      if (!is.null(cause)) {
        causes <- c(causes, cause)
        next
      }
    }
    warned <- NA_character_
    res <- tryCatch(withCallingHandlers(
      with_breakdown_context(task$call, weighted_refit(problem, w, task$plan)),
      warning = function(cnd) {
        warned <<- conditionMessage(cnd)
        invokeRestart("muffleWarning")
      }), tavo_fit_error = function(e) e)
    cause <- if (inherits(res, "tavo_fit_error")) "a variance collapsed to zero"
             else unsound_estimates(res$p, problem$labels)
    if (is.null(cause)) {
      res$redrawn <- k - 1L
      res$warning <- warned
      return(res)
    }
    causes <- c(causes, cause)
  }
  stop(unusable_refits(tries, causes, task$call))
}

# The "ecm" fit of a refit problem (refit_problem()) with the observation
# weights w (NULL: none), from its start. Weighted statistics need the
# E-step's sums, kept for d f up to refit_sum_limit (a (d f)^2 matrix of
# 128 MiB at the limit). `plan`: NULL, or the refit plan of the problem's
# sample (with_refit_plans()), on which the same fit runs without making
# its pattern and working memory again. Returns the estimates on the fit
# scale (p; mu as the fit gives it, d x (f k) for a problem with a design),
# converged and iter.
weighted_refit <- function(problem, w, plan = NULL) {
  d <- problem$d
  f <- problem$f
  ctl <- fit_control(list(sum_limit = max(fit_control()$sum_limit, d * f),
                          cm_rounds = refit_cm_rounds, complete = FALSE))
  res <- if (is.null(plan)) {
    fit_local(update_problem(problem, weights = if (!is.null(w)) as.double(w)), ctl)
  } else {
    m <- fit_model(problem, ctl)
    prior <- native_prior(m)
    tavo_refit_cpp(plan, problem$mu, problem$Sc, problem$Ss, problem$sigma2, problem$sweeps,
                   problem$tol, problem$max_iter, as.integer(ctl$block_limit),
                   as.double(ctl$step), as.integer(ctl$sum_limit), m$codes, m$ridge,
                   prior$rows, prior$cols, as.integer(ctl$cm_rounds),
                   if (is.null(w)) numeric() else as.double(w))
  }
  em <- res$em
  list(p = list(mu = matrix(em$mu, d), Ss = em$Ss, Sc = em$Sc, sigma2 = em$sigma2),
       converged = res$converged || problem$max_iter == 0L, iter = res$iter)
}

refit_sum_limit <- 4096L

# The tolerance of the bootstrap refits: the fit's, but never tighter than
# refit_tol_floor. A refit's estimate stands for one draw from the
# estimates' sampling distribution, whose spread is of order n^(-1/2)
# relative; solving each refit to 1e-5 instead of the fit's 1e-8 moves the
# draws by far less than that spread (about a thousandth of it at n = 10^4),
# and saves a third of the refits' iterations.
refit_tol <- function(fit) max(fit$tol, refit_tol_floor)

refit_tol_floor <- 1e-5

# Flip-flop rounds per CM step of a refit. Any number of rounds gives an ECM
# with the same fixed point, the weighted estimate; a refit starts near it,
# where two rounds already take most of each step, and costs half the time
# of the fit's 20.
refit_cm_rounds <- 2L

# ---- the refits' prior, chosen by cross-validation ------------------------------

# The prior weights (pseudo-observations) the default compares, the folds
# of its cross-validation and the tolerance of its refits (the errors it
# compares need a few digits, not the estimates' last ones).
refit_ridge_grid <- c(0, 0.25, 0.5, 1, 2, 4)
cv_folds <- 5L
cv_tol <- 1e-4

# The ridge prior added to the bootstrap refits when the user gives none.
# In a small sample the refits' covariances are noisy (each refit sees the
# data through other weights), and a weak prior towards the data's own
# diagonal spread makes the imputations both more accurate and better
# calibrated; in a large one it changes nothing worth having. So for
# n <= 100 (and d f <= 256, where the check below is cheap) the weight is
# chosen from refit_ridge_grid by cross-validation over observations: the
# sample is split into up to cv_folds folds (observation i in fold i mod 5, no
# random numbers), each fold is refitted out (weight 0) with the prior, and
# every observed entry of the fold is predicted from the other observed
# entries of its observation at those estimates. The smallest weight whose
# summed squared error on the fit scale is within 1 % of the smallest wins,
# among weights up to n / 10: a prior towards the diagonal also shrinks the
# correlations through which imputations correct for data missing at random
# (in a simulation at n = 10 to 15 it cost the mean of an entry a tenth of
# its standard deviation under MAR), so it is kept as weak as prediction
# allows. A fit that has a prior of its own, or nothing missing, gets none
# added.
default_refit_ridge <- function(fit) {
  n <- fit$n
  if (isTRUE(fit$ridge > 0) || is.null(fit$completed) || !length(fit$missing) ||
      n > 100 || as.double(fit$d) * fit$f > 256) {
    return(0)
  }
  pr <- fit_problem(fit)
  folds <- split(seq_len(n), (seq_len(n) - 1L) %% min(n, cv_folds))
  grid <- refit_ridge_grid[refit_ridge_grid <= n / 10]
  # Ascending weights; the error falls, then rises: stop once it has risen
  # past 1 % above the smallest so far.
  err <- numeric()
  for (k in grid) {
    err <- c(err, cv_error(k, fit, pr, folds))
    if (length(err) > 1L && err[length(err)] > 1.01 * min(err) &&
        err[length(err)] > err[length(err) - 1L]) break
  }
  grid[which(err <= 1.01 * min(err))[1L]]
}

# The cross-validated squared error of a fit with a ridge prior of k
# (default_refit_ridge()); Inf when a refit breaks down.
cv_error <- function(k, fit, pr, folds) {
  problem <- update_problem(refit_problem(fit, k, pr = pr), tol = cv_tol, max_iter = 200L)
  n <- nrow(pr$x)
  full <- tryCatch(weighted_refit(problem, rep(1, n)), error = function(e) NULL)
  if (is.null(full)) return(Inf)
  problem <- update_problem(problem, mu = full$p$mu, Sc = full$p$Sc, Ss = full$p$Ss,
                            sigma2 = full$p$sigma2)
  total <- 0
  for (fold in folds) {
    w <- rep(1, n)
    w[fold] <- 0
    r <- tryCatch(weighted_refit(problem, w), error = function(e) NULL)
    if (is.null(r) || !is.null(unsound_estimates(r$p, NULL))) return(Inf)
    total <- total + held_out_error(pr$x[fold, , drop = FALSE], r$p,
                                    fit_design(fit)[fold, , drop = FALSE])
  }
  total
}

# x: observations (rows, fit scale, non-finite = missing); p: estimates; X:
# the observations' model matrix (NULL without covariates).
# The summed squared error of predicting each observed entry from the other
# observed entries of its observation: with K the inverse of the observed
# block of the covariance, x_p minus its conditional mean is
# (K (x_o - mu_o))_p / K_pp, the formula of loo_conditionals(). That one
# groups observations by pattern for the overimputation check of a whole
# sample; a fold holds a handful of observations, where the grouping's
# bookkeeping made the search that runs before every default imputation
# about a fifth slower than this plain loop.
held_out_error <- function(x, p, X = NULL) {
  if (!is.null(X)) {
    # About each observation's own mean: the residuals about 0.
    x <- x - design_means(X, p$mu, nrow(p$Ss), nrow(p$Sc))
    p$mu <- matrix(0, nrow(p$Ss), nrow(p$Sc))
  }
  S <- p$sigma2 * kronecker(p$Sc, p$Ss)
  mu <- as.vector(p$mu)
  total <- 0
  for (i in seq_len(nrow(x))) {
    o <- which(is.finite(x[i, ]))
    if (length(o) < 2L) next
    K <- chol2inv(chol(S[o, o, drop = FALSE]))
    total <- total + sum((drop(K %*% (x[i, o] - mu[o])) / diag(K))^2)
  }
  total
}

unusable_refits <- function(tries, causes, call) {
  top <- sort(table(causes), decreasing = TRUE)
  structure(class = c("tavo_error", "error", "condition"), list(
    message = sprintf(paste0(
      "none of %d bootstrap refits of the sample could be drawn from (%s);",
      " the sample barely determines the model: refit it with a ridge prior",
      " (`ridge = 2`, say) or a structured covariance (`structure =`) in tavo(),",
      " or draw at the fit's estimates with `method = \"fixed\"`"), tries,
      paste(sprintf("%s: %d", names(top), as.vector(top)), collapse = "; ")),
    call = call))
}

# The refits of m imputations as a data frame, one row each (converged, iter,
# redrawn, warning), with one warning when more than half of them did not
# converge.
report_refits <- function(res, fit) {
  out <- data.frame(
    converged = vapply(res, `[[`, logical(1), "converged"),
    iter = vapply(res, function(r) as.integer(r$iter), integer(1)),
    redrawn = vapply(res, function(r) as.integer(r$redrawn), integer(1)),
    warning = vapply(res, function(r) {
      w <- r$warning
      if (length(w)) as.character(w[[1L]]) else NA_character_
    }, character(1)),
    stringsAsFactors = FALSE)
  m <- nrow(out)
  bad <- sum(!out$converged)
  if (bad > m / 2) {
    warning(sprintf(paste0(
      "%d of %d bootstrap refits did not converge in `max_iter` = %d iterations;",
      " their estimates were used as they are: refit with a larger `max_iter` or",
      " a looser `tol`, or, if the sample barely determines the model, with a",
      " ridge prior (`ridge =`) or a structured covariance (`structure =`)"),
      bad, m, fit$max_iter), call. = FALSE)
  }
  out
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
#'   shape [tavo()] accepts for `y`, matched to the fit by their labels (see
#'   [tavo_impute()]).
#' @param covariates For a fit with covariates in its mean and `newdata`:
#'   a data frame of the new observations' covariates, one row each (see
#'   Covariates in [tavo_impute()]); each is completed about its own mean.
#' @param ... Unused.
#' @return `predict(fit)` is `fit$completed`; `predict(fit, newdata)` the
#'   completed `newdata` in its own shape and order (for a fit from a
#'   formula, the data frame given with its values filled).
#' @seealso [tavo_impute()] for draws instead of means.
#' @examples
#' fit <- tavo(airweeks[, , 1:15])
#' new <- airweeks[, , 16:21]
#' completed <- predict(fit, new)
#' completed["Ozone", , 1]
#' new["Ozone", , 1]
#' @importFrom stats predict
#' @export
predict.tavo <- function(object, newdata = NULL, covariates = NULL, ...) {
  call <- sys.call()
  check_fit(object, call, need_data = is.null(newdata), arg = "object")
  if (is.null(newdata)) {
    target_covariates(NULL, object, newdata, covariates, call)
    return(object$completed)
  }
  tg <- target_covariates(impute_target(object, newdata, call), object, newdata,
                          covariates, call)
  p <- fit_scale_parameters(object[c("mu", "Ss", "Sc", "sigma2")], object$scale)
  means <- design_means(tg$design, fit_scale_coefficients(object), object$d, object$f)
  cond <- conditional_about(tg$x, object$d, object$f, p, means,
                            matrix(0, length(tg$order), 0L))
  y <- user_rows(cond$completed, tg$user, object$d, object$f, object$scale,
                 object$transform, tg$missing)
  from_rows(y, object$d, object$f, tg$shape)
}
