# What runs on the workers of a cluster fit (R/cluster-fit.R): the block
# states each worker keeps between exchanges, and the worker_*() functions
# the master names in its calls (cluster_run(), R/cluster-exchange.R). Each
# runs on a worker for the blocks of one job (list(blocks, source)); results
# come back per block, in block order.

# Block states of this process, by fit id and block number (used on workers);
# the ids of the fits whose blocks were handed to the user (freed only by
# tavo_blocks_free()).
.block_states <- new.env(parent = emptyenv())
.kept_fits <- new.env(parent = emptyenv())
# The rows each block was made from, by fit id and block number, for the
# fits that hand back the completed rows with the observed entries exactly
# as they were sent (a sample sent by the master and divided here).
.block_rows <- new.env(parent = emptyenv())

worker_blocks <- function(id, blocks) {
  st <- .block_states[[id]]
  lapply(blocks, function(b) {
    ptr <- st[[as.character(b)]]
    if (is.null(ptr)) stop(sprintf("block %d of this fit is not held here", b), call. = FALSE)
    ptr
  })
}

# Makes the job's blocks from its sources (matrices, or loaders to run);
# with job$scale (d factors) divides them at once, with job$keep_rows keeps
# the rows as sent for worker_completed(), and with job$ecm_start (see
# ecm_start_args()) starts them for the "ecm" fit.
worker_load <- function(job, id, d, f) {
  st <- .block_states[[id]]
  if (is.null(st)) st <- list()
  out <- vector("list", length(job$blocks))
  for (k in seq_along(job$blocks)) {
    b <- job$blocks[[k]]
    src <- job$source[[k]]
    x <- if (is.function(src)) {
      src()
    } else if (inherits(src, "tavo_rows_file")) {
      read_rows_file(src)
    } else if (inherits(src, "tavo_rows_packet")) {
      tavo_packet_rows_cpp(src$bytes, src$rows, src$cols, sprintf("the packet of block %d", b))
    } else {
      src
    }
    if (!is.matrix(x) || !(is.double(x) || is.integer(x)) || ncol(x) != d * f) {
      stop(sprintf("the loader of block %d returned %s; expected a numeric matrix with d * f = %d columns",
                   b, describe_value(x), d * f), call. = FALSE)
    }
    storage.mode(x) <- "double"
    p <- tavo_block_create_cpp(x, d, f)
    st[[as.character(b)]] <- p
    assign(id, st, envir = .block_states)
    if (!is.null(job$scale)) tavo_block_scale_cpp(p, job$scale)
    if (!is.null(job$ecm_start)) start_ecm_block(p, job$ecm_start)
    if (isTRUE(job$keep_rows)) {
      kept <- .block_rows[[id]]
      kept[[as.character(b)]] <- x
      assign(id, kept, envir = .block_rows)
    }
    rm(x)
    out[[k]] <- tavo_block_info_cpp(p)
  }
  out
}

describe_value <- function(x) {
  if (is.matrix(x)) sprintf("a %s matrix with %d columns", typeof(x), ncol(x))
  else sprintf("an object of class \"%s\"", paste(class(x), collapse = "/"))
}

# The blocks' rows of the design of covariates in the mean (job$design, one
# matrix per block), kept here too for worker_position_sums().
.block_designs <- new.env(parent = emptyenv())

worker_design <- function(job, id) {
  ptrs <- worker_blocks(id, job$blocks)
  kept <- .block_designs[[id]]
  for (k in seq_along(ptrs)) {
    X <- job$design[[k]]
    storage.mode(X) <- "double"
    tavo_block_design_cpp(ptrs[[k]], X)
    kept[[as.character(job$blocks[[k]])]] <- X
  }
  assign(id, kept, envir = .block_designs)
  NULL
}

# Per block, the sums of each position's least squares on the design over
# its observed rows, the rows divided by the row factors `s`: without
# `coef`, list(gram, xy, count), gram (d f) x k^2 (row p the Gram matrix
# X_o' X_o of position p), xy (d f) x k (X_o' y_o) and count (its observed
# rows); with `coef` (k x d f, column p position p's coefficients), each
# position's residual sum of squares.
worker_position_sums <- function(job, id, s, coef = NULL) {
  ptrs <- worker_blocks(id, job$blocks)
  lapply(seq_along(ptrs), function(k) {
    X <- .block_designs[[id]][[as.character(job$blocks[[k]])]]
    x <- tavo_block_completed_cpp(ptrs[[k]])
    x <- x / rep(s, each = nrow(x), length.out = length(x))
    seen <- is.finite(x)
    x[!seen] <- 0
    if (!is.null(coef)) return(colSums(((x - X %*% coef) * seen)^2))
    list(gram = crossprod(seen * 1, row_products(X)), xy = crossprod(x, X),
         count = colSums(seen))
  })
}

# The products x_ij x_il of each row of X (n x k), n x k^2: a row's term of
# every Gram matrix entry, column (l - 1) k + j.
row_products <- function(X) {
  q <- ncol(X)
  X[, rep(seq_len(q), q), drop = FALSE] * X[, rep(seq_len(q), each = q), drop = FALSE]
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

worker_ecm_start <- function(job, id, start) {
  for (p in worker_blocks(id, job$blocks)) start_ecm_block(p, start)
  NULL
}

# Starts block p for the "ecm" fit; `start` from ecm_start_args().
start_ecm_block <- function(p, start) {
  tavo_block_ecm_start_cpp(p, start$mu, start$centre, start$sweeps, start$block_limit,
                           start$sum_limit)
}

# What the pairwise covariances of each of the worker's started "ecm"
# blocks are made of: list(P, N) per block (tavo_block_pairwise_cpp()).
worker_ecm_pairwise <- function(job, id) {
  lapply(worker_blocks(id, job$blocks), tavo_block_pairwise_cpp)
}

# The exact E-step of the worker's blocks; their statistics added in block
# order.
worker_ecm_estep <- function(job, id, mu, Ss, Sc, sigma2) {
  add_estep_stats(lapply(worker_blocks(id, job$blocks), function(p) {
    tavo_block_ecm_estep_cpp(p, mu, Ss, Sc, sigma2)
  }))
}

# The completed rows of the job's blocks; with `as_sent`, each with the
# observed entries of the rows it was made from (see worker_load()). With
# `to_file`, each block's rows go to a rows file in the exchange directory
# (observation by observation with `by_observation`) and a "tavo_rows_file"
# note (path, rows) comes back instead (all of them removed should one fail).
# With `packed`, each block comes back as a packet (tavo_block_pack_cpp()):
# "rows", its rows; "missing" (with `as_sent`), the values of its missing
# entries only, for a master that holds the rows it sent.
worker_completed <- function(job, id, as_sent = FALSE, to_file = FALSE, by_observation = FALSE,
                             packed = NULL) {
  ptrs <- worker_blocks(id, job$blocks)
  sent <- if (as_sent) .block_rows[[id]]
  rows_of <- function(k) if (as_sent) sent[[as.character(job$blocks[[k]])]]
  if (!is.null(packed)) {
    return(lapply(seq_along(ptrs), function(k) {
      tavo_block_pack_cpp(ptrs[[k]], rows_of(k), by_observation, identical(packed, "missing"))
    }))
  }
  if (!to_file) {
    if (!as_sent) return(lapply(ptrs, tavo_block_completed_cpp))
    return(lapply(seq_along(ptrs), function(k) tavo_block_completed_over_cpp(ptrs[[k]], rows_of(k))))
  }
  if (is.null(job$dir)) stop("this worker has no exchange directory to write to", call. = FALSE)
  paths <- character()
  done <- FALSE
  on.exit(if (!done) unlink(paths))
  notes <- lapply(seq_along(ptrs), function(k) {
    path <- tempfile("rows-", tmpdir = job$dir)
    paths <<- c(paths, path)
    tavo_block_write_completed_cpp(ptrs[[k]], rows_of(k), path, by_observation)
    structure(list(path = path, rows = tavo_block_info_cpp(ptrs[[k]])$n), class = "tavo_rows_file")
  })
  done <- TRUE
  notes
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
# position and of observations with an observed entry; for a resample that
# leaves rows out of a block with covariates in the mean, also each
# position's Gram matrix of the design over the rows kept that observe it
# (`gram`, (d f) x k^2) and their number (`seen`), for the master to judge
# whether the resample still determines the coefficients.
worker_refit_begin <- function(job, id, df) {
  ptrs <- worker_blocks(id, job$blocks)
  lapply(seq_along(ptrs), function(k) {
    p <- ptrs[[k]]
    n <- tavo_block_info_cpp(p)$n
    w <- job$weights[[k]]
    if (is.list(w)) {
      # Bayesian bootstrap: Exp(1) weights, whose common scale the refit
      # ignores; multinomial: the block's counts in a resample of its total.
      w <- in_stream(w$stream, function() {
        if (is.null(w$total)) stats::rexp(n)
        else tabulate(sample.int(n, w$total, replace = TRUE), n)
      })$value
    }
    tavo_block_refit_begin_cpp(p, as.double(w))
    ms <- tavo_block_missing_cpp(p)
    out <- weighted_observed(ms, n, as.double(w), df)
    X <- .block_designs[[id]][[as.character(job$blocks[[k]])]]
    if (!is.null(X) && isTRUE(job$grams)) {
      seen <- matrix(w > 0, n, df)
      seen[ms] <- FALSE
      out$gram <- crossprod(seen * 1, row_products(X))
      out$seen <- colSums(seen)
    }
    out
  })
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
    X <- .block_designs[[id]][[as.character(b)]]
    tryCatch(impute_block(ptrs[[k]], b, job$streams[[k]], task, X), tavo_error = function(e) {
      structure(list(sprintf("%s, in block %d", conditionMessage(e), b)),
                class = "tavo_block_failure")
    })
  })
}

# The m imputations of block b (pointer p) on the worker, each written by
# task$write(rows, b, j) as soon as it is made. Imputation j draws from
# streams[[j]] at the estimates task$params[[j]] (fit scale; one set for
# all with method "fixed"), each row about its own mean with the block's
# rows X of the design (NULL for one mean). Draws at one set of estimates share each
# observation's factorisation: as many imputations at a time as keep their
# normal deviates and draws within about the block's own memory.
impute_block <- function(p, b, streams, task, X = NULL) {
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
    means <- design_means(X, est$mu, task$d, task$f)
    draws <- tavo_block_draws_cpp(p, est$mu, est$Sc, est$Ss, est$sigma2, z)
    rm(z)
    for (i in seq_along(js)) {
      y <- in_stream(after[[i]], function() {
        y <- tavo_block_rows_cpp(p, seq_len(n), draws[, i], TRUE)
        y <- apply_transform(y, task$d, task$f, task$transform, "inverse", at = ms)
        keep_in_bounds(y, ms, function(obs) {
          draw_rows(tavo_block_rows_cpp(p, obs, NA_real_, FALSE),
                    tavo_block_rows_cpp(p, obs, NA_real_, TRUE), est, task,
                    means = means[obs, , drop = FALSE])
        }, task$bounds, task$call)
      })$value
      out[js[[i]]] <- list(task$write(y, b, js[[i]]))
      rm(y)
    }
  }
  out
}

# Bootstrap imputations of a sample the master holds (tavo_impute() of a fit
# in memory, with `cluster`): one per seed of the job, each exactly as in
# one process (bootstrap_imputation(); `task` carries the sample).
worker_bootstrap <- function(job, task) {
  lapply(job$seeds, bootstrap_imputation, with_refit_plans(task))
}

worker_free <- function(job, id) {
  st <- .block_states[[id]]
  if (!is.null(st)) {
    for (p in st) tavo_block_free_cpp(p)
    rm(list = id, envir = .block_states)
  }
  if (exists(id, envir = .block_rows, inherits = FALSE)) rm(list = id, envir = .block_rows)
  if (exists(id, envir = .block_designs, inherits = FALSE)) rm(list = id, envir = .block_designs)
  if (exists(id, envir = .kept_fits, inherits = FALSE)) rm(list = id, envir = .kept_fits)
  NULL
}

# The first exchange of every fit and of every call on kept blocks. Frees the
# block states of fits that were abandoned (interrupted before they could
# free them): all but those of fit `id` and those handed to the user, and
# those of the fits `orphans` whose user's copy is gone.
# Answers whether this worker reads the master's exchange directory: TRUE
# when the probe file there holds `token` (see exchange_files()).
worker_setup <- function(job, version, id, probe = NULL, token = NULL, orphans = character()) {
  send_to_master_without_delay()
  for (old in intersect(orphans, ls(.block_states, all.names = TRUE))) worker_free(job, old)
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

# The ports of the masters this worker has sent without delay to.
.master_ports <- new.env(parent = emptyenv())

# Makes this worker's socket connections to its master (described
# "->host:port") send each answer at once: R writes an answer longer than
# 4 KB (an "ecm" E-step's statistics for d f above 22) in several pieces,
# and TCP would hold the later ones back until the master acknowledges the
# first, some 40 ms per exchange. Once per process and port.
send_to_master_without_delay <- function() {
  described <- vapply(getAllConnections(), function(i) {
    s <- tryCatch(summary(getConnection(i)), error = function(e) NULL)
    if (identical(s$class, "sockconn")) s$description else ""
  }, "")
  ports <- suppressWarnings(as.integer(sub("^->.*:([0-9]+)$", "\\1",
                                           grep("^->.*:[0-9]+$", described, value = TRUE))))
  ports <- setdiff(ports[!is.na(ports)], .master_ports$done)
  if (length(ports)) {
    tavo_send_without_delay_cpp(ports)
    .master_ports$done <- c(.master_ports$done, ports)
  }
  invisible()
}

# Runs the worker function named `op` on `job`. A call that came through the
# exchange directory (a "tavo_spilled" job) is read from its file first, one
# whose arguments were packed (pack_message()) unpacked; a large answer goes
# back the same way as its call came: through the directory when the job
# names it, else packed.
worker_call <- function(job, op, ...) {
  if (inherits(job, "tavo_spilled")) {
    call <- read_spilled(job)
    return(do.call(worker_call, call))
  }
  if (...length() == 1L && inherits(..1, "tavo_packed")) {
    args <- unpack_message(..1)
    if (inherits(args, "error")) stop(args)
    return(do.call(worker_call, c(list(job, op), args)))
  }
  v <- get(op, mode = "function")(job, ...)
  if (is.null(job$dir)) pack_message(v) else spill(v, job$dir)
}
