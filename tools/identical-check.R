# Whether two installs of tavo give the same results bit for bit: a table of
# shapes runs through the E-step (the exported tavo_moments() and the native
# routine tavo_moments_cpp behind it), the EM routine tavo_cpp, tavo() fits
# with algorithm "ecm" and "em", the log-likelihood (logLik(), through
# tavo_loglik_cpp) and seeded imputations (tavo_impute(), through
# tavo_conditional_cpp) of the "ecm" fit, fits with covariance structures,
# a ridge prior, a transform and through the long-data formula (with their
# logLik(), AIC(), vcov() and tidy()) and anova() between structures; the
# shapes marked `cluster` also
# run both algorithms on a two-worker PSOCK cluster (the block routines of
# the workers and the master's M-step) and impute from that fit's blocks.
# Then a table of calls with wrong arguments, one per check of the
# registered routines, must stop with the same messages and classes. Each
# shape runs in a fresh child R
# process per library (two installs of one package cannot share a process),
# and every result, warnings and errors included, of the one library must be
# identical() to the other's, doubles compared bitwise (num.eq = FALSE).
#
# Usage: Rscript tools/identical-check.R BEFORE_LIB AFTER_LIB
#   BEFORE_LIB, AFTER_LIB: R libraries, each holding an installed tavo; e.g.
#   an install of main and one of a branch that should change no number.
# Prints one line per case and exits with status 1 if any case differs.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) {
  stop("usage: Rscript tools/identical-check.R BEFORE_LIB AFTER_LIB", call. = FALSE)
}
libs <- c(before = normalizePath(args[[1]], mustWork = TRUE),
          after = normalizePath(args[[2]], mustWork = TRUE))
for (lib in libs) {
  if (!file.exists(file.path(lib, "tavo", "DESCRIPTION"))) {
    stop("no tavo installed in ", lib, call. = FALSE)
  }
}

# d x f matrices, n observations, the share of entries missing completely at
# random, the Gauss-Seidel sweeps of the E-step, and whether the shape is
# also fitted on a cluster. They cover a single row variable, square and
# oblong matrices, complete data, and many missing.
shapes <- data.frame(
  d       = c(1,     2,     3,     4,     3,     8,     6),
  f       = c(4,     3,     3,     4,     5,     8,     12),
  n       = c(40,    50,    60,    300,   150,   400,   120),
  missing = c(0.2,   0.3,   0,     0.1,   0.4,   0.1,   0.05),
  sweeps  = c(5,     5,     1,     1,     5,     3,     2),
  cluster = c(FALSE, TRUE,  FALSE, FALSE, TRUE,  FALSE, FALSE))

# The sample and the model of one shape, made here in plain R (seeded), so
# that both libraries get the very same input.
make_case <- function(d, f, n, missing, sweeps, cluster, seed) {
  set.seed(seed)
  Ss <- 0.5^abs(outer(seq_len(d), seq_len(d), "-"))
  Sc <- 0.3^abs(outer(seq_len(f), seq_len(f), "-"))
  mu <- matrix(seq(-1, 1, length.out = d * f), d, f)
  sigma2 <- 1.5
  K <- kronecker(t(chol(Sc)), t(chol(Ss)))
  x <- matrix(stats::rnorm(n * d * f, sd = sqrt(sigma2)), n) %*% t(K)
  x <- x + rep(as.numeric(mu), each = n)
  x[stats::runif(length(x)) < missing] <- NA
  list(x = x, d = d, f = f, mu = mu, Ss = Ss, Sc = Sc, sigma2 = sigma2,
       sweeps = as.integer(sweeps), cluster = cluster)
}

# Runs in the child process: every routine on one case, each result with the
# warnings it gave, or the error it stopped with.
run_case <- function(lib, case) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  outcome <- function(expr) {
    warnings <- character()
    value <- withCallingHandlers(
      tryCatch(expr, error = function(e) list(error = conditionMessage(e))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warnings = warnings)
  }
  a <- case
  n <- nrow(a$x)
  A <- solve(a$Ss)
  B <- solve(a$Sc)
  start <- a$x
  miss <- !is.finite(a$x)
  start[miss] <- rep(as.numeric(a$mu), each = n)[miss]
  ecm <- tryCatch(tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps, progress = FALSE),
                  error = function(e) NULL)
  # A cluster fit's estimates, log-likelihood and iterations (the fit also
  # holds the cluster and the ids of its blocks, which differ run by run),
  # and imputations drawn from its blocks.
  on_cluster <- function(algorithm) {
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
    fit <- tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps, algorithm = algorithm,
                cluster = cl, progress = FALSE)
    structured <- if (algorithm == "ecm") {
      s <- tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps, cluster = cl,
                structure = c(Sc = "ar1"), ridge = 1, progress = FALSE)
      unclass(s)[c("mu", "Sc", "Ss", "sigma2", "iter", "trace")]
    }
    keep <- c("mu", "Sc", "Ss", "sigma2", "iter", "converged", "relerror",
              "loglik", "trace", "completed")
    list(fit = unclass(fit)[intersect(keep, names(fit))], logLik = logLik(fit),
         impute = tavo_impute(fit, m = 2, seed = 3, method = "fixed"),
         structured = structured)
  }
  # A fit's numbers (not its call or cluster) with what is computed from it.
  summarised <- function(fit) {
    keep <- c("mu", "Sc", "Ss", "sigma2", "iter", "converged", "relerror",
              "trace", "completed", "structure", "ridge", "prior", "scale",
              "transform", "diagnostics")
    # The observed information of a large unstructured fit takes minutes.
    small <- a$d * a$f <= 20
    list(fit = unclass(fit)[intersect(keep, names(fit))], logLik = logLik(fit),
         AIC = AIC(fit), vcov = if (small) tryCatch(vcov(fit), error = conditionMessage),
         coef = if (small) tryCatch(tidy(fit), error = conditionMessage))
  }
  structured <- function(structure, ...) {
    summarised(tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps, structure = structure,
                    progress = FALSE, ...))
  }
  # The sample as a long data frame (one row per entry), fitted through the
  # formula interface.
  long <- data.frame(value = as.vector(a$x),
                     row = factor(rep(rep(seq_len(a$d), a$f), each = n)),
                     col = factor(rep(rep(seq_len(a$f), each = a$d), each = n)),
                     id = rep(seq_len(n), a$d * a$f))
  positive <- exp(a$x / 2)
  list(
    where = find.package("tavo", lib.loc = lib),
    results = c(list(
      structure_ar1 = outcome(structured(c(Sc = "ar1"))),
      structure_cs_diag = outcome(structured(c(Ss = "cs", Sc = "diagonal"))),
      structure_identity = outcome(structured(c(Ss = "identity"))),
      ridge = outcome(summarised(tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps,
                                      ridge = 2, progress = FALSE))),
      ridge_ar1 = outcome(structured(c(Ss = "ar1"), ridge = 1)),
      transform = outcome({
        fit <- tavo(positive, d = a$d, f = a$f, sweeps = a$sweeps, transform = rep("log", a$d),
                    progress = FALSE)
        c(summarised(fit), list(impute = tavo_impute(fit, m = 2, seed = 4)))
      }),
      formula = outcome(summarised(tavo(value ~ row + col | id, data = long,
                                        sweeps = a$sweeps, progress = FALSE))),
      anova = outcome({
        f0 <- tavo(a$x, d = a$d, f = a$f, structure = c(Sc = "ar1"), progress = FALSE)
        anova(f0, ecm)
      }),
      tavo_moments = outcome(tavo_moments(
        a$x, a$d, a$f, mean = a$mu, row_precision = A, col_precision = B,
        precision_multiplier = 1 / a$sigma2, sweeps = a$sweeps)),
      tavo_moments_cpp = outcome(tavo:::tavo_moments_cpp(
        a$x, a$d, a$f, a$mu, A, B, 1 / a$sigma2, start, vector("list", n),
        rep(1, n), a$sweeps, 1, TRUE)),
      tavo_cpp = outcome(tavo:::tavo_cpp(
        a$x, a$d, a$f, a$mu, a$Sc, a$Ss, a$sigma2, a$sweeps, 1e-8, 50L)),
      tavo_ecm = outcome(tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps,
                              algorithm = "ecm", progress = FALSE)),
      tavo_em = outcome(tavo(a$x, d = a$d, f = a$f, sweeps = a$sweeps,
                             algorithm = "em", progress = FALSE)),
      logLik = outcome(logLik(ecm)),
      tavo_impute = outcome(tavo_impute(ecm, m = 3, seed = 1)),
      tavo_impute_fixed = outcome(tavo_impute(ecm, m = 2, seed = 2, method = "fixed"))),
      if (a$cluster) list(
        cluster_ecm = outcome(on_cluster("ecm")),
        cluster_em = outcome(on_cluster("em")))))
}

# Runs in the child process: calls of the registered routines that fail one
# check each, in the order the routines check (and a block's state checks),
# each with the message and classes it stopped with, or its value.
run_errors <- function(lib) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  set.seed(7)
  n <- 10
  x <- matrix(stats::rnorm(n * 6), n)
  x[c(3, 15, 40)] <- NA
  mu <- matrix(0, 2, 3)
  Sc <- diag(3)
  Ss <- diag(2)
  fit <- list(x = x, d = 2L, f = 3L, mu = mu, Sc = Sc, Ss = Ss, sigma2 = 1,
              sweeps = 1L, tol = 1e-8, max_iter = 3L, algorithm = "ecm",
              block_limit = 10L, step = 0, sum_limit = 1024L, report = NULL,
              structure = c(0L, 0L), ridge = 0, prior_rows = c(1, 1),
              prior_cols = c(1, 1, 1), cm_rounds = 1L)
  cluster <- c(list(estep = function(...) list(loglik = 0, n = n, sum = 0, outer = diag(1),
                                               fallback = 0),
                    centre = rep(0, 6)),
               fit[c("d", "f", "mu", "Sc", "Ss", "sigma2", "tol", "max_iter", "step",
                     "report", "structure", "ridge", "prior_rows", "prior_cols",
                     "cm_rounds")])
  moments <- list(x = x, d = 2L, f = 3L, mean = mu, row_precision = Ss,
                  col_precision = Sc, precision_multiplier = 1, completed = x,
                  conditional_cov = vector("list", n), weights = rep(1, n),
                  sweeps = 1L, warm_start_weight = 1, update = TRUE)
  with_args <- function(routine, args, change) {
    fun <- getFromNamespace(routine, "tavo")
    # Arguments added since (tavo_fit_cpp's centre) take their neutral value.
    if ("centre" %in% names(formals(fun)) && is.null(args$centre)) args$centre <- numeric()
    do.call(fun, utils::modifyList(args, change))
  }
  env <- list2env(list(n = n, x = x, mu = mu, Sc = Sc, Ss = Ss, fit = fit, cluster = cluster,
                       moments = moments, with_args = with_args),
                  parent = asNamespace("tavo"))
  calls <- alist(
    with_args("tavo_cpp", fit[1:10], list(x = x[, 1:5])),
    with_args("tavo_cpp", fit[1:10], list(d = -2L, f = -3L)),
    with_args("tavo_cpp", fit[1:10], list(mu = mu[, 1:2])),
    with_args("tavo_cpp", fit[1:10], list(Sc = Sc[1:2, 1:2])),
    with_args("tavo_cpp", fit[1:10], list(Ss = Ss[1, 1, drop = FALSE])),
    with_args("tavo_cpp", fit[1:10], list(sigma2 = 1e-320)),
    with_args("tavo_cpp", fit[1:10], list(sigma2 = NA_real_)),
    with_args("tavo_cpp", fit[1:10], list(Sc = Sc * NA)),
    with_args("tavo_fit_cpp", fit, list(report = 1)),
    with_args("tavo_fit_cpp", fit, list(x = x[, 1:5])),
    with_args("tavo_fit_cpp", fit, list(d = -2L, f = -3L)),
    with_args("tavo_fit_cpp", fit, list(sigma2 = 0)),
    with_args("tavo_fit_cpp", fit, list(algorithm = "nope")),
    with_args("tavo_fit_cpp", fit, list(block_limit = 0L)),
    with_args("tavo_fit_cpp", fit, list(step = 0.5)),
    with_args("tavo_fit_cpp", fit, list(structure = 1L)),
    with_args("tavo_fit_cpp", fit, list(structure = c(9L, 0L))),
    with_args("tavo_fit_cpp", fit, list(ridge = -1)),
    with_args("tavo_fit_cpp", fit, list(ridge = 1, prior_rows = 1)),
    with_args("tavo_fit_cpp", fit, list(algorithm = "em", structure = c(1L, 0L))),
    with_args("tavo_fit_cpp", fit, list(report = function(...) stop("from report"))),
    with_args("tavo_fit_cluster_cpp", cluster, list(estep = 1)),
    with_args("tavo_fit_cluster_cpp", cluster, list(report = 1)),
    with_args("tavo_fit_cluster_cpp", cluster, list(d = 0L)),
    with_args("tavo_fit_cluster_cpp", cluster, list(mu = mu[, 1:2])),
    with_args("tavo_fit_cluster_cpp", cluster, list(centre = 1)),
    with_args("tavo_fit_cluster_cpp", cluster, list(step = 0.5)),
    with_args("tavo_fit_cluster_cpp", cluster, list(structure = c(0L, 7L))),
    with_args("tavo_fit_cluster_cpp", cluster, list()),
    tavo_loglik_cpp(x, 0L, 3L, mu, Sc, Ss, 1),
    tavo_loglik_cpp(x[, 1:5], 2L, 3L, mu, Sc, Ss, 1),
    tavo_loglik_cpp(x, 2L, 3L, mu[, 1:2], Sc, Ss, 1),
    tavo_loglik_cpp(x, 2L, 3L, mu, Sc, Ss, 0),
    tavo_loglik_cpp(x, 2L, 3L, mu, Sc, -Ss, 1),
    tavo_loglik_cpp(x, 2L, 3L, mu, -Sc, Ss, 1),
    tavo_conditional_cpp(x, 2L, 3L, mu, Sc, Ss, 1, matrix(0, 2, 1)),
    with_args("tavo_moments_cpp", moments, list(completed = x[1:2, ])),
    with_args("tavo_moments_cpp", moments, list(mean = mu[, 1:2])),
    with_args("tavo_moments_cpp", moments, list(col_precision = Ss)),
    with_args("tavo_moments_cpp", moments, list(weights = 1)),
    with_args("tavo_moments_cpp", moments, list(conditional_cov = list())),
    with_args("tavo_moments_cpp", moments, list(sweeps = 0L)),
    with_args("tavo_moments_cpp", moments, list(precision_multiplier = 0)),
    with_args("tavo_moments_cpp", moments,
              list(conditional_cov = c(list(1:4), vector("list", n - 1)))),
    tavo_observed_cpp(x, 1),
    tavo_scale_rows_cpp(x, 4L, rep(1, 4)),
    tavo_scale_rows_cpp(x, 2L, 1),
    tavo_unscale_completed_cpp(x[1:2, ], x, 2L, c(1, 1)),
    tavo_block_create_cpp(x, 0L, 3L),
    tavo_block_create_cpp(x, 70000L, 70000L),
    tavo_block_create_cpp(x[, 1:5], 2L, 3L),
    b <- tavo_block_create_cpp(x, 2L, 3L),
    tavo_block_observed_cpp(b, 1),
    tavo_block_scale_cpp(b, 1),
    tavo_block_scale_cpp(b, c(1, -1)),
    tavo_block_step_cpp(b, mu, Ss, Sc, 1, 1L),
    tavo_block_start_cpp(b, mu[, 1:2]),
    tavo_block_start_cpp(b, mu),
    tavo_block_scale_cpp(b, c(1, 2)),
    tavo_block_step_cpp(b, mu[, 1:2], Ss, Sc, 1, 1L),
    tavo_block_step_cpp(b, mu, Sc, Sc, 1, 1L),
    tavo_block_step_cpp(b, mu, Ss, Ss, 1, 1L),
    tavo_block_step_cpp(b, mu, Ss, Sc, 0, 1L),
    tavo_block_step_cpp(b, mu, Ss, Sc, 1, 2L),
    tavo_block_missing_cpp(b),
    tavo_block_refit_end_cpp(b),
    tavo_block_ecm_estep_cpp(b, mu, Ss, Sc, 1),
    tavo_block_ecm_start_cpp(b, mu[, 1:2], rep(0, 6), 1L, 10L, 1024L),
    tavo_block_ecm_start_cpp(b, mu, 1, 1L, 10L, 1024L),
    tavo_block_ecm_start_cpp(b, mu, rep(0, 6), 1L, 0L, 1024L),
    tavo_block_ecm_start_cpp(b, mu, rep(0, 6), 1L, 10L, 2L),
    tavo_block_ecm_start_cpp(b, mu, rep(0, 6), 1L, 10L, 1024L),
    tavo_block_ecm_estep_cpp(b, mu, Sc, Sc, 1),
    tavo_block_ecm_estep_cpp(b, mu, Ss, Sc, -1),
    tavo_block_ecm_estep_cpp(b, mu, Ss, Sc, 1),
    tavo_block_loglik_cpp(b, mu, Ss, Ss, 1),
    tavo_block_loglik_cpp(b, mu, Sc, Ss, -1),
    tavo_block_loglik_cpp(b, mu, Sc, Ss, 1),
    tavo_block_trim_cpp(b),
    tavo_block_observed_cpp(b, rep(0, 6)),
    tavo_block_step_cpp(b, mu, Ss, Sc, 1, 1L),
    tavo_block_missing_cpp(b),
    tavo_block_rows_cpp(b, 0, NA, FALSE),
    tavo_block_rows_cpp(b, 1, c(1, 2, 3), FALSE),
    tavo_block_rows_cpp(b, c(1, 2), NA, TRUE),
    tavo_block_draws_cpp(b, mu, Sc, Ss, 1, matrix(0, 1, 1)),
    tavo_block_refit_begin_cpp(b, 1),
    tavo_block_refit_begin_cpp(b, rep(-1, n)),
    tavo_block_refit_begin_cpp(b, rep(2, n)),
    tavo_block_refit_end_cpp(b),
    tavo_block_info_cpp(b),
    tavo_block_free_cpp(b),
    tavo_block_info_cpp(b),
    tavo_block_free_cpp(1),
    tavo_block_info_cpp(1))
  results <- lapply(calls, function(call) {
    value <- tryCatch(eval(call, env), error = function(e) {
      list(error = sprintf("%s [%s]", conditionMessage(e), paste(class(e), collapse = " ")))
    })
    list(value = value, warnings = character())
  })
  # Numbered, since a block's routine may be called again in another state.
  names(results) <- vapply(seq_along(calls), function(i) {
    text <- sprintf("%3d %s", i, paste(deparse(calls[[i]], width.cutoff = 500L),
                                       collapse = " "))
    if (nchar(text) > 60) paste0(substr(text, 1, 57), "...") else text
  }, character(1))
  list(where = find.package("tavo", lib.loc = lib), results = results)
}

# Where two outcomes part: the error either one stopped with, else the
# components of the results (or the warnings) that are not identical.
difference <- function(b, a) {
  err <- function(r) if (identical(describe(r), "error")) r$value$error
  if (!is.null(err(b)) || !is.null(err(a))) {
    return(sprintf("before: %s; after: %s", if (is.null(err(b))) "a result" else err(b),
                   if (is.null(err(a))) "a result" else err(a)))
  }
  parts <- union(names(b$value), names(a$value))
  parts <- parts[!vapply(parts, function(k) identical(b$value[[k]], a$value[[k]], num.eq = FALSE),
                         logical(1))]
  if (!identical(b$warnings, a$warnings)) parts <- c(parts, "(warnings)")
  if (length(parts)) paste("in", paste(parts, collapse = ", ")) else "in its attributes"
}

describe <- function(r) {
  if (is.list(r$value) && !is.null(r$value$error) && length(r$value) == 1L) {
    "error"
  } else if (length(r$warnings)) {
    sprintf("%d warning(s)", length(r$warnings))
  } else {
    "ok"
  }
}

# Runs `fun(lib, ...)` in a fresh child per library, checking that each
# loaded tavo from its own library.
in_children <- function(fun, ...) {
  runs <- lapply(libs, function(lib) {
    callr::r(fun, args = list(lib, ...), libpath = c(lib, .libPaths()))
  })
  for (lib in names(libs)) {
    if (!startsWith(normalizePath(runs[[lib]]$where), libs[[lib]])) {
      stop("the ", lib, " child loaded tavo from ", runs[[lib]]$where, call. = FALSE)
    }
  }
  runs
}

cat(sprintf("before: %s\nafter:  %s\n\n", libs[["before"]], libs[["after"]]))
differ <- 0L
total <- 0L
report <- function(label, runs, width) {
  for (routine in names(runs$before$results)) {
    b <- runs$before$results[[routine]]
    a <- runs$after$results[[routine]]
    same <- identical(b, a, num.eq = FALSE)
    total <<- total + 1L
    if (!same) differ <<- differ + 1L
    cat(sprintf("%-34s %-*s %-9s %s\n", label, width, routine,
                if (same) "identical" else "DIFFERS",
                if (same) describe(b) else difference(b, a)))
  }
}
for (i in seq_len(nrow(shapes))) {
  s <- shapes[i, ]
  case <- make_case(s$d, s$f, s$n, s$missing, s$sweeps, s$cluster, seed = 100 + i)
  label <- sprintf("(%d, %d, n = %d, %g%% NA, %d sw)", s$d, s$f, s$n,
                   100 * s$missing, s$sweeps)
  report(label, in_children(run_case, case), 17L)
}
report("wrong arguments", in_children(run_errors), 60L)
cat(sprintf("\n%d of %d cases identical\n", total - differ, total))
quit(status = if (differ > 0L) 1L else 0L)
