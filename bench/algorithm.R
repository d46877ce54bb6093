# Time to a converged fit: tavo(algorithm = "ecm") against the EM
# (algorithm = "em", and tavo_cpp, the routine tavo() called before), and
# against Amelia's EM (f = 1, also multiple imputation) and MixMatrix's
# MLmatrixnorm() (complete data) where those are installed. Writes
# bench/algorithm.md.
# Usage: Rscript bench/algorithm.R [output.md]   (tavo installed; R_LIBS may
# point at the library, and MIXMATRIX_LIB at a private one holding MixMatrix)
source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[[1]] else "bench/algorithm.md"
load_start <- bench_load()

# n draws of the d x f model as n x (d f) rows, then `prob` of the entries
# removed at random.
panel <- function(n, Ss, Sc, prob, seed, mu = NULL) {
  set.seed(seed)
  d <- nrow(Ss)
  f <- nrow(Sc)
  if (is.null(mu)) mu <- matrix(seq_len(d * f) / (d * f), d, f)
  y <- rtavo(n, mu, Ss, Sc)
  x <- t(matrix(y, d * f, n))
  x[stats::runif(length(x)) < prob] <- NA
  x
}
ar1 <- bench_ar1
cs <- function(p, rho) {
  S <- matrix(rho, p, p)
  diag(S) <- 1
  S
}
random_cov <- function(p, seed) {
  set.seed(seed)
  A <- matrix(stats::rnorm(p * p), p)
  S <- crossprod(A) / p + diag(p) * 0.2
  S / S[1, 1]
}

problems <- list(
  airweeks = list(y = airweeks),
  f1_12x2e4_15pc = list(y = panel(2e4, random_cov(12, 1), matrix(1), 0.15, 2),
                        d = 12, f = 1),
  p8x8x2e4_10pc = list(y = panel(2e4, ar1(8, 0.6), random_cov(8, 3), 0.10, 4),
                       d = 8, f = 8),
  p8x8x2e4_30pc = list(y = panel(2e4, ar1(8, 0.6), random_cov(8, 3), 0.30, 5),
                       d = 8, f = 8),
  complete_4x3x500 = list(y = panel(500, random_cov(4, 6), ar1(3, 0.5), 0, 7),
                          d = 4, f = 3),
  near_singular = list(y = panel(2000, ar1(4, 0.5), cs(6, 1 - 1e-6), 0.10, 8),
                       d = 4, f = 6),
  row_mostly_missing = list(y = local({
    x <- panel(3000, random_cov(5, 9), ar1(6, 0.7), 0.05, 10)
    drop <- stats::runif(nrow(x)) < 0.8
    x[drop, seq(5, 30, by = 5)] <- NA      # row 5 of the observation
    x
  }), d = 5, f = 6)
)

timed <- function(expr) {
  # CPU time of this process: the machine may be shared, and the fits are
  # single-threaded (reference BLAS). A fast fit is repeated until 0.5 s
  # have passed, so that the clock's resolution does not decide.
  e <- substitute(expr)
  env <- parent.frame()
  reps <- 0L
  total <- 0
  while (total < 0.5 && (reps == 0L || total / reps < 0.25)) {
    t <- system.time(v <- eval(e, env))
    total <- total + t[["user.self"]] + t[["sys.self"]]
    reps <- reps + 1L
  }
  list(value = v, seconds = total / reps)
}
rel_diff <- function(a, b) {
  max(vapply(c("mu", "Ss", "Sc", "sigma2"), function(k)
    max(abs(a[[k]] - b[[k]])) / max(abs(b[[k]])), numeric(1)))
}
# The problem tavo() prepares (rescaled sample, default starting values).
prepared <- function(p, tol, max_iter = 500L) {
  tavo:::tavo_problem(p$y, d = p$d, f = p$f, tol = tol, max_iter = max_iter)
}
loglik_at <- function(a, e) {
  sum(tavo:::tavo_loglik_cpp(a$x, a$d, a$f, e$mu, e$Sc, e$Ss, e$sigma2))
}

rows <- list()
for (name in names(problems)) {
  p <- problems[[name]]
  a <- prepared(p, 1e-8)
  ref <- tavo:::fit_local(prepared(p, 1e-12, 5000L))$em
  ecm <- timed(tavo:::fit_local(a))
  em <- timed(tavo:::tavo_cpp(a$x, a$d, a$f, a$mu, a$Sc, a$Ss, a$sigma2,
                              a$sweeps, a$tol, a$max_iter))
  rows[[name]] <- data.frame(
    problem = name,
    em_iter = em$value$iter, em_converged = em$value$converged,
    em_s = em$seconds,
    ecm_iter = ecm$value$iter, ecm_esteps = ecm$value$evaluations,
    ecm_s = ecm$seconds,
    speedup = em$seconds / ecm$seconds,
    em_loglik = loglik_at(a, em$value$em),
    ecm_loglik = loglik_at(a, ecm$value$em),
    em_vs_ref = rel_diff(em$value$em, ref), ecm_vs_ref = rel_diff(ecm$value$em, ref))
  cat(name, "done\n")
}
tab <- do.call(rbind, rows)

# ---- Amelia (f = 1) --------------------------------------------------------
# Each tool at the loosest tolerance of `tol_grid` whose estimates land
# within 1e-8 (relative, mu and the covariance sigma2 Ss) of tavo's fit at
# tol = 1e-12, the maximum both approach; then whole calls timed in
# interleaved rounds (the machine may be shared), the speed-up the median of
# the rounds' ratios.
tol_grid <- 10^-(4:12)
same_within <- 1e-8
amelia_rounds <- 7L
# Amelia's estimates are on its standardised scale (observed means and
# standard deviations) and in its own order of the variables, by increasing
# count of missing values: back to the data's, as mu and the covariance.
amelia_estimates <- function(am, x) {
  p <- ncol(x)
  ord <- order(colSums(is.na(x)))
  ctr <- colMeans(x, na.rm = TRUE)[ord]
  sds <- apply(x, 2, stats::sd, na.rm = TRUE)[ord]
  mu <- numeric(p)
  mu[ord] <- am$mu[, 1] * sds + ctr
  S <- matrix(0, p, p)
  S[ord, ord] <- am$covMatrices[, , 1] * outer(sds, sds)
  list(mu = mu, S = S)
}
tavo_estimates <- function(fit) {
  cf <- coef(fit)
  list(mu = as.vector(cf$mu), S = cf$sigma2 * kronecker(cf$Sc, cf$Ss))
}
rel_diff_f1 <- function(a, b) {
  max(max(abs(a$mu - b$mu)) / max(abs(b$mu)), max(abs(a$S - b$S)) / max(abs(b$S)))
}
tavo_f1 <- function(x, tol) suppressWarnings(tavo(x, d = ncol(x), f = 1, tol = tol))
amelia_f1 <- function(x, tol) {
  Amelia::amelia(as.data.frame(x), m = 1, boot.type = "none", p2s = 0, tolerance = tol)
}
# The loosest tolerance on the grid whose estimates, and those of every
# tighter one, are within same_within of ref.
loosest <- function(run, est, x, ref) {
  diffs <- vapply(tol_grid, function(tol) rel_diff_f1(est(run(x, tol), x), ref), 0)
  ok <- rev(cumprod(rev(diffs <= same_within)) == 1)
  list(tol = if (any(ok)) tol_grid[which(ok)[1L]] else NA_real_, diffs = diffs)
}
amelia_rows <- list()
amelia_x <- list()
if (requireNamespace("Amelia", quietly = TRUE)) {
  for (cfg in list(c(12, 2e4, 0.15), c(20, 1e5, 0.10))) {
    p <- cfg[[1]]
    x <- panel(cfg[[2]], random_cov(p, 11), matrix(1), cfg[[3]], 12)
    amelia_x[[length(amelia_x) + 1L]] <- x
    ref_fit <- tavo_f1(x, 1e-12)
    ref <- tavo_estimates(ref_fit)
    tv <- loosest(tavo_f1, function(fit, x) tavo_estimates(fit), x, ref)
    am <- loosest(amelia_f1, function(a, x) amelia_estimates(a, x), x, ref)
    rounds <- lapply(seq_len(amelia_rounds), function(r) {
      list(tavo = timed(tavo_f1(x, tv$tol))$seconds, amelia = timed(amelia_f1(x, am$tol))$seconds)
    })
    secs <- function(k) vapply(rounds, `[[`, 0, k)
    ratios <- secs("amelia") / secs("tavo")
    am_ref <- amelia_estimates(amelia_f1(x, 1e-12), x)
    amelia_rows[[length(amelia_rows) + 1]] <- data.frame(
      problem = sprintf("%d variables x %g, %g%% missing", p, cfg[[2]], 100 * cfg[[3]]),
      tavo_tol = tv$tol, amelia_tol = am$tol,
      tavo_diff = tv$diffs[match(tv$tol, tol_grid)],
      amelia_diff = am$diffs[match(am$tol, tol_grid)],
      amelia_1e12_diff = rel_diff_f1(am_ref, ref),
      tavo_s = stats::median(secs("tavo")), amelia_s = stats::median(secs("amelia")),
      speedup = stats::median(ratios),
      rounds = paste(sprintf("%.1f", ratios), collapse = " "))
    cat("amelia", p, "done\n")
  }
}
amelia_tab <- if (length(amelia_rows)) do.call(rbind, amelia_rows)

# ---- multiple imputation (f = 1) -------------------------------------------
# tavo() then tavo_impute(m = 20) with their defaults against
# amelia(m = 20) with its defaults, on the first Amelia problem; whole calls
# in interleaved rounds, the speed-up the median of their ratios.
mi_tab <- NULL
mi_rounds <- 5L
if (length(amelia_x)) {
  x <- amelia_x[[1L]]
  mi_tavo <- function(seed) {
    fit <- suppressWarnings(tavo(x, d = ncol(x), f = 1))
    tavo_impute(fit, m = 20, seed = seed)
  }
  mi_amelia <- function(seed) {
    set.seed(seed)
    Amelia::amelia(as.data.frame(x), m = 20, p2s = 0)
  }
  rounds <- lapply(seq_len(mi_rounds), function(r) {
    list(tavo = timed(mi_tavo(r))$seconds, amelia = timed(mi_amelia(r))$seconds)
  })
  secs <- function(k) vapply(rounds, `[[`, 0, k)
  ratios <- secs("amelia") / secs("tavo")
  # The imputations' spread, as a check that both draw proper imputations:
  # the between-imputation variance of the mean of each variable, averaged.
  imp_t <- mi_tavo(1)
  imp_a <- mi_amelia(1)
  between <- function(sets) mean(apply(sapply(sets, colMeans), 1, stats::var))
  mi_tab <- data.frame(
    problem = sprintf("%d variables x %d, fit + 20 imputations", ncol(x), nrow(x)),
    tavo_s = stats::median(secs("tavo")), amelia_s = stats::median(secs("amelia")),
    speedup = stats::median(ratios),
    rounds = paste(sprintf("%.1f", ratios), collapse = " "),
    tavo_between = between(lapply(seq_along(imp_t), function(j) as.matrix(complete(imp_t, j)))),
    amelia_between = between(lapply(imp_a$imputations, as.matrix)))
  cat("mi done\n")
}

# ---- MixMatrix (complete data) ---------------------------------------------
mm_tab <- NULL
mm_lib <- Sys.getenv("MIXMATRIX_LIB")
if (nzchar(mm_lib)) .libPaths(c(mm_lib, .libPaths()))
if (requireNamespace("MixMatrix", quietly = TRUE)) {
  Ss0 <- ar1(8, 0.6)
  Sc0 <- random_cov(8, 13)
  set.seed(14)
  y <- rtavo(5000, matrix(0, 8, 8), Ss0, Sc0)
  # MixMatrix's covariance is var * kronecker(V, U): U of the rows, V of
  # the columns.
  mm_est <- function(m) {
    v <- if (is.null(m$var)) 1 else m$var
    list(mu = m$mean, Ss = m$U / m$U[1, 1], Sc = m$V / m$V[1, 1],
         sigma2 = v * m$U[1, 1] * m$V[1, 1])
  }
  tools <- list(
    tavo = list(fit = function(tol) tavo(y, tol = tol),
                est = function(v) lapply(coef(v), unname)),
    mixmatrix = list(fit = function(tol) MixMatrix::MLmatrixnorm(y, tol = tol, max.iter = 1000),
                     est = mm_est))
  # Each tool at the loosest tolerance of the grid whose estimates are
  # within 1e-8 (rel_diff) of its own fit at tol = 1e-12.
  grid <- 10^-(4:12)
  refs <- lapply(tools, function(t) t$est(t$fit(1e-12)))
  tols <- vapply(names(tools), function(k) {
    for (tol in grid) if (rel_diff(tools[[k]]$est(tools[[k]]$fit(tol)), refs[[k]]) <= 1e-8) return(tol)
    1e-12
  }, 0)
  # Interleaved rounds (the machine may be shared): the median ratio.
  rounds <- lapply(1:7, function(r) {
    list(ecm = timed(tavo(y, tol = tols[["tavo"]])),
         mm = timed(tools$mixmatrix$fit(tols[["mixmatrix"]])))
  })
  ecm <- rounds[[1]]$ecm
  mm <- rounds[[1]]$mm
  ratios <- vapply(rounds, function(r) r$mm$seconds / r$ecm$seconds, 0)
  est <- mm_est(mm$value)
  x <- t(matrix(y, 64, 5000))
  ll_mm <- sum(tavo:::tavo_loglik_cpp(x, 8, 8, est$mu, est$Sc, est$Ss, est$sigma2))
  mm_tab <- data.frame(problem = "complete 8 x 8 x 5000",
                       tavo_tol = tols[["tavo"]], mixmatrix_tol = tols[["mixmatrix"]],
                       ecm_s = median(vapply(rounds, function(r) r$ecm$seconds, 0)),
                       mixmatrix_s = median(vapply(rounds, function(r) r$mm$seconds, 0)),
                       speedup = median(ratios),
                       rounds = paste(sprintf("%.1f", ratios), collapse = " "),
                       refs_diff = rel_diff(refs$tavo, refs$mixmatrix),
                       rel_diff = rel_diff(tools$tavo$est(ecm$value), est),
                       ecm_loglik = as.numeric(logLik(ecm$value)),
                       loglik_diff = as.numeric(logLik(ecm$value)) - ll_mm)
  cat("mixmatrix done\n")
}

# ---- report ------------------------------------------------------------------
md_table <- function(df, digits = 4) {
  f <- function(v) if (is.numeric(v)) format(signif(v, digits), scientific = abs(v) < 1e-3 & v != 0) else as.character(v)
  cells <- vapply(df, function(col) vapply(col, f, ""), character(nrow(df)))
  if (is.null(dim(cells))) cells <- matrix(cells, 1)
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(cells, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) "unknown")
slow <- tab$em_s >= 0.1
lines <- c(
  "# Time to a converged fit", "",
  sprintf("Date: %s. Machine: %s, %d cores; %s.", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cpu, parallel::detectCores(), R.version.string),
  sprintf("Load average (1 / 5 / 15 min) at the start %s, at the end %s.", load_start,
          bench_load()), "",
  "Both algorithms on the arguments tavo() prepares (rescaled sample, default starting values),",
  "tol = 1e-8; CPU seconds of the native fit (`em_s`: tavo_cpp, the EM that tavo() ran before and",
  "that algorithm = \"em\" repeats; `ecm_s`: the \"ecm\" fit). speedup = em_s / ecm_s. `ecm_esteps`:",
  "E-steps run by the ECM fit. Log-likelihoods on the rescaled sample. `*_vs_ref`: largest relative",
  "difference (max |a - b| / max |b| over mu, Ss, Sc, sigma2) from an \"ecm\" fit at tol = 1e-12.", "",
  md_table(tab), "",
  sprintf("Median speedup: %.1f; smallest speedup among problems whose EM takes >= 0.1 s: %s.",
          stats::median(tab$speedup),
          if (any(slow)) sprintf("%.1f", min(tab$speedup[slow])) else "none"),
  "")
if (!is.null(amelia_tab)) {
  lines <- c(lines, "## Amelia's EM (f = 1)", "",
    "amelia(m = 1, boot.type = \"none\", p2s = 0, tolerance = amelia_tol) against tavo(tol = tavo_tol),",
    "each at the loosest tolerance of 1e-4, 1e-5, ..., 1e-12 whose estimates (and those of every tighter",
    "one) are within 1e-8 of tavo's fit at tol = 1e-12: largest relative difference over mu and the",
    "covariance sigma2 Ss (`*_diff`; Amelia's estimates mapped back from its standardised scale and its",
    "order of the variables; `amelia_1e12_diff` Amelia's at 1e-12). CPU seconds of the whole calls,",
    sprintf("medians of %d interleaved rounds; speed-up the median of the rounds' ratios (`rounds`).", amelia_rounds), "",
    md_table(amelia_tab), "")
}
if (!is.null(mi_tab)) {
  lines <- c(lines, "## Multiple imputation (f = 1)", "",
    "tavo() then tavo_impute(m = 20), defaults, against amelia(m = 20, p2s = 0), defaults; CPU seconds",
    sprintf("of the whole calls, medians of %d interleaved rounds, the speed-up the median of their ratios.", mi_rounds),
    "`*_between`: the variance between the 20 imputations of each variable's mean, averaged over the",
    "variables (both tools draw proper imputations, so the two should be alike).", "",
    md_table(mi_tab), "")
}
lines <- c(lines, "## MixMatrix's MLmatrixnorm (complete data)", "",
  if (!is.null(mm_tab)) c(paste("MLmatrixnorm() against tavo(), each at the loosest tolerance of 1e-4, ..., 1e-12",
                                 "whose estimates are within 1e-8 (the largest relative difference over mu, Ss, Sc and",
                                 "sigma2) of its own fit at tol = 1e-12 (`tavo_tol`, `mixmatrix_tol`); CPU seconds of the",
                                 "whole calls: medians of 7 interleaved rounds, the speed-up the median of their ratios;",
                                 "refs_diff the relative difference between the two tools' tol = 1e-12 fits, rel_diff that",
                                 "between the timed fits, loglik_diff tavo's log-likelihood minus that at MixMatrix's",
                                 "estimates."), "",
                           md_table(mm_tab)) else "MixMatrix could not be installed or loaded: skipped.", "")
writeLines(lines, out_file)
cat(lines, sep = "\n")
