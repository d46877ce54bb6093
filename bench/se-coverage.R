# Coverage of the 95 % Wald intervals of confint() (standard errors from the
# observed-data information of vcov()) in repeated samples with entries
# missing at random.
#
# Usage (against an installed tavo found on R_LIBS):
#   Rscript bench/se-coverage.R [reps] [--n=N] [--write]
# reps: number of replications (default 2000); N: observations per sample
# (default 30). --write puts the section printed at the end into
# bench/se-coverage.md, replacing the one for the same n.
#
# Design: n observations of the model in bench/mar-design.R (3 x 4, AR(1)
# columns with rho = 0.7), 25 % of the entries missing at random (MAR, not
# MCAR: the complete cases are not a random sample).
#
# For each replication: fit (tol 1e-10), vcov(), and the 95 % interval of
# each parameter of interest. Besides the coverage of vcov()'s intervals the
# table shows that of intervals from the inverse of the mean block of the
# information alone, which ignores what the mean shares with the
# covariances under MAR. Monte Carlo standard error of a coverage near 0.95
# from R replications: sqrt(0.95 * 0.05 / R).

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
args <- commandArgs(trailingOnly = TRUE)
write <- "--write" %in% args
n <- as.integer(bench_opt("n", 30L))
args <- grep("^--", args, value = TRUE, invert = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 2000L
cores <- 2L

# The design (mu, Ss, Sc, sigma2, d, f, rho) and its MAR sampler.
bench_source("mar-design.R")
share_missing <- 0.25
a <- mar_constant(share_missing)

truth <- c(`mu[1,1]` = mu[1, 1], `mu[2,1]` = mu[2, 1], `mu[3,4]` = mu[3, 4],
           `Ss[2,1]` = Ss[2, 1], `Sc[2,1]` = Sc[2, 1], sigma2 = sigma2)
z95 <- qnorm(0.975)

one <- function(seed) {
  set.seed(seed)
  y <- mar_sample(n, a)
  fit <- suppressWarnings(tavo(y, tol = 1e-10, max_iter = 5000L))
  res <- tavo:::observed_vcov(fit)
  if (!is.null(res$problem)) {
    return(c(ok = 0, share = mean(is.na(y)), converged = fit$converged))
  }
  V <- res$vcov
  est <- tavo:::parameter_vector(fit)[names(truth)]
  se <- sqrt(diag(V))[names(truth)]
  # Mean block alone: invert the mean block of the information.
  k <- d * f
  info_mu <- solve(V)[seq_len(k), seq_len(k)]
  se_block <- sqrt(diag(solve(info_mu)))[match(names(truth)[1:3], rownames(V))]
  cover <- abs(est - truth) <= z95 * se
  cover_block <- abs(est[1:3] - truth[1:3]) <= z95 * se_block
  c(ok = 1, share = mean(is.na(y)), converged = fit$converged,
    setNames(est, paste0("est.", names(truth))),
    setNames(se, paste0("se.", names(truth))),
    setNames(cover, paste0("cover.", names(truth))),
    setNames(cover_block, paste0("block.", names(truth)[1:3])))
}

started <- Sys.time()
out <- parallel::mclapply(seq_len(reps), function(i) one(1000L + i),
                          mc.cores = cores, mc.preschedule = TRUE)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cols <- unique(unlist(lapply(out, names)))
m <- do.call(rbind, lapply(out, function(v) v[cols]))
colnames(m) <- cols
good <- m[, "ok"] == 1

rows <- lapply(names(truth), function(p) {
  cov <- mean(m[good, paste0("cover.", p)])
  est <- m[good, paste0("est.", p)]
  se <- m[good, paste0("se.", p)]
  block <- paste0("block.", p)
  data.frame(parameter = p, truth = truth[[p]], mean_estimate = mean(est),
             sd_estimate = sd(est), mean_se = mean(se), median_se = median(se),
             coverage = cov, mc_se = sqrt(cov * (1 - cov) / sum(good)),
             coverage_mean_block_only = if (block %in% cols) mean(m[good, block]) else NA)
})
tab <- do.call(rbind, rows)
mc95 <- sqrt(0.95 * 0.05 / sum(good))
tab$within_2mc <- abs(tab$coverage - 0.95) <= 2 * mc95

fmt <- function(v, digits = 3) formatC(v, digits = digits, format = "f")
header <- c(
  "# Coverage of the Wald intervals from the observed information",
  "",
  "Written by `Rscript bench/se-coverage.R [reps] --n=N --write`, one section per n.",
  "")
lines <- c(
  sprintf("## n = %d", n),
  "",
  sprintf("Run %s on %s (%d cores used, Linux), %s; %d replications in %.0f s.",
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
          trimws(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
          cores, R.version.string, reps, elapsed),
  "",
  sprintf(paste("Settings: n = %d observations of %d x %d matrices; AR(1) column",
                "covariance, rho = %.1f; Ss = [1 .5 .3; .5 2 .4; .3 .4 1.5]; sigma2 = %g;",
                "mu[r, c] = r + c / 2. Row 1 always observed; an entry of rows 2-3",
                "missing with probability plogis(%.3f + 2 z), z the standardised row-1",
                "value of its column (MAR); %.1f %% of the entries missing on average.",
                "Fits with tol = 1e-10; %d of %d converged; %d without a positive",
                "definite information (left out)."),
          n, d, f, rho, sigma2, a, 100 * mean(m[, "share"]),
          sum(m[, "converged"] == 1), reps, sum(!good)),
  "",
  sprintf(paste("Nominal 95 %% Wald intervals, estimate +- 1.96 se; Monte Carlo",
                "standard error of a coverage of 0.95: %.4f, so coverage within",
                "[%.3f, %.3f] is within two of them."), mc95, 0.95 - 2 * mc95, 0.95 + 2 * mc95),
  "",
  "| parameter | truth | mean estimate | sd of estimates | mean se | median se | coverage | MC se | within 2 MC se | coverage, mean block only |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", tab$parameter,
          fmt(tab$truth), fmt(tab$mean_estimate), fmt(tab$sd_estimate),
          fmt(tab$mean_se), fmt(tab$median_se), fmt(tab$coverage), fmt(tab$mc_se, 4),
          ifelse(tab$within_2mc, "yes", "no"),
          ifelse(is.na(tab$coverage_mean_block_only), "", fmt(tab$coverage_mean_block_only))),
  "")
cat(lines, sep = "\n")
if (write) {
  # Keep the sections of other n, ordered by n; the notes at the end stay.
  path <- "bench/se-coverage.md"
  old <- if (file.exists(path)) readLines(path) else character()
  starts <- grep("^## ", old)
  notes <- grep("^## Notes", old)
  ends <- c(starts[-1] - 1L, length(old))
  sections <- list()
  for (i in seq_along(starts)) {
    if (starts[i] %in% notes) next
    key <- as.integer(sub("^## n = ([0-9]+).*", "\\1", old[starts[i]]))
    sections[[as.character(key)]] <- old[starts[i]:ends[i]]
  }
  sections[[as.character(n)]] <- lines
  sections <- sections[order(as.integer(names(sections)))]
  tail_notes <- if (length(notes)) old[notes:ends[match(notes, starts)]]
  writeLines(c(header, unlist(sections, use.names = FALSE), tail_notes), path)
}
