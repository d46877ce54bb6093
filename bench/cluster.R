# One fit on a 2-worker PSOCK cluster against the single-process fit.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/cluster.R [--n=200000] [--rounds=5] [--sweeps=5]
#
# 1 Speed of one EM iteration at (8, 8, n) with 10 % missing entries. Both
#   iterations are one pass of the native loop both algorithms run on a
#   cluster (tavo_fit_cluster_cpp with "em", max_iter = 1, tol < 0): it forms
#   the precisions, hands them to its E-step and ends the M-step itself. The
#   single-process iteration's E-step is the Gauss-Seidel step of the whole
#   sample held as one block in this process; the cluster iteration's is
#   the fit's own exchange with the two workers holding the halves
#   (blocks_estep()). Both are warm (the conditional covariances of an
#   earlier iteration are in place), they run alternately, and the median
#   of the per-round ratios is reported. On a machine shared with other work
#   the wall-clock ratio says little, so the CPU times are reported too,
#   with the speed-up they imply when each process has a core of its own
#   (single CPU time over the slower worker's CPU time plus the master's and
#   one empty round trip). The master's own work is its CPU time during the
#   cluster iteration: the precisions and the end of the M-step are not
#   calls of their own but part of the native loop, so it is that loop's
#   work outside the E-step plus the exchange's.
#   Whole fits (6 iterations, with the data sent to the workers and the
#   completed data gathered) are timed the same way for reference.
# 2 Bytes exchanged per iteration and worker, for two sample sizes: the
#   serialized request and reply as the master's exchange sends them (an
#   EXEC message of the fit's remote call with its tag, job and arguments;
#   a VALUE message of the tagged answer), and the bytes the master's
#   sockets to the workers sent and received during the iteration (ss,
#   Linux). A worker that reads the master's exchange directory gets a
#   message longer than 2 KB as a file, its name alone on the socket. The
#   check that none of these grows with n allows the socket counts the few
#   bytes by which the names of those files and the fit ids differ.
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

x <- bench_rows(n, d, f)
mu0 <- matrix(colMeans(x, na.rm = TRUE), d, f)
sigma0 <- mean((t(x) - as.vector(mu0))^2, na.rm = TRUE)
cl <- bench_cluster(2)

cat(sprintf("tavo cluster bench: (d, f, n) = (%d, %d, %d), 10%% missing, %d sweeps, %d rounds\n",
            d, f, n, sweeps, rounds))
cat(sprintf("machine: %d cores; %s\n", parallel::detectCores(), R.version.string))

# ---- 1 speed ----------------------------------------------------------------

# One pass of the cluster's native "em" loop from (mu0, I, I, sigma0) with
# the E-step `estep` (see blocks_estep()); its estimates.
native_iteration <- function(estep) {
  ns$tavo_fit_cluster_cpp(estep, d, f, numeric(), mu0, diag(f), diag(d), sigma0, -1, 1L, 0,
                          NULL, c(0L, 0L), 0, numeric(), numeric(), 1L, "em")$em
}
block <- ns$tavo_block_create_cpp(x, d, f)
invisible(ns$tavo_block_start_cpp(block, mu0))
# The precisions the loop hands its E-step, kept for the bytes of part 2.
handed <- new.env()
single_estep <- function(iteration, mu, Ss, Sc, sigma2, A = NULL, B = NULL, tau = NULL,
                         loglik = FALSE) {
  handed$A <- A
  handed$B <- B
  ns$tavo_block_step_cpp(block, mu, A, B, tau, sweeps)
}
single_iteration <- function() native_iteration(single_estep)
fit <- ns$fit_exchange(cl, x, d, f)
ns$load_blocks(fit)
invisible(ns$cluster_run(fit, "start", "worker_start", fit$id, mu0))
cluster_estep <- ns$blocks_estep(fit, "em", sweeps)
cluster_iteration <- function() native_iteration(cluster_estep)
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
invisible(ns$tavo_block_free_cpp(block))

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
  fit <- ns$fit_exchange(cl, x[seq_len(m), , drop = FALSE], d, f)
  ns$load_blocks(fit)
  invisible(ns$cluster_run(fit, "start", "worker_start", fit$id, mu0))
  step_args <- list(fit$id, mu0, handed$A, handed$B, 1 / sigma0, sweeps)
  # The messages as the exchange (cluster_run()) and parallel's socket
  # nodes send them: the tag (fit id, request number) first, then the job.
  tag <- list(fit = fit$id, request = 1)
  job <- fit$jobs[[1]]
  if (isTRUE(fit$shared[[1]])) job$dir <- fit$dir
  request <- length(serialize(list(type = "EXEC", data = list(
    fun = ns$remote_call(), args = c(list(tag, job, "worker_step"), step_args),
    return = TRUE, tag = NULL), tag = NULL), NULL))
  before <- socket_bytes(cl)
  reply_value <- do.call(ns$cluster_run, c(list(fit, "bench", "worker_step"), step_args))[[1]]
  after <- socket_bytes(cl)
  reply <- length(serialize(list(type = "VALUE", value = list(tag = tag, value = reply_value),
                                 success = TRUE, time = proc.time() - proc.time(), tag = NULL),
                            NULL))
  io <- (after - before) / length(cl)
  bytes <- rbind(bytes, c(m, request, reply, io))
  cat(sprintf("  %9d  %10d  %10d  %16.0f  %16.0f\n", as.integer(m), request, reply, io[[1]], io[[2]]))
  ns$release_blocks(fit)
}
# The messages' sizes are the same at every n; on the sockets, the names of
# the exchange files and the fit ids may differ by a few characters.
same_bytes <- all(apply(bytes[, 2:3, drop = FALSE], 2, function(v) length(unique(v)) == 1)) &&
  all(apply(bytes[, 4:5, drop = FALSE], 2, function(v) diff(range(v)) <= 32))
cat(sprintf("  worker 1 reads the master's exchange directory (messages over %d bytes go as files): %s\n",
            ns$spill_bytes, if (isTRUE(fit$shared[[1]])) "yes" else "no"))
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
