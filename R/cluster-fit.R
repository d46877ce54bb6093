# One fit spread over the workers of a `parallel` cluster.
#
# The rows are split into contiguous blocks; each worker keeps its blocks in
# native memory (completed data, missing pattern, conditional covariances)
# for the whole fit. The master runs the single-process iteration of either
# algorithm (tavo_fit_cluster_cpp) and each of its E-steps is a round trip
# to the workers. "em": the master sends the mean, the two precisions and
# 1/sigma2; each worker runs the Gauss-Seidel E-step on its blocks and
# returns the M-step's sums, which the master adds in worker order and
# finishes with the single-process M-step. "ecm": the workers run the exact
# E-step on their blocks and return the expected sufficient statistics
# around a common centre, which add up to those of the whole sample.

#' Fitting on a cluster
#'
#' `tavo(y, cluster = cl)` spreads one fit over the workers of a cluster
#' made by the \pkg{parallel} package ([parallel::makeCluster()]: PSOCK
#' workers on this or other hosts, FORK workers on this host, or any back-end
#' with the same interface, such as MPI). The estimates are those of the
#' single-process fit up to the order in which sums are added (for `"em"`
#' with one worker they are the same).
#'
#' The rows are split into contiguous blocks, one per worker, and sent once,
#' in the units of the data: each worker divides its block by the row
#' factors (see Units in [tavo()]) and at the end sends back its completed
#' rows in the units of the data, the observed entries exactly as sent (so
#' it also keeps its rows as sent, a second copy of its data). Each worker
#' keeps its block's completed data and the conditional covariances of its
#' missing entries between iterations. For the default
#' `"ecm"` the master runs the iteration and each E-step is one exchange:
#' the master sends the parameters, each worker runs the exact E-step on its
#' rows and returns their log-likelihood and expected sufficient statistics
#' (d f + (d f)^2 numbers). For `"em"` the master sends
#' the mean, the two precision matrices and 1/sigma2; each worker runs the
#' E-step on its rows and returns the sums the M-step needs (a few times
#' d^2 + f^2 + d f numbers) with the log-likelihood of the previous
#' estimates; the master adds them and finishes the M-step. What travels per
#' exchange does not depend on the number of observations. The workers need \pkg{tavo} installed (the same version as
#' the master).
#'
#' @section Loaders: For data larger than the master's memory, pass instead
#'   of `y` a list of functions, one per block of rows, each returning its
#'   block as a numeric n_b x (d f) matrix (rows vectorised column-major,
#'   non-finite entries missing), together with `d` and `f`. Each loader is
#'   sent to and evaluated on a worker (blocks are spread over the workers
#'   contiguously, several per worker if there are more blocks than
#'   workers), so it must carry what it needs, e.g. a file name, and read
#'   from where the worker can. As for `y`, the fit runs with each row
#'   variable divided by a factor (the spread of its observed entries, from
#'   all blocks) and the estimates are reported in the units of the data;
#'   the workers divide their blocks themselves. Starting values are given
#'   in the units of the data; those not given are computed from the blocks
#'   by the same rules as for `y`. A fit that is to iterate needs at least
#'   two observations with an observed entry and an observed entry at every
#'   position, over all blocks. The master then never holds
#'   the sample: the completed data stay on the workers, in the fit's
#'   `blocks` element, until gathered with [tavo_blocks_collect()], written
#'   block by block with [tavo_blocks_write()], imputed and written block by
#'   block with [tavo_impute()] (`write =`), or freed with
#'   [tavo_blocks_free()]. These hand out the rows in the units of the data:
#'   an observed entry comes back divided and multiplied by its row's factor,
#'   so it may differ from the loader's value in the last bit.
#'
#' @section Covariates in the mean: With `mean` and `covariates` (see
#'   [tavo()]) the master builds the model matrix once and sends each block
#'   its rows, so that every block has all its columns, also those of
#'   factor levels a block lacks. For loaders `covariates` holds one row per
#'   row of their blocks, in loader order (checked once the blocks are
#'   loaded); the start, each entry's least squares on the model matrix, is
#'   made from sums of the blocks. `"ecm"` workers return their statistics
#'   with the model matrix's products (about k^2 + k d f more numbers per
#'   E-step, k its columns); `"em"` workers keep a copy of their rows as
#'   loaded, from which each iteration takes the observed entries back
#'   after running on the residuals. [tavo_impute()] of a fit held in
#'   memory draws at each observation's mean on the cluster as in one
#'   process; imputations of a loader fit with covariates are not made yet
#'   (an error says so).
#'
#' @section Failures: A worker that fails (an error in a loader, a worker
#'   process that dies, a reply that is not of the shape asked for) stops
#'   the fit with an error naming the worker and the iteration or stage; no
#'   estimates are returned and the fit's data are removed from the workers
#'   that are still running. A cluster with a dead worker has to be stopped
#'   and made anew.
#'
#'   A fit can be interrupted (Ctrl-C) at any moment, and so can
#'   [tavo_impute()] on a cluster. It then waits for the
#'   workers to finish their current call and frees its data on them,
#'   saying after a second which worker it waits for; interrupting again
#'   leaves that call running. Every request carries the call's id and a
#'   request number, which the worker returns with its answer, so later
#'   fits, imputations and calls on kept blocks skip the answers of
#'   abandoned calls, never taking them for their own
#'   (saying which worker they wait for while it is still busy with one)
#'   and free the data abandoned fits left on the workers. Only calls made
#'   by \pkg{tavo} know to skip those answers: after a second interrupt,
#'   let a \pkg{tavo} call run before using the cluster for anything else.
#'
#' @section Speed: Each E-step costs one round trip to every worker on top
#'   of the E-step on its rows (an `"ecm"` iteration runs two or three
#'   E-steps, an `"em"` iteration one), so the split pays when the blocks are
#'   large.
#'   Workers that can read the master's temporary directory (on the same
#'   host, or on a shared file system) exchange every message longer than
#'   2 KB as a file there, in R's native binary serialisation, and the
#'   socket carries only its name, so that longer messages escape TCP's
#'   small-packet delay (about 40 ms per message of 4 to 64 KB, which an
#'   `"ecm"` E-step's answer is for d f between 23 and 90). The rows
#'   themselves go as plain binary files: the master writes each such
#'   worker's rows straight from `y` (a d x f x n array observation by
#'   observation, as it is stored, the workers turning them into rows), the
#'   worker reads them straight into its memory, and at the end each worker
#'   writes its completed rows (for an array, its completed observations)
#'   and the master reads them straight into the result, so that sending `y`
#'   and gathering the completed data cost about as much as copying them
#'   (a few hundredths of a second per 100 MB). Other workers (on other
#'   hosts; `options(tavo.cluster_files = FALSE)` makes every worker one)
#'   use the cluster's connection only, and there too the rows travel as
#'   native binary, whatever the cluster's `useXDR`: each worker's rows as
#'   one raw vector in the layout of those files (the master packing one
#'   worker's rows at a time beside `y`), which the worker reads straight
#'   into its memory, turning the bytes if its machine has the other byte
#'   order. At the end each worker sends back only the values of its
#'   missing entries, which the master puts into a copy of `y` (with
#'   loaders or a `transform`, the whole completed rows). Longer messages go as one raw
#'   vector of R's native serialisation, and each worker makes its
#'   connection to the master send every answer at once (TCP's "no-delay"),
#'   so that the E-step's statistics are not held back. A fit sends
#'   8 n d f bytes of data plus, per E-step and worker, about
#'   8 (d f + d^2 + f^2) bytes of parameters, and receives 8 bytes per
#'   missing entry plus, per E-step and worker, about 8 ((d f)^2 + d f)
#'   bytes of statistics (see the package's README for measured times).
#'   A fit gains overall when the E-steps saved outweigh sending the data;
#'   loaders send no data.
#'
#' @section MPI: A cluster of MPI ranks made by \pkg{snow} (with \pkg{Rmpi})
#'   is used as any other. The master waits for each rank's answer by
#'   probing for it, so that, as on sockets, a fit or an imputation can be
#'   interrupted while it waits, names a worker it waits for and drops the
#'   late answers of abandoned calls. Start the ranks with `mpirun` and run
#'   the script on rank 0 through the launcher installed with the package,
#'   which makes the cluster `cl` of the other ranks and ends every rank
#'   when the script ends:
#'   \preformatted{mpirun -np 3 Rscript tavo-mpi.R job.R}
#'   (`system.file("mpi", "tavo-mpi.R", package = "tavo")`; the batch script
#'   `tavo-job.sh` beside it runs this under Slurm or PBS). Ranks spawned from
#'   a running session (`snow::makeMPIcluster(2)`) fit as well, but with
#'   Open MPI 4.1 their `stopCluster()` never returns. What differs from
#'   sockets:
#'   * A rank that dies ends the whole MPI job: `mpirun` stops every rank,
#'     the master with it, so no error names the worker. Run the job again.
#'   * Posting a call waits until the rank takes it (an MPI send of more
#'     than a few kilobytes, and with Open MPI's shared-memory transport any
#'     send, is not buffered as a socket's is). A rank still busy with an
#'     abandoned call thus holds up the next call, with no notice, and an
#'     interrupt then takes effect once the rank has taken the call.
#'   * A rank waiting for a message keeps its core busy (MPI's receive
#'     polls): give each rank a core of its own. \pkg{snow} sends through
#'     \pkg{Rmpi}'s `mpi.send.Robj()`, which collects garbage after every
#'     message (a tenth of a second each with a fit's data in memory); the
#'     launcher sends without it.
#'
#' @seealso [tavo()], [tavo_blocks_collect()]
#' @examples
#' \dontrun{
#' cl <- parallel::makeCluster(2)
#' fit <- tavo(airweeks, cluster = cl)
#'
#' # Loaders: each block read by the worker that holds it.
#' files <- sprintf("part-%02d.rds", 1:16)
#' loaders <- lapply(files, function(file) function() readRDS(file))
#' fit <- tavo(loaders, d = 8, f = 8, cluster = cl)
#' tavo_blocks_write(fit$blocks, function(rows, block)
#'   saveRDS(rows, sprintf("completed-%02d.rds", block)))
#' tavo_blocks_free(fit$blocks)
#' parallel::stopCluster(cl)
#' }
#' @name tavo_cluster
NULL

# Sums of blocks' (or workers') statistics, added in the order given; with
# covariates in the mean their design products xtx and xy too.
add_block_sums <- function(parts) {
  add_parts(parts, c("n", "G", "U", "V", "s"))
}

# The E-step statistics of blocks (or workers), added in the order given.
add_estep_stats <- function(parts) {
  add_parts(parts, c("loglik", "n", "sum", "outer", "fallback"))
}

# Elements `keys` of the lists `parts` (and their design products xtx, xy
# when the first has them), each added in the order of the parts.
add_parts <- function(parts, keys) {
  tot <- parts[[1L]]
  if (!is.null(tot$xtx)) keys <- c(keys, "xtx", "xy")
  for (p in parts[-1L]) for (k in keys) tot[[k]] <- tot[[k]] + p[[k]]
  tot
}

# The observed sums of all blocks around `center` (d*f values), added in
# block order. With the user's `call`, each block's sums and their total are
# checked (check_block_sums()).
blocks_observed <- function(exchange, stage, center, call = NULL) {
  parts <- unlist(cluster_run(exchange, stage, "worker_observed", exchange$id, center),
                  recursive = FALSE)
  if (is.null(call)) return(add_observed_sums(parts))
  check_block_sums(parts, exchange, call)
  obs <- add_observed_sums(parts)
  check_finite_sums(obs, "`y`", call)
  obs
}

# The row factors of a loader fit, and the blocks divided by them. The
# factors come from the observed entries of all blocks, first summed around
# 0 for the per-position means, then around those means (row_scale_factors).
# A fit that is to iterate is checked as a sample held in memory is
# (check_identified, warn_constant). `model` (structure, ridge) decides the
# factors and the ridge prior as for a sample in memory. Returns the
# factors, the number of observations with an observed entry, the log
# Jacobian of the scaling (what turns the scaled rows' log-likelihood into
# the user's: -sum_r n_r log s_r, n_r the observed entries of row variable
# r) and the prior's target (NULL without a prior).
scale_blocks <- function(exchange, max_iter, labels, call,
                         model = list(structure = c(Ss = "unstructured"), ridge = 0),
                         rank = 1L) {
  d <- exchange$d
  f <- exchange$f
  stage <- "while scaling its data (before iteration 1)"
  obs <- blocks_observed(exchange, stage, numeric(d * f), call)
  if (!(sum(obs$count) > 0)) abort_arg(call, "`y` has no observed (finite) entries")
  if (max_iter > 0L) {
    check_identified(obs, d, f, labels, "y", call, model$structure, model$ridge, rank)
  }
  m <- obs$sum / obs$count
  m[!(obs$count > 0)] <- 0
  around <- blocks_observed(exchange, stage, m)
  if (max_iter > 0L) warn_constant(around, d, f, labels)
  s <- model_row_factors(around, d, f, model$structure)
  cluster_run(exchange, stage, "worker_scale", exchange$id, s)
  observed <- row_variable_counts(obs$count, d)
  list(scale = s, n_observed = as_count(obs$rows_observed),
       jacobian = -sum(observed * log(s)),
       prior = if (model$ridge > 0) ridge_target(around, d, f, s))
}

# Default starting values from the blocks, by the same rules as for a sample
# held in memory (start_from_observed); Sc and Ss default to identities.
block_start_values <- function(exchange, mu, Sc, Ss, sigma2, call) {
  d <- exchange$d
  f <- exchange$f
  if (is.null(Sc)) Sc <- diag(f)
  if (is.null(Ss)) Ss <- diag(d)
  if (is.null(mu) || is.null(sigma2)) {
    stage <- "while computing starting values (before iteration 1)"
    start <- start_from_observed(function(center) blocks_observed(exchange, stage, center),
                                 d, f, mu, sigma2, function() {
      abort_arg(call, "`y` has no observed (finite) entries in any of its loaders' blocks")
    })
    mu <- start$mu
    sigma2 <- start$sigma2
  }
  list(mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2)
}

# Fits on `cluster`. `x` is the n x (d*f) sample, or a list of loaders (one
# per block, each returning its block's rows on the worker it is sent to);
# NULL starting values are computed from the blocks. Returns the
# single-process driver's result list; with loaders "completed" is NULL,
# "blocks", "n", "n_missing" describe the completed data kept on the workers,
# and the fit has run on the rows divided by the row factors "scale" (d
# values): the estimates are in those units (starting values are given in
# the user's), the blocks hand out rows in the user's. `call` is the user's
# call, for the errors about the sample. `report(iteration, change, loglik)`
# is told each iteration with the log-likelihood at its estimates (computed
# only for a `report`; a loader fit's includes the Jacobian of its scaling,
# and its result the log-likelihood at the estimates, `loglik`). `ecm`: NULL
# for "em", else the "ecm" fit's settings (structure, ridge, prior, control;
# see iterate_blocks); the result has the fit's trace. For a sample `x` held
# here, `scale` (NULL or the d row factors) makes the workers divide their
# blocks by the factors: the fit then runs on the rescaled rows (starting
# values given in those units) and "completed" comes back in x's units,
# with x's observed entries as they are; `centre` (NULL or the observed
# means of the rescaled sample) saves the "ecm" fit a round trip for them.
# `meanwhile`: NULL, or the master's own work, run while the workers load
# their rows; its value is the result's "missing". `x` may also be a d x f x n
# array: "completed" is then the array of the completed observations, with
# `dimnames`, when every worker reads the exchange directory, else rows.
# `design`: NULL, or the n x k model matrix of covariates in the mean, its
# rows in the order of the sample's (of the loaders' blocks'): the master
# holds it and sends each block its rows, so that every block has the same
# columns (a model matrix made per block would lose the columns of the
# levels a block lacks). mu is then d x (f k), and a loader fit's start is
# each position's least squares on the design (design_start_blocks()).
em_cluster <- function(cluster, x, d, f, mu, Sc, Ss, sigma2, sweeps, tol, max_iter,
                       call = sys.call(-1L), labels = list(NULL, NULL),
                       report = NULL, ecm = NULL, scale = NULL, centre = NULL,
                       meanwhile = NULL, dimnames = NULL, design = NULL, pairwise = FALSE) {
  d <- as.integer(d)
  f <- as.integer(f)
  sweeps <- as.integer(sweeps)
  max_iter <- as.integer(max_iter)
  if (is.list(x)) scale <- NULL
  # An "ecm" fit of a sample held here, its start and centre known, starts
  # the blocks as they are loaded: no exchange of its own.
  early <- if (is.null(design) && !is.list(x) && !is.null(ecm) && !is.null(centre) &&
               !is.null(mu) && !is.null(sigma2)) {
    ecm_start_args(plain_matrix(mu), as.double(centre), sweeps, ecm$control)
  }
  exchange <- fit_exchange(cluster, x, d, f, scale, early)
  rm(x)
  keep <- FALSE
  on.exit(if (!keep) release_blocks(exchange))
  missing <- NULL
  load_blocks(exchange, if (!is.null(meanwhile)) function() missing <<- meanwhile())
  if (!is.null(design)) send_design(exchange, design, call)
  s <- NULL
  jacobian <- 0
  if (exchange$loaders) {
    model <- if (is.null(ecm)) list(structure = c(Ss = "unstructured"), ridge = 0) else ecm
    scaled <- scale_blocks(exchange, max_iter, labels, call, model,
                           if (is.null(design)) 1L else ncol(design))
    s <- scaled$scale
    jacobian <- scaled$jacobian
    if (!is.null(ecm)) ecm$prior <- scaled$prior
    stage <- "while computing starting values (before iteration 1)"
    by_design <- if (!is.null(design)) {
      design_start_blocks(exchange, design, s, max_iter, labels, call)
    }
    if (!is.null(by_design) && !is.null(ecm) && ecm$ridge > 0) ecm$prior <- by_design$prior
    start <- start_values(function(center) blocks_observed(exchange, stage, center), d, f,
                          list(mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2), s, function() {
      abort_arg(call, "`y` has no observed (finite) entries in any of its loaders' blocks")
    }, default = by_design)
    # A given mean of one d x f matrix does not start a design's coefficients.
    if (!is.null(by_design)) start$mu <- by_design$mu
  } else {
    start <- block_start_values(exchange, mu, Sc, Ss, sigma2, call)
  }
  start <- list(mu = plain_matrix(start$mu), Sc = plain_matrix(start$Sc),
                Ss = plain_matrix(start$Ss), sigma2 = as.double(start$sigma2))
  stage <- "while loading its data (before iteration 1)"
  if (is.null(ecm)) {
    cluster_run(exchange, stage, "worker_start", exchange$id, start$mu)
  } else {
    if (!is.null(design)) {
      # The blocks centre their statistics at the start's means.
      centre <- numeric(d * f)
    } else if (exchange$loaders || is.null(centre)) {
      obs <- blocks_observed(exchange, stage, numeric(d * f))
      centre <- obs$sum / obs$count
      centre[!(obs$count > 0)] <- 0
    }
    if (is.null(early)) {
      cluster_run(exchange, stage, "worker_ecm_start", exchange$id,
                  ecm_start_args(start$mu, centre, sweeps, ecm$control))
    }
    if (pairwise && is.null(design) && max_iter > 0L) {
      start <- blocks_pairwise_start(exchange,
                                     "while computing starting values (before iteration 1)",
                                     start, ecm)
    }
  }
  out <- iterate_blocks(exchange, start, sweeps, tol, max_iter, report, jacobian, ecm,
                        if (!is.null(ecm)) centre)
  sizes <- exchange$sizes
  if (exchange$loaders) {
    if (is.null(out$loglik)) {
      out$loglik <- blocks_loglik(exchange, "after the last iteration", out$em) + jacobian
    }
    cluster_run(exchange, "after the last iteration", "worker_keep", exchange$id)
    keep <- TRUE
    out$blocks <- new_blocks(cluster, exchange$id, exchange$owner, sizes, d, f)
    out$n <- as_count(sum(sizes))
    out$n_missing <- as_count(sum(vapply(exchange$info, `[[`, 0, "n_missing")))
    out$scale <- s
    out$n_observed <- scaled$n_observed
  } else {
    out["completed"] <- list(collect_blocks(exchange, seq_along(sizes),
                                            "while gathering the completed data",
                                            as_sent = !is.null(scale), dimnames = dimnames))
    if (!is.null(scale)) out$completed_units <- "data"
  }
  if (!is.null(meanwhile)) out["missing"] <- list(missing)
  out
}

# The default start refined from the pairwise covariances of the started
# "ecm" blocks (their sums added in worker and block order), as the fit of
# a sample held in one process refines it (tavo_pairwise_start_cpp()); the
# start as it was when a block keeps no such sums.
blocks_pairwise_start <- function(exchange, stage, start, ecm) {
  parts <- unlist(cluster_run(exchange, stage, "worker_ecm_pairwise", exchange$id),
                  recursive = FALSE)
  if (any(vapply(parts, is.null, logical(1)))) return(start)
  P <- parts[[1L]]$P
  N <- parts[[1L]]$N
  for (p in parts[-1L]) {
    P <- P + p$P
    N <- N + p$N
  }
  prior <- native_prior(ecm)
  tavo_pairwise_start_cpp(P, N, sum(exchange$sizes), exchange$d, exchange$f, start$mu,
                          start$Sc, start$Ss, start$sigma2, ecm$codes, ecm$ridge,
                          prior$rows, prior$cols, as.integer(ecm$control$cm_rounds))
}

# The mean model of a fit from loaders (mean_design()): `covariates` holds
# one row per row of the loaders' blocks, in loader order, which the master
# cannot count before the blocks are loaded (send_design() checks them).
loader_mean_design <- function(mean, covariates, call) {
  check_mean_formula(mean, call)
  if (intercept_only(mean)) return(NULL)
  if (is.null(covariates)) {
    abort_arg(call, paste(
      "a fit from loaders with covariates in `mean` needs `covariates`: a data frame with one",
      "row per row of the loaders' blocks, in loader order"))
  }
  n <- NROW(check_covariates(covariates, NROW(covariates), NULL, call))
  mean_design(mean, covariates, n, NULL, call)
}

# Sends each block of a fit its rows of the design X (the blocks loaded, in
# the order of X's rows), and notes the design's k columns in the exchange.
# A loader fit's covariates must have one row per row of its blocks.
send_design <- function(exchange, X, call) {
  sizes <- exchange$sizes
  if (sum(sizes) != nrow(X)) {
    abort_arg(call, sprintf(
      "`covariates` must have one row per row of the loaders' blocks, in loader order: %.0f rows, not %d",
      sum(sizes), nrow(X)))
  }
  ends <- cumsum(sizes)
  rows <- function(b) X[seq_len(sizes[[b]]) + (ends[[b]] - sizes[[b]]), , drop = FALSE]
  jobs <- lapply(exchange$jobs, function(job) c(job, list(design = lapply(job$blocks, rows))))
  cluster_run(exchange, "while loading its data (before iteration 1)", "worker_design",
              exchange$id, jobs = jobs)
  exchange$k <- ncol(X)
  invisible(exchange)
}

# The start of a loader fit with covariates in the mean, as a sample held in
# memory starts (prepare_sample()), from sums of the blocks: each position's
# least squares on the design over its observed rows (their Gram matrices
# checked as check_position_rank() checks them), the residuals' mean square
# for sigma2 and, for a ridge prior, the target around those fits. The rows
# are those of the blocks divided by the row factors `s`. Returns list(mu
# (d x (f k)), sigma2, prior).
design_start_blocks <- function(exchange, X, s, max_iter, labels, call) {
  d <- exchange$d
  f <- exchange$f
  k <- ncol(X)
  n <- nrow(X)
  stage <- "while computing starting values (before iteration 1)"
  sums <- add_parts(unlist(cluster_run(exchange, stage, "worker_position_sums", exchange$id, s),
                           recursive = FALSE), c("gram", "xy", "count"))
  grams <- lapply(seq_len(d * f), function(p) matrix(sums$gram[p, ], k, k))
  if (max_iter > 0L) {
    short <- which(sums$count < n)
    partial <- lapply(short, function(p) structure(grams[[p]], missing = n - sums$count[[p]]))
    names(partial) <- short - 1L
    check_gram_rank(structure(partial, full = crossprod(X)), n, k, d, f, labels, call)
  }
  coef <- vapply(seq_len(d * f), function(p) {
    tryCatch(solve(grams[[p]], sums$xy[p, ]), error = function(e) numeric(k))
  }, numeric(k))
  coef <- matrix(coef, k)
  rss <- Reduce(`+`, unlist(cluster_run(exchange, stage, "worker_position_sums", exchange$id, s,
                                        coef), recursive = FALSE))
  fit <- list(rss = rss, count = sums$count)
  sigma2 <- sum(rss) / sum(sums$count)
  if (!(is.finite(sigma2) && sigma2 > 0)) sigma2 <- 1
  list(mu = coefficient_blocks(coef, d, f), sigma2 = sigma2, prior = design_ridge_target(fit, d, f))
}

# The log-likelihood of all blocks at the parameters p (mu, Sc, Ss, sigma2),
# added in worker order.
blocks_loglik <- function(exchange, stage, p) {
  Reduce(`+`, cluster_run(exchange, stage, "worker_loglik", exchange$id, p$mu, p$Sc, p$Ss,
                          p$sigma2))
}

# What the workers start their blocks for the "ecm" fit with (see
# tavo_block_ecm_start_cpp): the starting mean, the statistics' centre, the
# sweeps and the limits of `control` (fit_control()).
ecm_start_args <- function(mu, centre, sweeps, control) {
  list(mu = mu, centre = centre, sweeps = sweeps,
       block_limit = as.integer(control$block_limit),
       sum_limit = as.integer(control$sum_limit))
}

# The fit of the started blocks from `start` (mu, Sc, Ss, sigma2): the
# single-process iteration, run by tavo_fit_cluster_cpp, each of whose
# E-steps is one exchange with the workers (blocks_estep()). `ecm`: NULL
# for "em" (the blocks started from start$mu), else structure (codes for Ss
# and Sc), ridge, prior (rows, cols) and control (fit_control()) of the
# "ecm" fit, whose blocks were started around the common `centre`.
# Returns tavo_fit_cluster_cpp's list with completed NULL and sweeps;
# `offset` is added to the log-likelihoods reported and returned. "em"
# computes the log-likelihood of each iteration's estimates only for a
# `report`: without one it returns tavo_cpp's list, and without an
# iteration no loglik.
iterate_blocks <- function(exchange, start, sweeps, tol, max_iter, report = NULL, offset = 0,
                           ecm = NULL, centre = numeric()) {
  algorithm <- if (is.null(ecm)) "em" else "ecm"
  model <- if (is.null(ecm)) list(codes = c(0L, 0L), ridge = 0) else ecm
  ctl <- if (is.null(ecm)) list(step = 0, cm_rounds = 1L) else ecm$control
  told <- if (!is.null(report)) function(k, change, loglik) report(k, change, loglik + offset)
  prior <- native_prior(model)
  res <- tavo_fit_cluster_cpp(blocks_estep(exchange, algorithm, sweeps), exchange$d, exchange$f,
                              as.double(centre), start$mu, start$Sc, start$Ss, start$sigma2,
                              tol, max_iter, as.double(ctl$step), told, model$codes,
                              model$ridge, prior$rows, prior$cols, as.integer(ctl$cm_rounds),
                              algorithm, if (is.null(exchange$k)) 0L else as.integer(exchange$k))
  out <- c(res["em"], list(completed = NULL), res[c("relerror", "iter", "converged")],
           list(sweeps = sweeps))
  # "em" without a report keeps no record: tavo_cpp's list.
  if (is.null(ecm) && is.null(report)) return(out)
  res$trace$loglik <- res$trace$loglik + offset
  c(out, res[c("trace", "criterion", "evaluations", "fallback_rows")],
    if (!is.null(ecm) || res$iter > 0L) list(loglik = res$loglik + offset))
}

# The function through which tavo_fit_cluster_cpp runs the E-steps of
# `algorithm` on the blocks (see its ClusterEStep): each call one exchange,
# the workers' answers added in worker order (each worker's those of its
# blocks in block order). "em": the workers' Gauss-Seidel step at the mean
# mu, precisions A, B and multiplier tau returns the M-step's sums, and with
# `loglik` the log-likelihood at (mu, Sc, Ss, sigma2), the previous
# iteration's estimates, comes with it; without A, that log-likelihood
# alone, after the last iteration.
blocks_estep <- function(exchange, algorithm, sweeps) {
  if (algorithm == "ecm") {
    return(function(iteration, mu, Ss, Sc, sigma2) {
      stage <- if (iteration > 0L) sprintf("during iteration %d", iteration) else "at the estimates"
      add_estep_stats(cluster_run(exchange, stage, "worker_ecm_estep", exchange$id, mu, Ss, Sc,
                                  sigma2))
    })
  }
  function(iteration, mu, Ss, Sc, sigma2, A = NULL, B = NULL, tau = NULL, loglik = FALSE) {
    at <- list(mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2)
    if (is.null(A)) return(blocks_loglik(exchange, "after the last iteration", at))
    stage <- sprintf("during iteration %d", iteration)
    parts <- if (loglik) {
      cluster_run(exchange, stage, "worker_step_loglik", exchange$id, mu, A, B, tau, sweeps, at)
    } else {
      cluster_run(exchange, stage, "worker_step", exchange$id, mu, A, B, tau, sweeps)
    }
    tot <- add_block_sums(parts)
    if (loglik) tot$loglik <- Reduce(`+`, lapply(parts, `[[`, "loglik"))
    tot
  }
}

plain_matrix <- function(m) {
  m <- as.matrix(m)
  matrix(as.double(m), nrow(m), ncol(m))
}
