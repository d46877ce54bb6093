# A fit in stages: check_tavo_args() checks the call (R/checks.R),
# tavo_problem() turns the checked call into the problem a fit solves, and
# an engine (fit_local(), fit_cluster(); R/algorithm.R) solves it; new_tavo()
# (R/tavo.R) makes the fit object of the engine's result. The bootstrap
# refits of tavo_impute() are problems too, made from a fit
# (refit_problem()) and solved by the same engine with other weights and
# starts (update_problem()).

# The problem of a call of tavo(): the arguments as tavo() takes them, the
# user's `call` for the errors. Checks them (check_tavo_args()), then reads
# the sample and prepares it (new_problem()). `scale_in_fit`: whether the
# rows may stay in the data's units for the engine to rescale (see
# prepare_sample()), as tavo() lets them; the problem's x is otherwise on
# the fit scale, as its readers in this package's tests expect.
tavo_problem <- function(y, d = NULL, f = NULL, mu = NULL, Ss = NULL, Sc = NULL,
                         sigma2 = NULL, sweeps = 5L, tol = 1e-8, max_iter = 500L,
                         cluster = NULL, dimnames = NULL, transform = NULL,
                         data = NULL, algorithm = fit_algorithms, structure = NULL,
                         ridge = 0, mean = ~ 1, covariates = NULL, call = sys.call(),
                         scale_in_fit = FALSE) {
  args <- check_tavo_args(y = y, d = d, f = f, mu = mu, Sc = Sc, Ss = Ss, sigma2 = sigma2,
                          sweeps = sweeps, tol = tol, max_iter = max_iter,
                          cluster = cluster, dimnames = dimnames, transform = transform,
                          data = data, call = call, structure = structure, ridge = ridge,
                          algorithm = algorithm, mean = mean, covariates = covariates)
  new_problem(args, call, scale_in_fit)
}

# A checked call (check_tavo_args()) -> an object of class "tavo_problem",
# a list with these fields (validate_problem() states what they satisfy):
#
# The data
#   x             what the engine reads: the n x (d f) rows (row i is
#                 observation i vectorised column-major, missing entries
#                 non-finite) on the fit scale (transformed, each row
#                 variable divided by its factor in `scale`) when
#                 `on_fit_scale`; for a problem made for a cluster, the
#                 sample in the units of the data (the rows, or the
#                 d x f x n array as given, its values as doubles), which
#                 the workers divide themselves; for a complete sample
#                 given as an array, that array (its fit reads `stats`;
#                 problem_rows() makes its rows where they are needed); for
#                 loaders, the list of loader functions.
#   x_user        the sample in the user's units, missing entries
#                 non-finite (the rows, or the d x f x n array read in
#                 place): what the completion is given back in; NULL for
#                 loaders and refits.
#   d, f, n       the dimensions of an observation and the number of
#                 observations (n NULL for loaders: the workers count them).
#   shape         how results go back to the shape the user gave
#                 (as_rows(); kind "loader" for loaders, NULL for refits).
#   labels        list(row labels, column labels), each NULL or d (f)
#                 strings.
#   missing       the positions of the missing entries in the n x (d f)
#                 rows (1-based, column-major), NULL while unknown.
#   find_missing  NULL, or a function() that returns `missing`: a cluster
#                 fit runs it while its workers load their rows.
#   n_observed    observations with an observed entry (NULL for loaders).
#   observed_count  observed entries at each of the d f positions (NULL for
#                 loaders and refits).
# The model
#   structure     the families of Ss and Sc, c(Ss = , Sc = ).
#   ridge         the prior's weight in pseudo-observations (0: none).
#   prior         list(rows, cols), the prior's diagonal target on the fit
#                 scale; NULL without a prior, and for loaders (the
#                 workers' sums give it).
#   transform     NULL, or the transform of each of the d row variables.
#   weights       NULL, or one non-negative weight per observation (a
#                 bootstrap refit).
#   design        NULL for one mean (`mean = ~ 1`), else the n x k model
#                 matrix X of the mean model M_i = sum_j x_ij B_j, rows in
#                 observation order (mean_design(), R/design.R).
#   mean_model    NULL, or mean_design()'s list (formula, terms, xlevels,
#                 contrasts, X, rank, covariates) for the fit object.
# The start, on the fit scale (for loaders: as given, in the units of the
# data, NULL where not given; the blocks give the rest)
#   mu, Sc, Ss, sigma2  the starting values, Ss[1, 1] = Sc[1, 1] = 1; with
#                 a design, mu holds the k coefficient matrices side by
#                 side (d x (f k)), B_j = mu[, (j - 1) f + 1:f].
#   default_start whether the start is tavo()'s default (no value given),
#                 which an "ecm" fit of one mean refines from the sample's
#                 pairwise covariances (tavo_fit_cpp(), em_cluster()).
#   centre        NULL, or the observed means of the rescaled sample (d f
#                 values, 0 where never observed), around which the "ecm"
#                 E-step keeps its statistics.
#   stats         NULL, or for a complete sample the statistics the "ecm" fit
#                 needs, list(sum, outer): the sum (d f values) and the
#                 summed outer products ((d f) x (d f)) of the rescaled
#                 observations centred at `centre`.
# The scaling
#   scale         the d row factors of the fit scale (NULL for loaders: the
#                 workers find them).
#   on_fit_scale  whether x is on the fit scale already.
#   offset        what turns the log-likelihood of the fit scale into
#                 logLik()'s (loglik_offset()); 0 for loaders, whose cluster
#                 fit adds its own Jacobian, and for refits, whose
#                 log-likelihood nobody reads.
# The iteration the call asked for
#   algorithm     "ecm" or "em".
#   sweeps, tol, max_iter  as in tavo().
#   call          the user's call, which errors during the fit name.
new_problem <- function(args, call, scale_in_fit = FALSE) {
  a <- args
  a$y <- NULL
  if (!a$loaders) {
    # An array is read in place, its rows made only once they are rescaled
    # (by the workers of a cluster, which are sent the array's observations).
    rows <- read_rows(args$y, args[c("d", "f", "n", "shape")],
                      keep_array = is.null(a$transform))
    a$x <- rows$x
    a$array <- rows$array
    rm(rows)
    # A cluster's workers rescale their own blocks.
    a <- prepare_sample(a, call, rescale = !a$on_cluster, scale_in_fit = scale_in_fit)
  }
  start <- if (a$loaders) a$given else a[c("mu", "Sc", "Ss", "sigma2")]
  problem <- structure(list(
    x = if (a$loaders) args$y else a$x, x_user = a$x_user,
    d = a$d, f = a$f, n = a$n, shape = a$shape, labels = a$labels,
    missing = a$missing, find_missing = a$find_missing,
    n_observed = a$n_observed, observed_count = a$observed_count,
    structure = a$structure, ridge = a$ridge, prior = a$prior,
    transform = a$transform, weights = NULL,
    mu = start$mu, Sc = start$Sc, Ss = start$Ss, sigma2 = start$sigma2,
    centre = a$centre, stats = a$stats,
    scale = a$scale, on_fit_scale = isTRUE(a$on_fit_scale),
    offset = if (a$loaders) 0 else loglik_offset(a),
    algorithm = a$algorithm, sweeps = a$sweeps, tol = a$tol, max_iter = a$max_iter,
    design = a$mean_model$X, mean_model = a$mean_model,
    default_start = all(vapply(a$given, is.null, logical(1))),
    call = call), class = "tavo_problem")
  validate_problem(problem)
}

# The problem of refitting a fit's sample: the sample on the fit scale
# (`pr`, fit_problem()) started from the fit's estimates (with covariates,
# its coefficients, on the fit's model matrix), with its
# structures, a ridge prior of `ridge` pseudo-observations (refit_prior()),
# its transform and row factors, and the "ecm" iteration with its sweeps
# and max_iter and the refits' tolerance (refit_tol()). `call`: the user's
# call, for errors.
refit_problem <- function(fit, ridge, call = NULL, pr = fit_problem(fit)) {
  problem <- structure(list(
    x = pr$x, x_user = NULL, d = fit$d, f = fit$f, n = fit$n, shape = NULL,
    labels = fit_labels(fit), missing = fit$missing, find_missing = NULL,
    n_observed = fit$n_observed, observed_count = NULL,
    structure = fit$structure, ridge = ridge,
    prior = if (ridge > 0) refit_prior(fit, pr$x),
    transform = fit$transform, weights = NULL,
    mu = pr$p$mu, Sc = pr$p$Sc, Ss = pr$p$Ss, sigma2 = pr$p$sigma2, centre = NULL,
    stats = NULL,
    scale = fit$scale, on_fit_scale = TRUE, offset = 0,
    algorithm = "ecm", sweeps = fit$sweeps, tol = refit_tol(fit), max_iter = fit$max_iter,
    design = fit_design(fit), mean_model = fit$mean_model, default_start = FALSE,
    call = call), class = "tavo_problem")
  validate_problem(problem)
}

# The problem with the fields named in `...` replaced (a refit's weights,
# its start, its tolerance), validated again.
update_problem <- function(problem, ...) {
  changes <- list(...)
  problem[names(changes)] <- changes
  if (any(c("mu", "Sc", "Ss", "sigma2") %in% names(changes))) problem$default_start <- FALSE
  validate_problem(problem)
}

# What every problem satisfies, checked once it is made or changed; an
# error here is a bug in the package, not in the user's call. Returns the
# problem.
validate_problem <- function(problem) {
  p <- problem
  fail <- function(what) stop("invalid tavo_problem: ", what, call. = FALSE)
  is_count <- function(v, lowest) is.integer(v) && length(v) == 1L && !is.na(v) && v >= lowest
  is_dims <- function(S, dims) is.numeric(S) && identical(as.integer(dim(S)), as.integer(dims))
  if (!inherits(p, "tavo_problem")) fail("not of class \"tavo_problem\"")
  if (!is_count(p$d, 1L) || !is_count(p$f, 1L)) fail("d and f must be whole numbers >= 1")
  d <- p$d
  f <- p$f
  loaders <- identical(p$shape$kind, "loader")
  if (loaders) {
    if (!is.list(p$x) || !all(vapply(p$x, is.function, logical(1))) || !is.null(p$n) ||
        !is.null(p$transform) || !is.null(p$weights) || !is.null(p$scale)) {
      fail("a problem of loaders has loader functions as x, and no n, transform, weights or scale")
    }
  } else {
    n <- p$n
    if (!(is.numeric(n) && length(n) == 1L && isTRUE(n >= 1))) fail("n must be a number >= 1")
    rows <- is.matrix(p$x) && identical(as.double(dim(p$x)), as.double(c(n, d * f)))
    cube <- !is.matrix(p$x) && length(p$x) == as.double(d) * f * n
    if (!is.double(p$x) || !(rows || cube)) {
      fail("x must be n x (d f) double rows or the d f n values of a d x f x n array")
    }
    if (cube && !identical(p$x, p$x_user)) {
      fail("x is a d x f x n array only as the data themselves, for a cluster")
    }
    if (!is.null(p$missing) && !is.null(p$find_missing)) fail("missing is known and yet to be found")
    if (!is.null(p$missing) && length(p$missing) &&
        (min(p$missing) < 1 || max(p$missing) > as.double(n) * d * f)) {
      fail("missing must hold positions in the n x (d f) rows")
    }
    if (!is.null(p$weights) && (!is.double(p$weights) || length(p$weights) != n ||
                                !all(is.finite(p$weights)) || any(p$weights < 0))) {
      fail("weights must be n finite non-negative numbers")
    }
    if (!is.double(p$scale) || length(p$scale) != d || anyNA(p$scale) || !all(p$scale > 0)) {
      fail("scale must be d positive factors")
    }
    k <- 1L
    if (!is.null(p$design)) {
      k <- ncol(p$design)
      if (!is.double(p$design) || !is.matrix(p$design) || nrow(p$design) != n || k < 1L ||
          !all(is.finite(p$design))) {
        fail("design must be NULL or a finite double n x k matrix")
      }
    }
    # The start's values are the native routine's to judge (its errors name
    # them); here only its shape.
    if (!is_dims(p$mu, c(d, f * k)) || !is_dims(p$Sc, c(f, f)) || !is_dims(p$Ss, c(d, d)) ||
        !(is.numeric(p$sigma2) && length(p$sigma2) == 1L)) {
      fail("the start must be a d x (f k) mean, f x f and d x d covariances and a number sigma2")
    }
    if (!is.null(p$centre) && length(p$centre) != d * f) fail("centre must hold d f values")
    if (!is.null(p$stats) && (is.null(p$centre) || length(p$stats$sum) != d * f ||
                              !identical(dim(p$stats$outer), c(d * f, d * f)))) {
      fail("stats must hold d f sums and (d f) x (d f) outer products around the centre")
    }
    if (p$ridge > 0 && !(length(p$prior$rows) == d && length(p$prior$cols) == f)) {
      fail("a ridge prior needs its target: d row and f column parts")
    }
  }
  if (!is.list(p$labels) || length(p$labels) != 2L) fail("labels must be a list of two")
  if (!is.character(p$structure) || !identical(names(p$structure), c("Ss", "Sc"))) {
    fail("structure must name the families of Ss and Sc")
  }
  if (!(is.double(p$ridge) && length(p$ridge) == 1L && is.finite(p$ridge) && p$ridge >= 0)) {
    fail("ridge must be a finite number >= 0")
  }
  if (!is.null(p$transform) && length(p$transform) != d) fail("transform must have d kinds")
  if (!isTRUE(p$on_fit_scale) && !isFALSE(p$on_fit_scale)) fail("on_fit_scale must be TRUE or FALSE")
  if (!isTRUE(p$default_start) && !isFALSE(p$default_start)) fail("default_start must be TRUE or FALSE")
  if (!(is.double(p$offset) && length(p$offset) == 1L)) fail("offset must be a number")
  if (!(length(p$algorithm) == 1L && p$algorithm %in% fit_algorithms)) fail("unknown algorithm")
  if (p$algorithm == "em" && !is_plain_model(p)) {
    fail("\"em\" fits neither structures nor a ridge prior")
  }
  if (!is_count(p$sweeps, 1L) || !is_count(p$max_iter, 0L) ||
      !(is.double(p$tol) && length(p$tol) == 1L && is.finite(p$tol) && p$tol >= 0)) {
    fail("sweeps, tol and max_iter must be as tavo() checks them")
  }
  problem
}
