# The two fitting algorithms: "em" is tavo_cpp with a record, "ecm" reaches
# the same maximum with a log-likelihood that never falls.

# n x (d f) rows from the model with `prob` of the entries missing.
algo_sample <- function(n, Ss, Sc, prob, seed) {
  set.seed(seed)
  d <- nrow(Ss)
  f <- nrow(Sc)
  y <- rtavo(n, matrix(seq_len(d * f) / 3, d, f), Ss, Sc, sigma2 = 2)
  x <- t(matrix(y, d * f, n))
  x[stats::runif(length(x)) < prob] <- NA
  x
}
ar1 <- function(p, rho) rho^abs(outer(seq_len(p), seq_len(p), "-"))

# The problem tavo() hands to the native fit, for either algorithm.
algo_problem <- function(x, d, f, tol = 1e-8, max_iter = 500L, algorithm = "ecm") {
  tavo:::tavo_problem(x, d = d, f = f, tol = tol, max_iter = max_iter, algorithm = algorithm)
}
# The native fit of problem `a` by `algorithm`, with internal settings.
algo_fit <- function(a, algorithm, control = list()) {
  tavo:::fit_local(tavo:::update_problem(a, algorithm = algorithm), tavo:::fit_control(control))
}

algo_cases <- function() {
  # Row 3 missing in most observations, a few entries elsewhere.
  big <- algo_sample(60, ar1(3, 0.5), ar1(4, 0.3), 0.05, 5)
  big[seq(1, 50), c(3, 6, 9, 12)] <- NA
  list(
    general = list(x = algo_sample(80, ar1(3, 0.6), ar1(4, -0.4), 0.2, 1), d = 3, f = 4),
    d1 = list(x = algo_sample(50, matrix(1), ar1(4, 0.7), 0.2, 2), d = 1, f = 4),
    f1 = list(x = algo_sample(50, ar1(4, 0.7), matrix(1), 0.2, 3), d = 4, f = 1),
    complete = list(x = algo_sample(40, ar1(2, 0.3), ar1(3, 0.5), 0, 4), d = 2, f = 3),
    # Columns correlated 1 - 1e-6: Sc has a condition number of about 3e6.
    near_singular = list(x = algo_sample(200, ar1(3, 0.5),
                                         0.999999 + diag(3) * 1e-6, 0.1, 6),
                         d = 3, f = 3),
    # Blocks of more than 2 missing entries take the Gauss-Seidel engine.
    fallback = list(x = big, d = 3, f = 4, control = list(block_limit = 2L)),
    # Means 1e7 times the spread: the sufficient statistics are kept around
    # a centre, so the scatter around the mean loses no digits.
    offset = list(x = algo_sample(80, ar1(3, 0.6), ar1(4, -0.4), 0.2, 7) + 1e7, d = 3, f = 4),
    # One flip-flop round per CM step instead of rounds to convergence.
    one_round = list(x = algo_sample(80, ar1(3, 0.6), ar1(4, -0.4), 0.2, 1), d = 3, f = 4,
                     control = list(cm_rounds = 1L)),
    # The corrections from each C_i apart, as for d f > 1024.
    apart = list(x = algo_sample(80, ar1(3, 0.6), ar1(4, -0.4), 0.2, 1), d = 3, f = 4,
                 control = list(sum_limit = 0L)))
}

test_that("both algorithms reach the same maximum, the log-likelihood never falls, and the ECM's trace matches the fit", {
  for (nm in names(algo_cases())) {
    cs <- algo_cases()[[nm]]
    a <- algo_problem(cs$x, cs$d, cs$f, tol = 1e-10, max_iter = 20000L)
    em <- algo_fit(a, "em")
    ecm <- algo_fit(a, "ecm", control = if (is.null(cs$control)) list() else cs$control)
    expect_true(em$converged && ecm$converged, label = nm)
    for (k in c("mu", "Ss", "Sc", "sigma2")) {
      ref <- em$em[[k]]
      expect_lte(max(abs(ecm$em[[k]] - ref)) / max(abs(ref)), 1e-6, label = paste(nm, k))
    }
    ll <- ecm$trace$loglik
    expect_true(all(is.finite(ll)), label = nm)
    expect_true(all(diff(ll) >= -1e-10 * abs(ll[-1])), label = nm)
    expect_lt(ecm$iter, em$iter, label = nm)
    # The completion returned is the conditional mean at the estimate.
    cond <- tavo:::tavo_conditional_cpp(a$x, a$d, a$f, ecm$em$mu, ecm$em$Sc,
                                        ecm$em$Ss, ecm$em$sigma2,
                                        matrix(0, length(a$missing), 0))
    expect_equal(ecm$completed, cond$completed, tolerance = 1e-6, label = nm)
    if (!is.null(cs$control$block_limit)) expect_gt(ecm$fallback_rows, 0)
  }
})

# n rows at (d, f) whose missing entries follow three patterns, each shared
# by a fifth of the observations, and random ones (at least one entry
# observed) for a fifth: the E-step takes the shared patterns together and
# the rest one by one.
shared_patterns <- function(n, d, f, seed) {
  x <- algo_sample(n, ar1(d, 0.5), ar1(f, 0.3), 0, seed)
  df <- d * f
  pats <- list(1, c(2, df), 2:3)
  for (i in seq_len(n)) {
    r <- i %% 5
    if (r < 3) {
      x[i, pats[[r + 1]]] <- NA
    } else if (r == 3) {
      x[i, setdiff(which(stats::runif(df) < 0.4), sample.int(df, 1))] <- NA
    }
  }
  x
}

test_that("observations sharing a pattern give the dense log-likelihood, completion and fixed point", {
  set.seed(31)
  cases <- list(list(d = 3, f = 2, w = NULL), list(d = 3, f = 2, w = stats::rexp(300)),
                list(d = 4, f = 1, w = NULL), list(d = 4, f = 1, w = stats::rexp(300) * 2))
  for (cs in cases) {
    lab <- sprintf("d = %d, f = %d, %s", cs$d, cs$f, if (is.null(cs$w)) "unweighted" else "weighted")
    a <- tavo:::update_problem(algo_problem(shared_patterns(300, cs$d, cs$f, 32), cs$d, cs$f,
                                            tol = 1e-12, max_iter = 2000L), weights = cs$w)
    x <- a$x
    w <- if (is.null(cs$w)) rep(1, nrow(x)) else cs$w
    # At the starting values: the E-step's log-likelihood and completion.
    at0 <- algo_fit(tavo:::update_problem(a, max_iter = 0L), "ecm")
    ll <- vapply(seq_len(nrow(x)), function(i)
      dense_loglik(x[i, , drop = FALSE], cs$d, cs$f, a$mu, a$Sc, a$Ss, a$sigma2), 0)
    expect_lte(abs(at0$loglik - a$offset - sum(w * ll)), 1e-10 * abs(sum(w * ll)), label = lab)
    ref <- t(vapply(seq_len(nrow(x)), function(i)
      dense_conditional(x[i, ], a$mu, a$Sc, a$Ss, a$sigma2)$completed, numeric(ncol(x))))
    expect_close(at0$completed, ref, 1e-10 * max(abs(ref)), info = lab)
    if (cs$f > 1) next
    # At the estimate, f = 1: mu and sigma2 Ss are the weighted mean and
    # covariance of the completed rows plus their conditional covariances.
    fit <- algo_fit(a, "ecm")
    p <- fit$em
    expect_true(fit$converged, label = lab)
    S <- 0
    mu <- as.vector(p$mu)
    for (i in seq_len(nrow(x))) {
      cd <- dense_conditional(x[i, ], p$mu, p$Sc, p$Ss, p$sigma2)
      e <- cd$completed - mu
      S <- S + w[i] * tcrossprod(e)
      S[cd$missing, cd$missing] <- S[cd$missing, cd$missing] + w[i] * cd$cov
    }
    expect_close(colSums(w * fit$completed) / sum(w), mu, 1e-9 * max(abs(mu)), info = lab)
    expect_close(S / sum(w), p$sigma2 * p$Ss, 1e-8 * max(abs(S / sum(w))), info = lab)
  }
})

test_that("extrapolated steps are taken on an ordinary problem and an over-long one is refused", {
  cs <- algo_cases()$general
  a <- algo_problem(cs$x, cs$d, cs$f, tol = 1e-10)
  fit <- algo_fit(a, "ecm")
  tr <- fit$trace
  expect_true(any(tr$accepted %in% TRUE & tr$step < -1))
  long <- algo_fit(a, "ecm", control = list(step = -1e4))
  expect_false(long$trace$accepted[[1]])
  expect_true(all(diff(long$trace$loglik) >= -1e-10 * abs(long$trace$loglik[-1])))
  expect_true(long$converged)
  expect_equal(long$em$Ss, fit$em$Ss, tolerance = 1e-6)
  expect_error(tavo(cs$x, d = 3, f = 4, algorithm = "squarem"),
               "`algorithm` must be one of \"ecm\", \"em\"")
})

test_that("algorithm = \"em\" is tavo_cpp bit for bit", {
  cases <- algo_cases()
  runs <- list(list(cases$general, 500L), list(cases$d1, 500L),
               list(cases$f1, 3L), list(cases$complete, 500L),
               list(cases$fallback, 500L), list(cases$general, 0L),
               list(list(x = t(matrix(airweeks, 28)), d = 4, f = 7), 500L))
  for (r in runs) {
    a <- algo_problem(r[[1]]$x, r[[1]]$d, r[[1]]$f, max_iter = r[[2]], algorithm = "em")
    ref <- tavo:::tavo_cpp(a$x, a$d, a$f, a$mu, a$Sc, a$Ss, a$sigma2, a$sweeps,
                           a$tol, a$max_iter)
    res <- tavo:::fit_local(a)
    expect_identical(res[names(ref)], ref)
    expect_identical(nrow(res$trace), res$iter)
    if (res$iter > 0) expect_identical(tail(res$trace$change, 1), ref$relerror)
  }
})

test_that("the trace's log-likelihood is logLik() of the fit stopped at that iteration", {
  for (alg in c("em", "ecm")) {
    full <- tavo(airweeks, algorithm = alg)
    expect_identical(full$algorithm, alg)
    for (k in c(1L, 2L, 4L)) {
      short <- suppressWarnings(tavo(airweeks, algorithm = alg, max_iter = k))
      expect_equal(full$trace$loglik[[k]], as.numeric(logLik(short)),
                   tolerance = 1e-10, label = paste(alg, k))
    }
    expect_equal(tail(full$trace$loglik, 1), as.numeric(logLik(full)),
                 tolerance = 1e-10)
  }
})

test_that("a complete sample is fitted from its statistics: the E-step's estimates, the maximum's equations, the sample given back", {
  arr <- function(x, d, f) array(t(x), c(d, f, nrow(x)))
  wide <- algo_sample(60, ar1(3, 0.5), ar1(4, -0.4), 0, 11)
  wide <- wide * rep(c(1e-3, 1, 1e4), 4)[col(wide)]      # units differ by row
  cases <- list(
    array = list(y = arr(wide, 3, 4), d = 3, f = 4),
    rows = list(y = wide, d = 3, f = 4),
    offset = list(y = arr(algo_sample(40, ar1(2, 0.3), ar1(3, 0.5), 0, 12) + 1e7, 2, 3),
                  d = 2, f = 3),
    f1 = list(y = arr(algo_sample(30, ar1(4, 0.7), matrix(1), 0, 13), 4, 1), d = 4, f = 1),
    ar1_ridge = list(y = arr(wide, 3, 4), d = 3, f = 4, structure = c(Sc = "ar1"), ridge = 2))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    args <- list(cs$y, d = cs$d, f = cs$f, tol = 1e-12, max_iter = 5000L,
                 structure = if (is.null(cs$structure)) c(Ss = "unstructured") else cs$structure,
                 ridge = if (is.null(cs$ridge)) 0 else cs$ridge)
    problem <- do.call(tavo:::tavo_problem, args)
    expect_true(tavo:::fits_from_statistics(problem, tavo:::fit_control()), label = nm)
    fast <- tavo:::fit_local(problem)
    # The same problem through the E-step, which keeps the same statistics
    # of the rescaled rows (the statistics above are centred before they
    # are rescaled, which keeps more digits of large means: "offset").
    estep <- tavo:::fit_local(tavo:::update_problem(problem, missing = NULL),
                              tavo:::fit_control())
    for (k in c("mu", "Ss", "Sc", "sigma2")) {
      expect_equal(fast$em[[k]], estep$em[[k]], tolerance = 1e-9, label = paste(nm, k))
    }
    expect_equal(fast$trace[c("iteration", "loglik")], estep$trace[c("iteration", "loglik")],
                 tolerance = 1e-9, label = nm)
    fit <- do.call(tavo, c(args, progress = FALSE))
    expect_identical(fit$completed, cs$y, label = nm)
    expect_equal(as.numeric(logLik(fit)), tail(fast$trace$loglik, 1), tolerance = 1e-10)
    if (!is.null(cs$ridge)) next
    # The maximum's equations on the dense sample, in the user's units: the
    # mean of the sample, sigma2 Ss = sum_i E_i Sc^-1 E_i' / (n f) and
    # sigma2 Sc = sum_i E_i' Ss^-1 E_i / (n d), E_i = Y_i - mu; and the
    # log-likelihood of the dense (d f)-variate normal.
    y <- if (is.matrix(cs$y)) arr(cs$y, cs$d, cs$f) else cs$y
    n <- dim(y)[3]
    p <- coef(fit)
    expect_equal(unname(p$mu), apply(y, 1:2, mean), tolerance = 1e-10, label = nm)
    e <- sweep(y, 1:2, p$mu)
    Bc <- solve(p$Sc)
    As <- solve(p$Ss)
    U <- Reduce(`+`, lapply(seq_len(n), function(i) e[, , i] %*% Bc %*% t(e[, , i])))
    V <- Reduce(`+`, lapply(seq_len(n), function(i) t(e[, , i]) %*% As %*% e[, , i]))
    expect_equal(unname(p$sigma2 * p$Ss), U / (n * cs$f), tolerance = 1e-9, label = nm)
    expect_equal(unname(p$sigma2 * p$Sc), V / (n * cs$d), tolerance = 1e-9, label = nm)
    Sigma <- p$sigma2 * kronecker(p$Sc, p$Ss)
    E <- matrix(e, cs$d * cs$f)
    dense <- -0.5 * (n * (nrow(E) * log(2 * pi) + determinant(Sigma)$modulus) +
                       sum(E * solve(Sigma, E)))
    expect_equal(as.numeric(logLik(fit)), as.numeric(dense), tolerance = 1e-10, label = nm)
  }
  # The statistics are those of the rows, read as rows or as an array, and
  # none for a sample with a missing entry.
  ns <- asNamespace("tavo")
  x <- cases$rows$y
  st <- ns$tavo_complete_stats_cpp(x, 3L, 4L, 60)
  centre <- colMeans(x)
  e <- sweep(x, 2, centre)
  expect_equal(as.vector(st$observed$sum), colSums(x), tolerance = 1e-14)
  expect_equal(st$observed[c("count", "rows_observed")],
               list(count = matrix(60, 12), rows_observed = 60))
  expect_equal(as.vector(st$observed$sumsq_position), colSums(x^2), tolerance = 1e-14)
  expect_lt(max(abs(st$sum)), 1e-10 * max(abs(x)))
  expect_equal(st$outer, crossprod(e), tolerance = 1e-13)
  expect_equal(ns$tavo_complete_stats_cpp(as.vector(t(x)), 3L, 4L, 60), st, tolerance = 1e-15)
  for (v in c(NA, NaN, Inf)) {
    hole <- x
    hole[60, 12] <- v
    expect_null(ns$tavo_complete_stats_cpp(hole, 3L, 4L, 60))
  }
  expect_error(ns$tavo_complete_stats_cpp(x, 3L, 4L, 59),
               "y must hold n >= 1 observations of d * f values", fixed = TRUE)
  expect_error(ns$tavo_complete_stats_cpp(matrix(x, 120), 3L, 4L, 60),
               "y must be n x (d * f) rows or a d x f x n array", fixed = TRUE)
  expect_error(ns$tavo_fit_complete_cpp(60, centre, st$sum, st$outer[-1, ], 3L, 4L,
                                        matrix(centre, 3), diag(4), diag(3), 1, 1e-8, 10L,
                                        0, NULL, c(0L, 0L), 0, numeric(), numeric(), 20L),
               "centre, sum and outer must hold", fixed = TRUE)
})

test_that("a fit asked for its estimates alone gives them bit for bit, without a completed sample or the E-step at them", {
  cases <- algo_cases()
  set.seed(8)
  for (name in c("general", "f1", "fallback", "offset")) {
    cs <- cases[[name]]
    a <- algo_problem(cs$x, cs$d, cs$f)
    # unweighted, and with weights as a bootstrap refit has them
    for (w in list(NULL, stats::rexp(nrow(cs$x)))) {
      p <- tavo:::update_problem(a, weights = w)
      full <- tavo:::fit_local(p, tavo:::fit_control(cs$control))
      bare <- tavo:::fit_local(p, tavo:::fit_control(c(cs$control, list(complete = FALSE))))
      info <- paste(name, if (is.null(w)) "unweighted" else "weighted")
      expect_null(bare$completed, info = info)
      # It stops on the change of the parameters, here at the same iteration
      # as the full fit, without the E-step at the estimates that the
      # log-likelihood (left unknown) and the completion take.
      expect_identical(full[c("em", "iter", "converged")], bare[c("em", "iter", "converged")],
                       info = info)
      expect_identical(bare$evaluations, full$evaluations - 1, info = info)
      expect_true(is.nan(bare$loglik) && is.finite(full$loglik), info = info)
    }
  }
  a <- algo_problem(cases$general$x, 3, 4, algorithm = "em")
  expect_error(tavo:::fit_local(a, tavo:::fit_control(list(complete = FALSE))),
               "only the \"ecm\" algorithm leaves the sample uncompleted")
})

test_that("a fit given rows in the data's units and the row factors equals the fit of the rescaled rows", {
  cs <- algo_cases()$general
  x <- cs$x * rep(c(1, 40, 0.02), 4)[col(cs$x)]
  x0 <- x + 0
  a <- algo_problem(x, 3, 4)
  expect_true(a$on_fit_scale && !all(a$scale == 1))
  X <- cbind(1, rep(0:1, length.out = nrow(x)))
  mu_x <- cbind(a$mu, a$mu * 0)
  # ecm completes in place (also with every incomplete row on the
  # Gauss-Seidel engine: block_limit 1); em, a design or no completion take
  # a rescaled copy.
  for (case in list(list("ecm", NULL, TRUE, 256L), list("ecm", NULL, TRUE, 1L),
                    list("em", NULL, TRUE, 256L), list("ecm", X, TRUE, 256L),
                    list("ecm", NULL, FALSE, 256L))) {
    mu <- if (is.null(case[[2]])) a$mu else mu_x
    run <- function(rows, scale) {
      tavo:::tavo_fit_cpp(rows, 3, 4, mu, a$Sc, a$Ss, a$sigma2, 5L, 1e-8, 500L, case[[1]],
                          case[[4]], 0, 1024L, NULL, c(0L, 0L), 0, numeric(), numeric(), 20L,
                          a$centre, numeric(), case[[3]], case[[2]], scale)
    }
    on_fit <- run(a$x, NULL)
    in_units <- run(x, a$scale)
    if (case[[4]] == 1L) expect_gt(on_fit$fallback_rows, 0)
    expect_identical(in_units$em, on_fit$em)
    expect_identical(in_units$loglik, on_fit$loglik)
    if (case[[3]]) {
      expect_identical(in_units$completed_units, "data")
      expect_identical(in_units$completed,
                       tavo:::tavo_unscale_completed_cpp(on_fit$completed, x, 3L, a$scale))
    } else {
      expect_null(in_units$completed)
    }
  }
  expect_identical(x, x0)
  expect_error(tavo:::tavo_fit_cpp(x, 3, 4, a$mu, a$Sc, a$Ss, a$sigma2, 5L, 1e-8, 500L, "ecm",
                                   256L, 0, 1024L, NULL, c(0L, 0L), 0, numeric(), numeric(), 20L,
                                   a$centre, numeric(), TRUE, NULL, c(1, -1, 1)),
               "finite positive row factors")
})

test_that("the default start is refined from the pairwise covariances where they give one", {
  # Correlated variables: the refined start saves an iteration and reaches the
  # same maximum. Pairwise covariances that are not positive definite (each
  # pair observed in its own third of the rows, with correlations that no
  # covariance matrix has), or a pair never observed together, leave the
  # default start, and so the fit, as they were.
  set.seed(11)
  S <- 0.8^abs(outer(1:4, 1:4, "-"))
  correlated <- rtavo(300, matrix(0, 4, 1), S, matrix(1))
  correlated <- t(matrix(correlated, 4, 300))
  correlated[stats::runif(length(correlated)) < 0.2] <- NA
  z <- matrix(stats::rnorm(90 * 3), 90)
  thirds <- list(1:30, 31:60, 61:90)
  indefinite <- matrix(NA_real_, 90, 3)
  for (k in 1:3) {
    ab <- list(c(1, 2), c(2, 3), c(1, 3))[[k]]
    r <- thirds[[k]]
    indefinite[r, ab[1]] <- z[r, 1]
    indefinite[r, ab[2]] <- (if (k == 3) -1 else 1) * z[r, 1] + 0.01 * z[r, 2]
  }
  apart <- cbind(c(z[1:45, 1], rep(NA, 45)), c(rep(NA, 45), z[46:90, 2]), z[, 3])
  cases <- list(correlated = list(x = correlated, refined = TRUE),
                indefinite = list(x = indefinite, refined = FALSE),
                apart = list(x = apart, refined = FALSE))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- tavo:::tavo_problem(cs$x, d = ncol(cs$x), f = 1, tol = 1e-12, max_iter = 5000L)
    expect_true(a$default_start, label = nm)
    refined <- tavo:::fit_local(a)
    plain <- tavo:::fit_local(tavo:::update_problem(a, default_start = FALSE))
    if (cs$refined) {
      expect_lt(max(refined$trace$evaluations), max(plain$trace$evaluations), label = nm)
      expect_lt(refined$trace$change[1], plain$trace$change[1], label = nm)
      for (k in c("mu", "Ss", "Sc", "sigma2")) {
        expect_equal(refined$em[[k]], plain$em[[k]], tolerance = 1e-9, label = paste(nm, k))
      }
    } else {
      expect_identical(refined[c("em", "trace", "loglik")], plain[c("em", "trace", "loglik")],
                       label = nm)
    }
  }
  # A start given by the user is kept.
  expect_false(tavo:::tavo_problem(correlated, d = 4, f = 1, Ss = diag(4))$default_start)
})
