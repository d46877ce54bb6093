# Whether two installs of tavo give the same results bit for bit: a table of
# shapes runs through the E-step (the exported tavo_moments() and the native
# routine tavo_moments_cpp behind it), the EM routine tavo_cpp, tavo() fits
# with algorithm "ecm" and "em", the log-likelihood (logLik(), through
# tavo_loglik_cpp) and seeded imputations (tavo_impute(), through
# tavo_conditional_cpp) of the "ecm" fit; the shapes marked `cluster` also
# run both algorithms on a two-worker PSOCK cluster (the block routines of
# the workers and the master's M-step) and impute from that fit's blocks.
# Each shape runs in a fresh child R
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
    keep <- c("mu", "Sc", "Ss", "sigma2", "iter", "converged", "relerror",
              "loglik", "trace", "completed")
    list(fit = unclass(fit)[intersect(keep, names(fit))], logLik = logLik(fit),
         impute = tavo_impute(fit, m = 2, seed = 3, method = "fixed"))
  }
  list(
    where = find.package("tavo", lib.loc = lib),
    results = c(list(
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

cat(sprintf("before: %s\nafter:  %s\n\n", libs[["before"]], libs[["after"]]))
differ <- 0L
total <- 0L
for (i in seq_len(nrow(shapes))) {
  s <- shapes[i, ]
  case <- make_case(s$d, s$f, s$n, s$missing, s$sweeps, s$cluster, seed = 100 + i)
  runs <- lapply(libs, function(lib) {
    callr::r(run_case, args = list(lib, case), libpath = c(lib, .libPaths()))
  })
  for (lib in names(libs)) {
    if (!startsWith(normalizePath(runs[[lib]]$where), libs[[lib]])) {
      stop("the ", lib, " child loaded tavo from ", runs[[lib]]$where, call. = FALSE)
    }
  }
  label <- sprintf("(%d, %d, n = %d, %g%% NA, %d sw)", s$d, s$f, s$n,
                   100 * s$missing, s$sweeps)
  for (routine in names(runs$before$results)) {
    b <- runs$before$results[[routine]]
    a <- runs$after$results[[routine]]
    same <- identical(b, a, num.eq = FALSE)
    total <- total + 1L
    if (!same) differ <- differ + 1L
    cat(sprintf("%-34s %-17s %-9s %s\n", label, routine,
                if (same) "identical" else "DIFFERS",
                if (same) describe(b) else difference(b, a)))
  }
}
cat(sprintf("\n%d of %d cases identical\n", total - differ, total))
quit(status = if (differ > 0L) 1L else 0L)
