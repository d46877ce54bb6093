# One fit spread over the workers of a `parallel` cluster.
#
# The rows are split into contiguous blocks; each worker keeps its blocks in
# native memory (completed data, missing pattern, conditional covariances)
# for the whole fit. "em": every iteration the master sends only the mean,
# the two precisions and 1/sigma2; each worker runs the E-step on its blocks
# and returns the M-step's sums per block; the master adds them in block
# order and finishes the M-step exactly as the single-process driver does.
# "ecm": the master runs the single-process ECM iteration (tavo_fit_cluster_cpp)
# and each of its E-steps is a round trip: the workers run the exact E-step
# on their blocks and return the expected sufficient statistics around a
# common centre, which add up to those of the whole sample.

#' Fitting on a cluster
#'
#' `tavo(y, cluster = cl)` spreads one fit over the workers of a cluster
#' made by the \pkg{parallel} package ([parallel::makeCluster()]: PSOCK
#' workers on this or other hosts, FORK workers on this host, or any back-end
#' with the same interface, such as MPI). The estimates are those of the
#' single-process fit up to the order in which sums are added (for `"em"`
#' with one worker they are the same).
#'
#' The rows are split into contiguous blocks, one per worker, and sent once.
#' Each worker keeps its block's completed data and the conditional
#' covariances of its missing entries between iterations. For the default
#' `"ecm"` the master runs the iteration and each E-step is one exchange:
#' the master sends the parameters, each worker runs the exact E-step on its
#' rows and returns their log-likelihood and expected sufficient statistics
#' (d f + (d f)^2 numbers; the block also keeps its rows with the missing
#' entries unfilled, a second copy of its data). For `"em"` the master sends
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
#' @section Failures: A worker that fails (an error in a loader, a worker
#'   process that dies, a reply that is not of the shape asked for) stops
#'   the fit with an error naming the worker and the iteration or stage; no
#'   estimates are returned and the fit's data are removed from the workers
#'   that are still running. A cluster with a dead worker has to be stopped
#'   and made anew.
#'
#'   A fit can be interrupted (Ctrl-C) at any moment. It then waits for the
#'   workers to finish their current call and frees its data on them,
#'   saying after a second which worker it waits for; interrupting again
#'   leaves that call running. Every request carries the fit's id and a
#'   request number, which the worker returns with its answer, so later
#'   fits and calls on kept blocks skip the answers of abandoned calls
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
#'   socket carries only its name: sending `y` once and gathering the
#'   completed data cost about as much as writing and reading them, and
#'   longer messages escape TCP's small-packet delay (about 40 ms per
#'   message of 4 to 64 KB, which an `"ecm"` E-step's answer is for d f
#'   between 23 and 90). Other workers use the cluster's connection only
#'   (on a socket cluster about half a second per 100 MB each way);
#'   `options(tavo.cluster_files = FALSE)` makes every worker do so. Such
#'   clusters avoid the small-packet delay when made with the "no-delay"
#'   option on both sides:
#'   \preformatted{options(socketOptions = "no-delay")
#' cl <- parallel::makePSOCKcluster(hosts, rscript_args =
#'   c("-e", shQuote("options(socketOptions = 'no-delay')")))}
#'   A fit gains overall when the E-steps saved outweigh sending the data;
#'   loaders send no data.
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

# Block states of this process, by fit id and block number (used on workers);
# the ids of the fits whose blocks were handed to the user (freed only by
# tavo_blocks_free()); the master's fit and request counters.
.block_states <- new.env(parent = emptyenv())
.kept_fits <- new.env(parent = emptyenv())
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

# The number of the next exchange with the workers; never repeats within a
# session, so a reply carrying it answers that exchange and no other.
next_request <- function() {
  k <- (if (is.null(.fit_counter$request)) 0 else .fit_counter$request) + 1
  .fit_counter$request <- k
  k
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

worker_scale <- function(job, id, s) {
  for (p in worker_blocks(id, job$blocks)) tavo_block_scale_cpp(p, s)
  NULL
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

# The observed-data log-likelihood of the worker's blocks at the parameters
# given (in the units the blocks hold), summed in block order.
worker_loglik <- function(job, id, mu, Sc, Ss, sigma2) {
  total <- 0
  for (p in worker_blocks(id, job$blocks)) total <- total + tavo_block_loglik_cpp(p, mu, Sc, Ss, sigma2)
  total
}

# An "em" iteration that also returns the log-likelihood at `at` (the
# estimates of the previous iteration): one exchange for both.
worker_step_loglik <- function(job, id, mu, A, B, tau, sweeps, at) {
  c(worker_step(job, id, mu, A, B, tau, sweeps),
    list(loglik = worker_loglik(job, id, at$mu, at$Sc, at$Ss, at$sigma2)))
}

worker_ecm_start <- function(job, id, mu, centre, sweeps, block_limit, sum_limit) {
  for (p in worker_blocks(id, job$blocks)) {
    tavo_block_ecm_start_cpp(p, mu, centre, sweeps, block_limit, sum_limit)
  }
  NULL
}

# The exact E-step of the worker's blocks; their statistics added in block
# order.
worker_ecm_estep <- function(job, id, mu, Ss, Sc, sigma2) {
  add_estep_stats(lapply(worker_blocks(id, job$blocks), function(p) {
    tavo_block_ecm_estep_cpp(p, mu, Ss, Sc, sigma2)
  }))
}

worker_completed <- function(job, id) {
  lapply(worker_blocks(id, job$blocks), tavo_block_completed_cpp)
}

# The fit has ended and its blocks go to the user: keep only the completed
# rows, and mark the fit's states as the user's, so that later fits leave
# them alone.
worker_keep <- function(job, id) {
  for (p in worker_blocks(id, job$blocks)) tavo_block_trim_cpp(p)
  assign(id, TRUE, envir = .kept_fits)
  NULL
}

worker_write <- function(job, id, write) {
  ptrs <- worker_blocks(id, job$blocks)
  lapply(seq_along(ptrs), function(k) {
    write(tavo_block_completed_cpp(ptrs[[k]]), job$blocks[[k]])
  })
}

# The first observed entry outside `bounds` (lower, upper: d values) of
# each block, in the user's units: NULL, or its position in the block, its
# value and the block's row count.
worker_bounds <- function(job, id, lower, upper) {
  lapply(worker_blocks(id, job$blocks), function(p) {
    n <- tavo_block_info_cpp(p)$n
    x <- tavo_block_rows_cpp(p, seq_len(n), NA_real_, TRUE)
    k <- first_outside(x, lower, upper)
    if (k > 0) list(at = k, value = x[[k]], n = n)
  })
}

# Starts a refit of the worker's blocks with observation weights: each
# block's weights are given (`job$weights[[k]]` a vector), or drawn as the
# counts of a resample, `total` draws with replacement from the block's rows
# taken from the stream `stream` (list(stream, total)). Returns per block
# what the resample observes: the weighted count of observed entries at each
# position and of observations with an observed entry.
worker_refit_begin <- function(job, id, df) {
  ptrs <- worker_blocks(id, job$blocks)
  lapply(seq_along(ptrs), function(k) {
    p <- ptrs[[k]]
    n <- tavo_block_info_cpp(p)$n
    w <- job$weights[[k]]
    if (is.list(w)) {
      w <- in_stream(w$stream, function() {
        tabulate(sample.int(n, w$total, replace = TRUE), n)
      })$value
    }
    tavo_block_refit_begin_cpp(p, as.double(w))
    weighted_observed(p, n, as.double(w), df)
  })
}

# What a block with observation weights w observes: per position the summed
# weights of the observations that observe it, and the summed weights of
# the observations with an observed entry.
weighted_observed <- function(p, n, w, df) {
  ms <- tavo_block_missing_cpp(p)
  row <- (ms - 1) %% n + 1
  lost <- vapply(split(w[row], factor((ms - 1) %/% n + 1, levels = seq_len(df))), sum, 0)
  empty <- tabulate(row, n) == df
  list(count = sum(w) - unname(lost), rows_observed = sum(w[!empty]))
}

worker_refit_end <- function(job, id) {
  for (p in worker_blocks(id, job$blocks)) tavo_block_refit_end_cpp(p)
  NULL
}

# Runs f() with the random number stream `stream` (a .Random.seed) and
# returns list(value, state) with the stream's state afterwards; this
# process's own stream is left as it was.
in_stream <- function(stream, f) {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) stats::runif(1)
  saved <- get(".Random.seed", envir = env)
  on.exit(assign(".Random.seed", saved, envir = env))
  assign(".Random.seed", stream, envir = env)
  value <- f()
  list(value = value, state = get(".Random.seed", envir = env))
}

# The imputations of the worker's blocks (see impute_block()); per block the
# values `write` returned, one per imputation, or the message of a
# "tavo_block_failure" when the bounds could not be kept.
worker_impute <- function(job, id, task) {
  ptrs <- worker_blocks(id, job$blocks)
  lapply(seq_along(ptrs), function(k) {
    b <- job$blocks[[k]]
    tryCatch(impute_block(ptrs[[k]], b, job$streams[[k]], task), tavo_error = function(e) {
      structure(list(sprintf("%s, in block %d", conditionMessage(e), b)),
                class = "tavo_block_failure")
    })
  })
}

# The m imputations of block b (pointer p) on the worker, each written by
# task$write(rows, b, j) as soon as it is made. Imputation j draws from
# streams[[j]] at the estimates task$params[[j]] (fit scale; one set for
# all with method "fixed"). Draws at one set of estimates share each
# observation's factorisation: as many imputations at a time as keep their
# normal deviates and draws within about the block's own memory.
impute_block <- function(p, b, streams, task) {
  ms <- tavo_block_missing_cpp(p)
  n <- tavo_block_info_cpp(p)$n
  m <- length(streams)
  k <- length(ms)
  fixed <- length(task$params) == 1L
  per <- if (fixed) max(1L, min(m, floor(n * task$d * task$f / max(1, 2 * k)))) else 1L
  out <- vector("list", m)
  for (first in seq(1L, m, by = per)) {
    js <- first:min(m, first + per - 1L)
    z <- matrix(0, k, length(js))
    after <- vector("list", length(js))
    for (i in seq_along(js)) {
      r <- in_stream(streams[[js[[i]]]], function() stats::rnorm(k))
      z[, i] <- r$value
      after[[i]] <- r$state
    }
    est <- task$params[[if (fixed) 1L else first]]
    draws <- tavo_block_draws_cpp(p, est$mu, est$Sc, est$Ss, est$sigma2, z)
    rm(z)
    for (i in seq_along(js)) {
      y <- in_stream(after[[i]], function() {
        y <- tavo_block_rows_cpp(p, seq_len(n), draws[, i], TRUE)
        y <- apply_transform(y, task$d, task$f, task$transform, "inverse", at = ms)
        keep_in_bounds(y, ms, function(obs) {
          draw_rows(tavo_block_rows_cpp(p, obs, NA_real_, FALSE),
                    tavo_block_rows_cpp(p, obs, NA_real_, TRUE), est, task)
        }, task$bounds, task$call)
      })$value
      out[js[[i]]] <- list(task$write(y, b, js[[i]]))
      rm(y)
    }
  }
  out
}

worker_free <- function(job, id) {
  st <- .block_states[[id]]
  if (!is.null(st)) {
    for (p in st) tavo_block_free_cpp(p)
    rm(list = id, envir = .block_states)
  }
  if (exists(id, envir = .kept_fits, inherits = FALSE)) rm(list = id, envir = .kept_fits)
  NULL
}

# The first exchange of every fit and of every call on kept blocks. Frees the
# block states of fits that were abandoned (interrupted before they could
# free them): all but those of fit `id` and those handed to the user.
# Answers whether this worker reads the master's exchange directory: TRUE
# when the probe file there holds `token` (see exchange_files()).
worker_setup <- function(job, version, id, probe = NULL, token = NULL) {
  kept <- c(id, ls(.kept_fits, all.names = TRUE))
  for (old in setdiff(ls(.block_states, all.names = TRUE), kept)) worker_free(job, old)
  mine <- as.character(utils::packageVersion("tavo"))
  if (!identical(mine, version)) {
    stop(sprintf("tavo %s is loaded here, the master runs %s", mine, version), call. = FALSE)
  }
  !is.null(probe) && identical(tryCatch(readLines(probe, n = 1L, warn = FALSE),
                                        error = function(e) NULL, warning = function(w) NULL),
                               token)
}

# Runs the worker function named `op` on `job`. A call that came through the
# exchange directory (a "tavo_spilled" job) is read from its file first; a
# large answer goes back the same way when the job names the directory.
worker_call <- function(job, op, ...) {
  if (inherits(job, "tavo_spilled")) {
    call <- read_spilled(job)
    return(do.call(worker_call, call))
  }
  v <- get(op, mode = "function")(job, ...)
  if (is.null(job$dir)) v else spill(v, job$dir)
}

# ---- master side -----------------------------------------------------------

# The function sent with every exchange. It runs worker_call on the worker
# and returns list(tag, value): `tag` is the request's (fit id and request
# number), echoed so that the master can tell the answer to its call from a
# late answer to an abandoned one; an error, or an interrupt of the worker,
# comes back as the value (the condition), so that one failing worker does
# not break the exchange and can be named. Built at run time so that it is
# sent as a few hundred bytes of code; a function of the namespace would
# travel with its byte code, and a message longer than the connection's 4 KB
# buffer leaves the socket in several writes, which TCP's small-packet delay
# can hold back for tens of milliseconds per exchange.
remote_call <- function() {
  f <- function(tag, job, op, ...) NULL
  body(f) <- quote(list(tag = tag, value = tryCatch(
    get("worker_call", envir = asNamespace("tavo"))(job, op, ...),
    error = identity, interrupt = identity)))
  environment(f) <- baseenv()
  f
}

# The message of a worker's answer that is a failure (see remote_call), else
# NULL.
worker_failure <- function(v) {
  if (inherits(v, "interrupt")) return("interrupted on the worker")
  if (!inherits(v, "error")) return(NULL)
  msg <- tryCatch(conditionMessage(v), error = function(e) NULL)
  if (!is.character(msg) || length(msg) != 1L) "(no message)" else trimws(msg)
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
# arguments in `...`: the calls are posted to all of them first, then the
# answers received in worker order; replies to earlier, abandoned calls are
# read and dropped on the way. Returns the answers, each checked for the
# shape `op` gives; stops with the worker's number and `stage` when a worker
# fails, cannot be reached or answers out of shape. `notice` (a format with
# one %d for the worker), when given, is shown once per worker that has not
# answered within a second. fit$owed lists the workers whose answer to
# request fit$tag has not been read yet.
cluster_run <- function(fit, stage, op, ..., jobs = fit$jobs, workers = fit$workers,
                        notice = NULL) {
  cl <- fit$cluster
  drain_stale(fit, workers, stage)
  fun <- remote_call()
  fit$tag <- list(fit = fit$id, request = next_request())
  fit$owed <- integer()
  blocks <- vector("list", length(workers))
  for (k in seq_along(workers)) {
    job <- if (is.function(jobs)) jobs(k) else jobs[[k]]
    blocks[[k]] <- job$blocks
    call <- c(list(job = job, op = op), list(...))
    rm(job)
    if (isTRUE(fit$shared[workers[[k]]])) {
      call$job$dir <- fit$dir
      spilled <- spill(call, fit$dir)
      if (inherits(spilled, "tavo_spilled")) call <- list(job = spilled, op = op)
    }
    # A message is never cut in two: an interrupt waits until it is written.
    sent <- suspendInterrupts(tryCatch({
      send_call(cl[[workers[[k]]]], fun, c(list(fit$tag), unname(call)))
      fit$owed <- c(fit$owed, workers[[k]])
      NULL
    }, error = function(e) e))
    if (!is.null(sent) && inherits(call$job, "tavo_spilled")) unlink(call$job$path)
    rm(call)
    if (!is.null(sent)) unreachable(fit, workers[[k]], stage, sent)
  }
  res <- vector("list", length(workers))
  for (k in seq_along(workers)) {
    r <- await_answer(fit, workers[[k]], notice)
    if (!r$ok) unreachable(fit, workers[[k]], stage, r$error)
    if (!is.null(r$value)) res[[k]] <- r$value
  }
  for (k in seq_along(res)) {
    msg <- worker_failure(res[[k]])
    if (!is.null(msg)) stop(sprintf("worker %d failed %s: %s", workers[[k]], stage, msg), call. = FALSE)
  }
  for (k in seq_along(res)) {
    problem <- reply_problem(op, res[[k]], blocks[[k]], fit)
    if (!is.null(problem)) {
      stop(sprintf("worker %d returned a malformed reply %s: %s", workers[[k]], stage, problem),
           call. = FALSE)
    }
  }
  res
}

# A reply read from a worker answers request `tag` when it carries the tag;
# anything else is the late answer to a call that was abandoned (an
# interrupted fit's, or another caller's).
is_answer <- function(r, tag) is.list(r) && identical(r[["tag"]], tag)

# Reads worker j's replies until the answer to request fit$tag: list(ok =
# TRUE, value) with the answer's value, or list(ok = FALSE, error) when the
# connection fails. On a socket the master waits for a reply to arrive with
# interrupts allowed (showing `notice` after a second) and reads it whole
# with interrupts held back, so that an interrupt never leaves half a
# message in the connection.
await_answer <- function(fit, j, notice = NULL) {
  node <- fit$cluster[[j]]
  con <- node_connection(node)
  told <- FALSE
  read <- function() tryCatch({
    v <- receive_result(node)
    if (is_answer(v, fit$tag)) {
      fit$owed <- setdiff(fit$owed, j)
      value <- v[["value"]]
      list(ok = TRUE, answered = TRUE,
           value = if (inherits(value, "tavo_spilled")) read_spilled(value) else value)
    } else {
      drop_stale(v)
      list(ok = TRUE, answered = FALSE)
    }
  }, error = function(e) {
    fit$owed <- setdiff(fit$owed, j)
    list(ok = FALSE, error = e)
  })
  repeat {
    if (is.null(con)) {
      r <- read()
    } else {
      # A failing select leaves the connection to the read, which reports it.
      while (!isTRUE(tryCatch(socketSelect(list(con), timeout = 1), error = function(e) TRUE))) {
        if (!told && !is.null(notice)) {
          message(sprintf(notice, j))
          told <- TRUE
        }
      }
      r <- suspendInterrupts(read())
    }
    if (!r$ok || r$answered) return(r[c("ok", "value", "error")])
  }
}

# Before an exchange nothing is due from a worker: a socket that is ready to
# read holds late answers to abandoned calls, which are read and dropped, or
# has been closed by a worker that went away.
drain_stale <- function(fit, workers, stage) {
  for (j in workers) {
    con <- node_connection(fit$cluster[[j]])
    if (is.null(con)) next
    while (isTRUE(tryCatch(socketSelect(list(con), timeout = 0), error = function(e) TRUE))) {
      r <- suspendInterrupts(tryCatch({
        drop_stale(receive_result(fit$cluster[[j]]))
        NULL
      }, error = function(e) e))
      if (!is.null(r)) unreachable(fit, j, stage, r)
    }
  }
}

# Worker j could not be sent its call or its answer could not be read: the
# connection is gone. Reads the answers the other workers owe, so that they
# stay in step with the master, and stops.
unreachable <- function(fit, j, stage, e) {
  fit$dead[[j]] <- TRUE
  fit$owed <- setdiff(fit$owed, j)
  settle_pending(fit)
  stop(sprintf("worker %d stopped responding %s (%s); the cluster may have to be restarted",
               j, stage, conditionMessage(e)), call. = FALSE)
}

# The connection of a socket node (PSOCK and FORK clusters), else NULL.
node_connection <- function(node) {
  con <- if (is.list(node)) node[["con"]] else NULL
  if (inherits(con, "connection")) con else NULL
}

# Reads the answers still owed (after a failure, or when the user interrupted
# an exchange), waiting for them, so that the cluster stays in step with the
# master for later calls. A worker whose answer cannot be read is marked
# dead and left out of the clean-up. Interrupting this wait leaves the
# answers to be dropped by the next exchange.
settle_pending <- function(fit) {
  while (length(fit$owed)) {
    j <- fit$owed[[1L]]
    r <- await_answer(fit, j, "waiting for worker %d to finish its current call")
    if (!r$ok) fit$dead[[j]] <- TRUE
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

# The first exchange of a fit or of a call on kept blocks (worker_setup). A
# worker that does not answer it within a second is still running an
# earlier call, typically a loader of a fit that was interrupted.
# It also tells which workers share the master's exchange directory
# (fit$shared, by worker; fit$dir).
setup_workers <- function(fit, stage) {
  ex <- exchange_files()
  seen <- cluster_run(fit, stage, "worker_setup", as.character(utils::packageVersion("tavo")),
                      fit$id, ex$probe, ex$token,
                      notice = paste("worker %d is still busy with an earlier call (of an",
                                     "interrupted fit?); waiting for it to finish"))
  fit$dir <- ex$dir
  fit$shared <- logical(length(fit$cluster))
  fit$shared[fit$workers] <- vapply(seen, isTRUE, TRUE)
  invisible(fit)
}

# ---- the exchange directory ------------------------------------------------
# A socket cluster's messages go through R's serialisation on a connection,
# which writes a message longer than its 4 KB buffer in several pieces: TCP
# then holds the later pieces back until the first is acknowledged, and the
# receiver delays that acknowledgement by some 40 ms. An "ecm" E-step's
# answer ((d f)^2 numbers) would pay that at every exchange. Workers that
# can read the master's temporary directory (same host, or a shared file
# system) therefore exchange every message longer than `spill_bytes` as a
# file there, in native binary serialisation (no byte swapping, which also
# makes sending the sample and gathering the completed data cheaper); the
# socket carries a few hundred bytes naming the file. Other workers, and
# every worker when option tavo.cluster_files is FALSE, use the socket only.
spill_bytes <- 2048

# The exchange directory of this session, its probe file and the token the
# probe holds (a worker that reads the token sees the directory); NULL when
# the option is off or the directory cannot be written.
exchange_files <- function() {
  if (isFALSE(getOption("tavo.cluster_files", TRUE))) return(NULL)
  dir <- file.path(tempdir(), "tavo-exchange")
  probe <- file.path(dir, "probe")
  if (is.null(.fit_counter$token) || !file.exists(probe)) {
    token <- paste("tavo", Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"))
    ok <- tryCatch({
      dir.create(dir, showWarnings = FALSE)
      writeLines(token, probe)
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (!ok) return(NULL)
    .fit_counter$token <- token
  }
  list(dir = dir, probe = probe, token = .fit_counter$token)
}

# `v` itself when it is short, else a "tavo_spilled" note naming the file in
# `dir` that now holds it.
spill <- function(v, dir) {
  if (utils::object.size(v) <= spill_bytes) return(v)
  path <- tempfile("spill-", tmpdir = dir)
  con <- file(path, "wb")
  ok <- FALSE
  on.exit({
    close(con)
    if (!ok) unlink(path)
  })
  serialize(v, con, xdr = FALSE)
  ok <- TRUE
  structure(list(path = path), class = "tavo_spilled")
}

# The value a "tavo_spilled" note names; its file is removed.
read_spilled <- function(note) {
  con <- file(note$path, "rb")
  on.exit({
    close(con)
    unlink(note$path)
  })
  unserialize(con)
}

# A reply that answers no current call is dropped, with its file if it has one.
drop_stale <- function(r) {
  v <- if (is.list(r)) r[["value"]]
  if (inherits(v, "tavo_spilled") && is.character(v$path)) unlink(v$path)
  invisible()
}

# ---- shapes of the workers' replies ------------------------------------------

# What is wrong with `v`, worker function `op`'s answer for `blocks` of
# `fit`, as "expected ...; got ...", or NULL when it has the right shape.
reply_problem <- function(op, v, blocks, fit) {
  d <- fit$d
  f <- fit$f
  switch(op,
    worker_setup = if (!is.logical(v) || length(v) != 1L || is.na(v)) {
      paste0("expected TRUE or FALSE; got ", describe(v))
    },
    worker_scale = , worker_start = , worker_keep = , worker_free = ,
    worker_refit_end = , worker_ecm_start =
      if (!is.null(v)) paste0("expected NULL; got ", describe(v)),
    worker_step = list_problem(v, list(n = 1L, G = c(d, f), U = c(d, d), V = c(f, f), s = 1L)),
    worker_step_loglik = list_problem(v, list(n = 1L, G = c(d, f), U = c(d, d), V = c(f, f),
                                              s = 1L, loglik = 1L)),
    worker_loglik = if (!is.numeric(v) || length(v) != 1L || is.object(v)) {
      paste0("expected a number; got ", describe(v))
    },
    worker_ecm_estep = list_problem(v, list(loglik = 1L, n = 1L, sum = -d * f,
                                            outer = c(d * f, d * f), fallback = 1L)),
    worker_load = per_block_problem(v, blocks, function(b, e) {
      list_problem(e, list(n = 1L, n_missing = 1L), function(e) {
        e$n >= 0 && e$n == round(e$n) && e$n_missing >= 0 && e$n_missing <= e$n * d * f
      }, "with n a row count and n_missing a count of at most n * d * f")
    }),
    worker_observed = per_block_problem(v, blocks, function(b, e) {
      list_problem(e, list(sum = -d * f, count = -d * f, sumsq = 1L,
                           sumsq_position = -d * f, rows_observed = 1L))
    }),
    worker_completed = per_block_problem(v, blocks, function(b, e) {
      want <- c(fit$sizes[[b]], d * f)
      if (!is.numeric(e) || !identical(as.integer(dim(e)), as.integer(want))) {
        sprintf("expected a numeric %.0f x %d matrix; got %s", want[[1L]], d * f, describe(e))
      }
    }),
    worker_write = if (!is.list(v) || length(v) != length(blocks)) {
      sprintf("expected a list with one value per block (%d); got %s", length(blocks), describe(v))
    },
    worker_bounds = per_block_problem(v, blocks, function(b, e) {
      if (!is.null(e)) {
        list_problem(e, list(at = 1L, value = 1L, n = 1L), function(e) {
          e$at >= 1 && e$at <= e$n * d * f
        }, "with `at` a position in the block")
      }
    }),
    worker_refit_begin = per_block_problem(v, blocks, function(b, e) {
      list_problem(e, list(count = -d * f, rows_observed = 1L))
    }),
    worker_impute = per_block_problem(v, blocks, function(b, e) {
      if (!is.list(e) || !(length(e) == fit$m || inherits(e, "tavo_block_failure"))) {
        sprintf("expected a list with one value per imputation (%d); got %s", fit$m, describe(e))
      }
    }),
    NULL)
}

# A reply made of one element per block: the first block's problem.
per_block_problem <- function(v, blocks, problem) {
  if (!is.list(v) || length(v) != length(blocks)) {
    return(sprintf("expected a list with one element per block (%d); got %s",
                   length(blocks), describe(v)))
  }
  for (k in seq_along(blocks)) {
    p <- problem(blocks[[k]], v[[k]])
    if (!is.null(p)) return(sprintf("for block %d, %s", blocks[[k]], p))
  }
  NULL
}

# A named list of numeric elements: `spec` gives each element's shape, 1 for
# one number, -k for k numbers, c(r, c) for an r x c matrix; `valid(v)`, when
# given, checks the values (described by `what`).
list_problem <- function(v, spec, valid = NULL, what = NULL) {
  shape <- vapply(spec, function(s) {
    if (length(s) == 2L) sprintf("a %d x %d matrix", s[[1L]], s[[2L]])
    else if (s > 0) "a number" else sprintf("%d numbers", -s)
  }, "")
  expected <- sprintf("expected a list of %s, all numeric%s",
                      paste(sprintf("%s (%s)", names(spec), shape), collapse = ", "),
                      if (is.null(what)) "" else paste0(", ", what))
  if (!is.list(v) || is.null(names(v))) return(sprintf("%s; got %s", expected, describe(v)))
  for (nm in names(spec)) {
    e <- v[[nm]]
    s <- spec[[nm]]
    ok <- is.numeric(e) && !is.object(e) &&
      (if (length(s) == 2L) identical(as.integer(dim(e)), as.integer(s))
       else length(e) == abs(s) && length(dim(e)) <= 2L)
    if (!ok) return(sprintf("%s; got %s as `%s`", expected, describe(e), nm))
  }
  if (!is.null(valid) && !isTRUE(valid(v))) {
    return(sprintf("%s; got %s", expected,
                   paste(sprintf("%s = %s", names(spec), vapply(v[names(spec)], function(e)
                     paste(format(e), collapse = " "), "")), collapse = ", ")))
  }
  NULL
}

# ---- the fit -----------------------------------------------------------------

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

# The E-step statistics of blocks (or workers), added in the order given.
add_estep_stats <- function(parts) {
  tot <- parts[[1L]]
  for (p in parts[-1L]) for (k in c("loglik", "n", "sum", "outer", "fallback")) tot[[k]] <- tot[[k]] + p[[k]]
  tot
}

# The observed sums of all blocks around `center` (d*f values), added in
# block order.
blocks_observed <- function(fit, stage, center) {
  add_observed_sums(unlist(cluster_run(fit, stage, "worker_observed", fit$id, center),
                           recursive = FALSE))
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
scale_blocks <- function(fit, max_iter, labels, call,
                         model = list(structure = c(Ss = "unstructured"), ridge = 0)) {
  d <- fit$d
  f <- fit$f
  stage <- "while scaling its data (before iteration 1)"
  obs <- blocks_observed(fit, stage, numeric(d * f))
  if (!(sum(obs$count) > 0)) abort_arg(call, "`y` has no observed (finite) entries")
  if (max_iter > 0L) check_identified(obs, d, f, labels, "y", call, warn = model$ridge == 0)
  m <- obs$sum / obs$count
  m[!(obs$count > 0)] <- 0
  around <- blocks_observed(fit, stage, m)
  if (max_iter > 0L) warn_constant(around, d, f, labels)
  s <- model_row_factors(around, d, f, model$structure)
  cluster_run(fit, stage, "worker_scale", fit$id, s)
  observed <- as.vector(rowsum(obs$count, rep(seq_len(d), f), reorder = TRUE))
  list(scale = s, n_observed = as_count(obs$rows_observed),
       jacobian = -sum(observed * log(s)),
       prior = if (model$ridge > 0) ridge_target(around, d, f, s))
}

# Default starting values from the blocks, by the same rules as for a sample
# held in memory (start_from_observed); Sc and Ss default to identities.
block_start_values <- function(fit, mu, Sc, Ss, sigma2, call) {
  d <- fit$d
  f <- fit$f
  if (is.null(Sc)) Sc <- diag(f)
  if (is.null(Ss)) Ss <- diag(d)
  if (is.null(mu) || is.null(sigma2)) {
    stage <- "while computing starting values (before iteration 1)"
    start <- start_from_observed(function(center) blocks_observed(fit, stage, center),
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
# see ecm_blocks), and the result adds its trace.
em_cluster <- function(cluster, x, d, f, mu, Sc, Ss, sigma2, sweeps, tol, max_iter,
                       call = sys.call(-1L), labels = list(NULL, NULL),
                       report = NULL, ecm = NULL) {
  d <- as.integer(d)
  f <- as.integer(f)
  sweeps <- as.integer(sweeps)
  max_iter <- as.integer(max_iter)
  fit <- new_cluster_fit(cluster, x, d, f)
  rm(x)
  keep <- FALSE
  on.exit(if (!keep) release_blocks(fit))
  load_blocks(fit)
  s <- NULL
  jacobian <- 0
  if (fit$loaders) {
    model <- if (is.null(ecm)) list(structure = c(Ss = "unstructured"), ridge = 0) else ecm
    scaled <- scale_blocks(fit, max_iter, labels, call, model)
    s <- scaled$scale
    jacobian <- scaled$jacobian
    if (!is.null(ecm)) ecm$prior <- scaled$prior
    stage <- "while computing starting values (before iteration 1)"
    start <- start_values(function(center) blocks_observed(fit, stage, center), d, f,
                          list(mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2), s, function() {
      abort_arg(call, "`y` has no observed (finite) entries in any of its loaders' blocks")
    })
  } else {
    start <- block_start_values(fit, mu, Sc, Ss, sigma2, call)
  }
  mu <- plain_matrix(start$mu)
  Sc <- plain_matrix(start$Sc)
  Ss <- plain_matrix(start$Ss)
  sigma2 <- as.double(start$sigma2)
  out <- if (is.null(ecm)) {
    em_blocks(fit, mu, Sc, Ss, sigma2, sweeps, tol, max_iter, report, jacobian)
  } else {
    ecm_blocks(fit, mu, Sc, Ss, sigma2, sweeps, tol, max_iter, report, jacobian, ecm)
  }
  sizes <- fit$sizes
  if (fit$loaders) {
    if (is.null(out$loglik)) {
      out$loglik <- blocks_loglik(fit, "after the last iteration", out$em) + jacobian
    }
    cluster_run(fit, "after the last iteration", "worker_keep", fit$id)
    keep <- TRUE
    out$blocks <- structure(list(cluster = cluster, id = fit$id, owner = fit$owner,
                                 n = sizes, d = d, f = f),
                            class = "tavo_blocks")
    out$n <- as_count(sum(sizes))
    out$n_missing <- as_count(sum(vapply(fit$info, `[[`, 0, "n_missing")))
    out$scale <- s
    out$n_observed <- scaled$n_observed
  } else {
    out["completed"] <- list(collect_blocks(fit, seq_along(sizes),
                                            "while gathering the completed data"))
  }
  out
}

# The "em" iteration on the started blocks: tavo_cpp's list (completed NULL)
# plus, with a `report`, loglik at the estimates. The log-likelihood at an
# iteration's estimates comes with the next iteration's exchange, so an
# iteration is reported when the next one has run, the last one after one
# more exchange; `offset` is added to each.
em_blocks <- function(fit, mu, Sc, Ss, sigma2, sweeps, tol, max_iter, report, offset) {
  cluster_run(fit, "while loading its data (before iteration 1)", "worker_start", fit$id, mu)
  relerror <- Inf
  converged <- FALSE
  loglik <- NULL
  k <- 0L
  while (k < max_iter) {
    k <- k + 1L
    at <- if (k > 1L && !is.null(report)) list(mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2)
    nxt <- cluster_iteration(fit, k, mu, Sc, Ss, sigma2, sweeps, at)
    if (!is.null(at)) report(k - 1L, relerror, nxt$loglik + offset)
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
  em <- list(B = fit$d, T = fit$f, mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2)
  if (k > 0L && !is.null(report)) {
    loglik <- blocks_loglik(fit, "after the last iteration", em) + offset
    report(k, relerror, loglik)
  }
  out <- list(em = em, completed = NULL, relerror = relerror, iter = k,
              converged = converged, sweeps = sweeps)
  if (!is.null(loglik)) out$loglik <- loglik
  out
}

# The log-likelihood of all blocks at the parameters p (mu, Sc, Ss, sigma2),
# added in worker order.
blocks_loglik <- function(fit, stage, p) {
  Reduce(`+`, cluster_run(fit, stage, "worker_loglik", fit$id, p$mu, p$Sc, p$Ss, p$sigma2))
}

# The "ecm" fit on the loaded blocks: the blocks are started around the
# common centre (the observed means of all blocks) and tavo_fit_cluster_cpp
# iterates, each E-step a round trip to the workers. `ecm` holds structure
# (codes for Ss and Sc), ridge, prior (rows, cols) and control
# (fit_control()). Returns tavo_fit_cluster_cpp's list with completed NULL
# and sweeps; `offset` is added to the log-likelihoods reported and returned.
ecm_blocks <- function(fit, mu, Sc, Ss, sigma2, sweeps, tol, max_iter, report, offset, ecm) {
  d <- fit$d
  f <- fit$f
  ctl <- ecm$control
  stage <- "while loading its data (before iteration 1)"
  obs <- blocks_observed(fit, stage, numeric(d * f))
  centre <- obs$sum / obs$count
  centre[!(obs$count > 0)] <- 0
  cluster_run(fit, stage, "worker_ecm_start", fit$id, mu, centre, sweeps,
              as.integer(ctl$block_limit), as.integer(ctl$sum_limit))
  estep <- function(iteration, mu, Ss, Sc, sigma2) {
    stage <- if (iteration > 0L) sprintf("during iteration %d", iteration) else "at the estimates"
    add_estep_stats(cluster_run(fit, stage, "worker_ecm_estep", fit$id, mu, Ss, Sc, sigma2))
  }
  told <- if (!is.null(report)) function(k, change, loglik) report(k, change, loglik + offset)
  prior <- if (ecm$ridge > 0) ecm$prior else list(rows = numeric(), cols = numeric())
  res <- tavo_fit_cluster_cpp(estep, d, f, centre, mu, Sc, Ss, sigma2, tol, max_iter,
                              as.double(ctl$step), told, ecm$codes, ecm$ridge,
                              prior$rows, prior$cols, as.integer(ctl$cm_rounds))
  res$trace$loglik <- res$trace$loglik + offset
  res$loglik <- res$loglik + offset
  c(res[c("em", "relerror", "iter", "converged")], list(completed = NULL, sweeps = sweeps),
    res[c("trace", "criterion", "evaluations", "fallback_rows", "loglik")])
}

# The state of a fit on `cluster` before anything has been sent: the blocks
# (contiguous rows of the sample `x`, one block per worker, or one block per
# loader when `x` is a list of loaders, the loaders spread contiguously over
# the workers), the workers in use and each one's job.
new_cluster_fit <- function(cluster, x, d, f) {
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
  fit$d <- d
  fit$f <- f
  fit$owner <- owner
  fit$workers <- unique(owner)
  fit$dead <- logical(length(cluster))
  fit$owed <- integer()
  # The data travel once, with the load; later exchanges name the blocks only.
  fit$jobs <- lapply(fit$workers, function(j) list(blocks = which(owner == j)))
  fit$load_job <- function(k) c(fit$jobs[[k]], list(source = source(k)))
  fit
}

# Sends the blocks (or runs the loaders) and keeps each block's row and
# missing-entry counts in fit$info, its rows in fit$sizes.
load_blocks <- function(fit) {
  stage <- "while loading its data (before iteration 1)"
  setup_workers(fit, stage)
  jobs <- fit$load_job
  rm("load_job", envir = fit)
  fit$info <- unlist(cluster_run(fit, stage, "worker_load", fit$id, fit$d, fit$f, jobs = jobs),
                     recursive = FALSE)
  fit$sizes <- vapply(fit$info, function(i) as.double(i$n), 0)
  invisible(fit)
}

# Iteration k from the parameters in force: the precisions as the driver
# computes them, the workers' E-step and sums, their total in worker order,
# and the M-step's end with the relative change. With `at` (mu, Sc, Ss,
# sigma2), the same exchange returns the log-likelihood there (`loglik`).
cluster_iteration <- function(fit, k, mu, Sc, Ss, sigma2, sweeps, at = NULL) {
  prec <- tavo_precisions_cpp(Sc, Ss)
  stage <- sprintf("during iteration %d", k)
  parts <- if (is.null(at)) {
    cluster_run(fit, stage, "worker_step", fit$id, mu, prec$A, prec$B, 1 / sigma2, sweeps)
  } else {
    cluster_run(fit, stage, "worker_step_loglik", fit$id, mu, prec$A, prec$B, 1 / sigma2,
                sweeps, at)
  }
  tot <- add_block_sums(parts)
  nxt <- tavo_mstep_finish_cpp(fit$d, fit$f, tot$n, tot$G, tot$U, tot$V, tot$s,
                               mu, Sc, Ss, sigma2)
  if (!is.null(at)) nxt$loglik <- Reduce(`+`, lapply(parts, `[[`, "loglik"))
  nxt
}

# A whole number as an integer where it fits, as R counts rows and elements.
as_count <- function(v) if (v <= .Machine$integer.max) as.integer(v) else v

plain_matrix <- function(m) {
  m <- as.matrix(m)
  matrix(as.double(m), nrow(m), ncol(m))
}

# The completed rows of blocks `which` of a fit (bound in the order of
# `which`), fetched worker by worker into one preallocated matrix, so that
# the master holds at most one worker's rows twice.
collect_blocks <- function(fit, which, stage) {
  sizes <- fit$sizes[which]
  ends <- cumsum(sizes)
  out <- matrix(0, sum(sizes), fit$d * fit$f)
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

# The state of a call on kept blocks `which` (checked; NULL for all of
# them); errors about the arguments name `call`.
blocks_fit <- function(blocks, which, call) {
  if (!inherits(blocks, "tavo_blocks")) {
    abort_arg(call, "`blocks` must be the \"blocks\" element of a fit made with loaders, not ",
              describe(blocks))
  }
  nb <- length(blocks$n)
  if (is.null(which)) which <- seq_len(nb)
  if (!is_real(which) || !length(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1) || any(which > nb)) {
    abort_arg(call, sprintf("`which` must hold block numbers between 1 and %d, not %s",
                            nb, describe(which)))
  }
  which <- as.integer(which)
  workers <- sort(unique(blocks$owner[which]))
  fit <- new.env(parent = emptyenv())
  fit$cluster <- blocks$cluster
  fit$id <- blocks$id
  fit$d <- blocks$d
  fit$f <- blocks$f
  fit$sizes <- blocks$n
  fit$workers <- workers
  fit$dead <- logical(length(blocks$cluster))
  fit$owed <- integer()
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
#' @seealso [tavo_cluster]; [tavo_impute()] with `write` for imputations of
#'   the blocks, made and written on the workers.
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
  stage <- "while collecting the completed data"
  fit <- blocks_fit(blocks, which, sys.call())
  on.exit(settle_pending(fit))
  setup_workers(fit, stage)
  collect_blocks(fit, as.integer(which), stage)
}

#' @rdname tavo_blocks_collect
#' @param write a function `write(rows, block)` called on the worker that
#'   holds each block, with the block's completed rows and its number.
#' @return `tavo_blocks_write()`: invisibly, the values returned by `write`,
#'   one per block of `which`.
#' @export
tavo_blocks_write <- function(blocks, write, which = seq_along(blocks$n)) {
  call <- sys.call()
  stage <- "while writing the completed data"
  if (!is.function(write)) {
    abort_arg(call, "`write` must be a function(rows, block), not ", describe(write))
  }
  fit <- blocks_fit(blocks, which, call)
  on.exit(settle_pending(fit))
  setup_workers(fit, stage)
  res <- unlist(cluster_run(fit, stage, "worker_write", fit$id, write), recursive = FALSE)
  done <- unlist(lapply(fit$jobs, `[[`, "blocks"))
  invisible(res[match(as.integer(which), done)])
}

#' @rdname tavo_blocks_collect
#' @return `tavo_blocks_free()`: invisibly, `NULL`; afterwards the blocks can
#'   no longer be collected or written.
#' @export
tavo_blocks_free <- function(blocks) {
  stage <- "while freeing the completed data"
  fit <- blocks_fit(blocks, NULL, sys.call())
  on.exit(settle_pending(fit))
  setup_workers(fit, stage)
  cluster_run(fit, stage, "worker_free", fit$id)
  invisible(NULL)
}

# ---- imputations of the completed data kept on the workers ------------------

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
in_block_order <- function(bf, replies) {
  res <- unlist(replies, recursive = FALSE)
  res[order(unlist(lapply(bf$jobs, `[[`, "blocks")))]
}

# Observed values of a loader fit's sample outside `bounds` (as from
# check_bounds()) are an error naming the first, in block order.
check_block_bounds <- function(bf, bounds, call) {
  res <- in_block_order(bf, cluster_run(bf, "while checking the bounds", "worker_bounds", bf$id,
                                        bounds$lower, bounds$upper))
  hit <- which(!vapply(res, is.null, NA))
  if (length(hit)) {
    r <- res[[hit[[1L]]]]
    abort_arg(call, outside_bounds(bounds, r$at, r$n, r$value, "the fit's sample", hit[[1L]]))
  }
}

# A refit of the kept blocks of `bf` with observation weights by the
# cluster's EM, from the estimates p (on the fit scale) with the settings
# sweeps, tol, max_iter: the fit of the sample in which each observation is
# repeated as often as its weight says, up to the order of the sums.
# `weights[[b]]` holds block b's weights, or list(stream, total) for the
# counts of a resample drawn on its worker (worker_refit_begin()). Like a
# sample given to tavo(), the weighted sample is first checked
# (check_identified(), a "tavo_error" when it cannot be fitted) and the
# fitted covariances are judged afterwards (fit_diagnostics(), a warning).
# The blocks hold the fit's completed data again afterwards. Returns the
# estimates on the fit scale (p), iter, converged and relerror.
refit_blocks <- function(bf, weights, p, sweeps, tol, max_iter, labels, call) {
  d <- bf$d
  f <- bf$f
  stage <- "while refitting a resample"
  jobs <- lapply(bf$jobs, function(job) c(job, list(weights = weights[job$blocks])))
  ended <- FALSE
  on.exit(if (!ended) try(cluster_run(bf, stage, "worker_refit_end", bf$id), silent = TRUE))
  obs <- unlist(cluster_run(bf, stage, "worker_refit_begin", bf$id, d * f, jobs = jobs),
                recursive = FALSE)
  total <- list(count = Reduce(`+`, lapply(obs, `[[`, "count")),
                rows_observed = sum(vapply(obs, `[[`, 0, "rows_observed")))
  if (max_iter > 0L) check_identified(total, d, f, labels, "y", call)
  cluster_run(bf, stage, "worker_start", bf$id, p$mu)
  est <- p[c("mu", "Ss", "Sc", "sigma2")]
  relerror <- Inf
  converged <- FALSE
  k <- 0L
  with_breakdown_context(call, while (k < max_iter) {
    k <- k + 1L
    nxt <- cluster_iteration(bf, k, est$mu, est$Sc, est$Ss, est$sigma2, sweeps)
    est <- nxt[c("mu", "Ss", "Sc", "sigma2")]
    relerror <- nxt$relerror
    if (isTRUE(tol >= relerror)) {
      converged <- TRUE
      break
    }
  })
  ended <- TRUE
  cluster_run(bf, stage, "worker_refit_end", bf$id)
  if (max_iter > 0L) {
    msg <- fit_diagnostics(est, labels)$message
    if (!is.null(msg)) warning(msg, call. = FALSE)
  }
  list(p = est, iter = k, converged = converged, relerror = relerror)
}

# One bootstrap refit of a loader fit for an imputation whose stream
# `stream` the master is drawing from: a resample of the n observations is
# drawn as counts per observation (the block totals multinomial here, the
# counts within each block multinomial on its worker: together a
# multinomial over all n) and refitted (refit_blocks()) from the fit's
# estimates with its settings. A resample that cannot be fitted is drawn
# again, up to `tries` times. Returns as bootstrap_refit().
bootstrap_blocks <- function(bf, fit, stream, call, tries = 50L) {
  nb <- length(bf$sizes)
  start <- fit_scale_parameters(coef(fit), fit$scale)
  labels <- fit_labels(fit)
  last <- NULL
  for (t in seq_len(tries)) {
    totals <- as.vector(stats::rmultinom(1L, sum(bf$sizes), bf$sizes))
    counts <- substreams(stream, t * nb, nb)
    weights <- lapply(seq_len(nb), function(b) list(stream = counts[[b]], total = totals[[b]]))
    warnings <- character()
    refit <- tryCatch(withCallingHandlers(
      refit_blocks(bf, weights, start, fit$sweeps, fit$tol, fit$max_iter, labels, call),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), tavo_error = function(e) e)
    if (!inherits(refit, "tavo_error")) {
      return(list(p = refit$p, converged = refit$converged || fit$max_iter == 0L,
                  warnings = warnings, redrawn = t - 1L))
    }
    last <- refit
  }
  stop(unfitted_resamples(tries, last, call))
}

# The imputations of a loader fit's own sample, made and written on the
# workers (tavo_impute() with `write`): `a` the checked arguments, s0 the
# start of the streams, `seed` what the result reports. Returns the values
# of `write`, a list per imputation of one per block.
impute_blocks <- function(fit, a, write, s0, seed, call) {
  stage <- "while imputing the completed data"
  bf <- blocks_fit(fit$blocks, NULL, call)
  on.exit(settle_pending(bf))
  setup_workers(bf, stage)
  bf$m <- a$m
  if (!is.null(a$bounds)) check_block_bounds(bf, a$bounds, call)
  nb <- length(bf$sizes)
  streams <- imputation_streams(s0, a$m)
  refits <- NULL
  if (a$method == "fixed") {
    params <- list(fit_scale_parameters(coef(fit), fit$scale))
  } else {
    res <- lapply(streams, function(s) {
      assign(".Random.seed", s, envir = globalenv())
      bootstrap_blocks(bf, fit, s, call)
    })
    params <- lapply(res, `[[`, "p")
    refits <- report_refits(res, fit)
  }
  draws <- lapply(streams, substreams, 0, nb)
  jobs <- lapply(bf$jobs, function(job) {
    c(job, list(streams = lapply(job$blocks, function(b) lapply(draws, `[[`, b))))
  })
  task <- list(params = params, d = fit$d, f = fit$f, scale = fit$scale,
               transform = fit$transform, bounds = a$bounds, write = write, call = call)
  res <- in_block_order(bf, cluster_run(bf, stage, "worker_impute", bf$id, task, jobs = jobs))
  for (r in res) if (inherits(r, "tavo_block_failure")) abort_arg(call, r[[1L]])
  out <- lapply(seq_len(a$m), function(j) lapply(res, `[[`, j))
  names(out) <- as.character(seq_len(a$m))
  structure(out, seed = seed, refits = refits)
}

# Bootstrap imputations of `newdata` (a$target) from a loader fit: each
# imputation refits a resample on the workers, then draws the new
# observations' missing entries in this process, from its own stream.
impute_newdata_blocks <- function(fit, a, s0, call) {
  bf <- blocks_fit(fit$blocks, NULL, call)
  on.exit(settle_pending(bf))
  setup_workers(bf, "while refitting a resample")
  res <- lapply(imputation_streams(s0, a$m), function(s) {
    assign(".Random.seed", s, envir = globalenv())
    b <- bootstrap_blocks(bf, fit, s, call)
    b$rows <- draw_target(a$target, b$p, fit, a$bounds, call)
    b
  })
  list(rows = lapply(res, `[[`, "rows"), refits = report_refits(res, fit))
}

#' @export
print.tavo_blocks <- function(x, ...) {
  cat(sprintf("<completed data of %d rows in %d blocks on %d workers>\n",
              as.integer(sum(x$n)), length(x$n), length(unique(x$owner))))
  invisible(x)
}
