# The blocks of rows of a cluster fit: the split of the sample (or of the
# loaders) over the workers, loading them, gathering the completed rows, and
# the user's functions for the completed data a loader fit leaves on the
# workers (tavo_blocks_collect(), tavo_blocks_write(), tavo_blocks_free()).

# Contiguous split of `n` items into at most `parts` non-empty groups: the
# group number of each item.
contiguous_groups <- function(n, parts) {
  q <- min(n, parts)
  if (q < 1L) return(integer())
  sizes <- diff(round(seq(0, n, length.out = q + 1L)))
  rep.int(seq_len(q), sizes)
}

# The state of a fit on `cluster` before anything has been sent: the blocks
# (contiguous rows of the sample `x`, one block per worker, or one block per
# loader when `x` is a list of loaders, the loaders spread contiguously over
# the workers), the workers in use and each one's job. `scale`: NULL, or the
# d factors by which the workers divide the blocks of a sample `x` they are
# sent (which they then keep as sent, for collect_blocks(as_sent = TRUE)).
# `start`: NULL, or the ecm_start_args() with which the workers start the
# blocks they load.
fit_exchange <- function(cluster, x, d, f, scale = NULL, start = NULL) {
  force(scale)
  force(start)
  exchange <- new_exchange(cluster, new_fit_id(), integer(), d = d, f = f,
                           loaders = is.list(x))
  # A d x f x n array is sent observation by observation; its completed
  # observations come back the same way (exchange$by_observation).
  exchange$by_observation <- !exchange$loaders && length(dim(x)) == 3L
  n <- if (exchange$loaders) 0 else if (exchange$by_observation) dim(x)[[3L]] else nrow(x)
  if (exchange$loaders) {
    owner <- contiguous_groups(length(x), length(cluster))
    sources <- split(x, owner)
    source <- function(k) sources[[k]]
  } else if (n > 0L) {
    group <- contiguous_groups(n, length(cluster))
    owner <- unique(group)
    sizes <- tabulate(group, length(owner))
    firsts <- cumsum(sizes) - sizes + 1
    # Cut when sent, so that the master holds one block beside x at a time;
    # a worker that reads the exchange directory gets its rows as a file,
    # any other as a packet.
    source <- function(k) {
      first <- firsts[[k]]
      count <- sizes[[k]]
      if (isTRUE(exchange$shared[[owner[[k]]]])) return(list(rows_file(exchange, x, first, count)))
      list(rows_packet(exchange, x, first, count))
    }
    # Workers that divide their rows hand back their observed entries as
    # sent: then only the missing entries' values need come back.
    if (!is.null(scale) && is.double(x)) exchange$sample <- x
  } else {
    owner <- 1L
    source <- function(k) list(x)
  }
  exchange$owner <- owner
  exchange$workers <- unique(owner)
  # The data travel once, with the load; later exchanges name the blocks only.
  exchange$jobs <- lapply(exchange$workers, function(j) list(blocks = which(owner == j)))
  exchange$load_job <- function(k) {
    c(exchange$jobs[[k]], list(source = source(k)),
      if (!is.null(scale)) list(scale = scale, keep_rows = TRUE),
      if (!is.null(start)) list(ecm_start = start))
  }
  exchange
}

# Rows first, ..., first + count - 1 of the sample x written to a rows file in
# the exchange directory, for a worker to read (read_rows_file()); the note
# that names it. The file is also listed in exchange$files, which load_blocks()
# removes whatever happens.
rows_file <- function(exchange, x, first, count) {
  path <- tempfile("rows-", tmpdir = exchange$dir)
  exchange$files <- c(exchange$files, path)
  df <- exchange$d * exchange$f
  if (exchange$by_observation) {
    tavo_observations_write_cpp(x, df, first, count, path)
  } else {
    tavo_rows_write_cpp(x, first, count, path)
  }
  structure(list(path = path, rows = count, cols = df), class = "tavo_rows_file")
}

# Rows first, ..., first + count - 1 of the sample x packed in native binary
# (tavo_rows_pack_cpp()), which the cluster's connection carries as bytes
# whatever its serialisation: a "tavo_rows_packet" (bytes, rows, cols).
rows_packet <- function(exchange, x, first, count) {
  df <- exchange$d * exchange$f
  bytes <- tavo_rows_pack_cpp(x, if (exchange$by_observation) df, first, count)
  structure(list(bytes = bytes, rows = count, cols = df), class = "tavo_rows_packet")
}

# The rows a "tavo_rows_file" note names, read and the file removed.
read_rows_file <- function(note) {
  on.exit(unlink(note$path))
  tavo_rows_read_cpp(note$path, note$rows, note$cols)
}

# Sends the blocks (or runs the loaders) and keeps each block's row and
# missing-entry counts in exchange$info, its rows in exchange$sizes. `meanwhile`: NULL,
# or a function the master runs while the workers load.
load_blocks <- function(exchange, meanwhile = NULL) {
  stage <- "while loading its data (before iteration 1)"
  on.exit(unlink(exchange$files))
  setup_workers(exchange, stage)
  jobs <- exchange$load_job
  rm("load_job", envir = exchange)
  exchange$info <- unlist(cluster_run(exchange, stage, "worker_load", exchange$id, exchange$d,
                                      exchange$f, jobs = jobs, meanwhile = meanwhile),
                          recursive = FALSE)
  exchange$sizes <- vapply(exchange$info, function(i) as.double(i$n), 0)
  invisible(exchange)
}

# The completed rows of blocks `which` of a fit (bound in the order of
# `which`) in one preallocated matrix, with `as_sent` their observed entries
# as sent; for a fit of an array (exchange$by_observation), a d x f x n
# array with `dimnames`. When every worker reads the exchange directory, the
# workers write their rows to files there side by side and the master reads
# them straight into the result. Otherwise each worker packs its blocks
# (only the values of the missing entries when the master holds the sample
# it sent, exchange$sample) and the master puts each worker's packets into
# the result as they come, so that it holds one worker's packets beside it.
collect_blocks <- function(exchange, which, stage, as_sent = FALSE, dimnames = NULL) {
  by_observation <- isTRUE(exchange$by_observation)
  df <- exchange$d * exchange$f
  if (all(exchange$shared[exchange$workers])) {
    notes <- unlist(cluster_run(exchange, stage, "worker_completed", exchange$id, as_sent, TRUE,
                                by_observation),
                    recursive = FALSE)
    paths <- vapply(notes, `[[`, "", "path")
    on.exit(unlink(paths))
    held <- unlist(lapply(exchange$jobs, `[[`, "blocks"))
    out <- tavo_rows_read_cpp(paths[match(which, held)], exchange$sizes[which], df, by_observation)
  } else {
    sizes <- exchange$sizes[which]
    ends <- cumsum(sizes)
    sample <- if (as_sent) exchange$sample
    out <- tavo_rows_alloc_cpp(sum(sizes), df, by_observation)
    receive <- function(k, packets) {
      blocks <- exchange$jobs[[k]]$blocks
      for (i in seq_along(blocks)) {
        for (pos in which(which == blocks[[i]])) {
          tavo_packet_into_cpp(out, ends[[pos]] - sizes[[pos]], packets[[i]], sizes[[pos]],
                               by_observation, sample, sprintf("the packet of block %d", blocks[[i]]))
        }
      }
    }
    cluster_run(exchange, stage, "worker_completed", exchange$id, as_sent, FALSE, by_observation,
                if (is.null(sample)) "rows" else "missing", receive = receive)
  }
  if (by_observation) {
    # In place: `out` is this function's own.
    dim(out) <- c(exchange$d, exchange$f, ncol(out))
    dimnames(out) <- dimnames
  }
  out
}

# ---- the kept blocks of this session -----------------------------------------
# The blocks a loader fit leaves on the workers are listed here by fit id,
# with their cluster, from the end of the fit until they are freed. The
# "blocks" element carries a handle (an environment shared by its copies in
# this session) whose finalizer marks the blocks as orphans once the last
# copy is gone; the next exchange on their cluster frees them on the workers
# (setup_workers()). A finalizer never talks to a worker itself: it may run
# in the middle of another exchange.
.kept_blocks <- new.env(parent = emptyenv())
.orphan_blocks <- new.env(parent = emptyenv())

# The "blocks" element of a loader fit whose blocks `id` are kept on the
# workers of `cluster`, registered.
new_blocks <- function(cluster, id, owner, n, d, f) {
  assign(id, list(cluster = cluster, workers = unique(owner)), envir = .kept_blocks)
  handle <- new.env(parent = emptyenv())
  reg.finalizer(handle, orphan_marker(id))
  structure(list(cluster = cluster, id = id, owner = owner, n = n, d = d, f = f,
                 handle = handle),
            class = "tavo_blocks")
}

# A finalizer that marks blocks `id` as orphans; its environment holds the
# id only, so that it keeps nothing else alive.
orphan_marker <- function(id) {
  force(id)
  function(handle) if (exists(id, envir = .kept_blocks)) assign(id, TRUE, envir = .orphan_blocks)
}

# The ids of the orphaned blocks kept on `cluster`, for its workers to free.
orphans_on <- function(cluster) {
  Filter(function(id) identical(get0(id, envir = .kept_blocks)$cluster, cluster),
         ls(.orphan_blocks, all.names = TRUE))
}

# Blocks `ids` have been freed on `workers` (all of theirs by default): those
# freed on every worker that held them are no longer kept.
forget_blocks <- function(ids, workers = NULL) {
  for (id in as.character(ids)) {
    kept <- get0(id, envir = .kept_blocks)
    if (is.null(kept)) next
    kept$workers <- if (!is.null(workers)) setdiff(kept$workers, workers)
    if (length(kept$workers)) {
      assign(id, kept, envir = .kept_blocks)
    } else {
      rm(list = id, envir = .kept_blocks)
      if (exists(id, envir = .orphan_blocks, inherits = FALSE)) rm(list = id, envir = .orphan_blocks)
    }
  }
}

# The state of a call on kept blocks `which` (checked by check_blocks(); NULL
# for all of them); errors about the arguments name `call`. The blocks must
# be kept by this session: the cluster they are reached through is the one
# registered for them (a copy of the fit read back from a file holds
# connections that are closed).
blocks_exchange <- function(blocks, which, call) {
  which <- check_blocks(blocks, which, call)
  cluster <- check_blocks_kept(blocks, call)
  workers <- sort(unique(blocks$owner[which]))
  new_exchange(cluster, blocks$id, workers, d = blocks$d, f = blocks$f, sizes = blocks$n,
               jobs = lapply(workers, function(j) {
                 list(blocks = unique(which[blocks$owner[which] == j]))
               }))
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
  exchange <- blocks_exchange(blocks, which, sys.call())
  on.exit(settle_pending(exchange))
  setup_workers(exchange, stage)
  collect_blocks(exchange, as.integer(which), stage)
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
  check_blocks_write(write, call)
  exchange <- blocks_exchange(blocks, which, call)
  on.exit(settle_pending(exchange))
  setup_workers(exchange, stage)
  res <- unlist(cluster_run(exchange, stage, "worker_write", exchange$id, write), recursive = FALSE)
  done <- unlist(lapply(exchange$jobs, `[[`, "blocks"))
  invisible(res[match(as.integer(which), done)])
}

#' @rdname tavo_blocks_collect
#' @return `tavo_blocks_free()`: invisibly, `NULL`; afterwards the blocks can
#'   no longer be collected or written.
#' @export
tavo_blocks_free <- function(blocks) {
  stage <- "while freeing the completed data"
  exchange <- blocks_exchange(blocks, NULL, sys.call())
  on.exit(settle_pending(exchange))
  setup_workers(exchange, stage)
  cluster_run(exchange, stage, "worker_free", exchange$id)
  forget_blocks(exchange$id)
  invisible(NULL)
}

#' @export
print.tavo_blocks <- function(x, ...) {
  cat(sprintf("<completed data of %d rows in %d blocks on %d workers>\n",
              as.integer(sum(x$n)), length(x$n), length(unique(x$owner))))
  invisible(x)
}
