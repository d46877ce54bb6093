# Coverage of Rubin's-rules intervals from tavo's imputations.
#
# Simulates samples of n = 25 matrix-normal 3 x 4 observations, removes 40 %
# of the entries of row 1 (MCAR, or MAR on the always-observed row 2),
# imputes m = 20 times and pools by Rubin's rules with the Barnard-Rubin
# degrees of freedom, for
#   * tavo_impute(method = "bootstrap")  (the default)
#   * tavo_impute(method = "fixed")      (draws at the estimates)
#   * Amelia::amelia(empri = 0.05 n) on the n x 12 vectorised data (a peer: bootstrap EM
#     for an unstructured multivariate normal)
# Estimands: the mean of entry (1, 1), and the slope of entry (1, 1) on entry
# (2, 1) (Ss[1, 2] / Ss[2, 2]). Writes bench/coverage.md.
#
# Usage (from the package root, tavo installed in R_LIBS):
#   R_LIBS=/tmp/lib Rscript bench/coverage.R [replications] [cores] [output] [n] [amelia]
# n: the sample size (default 25); amelia: 0 to leave the peer out (default
# 1 when Amelia is installed). The small-sample runs of bench/coverage-small.md:
#   for n in 10 15 20 30; do Rscript bench/coverage.R 1000 2 /tmp/cov-$n.md $n 0; done
# Not part of the test suite.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 2000L
cores <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2L
out_file <- if (length(args) >= 3L) args[[3L]] else "bench/coverage.md"
n <- if (length(args) >= 4L) as.integer(args[[4L]]) else 25L

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
have_amelia <- requireNamespace("Amelia", quietly = TRUE) &&
  !(length(args) >= 5L && args[[5L]] == "0")

d <- 3L; f <- 4L; m <- 20L; share <- 0.4
mu <- matrix(c(1, 0, -1, 2, 1, 0, 0, 0, 1, -1, 2, 1), d, f)
Ss <- matrix(c(1, 0.6, 0.3, 0.6, 1.5, 0.4, 0.3, 0.4, 0.8), d)
Sc <- 0.5^abs(outer(1:f, 1:f, "-"))
sigma2 <- 1
truth <- c(mean = mu[1, 1], slope = Ss[1, 2] / Ss[2, 2])

# MAR: entry (1, c) is missing with probability plogis(a + 2 z), z the
# standardised entry (2, c), with a set so that 40 % are missing on average.
mar_a <- uniroot(function(a) integrate(function(z) stats::plogis(a + 2 * z) *
                                         stats::dnorm(z), -Inf, Inf)$value - share,
                 c(-5, 5))$root

make_sample <- function(mechanism) {
  y <- rtavo(n, mu, Ss, Sc, sigma2)
  z <- (y[2, , ] - mu[2, ]) / sqrt(sigma2 * Ss[2, 2] * diag(Sc))
  p <- if (mechanism == "MCAR") matrix(share, f, n) else stats::plogis(mar_a + 2 * z)
  miss <- matrix(stats::runif(f * n) < p, f, n)
  y[1, , ][miss] <- NA
  y
}

# Completed samples as d x f x n arrays -> pooled intervals of both estimands.
analyse <- function(sets) {
  mean_q <- sapply(sets, function(y) mean(y[1, 1, ]))
  mean_u <- sapply(sets, function(y) stats::var(y[1, 1, ]) / n)
  sl <- sapply(sets, function(y) {
    cf <- summary(stats::lm(y[1, 1, ] ~ y[2, 1, ]))$coefficients
    cf[2L, 1:2]
  })
  rbind(mean = rubin(mean_q, mean_u, n - 1), slope = rubin(sl[1, ], sl[2, ]^2, n - 2))
}

one_rep <- function(r, mechanism) {
  set.seed(100000L * (mechanism == "MAR") + r)
  y <- make_sample(mechanism)
  out <- list()
  fit <- tryCatch(suppressWarnings(tavo(y)), error = function(e) NULL)
  for (method in c("bootstrap", "fixed")) {
    sets <- if (!is.null(fit)) tryCatch(suppressWarnings(
      tavo_impute(fit, m = m, method = method)), error = function(e) NULL)
    out[[method]] <- if (!is.null(sets)) analyse(sets)
  }
  out
}

# Amelia on the vectorised data, with a small ridge prior (empri = 5 % of n):
# without it, its bootstrap resamples of 25 rows in 12 variables give
# singular covariances and its native code aborts the process. It runs in a
# fork of its own per replication (mc.preschedule = FALSE), so that an abort
# costs one replication, counted as failed.
amelia_rep <- function(r, mechanism) {
  set.seed(100000L * (mechanism == "MAR") + r)
  y <- make_sample(mechanism)
  x <- t(matrix(y, d * f, n))
  colnames(x) <- paste0("v", seq_len(d * f))
  set.seed(7L * r)
  utils::capture.output(a <- tryCatch(suppressWarnings(
    Amelia::amelia(x, m = m, p2s = 0, empri = 0.05 * n)), error = function(e) NULL))
  if (!is.null(a) && a$code == 1) {
    analyse(lapply(a$imputations, function(z) array(t(z), c(d, f, n))))
  }
}

results <- list()
timing <- list()
for (mechanism in c("MCAR", "MAR")) {
  t0 <- proc.time()[["elapsed"]]
  res <- parallel::mclapply(seq_len(reps), one_rep, mechanism = mechanism,
                            mc.cores = cores, mc.preschedule = TRUE)
  if (have_amelia) {
    am <- parallel::mclapply(seq_len(reps), amelia_rep, mechanism = mechanism,
                             mc.cores = cores, mc.preschedule = FALSE)
    for (r in seq_len(reps)) {
      res[[r]][["Amelia"]] <- if (is.matrix(am[[r]])) am[[r]]
    }
  }
  timing[[mechanism]] <- proc.time()[["elapsed"]] - t0
  for (method in c("bootstrap", "fixed", if (have_amelia) "Amelia")) {
    for (est in names(truth)) {
      iv <- do.call(rbind, lapply(res, function(o) {
        v <- o[[method]]
        if (is.null(v)) c(est = NA, lo = NA, hi = NA) else v[est, ]
      }))
      ok <- stats::complete.cases(iv)
      cover <- iv[ok, "lo"] <= truth[[est]] & truth[[est]] <= iv[ok, "hi"]
      results[[length(results) + 1L]] <- data.frame(
        mechanism = mechanism, method = method, estimand = est,
        replications = sum(ok), failed = sum(!ok),
        coverage = mean(cover), mc_se = sqrt(mean(cover) * (1 - mean(cover)) / sum(ok)),
        bias = mean(iv[ok, "est"]) - truth[[est]],
        width = mean(iv[ok, "hi"] - iv[ok, "lo"]))
    }
  }
  cat(mechanism, "done in", round(timing[[mechanism]]), "s\n")
}
tab <- do.call(rbind, results)
print(tab, digits = 3)

fmt <- function(v, k) formatC(v, digits = k, format = "f")
lines <- c(
  "# Coverage of pooled 95 % intervals",
  "",
  sprintf("Run %s on %s (%s, %d cores used; R %s, tavo %s%s).",
          format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]],
          R.version$platform, cores, getRversion(), utils::packageVersion("tavo"),
          if (have_amelia) sprintf(", Amelia %s", utils::packageVersion("Amelia")) else ""),
  sprintf("Time: MCAR %.0f s, MAR %.0f s.", timing$MCAR, timing$MAR),
  "",
  sprintf("Settings: `bench/coverage.R`. Matrix-normal 3 x 4 observations, n = %d, mean", n),
  "`mu[1, 1] = 1`, row covariance with correlations 0.4-0.5, AR(1) column",
  "covariance (0.5), sigma2 = 1. 40 % of the entries of row 1 missing: MCAR, or MAR",
  "with P(missing) = plogis(a + 2 z), z the standardised entry of row 2 (always",
  "observed) in the same column. m = 20 imputations; Rubin's rules with the",
  "Barnard-Rubin degrees of freedom (complete-data df n - 1 for the mean, n - 2 for",
  "the slope). Estimands: the mean of entry (1, 1) (true 1) and the slope of entry",
  sprintf("(1, 1) on entry (2, 1) (true Ss[1, 2] / Ss[2, 2] = %.2f).", truth[["slope"]]),
  "Methods: `tavo_impute(method = \"bootstrap\")` (default), `method = \"fixed\"`,",
  "and `Amelia::amelia(x, m = 20, p2s = 0, empri = 0.05 * n)` on the n x 12 vectorised data",
  "(without the ridge prior its native code aborts on these small samples).",
  sprintf("%d replications per scenario; `mc_se` is the Monte Carlo standard error of the coverage.", reps),
  "",
  "| mechanism | method | estimand | coverage | mc_se | bias | mean width | failed |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %d |", tab$mechanism, tab$method,
          tab$estimand, fmt(tab$coverage, 3), fmt(tab$mc_se, 3), fmt(tab$bias, 3),
          fmt(tab$width, 3), tab$failed))
writeLines(lines, out_file)
cat("written to", out_file, "\n")
