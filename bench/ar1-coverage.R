# Coverage of the 95 % Wald intervals of confint() for a fit with an AR(1)
# column covariance (structure = c(Sc = "ar1")), or with the Toeplitz family
# that contains it (--toeplitz), in repeated samples with entries missing at
# random.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/ar1-coverage.R [reps] [--n=N] [--missing=M] [--cores=K] [--toeplitz] [--write]
# reps: number of replications (default 1000); N: observations per sample
# (default 30); M: percentage of the entries missing (default 25; 0 for
# complete samples, the baseline); K: worker processes (default 2).
# --toeplitz fits structure = c(Sc = "toeplitz") to the same samples. --write
# puts the section printed at the end into bench/ar1-coverage.md, replacing
# the one for the same n, M and family (the others and the notes under
# "## Notes" are kept).
#
# Design: n observations of the model in bench/mar-design.R (3 x 4, AR(1)
# columns with rho = 0.7), M % of the entries missing at random (MAR, not
# MCAR). The ar1 fit is the model with the true structure, so the free
# parameters are the 12 means, the 5 of Ss, rho and sigma2; the toeplitz
# fit has rho1, rho2, rho3 (true values rho, rho^2, rho^3) in place of rho.
#
# For each replication: fit (tol 1e-10), then the 95 % intervals of
# confint() for mu[2,1] (a mean whose entry is missing in about a third of
# the observations, more often where row 1 is large) and for the lag-one
# correlation (Sc:rho, or Sc:rho1 and Sc:rho2 of the toeplitz fit), and
# for comparison the interval for the lag-one correlation built on Fisher's
# z scale from the same standard error (atanh(rho) +- 1.96 se / (1 - rho^2)),
# which respects the bound |rho| < 1. Monte Carlo standard error of a coverage p from R
# replications: sqrt(p (1 - p) / R).

suppressPackageStartupMessages(library(tavo))
args <- commandArgs(trailingOnly = TRUE)
write <- "--write" %in% args
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) as.integer(sub("^--[a-z]+=", "", hit[[1]])) else default
}
cores <- option("cores", 2L)
family <- if ("--toeplitz" %in% args) "toeplitz" else "ar1"
n <- option("n", 30L)
missing_pct <- option("missing", 25L)
args <- grep("^--", args, value = TRUE, invert = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 1000L

# The design (mu, Ss, Sc, sigma2, d, f, rho) and its MAR sampler.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1]])),
                 "mar-design.R"))
share_missing <- missing_pct / 100
a <- mar_constant(share_missing)

truth <- if (family == "ar1") c(`mu[2,1]` = mu[2, 1], `Sc:rho` = rho) else
  c(`mu[2,1]` = mu[2, 1], `Sc:rho1` = rho, `Sc:rho2` = rho^2)
lag1 <- names(truth)[[2]]
z95 <- qnorm(0.975)

one <- function(seed) {
  set.seed(seed)
  y <- mar_sample(n, a)
  fit <- suppressWarnings(tavo(y, structure = c(Sc = family), tol = 1e-10,
                               max_iter = 5000L, progress = FALSE))
  warned <- FALSE
  ci <- tryCatch(withCallingHandlers(
    confint(fit, names(truth)),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }), tavo_error = function(e) NULL)
  if (is.null(ci)) {
    return(c(ok = 0, share = mean(is.na(y)), converged = fit$converged, warned = 0))
  }
  est <- (ci[, 1] + ci[, 2]) / 2
  se <- (ci[, 2] - ci[, 1]) / (2 * z95)
  r <- est[[lag1]]
  z_half <- z95 * se[[lag1]] / (1 - r^2)
  fisher <- tanh(atanh(r) + c(-1, 1) * z_half)
  c(ok = 1, share = mean(is.na(y)), converged = fit$converged, warned = warned,
    setNames(est, paste0("est.", names(truth))),
    setNames(se, paste0("se.", names(truth))),
    setNames(ci[, 1] <= truth & truth <= ci[, 2], paste0("cover.", names(truth))),
    setNames(ci[, 1] > truth, paste0("above.", names(truth))),
    fisher = fisher[1] <= rho && rho <= fisher[2])
}

started <- Sys.time()
out <- parallel::mclapply(seq_len(reps), function(i) one(2000L + i),
                          mc.cores = cores, mc.preschedule = TRUE)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cols <- unique(unlist(lapply(out, names)))
m <- do.call(rbind, lapply(out, function(v) v[cols]))
colnames(m) <- cols
good <- m[, "ok"] == 1
R <- sum(good)

row_for <- function(label, truth_value, est, se, cover, above) {
  p <- mean(cover)
  data.frame(interval = label, truth = truth_value, mean_estimate = mean(est),
             sd_estimate = sd(est), mean_se = mean(se), coverage = p,
             mc_se = sqrt(p * (1 - p) / R),
             miss_low = mean(!cover & !above), miss_high = mean(above))
}
g <- function(col) m[good, col]
tab <- do.call(rbind, lapply(names(truth), function(nm)
  row_for(paste0(nm, ", Wald"), truth[[nm]], g(paste0("est.", nm)), g(paste0("se.", nm)),
          g(paste0("cover.", nm)) == 1, g(paste0("above.", nm)) == 1)))
fisher <- mean(g("fisher") == 1)

fmt <- function(v, digits = 3) formatC(v, digits = digits, format = "f")
mc95 <- sqrt(0.95 * 0.05 / R)
header <- c(
  "# Coverage of the Wald intervals of fits to AR(1) columns",
  "",
  "Written by `Rscript bench/ar1-coverage.R [reps] --n=N --missing=M [--toeplitz] --write`, one section per n, M and family.",
  "")
lines <- c(
  sprintf("## n = %d, %d %% missing%s", n, missing_pct,
          if (family == "ar1") "" else sprintf(", %s fit", family)),
  "",
  sprintf("Run %s on %s (%d cores used, Linux), %s; %d replications in %.0f s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
          trimws(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
          cores, R.version.string, reps, elapsed),
  "",
  sprintf(paste("Settings: n = %d observations of %d x %d matrices, fitted with",
                "`structure = c(Sc = \"%s\")`; AR(1) column covariance, rho = %.1f;",
                "Ss = [1 .5 .3; .5 2 .4; .3 .4 1.5]; sigma2 = %g; mu[r, c] = r + c / 2.",
                "%s; %.1f %% of the entries missing on average. Fits with tol = 1e-10;",
                "%d of %d converged; %d with a warning that the estimates are off the",
                "maximum; %d without a positive definite information (left out)."),
          n, d, f, family, rho, sigma2,
          if (is.finite(a)) sprintf(paste(
            "Row 1 always observed; an entry of rows 2-3 missing with probability",
            "plogis(%.3f + 2 z), z the standardised row-1 value of its column (MAR)"), a)
          else "Complete samples",
          100 * mean(m[, "share"]),
          sum(m[, "converged"] == 1), reps, sum(m[, "warned"] == 1), sum(!good)),
  "",
  sprintf(paste("Nominal 95 %% intervals, estimate +- 1.96 se from `confint()`;",
                "Monte Carlo standard error of a coverage of 0.95: %.4f, so coverage",
                "within [%.3f, %.3f] is within two of them. `miss low` / `miss high`:",
                "share of intervals entirely below / above the truth."),
          mc95, 0.95 - 2 * mc95, 0.95 + 2 * mc95),
  "",
  "| interval | truth | mean estimate | sd of estimates | mean se | coverage | MC se | miss low | miss high |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |", tab$interval,
          fmt(tab$truth), fmt(tab$mean_estimate), fmt(tab$sd_estimate),
          fmt(tab$mean_se), fmt(tab$coverage), fmt(tab$mc_se, 4),
          fmt(tab$miss_low), fmt(tab$miss_high)),
  sprintf("| %s, Fisher z from the same se | %s | | | | %s | %s | | |", lag1,
          fmt(rho), fmt(fisher), fmt(sqrt(fisher * (1 - fisher) / R), 4)),
  "")
cat(lines, sep = "\n")
if (write) {
  # Sections "## n = N" ordered by n, then the notes.
  path <- "bench/ar1-coverage.md"
  old <- if (file.exists(path)) readLines(path) else character()
  starts <- grep("^## ", old)
  ends <- c(starts[-1] - 1L, length(old))
  kept <- Map(function(a, b) old[a:b], starts, ends)
  names(kept) <- old[starts]
  notes <- kept[["## Notes"]]
  kept <- kept[grepl("^## n = ", names(kept))]
  kept[[lines[[1]]]] <- lines
  number <- function(h, i) as.integer(regmatches(h, gregexpr("[0-9]+", h))[[1]][i])
  kept <- kept[order(vapply(names(kept), number, 0L, 1L),
                     -vapply(names(kept), number, 0L, 2L))]
  writeLines(c(header, unlist(kept, use.names = FALSE), notes), path)
}
