# Whether a worker's answer is waiting to be read, for each kind of node a
# cluster fit runs on. The master needs to know before it reads: a read
# blocks until a whole message has arrived, with no way to name a busy
# worker meanwhile, to drop the late answers of abandoned calls before the
# next call, or to act on an interrupt until the worker has answered.
#
# Socket nodes (PSOCK and FORK clusters) are asked through socketSelect().
# snow's MPI nodes hold a rank and a communicator instead of a connection;
# an answer from that rank with the nodes' receive tag is there once
# MPI_Iprobe says so. The probe does not wait, so the master probes in a
# loop, in R so that an interrupt is acted on while it waits: without pause
# at first, as an answer often follows the call within a millisecond and a
# sleeping process wakes late on a busy machine, then sleeping between
# probes, longer as the wait grows, so that a long wait (a loader, a slow
# worker) leaves the master's core to the workers.

# The kind of `node`: "socket", "mpi", or NA for a node whose readiness
# cannot be told, which is then read without waiting first.
node_kind <- function(node) {
  if (!is.null(node_connection(node))) return("socket")
  if (inherits(node, "MPInode") && is_mpi_address(node)) return("mpi")
  NA_character_
}

# An MPI node made by snow carries its rank in the communicator, the
# communicator's number and the tag its answers are sent with.
is_mpi_address <- function(node) {
  one <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v)
  is.list(node) && one(node[["rank"]]) && one(node[["comm"]]) && one(node[["RECVTAG"]])
}

# TRUE when `node` has something to be read within `timeout` seconds (an
# answer, or for a socket the end of the connection), FALSE when it has not,
# NA when that cannot be told (the caller then reads, which blocks until an
# answer arrives). A failing probe counts as ready: the read that follows
# reports the failure with the worker's name.
node_ready <- function(node, timeout) {
  kind <- node_kind(node)
  if (is.na(kind)) return(NA)
  switch(kind,
    socket = isTRUE(tryCatch(socketSelect(list(node_connection(node)), timeout = timeout),
                             error = function(e) TRUE)),
    mpi = mpi_ready(node, timeout))
}

# Probes for an answer of MPI node `node` until `timeout` seconds have
# passed (once when `timeout` is 0): without pause for the first 2 ms, then
# sleeping between probes a tenth of the time waited so far (at most 20 ms),
# so that an answer is seen at most about a tenth of its wait late.
mpi_ready <- function(node, timeout) {
  if (!requireNamespace("Rmpi", quietly = TRUE)) return(TRUE)
  # Looked up at run time rather than written Rmpi::mpi.iprobe: loading
  # Rmpi starts MPI in the process, which R CMD check would otherwise do
  # when it checks the package's `::` references.
  iprobe <- getExportedValue("Rmpi", "mpi.iprobe")
  probe <- function() isTRUE(tryCatch(
    iprobe(node[["rank"]], node[["RECVTAG"]], node[["comm"]]),
    error = function(e) TRUE))
  now <- function() proc.time()[["elapsed"]]
  start <- now()
  repeat {
    if (probe()) return(TRUE)
    waited <- now() - start
    if (waited >= timeout) return(FALSE)
    if (waited >= 2e-3) Sys.sleep(min(waited / 10, 0.02, timeout - waited))
  }
}
