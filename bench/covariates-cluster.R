# Cost of covariates in the mean on a cluster: tavo() on 2 local PSOCK
# workers with a design of k = 4 columns (intercept, a factor of three
# levels, a continuous covariate) against the intercept-only fit of the same
# sample on the same workers, for "ecm" and "em", as seconds per iteration.
#
# Sample: bench_rows(n, d, f) (AR(1) rows and columns, 10 % missing at
# random) plus the means X B. Both fits run max_iter = `iters` iterations
# with tol = 0; rounds alternate them and the ratio is the median of the
# per-round ratios. Before timing, each covariate fit on the cluster is
# checked against the single-process fit of the same sample (estimates and
# completed data to 1e-8, after 3 iterations).
#
# Usage (from the package root, tavo installed in R_LIBS):
#   R_LIBS=/tmp/lib Rscript bench/covariates-cluster.R [--n=4e4] [--d=4] [--f=4]
#     [--rounds=3] [--iters=5]

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
n <- as.numeric(bench_opt("n", "4e4"))
d <- as.integer(bench_opt("d", "4"))
f <- as.integer(bench_opt("f", "4"))
rounds <- as.integer(bench_opt("rounds", "3"))
iters <- as.integer(bench_opt("iters", "5"))

x <- bench_rows(n, d, f)
set.seed(2)
cov <- data.frame(group = factor(sample(c("a", "b", "c"), n, replace = TRUE)), z = stats::rnorm(n))
X <- stats::model.matrix(~ group + z, cov)
x <- x + X %*% matrix(stats::rnorm(ncol(X) * d * f), ncol(X))

cl <- parallel::makePSOCKcluster(2)
parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
on.exit(parallel::stopCluster(cl))
fit <- function(mean, algorithm, cluster, max_iter = iters) {
  suppressWarnings(tavo::tavo(x, d = d, f = f, mean = mean, covariates = cov, tol = 0,
                              max_iter = max_iter, algorithm = algorithm, cluster = cluster,
                              progress = FALSE))
}
for (algorithm in c("ecm", "em")) {
  a <- fit(~ group + z, algorithm, cl, 3L)
  b <- fit(~ group + z, algorithm, NULL, 3L)
  stopifnot(isTRUE(all.equal(coef(a), coef(b), tolerance = 1e-8)),
            isTRUE(all.equal(a$completed, b$completed, tolerance = 1e-8)))
}
rows <- list()
for (algorithm in c("ecm", "em")) {
  ratio <- numeric(rounds)
  per <- matrix(0, rounds, 2)
  for (r in seq_len(rounds)) {
    t1 <- system.time(one <- fit(~ 1, algorithm, cl))[["elapsed"]]
    t4 <- system.time(four <- fit(~ group + z, algorithm, cl))[["elapsed"]]
    per[r, ] <- c(t1 / one$iter, t4 / four$iter)
    ratio[r] <- per[r, 2] / per[r, 1]
  }
  rows[[algorithm]] <- data.frame(algorithm = algorithm, n = n, d = d, f = f,
                                  s_per_iter_k1 = stats::median(per[, 1]),
                                  s_per_iter_k4 = stats::median(per[, 2]),
                                  ratio = stats::median(ratio))
}
print(do.call(rbind, rows), row.names = FALSE)
cat("load:", readLines("/proc/loadavg"), "\n")
