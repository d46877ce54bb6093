# The fitting algorithms behind tavo(): the choice of algorithm, the native
# single-process fit and the cluster fit, each returning the routine's result
# list (rescaled units) with the algorithm, its per-iteration trace and its
# convergence criterion.

fit_algorithms <- c("ecm", "em")

# Internal settings of the "ecm" fit, for tests and benchmarks:
# block_limit, the largest missing block (entries per observation) that the
# exact E-step factorises (larger ones take the Gauss-Seidel engine); step,
# 0 for the adaptive SQUAREM step length or a fixed one <= -1; sum_limit,
# the largest d f for which the E-step sums the conditional covariances into
# one (d f) x (d f) matrix instead of keeping them apart.
fit_control <- function(control = list()) {
  ctl <- list(block_limit = 256L, step = 0, sum_limit = 1024L, cm_rounds = 20L)
  ctl[names(control)] <- control
  ctl
}

# a: the checked arguments from check_tavo_args() (fields x, d, f, mu, Sc,
# Ss, sigma2, sweeps, tol, max_iter; centre, the observed means of the
# rescaled x, when known; weights, NULL or one weight per observation (a
# bootstrap refit); on_fit_scale, FALSE when x is yet to be divided by
# the row factors `scale`; scale, missing, x_user, transform for the trace's
# log-likelihood). Returns tavo_cpp()'s list plus algorithm,
# trace (a data frame, log-likelihood in the user's units like logLik()),
# criterion, evaluations (E-steps run) and fallback_rows (observations the
# last E-step sent to the Gauss-Seidel engine).
fit_native <- function(a, algorithm = "ecm", call = sys.call(-1L),
                       control = list(), report = NULL) {
  algorithm <- check_algorithm(algorithm, call)
  ctl <- fit_control(control)
  if (isFALSE(a$on_fit_scale)) a$x <- tavo_scale_rows_cpp(a$x, a$d, a$scale)
  m <- fit_model(a, ctl)
  prior <- if (m$ridge > 0) m$prior else list(rows = numeric(), cols = numeric())
  res <- tavo_fit_cpp(a$x, a$d, a$f, a$mu, a$Sc, a$Ss, a$sigma2, a$sweeps,
                      a$tol, a$max_iter, algorithm,
                      as.integer(ctl$block_limit), as.double(ctl$step),
                      as.integer(ctl$sum_limit), report, m$codes,
                      m$ridge, prior$rows, prior$cols, as.integer(ctl$cm_rounds),
                      if (is.null(a$centre)) numeric() else a$centre,
                      if (is.null(a$weights)) numeric() else a$weights)
  offset <- loglik_offset(a)
  trace <- list_frame(res$trace)
  trace$loglik <- trace$loglik + offset
  res$trace <- trace
  res$loglik <- res$loglik + offset
  res$algorithm <- algorithm
  res
}

# A named list of equally long columns as a data frame, as as.data.frame()
# makes it, without its checks (which cost more than a small fit).
list_frame <- function(columns) {
  structure(columns, class = "data.frame",
            row.names = .set_row_names(length(columns[[1L]])))
}

# What the "ecm" fit maximises, from the checked arguments: structure (the
# names), codes (their codes for Ss and Sc, as the native routines take
# them), ridge, prior (NULL unless computed from a sample in memory) and
# the internal settings `control` (fit_control()).
fit_model <- function(a, control = fit_control()) {
  structure <- if (is.null(a$structure)) c(Ss = "unstructured", Sc = "unstructured") else a$structure
  list(structure = structure,
       codes = family_codes(structure[c("Ss", "Sc")]),
       ridge = if (is.null(a$ridge)) 0 else a$ridge, prior = a$prior, control = control)
}

# The cluster fit runs `algorithm`: "ecm" as the single-process fit does,
# each E-step spread over the workers (their exact E-steps return the
# sufficient statistics, which add up); "em" as tavo_cpp does, the workers
# computing its Gauss-Seidel E-step. For d f above the statistics' limit
# (fit_control()$sum_limit) the workers' statistics would not be kept, and
# the fit runs "em". Either way the trace has the log-likelihood of each
# iteration's estimates in the units of logLik(): a sample in memory was
# rescaled here (loglik_offset()), a loader fit's blocks were scaled on the
# workers and em_cluster adds the Jacobian of that scaling.
fit_cluster <- function(cluster, a, algorithm, call, report = NULL, control = list()) {
  algorithm <- check_algorithm(algorithm, call)
  ctl <- fit_control(control)
  if (algorithm == "ecm" && as.double(a$d) * a$f > ctl$sum_limit) algorithm <- "em"
  loaders <- identical(a$shape$kind, "loader")
  offset <- if (loaders) 0 else loglik_offset(a)
  # Always a report: "em" on a cluster computes the log-likelihoods of its
  # trace only for one.
  record <- function(iteration, change, loglik) {
    if (!is.null(report)) report(iteration, change, loglik)
  }
  res <- em_cluster(cluster, a$x, a$d, a$f, a$mu, a$Sc, a$Ss, a$sigma2,
                    a$sweeps, a$tol, a$max_iter, call = call, labels = a$labels,
                    report = record,
                    ecm = if (algorithm == "ecm") fit_model(a, ctl),
                    scale = if (isFALSE(a$on_fit_scale)) a$scale, centre = a$centre,
                    meanwhile = a$find_missing, dimnames = a$shape$dimnames)
  res$trace <- list_frame(res$trace)
  res$trace$loglik <- res$trace$loglik + offset
  if (!is.null(res$loglik)) res$loglik <- res$loglik + offset
  res$algorithm <- algorithm
  res
}

# What turns the rescaled sample's log-likelihood into logLik()'s: each
# observed entry's density divided by its row variable's factor, times the
# Jacobian of any transform.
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
  as.vector(rowsum(count, rep(seq_len(d), length.out = length(count)), reorder = TRUE))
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
