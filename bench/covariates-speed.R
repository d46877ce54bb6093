# Cost of covariates in the mean per iteration: the "ecm" fit with a design of
# k = 4 columns (intercept, a factor of three levels, a continuous covariate)
# against the intercept-only fit of the same sample, in this process.
#
# Sample: bench_rows(n, 8, 8) (AR(1) rows and columns, 10 % of the entries
# missing at random) plus the means X B of the design, B drawn once. Both fits
# go through the native routine (tavo_fit_cpp) from their own starts (column
# means; per-entry least squares, made once beforehand), with tol = 0 and max_iter = `iters` (8), so
# that both run the same number of E-steps; the reported cost is seconds per
# E-step (the construction of the E-step included, once per fit). Rounds
# alternate the two fits; the ratio is the median of the per-round ratios. The
# target: at most 1.2.
#
# Before timing, on the first 3000 rows: the intercept-only design fits what
# the fit without a design fits, and on those rows completed with zeros the
# k = 4 coefficients equal per-entry least squares. The starts are made
# before timing too.
#
# Usage (from the package root, tavo installed in R_LIBS):
#   R_LIBS=/tmp/lib Rscript bench/covariates-speed.R [--n=1e5] [--rounds=5]
#     [--iters=8] [--out=bench/covariates-speed.md]

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
n <- as.numeric(bench_opt("n", "1e5"))
rounds <- as.integer(bench_opt("rounds", "5"))
iters <- as.integer(bench_opt("iters", "8"))
out_file <- bench_opt("out", "bench/covariates-speed.md")
d <- 8L
f <- 8L

x <- bench_rows(n, d, f)
set.seed(2)
group <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
z <- stats::rnorm(n)
X <- stats::model.matrix(~ group + z)
x <- x + X %*% matrix(stats::rnorm(ncol(X) * d * f), ncol(X))

# The native fit of rows y with design D (NULL: one mean) from `start`.
start_of <- function(y, D) {
  if (is.null(D)) matrix(colMeans(y, na.rm = TRUE), d, f) else tavo:::start_coefficients(y, D, d, f)
}
native_fit <- function(y, D, tol, max_iter, mu = start_of(y, D)) {
  tavo:::tavo_fit_cpp(y, d, f, mu, diag(f), diag(d), 1, 5L, tol, max_iter, "ecm", 256L, 0,
                      1024L, NULL, c(0L, 0L), 0, numeric(), numeric(), 20L, numeric(),
                      numeric(), FALSE, D)
}

# The checks.
small <- seq_len(min(n, 3000))
one <- native_fit(x[small, ], NULL, 1e-10, 2000L)
intercept <- native_fit(x[small, ], matrix(1, length(small), 1), 1e-10, 2000L)
check_one <- max(abs(unlist(one$em[c("mu", "Sc", "Ss", "sigma2")]) -
                     unlist(intercept$em[c("mu", "Sc", "Ss", "sigma2")])))
# A complete sample: the missing entries set to 0.
filled <- x[small, ]
filled[!is.finite(filled)] <- 0
ls_fit <- native_fit(filled, X[small, ], 1e-10, 2000L)
check_ls <- max(abs(t(matrix(ls_fit$em$mu, d * f)) - stats::lm.fit(X[small, ], filled)$coefficients))
stopifnot(check_one < 1e-6, check_ls < 1e-8)

# The timing.
load_start <- bench_load()
secs <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("intercept only", "k = 4")))
evals <- cpu <- secs
# Processor seconds of this process beside the wall-clock ones: on shared
# cores the others' work lengthens the second far more than the first.
cpu_time <- function() sum(proc.time()[c("user.self", "sys.self")])
starts <- list("intercept only" = start_of(x, NULL), "k = 4" = start_of(x, X))
for (r in seq_len(rounds)) {
  for (what in colnames(secs)) {
    D <- if (what == "k = 4") X
    res <- NULL
    c0 <- cpu_time()
    secs[r, what] <- bench_elapsed(res <- native_fit(x, D, 0, iters, starts[[what]]))
    cpu[r, what] <- cpu_time() - c0
    evals[r, what] <- res$evaluations
  }
}
per_step <- secs / evals
ratio <- per_step[, "k = 4"] / per_step[, "intercept only"]
cpu_step <- cpu / evals
cpu_ratio <- cpu_step[, "k = 4"] / cpu_step[, "intercept only"]

lines <- c(
  "# Covariates in the mean: cost per iteration",
  "",
  sprintf("Run %s on %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), bench_machine()),
  sprintf("Packages: tavo %s. Command: `%s`", utils::packageVersion("tavo"), bench_command()),
  sprintf("Load average (1 / 5 / 15 min) at the start %s, at the end %s (2 cores, shared).",
          load_start, bench_load()),
  "",
  sprintf(paste("Sample (%s, %d, %d): `bench_rows()` plus the means of `~ group + z`",
                "(k = 4); %d rounds of %d iterations (tol = 0) each, the two fits alternating;",
                "the same number of E-steps in both."), format(n, scientific = FALSE), d, f,
          rounds, iters),
  sprintf(paste("Checks on the first %d rows before timing: intercept-only design against",
                "no design, max abs difference %.2g; coefficients of those rows completed with zeros",
                "against per-entry `lm.fit()`, %.2g."), length(small), check_one, check_ls),
  "",
  paste("| round | E-steps | intercept only (s / E-step) | k = 4 (s / E-step) | ratio |",
        "processor s / E-step, intercept only | k = 4 | ratio |"),
  "|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %d | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |", seq_len(rounds),
          as.integer(evals[, 1]), per_step[, 1], per_step[, 2], ratio, cpu_step[, 1],
          cpu_step[, 2], cpu_ratio),
  "",
  sprintf(paste("Wall clock: median ratio %.2f (range %.2f-%.2f), ratio of the fastest rounds",
                "%.2f. Processor time: median ratio %.2f (range %.2f-%.2f), of the fastest",
                "rounds %.2f. Target: at most 1.2."),
          stats::median(ratio), min(ratio), max(ratio),
          min(per_step[, 2]) / min(per_step[, 1]), stats::median(cpu_ratio), min(cpu_ratio),
          max(cpu_ratio), min(cpu_step[, 2]) / min(cpu_step[, 1]))
)
writeLines(lines, out_file)
cat(lines, sep = "\n")
