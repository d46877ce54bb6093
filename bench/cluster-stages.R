# Where the time of a whole "ecm" fit on a 2-worker PSOCK cluster goes, at
# (8, 8, n) with 10 % missing entries, timed from the inside: the master's
# exchanges are traced (cluster_run) and so are the workers' E-steps, so
# that each fit splits into the master's passes before the first exchange,
# loading the blocks, the E-step exchanges (against the slower worker's
# E-step, the work the master cannot avoid waiting for, and against the
# mean of the two: the cost of the workers' imbalance), and gathering the
# completed data (the workers' files written and read into the result).
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/cluster-stages.R [--n=100000] [--fits=12]

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))

n <- as.numeric(bench_opt("n", 1e5))
fits <- as.numeric(bench_opt("fits", 12))
d <- 8L
f <- 8L
x <- bench_rows(n, d, f)
cl <- bench_cluster(2)

# Traced functions record (name, start, end) in `log` of the environment
# given; the workers' clocks are their own, so only their durations are used.
trace_in <- function(ns, names, store) {
  for (name in names) {
    fun <- get(name, envir = ns)
    traced <- local({
      fun <- fun
      name <- name
      function(...) {
        t0 <- proc.time()[["elapsed"]]
        on.exit(store$log[[length(store$log) + 1L]] <- list(name, t0, proc.time()[["elapsed"]]))
        fun(...)
      }
    })
    unlockBinding(name, ns)
    assign(name, traced, envir = ns)
    lockBinding(name, ns)
  }
}
as_frame <- function(log) {
  data.frame(name = vapply(log, `[[`, "", 1L), t0 = vapply(log, `[[`, 0, 2L),
             t1 = vapply(log, `[[`, 0, 3L))
}
invisible(parallel::clusterCall(cl, function(trace_in) {
  suppressPackageStartupMessages(library(tavo))
  .GlobalEnv$.stages <- new.env()
  .GlobalEnv$.stages$log <- list()
  trace_in(asNamespace("tavo"), "worker_ecm_estep", .GlobalEnv$.stages)
  NULL
}, trace_in))
# The master's exchanges, by the worker function each one runs.
master <- new.env()
run <- get("cluster_run", envir = asNamespace("tavo"))
traced_run <- function(fit, stage, op, ...) {
  t0 <- proc.time()[["elapsed"]]
  on.exit(master$log[[length(master$log) + 1L]] <- list(op, t0, proc.time()[["elapsed"]]))
  run(fit, stage, op, ...)
}
ns <- asNamespace("tavo")
unlockBinding("cluster_run", ns)
assign("cluster_run", traced_run, envir = ns)
lockBinding("cluster_run", ns)

rows <- NULL
for (r in seq_len(fits)) {
  master$log <- list()
  invisible(parallel::clusterCall(cl, function() .GlobalEnv$.stages$log <- list()))
  t0 <- proc.time()[["elapsed"]]
  invisible(tavo(x, d = d, f = f, cluster = cl, progress = FALSE))
  total <- proc.time()[["elapsed"]] - t0
  m <- as_frame(master$log)
  names(m)[[1L]] <- "op"
  w <- lapply(parallel::clusterCall(cl, function() .GlobalEnv$.stages$log), as_frame)
  e1 <- w[[1]]$t1 - w[[1]]$t0
  e2 <- w[[2]]$t1 - w[[2]]$t0
  es <- m$op == "worker_ecm_estep"
  at <- function(op) m[m$op == op, ]
  rows <- rbind(rows, data.frame(
    total = total, passes = m$t0[[1]] - t0, load = at("worker_load")$t1 - at("worker_load")$t0,
    exchanges = sum(m$t1[es] - m$t0[es]), slower = sum(pmax(e1, e2)),
    mean = sum((e1 + e2) / 2), gather = at("worker_free")$t0 - at("worker_completed")$t0))
}
parallel::stopCluster(cl)

cat(sprintf("tavo cluster stages: (d, f, n) = (%d, %d, %d), 10%% missing, %d fits, %d E-steps each\n",
            d, f, n, fits, sum(es)))
cat("seconds per fit (rows: fits):\n")
print(round(rows, 3))
med <- vapply(rows, stats::median, 0)
cat(sprintf(paste("medians: total %.2f; master's passes %.3f; loading %.3f; E-step exchanges %.2f",
                  "(slower worker's E-steps %.2f, mean worker's %.2f); gathering %.3f\n"),
            med[["total"]], med[["passes"]], med[["load"]], med[["exchanges"]], med[["slower"]],
            med[["mean"]], med[["gather"]]))
