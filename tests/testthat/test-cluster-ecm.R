# The "ecm" fit on a cluster: the same estimates and trace as in one
# process, the log-likelihood of every cluster fit in logLik()'s units, and
# "em" on the cluster as before.

skip_on_cran()
cl <- parallel::makePSOCKcluster(2)
parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())

# n x (d f) rows from the model with row variables in units 1, 1e3 and 1e-2
# (so the row factors and their Jacobian matter) and `prob` of the entries
# missing, one observation with none observed.
ecm_sample <- function(n, prob = 0.15, seed = 4) {
  set.seed(seed)
  Ss <- 0.5^abs(outer(1:3, 1:3, "-"))
  Sc <- (-0.3)^abs(outer(1:4, 1:4, "-"))
  y <- rtavo(n, matrix(seq_len(12) / 3, 3, 4), Ss, Sc, sigma2 = 2)
  x <- t(matrix(y, 12, n)) * rep(rep(c(1, 1e3, 1e-2), 4), each = n)
  x[stats::runif(length(x)) < prob] <- NA
  x[3, ] <- NA
  x
}

# The problem tavo() hands to the fits on the cluster (and, for comparison,
# in one process).
ecm_problem <- function(x, tol = 1e-10, structure = NULL, ridge = 0, max_iter = 500L,
                        algorithm = "ecm") {
  tavo:::tavo_problem(x, d = 3, f = 4, tol = tol, max_iter = max_iter, cluster = cl,
                      structure = structure, ridge = ridge, algorithm = algorithm)
}

# Loaders over contiguous row ranges of x, one per block.
ecm_loaders <- function(x, ends) {
  starts <- c(1L, head(ends, -1L) + 1L)
  Map(function(a, b) {
    rows <- x[a:b, , drop = FALSE]
    function() rows
  }, starts, ends)
}

x <- ecm_sample(150)

test_that("a cluster \"ecm\" fit is the single-process one, with structures, a prior and the Gauss-Seidel rows", {
  cases <- list(
    plain = list(),
    ar1 = list(structure = c(Sc = "ar1")),
    ridge = list(ridge = 2),
    cs_ridge = list(structure = c(Ss = "cs", Sc = "diagonal"), ridge = 1),
    # Missing blocks of more than 2 entries take the Gauss-Seidel engine on
    # the workers too.
    fallback = list(control = list(block_limit = 2L)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- ecm_problem(x, structure = cs$structure, ridge = if (is.null(cs$ridge)) 0 else cs$ridge)
    ctl <- tavo:::fit_control(if (is.null(cs$control)) list() else cs$control)
    one <- tavo:::fit_local(a, ctl)
    two <- tavo:::fit_cluster(a, cl, ctl)
    expect_identical(two$algorithm, "ecm", label = nm)
    expect_true(one$converged && two$converged, label = nm)
    for (k in c("mu", "Ss", "Sc", "sigma2")) {
      expect_equal(two$em[[k]], one$em[[k]], tolerance = 1e-8, label = paste(nm, k))
    }
    # The completed data as the user gets them (the cluster's come back in
    # the sample's units, the single process's on the fit's scale).
    expect_equal(tavo:::new_tavo(two, a, quote(tavo()))$completed,
                 tavo:::new_tavo(one, a, quote(tavo()))$completed, tolerance = 1e-8, label = nm)
    expect_identical(two$iter, one$iter, label = nm)
    expect_equal(two$trace$loglik, one$trace$loglik, tolerance = 1e-10, label = nm)
    expect_identical(two$fallback_rows, one$fallback_rows, label = nm)
    # With a prior the iterations raise the log-posterior, which the trace
    # does not record; without, the log-likelihood.
    if (is.null(cs$ridge)) {
      expect_true(all(diff(two$trace$loglik) >= -1e-12 * abs(two$trace$loglik[-1])), label = nm)
    }
  }
  expect_gt(two$fallback_rows, 0)

  # A complete sample: one process fits it from its statistics, the cluster
  # from its blocks' E-steps, both from the same refined start.
  full <- ecm_sample(150, prob = 0)[-3, ]
  for (st in list(c(Ss = "unstructured"), c(Sc = "ar1"))) {
    one <- tavo(full, d = 3, f = 4, structure = st)
    two <- tavo(full, d = 3, f = 4, structure = st, cluster = cl)
    expect_identical(two$iter, one$iter, label = st)
    for (k in c("mu", "Ss", "Sc", "sigma2")) {
      expect_equal(two[[k]], one[[k]], tolerance = 1e-10, label = paste(st, k))
    }
  }

  # Through tavo(): the same fit in the user's units, its log-likelihood as
  # logLik() reports it, shown while it runs.
  ref <- tavo(x, d = 3, f = 4, structure = c(Sc = "ar1"))
  lines <- capture.output(fit <- tavo(x, d = 3, f = 4, structure = c(Sc = "ar1"), cluster = cl,
                                      verbose = TRUE), type = "message")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_equal(fit$completed, ref$completed, tolerance = 1e-8)
  expect_equal(logLik(fit), logLik(ref), tolerance = 1e-12)
  expect_equal(fit$trace$loglik[fit$iter], as.numeric(logLik(fit)), tolerance = 1e-12)
  expect_length(lines, fit$iter)
  expect_match(lines[fit$iter], format(as.numeric(logLik(fit)), nsmall = 4), fixed = TRUE)
})

test_that("a loader fit's log-likelihood is that of the sample fitted in memory", {
  ld <- ecm_loaders(x, c(40L, 41L, 100L, nrow(x)))
  ref <- tavo(x, d = 3, f = 4, tol = 1e-10)
  for (algorithm in c("ecm", "em")) {
    fit <- tavo(ld, d = 3, f = 4, cluster = cl, algorithm = algorithm, tol = 1e-10,
                max_iter = 5000)
    ll <- fit$trace$loglik
    expect_equal(ll[length(ll)], as.numeric(logLik(ref)), tolerance = 1e-9, label = algorithm)
    expect_equal(as.numeric(logLik(fit)), ll[length(ll)], tolerance = 1e-14, label = algorithm)
    expect_identical(attributes(logLik(fit)), attributes(logLik(ref)), label = algorithm)
    expect_true(all(diff(ll) >= -1e-12 * abs(ll[-1])), label = algorithm)
    tavo_blocks_free(fit$blocks)
  }
  # With a prior and structures too: the units of the rows are those the
  # in-memory fit takes (one common factor for a cs Ss).
  args <- list(d = 3, f = 4, structure = c(Ss = "cs"), ridge = 2)
  ref <- do.call(tavo, c(list(x), args))
  fit <- do.call(tavo, c(list(ld, cluster = cl), args))
  expect_equal(fit$scale, ref$scale, tolerance = 1e-14)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_output(print(summary(fit, se = FALSE)), "Log-likelihood: ", fixed = TRUE)
  tavo_blocks_free(fit$blocks)
})

test_that("a loader fit starts from the starting values given, some or all, as a fit in memory does", {
  ld <- ecm_loaders(x, c(70L, nrow(x)))
  mu <- matrix(seq_len(12), 3, 4) * c(1, 1e3, 1e-2)
  Sc <- 0.5^abs(outer(1:4, 1:4, "-"))
  for (given in list(list(mu = mu), list(Sc = Sc, sigma2 = 3), list(mu = mu, Sc = Sc))) {
    for (algorithm in c("ecm", "em")) {
      args <- c(list(d = 3, f = 4, max_iter = 0, algorithm = algorithm), given)
      ref <- do.call(tavo, c(list(x), args))
      fit <- do.call(tavo, c(list(ld, cluster = cl), args))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10,
                   label = paste(algorithm, names(given), collapse = " "))
      tavo_blocks_free(fit$blocks)
    }
  }
})

test_that("a cluster fit hands back the completed data in the sample's units, observed entries as given", {
  # The workers divide their blocks by the row factors (1e3 apart here) and
  # multiply the completion back, the observed entries taken as sent.
  seen <- !is.na(x)
  for (transform in list(NULL, c("log", "none", "none"))) {
    y <- if (is.null(transform)) x else abs(x) + 1
    ref <- tavo(y, d = 3, f = 4, transform = transform)
    fit <- tavo(y, d = 3, f = 4, transform = transform, cluster = cl)
    expect_identical(fit$completed[seen], y[seen])
    expect_equal(fit$completed, ref$completed, tolerance = 1e-8)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  }
})

test_that("\"em\" on a cluster is the single-process \"em\", now with its log-likelihood", {
  a <- ecm_problem(x, tol = 0, max_iter = 25L, algorithm = "em")
  one <- tavo:::fit_local(a)
  two <- tavo:::fit_cluster(a, cl)
  expect_identical(two$algorithm, "em")
  expect_equal(two$em, one$em, tolerance = 1e-10)
  expect_equal(two$trace, one$trace[names(two$trace)], tolerance = 1e-10)
  expect_identical(names(two$trace), c("iteration", "change", "loglik"))
  # One worker holds the whole sample, and the master runs the single
  # process's loop on it: the same numbers bit for bit.
  keys <- c("em", "iter", "relerror", "converged", "trace", "criterion", "loglik")
  expect_identical(tavo:::fit_cluster(a, cl[1])[keys], one[keys])
})

test_that("above the statistics' limit a cluster runs \"em\" and says what it cannot fit", {
  big <- matrix(stats::rnorm(4 * 33 * 32), 4)
  fit <- suppressWarnings(tavo(big, d = 33, f = 32, cluster = cl, max_iter = 1))
  expect_identical(fit$algorithm, "em")
  expect_true(is.finite(fit$trace$loglik))
  expect_error(tavo(big, d = 33, f = 32, cluster = cl, ridge = 1),
               "a cluster fit of d x f = 33 x 32 matrices runs \"em\", which does not fit a ridge prior",
               fixed = TRUE, class = "tavo_error")
})

test_that("a failing or malformed E-step on a worker names the worker and the iteration", {
  set_op <- function(fun) set_worker_function(cl[2], "worker_ecm_estep", fun)
  keep <- get("worker_ecm_estep", envir = asNamespace("tavo"))
  on.exit(set_op(keep))
  cases <- list(
    list(function(...) list(loglik = 1), "worker 2 returned a malformed reply during iteration 1: expected a list of loglik (a number), n (a number), sum (12 numbers), outer (a 12 x 12 matrix)"),
    list(function(...) stop("out of memory"), "worker 2 failed during iteration 1: out of memory"))
  for (cs in cases) {
    set_op(cs[[1]])
    expect_error(tavo(x, d = 3, f = 4, cluster = cl), cs[[2]], fixed = TRUE)
    expect_identical(parallel::clusterEvalQ(cl, length(ls(tavo:::.block_states))), list(0L, 0L))
  }
})

parallel::stopCluster(cl)
