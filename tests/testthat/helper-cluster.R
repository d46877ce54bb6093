# Cluster tests' fault injection: a worker whose function of the package
# misbehaves.

# Replaces function `name` of the package on the workers of cluster `cl`
# (a single worker, e.g. cl[2]) by `fun`; the tests put the original back.
set_worker_function <- function(cl, name, fun) {
  parallel::clusterCall(cl, function(name, fun) {
    utils::assignInNamespace(name, fun, "tavo")
    NULL
  }, name, fun)
}
