# tavo_impute() on a cluster: the bootstrap imputations of a fit held in
# memory spread over the workers; for a fit made from loaders, whose sample
# stays on the workers, bootstrap refits of resamples on the cluster, and
# imputations drawn and written where each block is.

# The bootstrap imputations of a fit held in memory, one per seed
# (bootstrap_imputation() of `task`), a contiguous run of seeds per worker
# of `cluster`, in the order of `seeds`: those of one process. They go
# through the tagged exchange of the fits (cluster_run()), so that answers
# left by an abandoned call (an interrupted imputation's, or fit's) are
# skipped, never taken for this call's.
cluster_bootstraps <- function(cluster, seeds, task) {
  stage <- "while drawing bootstrap imputations"
  owner <- contiguous_groups(length(seeds), length(cluster))
  workers <- unique(owner)
  exchange <- new_exchange(cluster, new_fit_id(), workers,
                           jobs = lapply(workers, function(j) {
                             list(imputations = which(owner == j), seeds = seeds[owner == j])
                           }),
                           rows = c(task$target$n, task$d * task$f))
  on.exit(settle_pending(exchange))
  setup_workers(exchange, stage)
  unlist(cluster_run(exchange, stage, "worker_bootstrap", task), recursive = FALSE)
}

# The random number streams of the imputations of a loader fit
# (L'Ecuyer-CMRG, see tavo_impute()'s Reproducibility): from the start `s0`,
# imputation j has stream j, whose own numbers are the master's (the block
# totals of its resamples, the draws for `newdata`); its substream b draws
# the missing entries of block b, its substream t B + b the counts of block
# b in the t-th resample (B blocks).
imputation_streams <- function(s0, m) {
  out <- vector("list", m)
  s <- s0
  for (j in seq_len(m)) {
    s <- parallel::nextRNGStream(s)
    out[[j]] <- s
  }
  out
}

# Substreams from + 1, ..., from + count of stream s.
substreams <- function(s, from, count) {
  for (i in seq_len(from)) s <- parallel::nextRNGSubStream(s)
  out <- vector("list", count)
  for (i in seq_len(count)) {
    s <- parallel::nextRNGSubStream(s)
    out[[i]] <- s
  }
  out
}

# The replies of a call on kept blocks (one list per worker, one element per
# block) in block order.
in_block_order <- function(exchange, replies) {
  res <- unlist(replies, recursive = FALSE)
  res[order(unlist(lapply(exchange$jobs, `[[`, "blocks")))]
}

# A refit of the kept blocks of `exchange` with observation weights by the
# cluster's EM (iterate_blocks()), from the estimates p (on the fit scale)
# with the settings sweeps, tol, max_iter: the fit of the sample in which
# each observation is repeated as often as its weight says, up to the order
# of the sums. `weights[[b]]` holds block b's weights, or list(stream,
# total) for weights drawn on its worker (worker_refit_begin(); total NULL
# for the Bayesian bootstrap's). Like a sample given to tavo(), the
# weighted sample is first checked
# (check_identified(), a "tavo_error" when it cannot be fitted); the caller
# judges the fitted covariances.
# The blocks hold the fit's completed data again afterwards. Returns the
# estimates on the fit scale (p), iter, converged and relerror.
refit_blocks <- function(exchange, weights, p, sweeps, tol, max_iter, labels, call) {
  d <- exchange$d
  f <- exchange$f
  stage <- "while refitting a resample"
  jobs <- lapply(exchange$jobs, function(job) {
    c(job, list(weights = weights[job$blocks], grams = isTRUE(exchange$grams)))
  })
  ended <- FALSE
  on.exit(if (!ended) {
    try(cluster_run(exchange, stage, "worker_refit_end", exchange$id), silent = TRUE)
  })
  obs <- unlist(cluster_run(exchange, stage, "worker_refit_begin", exchange$id, d * f,
                            jobs = jobs),
                recursive = FALSE)
  total <- list(count = Reduce(`+`, lapply(obs, `[[`, "count")),
                rows_observed = sum(vapply(obs, `[[`, 0, "rows_observed")))
  if (max_iter > 0L) check_identified(total, d, f, labels, "y", call)
  if (!is.null(obs[[1L]]$gram)) {
    lost <- lost_blocks_rank(obs, exchange$k, exchange$full)
    if (!is.null(lost)) return(list(lost = lost))
  }
  cluster_run(exchange, stage, "worker_start", exchange$id, p$mu)
  res <- with_breakdown_context(call, iterate_blocks(exchange, p, sweeps, tol, max_iter))
  ended <- TRUE
  cluster_run(exchange, stage, "worker_refit_end", exchange$id)
  list(p = res$em[c("mu", "Ss", "Sc", "sigma2")], iter = res$iter, converged = res$converged,
       relerror = res$relerror)
}

# Why a multinomial resample of blocks with covariates in the mean cannot
# determine the coefficients, or NULL, from the blocks' answers to
# worker_refit_begin(): a position whose kept rows that observe it have a
# design of rank below k (a level lost, say), as lost_design_rank() judges a
# resample in memory. Every position is looked at, so a rank lost over all
# the kept rows shows too. `full`: the diagonal of the fit's X'X.
lost_blocks_rank <- function(obs, k, full) {
  gram <- Reduce(`+`, lapply(obs, `[[`, "gram"))
  seen <- Reduce(`+`, lapply(obs, `[[`, "seen"))
  for (p in seq_along(seen)) {
    if (!gram_full_rank(matrix(gram[p, ], k, k), seen[[p]], k, full)) {
      return("an entry observed on covariates of rank below the fit's (a level lost)")
    }
  }
  NULL
}

# One bootstrap refit of a loader fit for an imputation whose stream
# `stream` the master is drawing from: resampling weights of the n
# observations are drawn on the workers, each block from a substream of its
# own ("bayesian": Exp(1) weights, the Bayesian bootstrap up to a common
# scale, which the refit ignores; "multinomial": the block totals drawn
# here, the counts within each block on its worker, together a multinomial
# over all n), and the weighted sample is refitted (refit_blocks()) from the
# fit's estimates with its settings. Weights whose refit cannot be fitted or
# gives degenerate estimates (unsound_estimates()) are drawn again, up to
# `tries` times. Returns as bootstrap_refit().
bootstrap_blocks <- function(exchange, fit, stream, resample, call, tries = 50L) {
  nb <- length(exchange$sizes)
  start <- block_estimates(fit)
  labels <- fit_labels(fit)
  causes <- character()
  for (t in seq_len(tries)) {
    totals <- if (resample == "multinomial") {
      as.vector(stats::rmultinom(1L, sum(exchange$sizes), exchange$sizes))
    }
    counts <- substreams(stream, t * nb, nb)
    weights <- lapply(seq_len(nb), function(b) list(stream = counts[[b]], total = totals[b]))
    exchange$grams <- !is.null(totals) && !is.null(exchange$k)
    warned <- NA_character_
    refit <- tryCatch(withCallingHandlers(
      refit_blocks(exchange, weights, start, fit$sweeps, refit_tol(fit), fit$max_iter, labels, call),
      warning = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      }), tavo_error = function(e) e)
    cause <- if (inherits(refit, "tavo_fit_error")) "a variance collapsed to zero"
             else if (inherits(refit, "tavo_error")) "an entry never observed or too few observations"
             else if (!is.null(refit$lost)) refit$lost
             else unsound_estimates(refit$p, labels)
    if (is.null(cause)) {
      return(list(p = refit$p, converged = refit$converged || fit$max_iter == 0L,
                  iter = refit$iter, warning = warned, redrawn = t - 1L))
    }
    causes <- c(causes, cause)
  }
  stop(unusable_refits(tries, causes, call))
}

# A loader fit's estimates on the fit scale, with covariates in the mean its
# coefficient matrices side by side (d x (f k)) as mu, which the blocks'
# refits start from and their draws take.
block_estimates <- function(fit) {
  p <- fit_scale_parameters(fit[c("mu", "Ss", "Sc", "sigma2")], fit$scale)
  if (!is.null(fit_design(fit))) p$mu <- fit_scale_coefficients(fit)
  p
}

# The exchange with a loader fit's blocks for its imputations; with
# covariates in the mean, the design's k columns (the refits' coefficient
# matrices) and the diagonal of X'X (the scale of the resamples' Gram
# matrices) noted in it.
impute_exchange <- function(fit, call) {
  exchange <- blocks_exchange(fit$blocks, NULL, call)
  X <- fit_design(fit)
  if (!is.null(X)) {
    exchange$k <- ncol(X)
    exchange$full <- colSums(X^2)
  }
  exchange
}

# The imputations of a loader fit's own sample, made and written on the
# workers (tavo_impute() with `write`): `a` the checked arguments, s0 the
# start of the streams, `seed` what the result reports. Returns the values
# of `write`, a list per imputation of one per block.
impute_blocks <- function(fit, a, write, s0, seed, call) {
  stage <- "while imputing the completed data"
  exchange <- impute_exchange(fit, call)
  on.exit(settle_pending(exchange))
  setup_workers(exchange, stage)
  exchange$m <- a$m
  if (!is.null(a$bounds)) check_block_bounds(exchange, a$bounds, call)
  nb <- length(exchange$sizes)
  streams <- imputation_streams(s0, a$m)
  refits <- NULL
  if (a$method == "fixed") {
    params <- list(block_estimates(fit))
  } else {
    res <- lapply(streams, function(s) {
      assign(".Random.seed", s, envir = globalenv())
      bootstrap_blocks(exchange, fit, s, a$resample, call)
    })
    params <- lapply(res, `[[`, "p")
    refits <- report_refits(res, fit)
  }
  draws <- lapply(streams, substreams, 0, nb)
  jobs <- lapply(exchange$jobs, function(job) {
    c(job, list(streams = lapply(job$blocks, function(b) lapply(draws, `[[`, b))))
  })
  task <- list(params = params, d = fit$d, f = fit$f, scale = fit$scale,
               transform = fit$transform, bounds = a$bounds, write = write, call = call)
  res <- in_block_order(exchange, cluster_run(exchange, stage, "worker_impute", exchange$id, task, jobs = jobs))
  for (r in res) if (inherits(r, "tavo_block_failure")) abort_arg(call, r[[1L]])
  out <- lapply(seq_len(a$m), function(j) lapply(res, `[[`, j))
  names(out) <- as.character(seq_len(a$m))
  structure(out, seed = seed, refits = refits)
}

# Bootstrap imputations of `newdata` (a$target) from a loader fit: each
# imputation refits a resample on the workers, then draws the new
# observations' missing entries in this process, from its own stream.
impute_newdata_blocks <- function(fit, a, s0, call) {
  exchange <- impute_exchange(fit, call)
  on.exit(settle_pending(exchange))
  setup_workers(exchange, "while refitting a resample")
  res <- lapply(imputation_streams(s0, a$m), function(s) {
    assign(".Random.seed", s, envir = globalenv())
    b <- bootstrap_blocks(exchange, fit, s, a$resample, call)
    b$rows <- draw_target(a$target, b$p, fit, a$bounds, call)
    b
  })
  list(rows = lapply(res, `[[`, "rows"), refits = report_refits(res, fit))
}
