# Whole fits on two workers started as on hosts of their own (through
# inst/remote/netns-rsh: network, process and mount namespaces of their own,
# a veth pair to the master, the master's temporary directory hidden), so
# that every row travels through the sockets, against one process, at
# (8, 8, n) with 10 % missing entries. Needs root, unshare and iproute2.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/remote.R [--n=100000] [--rounds=5]
#
# 1 The default fit of a sample held by the master, the completed data
#   gathered (tavo(x, cluster = cl)), on
#   - two remote workers as parallel makes them by default (XDR);
#   - two remote workers made with useXDR = FALSE and the "no-delay"
#     socket option on both sides (the best the socket path offers);
#   - two workers beside the master, for reference (rows as files in the
#     master's temporary directory);
#   each against the fit in one process.
# 2 Loader fits: each remote worker reads its block from a file it wrote
#   itself (written before the rounds, untimed) and writes its completed
#   block to a file of its own (tavo(loaders, ...), tavo_blocks_write(),
#   tavo_blocks_free()), against one process that reads the same two block
#   files, fits and writes the two completed blocks. Files are R's
#   serialisation, uncompressed, on the same file system for both sides.
#
# The fits run alternately in this process; their estimates (and completed
# data) are checked to agree to 1e-8 before anything is timed. Reported:
# the median of the per-round ratios (one process / cluster), the rounds,
# and, for one fit on each remote cluster, the seconds spent sending the
# sample and gathering the completed data, beside the time the link takes
# to carry as many bytes.

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))

load_start <- bench_load()
n <- as.numeric(bench_opt("n", 1e5))
rounds <- as.numeric(bench_opt("rounds", 5))
d <- f <- 8L

rsh <- system.file("remote", "netns-rsh", package = "tavo")
if (!nzchar(rsh)) rsh <- normalizePath(file.path(bench_dir, "..", "inst", "remote", "netns-rsh"))
check <- suppressWarnings(system2(rsh, "--check", stdout = TRUE, stderr = TRUE))
if (!is.null(attr(check, "status"))) stop(paste(check, collapse = "\n"))

# Two workers through netns-rsh; `...` goes to makePSOCKcluster(). The
# workers find tavo through R_LIBS, as remote shells would be told.
master <- "10.191.0.1"
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"), TAVO_NETNS_MASTER = master)
remote_cluster <- function(...) {
  cl <- parallel::makePSOCKcluster(c("hostA", "hostB"), rshcmd = rsh, master = master, ...)
  invisible(parallel::clusterEvalQ(cl, loadNamespace("tavo")))
  cl
}
xdr <- remote_cluster()
old <- options(socketOptions = "no-delay")
native <- remote_cluster(useXDR = FALSE, rscript_args = c(
  "-e", shQuote("options(socketOptions = 'no-delay')")))
options(old)
beside <- bench_cluster(2)
invisible(parallel::clusterEvalQ(beside, loadNamespace("tavo")))
clusters <- list(`remote (XDR)` = xdr, `remote (native, no-delay)` = native,
                 `beside the master (files)` = beside)

x <- bench_rows(n, d, f)
cat(sprintf("tavo remote bench: (d, f, n) = (%d, %d, %d), 10%% missing, %d rounds\n",
            d, f, n, rounds))
cat(sprintf("machine: %s; load average %s\n", bench_machine(), load_start))

fit_one <- function() tavo(x, d = d, f = f, progress = FALSE)
fit_on <- function(cl) tavo(x, d = d, f = f, cluster = cl, progress = FALSE)
relative <- function(a, b) max(mapply(function(u, v) max(abs(u - v)) / max(abs(u)), a, b))

# ---- 1 the fit of a sample held by the master ----------------------------------
a <- fit_one()
for (name in names(clusters)) {
  b <- fit_on(clusters[[name]])
  worst <- relative(coef(a), coef(b))
  cat(sprintf("%s: estimates agree to %.1e (relative), completed data to %.1e\n", name, worst,
              max(abs(a$completed - b$completed)) / max(abs(a$completed))))
  stopifnot(worst < 1e-8, isTRUE(all.equal(a$completed, b$completed, tolerance = 1e-8)))
}
rm(a, b)

# Seconds spent in the package's function `name` while `expr` is evaluated.
seconds_in <- function(name, expr) {
  ns <- asNamespace("tavo")
  fun <- get(name, envir = ns)
  spent <- 0
  unlockBinding(name, ns)
  assign(name, function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(spent <<- spent + proc.time()[["elapsed"]] - t0)
    fun(...)
  }, envir = ns)
  on.exit({
    assign(name, fun, envir = ns)
    lockBinding(name, ns)
  })
  force(expr)
  spent
}

one <- numeric(rounds)
on <- matrix(0, rounds, length(clusters), dimnames = list(NULL, names(clusters)))
for (r in seq_len(rounds)) {
  one[[r]] <- bench_elapsed(fit_one())
  for (name in names(clusters)) on[r, name] <- bench_elapsed(fit_on(clusters[[name]]))
}
cat(sprintf("\n1 whole default fit, sample sent and completed data gathered: one process median %.2f s\n",
            median(one)))
for (name in names(clusters)) {
  ratio <- one / on[, name]
  cat(sprintf("  %-27s median %.2f s, speed-up %.2fx (rounds: %s)\n", name, median(on[, name]),
              median(ratio), paste(sprintf("%.2f", ratio), collapse = ", ")))
}
# The link itself: the sample's size in bytes as one raw vector, which
# serialises as a copy, sent to one remote worker.
bytes <- as.raw(seq_len(8 * length(x)) %% 256L)
link <- min(replicate(3, bench_elapsed(parallel::clusterCall(native[1], length, bytes))))
cat(sprintf("  the link: %.0f MB as raw bytes to one remote worker in %.2f s (%.0f MB/s)\n",
            length(bytes) / 1e6, link, length(bytes) / 1e6 / link))
rm(bytes)
for (name in names(clusters)[1:2]) {
  cl <- clusters[[name]]
  sending <- 0
  gathering <- seconds_in("collect_blocks", sending <- seconds_in("load_blocks", fit_on(cl)))
  cat(sprintf("  %s, one fit: sending the sample %.2f s, gathering the completed data %.2f s\n",
              name, sending, gathering))
}

# ---- 2 loaders on the workers' own files -----------------------------------------
# The blocks' files: written by the worker that loads them (or by this
# process, for its own fits), in a folder of /tmp that both can reach, so
# that both sides read and write the same kind of storage.
root <- tempfile("tavo-remote-bench-", tmpdir = dirname(tempdir()))
dir.create(root)
worker_dir <- file.path(root, c("hostA", "hostB"))
master_dir <- file.path(root, "master")
invisible(lapply(c(worker_dir, master_dir), dir.create))
half <- rep(1:2, each = ceiling(n / 2))[seq_len(n)]
invisible(parallel::clusterApply(native, lapply(1:2, function(b) list(x[half == b, ], worker_dir[[b]])),
                                 function(job) {
                                   saveRDS(job[[1]], file.path(job[[2]], "block.rds"), compress = FALSE)
                                   NULL
                                 }))
for (b in 1:2) saveRDS(x[half == b, ], file.path(master_dir, sprintf("block-%d.rds", b)), compress = FALSE)
rm(x)
invisible(gc())

# Loader b reads worker b's file; the writer saves a completed block beside it.
loaders <- lapply(worker_dir, function(dir) {
  force(dir)
  function() readRDS(file.path(dir, "block.rds"))
})
write_completed <- function(rows, block) {
  saveRDS(rows, file.path(dirs[[block]], "completed.rds"), compress = FALSE)
}
environment(write_completed) <- list2env(list(dirs = worker_dir), parent = globalenv())
fit_loaders <- function(cl) {
  fit <- tavo(loaders, d = d, f = f, cluster = cl, progress = FALSE)
  tavo_blocks_write(fit$blocks, write_completed)
  tavo_blocks_free(fit$blocks)
  fit
}
fit_files <- function() {
  files <- file.path(master_dir, sprintf("block-%d.rds", 1:2))
  blocks <- lapply(files, readRDS)
  sizes <- vapply(blocks, nrow, 1L)
  fit <- tavo(do.call(rbind, blocks), d = d, f = f, progress = FALSE)
  rm(blocks)
  ends <- cumsum(sizes)
  for (b in 1:2) {
    saveRDS(fit$completed[seq_len(sizes[[b]]) + ends[[b]] - sizes[[b]], , drop = FALSE],
            file.path(master_dir, sprintf("completed-%d.rds", b)), compress = FALSE)
  }
  fit
}

a <- fit_files()
for (name in names(clusters)[1:2]) {
  b <- fit_loaders(clusters[[name]])
  worst <- relative(coef(a), coef(b))
  completed <- lapply(1:2, function(k) list(
    readRDS(file.path(master_dir, sprintf("completed-%d.rds", k))),
    readRDS(file.path(worker_dir[[k]], "completed.rds"))))
  agree <- all(vapply(completed, function(p) isTRUE(all.equal(p[[1]], p[[2]], tolerance = 1e-8)), TRUE))
  cat(sprintf("%s loaders: estimates agree to %.1e (relative); completed blocks agree: %s\n",
              name, worst, agree))
  stopifnot(worst < 1e-8, agree)
}
rm(a, b, completed)

files_one <- numeric(rounds)
files_on <- matrix(0, rounds, 2, dimnames = list(NULL, names(clusters)[1:2]))
for (r in seq_len(rounds)) {
  files_one[[r]] <- bench_elapsed(fit_files())
  for (name in colnames(files_on)) files_on[r, name] <- bench_elapsed(fit_loaders(clusters[[name]]))
}
cat(sprintf(paste("\n2 loader fits, each worker reading its block from its own file and writing the",
                  "completed block there: one process reading, fitting and writing the same files",
                  "median %.2f s\n"), median(files_one)))
for (name in colnames(files_on)) {
  ratio <- files_one / files_on[, name]
  cat(sprintf("  %-27s median %.2f s, speed-up %.2fx (rounds: %s)\n", name, median(files_on[, name]),
              median(ratio), paste(sprintf("%.2f", ratio), collapse = ", ")))
}
cat(sprintf("\nload average at the end %s\n", bench_load()))

for (cl in clusters) parallel::stopCluster(cl)
unlink(root, recursive = TRUE)
