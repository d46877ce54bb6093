# One fit on a 2-worker PSOCK cluster against the single-process fit.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/cluster.R [--n=200000] [--rounds=5] [--sweeps=5]
#
# 1 Speed of one EM iteration at (8, 8, n) with 10 % missing entries. The
#   single-process iteration is the driver's work on the whole sample held as
#   one block in this process (precisions, E-step, M-step sums, M-step end);
#   the cluster iteration is the same with the sample split over two
#   workers, including the exchange with them. Both are warm (the
#   conditional covariances of an earlier iteration are in place), they run
#   alternately, and the median of the per-round ratios is reported. On a
#   machine shared with other work the wall-clock ratio says little, so the
#   CPU times are reported too, with the speed-up they imply when each
#   process has a core of its own (single CPU time over the slower worker's
#   CPU time plus the master's and one empty round trip).
#   Whole fits (6 iterations, with the data sent to the workers and the
#   completed data gathered) are timed the same way for reference.
# 2 Bytes exchanged per iteration and worker, for two sample sizes: the
#   serialized request and reply, and the bytes the master's sockets to the
#   workers sent and received during the iteration (ss, Linux).
# 3 Peak memory of the master with loaders (the workers simulate their
#   blocks), each sample size in a fresh R process: R's heap (gc "max used")
#   and the process's peak resident size (VmHWM).

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
ns <- asNamespace("tavo")

n <- as.numeric(bench_opt("n", 2e5))
rounds <- as.numeric(bench_opt("rounds", 5))
sweeps <- as.integer(bench_opt("sweeps", 5))
d <- 8L
f <- 8L

call <- function(name, ...) .Call(paste0("_tavo_tavo_", name, "_cpp"), ..., PACKAGE = "tavo")

x <- bench_rows(n, d, f)
mu0 <- matrix(colMeans(x, na.rm = TRUE), d, f)
sigma0 <- mean((t(x) - as.vector(mu0))^2, na.rm = TRUE)
cl <- bench_cluster(2)

cat(sprintf("tavo cluster bench: (d, f, n) = (%d, %d, %d), 10%% missing, %d sweeps, %d rounds\n",
            d, f, n, sweeps, rounds))
cat(sprintf("machine: %d cores; %s\n", parallel::detectCores(), R.version.string))

# ---- 1 speed ----------------------------------------------------------------

block <- call("block_create", x, d, f)
invisible(call("block_start", block, mu0))
single_iteration <- function() {
  prec <- call("precisions", diag(f), diag(d))
  s <- call("block_step", block, mu0, prec$A, prec$B, 1 / sigma0, sweeps)
  call("mstep_finish", d, f, s$n, s$G, s$U, s$V, s$s, mu0, diag(f), diag(d), sigma0)
}
fit <- ns$new_cluster_fit(cl, x, d, f)
ns$load_blocks(fit)
invisible(ns$cluster_run(fit, "start", "worker_start", fit$id, mu0))
cluster_iteration <- function() {
  ns$cluster_iteration(fit, 1L, mu0, diag(f), diag(d), sigma0, sweeps)
}
a <- single_iteration()
b <- cluster_iteration()
stopifnot(isTRUE(all.equal(a, b, tolerance = 1e-10)))
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
worker_cpu <- function() unlist(parallel::clusterCall(cl, function() sum(proc.time()[c("user.self", "sys.self")])))
ratios <- times <- projected <- NULL
for (r in seq_len(rounds)) {
  c0 <- cpu()
  ts <- bench_elapsed(single_iteration())
  cs <- cpu() - c0
  w0 <- worker_cpu()
  c0 <- cpu()
  tc <- bench_elapsed(cluster_iteration())
  cm <- cpu() - c0
  cw <- worker_cpu() - w0
  trip <- bench_elapsed(parallel::clusterCall(cl, function() NULL))
  times <- rbind(times, c(ts, tc, cs, max(cw), cm, trip))
  ratios <- c(ratios, ts / tc)
  # What the split gives when each process has a core of its own: the
  # single process's CPU time over the slower worker's plus the master's
  # own work and one empty round trip.
  projected <- c(projected, cs / (max(cw) + cm + trip))
}
speedup <- stats::median(ratios)
med <- apply(times, 2, stats::median)
cat(sprintf("\n1 one iteration: single process %.3f s, 2-worker PSOCK %.3f s (medians); speed-up %.2fx (median of %d same-round ratios, min %.2f, max %.2f) -> %s (target >= 1.7)\n",
            med[[1]], med[[2]], speedup, rounds,
            min(ratios), max(ratios), if (speedup >= 1.7) "PASS" else "FAIL"))
cat(sprintf("  CPU time: single process %.3f s; slower worker %.3f s, master %.3f s, empty round trip %.4f s; speed-up on two free cores %.2fx (median)\n",
            med[[3]], med[[4]], med[[5]], med[[6]], stats::median(projected)))
cat(sprintf("  load average during the run: %s\n",
            paste(tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                           error = function(e) "?"), collapse = " ")))
ns$release_blocks(fit)
invisible(call("block_free", block))

fit_ratios <- NULL
for (r in seq_len(max(1, rounds %/% 2))) {
  ts <- bench_elapsed(.Call("_tavo_tavo_cpp", x, d, f, mu0, diag(f), diag(d), sigma0, sweeps, -1, 6L))
  tc <- bench_elapsed(ns$em_cluster(cl, x, d, f, mu0, diag(f), diag(d), sigma0, sweeps, -1, 6L))
  fit_ratios <- c(fit_ratios, ts / tc)
  cat(sprintf("  whole fit, 6 iterations: single %.2f s, cluster %.2f s (ratio %.2f)\n", ts, tc, ts / tc))
}

# ---- 2 bytes per iteration ----------------------------------------------------

# Bytes the master has sent to and received from the workers so far, summed
# over its connections to the cluster's port, as the kernel counts them.
socket_bytes <- function(cl) {
  port <- sub(".*:", "", summary(cl[[1]]$con)$description)
  out <- system2("ss", c("-tin", "state", "established", shQuote(sprintf("( sport = :%s )", port))),
                 stdout = TRUE)
  grab <- function(key) {
    v <- regmatches(out, regexpr(sprintf("%s:[0-9]+", key), out))
    sum(as.numeric(sub(".*:", "", v)))
  }
  c(sent = grab("bytes_sent"), received = grab("bytes_received"))
}
cat("\n2 bytes per iteration and worker (request sent / reply received):\n")
cat(sprintf("  %9s  %10s  %10s  %16s  %16s\n", "n", "request", "reply", "socket sent/2", "socket recv/2"))
bytes <- NULL
for (m in c(n / 10, n)) {
  fit <- ns$new_cluster_fit(cl, x[seq_len(m), , drop = FALSE], d, f)
  ns$load_blocks(fit)
  invisible(ns$cluster_run(fit, "start", "worker_start", fit$id, mu0))
  prec <- call("precisions", diag(f), diag(d))
  step_args <- list(fit$jobs[[1]], "worker_step", fit$id, mu0, prec$A, prec$B, 1 / sigma0, sweeps)
  # The messages as parallel's socket nodes send them.
  request <- length(serialize(list(type = "EXEC", data = list(fun = ns$remote_call(), args = step_args,
                                                                 return = TRUE, tag = NULL), tag = NULL), NULL))
  before <- socket_bytes(cl)
  reply_value <- ns$cluster_run(fit, "bench", "worker_step", fit$id, mu0, prec$A, prec$B,
                                1 / sigma0, sweeps)[[1]]
  after <- socket_bytes(cl)
  reply <- length(serialize(list(type = "VALUE", value = reply_value, success = TRUE,
                                 time = proc.time() - proc.time(), tag = NULL), NULL))
  io <- (after - before) / length(cl)
  bytes <- rbind(bytes, c(m, request, reply, io))
  cat(sprintf("  %9d  %10d  %10d  %16.0f  %16.0f\n", as.integer(m), request, reply, io[[1]], io[[2]]))
  ns$release_blocks(fit)
}
same_bytes <- all(apply(bytes[, -1, drop = FALSE], 2, function(v) length(unique(v)) == 1))
cat(sprintf("  bytes per iteration independent of n: %s\n", if (same_bytes) "PASS" else "FAIL"))
parallel::stopCluster(cl)
rm(x)

# ---- 3 master memory with loaders ------------------------------------------------

child <- tempfile(fileext = ".R")
writeLines(c(
  'suppressPackageStartupMessages(library(tavo))',
  'n <- as.numeric(commandArgs(trailingOnly = TRUE)[[1]])',
  'd <- 8; f <- 8',
  'cl <- parallel::makePSOCKcluster(2)',
  'parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())',
  'R <- chol(2 * kronecker(0.4^abs(outer(1:8, 1:8, "-")), 0.6^abs(outer(1:8, 1:8, "-"))))',
  'ends <- round(seq(0, n, length.out = 9))',
  'loaders <- lapply(1:8, function(b) { m <- ends[b + 1] - ends[b]; R <- R; function() {',
  '  set.seed(b); x <- matrix(rnorm(m * 64), m) %*% R; x[runif(length(x)) < 0.1] <- NA; x } })',
  'invisible(gc(reset = TRUE))',
  'fit <- suppressWarnings(tavo(loaders, d = d, f = f, max_iter = 2, cluster = cl))',
  'heap <- sum(gc()[, 6])',
  'hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024',
  'wk <- unlist(parallel::clusterCall(cl, function() as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024))',
  'cat(sprintf("%.0f %.1f %.1f %.1f\\n", n, heap, hwm, max(wk)))',
  'tavo_blocks_free(fit$blocks)',
  'parallel::stopCluster(cl)'), child)
cat("\n3 master peak memory with loaders (8 blocks on 2 workers, 2 iterations):\n")
cat(sprintf("  %9s  %14s  %14s  %16s\n", "n", "R heap (MB)", "VmHWM (MB)", "worker VmHWM (MB)"))
mem <- NULL
for (m in c(n / 4, n, 4 * n)) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(child, format(m, scientific = FALSE)),
                 stdout = TRUE)
  v <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
  mem <- rbind(mem, v)
  cat(sprintf("  %9d  %14.1f  %14.1f  %16.1f\n", as.integer(v[[1]]), v[[2]], v[[3]], v[[4]]))
}
growth <- max(mem[, 3]) - min(mem[, 3])
cat(sprintf("  master VmHWM spread over a 16-fold range of n: %.1f MB (sample at largest n: %.0f MB) -> %s\n",
            growth, 4 * n * d * f * 8 / 2^20,
            if (growth < 0.05 * 4 * n * d * f * 8 / 2^20) "PASS" else "FAIL"))
