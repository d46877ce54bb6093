# Speed of tavo against the floor of its arithmetic, measured in one run.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/run.R [targets] [--rounds=N] [--write]
# targets: any of 1 2 3 4 5 (default: all). --write also rewrites
# bench/results.md with the table printed at the end.
#
# Method. The machine is shared and noisy, so every figure compared is taken
# in one bench::mark call in which the candidates run round-robin
# (interleaved) over several rounds; each round gives one ratio and we report
# the median of the per-round ratios. Per-iteration cost of the package is
# (T(max_iter = 6) - T(max_iter = 1)) / 5 with tol < 0, so no fit stops early.
# Before any timing, the package's M-step is checked against the plain-R sums.
#
# Targets (reference BLAS):
#  1 complete data: iteration / floor, where the floor is the M-step's sums
#    G, U, V, s computed in plain R with level-3 BLAS over the whole sample
#    (the fastest of three ways, per round).
#  2 30 % missing, 5 sweeps: iteration / arithmetic estimate.
#  3 10 % missing, 1 sweep: iteration / arithmetic estimate.
#  4 cost linear in n at (8, 8); peak resident memory of a fit.
#  5 the moments routine alone vs one iteration of the specified EM driver:
#    a standalone call builds its own pattern and result, so it may cost up
#    to 1.5 iterations.
# The arithmetic estimate is the count W of multiply-adds of one iteration
# divided by the multiply-add rate of a 512 x 512 %*% timed in the same round.

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
suppressPackageStartupMessages(library(bench))

args <- commandArgs(trailingOnly = TRUE)
rounds <- as.integer(bench_opt("rounds", 5L))
write_results <- "--write" %in% args
targets <- suppressWarnings(as.integer(args[!grepl("^--", args)]))
targets <- targets[!is.na(targets)]
if (!length(targets)) targets <- 1:5

tavo_cpp <- getFromNamespace("tavo_cpp", "tavo")
tavo_moments_cpp <- getFromNamespace("tavo_moments_cpp", "tavo")

# ---------------------------------------------------------------- data ----

# Known parameters for a d x f model: AR(1)-type row and column covariances
# with unit (1, 1) entries, a fixed mean, sigma2 = 1.5.
model <- function(d, f) {
  list(mu = matrix(seq(-1, 1, length.out = d * f), d, f),
       Ss = 0.5^abs(outer(seq_len(d), seq_len(d), "-")),
       Sc = 0.3^abs(outer(seq_len(f), seq_len(f), "-")),
       sigma2 = 1.5)
}

# n x (d*f) sample from the model, entries missing completely at random.
simulate <- function(n, d, f, missing = 0, seed = 1) {
  set.seed(seed)
  p <- model(d, f)
  # vec(Y) = vec(mu) + (Lc kron Ls) z, z ~ N(0, sigma2 I)
  K <- kronecker(t(chol(p$Sc)), t(chol(p$Ss)))
  z <- matrix(rnorm(n * d * f, sd = sqrt(p$sigma2)), n)
  x <- z %*% t(K)
  x <- x + rep(as.numeric(p$mu), each = n)
  if (missing > 0) x[runif(length(x)) < missing] <- NA
  x
}

fit <- function(x, d, f, sweeps, iters) {
  p <- model(d, f)
  tavo_cpp(x, d, f, p$mu, p$Sc, p$Ss, p$sigma2, sweeps, -1, iters)
}

# ------------------------------------------------------------ the floor ----

# The complete-data sums of the M-step around the mean M with row precision
# A and column precision B, for the n x (d*f) sample Y, in plain R:
#   G = sum_i Y_i, U = sum_i D_i B D_i', V = sum_i D_i' A D_i,
#   s = sum_i trace(A D_i B D_i'),  D_i = Y_i - M.
# Three ways; the bench takes the fastest in each round.

# (a) one dsyrk of the centred data (the full (d f) x (d f) scatter), then
# the precisions applied to it.
floor_syrk <- function(Y, M, A, B, d, f) {
  n <- nrow(Y)
  D <- Y - rep(as.numeric(M), each = n)
  reduce_scatter(crossprod(D), colSums(Y), A, B, d, f)
}

# (b) the same scatter from the transposed data (dsyrk in its other form).
floor_tsyrk <- function(Y, M, A, B, d, f) {
  Dt <- t(Y) - as.numeric(M)
  reduce_scatter(tcrossprod(Dt), rowSums(Dt) + nrow(Y) * as.numeric(M),
                 A, B, d, f)
}

# S[(r, c), (r', c')] = sum_i D_i(r, c) D_i(r', c') -> U, V, s.
reduce_scatter <- function(S, colsum, A, B, d, f) {
  S4 <- array(S, c(d, f, d, f))                   # [r, c, r', c']
  Srr <- matrix(aperm(S4, c(1, 3, 2, 4)), d * d)  # [(r, r'), (c, c')]
  U <- matrix(Srr %*% as.numeric(B), d, d)
  V <- matrix(crossprod(as.numeric(A), Srr), f, f)
  list(G = matrix(colsum, d, f), U = U, V = V, s = sum(U * A))
}

# (c) a handful of big products over the sample viewed as (n d) x f.
floor_products <- function(Y, M, A, B, d, f) {
  n <- nrow(Y)
  D <- Y - rep(as.numeric(M), each = n)
  dim(D) <- c(n * d, f)                 # row i + n r, column c
  DB <- D %*% B
  AD <- D
  U <- matrix(0, d, d)
  for (c in seq_len(f)) {
    Dc <- matrix(D[, c], n, d)
    AD[, c] <- Dc %*% t(A)
    U <- U + crossprod(matrix(DB[, c], n, d), Dc)
  }
  list(G = matrix(colSums(Y), d, f), U = U, V = crossprod(D, AD),
       s = sum(AD * DB))
}

# The M-step from the sums (plus the E-step's corrections), in plain R.
normalise <- function(W, divisor) {
  a <- W[1, 1] / divisor
  Q <- W / W[1, 1]
  if (nrow(Q) > 1) {
    Q[-1, -1] <- outer(Q[1, -1] * (1 - a), Q[1, -1]) + Q[-1, -1] * a
  }
  Q[lower.tri(Q)] <- t(Q)[lower.tri(Q)]
  Q
}
m_step_r <- function(sums, n, d, f, corr = NULL) {
  if (!is.null(corr)) {
    sums$U <- sums$U + corr$row_correction
    sums$V <- sums$V + corr$col_correction
    sums$s <- sums$s + corr$scale_correction
  }
  sigma2 <- sums$s / (d * n * f)
  list(mu = sums$G / n, Sc = normalise(sums$V, d * n * sigma2),
       Ss = normalise(sums$U, f * n * sigma2), sigma2 = sigma2)
}

rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b), 1e-300)

# Checks that the package's first M-step equals the plain-R one built from
# the floor's sums (and, with missing entries, the moments routine's
# completion and corrections). Stops the bench on a mismatch.
check_against_floor <- function(x, d, f, sweeps, label) {
  p <- model(d, f)
  n <- nrow(x)
  A <- solve(p$Ss); B <- solve(p$Sc)
  init <- x
  miss <- !is.finite(x)
  init[miss] <- rep(as.numeric(p$mu), each = n)[miss]
  mom <- tavo_moments_cpp(x, d, f, p$mu, A, B, 1 / p$sigma2, init,
                          vector("list", n), rep(1, n), sweeps, 1, TRUE)
  ours <- fit(x, d, f, sweeps, 1)$em
  for (way in list(floor_syrk, floor_tsyrk, floor_products)) {
    ref <- m_step_r(way(mom$completed, p$mu, A, B, d, f), n, d, f, mom)
    err <- max(rel_diff(ours$mu, ref$mu), rel_diff(ours$Sc, ref$Sc),
               rel_diff(ours$Ss, ref$Ss), rel_diff(ours$sigma2, ref$sigma2))
    if (!(err < 1e-9)) {
      stop(sprintf("%s: package M-step differs from the plain-R sums (%.3g)",
                   label, err))
    }
  }
  invisible(TRUE)
}

# -------------------------------------------------- arithmetic estimate ----

# Multiply-adds of one EM iteration for the sample x (d x f observations).
arithmetic <- function(x, d, f, sweeps) {
  m <- rowSums(!is.finite(x))
  mm <- m[m >= 1]
  e_step <- sum(d * f * (d + f) + sweeps * mm * d * (f + 1) +
                ifelse(mm >= 2, sweeps * (mm^3 + 2 * mm^2), 0) + 9 * mm^2)
  m_step <- nrow(x) * (2 * d * f * (d + f) + d * f)
  e_step + m_step
}

big_a <- matrix(runif(512 * 512), 512)
big_b <- matrix(runif(512 * 512), 512)
matmul_512 <- function() big_a %*% big_b
MATMUL_MACS <- 512^3

# ------------------------------------------------------------- timing ----

# Runs the named functions round-robin inside one bench::mark call, `rounds`
# times each; returns a rounds x K matrix of seconds.
interleave <- function(fns, rounds) {
  K <- length(fns)
  for (fn in fns) fn()  # first touch and caches, outside the timing
  k <- 0L
  step <- function() {
    k <<- k + 1L
    fns[[(k - 1L) %% K + 1L]]()
    NULL
  }
  bm <- bench::mark(step(), iterations = rounds * K, check = FALSE,
                    memory = FALSE, filter_gc = FALSE, time_unit = "s")
  t <- as.numeric(bm$time[[1]])
  stopifnot(k == rounds * K, length(t) == rounds * K)
  matrix(t, nrow = rounds, byrow = TRUE, dimnames = list(NULL, names(fns)))
}

results <- data.frame(target = character(), case = character(),
                      measured = numeric(), limit = numeric(),
                      stringsAsFactors = FALSE)
report <- function(target, case, ratio, limit, what) {
  ok <- is.finite(ratio) && ratio <= limit
  cat(sprintf("target %s  %-34s %-26s %6.2f  (limit %.2f)  %s\n", target, case,
              what, ratio, limit, if (ok) "PASS" else "FAIL"))
  results[nrow(results) + 1, ] <<- list(target, paste(case, what), ratio, limit)
  flush.console()
}

sizes <- list(c(4, 4, 1e5), c(8, 8, 2e4), c(16, 12, 5e3), c(3, 24, 2e4))
size_label <- function(s, extra = "") {
  sprintf("(%d, %d, n = %s)%s", s[1], s[2], format(s[3], scientific = FALSE,
                                                   big.mark = ","), extra)
}

per_iteration <- function(t) (t[, "fit6"] - t[, "fit1"]) / 5

# -------------------------------------------------------------- targets ----

cat(sprintf("tavo %s, %s, BLAS: %s\n", packageVersion("tavo"), R.version.string,
            sessionInfo()$BLAS))
cat(sprintf("%d rounds; medians of per-round ratios\n\n", rounds))

if (1 %in% targets) {
  limits <- c(1.5, 1.0, 1.0, 2.0)
  for (j in seq_along(sizes)) {
    s <- sizes[[j]]; d <- s[1]; f <- s[2]; n <- s[3]
    x <- simulate(n, d, f, 0)
    check_against_floor(x, d, f, 1, size_label(s))
    p <- model(d, f); A <- solve(p$Ss); B <- solve(p$Sc)
    t <- interleave(list(
      fit1 = function() fit(x, d, f, 1, 1),
      fit6 = function() fit(x, d, f, 1, 6),
      syrk = function() floor_syrk(x, p$mu, A, B, d, f),
      tsyrk = function() floor_tsyrk(x, p$mu, A, B, d, f),
      products = function() floor_products(x, p$mu, A, B, d, f)), rounds)
    floor_t <- pmin(t[, "syrk"], t[, "tsyrk"], t[, "products"])
    report(1, size_label(s, ", complete"), median(per_iteration(t) / floor_t),
           limits[j], "iteration / floor")
  }
}

arith_target <- function(target, missing, sweeps, limits) {
  for (j in seq_along(sizes)) {
    s <- sizes[[j]]; d <- s[1]; f <- s[2]; n <- s[3]
    x <- simulate(n, d, f, missing)
    check_against_floor(x, d, f, sweeps, size_label(s))
    W <- arithmetic(x, d, f, sweeps)
    t <- interleave(list(
      fit1 = function() fit(x, d, f, sweeps, 1),
      fit6 = function() fit(x, d, f, sweeps, 6),
      matmul = matmul_512), rounds)
    estimate <- W / (MATMUL_MACS / t[, "matmul"])
    report(target, size_label(s, sprintf(", %g%% NA, %d sw", 100 * missing, sweeps)),
           median(per_iteration(t) / estimate), limits[j], "iteration / arithmetic")
  }
}
if (2 %in% targets) arith_target(2, 0.3, 5, c(2.5, 1.25, 1.25, 1.25))
if (3 %in% targets) arith_target(3, 0.1, 1, c(2.0, 2.0, 2.0, 2.0))

if (4 %in% targets) {
  d <- 8; f <- 8
  ns <- c(1e4, 2e4, 4e4, 8e4, 1.6e5)
  xs <- lapply(ns, function(n) simulate(n, d, f, 0.1))
  fns <- lapply(xs, function(x) function() fit(x, d, f, 1, 6))
  names(fns) <- paste0("n", ns)
  # A doubling's ratio sits near 2 and is compared with 2.1, closer than the
  # machine's round-to-round noise (about 5 %) allows with a few rounds: take
  # at least 9 (the five fits of a round take a few seconds).
  t <- interleave(fns, max(rounds, 9L))
  for (j in seq_along(ns)[-1]) {
    report(4, sprintf("(8, 8), n = %s -> %s", format(ns[j - 1], scientific = FALSE),
                      format(ns[j], scientific = FALSE)),
           median(t[, j] / t[, j - 1]), 2.1, "T(2n) / T(n)")
  }
  rm(xs)
  # Peak resident memory of a fit above the session's baseline, from
  # /usr/bin/time -v on two child processes that load the same sample: one
  # only loads it, the other also fits. Budget: 4 x bytes(x) + 3 x 8 x sum m^2.
  child <- file.path(bench_dir, "memory-child.R")
  max_rss <- function(file, mode) {
    out <- suppressWarnings(system2("/usr/bin/time",
      c("-v", file.path(R.home("bin"), "Rscript"), child, file, mode),
      stdout = TRUE, stderr = TRUE))
    line <- grep("Maximum resident set size", out, value = TRUE)
    if (!length(line)) stop("no resident size from /usr/bin/time: ", paste(out, collapse = "\n"))
    1024 * as.numeric(sub(".*: *", "", line))
  }
  for (missing in c(0, 0.1, 0.3)) {
    n <- 1.6e5
    x <- simulate(n, d, f, missing)
    file <- tempfile(fileext = ".rds")
    saveRDS(x, file, compress = FALSE)
    m <- rowSums(!is.finite(x))
    budget <- 4 * 8 * length(x) + 3 * 8 * sum(m^2)
    rm(x)
    peaks <- vapply(seq_len(max(1L, min(rounds, 3L))), function(r) {
      max_rss(file, "fit") - max_rss(file, "load")
    }, numeric(1))
    unlink(file)
    report(4, sprintf("(8, 8, n = 160,000), %g%% NA", 100 * missing),
           median(peaks) / budget, 1.0, "peak memory / budget")
  }
}

if (5 %in% targets) {
  d <- 8; f <- 8; n <- 2e4
  x <- simulate(n, d, f, 0.1)
  p <- model(d, f)
  A <- solve(p$Ss); B <- solve(p$Sc)
  init <- x
  miss <- !is.finite(x)
  init[miss] <- rep(as.numeric(p$mu), each = n)[miss]
  warm <- tavo_moments_cpp(x, d, f, p$mu, A, B, 1 / p$sigma2, init,
                           vector("list", n), rep(1, n), 1, 1, TRUE)
  w <- rep(1, n)
  t <- interleave(list(
    fit1 = function() fit(x, d, f, 1, 1),
    fit6 = function() fit(x, d, f, 1, 6),
    moments = function() tavo_moments_cpp(x, d, f, p$mu, A, B, 1 / p$sigma2,
                                          warm$completed, warm$conditional_cov,
                                          w, 1, 1, TRUE)), rounds)
  report(5, "(8, 8, n = 20,000), 10% NA, 1 sw", median(t[, "moments"] / per_iteration(t)),
         1.5, "moments call / iteration")
}

# ------------------------------------------------------------- summary ----

pass <- results$measured <= results$limit
cat(sprintf("\n%d of %d PASS\n", sum(pass), nrow(results)))
table_md <- c(
  sprintf("Run %s on %s (%d cores, %s), %s, BLAS `%s`, %d rounds.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
          parallel::detectCores(), Sys.info()[["sysname"]], R.version.string,
          sessionInfo()$BLAS, rounds),
  "",
  "| target | case | measured | limit | result |",
  "|---|---|---:|---:|---|",
  sprintf("| %s | %s | %.2f | %.2f | %s |", results$target, results$case,
          results$measured, results$limit, ifelse(pass, "PASS", "FAIL")))
if (write_results) {
  # A "## Notes" section of the existing file (hand-written analysis of the
  # targets that fail) is kept below the new table.
  out <- file.path(bench_dir, "results.md")
  old <- if (file.exists(out)) readLines(out) else character()
  at <- grep("^## Notes", old)
  notes <- if (length(at)) c("", old[at[1]:length(old)]) else character()
  writeLines(c("# Benchmark results", "",
               "Written by `Rscript bench/run.R --write`; ratios are medians of per-round ratios.",
               "", table_md, notes), out)
}
