# The engines behind tavo(): a problem (tavo_problem(), R/problem.R)
# solved in this process (fit_local()) or on a cluster (fit_cluster()), each
# returning the routine's result list (rescaled units) with the algorithm,
# its per-iteration trace and its convergence criterion.

fit_algorithms <- c("ecm", "em")

# Internal settings of the fits, for tests and benchmarks:
# block_limit, the largest missing block (entries per observation) that the
# exact E-step factorises (larger ones take the Gauss-Seidel engine); step,
# 0 for the adaptive SQUAREM step length or a fixed one <= -1; sum_limit,
# the largest d f for which the E-step sums the conditional covariances into
# one (d f) x (d f) matrix instead of keeping them apart; cm_rounds, the
# flip-flop rounds of a CM step at most; report, NULL or the function
# report(iteration, change, loglik) a fit tells after each iteration
# (fit_reporter()); complete, FALSE for the estimates alone ("ecm"): the
# result then has no completed sample, which a bootstrap refit never reads.
fit_control <- function(control = list()) {
  ctl <- list(block_limit = 256L, step = 0, sum_limit = 1024L, cm_rounds = 20L,
              report = NULL, complete = TRUE)
  ctl[names(control)] <- control
  ctl
}

# The problem solved in this process by the native fit: the one place that
# calls tavo_fit_cpp() (tavo_fit_complete_cpp() for a complete sample, see
# fits_from_statistics()). Returns tavo_fit_cpp()'s list plus algorithm, trace
# (a data frame, log-likelihood in the user's units like logLik()),
# criterion, evaluations (E-steps run) and fallback_rows (observations the
# last E-step sent to the Gauss-Seidel engine). For a complete sample,
# `completed` is the problem's rows when they are on the fit scale, NULL
# when it holds them otherwise (new_tavo() gives back the user's sample).
fit_local <- function(problem, control = fit_control()) {
  ctl <- control
  m <- fit_model(problem, ctl)
  prior <- native_prior(m)
  res <- if (fits_from_statistics(problem, ctl)) {
    # Nothing to complete: the sample's statistics, taken while it was
    # prepared, are all the iterations need.
    st <- problem$stats
    start <- problem[c("mu", "Sc", "Ss", "sigma2")]
    if (isTRUE(problem$default_start) && problem$max_iter > 0L) {
      # The default start refined as the E-step's fits refine it: every pair
      # is observed in all n observations, so the pairwise sums are the
      # statistics' outer products (around the observed means, the start's).
      df <- problem$d * problem$f
      start <- tavo_pairwise_start_cpp(st$outer, matrix(as.double(problem$n), df, df),
                                       problem$n, problem$d, problem$f, start$mu, start$Sc,
                                       start$Ss, start$sigma2, m$codes, m$ridge, prior$rows,
                                       prior$cols, as.integer(ctl$cm_rounds))
    }
    res <- tavo_fit_complete_cpp(problem$n, problem$centre, st$sum, st$outer,
                                 problem$d, problem$f, start$mu, start$Sc, start$Ss,
                                 start$sigma2, problem$tol, problem$max_iter,
                                 as.double(ctl$step), ctl$report, m$codes, m$ridge,
                                 prior$rows, prior$cols, as.integer(ctl$cm_rounds))
    res$completed <- if (is.matrix(problem$x) && problem$on_fit_scale) unname(problem$x)
    res
  } else {
    # Rows in the data's units are rescaled by the fit itself, which then
    # returns the completion in those units.
    in_units <- is.matrix(problem$x) && !problem$on_fit_scale
    tavo_fit_cpp(if (in_units) problem$x else problem_rows(problem), problem$d, problem$f,
                 problem$mu, problem$Sc,
                 problem$Ss, problem$sigma2, problem$sweeps, problem$tol,
                 problem$max_iter, problem$algorithm,
                 as.integer(ctl$block_limit), as.double(ctl$step),
                 as.integer(ctl$sum_limit), ctl$report, m$codes,
                 m$ridge, prior$rows, prior$cols, as.integer(ctl$cm_rounds),
                 if (is.null(problem$centre)) numeric() else problem$centre,
                 if (is.null(problem$weights)) numeric() else problem$weights,
                 isTRUE(ctl$complete), problem$design,
                 if (in_units) problem$scale,
                 isTRUE(problem$default_start) && is.null(problem$weights))
  }
  offset <- problem$offset
  trace <- list_frame(res$trace)
  trace$loglik <- trace$loglik + offset
  res$trace <- trace
  res$loglik <- res$loglik + offset
  res$algorithm <- problem$algorithm
  res
}

# Whether fit_local() fits `problem` from the statistics of its sample
# alone (problem$stats): an "ecm" fit of a sample known to be complete,
# unweighted, with d f within the statistics' limit and one mean for all
# (those statistics are taken around the means of the positions, not of a
# design). The E-step's statistics are then those of the sample, the same in
# every iteration.
fits_from_statistics <- function(problem, control) {
  !is.null(problem$stats) && is.null(problem$design) && problem$algorithm == "ecm" &&
    !is.null(problem$missing) &&
    !length(problem$missing) && is.null(problem$weights) &&
    as.double(problem$d) * problem$f <= control$sum_limit
}

# The n x (d f) rows of a problem on the fit scale: x itself, or (a problem
# made for a cluster, fitted here) x divided by the row factors, its rows
# made when it is an array.
problem_rows <- function(problem) {
  x <- problem$x
  if (!is.matrix(x)) {
    s <- problem$scale
    return(array_rows(x, problem$d * problem$f, problem$n, if (all(s == 1)) numeric() else s))
  }
  if (problem$on_fit_scale) x else tavo_scale_rows_cpp(x, problem$d, problem$scale)
}

# A named list of equally long columns as a data frame, as as.data.frame()
# makes it, without its checks (which cost more than a small fit).
list_frame <- function(columns) {
  structure(columns, class = "data.frame",
            row.names = .set_row_names(length(columns[[1L]])))
}

# What the "ecm" fit maximises, from a problem (whose structure and ridge
# are always set): structure (the names), codes (their codes for Ss and Sc,
# as the native routines take them), ridge, prior (NULL unless computed from
# a sample in memory) and the internal settings `control` (fit_control()).
fit_model <- function(problem, control = fit_control()) {
  list(structure = problem$structure,
       codes = family_codes(problem$structure[c("Ss", "Sc")]),
       ridge = problem$ridge, prior = problem$prior, control = control)
}

# The prior's row and column targets as the native fits take them: empty
# without a prior. `model`: fit_model()'s list (or one with ridge, prior).
native_prior <- function(model) {
  if (model$ridge > 0) model$prior else list(rows = numeric(), cols = numeric())
}

# The problem solved on `cluster`, which runs the problem's algorithm:
# "ecm" as the single-process fit does,
# each E-step spread over the workers (their exact E-steps return the
# sufficient statistics, which add up); "em" as tavo_cpp does, the workers
# computing its Gauss-Seidel E-step. For d f above the statistics' limit
# (fit_control()$sum_limit) the workers' statistics would not be kept, and
# the fit runs "em". Either way the trace has the log-likelihood of each
# iteration's estimates in the units of logLik(): a sample in memory was
# rescaled here (the problem's offset), a loader fit's blocks were scaled on
# the workers and em_cluster adds the Jacobian of that scaling.
fit_cluster <- function(problem, cluster, control = fit_control()) {
  ctl <- control
  algorithm <- problem$algorithm
  if (algorithm == "ecm" && as.double(problem$d) * problem$f > ctl$sum_limit) algorithm <- "em"
  offset <- problem$offset
  report <- ctl$report
  # Always a report: "em" on a cluster computes the log-likelihoods of its
  # trace only for one.
  record <- function(iteration, change, loglik) {
    if (!is.null(report)) report(iteration, change, loglik)
  }
  res <- em_cluster(cluster, problem$x, problem$d, problem$f, problem$mu, problem$Sc,
                    problem$Ss, problem$sigma2, problem$sweeps, problem$tol,
                    problem$max_iter, call = problem$call, labels = problem$labels,
                    report = record,
                    ecm = if (algorithm == "ecm") fit_model(problem, ctl),
                    scale = if (!problem$on_fit_scale) problem$scale, centre = problem$centre,
                    meanwhile = problem$find_missing, dimnames = problem$shape$dimnames,
                    design = problem$design, pairwise = isTRUE(problem$default_start))
  res$trace <- list_frame(res$trace)
  res$trace$loglik <- res$trace$loglik + offset
  if (!is.null(res$loglik)) res$loglik <- res$loglik + offset
  res$algorithm <- algorithm
  res
}

# What turns the rescaled sample's log-likelihood into logLik()'s: each
# observed entry's density divided by its row variable's factor, times the
# Jacobian of any transform. `a`: a prepared sample (prepare_sample()).
loglik_offset <- function(a) {
  log_density_offset(a$x_user, a$d, a$f, a$missing, a$scale, a$transform, a$n,
                     if (!is.null(a$observed_count)) row_variable_counts(a$observed_count, a$d))
}

# x: the n x (d f) sample in the user's units (missing entries non-finite);
# missing: its missing positions. The log of the factor by which the density
# of the user's entries exceeds that of the rescaled, transformed ones:
# minus the log row factor of each observed entry, plus the log Jacobian of
# any transform. n: the number of observations (x's rows). `observed`: the
# observed entries of each row variable when known, else counted from
# `missing`.
log_density_offset <- function(x, d, f, missing, scale, transform, n = nrow(x),
                               observed = NULL) {
  if (is.null(observed)) {
    p0 <- (missing - 1) %/% n          # 0-based positions of the missing entries
    observed <- n * f - tabulate(p0 %% d + 1, d)
  }
  -sum(observed * log(scale)) + transform_log_jacobian(x, d, f, transform)
}

# The observed entries of each of the d row variables, from those of each
# position (d f counts).
row_variable_counts <- function(count, d) {
  rowSums(matrix(count, d))
}

# What a fit shows while it runs, as the function report(iteration, change,
# loglik) that the fit calls after each iteration (loglik on the rescaled
# sample, NA where not computed; `offset` turns it into logLik()'s; a
# loader fit reports it with its Jacobian, offset 0): with
# `progress`, a cli progress display, which cli shows once the fit has run
# for a couple of seconds (option cli.progress_show_after); with `verbose`,
# one line per iteration. NULL when neither is wanted; otherwise the
# function carries done(), which closes the display.
fit_reporter <- function(progress, verbose, tol, offset) {
  if (!progress && !verbose) return(NULL)
  # The display's format is evaluated here.
  state <- new.env()
  state$iteration <- 0L
  state$change <- NA_real_
  state$tol <- tol
  state$show <- function(v) if (is.na(v)) "-" else format(signif(v, 3))
  bar <- if (progress) {
    cli::cli_progress_bar(
      format = paste("Fitting: iteration {iteration} | change {show(change)}",
                     "(tol {tol}) | {cli::pb_elapsed}"),
      total = NA, clear = TRUE, .envir = state)
  }
  report <- function(iteration, change, loglik) {
    state$iteration <- iteration
    state$change <- change
    if (progress) cli::cli_progress_update(set = iteration, id = bar, .envir = state)
    if (verbose) {
      message(sprintf("iteration %d: change %s (tol %g), log-likelihood %s",
                      iteration, state$show(change), tol,
                      if (is.na(loglik)) "-" else format(loglik + offset, nsmall = 4)))
    }
  }
  attr(report, "done") <- function() {
    if (progress) cli::cli_progress_done(id = bar, .envir = state)
  }
  report
}
