# A fit in stages: the checks, the problem they lead to, the engines that
# solve it, and the refit problems of the bootstrap.

stage_sample <- function(n = 30, seed = 8) {
  set.seed(seed)
  x <- make_missing(sim_tavo(n, matrix(1:6, 2, 3), rand_spd(3), rand_spd(2), 1.5), 0.2)
  dn <- list(c("a", "b"), c("u", "v", "w"), paste0("obs", seq_len(n)))
  list(x = x, array = array(t(x), c(2, 3, n), dimnames = dn))
}

test_that("the stages called one by one make tavo()'s fit, whatever the shape and model", {
  s <- stage_sample()
  long <- tavo_long(s$array, value ~ row + col | id)
  cases <- list(
    rows = list(y = s$x, d = 2, f = 3),
    frame = list(y = as.data.frame(s$x), d = 2, f = 3),
    array = list(y = s$array),
    integers = list(y = array(as.integer(round(10 * s$array)), dim(s$array), dimnames(s$array))),
    list = list(y = lapply(seq_len(30), function(i) s$array[, , i])),
    formula = list(y = value ~ row + col | id, data = long),
    transform = list(y = abs(s$x) + 1, d = 2, f = 3, transform = c("log", "none")),
    model = list(y = s$array, structure = c(Sc = "ar1"), ridge = 1),
    em = list(y = s$x, d = 2, f = 3, algorithm = "em", mu = matrix(3, 2, 3)))
  for (nm in names(cases)) {
    args <- cases[[nm]]
    fit <- do.call(tavo, c(args, progress = FALSE))
    problem <- do.call(tavo:::tavo_problem, args)
    expect_s3_class(problem, "tavo_problem")
    staged <- tavo:::new_tavo(tavo:::fit_local(problem), problem, fit$call)
    expect_identical(staged, fit, label = nm)
  }
})

test_that("the checks only check: the sample is read and judged by the problem", {
  s <- stage_sample()
  never <- s$x
  never[, 4] <- NA
  checked <- tavo:::check_tavo_args(never, d = 2, f = 3, call = quote(tavo()))
  expect_null(checked$x)
  expect_identical(checked[c("d", "f", "n")], list(d = 2L, f = 3L, n = 30L))
  expect_error(tavo:::tavo_problem(never, d = 2, f = 3), "never observes entry [2, 2]",
               fixed = TRUE, class = "tavo_error")
  # An error of the checks comes before any of the sample's.
  expect_error(tavo:::tavo_problem(never, d = 2, f = 3, sweeps = 0), "`sweeps` must be",
               class = "tavo_error")
})

test_that("a problem that breaks its invariants is refused", {
  problem <- tavo:::tavo_problem(stage_sample()$x, d = 2, f = 3)
  broken <- list(
    list(weights = rep(1, 29)), list(weights = c(-1, rep(1, 29))),
    list(scale = 1), list(mu = matrix(0, 3, 2)), list(sigma2 = c(1, 1)),
    list(algorithm = "em", ridge = 1, prior = list(rows = c(1, 1), cols = c(1, 1, 1))),
    list(ridge = 1), list(missing = 181L), list(find_missing = function() integer()),
    list(structure = c(Sc = "ar1")), list(max_iter = 2.5), list(x = problem$x[-1, ]))
  for (change in broken) {
    expect_error(do.call(tavo:::update_problem, c(list(problem), change)),
                 "invalid tavo_problem", label = names(change)[[1]])
  }
})

test_that("a refit with unit weights stays at the fit's estimates, and zero weights drop observations", {
  s <- stage_sample()
  fit <- tavo(s$x, d = 2, f = 3, tol = 1e-13, max_iter = 5000L, progress = FALSE)
  # Solved to the fit's tolerance, not a bootstrap refit's looser one, so
  # that the estimates compared are the maxima themselves.
  problem <- tavo:::update_problem(tavo:::refit_problem(fit, 0), tol = 1e-13)
  p <- tavo:::fit_scale_parameters(coef(fit), fit$scale)
  same <- tavo:::weighted_refit(problem, rep(1, 30))
  expect_true(same$converged)
  expect_equal(same$p, p, tolerance = 1e-9)
  # Weight 0 on the last ten observations: the fit of the first twenty, on
  # the same fit scale.
  w <- rep(1:0, c(20, 10))
  part <- tavo(s$x[1:20, ], d = 2, f = 3, tol = 1e-13, max_iter = 5000L, progress = FALSE)
  q <- tavo:::fit_scale_parameters(coef(part), fit$scale)
  expect_equal(tavo:::weighted_refit(problem, w)$p, q, tolerance = 1e-7)
})
