# Whole "ecm" fits on a 2-worker PSOCK cluster against the single-process
# fit, at (8, 8, n) with 10 % missing entries.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/cluster-ecm.R [--n=100000] [--rounds=5]
#
# The two fits run alternately in this process, from the same starting
# values to the same tolerance; their estimates are checked to agree before
# anything is timed. Reported: the median of the per-round ratios of the
# elapsed times (one process / cluster); before each round, what the
# machine allows at that moment (one E-step of all rows in this process
# against the two halves on the two workers at once); and for the cluster
# the time spent sending the sample and gathering the completed data (the
# fit's stages as timed inside one cluster fit, by tracing the package's
# functions), and a cluster fit of the same sample given as a d x f x n
# array. bench/cluster-stages.R splits a cluster fit's time further.

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))

n <- as.numeric(bench_opt("n", 1e5))
rounds <- as.numeric(bench_opt("rounds", 5))
d <- 8L
f <- 8L
x <- bench_rows(n, d, f)
cl <- bench_cluster(2)
fit_one <- function() tavo(x, d = d, f = f, progress = FALSE)
fit_cluster <- function() tavo(x, d = d, f = f, cluster = cl, progress = FALSE)

cat(sprintf("tavo ecm cluster bench: (d, f, n) = (%d, %d, %d), 10%% missing, %d rounds\n",
            d, f, n, rounds))
cat(sprintf("machine: %d cores; %s\n", parallel::detectCores(), R.version.string))

a <- fit_one()
b <- fit_cluster()
worst <- max(mapply(function(u, v) max(abs(u - v)) / max(abs(u)), coef(a), coef(b)))
cat(sprintf("estimates agree to %.1e (relative); iterations %d and %d, E-steps %g and %g\n",
            worst, a$iter, b$iter, a$trace$evaluations[a$iter], b$trace$evaluations[b$iter]))
stopifnot(worst < 1e-8, isTRUE(all.equal(a$completed, b$completed, tolerance = 1e-8)))

# The stages of one cluster fit: loading (the sample sent), the iterations,
# gathering the completed data.
stages <- new.env()
ns <- asNamespace("tavo")
timed <- function(name) {
  fun <- get(name, envir = ns)
  function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(stages[[name]] <- (if (is.null(stages[[name]])) 0 else stages[[name]]) +
              proc.time()[["elapsed"]] - t0)
    fun(...)
  }
}

# What the machine allows: one exact E-step of all rows in this process
# against the E-steps of the two halves run by the two workers at the same
# time. Their ratio bounds what the cluster can gain on the E-steps, which
# are most of a fit; it is measured in every round, just before the fits,
# since this machine's two virtual cores do not deliver a steady speed.
s <- a$scale
xs <- x / rep(rep(s, f), each = n)
centre <- colMeans(xs, na.rm = TRUE)
start_block <- function(rows, centre) {
  b <- tavo:::tavo_block_create_cpp(rows, 8L, 8L)
  tavo:::tavo_block_ecm_start_cpp(b, matrix(centre, 8L), centre, 5L, 256L, 1024L)
  assign(".bench_block", b, envir = globalenv())
  NULL
}
# Returns nothing: a reply of the statistics' size through the socket would
# add TCP's small-packet delay (about 40 ms) to what is timed.
estep <- function(centre) {
  invisible(tavo:::tavo_block_ecm_estep_cpp(get(".bench_block", envir = globalenv()),
                                            matrix(centre, 8L), diag(8), diag(8), 1))
  NULL
}
half <- rep(1:2, each = ceiling(n / 2))[seq_len(n)]
invisible(parallel::clusterApply(cl, list(xs[half == 1, ], xs[half == 2, ]), start_block,
                                 centre = centre))
invisible(start_block(xs, centre))
rm(xs)
machine_bound <- function() {
  whole <- min(replicate(2, bench_elapsed(estep(centre))))
  both <- min(replicate(2, bench_elapsed(parallel::clusterCall(cl, estep, centre))))
  whole / both
}

one <- cluster <- bound <- numeric(rounds)
for (r in seq_len(rounds)) {
  bound[[r]] <- machine_bound()
  one[[r]] <- bench_elapsed(fit_one())
  cluster[[r]] <- bench_elapsed(fit_cluster())
}
ratio <- one / cluster
cat(sprintf("one process: median %.2f s; cluster: median %.2f s\n", median(one), median(cluster)))
cat(sprintf("speed-up (one process / cluster): median %.2fx (rounds: %s)\n", median(ratio),
            paste(sprintf("%.2f", ratio), collapse = ", ")))
cat(sprintf(paste("machine's bound on the E-steps (one E-step of all rows / the halves on the",
                  "two workers at once), measured before each round: median %.2fx (rounds: %s)\n"),
            median(bound), paste(sprintf("%.2f", bound), collapse = ", ")))

for (name in c("load_blocks", "collect_blocks")) {
  orig <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, timed(name), envir = ns)
  invisible(fit_cluster())
  assign(name, orig, envir = ns)
  lockBinding(name, ns)
}
cat(sprintf("cluster stages: sending the sample %.2f s, gathering the completed data %.2f s\n",
            stages$load_blocks, stages$collect_blocks))

# The same sample as a d x f x n array travels observation by observation
# and comes back as an array: the same estimates, in about the same time.
y <- array(t(x), c(d, f, n))
stopifnot(identical(coef(tavo(y, cluster = cl, progress = FALSE)), coef(b)))
as_array <- as_rows <- numeric(rounds)
for (r in seq_len(rounds)) {
  as_array[[r]] <- bench_elapsed(tavo(y, cluster = cl, progress = FALSE))
  as_rows[[r]] <- bench_elapsed(fit_cluster())
}
cat(sprintf("the sample as a d x f x n array on the cluster: median %.2f s (as rows %.2f s)\n",
            median(as_array), median(as_rows)))

parallel::stopCluster(cl)
