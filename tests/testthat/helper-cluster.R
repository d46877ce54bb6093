# Cluster tests' helpers: local workers, loaders of row ranges, and fault
# injection (a worker whose function of the package misbehaves).

# A PSOCK cluster of `k` local workers that load this build of the package.
local_cluster <- function(k) {
  cl <- parallel::makePSOCKcluster(k)
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  cl
}

# Loaders over contiguous row ranges of x, one per block.
row_loaders <- function(x, ends) {
  starts <- c(1L, head(ends, -1L) + 1L)
  Map(function(a, b) {
    rows <- x[seq_len(b - a + 1L) + a - 1L, , drop = FALSE]
    function() rows
  }, starts, ends)
}

# Replaces function `name` of the package on the workers of cluster `cl`
# (a single worker, e.g. cl[2]) by `fun`; the tests put the original back.
set_worker_function <- function(cl, name, fun) {
  parallel::clusterCall(cl, function(name, fun) {
    utils::assignInNamespace(name, fun, "tavo")
    NULL
  }, name, fun)
}

# k normal deviates (or draw(k)) from substream b of stream j after
# set.seed(seed) with L'Ecuyer-CMRG: what block b of imputation j draws (see
# ?tavo_impute); the caller's random number state is left as it was.
stream_normals <- function(seed, j, b, k, draw = stats::rnorm) {
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- .Random.seed
  for (i in seq_len(j)) s <- parallel::nextRNGStream(s)
  for (i in seq_len(b)) s <- parallel::nextRNGSubStream(s)
  assign(".Random.seed", s, envir = globalenv())
  draw(k)
}
