# Set-up shared by the bench scripts, sourced first by each of them (not
# run on its own): tavo attached, command-line options, timing in this
# process, the simulated samples of the cluster benchmarks, and the lines a
# result file starts with. bench_source() sources another file of bench/.

suppressPackageStartupMessages(library(tavo))

# The folder of the script run (bench/ when it cannot tell).
bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(if (length(file)) file[[1L]] else "bench/x")
})
bench_source <- function(name) source(file.path(bench_dir, name))

# The value of a command-line option --name=value, or the default.
bench_opt <- function(name, default) {
  a <- grep(sprintf("^--%s=", name), commandArgs(TRUE), value = TRUE)
  if (length(a)) sub("^--[^=]*=", "", a[[1L]]) else default
}

# Seconds of wall-clock time that evaluating expr takes in this process.
bench_elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# The k x k AR(1) correlation matrix.
bench_ar1 <- function(k, rho) rho^abs(outer(seq_len(k), seq_len(k), "-"))

# n rows (n x (d f)) of the cluster benchmarks' model, mean 0, sigma2 = 2,
# AR(1) rows (rho 0.6) and columns (rho 0.4), with 10 % of the entries
# removed at random, drawn after set.seed(seed).
bench_rows <- function(n, d, f, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * d * f), n) %*%
    chol(2 * kronecker(bench_ar1(f, 0.4), bench_ar1(d, 0.6)))
  x[stats::runif(length(x)) < 0.1] <- NA
  x
}

# A PSOCK cluster of k workers that find tavo where this process does.
bench_cluster <- function(k) {
  cl <- parallel::makePSOCKcluster(k)
  invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))
  cl
}

# The machine in one line: CPU model, cores, OS, R and BLAS.
bench_machine <- function() {
  cpu <- tryCatch({
    x <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
    trimws(sub("^[^:]*:", "", x))
  }, error = function(e) NA_character_, warning = function(w) NA_character_)
  sprintf("%s (%d cores), %s %s, %s, BLAS `%s`", cpu, parallel::detectCores(),
          Sys.info()[["sysname"]], Sys.info()[["release"]], R.version.string,
          utils::sessionInfo()$BLAS)
}

# The machine's load (1, 5 and 15 minute averages): the cores are shared, and
# seconds measured under load are longer.
bench_load <- function() {
  x <- tryCatch(strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1L]][1:3],
                error = function(e) rep(NA_character_, 3L),
                warning = function(w) rep(NA_character_, 3L))
  paste(x, collapse = " / ")
}

# How the script was run, to be pasted again.
bench_command <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  libs <- Sys.getenv("R_LIBS")
  paste0(if (nzchar(libs)) sprintf("R_LIBS=%s ", libs), "Rscript ",
         if (length(file)) file[[1L]] else "?",
         paste0(" ", commandArgs(TRUE), collapse = ""))
}

# The lines a result file starts with: its title, when and where it ran,
# the packages and what was run (`what`), the command and the load average
# at the start (`load_start`) and now.
bench_header <- function(title, ver, what, load_start) {
  c(title, "",
    sprintf("Run %s on %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z"), bench_machine()),
    sprintf("Packages: %s. %s", ver$text, what),
    sprintf("Command: `%s`", bench_command()),
    sprintf("Load average (1 / 5 / 15 min) at the start %s, at the end %s.", load_start, bench_load()))
}

# Rubin's rules for one scalar: estimates q, variances u, complete-data df;
# the Barnard-Rubin degrees of freedom, as mice::pool() takes them.
rubin <- function(q, u, dfcom) {
  k <- length(q)
  qbar <- mean(q)
  ubar <- mean(u)
  b <- stats::var(q)
  t <- ubar + (1 + 1 / k) * b
  lambda <- (1 + 1 / k) * b / t
  nu_old <- (k - 1) / lambda^2
  nu_obs <- (dfcom + 1) / (dfcom + 3) * dfcom * (1 - lambda)
  nu <- if (b > 0) nu_old * nu_obs / (nu_old + nu_obs) else dfcom
  half <- stats::qt(0.975, nu) * sqrt(t)
  c(est = qbar, lo = qbar - half, hi = qbar + half)
}
