# Imputation accuracy on real small panels from base R.
#
# Panels (bench/panels-common.R), each in both arrangements (which key is the
# column and which the observation):
#   * Seatbelts 1969-1984: drivers, front, rear, kms, PetrolPrice (all
#     logged): 16 yearly observations of 5 x 12 months, and 12 monthly
#     observations of 5 x 16 years;
#   * airquality as airweeks: Ozone (logged), Solar.R, Wind, Temp: 21 weekly
#     observations of 4 x 7 weekdays, and 7 weekday observations of 4 x 21
#     weeks (the data's own missing entries stay missing and are not scored);
#   * mdeaths/fdeaths 1974-1979 (both logged): 6 yearly observations of
#     2 x 12 months, and 12 monthly observations of 2 x 6 years.
# Masks (MAR; the same cells in both arrangements): every cell (a month and a
# year, a weekday and a week) has an anchor entry that is never masked: kms
# for Seatbelts, Temp for airquality, and for the deaths a fair coin per cell
# picks which series is the anchor (independently of the data). The cell's
# other observed entries are masked independently with probability
# plogis(alpha + z), z the anchor's value in the cell (log scale if logged)
# standardised over the panel, alpha set so that the expected number masked
# is 20 % of all entries of the panel. Mask s uses set.seed(s), s = 1..masks.
# Methods (m = 20 imputations each, seed s):
#   * tavo_impute(tavo(y, transform = ...), m = 20, seed = s)  (the default)
#   * the same with method = "fixed"
#   * tavo(..., ridge = 2), then the default impute
#   * tavo(..., structure = c(Sc = "ar1")), then the default impute
#   * Amelia::amelia on the long form (one row per observation x column key),
#     ts = the observation key (1..n), cs = the column key, polytime = 2,
#     logs = the logged variables, m = 20, p2s = 0; and the same with the
#     variables logged before and exponentiated after instead of `logs =`
#     ("logs by hand": Amelia 1.8.1's `logs =` models log(x - min(0, x) + 1)
#     and returns exp(.) + min(0, x), 1 above the value it drew, which
#     matters for a variable near 0 such as PetrolPrice)
#   * mice::mice(method = "norm") and (method = "pmm") on the long form with
#     the column key as a factor covariate, logged variables logged before
#     and exponentiated after, m = 20, printFlag = FALSE, seed = s
# For the peers given logged data, the observed entries are checked on the
# log scale and then put back as they were (exp(log(x)) may move the last bit).
# Scores per masked entry, per variable: the RMSE of the mean of the m
# imputed values against the true value, over the RMSE of the per-position
# mean (the mean of the observed values of that variable and column over the
# observations; over all of the variable's observed values where a position
# has none) (< 1 beats the baseline); the share of true values inside the
# 2.5-97.5 % quantiles (type 7) of the m imputed values (about 0.86 for a
# calibrated method at m = 20); the worst ratio max(v / t, t / v) of an
# imputed value v to its true value t; the count of imputed values that are
# <= 0 or not finite (left out of the worst ratio); seconds per run (fit +
# imputations). Every run is checked to keep the observed entries: the
# largest relative change is reported. A run that errors is counted as failed,
# one that warns as warned, and the study goes on; each run is a fork of its
# own, so a method that aborts the process costs one run ("aborted").
#
# Usage (from the package root, tavo installed in R_LIBS):
#   R_LIBS=/tmp/lib Rscript bench/real-panels.R [--masks=20] [--cores=2]
#     [--panels=seatbelts,airquality,deaths] [--methods=NAME,NAME]
#     [--out=bench/real-panels.md] [--rds=FILE]
# (--rds: also save every run's raw results, e.g. to tabulate them otherwise.)
# Writes the .md (keeping its section "## Before", if any, as it is). With the
# defaults: 960 runs, which took 36 minutes on two cores shared with other work
# (load average 4-7), most of it in the failing bootstrap refits of the code of
# 2026-12; fewer masks (--masks=) for a quicker look.

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
bench_source("panels-common.R")

opt <- bench_opt
n_masks <- as.integer(opt("masks", "20"))
cores <- as.integer(opt("cores", "2"))
out_file <- opt("out", "bench/real-panels.md")
m <- 20L

ver <- bench_setup()
panels <- list(seatbelts = panel_seatbelts(), airquality = panel_airweeks(),
               deaths = panel_deaths())
panels <- panels[strsplit(opt("panels", paste(names(panels), collapse = ",")), ",")[[1L]]]
methods <- bench_methods(ver$have)
methods <- methods[strsplit(opt("methods", paste(names(methods), collapse = ",")), ",")[[1L]]]
stopifnot(length(panels) > 0L, !anyNA(names(panels)), length(methods) > 0L,
          !anyNA(names(methods)))

# Scores of one run, one row per variable with masked entries.
score <- function(sets, truth, mask, y) {
  d <- dim(y)[1L]
  vars <- dimnames(y)[[1L]]
  rows <- lapply(seq_len(d), function(i) {
    at <- which(mask[i, , ])
    if (!length(at)) return(NULL)
    tv <- truth[i, , ][at]
    draws <- vapply(sets, function(s) s[i, , ][at], numeric(length(at)))
    draws <- matrix(draws, length(at))
    est <- rowMeans(draws)
    yi <- matrix(y[i, , ], dim(y)[2L])
    base_pos <- rowMeans(yi, na.rm = TRUE)
    base_pos[is.nan(base_pos)] <- mean(yi, na.rm = TRUE)
    base <- base_pos[row(yi)[at]]
    good <- is.finite(draws) & draws > 0
    q <- apply(draws, 1L, function(v) {
      if (anyNA(v)) c(NA, NA) else stats::quantile(v, c(0.025, 0.975), names = FALSE)
    })
    inside <- !is.na(q[1L, ]) & q[1L, ] <= tv & tv <= q[2L, ]
    err <- est - tv
    ratio <- pmax(draws / tv, tv / draws)
    data.frame(variable = vars[[i]], n = length(at),
               sse = if (all(is.finite(err))) sum(err^2) else Inf,
               sse_base = sum((base - tv)^2), covered = sum(inside),
               worst = if (any(good)) max(ratio[good]) else NA_real_,
               bad = sum(!good))
  })
  do.call(rbind, rows)
}

one_job <- function(job) {
  p <- panels[[job$panel]]
  mask <- arrange(make_mask(p, job$mask), job$arr)
  truth <- arrange(p$a, job$arr)
  y <- truth
  y[mask] <- NA
  r <- run_method(methods[[job$method]], y, p$transform, m, job$mask)
  vars <- if (!is.null(r$sets)) score(r$sets, truth, mask, y)
  list(seconds = r$seconds, error = r$error, warnings = r$warnings,
       change = if (!is.null(r$sets)) observed_change(r$sets, y) else NA_real_,
       vars = vars)
}

jobs <- expand.grid(method = names(methods), mask = seq_len(n_masks), arr = 1:2,
                    panel = names(panels), stringsAsFactors = FALSE)
load_start <- bench_load()
t_start <- proc.time()[["elapsed"]]
res <- parallel::mclapply(split(jobs, seq_len(nrow(jobs))), one_job,
                          mc.cores = cores, mc.preschedule = FALSE)
wall <- proc.time()[["elapsed"]] - t_start
cat(sprintf("%d runs in %.0f s\n", nrow(jobs), wall))
rds <- opt("rds", "")
if (nzchar(rds)) saveRDS(list(jobs = jobs, results = res), rds)

aborted <- !vapply(res, function(r) is.list(r) && !is.null(r$seconds), logical(1))
runs <- data.frame(jobs, aborted = aborted,
                   seconds = vapply(res, function(r) if (is.list(r) && !is.null(r$seconds)) r$seconds else NA_real_, numeric(1)),
                   error = vapply(res, function(r) if (is.list(r) && !is.null(r$seconds)) r$error else "aborted", character(1)),
                   warned = vapply(res, function(r) is.list(r) && length(r$warnings) > 0L, logical(1)),
                   change = vapply(res, function(r) if (is.list(r) && !is.null(r$change)) r$change else NA_real_, numeric(1)),
                   stringsAsFactors = FALSE)
var_rows <- do.call(rbind, lapply(seq_along(res), function(k) {
  v <- if (is.list(res[[k]])) res[[k]]$vars
  if (!is.null(v)) cbind(jobs[k, c("panel", "arr", "mask", "method")], v, row.names = NULL)
}))
warn_text <- unlist(lapply(seq_along(res), function(k) {
  w <- if (is.list(res[[k]])) res[[k]]$warnings
  if (length(w)) paste(jobs$method[[k]], "|", w)
}))
err_text <- with(runs[!is.na(runs$error), ], paste(method, "|", error))

# ---- tables ----
g <- function(x, k = 3) {
  vapply(x, function(v) {
    if (is.na(v)) "-" else if (is.infinite(v)) "Inf" else if (abs(v) >= 1e5) sprintf("%.2g", v) else formatC(signif(v, k), digits = k, format = "fg")
  }, character(1))
}
arr_label <- function(p, k) {
  dm <- dim(arrange(p$a, k))
  keys <- if (k == 1L) p$keys else rev(p$keys)
  sprintf("observation = %s (n = %d), each %d variables x %d %ss", keys[2L], dm[3L],
          dm[1L], dm[2L], keys[1L])
}

# Per variable, over the masks a method ran on.
per_var <- do.call(rbind, lapply(split(var_rows, list(var_rows$panel, var_rows$arr,
                                                      var_rows$method, var_rows$variable),
                                       drop = TRUE), function(v) {
  per_mask <- sqrt(v$sse / v$sse_base)
  data.frame(v[1L, c("panel", "arr", "method", "variable")], masks = nrow(v),
             entries = sum(v$n), ratio = sqrt(sum(v$sse) / sum(v$sse_base)),
             median_ratio = stats::median(per_mask),
             rmse = sqrt(sum(v$sse) / sum(v$n)), rmse_base = sqrt(sum(v$sse_base) / sum(v$n)),
             coverage = sum(v$covered) / sum(v$n),
             worst = suppressWarnings(max(v$worst, na.rm = TRUE)), bad = sum(v$bad))
}))
per_var$worst[!is.finite(per_var$worst)] <- NA

method_table <- function(pn, k) {
  do.call(rbind, lapply(names(methods), function(mt) {
    r <- runs[runs$panel == pn & runs$arr == k & runs$method == mt, ]
    pv <- per_var[per_var$panel == pn & per_var$arr == k & per_var$method == mt, ]
    vr <- var_rows[var_rows$panel == pn & var_rows$arr == k & var_rows$method == mt, ]
    # median over masks of the per-mask ratio averaged over variables
    mm <- if (nrow(vr)) stats::median(tapply(sqrt(vr$sse / vr$sse_base), vr$mask, mean)) else NA
    ok <- !r$aborted & is.na(r$error)
    data.frame(method = mt,
               ratio = if (nrow(pv)) mean(pv$ratio) else NA, median_ratio = mm,
               coverage = if (nrow(vr)) sum(vr$covered) / sum(vr$n) else NA,
               worst = if (nrow(pv) && any(!is.na(pv$worst))) max(pv$worst, na.rm = TRUE) else NA,
               bad = sum(vr$bad),
               seconds = if (any(!r$aborted)) stats::median(r$seconds, na.rm = TRUE) else NA,
               ok = sum(ok), failed = sum(!is.na(r$error) & !r$aborted), aborted = sum(r$aborted),
               warned = sum(r$warned), change = if (any(ok)) max(r$change[ok]) else NA)
  }))
}

lines <- c(
  bench_header("# Imputation on real small panels", ver,
               sprintf("%d masks per panel and arrangement, m = %d, %d cores; %.0f s in all.",
                       n_masks, m, cores, wall), load_start),
  "",
  "What is measured, how the masks are drawn and how each method is called: the",
  "header of `bench/real-panels.R`. In short: MAR masks of about 20 % of the",
  "entries (an anchor variable in the same cell, never masked, drives a logistic:",
  "kms for Seatbelts, Temp for airquality, a fair coin per cell for the deaths),",
  "the same cells in both arrangements. Columns:",
  "",
  "* `RMSE ratio`: RMSE of the mean of the 20 imputed values over the RMSE of the",
  "  per-position mean of the observed values (the arrangement's own positions),",
  "  pooled over the masks, per variable, then averaged over the variables; < 1 is",
  "  better than that baseline. `median`: the median over masks of the per-mask",
  "  ratio (averaged over variables), which one absurd draw does not move.",
  "* `coverage`: share of masked true values inside the 2.5-97.5 % range of the 20",
  "  imputations. A calibrated method gives about 0.86 at m = 20 (the range between",
  "  the interpolated order statistics 1.475 and 19.525 of 20 holds a new draw with",
  "  probability about (21 - 2 x 1.475) / 21), not 0.95.",
  "* `worst`: the largest max(v / t, t / v) of an imputed value v to its true value t",
  "  over all masks; `<= 0`: imputed values that are not positive or not finite",
  "  (the data are positive; they are left out of `worst`).",
  "* `s/run`: median seconds of a run (fit and 20 imputations; runs share 2 cores).",
  "* `ok / failed / aborted / warned`: runs that gave imputations, that stopped",
  "  with an error, that ended the process, and that warned (out of the masks).",
  "* `obs. change`: the largest relative change of an observed entry in any",
  "  completed set (0 = kept to the last bit).",
  "")

lines <- c(lines, keep_before(out_file))

for (pn in names(panels)) {
  p <- panels[[pn]]
  for (k in 1:2) {
    tb <- method_table(pn, k)
    lines <- c(lines, sprintf("## %s: %s", p$name, arr_label(p, k)), "",
               "| method | RMSE ratio | median | coverage | worst | <= 0 | s/run | ok | failed | aborted | warned | obs. change |",
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
               sprintf("| %s | %s | %s | %s | %s | %d | %s | %d | %d | %d | %d | %s |",
                       tb$method, g(tb$ratio), g(tb$median_ratio), g(tb$coverage),
                       g(tb$worst), tb$bad, g(tb$seconds, 2), tb$ok, tb$failed,
                       tb$aborted, tb$warned, g(tb$change, 2)), "")
  }
}

lines <- c(lines, "## Per variable", "",
           "`RMSE` and `baseline` are in the variable's units (the baseline differs",
           "between arrangements: per-position means over the other key); the masks are",
           "the same cells in both arrangements, so the RMSEs compare across them.", "",
           "| panel | arrangement | method | variable | RMSE ratio | median | RMSE | baseline | coverage | worst | <= 0 |",
           "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
pv <- per_var[order(match(per_var$panel, names(panels)), per_var$arr,
                    match(per_var$variable, unlist(lapply(panels, function(p) dimnames(p$a)[[1L]]))),
                    match(per_var$method, names(methods))), ]
lines <- c(lines, sprintf("| %s | obs = %s | %s | %s | %s | %s | %s | %s | %s | %s | %d |",
                          vapply(pv$panel, function(pn) panels[[pn]]$name, ""),
                          vapply(seq_len(nrow(pv)), function(r) {
                            ks <- panels[[pv$panel[[r]]]]$keys
                            if (pv$arr[[r]] == 1L) ks[2L] else ks[1L]
                          }, ""),
                          pv$method, pv$variable, g(pv$ratio), g(pv$median_ratio),
                          g(pv$rmse), g(pv$rmse_base), g(pv$coverage), g(pv$worst), pv$bad), "")

msg_table <- function(text) {
  if (!length(text)) return("none")
  text <- substr(gsub("\\s+", " ", text), 1L, 220L)
  tt <- sort(table(text), decreasing = TRUE)
  sprintf("* %d x %s", as.integer(tt), names(tt))
}
lines <- c(lines, "## Errors and warnings (distinct messages, with counts)", "",
           "Errors:", "", msg_table(err_text), "", "Warnings:", "", msg_table(warn_text), "")
writeLines(lines, out_file)
cat("written to", out_file, "\n")
