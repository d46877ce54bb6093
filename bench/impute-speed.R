# Time of a fit and 20 imputations on the Seatbelts panel, beside Amelia.
#
# The panel of bench/real-panels.R: Seatbelts 1969-1984, drivers, front,
# rear, kms and PetrolPrice (all logged), as 16 yearly observations of
# 5 x 12 months (and, second, as 12 monthly observations of 5 x 16 years),
# with its MAR mask number 1 (about 20 % of the entries; see
# bench/panels-common.R). Timed in one process, one run after the other:
#   * tavo default: tavo(y, transform = ...) then tavo_impute(fit, m = 20)
#   * tavo ridge = 2: tavo(y, transform = ..., ridge = 2) then the same
#   * Amelia: Amelia::amelia(m = 20, p2s = 0) on the long form (ts = the
#     observation key, cs = the column key, polytime = 2, logs = all five)
# Each is run once first, untimed, to check that its completed sets keep the
# observed entries; then `runs` (5) timed runs each, interleaved, seed = run;
# the median is reported. The lead's targets: tavo's default at most 0.5 s a
# run and no slower than Amelia.
#
# Usage (from the package root, tavo installed in R_LIBS):
#   R_LIBS=/tmp/lib Rscript bench/impute-speed.R [--runs=5] [--out=bench/impute-speed.md]
# Writes the .md (keeping its section "## Before", if any, as it is).

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
bench_source("panels-common.R")
runs <- as.integer(bench_opt("runs", "5"))
out_file <- bench_opt("out", "bench/impute-speed.md")
m <- 20L

ver <- bench_setup()
p <- panel_seatbelts()
methods <- list("tavo default" = tavo_runner(),
                "tavo ridge = 2" = tavo_runner(fit_args = list(ridge = 2)))
if (ver$have[["Amelia"]]) methods[["Amelia"]] <- amelia_runner()

load_start <- bench_load()
rows <- list()
for (k in 1:2) {
  y <- arrange(p$a, k)
  y[arrange(make_mask(p, 1L), k)] <- NA
  check <- lapply(methods, run_method, y = y, transform = p$transform, m = m, seed = 0L)
  secs <- matrix(NA_real_, runs, length(methods), dimnames = list(NULL, names(methods)))
  for (r in seq_len(runs)) {
    for (mt in names(methods)) {
      secs[r, mt] <- run_method(methods[[mt]], y, p$transform, m, r)$seconds
    }
  }
  for (mt in names(methods)) {
    ch <- check[[mt]]
    rows[[length(rows) + 1L]] <- data.frame(
      arr = k, method = mt, median = stats::median(secs[, mt]),
      min = min(secs[, mt]), max = max(secs[, mt]),
      check = if (!is.na(ch$error)) paste("error:", substr(ch$error, 1L, 120L))
              else if (observed_change(ch$sets, y) == 0) "observed kept"
              else sprintf("observed changed (%.2g)", observed_change(ch$sets, y)),
      warnings = length(ch$warnings))
  }
  cat("arrangement", k, "done\n")
}
tab <- do.call(rbind, rows)
tab$ratio <- NA_real_
if (ver$have[["Amelia"]]) {
  for (k in 1:2) {
    at <- tab$arr == k
    tab$ratio[at] <- tab$median[at] / tab$median[at & tab$method == "Amelia"]
  }
}
print(tab)

labels <- c("16 yearly observations of 5 x 12 months", "12 monthly observations of 5 x 16 years")
lines <- c(
  bench_header("# Fit and 20 imputations: seconds", ver,
               sprintf("Median of %d runs (min-max beside it), in one process.", runs), load_start),
  "",
  "Data, mask and calls: the header of `bench/impute-speed.R` (Seatbelts, logged,",
  "the MAR mask number 1 of `bench/real-panels.R`, m = 20). `/ Amelia` is the",
  "median over Amelia's median. Targets: tavo's default at most 0.5 s and no slower",
  "than Amelia. `check`: the first, untimed run's completed sets against the data",
  "(observed entries kept to the last bit, or the error); `warnings`: how many that",
  "run gave.",
  "")
lines <- c(lines, keep_before(out_file))
for (k in 1:2) {
  tb <- tab[tab$arr == k, ]
  dflt <- tb[tb$method == "tavo default", ]
  verdict <- if (ver$have[["Amelia"]]) {
    sprintf("Targets: default %.2f s (%s 0.5 s), %.2fx Amelia (%s).", dflt$median,
            if (dflt$median <= 0.5) "within" else "over", dflt$ratio,
            if (dflt$ratio <= 1) "no slower" else "slower")
  } else "Amelia is not installed: no ratio."
  lines <- c(lines, sprintf("## Seatbelts, %s", labels[[k]]), "",
             "| method | seconds (median) | min-max | / Amelia | check | warnings |",
             "|---|---:|---:|---:|---|---:|",
             sprintf("| %s | %.3f | %.3f-%.3f | %s | %s | %d |", tb$method, tb$median,
                     tb$min, tb$max, ifelse(is.na(tb$ratio), "-", sprintf("%.2f", tb$ratio)),
                     tb$check, tb$warnings),
             "", verdict, "")
}
writeLines(lines, out_file)
cat("written to", out_file, "\n")
