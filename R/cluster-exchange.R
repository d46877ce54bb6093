# The master's side of the exchanges with the workers of a cluster fit: the
# fit ids and request numbers, posting a call to every worker and awaiting
# the answers (cluster_run()), dropping late answers to abandoned calls,
# settling what is owed after a failure or an interrupt, the exchange
# directory for long messages, and the shapes the workers' replies must have.

# The master's fit and request counters.
.fit_counter <- new.env(parent = emptyenv())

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
# worker's answer. This file is the only one that reaches these unexported
# functions. They are needed because the master reads one node's answer at a
# time: it waits on that node's socket with a timeout (the notice naming a
# busy worker after a second), reads the answer whole with interrupts held
# back, and always knows which workers still owe an answer (after a failure
# or a user interrupt) and which one failed. The exported calls
# (clusterCall(), clusterApply(), clusterEvalQ()) post to every node and then
# block until all of them have answered: on them, a slow worker could not be
# named while it is awaited, a late answer left by an interrupted call could
# not be read and dropped before the next call (drain_stale()), so it would
# be taken for that call's answer, and an interrupt would leave the
# connections out of step with no record of the answers still owed, so that
# the cluster would have to be stopped and made anew.
send_call <- function(node, fun, args) utils::getFromNamespace("sendCall", "parallel")(node, fun, args)

receive_result <- function(node) utils::getFromNamespace("recvResult", "parallel")(node)

# Runs worker function `op` on each of `workers` (indices into the cluster)
# with its job (`jobs[[k]]`, or `jobs(k)` when `jobs` is a function: its
# `blocks`, or the `imputations` it draws, and what the worker needs) and the
# arguments in `...`: the calls are posted to all of them first, then the
# answers received in worker order; replies to earlier, abandoned calls are
# read and dropped on the way. Returns the answers, each checked for the
# shape `op` gives; stops with the worker's number and `stage` when a worker
# fails, cannot be reached or answers out of shape. `notice` (a format with
# one %d for the worker), when given, is shown once per worker that has not
# answered within a second. exchange$owed lists the workers whose answer to
# request exchange$tag has not been read yet. `meanwhile`, when given, is called
# once all calls are posted, before the answers are awaited: the master's
# own work, done while the workers do theirs (should it fail, the answers
# are still owed and settle_pending() reads them). `receive`, when given,
# takes each answer of the right shape as it is read, as receive(k, value)
# (k indexing `workers`), so that the master need not hold them all: an
# error there is that worker's malformed reply.
cluster_run <- function(exchange, stage, op, ..., jobs = exchange$jobs, workers = exchange$workers,
                        notice = NULL, meanwhile = NULL, receive = NULL) {
  cl <- exchange$cluster
  drain_stale(exchange, workers, stage)
  fun <- remote_call()
  exchange$tag <- list(fit = exchange$id, request = next_request())
  exchange$owed <- integer()
  held <- vector("list", length(workers))
  packed <- NULL
  for (k in seq_along(workers)) {
    job <- if (is.function(jobs)) jobs(k) else jobs[[k]]
    # What the reply is checked against; not the job's data, which the
    # master drops once sent.
    held[k] <- list(job[intersect(c("blocks", "imputations"), names(job))])
    if (isTRUE(exchange$shared[workers[[k]]])) {
      call <- c(list(job = job, op = op), list(...))
      call$job$dir <- exchange$dir
      spilled <- spill(call, exchange$dir)
      if (inherits(spilled, "tavo_spilled")) call <- list(job = spilled, op = op)
    } else {
      # The same arguments go to every such worker: packed once.
      if (is.null(packed)) {
        packed <- pack_message(list(...))
        if (inherits(packed, "tavo_packed")) packed <- list(packed)
      }
      call <- c(list(job = job, op = op), packed)
    }
    rm(job)
    # A message is never cut in two: an interrupt waits until it is written.
    sent <- suspendInterrupts(tryCatch({
      send_call(cl[[workers[[k]]]], fun, c(list(exchange$tag), unname(call)))
      exchange$owed <- c(exchange$owed, workers[[k]])
      NULL
    }, error = function(e) e))
    if (!is.null(sent) && inherits(call$job, "tavo_spilled")) unlink(call$job$path)
    rm(call)
    if (!is.null(sent)) unreachable(exchange, workers[[k]], stage, sent)
  }
  if (!is.null(meanwhile)) meanwhile()
  res <- vector("list", length(workers))
  for (k in seq_along(workers)) {
    r <- await_answer(exchange, workers[[k]], notice)
    if (!r$ok) unreachable(exchange, workers[[k]], stage, r$error)
    if (!is.null(r$value)) res[[k]] <- unpack_message(r$value)
    if (!is.null(receive) && is.null(worker_failure(res[[k]])) &&
        is.null(reply_problem(op, res[[k]], held[[k]], exchange))) {
      res[[k]] <- tryCatch({
        receive(k, res[[k]])
        structure(list(), class = "tavo_received")
      }, error = function(e) structure(list(problem = conditionMessage(e)), class = "tavo_unread"))
    }
  }
  for (k in seq_along(res)) {
    msg <- worker_failure(res[[k]])
    if (!is.null(msg)) stop(sprintf("worker %d failed %s: %s", workers[[k]], stage, msg), call. = FALSE)
  }
  for (k in seq_along(res)) {
    problem <- if (inherits(res[[k]], "tavo_unread")) res[[k]]$problem
               else if (!inherits(res[[k]], "tavo_received")) reply_problem(op, res[[k]], held[[k]], exchange)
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

# Reads worker j's replies until the answer to request exchange$tag: list(ok =
# TRUE, value) with the answer's value, or list(ok = FALSE, error) when the
# connection fails. On a socket or an MPI rank (node_ready()) the master
# waits for a reply to arrive with interrupts allowed (showing `notice`
# after a second) and reads it whole with interrupts held back, so that an
# interrupt never leaves half a message in the connection. A node whose
# readiness cannot be told is read straight away.
await_answer <- function(exchange, j, notice = NULL) {
  node <- exchange$cluster[[j]]
  told <- FALSE
  read <- function() tryCatch({
    v <- receive_result(node)
    if (is_answer(v, exchange$tag)) {
      exchange$owed <- setdiff(exchange$owed, j)
      value <- v[["value"]]
      # The answer has been read whole: a file of it that cannot be read is
      # that answer's failure, and the connection is in step.
      if (inherits(value, "tavo_spilled")) value <- tryCatch(read_spilled(value), error = identity)
      list(ok = TRUE, answered = TRUE, value = value)
    } else {
      drop_stale(v)
      list(ok = TRUE, answered = FALSE)
    }
  }, error = function(e) {
    exchange$owed <- setdiff(exchange$owed, j)
    list(ok = FALSE, error = e)
  })
  repeat {
    ready <- node_ready(node, 1)
    if (is.na(ready)) {
      r <- read()
    } else {
      while (!ready) {
        if (!told && !is.null(notice)) {
          message(sprintf(notice, j))
          told <- TRUE
        }
        ready <- node_ready(node, 1)
      }
      r <- suspendInterrupts(read())
    }
    if (!r$ok || r$answered) return(r[c("ok", "value", "error")])
  }
}

# Before an exchange nothing is due from a worker: a node that is ready to
# read (node_ready()) holds late answers to abandoned calls, which are read
# and dropped, or, on a socket, has been closed by a worker that went away.
drain_stale <- function(exchange, workers, stage) {
  for (j in workers) {
    while (isTRUE(node_ready(exchange$cluster[[j]], 0))) {
      r <- suspendInterrupts(tryCatch({
        drop_stale(receive_result(exchange$cluster[[j]]))
        NULL
      }, error = function(e) e))
      if (!is.null(r)) unreachable(exchange, j, stage, r)
    }
  }
}

# Worker j could not be sent its call or its answer could not be read: the
# connection is gone. Reads the answers the other workers owe, so that they
# stay in step with the master, and stops.
unreachable <- function(exchange, j, stage, e) {
  exchange$dead[[j]] <- TRUE
  exchange$owed <- setdiff(exchange$owed, j)
  settle_pending(exchange)
  stop(sprintf("worker %d stopped responding %s (%s); the cluster may have to be restarted",
               j, stage, conditionMessage(e)), call. = FALSE)
}

# The connection of a socket node (PSOCK and FORK clusters), else NULL (MPI
# nodes have none; see node_ready()).
node_connection <- function(node) {
  con <- if (is.list(node)) node[["con"]] else NULL
  if (inherits(con, "connection")) con else NULL
}

# Reads the answers still owed (after a failure, or when the user interrupted
# an exchange), waiting for them, so that the cluster stays in step with the
# master for later calls. A worker whose answer cannot be read is marked
# dead and left out of the clean-up. Interrupting this wait leaves the
# answers to be dropped by the next exchange.
settle_pending <- function(exchange) {
  while (length(exchange$owed)) {
    j <- exchange$owed[[1L]]
    r <- await_answer(exchange, j, "waiting for worker %d to finish its current call")
    if (!r$ok) exchange$dead[[j]] <- TRUE
  }
  invisible()
}

# Frees the fit's blocks on the workers still reachable; called on exit.
# Failures here are not reported: a worker that went away has taken its
# blocks with it, and the error that ended the fit is the one that matters.
release_blocks <- function(exchange) {
  settle_pending(exchange)
  live <- exchange$workers[!exchange$dead[exchange$workers]]
  if (length(live)) {
    try(cluster_run(exchange, "while freeing its data", "worker_free", exchange$id,
                    jobs = exchange$jobs[match(live, exchange$workers)], workers = live),
        silent = TRUE)
  }
  invisible()
}

# The exchange state of one call on `cluster` (a fit, a call on kept
# blocks, imputations) with id `id`, on `workers` (indices into the
# cluster): those found dead, and those that owe an answer (see
# cluster_run()); `...` are the call's own fields (d, f, jobs, sizes, ...).
# An environment, since every exchange updates it in place (the request in
# force, the answers owed) and the clean-up on exit must see the latest.
new_exchange <- function(cluster, id, workers, ...) {
  exchange <- list2env(list(...), envir = new.env(parent = emptyenv()))
  exchange$cluster <- cluster
  exchange$id <- id
  exchange$workers <- workers
  exchange$dead <- logical(length(cluster))
  exchange$owed <- integer()
  class(exchange) <- "tavo_exchange"
  exchange
}

# The first exchange of a fit, of a call on kept blocks or of imputations
# (worker_setup). A worker that does not answer it within a second is still
# running an earlier call, typically a loader of a fit that was interrupted,
# or, on a cluster just made, still loading the package.
# It also tells which workers share the master's exchange directory
# (exchange$shared, by worker; exchange$dir), and frees there the kept blocks of
# fits that are gone (orphans_on()).
setup_workers <- function(exchange, stage) {
  ex <- exchange_files()
  orphans <- orphans_on(exchange$cluster)
  seen <- cluster_run(exchange, stage, "worker_setup", as.character(utils::packageVersion("tavo")),
                      exchange$id, ex$probe, ex$token, orphans,
                      notice = paste("worker %d is still busy (starting up, or with an earlier",
                                     "call of an interrupted fit or imputation?); waiting for it to finish"))
  forget_blocks(orphans, exchange$workers)
  exchange$dir <- ex$dir
  exchange$shared <- logical(length(exchange$cluster))
  exchange$shared[exchange$workers] <- vapply(seen, isTRUE, TRUE)
  invisible(exchange)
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

# The value a "tavo_spilled" note names; its file is removed. A file cut
# short (a full disk, a file removed or rewritten by another process) is an
# error that names it: the exchange itself went through.
read_spilled <- function(note) {
  con <- NULL
  on.exit({
    if (!is.null(con)) close(con)
    unlink(note$path)
  })
  tryCatch({
    con <- file(note$path, "rb")
    unserialize(con)
  }, error = function(e) {
    stop(sprintf(paste("the exchange file %s could not be read (%s): it is cut short or",
                       "damaged; is the temporary directory's file system full?"),
                 note$path, trimws(conditionMessage(e))), call. = FALSE)
  })
}

# ---- long messages on the connection ---------------------------------------
# A worker that does not read the exchange directory gets every message
# through the cluster's connection, where R serialises numbers for machines
# of any byte order (XDR) unless the cluster was made with useXDR = FALSE.
# A long message instead travels as one raw vector of R's native
# serialisation, which the connection carries as bytes: made once however
# many workers it goes to. A worker of the other byte order cannot read it
# and says so (rows travel as packets, rows_packet(), which are turned).

# `v` itself when it is short or already bytes, else a "tavo_packed" note
# holding it.
pack_message <- function(v) {
  if (utils::object.size(v) <= spill_bytes || is_bytes(v)) return(v)
  structure(list(bytes = serialize(v, NULL, xdr = FALSE)), class = "tavo_packed")
}

# Rows packets, or a list of them, gain nothing from being packed again.
is_bytes <- function(v) {
  is.raw(v) || inherits(v, "tavo_rows_packet") ||
    (is.list(v) && !is.object(v) && length(v) > 0L && all(vapply(v, is_bytes, TRUE)))
}

# The value a "tavo_packed" note holds (else `v` itself); a note that cannot be
# read is that message's failure.
unpack_message <- function(v) {
  if (!inherits(v, "tavo_packed")) return(v)
  # Native serialisation starts "B\n" and the format's version, 2 or 3.
  b <- v$bytes
  if (length(b) >= 6L && identical(b[1:2], charToRaw("B\n")) &&
      readBin(b[3:6], "integer", endian = "swap") %in% 2:3) {
    return(simpleError(paste("its message was made on a machine of the other byte order:",
                             "workers must have the master's byte order")))
  }
  tryCatch(unserialize(b), error = function(e) {
    simpleError(sprintf("its message could not be read (%s): it was cut short or damaged",
                        trimws(conditionMessage(e))))
  })
}

# A reply that answers no current call is dropped, with its files if it has
# any (a spilled message, rows files of worker_completed()).
drop_stale <- function(r) {
  v <- if (is.list(r)) r[["value"]]
  if (inherits(v, "tavo_spilled") && is.character(v$path)) unlink(v$path)
  if (is.list(v) && !is.object(v)) {
    for (e in v) if (inherits(e, "tavo_rows_file") && is.character(e$path)) unlink(e$path)
  }
  invisible()
}

# ---- shapes of the workers' replies ------------------------------------------

# What is wrong with `v`, worker function `op`'s answer to `job` (its
# `blocks` or `imputations`) of `exchange`, as "expected ...; got ...", or NULL
# when it has the right shape.
reply_problem <- function(op, v, job, exchange) {
  d <- exchange$d
  f <- exchange$f
  blocks <- job$blocks
  # With covariates in the mean (k columns), the E-steps' design products.
  design_products <- if (!is.null(exchange$k)) {
    list(xtx = c(exchange$k, exchange$k), xy = c(exchange$k, d * f))
  }
  switch(op,
    worker_setup = if (!is.logical(v) || length(v) != 1L || is.na(v)) {
      paste0("expected TRUE or FALSE; got ", describe(v))
    },
    worker_scale = , worker_start = , worker_keep = , worker_free = ,
    worker_refit_end = , worker_ecm_start = , worker_design =
      if (!is.null(v)) paste0("expected NULL; got ", describe(v)),
    worker_step = list_problem(v, c(list(n = 1L, G = c(d, f), U = c(d, d), V = c(f, f), s = 1L),
                                    design_products)),
    worker_step_loglik = list_problem(v, c(list(n = 1L, G = c(d, f), U = c(d, d), V = c(f, f),
                                                s = 1L, loglik = 1L), design_products)),
    worker_loglik = if (!is.numeric(v) || length(v) != 1L || is.object(v)) {
      paste0("expected a number; got ", describe(v))
    },
    worker_ecm_estep = list_problem(v, c(list(loglik = 1L, n = 1L, sum = -d * f,
                                              outer = c(d * f, d * f), fallback = 1L),
                                         design_products)),
    worker_ecm_pairwise = per_block_problem(v, blocks, function(b, e) {
      if (!is.null(e)) list_problem(e, list(P = c(d * f, d * f), N = c(d * f, d * f)))
    }),
    worker_position_sums = per_block_problem(v, blocks, function(b, e) {
      if (is.list(e)) {
        q <- exchange$k
        list_problem(e, list(gram = c(d * f, q * q), xy = c(d * f, q), count = -d * f))
      } else if (!is.numeric(e) || length(e) != d * f || is.object(e)) {
        sprintf("expected %d numbers; got %s", d * f, describe(e))
      }
    }),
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
      want <- c(exchange$sizes[[b]], d * f)
      if (is.raw(e)) {
        # A packet, checked whole as it is unpacked.
        NULL
      } else if (inherits(e, "tavo_rows_file")) {
        if (!is.character(e$path) || length(e$path) != 1L || is.na(e$path) ||
            !identical(e$rows, want[[1L]])) {
          sprintf("expected a file of %.0f rows; got %s", want[[1L]], describe(unclass(e)))
        }
      } else if (!is.numeric(e) || !identical(as.integer(dim(e)), as.integer(want))) {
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
      grams <- if (isTRUE(job$grams)) list(gram = c(d * f, exchange$k^2), seen = -d * f)
      list_problem(e, c(list(count = -d * f, rows_observed = 1L), grams))
    }),
    worker_impute = per_block_problem(v, blocks, function(b, e) {
      if (!is.list(e) || !(length(e) == exchange$m || inherits(e, "tavo_block_failure"))) {
        sprintf("expected a list with one value per imputation (%d); got %s", exchange$m, describe(e))
      }
    }),
    worker_bootstrap = per_block_problem(v, job$imputations, function(j, e) {
      bootstrap_problem(e, exchange$rows)
    }, "imputation"),
    NULL)
}

# A reply made of one element per block (or per imputation, `what`): the
# first one's problem.
per_block_problem <- function(v, blocks, problem, what = "block") {
  if (!is.list(v) || length(v) != length(blocks)) {
    return(sprintf("expected a list with one element per %s (%d); got %s",
                   what, length(blocks), describe(v)))
  }
  for (k in seq_along(blocks)) {
    p <- problem(blocks[[k]], v[[k]])
    if (!is.null(p)) return(sprintf("for %s %d, %s", what, blocks[[k]], p))
  }
  NULL
}

# What is wrong with `e`, a bootstrap imputation made on a worker
# (bootstrap_imputation()) whose rows are `rows` (n, d f), or NULL: either
# the "tavo_error" it ended with, or its rows and what report_refits() reads.
bootstrap_problem <- function(e, rows) {
  if (inherits(e, "tavo_error")) return(NULL)
  one <- function(v, test) test(v) && length(v) == 1L && !is.object(v)
  ok <- is.list(e) && !is.object(e) && is.numeric(e[["rows"]]) &&
    identical(as.integer(dim(e[["rows"]])), as.integer(rows)) &&
    one(e[["converged"]], function(v) is.logical(v) && !anyNA(v)) &&
    one(e[["iter"]], is.numeric) && one(e[["redrawn"]], is.numeric) &&
    one(e[["warning"]], is.character)
  if (!ok) {
    sprintf(paste("expected the imputed rows (a numeric %.0f x %d matrix) with converged,",
                  "iter, redrawn and warning, or a tavo error; got %s"),
            rows[[1L]], rows[[2L]], describe(e))
  }
}

# A named list of numeric elements: `layout` gives each element's shape, 1 for
# one number, -k for k numbers, c(r, c) for an r x c matrix; `valid(v)`, when
# given, checks the values (described by `what`).
list_problem <- function(v, layout, valid = NULL, what = NULL) {
  shape <- vapply(layout, function(s) {
    if (length(s) == 2L) sprintf("a %d x %d matrix", s[[1L]], s[[2L]])
    else if (s > 0) "a number" else sprintf("%d numbers", -s)
  }, "")
  expected <- sprintf("expected a list of %s, all numeric%s",
                      paste(sprintf("%s (%s)", names(layout), shape), collapse = ", "),
                      if (is.null(what)) "" else paste0(", ", what))
  if (!is.list(v) || is.null(names(v))) return(sprintf("%s; got %s", expected, describe(v)))
  for (nm in names(layout)) {
    e <- v[[nm]]
    s <- layout[[nm]]
    ok <- is.numeric(e) && !is.object(e) &&
      (if (length(s) == 2L) identical(as.integer(dim(e)), as.integer(s))
       else length(e) == abs(s) && length(dim(e)) <= 2L)
    if (!ok) return(sprintf("%s; got %s as `%s`", expected, describe(e), nm))
  }
  if (!is.null(valid) && !isTRUE(valid(v))) {
    return(sprintf("%s; got %s", expected,
                   paste(sprintf("%s = %s", names(layout), vapply(v[names(layout)], function(e)
                     paste(format(e), collapse = " "), "")), collapse = ", ")))
  }
  NULL
}
