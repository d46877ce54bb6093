# One EM fit spread over the workers of a `parallel` cluster.
#
# The rows are split into contiguous blocks; each worker keeps its blocks in
# native memory (completed data, missing pattern, conditional covariances)
# for the whole fit. Every iteration the master sends only the mean, the two
# precisions and 1/sigma2; each worker runs the E-step on its blocks and
# returns the M-step's sums per block; the master adds them in block order
# and finishes the M-step exactly as the single-process driver does.

#' Fitting on a cluster
#'
#' `tavo(y, cluster = cl)` spreads one EM fit over the workers of a cluster
#' made by the \pkg{parallel} package ([parallel::makeCluster()]: PSOCK
#' workers on this or other hosts, FORK workers on this host, or any back-end
#' with the same interface, such as MPI). The estimates are those of the
#' single-process fit up to the order in which sums are added (with one
#' worker they are the same).
#'
#' The rows are split into contiguous blocks, one per worker, and sent once.
#' Each worker keeps its block's completed data and the conditional
#' covariances of its missing entries between iterations. Every iteration the
#' master sends only the mean, the two precision matrices and 1/sigma2; each
#' worker runs the E-step on its rows and returns the sums the M-step needs
#' (a few times d^2 + f^2 + d f numbers); the master adds them and finishes
#' the M-step. What travels per iteration does not depend on the number of
#' observations. The workers need \pkg{tavo} installed (the same version as
#' the master).
#'
#' @section Loaders: For data larger than the master's memory, pass instead
#'   of `y` a list of functions, one per block of rows, each returning its
#'   block as a numeric n_b x (d f) matrix (rows vectorised column-major,
#'   non-finite entries missing), together with `d` and `f`. Each loader is
#'   sent to and evaluated on a worker (blocks are spread over the workers
#'   contiguously, several per worker if there are more blocks than
#'   workers), so it must carry what it needs, e.g. a file name, and read
#'   from where the worker can. Starting values not given are computed from
#'   the blocks by the same rules as for `y`. The master then never holds
#'   the sample: the completed data stay on the workers, in the fit's
#'   `blocks` element, until gathered with [tavo_blocks_collect()], written
#'   block by block with [tavo_blocks_write()], or freed with
#'   [tavo_blocks_free()].
#'
#' @section Failures: A worker that fails (an error in a loader, a worker
#'   process that dies) stops the fit with an error naming the worker and the
#'   iteration; no estimates are returned and the fit's data are removed from
#'   the workers that are still running. A cluster with a dead worker has to
#'   be stopped and made anew.
#'
#' @section Speed: Each iteration costs one round trip to every worker on top
#'   of the E-step on its rows, so the split pays when the blocks are large.
#'   Sending `y` once and gathering the completed data at the end go through
#'   the cluster's serialisation (on a socket cluster about a second per
#'   100 MB each way), so a fit gains overall only when it runs enough
#'   iterations to earn that back; loaders send no data.
#'   Messages longer than 4 KB (d f above about 12) can be held back by TCP's
#'   small-packet delay for some 40 ms per exchange; socket clusters avoid
#'   that when made with the "no-delay" option on both sides:
#'   \preformatted{options(socketOptions = "no-delay")
#' cl <- parallel::makePSOCKcluster(2, rscript_args =
#'   c("-e", shQuote("options(socketOptions = 'no-delay')")))}
#'   (a FORK cluster made after the `options()` call inherits it).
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

# Block states of this process, by fit id and block number (used on workers).
.block_states <- new.env(parent = emptyenv())
.fit_counter <- new.env(parent = emptyenv())

# Contiguous split of `n` items into at most `parts` non-empty groups: the
# group number of each item.
contiguous_groups <- function(n, parts) {
  q <- min(n, parts)
  if (q < 1L) return(integer())
  sizes <- diff(round(seq(0, n, length.out = q + 1L)))
  rep.int(seq_len(q), sizes)
}

new_fit_id <- function() {
  k <- (if (is.null(.fit_counter$k)) 0L else .fit_counter$k) + 1L
  .fit_counter$k <- k
  paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), k, sep = "-")
}

# ---- worker side -----------------------------------------------------------
# Each runs on a worker for the blocks of one job (list(blocks, source));
# results come back per block, in block order.

worker_blocks <- function(id, blocks) {
  st <- .block_states[[id]]
  lapply(blocks, function(b) {
    ptr <- st[[as.character(b)]]
    if (is.null(ptr)) stop(sprintf("block %d of this fit is not held here", b), call. = FALSE)
    ptr
  })
}

worker_load <- function(job, id, d, f) {
  st <- .block_states[[id]]
  if (is.null(st)) st <- list()
  out <- vector("list", length(job$blocks))
  for (k in seq_along(job$blocks)) {
    b <- job$blocks[[k]]
    src <- job$source[[k]]
    x <- if (is.function(src)) src() else src
    if (!is.matrix(x) || !(is.double(x) || is.integer(x)) || ncol(x) != d * f) {
      stop(sprintf("the loader of block %d returned %s; expected a numeric matrix with d * f = %d columns",
                   b, describe_value(x), d * f), call. = FALSE)
    }
    storage.mode(x) <- "double"
    st[[as.character(b)]] <- tavo_block_create_cpp(x, d, f)
    assign(id, st, envir = .block_states)
    rm(x)
    out[[k]] <- tavo_block_info_cpp(st[[as.character(b)]])
  }
  out
}

describe_value <- function(x) {
  if (is.matrix(x)) sprintf("a %s matrix with %d columns", typeof(x), ncol(x))
  else sprintf("an object of class \"%s\"", paste(class(x), collapse = "/"))
}

worker_observed <- function(job, id, center) {
  lapply(worker_blocks(id, job$blocks), function(p) tavo_block_observed_cpp(p, center))
}

worker_start <- function(job, id, mu) {
  for (p in worker_blocks(id, job$blocks)) tavo_block_start_cpp(p, mu)
  NULL
}

# One iteration on the worker's blocks; their sums added in block order, so
# that what travels back does not grow with the number of blocks.
worker_step <- function(job, id, mu, A, B, tau, sweeps) {
  add_block_sums(lapply(worker_blocks(id, job$blocks), function(p) {
    tavo_block_step_cpp(p, mu, A, B, tau, sweeps)
  }))
}

worker_completed <- function(job, id) {
  lapply(worker_blocks(id, job$blocks), tavo_block_completed_cpp)
}

worker_trim <- function(job, id) {
  for (p in worker_blocks(id, job$blocks)) tavo_block_trim_cpp(p)
  NULL
}

worker_write <- function(job, id, write) {
  ptrs <- worker_blocks(id, job$blocks)
  lapply(seq_along(ptrs), function(k) {
    write(tavo_block_completed_cpp(ptrs[[k]]), job$blocks[[k]])
  })
}

worker_free <- function(job, id) {
  st <- .block_states[[id]]
  if (!is.null(st)) {
    for (p in st) tavo_block_free_cpp(p)
    rm(list = id, envir = .block_states)
  }
  NULL
}

worker_setup <- function(job, version) {
  mine <- as.character(utils::packageVersion("tavo"))
  if (!identical(mine, version)) {
    stop(sprintf("tavo %s is loaded here, the master runs %s", mine, version), call. = FALSE)
  }
  NULL
}

# Runs the worker function named `op` on `job` and hands back an error as a
# value, so that one failing worker does not break the cluster's exchange and
# can be named.
worker_call <- function(job, op, ...) {
  op <- get(op, mode = "function")
  tryCatch(op(job, ...), error = function(e) {
    structure(list(message = conditionMessage(e)), class = "tavo_worker_error")
  })
}

# ---- master side -----------------------------------------------------------

# The function sent with every exchange: it looks worker_call up on the
# worker. Built at run time so that it is sent as a few hundred bytes of
# code; a function of the namespace would travel with its byte code, and a
# message longer than the connection's 4 KB buffer leaves the socket in
# several writes, which TCP's small-packet delay can hold back for tens of
# milliseconds per exchange.
remote_call <- function() {
  f <- function(job, op, ...) NULL
  body(f) <- quote(get("worker_call", envir = asNamespace("tavo"))(job, op, ...))
  environment(f) <- baseenv()
  f
}

# parallel's node-level exchange, the layer below clusterApply() that every
# cluster back-end implements: post a call to one worker, receive one
# worker's answer. Used directly so that the master always knows which
# workers still owe an answer (after a failure or a user interrupt) and which
# one failed.
send_call <- function(node, fun, args) utils::getFromNamespace("sendCall", "parallel")(node, fun, args)
receive_result <- function(node) utils::getFromNamespace("recvResult", "parallel")(node)

# Runs worker function `op` on each of `workers` (indices into the cluster)
# with its job (`jobs[[k]]`, or `jobs(k)` when `jobs` is a function) and the
# arguments in `...`: the calls are posted to all of them
# first, then the answers received in worker order. Returns the answers;
# stops with the worker's number and `stage` when a worker fails or cannot be
# reached. fit$owed lists the workers whose answer has not been read yet.
cluster_run <- function(fit, stage, op, ..., jobs = fit$jobs, workers = fit$workers) {
  cl <- fit$cluster
  check_workers_alive(fit, workers, stage)
  fun <- remote_call()
  for (k in seq_along(workers)) {
    job <- if (is.function(jobs)) jobs(k) else jobs[[k]]
    sent <- tryCatch(send_call(cl[[workers[[k]]]], fun, c(list(job, op), list(...))),
                     error = function(e) e)
    rm(job)
    if (inherits(sent, "error")) {
      fit$owed <- workers[seq_len(k - 1L)]
      unreachable(fit, workers[[k]], stage, sent)
    }
    fit$owed <- workers[seq_len(k)]
  }
  res <- vector("list", length(workers))
  for (k in seq_along(workers)) {
    r <- tryCatch(receive_result(cl[[workers[[k]]]]), error = function(e) e)
    fit$owed <- workers[-seq_len(k)]
    if (inherits(r, "error")) unreachable(fit, workers[[k]], stage, r)
    if (!is.null(r)) res[[k]] <- r
  }
  for (k in seq_along(res)) {
    msg <- if (inherits(res[[k]], "tavo_worker_error")) res[[k]]$message
           else if (inherits(res[[k]], "try-error")) as.character(res[[k]])
    if (!is.null(msg)) {
      stop(sprintf("worker %d failed %s: %s", workers[[k]], stage, trimws(msg)), call. = FALSE)
    }
  }
  res
}

# Worker j could not be sent its call or its answer could not be read: the
# connection is gone. Reads the answers the other workers owe, so that they
# stay in step with the master, and stops.
unreachable <- function(fit, j, stage, e) {
  fit$dead[[j]] <- TRUE
  settle_pending(fit)
  stop(sprintf("worker %d stopped responding %s (%s); the cluster may have to be restarted",
               j, stage, conditionMessage(e)), call. = FALSE)
}

# The connection of a socket node (PSOCK and FORK clusters), else NULL.
node_connection <- function(node) {
  con <- if (is.list(node)) node[["con"]] else NULL
  if (inherits(con, "connection")) con else NULL
}

# Between exchanges nothing is due from a worker, so a socket that is ready
# to read has been closed by a worker that went away, or holds the answer to
# a call that someone interrupted: either way the worker is out of step.
check_workers_alive <- function(fit, workers, stage) {
  for (j in workers) {
    con <- node_connection(fit$cluster[[j]])
    if (is.null(con)) next
    ready <- tryCatch(socketSelect(list(con), timeout = 0), error = function(e) TRUE)
    if (isTRUE(ready)) {
      fit$dead[[j]] <- TRUE
      stop(sprintf(paste("worker %d is not ready %s: its connection was closed or holds an",
                         "unread result of an earlier call; the cluster may have to be restarted"),
                   j, stage), call. = FALSE)
    }
  }
}

# Reads the answers still owed (after a failure, or when the user interrupted
# an exchange), waiting for them, so that the cluster stays in step with the
# master for later calls. A worker whose answer cannot be read is marked
# dead and left out of the clean-up.
settle_pending <- function(fit) {
  while (length(fit$owed)) {
    j <- fit$owed[[1L]]
    fit$owed <- fit$owed[-1L]
    ok <- tryCatch({
      receive_result(fit$cluster[[j]])
      TRUE
    }, error = function(e) FALSE)
    if (!ok) fit$dead[[j]] <- TRUE
  }
  invisible()
}

# Frees the fit's blocks on the workers still reachable; called on exit.
# Failures here are not reported: a worker that went away has taken its
# blocks with it, and the error that ended the fit is the one that matters.
release_blocks <- function(fit) {
  settle_pending(fit)
  live <- fit$workers[!fit$dead[fit$workers]]
  if (length(live)) {
    try(cluster_run(fit, "while freeing its data", "worker_free", fit$id,
                    jobs = fit$jobs[match(live, fit$workers)], workers = live),
        silent = TRUE)
  }
  invisible()
}

# Sums of blocks' (or workers') statistics, added in the order given.
add_block_sums <- function(parts) {
  tot <- parts[[1L]]
  for (b in seq_along(parts)[-1L]) {
    p <- parts[[b]]
    tot$n <- tot$n + p$n
    tot$G <- tot$G + p$G
    tot$U <- tot$U + p$U
    tot$V <- tot$V + p$V
    tot$s <- tot$s + p$s
  }
  tot
}

# Default starting values from the blocks, by the same rules as for a sample
# held in memory (start_from_observed); Sc and Ss default to identities.
block_start_values <- function(fit, d, f, mu, Sc, Ss, sigma2) {
  if (is.null(Sc)) Sc <- diag(f)
  if (is.null(Ss)) Ss <- diag(d)
  if (is.null(mu) || is.null(sigma2)) {
    observed <- function(center) {
      obs <- unlist(cluster_run(fit, "while computing starting values (before iteration 1)",
                                "worker_observed", fit$id, center),
                    recursive = FALSE)
      add_observed_sums(obs)
    }
    start <- start_from_observed(observed, d, f, mu, sigma2, function() {
      stop("`y` has no observed (finite) entries in any of its loaders' blocks", call. = FALSE)
    })
    mu <- start$mu
    sigma2 <- start$sigma2
  }
  list(mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2)
}

# Fits on `cluster`. `x` is the n x (d*f) sample, or a list of loaders (one
# per block, each returning its block's rows on the worker it is sent to);
# NULL starting values (loaders only) are computed from the blocks. Returns
# the single-process driver's result list; with loaders "completed" is NULL
# and "blocks", "n", "n_missing" describe the completed data kept on the
# workers.
em_cluster <- function(cluster, x, d, f, mu, Sc, Ss, sigma2, sweeps, tol, max_iter) {
  d <- as.integer(d)
  f <- as.integer(f)
  sweeps <- as.integer(sweeps)
  max_iter <- as.integer(max_iter)
  fit <- new_cluster_fit(cluster, x)
  rm(x)
  keep <- FALSE
  on.exit(if (!keep) release_blocks(fit))
  load_blocks(fit, d, f)

  start <- block_start_values(fit, d, f, mu, Sc, Ss, sigma2)
  mu <- plain_matrix(start$mu)
  Sc <- plain_matrix(start$Sc)
  Ss <- plain_matrix(start$Ss)
  sigma2 <- as.double(start$sigma2)
  cluster_run(fit, "while loading its data (before iteration 1)", "worker_start", fit$id, mu)

  relerror <- Inf
  converged <- FALSE
  k <- 0L
  while (k < max_iter) {
    k <- k + 1L
    nxt <- cluster_iteration(fit, k, d, f, mu, Sc, Ss, sigma2, sweeps)
    mu <- nxt$mu
    Sc <- nxt$Sc
    Ss <- nxt$Ss
    sigma2 <- nxt$sigma2
    relerror <- nxt$relerror
    if (isTRUE(tol >= relerror)) {
      converged <- TRUE
      break
    }
  }
  out <- list(
    em = list(B = d, T = f, mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2),
    completed = NULL,
    relerror = relerror,
    iter = k,
    converged = converged,
    sweeps = sweeps
  )
  sizes <- vapply(fit$info, `[[`, 0, "n")
  if (fit$loaders) {
    cluster_run(fit, "after the last iteration", "worker_trim", fit$id)
    out$blocks <- structure(list(cluster = cluster, id = fit$id, owner = fit$owner,
                                 n = sizes, d = d, f = f),
                            class = "tavo_blocks")
    out$n <- as_count(sum(sizes))
    out$n_missing <- as_count(sum(vapply(fit$info, `[[`, 0, "n_missing")))
    keep <- TRUE
  } else {
    out["completed"] <- list(collect_blocks(fit, sizes, seq_along(sizes), d * f,
                                            "while gathering the completed data"))
  }
  out
}

# The state of a fit on `cluster` before anything has been sent: the blocks
# (contiguous rows of the sample `x`, one block per worker, or one block per
# loader when `x` is a list of loaders, the loaders spread contiguously over
# the workers), the workers in use and each one's job.
new_cluster_fit <- function(cluster, x) {
  fit <- new.env(parent = emptyenv())
  fit$loaders <- is.list(x)
  if (fit$loaders) {
    owner <- contiguous_groups(length(x), length(cluster))
    sources <- split(x, owner)
    source <- function(k) sources[[k]]
  } else if (nrow(x) > 0L) {
    group <- contiguous_groups(nrow(x), length(cluster))
    owner <- unique(group)
    # Cut when sent, so that the master holds one block beside x at a time.
    source <- function(k) list(x[group == owner[[k]], , drop = FALSE])
  } else {
    owner <- 1L
    source <- function(k) list(x)
  }
  fit$cluster <- cluster
  fit$id <- new_fit_id()
  fit$owner <- owner
  fit$workers <- unique(owner)
  fit$dead <- logical(length(cluster))
  # The data travel once, with the load; later exchanges name the blocks only.
  fit$jobs <- lapply(fit$workers, function(j) list(blocks = which(owner == j)))
  fit$load_job <- function(k) c(fit$jobs[[k]], list(source = source(k)))
  fit
}

# Sends the blocks (or runs the loaders) and keeps each block's row and
# missing-entry counts in fit$info.
load_blocks <- function(fit, d, f) {
  stage <- "while loading its data (before iteration 1)"
  cluster_run(fit, stage, "worker_setup", as.character(utils::packageVersion("tavo")))
  jobs <- fit$load_job
  rm("load_job", envir = fit)
  fit$info <- unlist(cluster_run(fit, stage, "worker_load", fit$id, d, f, jobs = jobs),
                     recursive = FALSE)
  invisible(fit)
}

# Iteration k from the parameters in force: the precisions as the driver
# computes them, the workers' E-step and sums, their total in worker order,
# and the M-step's end with the relative change.
cluster_iteration <- function(fit, k, d, f, mu, Sc, Ss, sigma2, sweeps) {
  prec <- tavo_precisions_cpp(Sc, Ss)
  tot <- add_block_sums(cluster_run(fit, sprintf("during iteration %d", k), "worker_step",
                                    fit$id, mu, prec$A, prec$B, 1 / sigma2, sweeps))
  tavo_mstep_finish_cpp(d, f, tot$n, tot$G, tot$U, tot$V, tot$s,
        mu, Sc, Ss, sigma2)
}

# A whole number as an integer where it fits, as R counts rows and elements.
as_count <- function(v) if (v <= .Machine$integer.max) as.integer(v) else v

plain_matrix <- function(m) {
  m <- as.matrix(m)
  matrix(as.double(m), nrow(m), ncol(m))
}

# The completed rows of blocks `which` of a fit whose blocks have `sizes` rows
# (bound in the order of `which`), fetched worker by worker into one
# preallocated matrix with p columns, so that the master holds at most one
# worker's rows twice.
collect_blocks <- function(fit, sizes, which, p, stage) {
  sizes <- sizes[which]
  ends <- cumsum(sizes)
  out <- matrix(0, sum(sizes), p)
  for (k in seq_along(fit$workers)) {
    job <- fit$jobs[[k]]
    parts <- cluster_run(fit, stage, "worker_completed", fit$id,
                         jobs = list(job), workers = fit$workers[[k]])[[1L]]
    for (i in seq_along(job$blocks)) {
      for (pos in which(which == job$blocks[[i]])) {
        if (sizes[[pos]] > 0) out[(ends[[pos]] - sizes[[pos]] + 1):ends[[pos]], ] <- parts[[i]]
      }
    }
  }
  out
}

# ---- completed data kept on the workers ------------------------------------

blocks_fit <- function(blocks, which) {
  if (!inherits(blocks, "tavo_blocks")) {
    stop("blocks must be the \"blocks\" element of a fit made with loaders", call. = FALSE)
  }
  nb <- length(blocks$n)
  if (!is.numeric(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1) || any(which > nb)) {
    stop(sprintf("which must hold block numbers between 1 and %d", nb), call. = FALSE)
  }
  which <- as.integer(which)
  workers <- sort(unique(blocks$owner[which]))
  fit <- new.env(parent = emptyenv())
  fit$cluster <- blocks$cluster
  fit$id <- blocks$id
  fit$workers <- workers
  fit$dead <- logical(length(blocks$cluster))
  fit$jobs <- lapply(workers, function(j) list(blocks = unique(which[blocks$owner[which] == j])))
  fit
}

#' Completed data kept on the cluster's workers
#'
#' A fit made on a cluster with loaders (one function per block of rows,
#' evaluated on the worker that holds the block; see [tavo_cluster]) leaves
#' the completed data on the workers, in the `blocks` element of the result.
#' These functions gather them on the master, write them block by block
#' where they are, or free the workers' memory. They need the cluster of the
#' fit, still running. The blocks take the workers' memory until freed with
#' `tavo_blocks_free()` or until the cluster is stopped.
#'
#' @param blocks the `blocks` element of a fit made with loaders.
#' @param which block numbers (in the order of the loaders), by default all.
#' @return `tavo_blocks_collect()`: the completed rows of the chosen blocks,
#'   bound in the order of `which`, as one matrix with d * f columns.
#' @seealso [tavo_cluster]
#' @examples
#' \dontrun{
#' cl <- parallel::makeCluster(2)
#' loaders <- lapply(files, function(file) function() as.matrix(read.csv(file)))
#' fit <- tavo(loaders, d = 8, f = 8, cluster = cl)
#' head(tavo_blocks_collect(fit$blocks, which = 1))
#' tavo_blocks_write(fit$blocks, function(rows, block)
#'   write.csv(rows, sprintf("completed-%03d.csv", block), row.names = FALSE))
#' tavo_blocks_free(fit$blocks)
#' parallel::stopCluster(cl)
#' }
#' @export
tavo_blocks_collect <- function(blocks, which = seq_along(blocks$n)) {
  fit <- blocks_fit(blocks, which)
  on.exit(settle_pending(fit))
  collect_blocks(fit, blocks$n, as.integer(which), blocks$d * blocks$f,
                 "while collecting the completed data")
}

#' @rdname tavo_blocks_collect
#' @param write a function `write(rows, block)` called on the worker that
#'   holds each block, with the block's completed rows and its number.
#' @return `tavo_blocks_write()`: invisibly, the values returned by `write`,
#'   one per block of `which`.
#' @export
tavo_blocks_write <- function(blocks, write, which = seq_along(blocks$n)) {
  if (!is.function(write)) stop("write must be a function(rows, block)", call. = FALSE)
  fit <- blocks_fit(blocks, which)
  on.exit(settle_pending(fit))
  res <- unlist(cluster_run(fit, "while writing the completed data", "worker_write",
                            fit$id, write), recursive = FALSE)
  done <- unlist(lapply(fit$jobs, `[[`, "blocks"))
  invisible(res[match(as.integer(which), done)])
}

#' @rdname tavo_blocks_collect
#' @return `tavo_blocks_free()`: invisibly, `NULL`; afterwards the blocks can
#'   no longer be collected or written.
#' @export
tavo_blocks_free <- function(blocks) {
  fit <- blocks_fit(blocks, seq_along(blocks$n))
  on.exit(settle_pending(fit))
  cluster_run(fit, "while freeing the completed data", "worker_free", fit$id)
  invisible(NULL)
}

#' @export
print.tavo_blocks <- function(x, ...) {
  cat(sprintf("<completed data of %d rows in %d blocks on %d workers>\n",
              as.integer(sum(x$n)), length(x$n), length(unique(x$owner))))
  invisible(x)
}
