# Whole default fits on two PSOCK workers that do not use the master's
# exchange directory (options(tavo.cluster_files = FALSE), as for workers on
# other hosts): the sample sent and the completed data gathered through the
# cluster's connections, against the single-process fit, at (8, 8, n) with
# 10 % missing entries; and the same against a baseline install of tavo.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/cluster-socket.R [--n=100000] [--rounds=5] [--baseline=/tmp/tavo-main]
#
# Every round runs, in this process, the fit in one process and on two
# clusters of two workers (made with useXDR = FALSE, and with parallel's
# default XDR serialisation), then the same three fits in a second R
# process that loads the baseline install (`--baseline`, a library; none
# when empty). Each process's ratios (one process / cluster) are taken
# within the round; reported are their medians. The estimates of all
# fits are checked to agree to 1e-8 (and the completed data) before
# anything is timed. Last, the bytes one fit sends and receives on the
# sockets (the kernel's counters), against the formula README gives.

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))

n <- as.numeric(bench_opt("n", 1e5))
rounds <- as.numeric(bench_opt("rounds", 5))
baseline <- bench_opt("baseline", "/tmp/tavo-main")
d <- 8L
f <- 8L
load_start <- bench_load()

# What each process runs: its clusters, made once, and a round of the three
# fits (timed) or the fits' results (checked).
setup <- function(n, d, f, bench_file) {
  source(bench_file)
  options(tavo.cluster_files = FALSE)
  x <<- bench_rows(n, d, f)
  clusters <<- list(native = bench_cluster_xdr(2, FALSE), xdr = bench_cluster_xdr(2, TRUE))
  invisible(NULL)
}
fits <- function() {
  list(one = tavo::tavo(x, d = 8, f = 8, progress = FALSE),
       native = tavo::tavo(x, d = 8, f = 8, cluster = clusters$native, progress = FALSE),
       xdr = tavo::tavo(x, d = 8, f = 8, cluster = clusters$xdr, progress = FALSE))
}
round_times <- function() {
  t <- function(cl) bench_elapsed(tavo::tavo(x, d = 8, f = 8, cluster = cl, progress = FALSE))
  one <- bench_elapsed(tavo::tavo(x, d = 8, f = 8, progress = FALSE))
  c(one = one, native = t(clusters$native), xdr = t(clusters$xdr))
}

# The bench's own file, which the baseline process sources for common.R's
# helpers and bench_cluster_xdr().
bench_file <- file.path(bench_dir, "common.R")
bench_cluster_xdr <- function(k, xdr) {
  cl <- parallel::makePSOCKcluster(k, useXDR = xdr)
  invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))
  cl
}

setup(n, d, f, bench_file)
other <- NULL
if (nzchar(baseline)) {
  other <- callr::r_session$new(callr::r_session_options(libpath = c(baseline, .libPaths())))
  invisible(other$run(function(fns, n, d, f, bench_file) {
    for (nm in names(fns)) assign(nm, fns[[nm]], envir = globalenv())
    environment(setup) <- globalenv()
    setup(n, d, f, bench_file)
  }, list(list(setup = setup, fits = fits, round_times = round_times,
               bench_cluster_xdr = bench_cluster_xdr), n, d, f, bench_file)))
}
run_there <- function(fun) other$run(function(fun) { environment(fun) <- globalenv(); fun() },
                                     list(fun))

cat(sprintf("tavo socket cluster bench: (d, f, n) = (%d, %d, %.0f), 10%% missing, %d rounds\n",
            d, f, n, rounds))
cat(sprintf("machine: %s\n", bench_machine()))
cat(sprintf("this tavo: %s; baseline: %s\n", find.package("tavo"),
            if (is.null(other)) "none" else baseline))

# The same estimates everywhere, and the same completed data.
mine <- fits()
theirs <- if (!is.null(other)) run_there(fits)
relative <- function(a, b) max(mapply(function(u, v) max(abs(u - v)) / max(abs(u)), coef(a), coef(b)))
all_fits <- c(mine, if (!is.null(theirs)) setNames(theirs, paste0("baseline ", names(theirs))))
worst <- max(vapply(all_fits, relative, 0, a = mine$one))
cat(sprintf("estimates of %d fits agree to %.1e (relative)\n", length(all_fits), worst))
stopifnot(worst < 1e-8,
          all(vapply(all_fits, function(g) isTRUE(all.equal(g$completed, mine$one$completed,
                                                            tolerance = 1e-8)), TRUE)))
rm(mine, theirs, all_fits)

times <- list()
for (r in seq_len(rounds)) {
  times$this <- rbind(times$this, round_times())
  if (!is.null(other)) times$baseline <- rbind(times$baseline, run_there(round_times))
}
for (who in names(times)) {
  tm <- times[[who]]
  for (cl in c("native", "xdr")) {
    ratio <- tm[, "one"] / tm[, cl]
    cat(sprintf("%-8s %-6s one process %.2f s, cluster %.2f s: %.2fx (rounds: %s)\n", who,
                if (cl == "native") "noXDR" else "XDR", median(tm[, "one"]), median(tm[, cl]),
                median(ratio), paste(sprintf("%.2f", ratio), collapse = ", ")))
  }
}
if (!is.null(other)) {
  for (cl in c("native", "xdr")) {
    ratio <- times$baseline[, cl] / times$this[, cl]
    cat(sprintf("cluster %-6s baseline / this: %.2fx (rounds: %s)\n",
                if (cl == "native") "noXDR" else "XDR", median(ratio),
                paste(sprintf("%.2f", ratio), collapse = ", ")))
  }
}

# Bytes on the master's sockets to the cluster, as the kernel counts them.
socket_bytes <- function(cl) {
  port <- sub(".*:", "", summary(cl[[1]]$con)$description)
  out <- system2("ss", c("-tin", "state", "established", shQuote(sprintf("( sport = :%s )", port))),
                 stdout = TRUE)
  count <- function(key) sum(as.numeric(sub(".*:", "", regmatches(out, regexpr(paste0(key, ":[0-9]+"), out)))))
  c(sent = count("bytes_sent"), received = count("bytes_received"))
}
before <- socket_bytes(clusters$native)
fit <- tavo(x, d = d, f = f, cluster = clusters$native, progress = FALSE)
used <- socket_bytes(clusters$native) - before
steps <- fit$trace$evaluations[fit$iter]
df <- d * f
# README's formula: the sample out, the missing entries' values back, and
# per E-step the parameters out and the statistics back, per worker.
formula <- c(sent = 8 * n * df + steps * 2 * (8 * (df + d^2 + f^2) + 2500),
             received = 8 * fit$n_missing + steps * 2 * (8 * (df^2 + df) + 1000))
cat(sprintf(paste("bytes of one fit (%d E-steps, %.0f missing entries): sent %.0f (formula %.0f),",
                  "received %.0f (formula %.0f)\n"), as.integer(steps), fit$n_missing,
            used[["sent"]], formula[["sent"]], used[["received"]], formula[["received"]]))
cat(sprintf("load average at the start %s, at the end %s\n", load_start, bench_load()))

for (cl in clusters) parallel::stopCluster(cl)
if (!is.null(other)) {
  run_there(function() for (cl in clusters) parallel::stopCluster(cl))
  other$close()
}
