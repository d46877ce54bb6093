# Multiple imputation of an analysis with a group effect: the imputation
# model with the analysis' covariate (`mean = ~ group`) against the one
# without it.
#
# Two groups of 30 observations of 2 x 3 matrices; the group effect is 1 on
# every entry. Entry [1, 1] is missing for 40 % of the observations: at
# random (MCAR), or with a probability that depends on the group (0.2 in
# group a, 0.6 in group b: missing at random given the group). m = 20
# imputations by tavo_impute() (its defaults: proper, Bayesian-bootstrap
# refits), the analysis lm(entry [1, 1] ~ group) on each completed sample
# through with(), pooled by Rubin's rules (as mice::pool() pools them). Row
# and column correlations (compound symmetry) weak (0.2, 0.2) or strong
# (0.6, 0.5).
# Beside MI, the same analysis of the full sample before the entries were
# removed and of the complete cases. Writes bench/covariates-mi.md (and the
# replications' estimates and intervals to an .rds beside it).
#
# Usage (from the package root, tavo installed in R_LIBS):
#   R_LIBS=/tmp/lib Rscript bench/covariates-mi.R [replications] [cores] [output]
# Not part of the test suite.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 500L
cores <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1L
out_file <- if (length(args) >= 3L) args[[3L]] else "bench/covariates-mi.md"

source(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  file.path(dirname(if (length(file)) file[[1L]] else "bench/x"), "common.R")
}))
suppressPackageStartupMessages(library(mice))

d <- 2L; f <- 3L; per_group <- 30L; n <- 2L * per_group; m <- 20L
effect <- 1
group <- factor(rep(c("a", "b"), each = per_group))
covariates <- data.frame(group = group)
share <- c(a = 0.2, b = 0.6)  # the group-dependent design; 0.4 on average
cs <- function(k, rho) (1 - rho) * diag(k) + rho
settings <- list(weak = c(row = 0.2, col = 0.2), strong = c(row = 0.6, col = 0.5))
designs <- c("MCAR", "by group")
methods <- c("full data", "complete cases", "MI, mean = ~ 1", "MI, mean = ~ group")

make_sample <- function(corr, design) {
  y <- rtavo(n, matrix(0, d, f), cs(d, corr[["row"]]), cs(f, corr[["col"]]), 1)
  y <- y + rep(effect * (group == "b"), each = d * f)
  p <- if (design == "MCAR") rep(0.4, n) else share[as.character(group)]
  full <- y
  y[1, 1, stats::runif(n) < p] <- NA
  list(y = y, full = full)
}

# The group effect's estimate and 95 % interval from one lm() fit, or from
# the pooled analyses of imputations.
lm_effect <- function(fit) {
  ci <- stats::confint(fit)["groupb", ]
  c(est = stats::coef(fit)[["groupb"]], lo = ci[[1L]], hi = ci[[2L]])
}
# Rubin's rules by hand (rubin(), as mice::pool() computes them, checked
# against it on the first replication of each setting): pool() itself
# costs three times the imputations here.
pooled_effect <- function(mira, check = FALSE) {
  qu <- vapply(mira$analyses, function(a) c(stats::coef(a)[["groupb"]], stats::vcov(a)["groupb", "groupb"]),
               numeric(2))
  out <- rubin(qu[1L, ], qu[2L, ], stats::df.residual(mira$analyses[[1L]]))
  if (check) {
    s <- summary(mice::pool(mira), conf.int = TRUE)
    r <- s[s$term == "groupb", ]
    ref <- c(est = r$estimate, lo = r[["2.5 %"]], hi = r[["97.5 %"]])
    if (!isTRUE(all.equal(unname(out), unname(ref), tolerance = 1e-10))) {
      stop("Rubin's rules by hand differ from mice::pool(): ", toString(out), " against ",
           toString(ref))
    }
  }
  out
}

# One replication of one setting: a 4 x 3 matrix (method x est, lo, hi),
# NA for a method that failed.
one_rep <- function(seed, corr, design, check = FALSE) {
  set.seed(seed)
  s <- make_sample(corr, design)
  out <- matrix(NA_real_, length(methods), 3L, dimnames = list(methods, c("est", "lo", "hi")))
  y11 <- s$full[1, 1, ]
  out[1L, ] <- lm_effect(stats::lm(y11 ~ group))
  kept <- !is.na(s$y[1, 1, ])
  out[2L, ] <- lm_effect(stats::lm(y11 ~ group, subset = kept))
  out[3L, ] <- tryCatch({
    imp <- tavo_impute(tavo(s$y), m = m, seed = seed)
    # The sample's own data frames lack the group: the analysis takes it
    # from here, as an analyst whose imputer did not know it would.
    pooled_effect(with(imp, stats::lm(V1_1 ~ group), shape = "wide"), check)
  }, error = function(e) if (check) stop(e) else NA)
  out[4L, ] <- tryCatch({
    fit <- tavo(s$y, mean = ~ group, covariates = covariates)
    imp <- tavo_impute(fit, m = m, seed = seed)
    pooled_effect(with(imp, stats::lm(V1_1 ~ group), shape = "wide"), check)
  }, error = function(e) if (check) stop(e) else NA)
  out
}

run_setting <- function(corr, design) {
  seeds <- seq_len(reps) + 1e5 * match(design, designs)
  one_rep(seeds[[1L]], corr, design, check = TRUE)
  res <- parallel::mclapply(seeds, one_rep, corr = corr, design = design,
                            mc.cores = cores)
  simplify2array(res)
}

summarise <- function(res, name, design) {
  rows <- lapply(methods, function(k) {
    est <- res[k, "est", ]
    ok <- is.finite(est)
    cover <- res[k, "lo", ok] <= effect & effect <= res[k, "hi", ok]
    data.frame(correlations = name, missingness = design, method = k,
               estimate = mean(est[ok]), bias = mean(est[ok]) - effect,
               bias_se = stats::sd(est[ok]) / sqrt(sum(ok)),
               coverage = mean(cover), coverage_se = sqrt(mean(cover) * (1 - mean(cover)) / sum(ok)),
               width = mean(res[k, "hi", ok] - res[k, "lo", ok]), failed = sum(!ok))
  })
  do.call(rbind, rows)
}

started <- Sys.time()
all_res <- list()
table <- NULL

fmt <- function(v, k = 3) formatC(v, format = "f", digits = k)
# The results so far, written after every setting, so that a run stopped
# early leaves what it has.
write_results <- function() {
  saveRDS(all_res, sub("\\.md$", ".rds", out_file))
  lines <- c(
    "# Multiple imputation of a group effect: the covariate in the imputation model",
    "",
    sprintf("Run %s on %s (R %s, tavo %s, mice %s; %d cores used, on a machine shared with other runs; %.0f min).",
            format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), Sys.info()[["nodename"]],
            getRversion(), utils::packageVersion("tavo"), utils::packageVersion("mice"),
            cores, as.double(difftime(Sys.time(), started, units = "mins"))),
    "",
    "Settings: `bench/covariates-mi.R`. Two groups (a, b) of 30 observations of 2 x 3 matrices,",
    "mean 0 in group a and 1 on every entry in group b, sigma2 = 1, compound-symmetric row and",
    "column correlations, weak (0.2, 0.2) or strong (0.6, 0.5). Entry [1, 1] is missing for 40 %",
    "of the observations: MCAR, or with probability 0.2 in group a and 0.6 in group b (missing",
    "at random given the group). m = 20 imputations by `tavo_impute()` with its defaults,",
    "`lm(V1_1 ~ group)` on each completed sample through `with(imp, ..., shape = \"wide\")`,",
    "pooled by Rubin's rules with the Barnard-Rubin degrees of freedom (as `mice::pool()` computes",
    "them; checked against it on the first replication of each setting).",
    "`MI, mean = ~ 1` imputes from `tavo(y)`, `MI, mean = ~ group` from",
    "`tavo(y, mean = ~ group, covariates = data.frame(group))`. The estimand is the group",
    "effect on entry [1, 1], 1. The two correlation settings share their seeds.",
    sprintf("%d replications per setting; `bias_se` and `coverage_se` are Monte Carlo standard errors.", reps),
    "",
    "| correlations | missingness | method | estimate | bias | bias_se | coverage | coverage_se | mean width | failed |",
    "|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %d |", table$correlations,
            table$missingness, table$method, fmt(table$estimate), fmt(table$bias),
            fmt(table$bias_se), fmt(table$coverage), fmt(table$coverage_se), fmt(table$width),
            table$failed))
  writeLines(lines, out_file)
  lines
}

for (name in names(settings)) {
  for (design in designs) {
    t0 <- proc.time()[["elapsed"]]
    res <- run_setting(settings[[name]], design)
    all_res[[paste(name, design)]] <- res
    table <- rbind(table, summarise(res, name, design))
    message(sprintf("%s, %s: %.0f s", name, design, proc.time()[["elapsed"]] - t0))
    lines <- write_results()
  }
}
cat(lines, sep = "\n")
