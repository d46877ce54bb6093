# Workers started as on hosts of their own: inst/remote/netns-rsh starts
# each in network, mount and UTS namespaces of its own, linked to the master
# by a veth pair, with the master's temporary directory an empty tmpfs, so
# that the rows and every message travel through the sockets. One child R
# process, under a timeout, runs such a cluster through fits, imputations,
# an interrupt and a worker that dies, and returns what it saw; the tests
# hold that against the single-process results and against what local
# workers do (test-cluster.R, test-impute.R).

# Runs in the child. `log` collects the names of the links netns-rsh makes.
remote_child <- function(rsh, log) {
  library(tavo)
  master <- "10.191.0.1"
  # A remote shell passes no environment: the worker gets R_LIBS explicitly.
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"), TAVO_NETNS_LOG = log,
             TAVO_NETNS_MASTER = master)
  cl <- parallel::makePSOCKcluster(c("hostA", "hostB"), rshcmd = rsh, master = master)
  # A worker whose connection closes ends, and its namespaces and link with it.
  on.exit(for (node in cl) try(close(node$con), silent = TRUE))
  # Loading the package on a fresh worker can take seconds on a busy
  # machine; done here, it does not count as a busy worker in the first fit.
  parallel::clusterEvalQ(cl, invisible(loadNamespace("tavo")))
  out <- list(hosts = unlist(parallel::clusterCall(cl, function() Sys.info()[["nodename"]])))

  set.seed(7)
  d <- 4L
  f <- 5L
  y <- rtavo(600, matrix(seq_len(d * f) / 4, d, f), Ss = 0.5^abs(outer(1:d, 1:d, "-")))
  y[sample(length(y), length(y) / 10)] <- NA
  x <- t(matrix(y, d * f))
  out$fits <- lapply(c(ecm = "ecm", em = "em"), function(algorithm) {
    list(one = tavo(y, algorithm = algorithm, progress = FALSE),
         remote = tavo(y, algorithm = algorithm, cluster = cl, progress = FALSE))
  })

  # What the workers see of the master's exchange directory, which a fit
  # has now made, and whether the exchange would use it.
  probe <- file.path(tempdir(), "tavo-exchange", "probe")
  out$probe <- c(master = file.exists(probe),
                 unlist(parallel::clusterCall(cl, file.exists, probe)))
  exchange <- tavo:::fit_exchange(cl, x, d, f)
  tavo:::setup_workers(exchange, "in the test")
  out$shared <- exchange$shared
  tavo:::release_blocks(exchange)

  fit <- out$fits$ecm$one
  out$imputations <- list(one = tavo_impute(fit, m = 3, seed = 9),
                          remote = tavo_impute(fit, m = 3, seed = 9, cluster = cl))

  # An interrupt reaches the master a moment into a fit that cannot
  # converge (tol < 0).
  mu0 <- matrix(colMeans(x, na.rm = TRUE), d, f)
  system(sprintf("(sleep 1; kill -INT %d) &", Sys.getpid()))
  out$interrupted <- list(
    res = tryCatch(tavo:::em_cluster(cl, x, d, f, mu0, diag(f), diag(d), 1, 3L, -1, 1e6L),
                   interrupt = function(e) "interrupted"),
    in_step = parallel::clusterCall(cl, function() 7),
    states = parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))),
    next_fit = coef(tavo(y, cluster = cl, progress = FALSE)))

  # Worker 2 kills itself a moment after loading its block. Each loader's
  # environment holds its rows only.
  loader <- function(rows, die) {
    force(rows)
    function() {
      if (die) system(sprintf("(sleep 1; kill -9 %d)", Sys.getpid()), wait = FALSE)
      rows
    }
  }
  loaders <- list(loader(x[1:300, ], FALSE), loader(x[301:600, ], TRUE))
  out$killed <- list(
    error = tryCatch(tavo:::em_cluster(cl, loaders, d, f, NULL, NULL, NULL, NULL, 3L, -1, 1e6L),
                     error = conditionMessage),
    in_step = parallel::clusterCall(cl[1], function() 7),
    states = parallel::clusterEvalQ(cl[1], length(ls(tavo:::.block_states))))
  out
}

# The names in `links` of network interfaces that still exist after
# `seconds` (at most) of waiting for them to go.
remaining_links <- function(links, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    left <- links[file.exists(file.path("/sys/class/net", links))]
    if (!length(left) || Sys.time() > deadline) return(left)
    Sys.sleep(0.1)
  }
}

# The child's results, from one run for the whole file. A machine that
# cannot make the namespaces skips, saying why; a run that failed fails
# every test that needs it, with its error.
remote_run <- local({
  result <- NULL
  function() {
    if (is.null(result)) result <<- run_remote()
    if (inherits(result, "skip_reason")) skip(result$message)
    if (inherits(result, "error")) stop(result)
    result
  }
})

run_remote <- function() {
  skip_because <- function(...) structure(list(message = paste(c(...), collapse = " ")),
                                          class = "skip_reason")
  if (!requireNamespace("callr", quietly = TRUE)) return(skip_because("callr is not installed"))
  rsh <- system.file("remote", "netns-rsh", package = "tavo")
  status <- suppressWarnings(system2(rsh, "--check", stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(status, "status"))) {
    return(skip_because("workers on hosts of their own cannot start here:", status))
  }
  log <- tempfile("netns-links-")
  on.exit(unlink(log))
  p <- callr::r_bg(remote_child, list(rsh, log), cleanup_tree = TRUE)
  on.exit(p$kill_tree(), add = TRUE)
  p$wait(240000)
  tryCatch({
    if (p$is_alive()) stop("the child running the remote workers took over 240 s")
    res <- p$get_result()
    res$links <- readLines(log)
    res$left <- remaining_links(res$links, 10)
    message("remote workers ran on ", paste(res$hosts, collapse = " and "),
            " through links ", paste(res$links, collapse = " and "))
    res
  }, error = identity)
}

test_that("workers started through netns-rsh run on hosts of their own and see none of the master's files", {
  skip_unless_system_tests()
  r <- remote_run()
  expect_identical(r$hosts, c("hostA", "hostB"))
  expect_identical(unname(r$probe), c(TRUE, FALSE, FALSE))
  expect_identical(r$shared, c(FALSE, FALSE))
  # Every link went with its worker.
  expect_length(r$links, 2)
  expect_identical(r$left, character())
})

test_that("fits through the sockets of remote workers are the single-process fits", {
  skip_unless_system_tests()
  r <- remote_run()
  for (algorithm in names(r$fits)) {
    fits <- r$fits[[algorithm]]
    expect_true(fits$one$converged, info = algorithm)
    expect_equal(coef(fits$remote), coef(fits$one), tolerance = 1e-8, info = algorithm)
    expect_equal(fits$remote$completed, fits$one$completed, tolerance = 1e-8, info = algorithm)
  }
})

test_that("imputations on remote workers are those of one process with the same seed", {
  skip_unless_system_tests()
  r <- remote_run()
  expect_identical(unclass(r$imputations$remote)[1:3], unclass(r$imputations$one)[1:3])
})

test_that("an interrupted fit leaves the remote workers in step and clean", {
  skip_unless_system_tests()
  r <- remote_run()$interrupted
  expect_identical(r$res, "interrupted")
  expect_identical(r$in_step, list(7, 7))
  expect_identical(r$states, list(0L, 0L))
  expect_equal(r$next_fit, coef(remote_run()$fits$ecm$one), tolerance = 1e-8)
})

test_that("a remote worker that dies is named with the iteration, and the other stays in step", {
  skip_unless_system_tests()
  r <- remote_run()$killed
  expect_match(r$error, "^worker 2 stopped responding during iteration [0-9]+ ")
  expect_identical(r$in_step, list(7))
  expect_identical(r$states, list(0L))
})
