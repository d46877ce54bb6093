# Runs an R script on a cluster of MPI ranks started by mpirun, and ends
# every rank cleanly however the script ends:
#
#   mpirun -np 3 Rscript tavo-mpi.R job.R [arguments of job.R]
#
# Every rank runs this file. Rank 0 becomes the master: it makes `cl`, a snow
# cluster of the other ranks, runs job.R with `cl` in reach
# (commandArgs(TRUE) is job.R and its arguments), then stops the workers and
# leaves MPI. The other ranks serve the master's calls until it stops them.
# The exit status is 0, or 1 when job.R failed or was interrupted.
#
# The ranks are started once, by mpirun, and end together. snow's other way,
# spawning workers from a running R session (makeMPIcluster(n)), cannot be
# ended cleanly with Open MPI 4.1: the disconnect in stopCluster() never
# returns, so the job outlives its work.
suppressPackageStartupMessages({
  library(Rmpi)
  library(snow)
})
# snow sends every message with Rmpi's mpi.send.Robj(), which runs a full
# garbage collection after each send: with a fit's data in memory, a tenth
# of a second per message on the master and on each worker, more than the
# E-step of a large block. Messages go out the same way here, without it:
# the master's through snow's method, which parallel calls, the workers'
# through snow's own dispatch.
send_message <- function(node, data) {
  mpi.send(serialize(data, NULL), 4L, node$rank, node$SENDTAG, node$comm)
  invisible()
}
utils::assignInNamespace("sendData.MPInode", send_message, "snow")
registerS3method("sendData", "MPInode", send_message, envir = asNamespace("snow"))
if (!length(commandArgs(TRUE))) {
  if (mpi.comm.rank(0) == 0) {
    message("usage: mpirun -np N Rscript tavo-mpi.R job.R [arguments of job.R]")
  }
  invisible(mpi.finalize())
  quit(save = "no", status = 2)
}
if (mpi.comm.rank(0) > 0) {
  # Loaded now, beside the master's start, rather than in the first call;
  # a worker without it is named by that call.
  suppressPackageStartupMessages(requireNamespace("tavo", quietly = TRUE))
  # The workers' loop prints a line per message.
  sink(file(nullfile(), "w"))
  workLoop(makeMPImaster())
  mpi.quit()
}
cl <- makeMPIcluster()
status <- tryCatch({
  source(commandArgs(TRUE)[[1L]])
  0L
}, error = function(e) {
  message("Error in ", commandArgs(TRUE)[[1L]], ": ", conditionMessage(e))
  1L
}, interrupt = function(e) {
  message(commandArgs(TRUE)[[1L]], " was interrupted")
  1L
})
stopCluster(cl)
invisible(mpi.finalize())
quit(save = "no", status = status)
