# Dense reference computations in plain R for the matrix-normal model
#   vec(Y) ~ N(vec(mu), sigma2 * (Sc %x% Ss)),
# Y d x f, Ss d x d (rows), Sc f x f (columns). A sample is an n x (d*f)
# matrix whose row i is vec(Y_i) (column-major); non-finite entries are
# missing. Everything here works on the full (d*f) x (d*f) covariance, so it
# is slow but exact: the tests use it as the oracle for the native code.

# Full covariance of vec(Y): entry (r, c), (r', c') is
# sigma2 * Ss[r, r'] * Sc[c, c'] at positions r + d*c (0-based).
dense_cov <- function(Sc, Ss, sigma2) sigma2 * kronecker(Sc, Ss)

# Conditional distribution of the missing entries of one observation.
# x_row: d*f values (non-finite = missing); mu: d x f.
# Returns list(missing = 1-based missing positions (ascending),
#              mean = conditional mean of the missing entries,
#              cov = conditional covariance (m x m, pattern order),
#              completed = x_row with the missing entries set to their mean).
dense_conditional <- function(x_row, mu, Sc, Ss, sigma2) {
  x_row <- as.numeric(x_row)
  m <- which(!is.finite(x_row))
  o <- which(is.finite(x_row))
  S <- dense_cov(Sc, Ss, sigma2)
  v <- as.numeric(mu)
  if (!length(m)) {
    return(list(missing = m, mean = numeric(0), cov = matrix(0, 0, 0),
                completed = x_row))
  }
  if (!length(o)) {
    cmean <- v[m]
    ccov <- S[m, m, drop = FALSE]
  } else {
    Soo <- S[o, o, drop = FALSE]
    Smo <- S[m, o, drop = FALSE]
    K <- Smo %*% solve(Soo)
    cmean <- as.numeric(v[m] + K %*% (x_row[o] - v[o]))
    ccov <- S[m, m, drop = FALSE] - K %*% t(Smo)
  }
  ccov <- (ccov + t(ccov)) / 2
  completed <- x_row
  completed[m] <- cmean
  list(missing = m, mean = cmean, cov = ccov, completed = completed)
}

# The same conditioning written through the precision tau * (B %x% A)
# (A = row precision d x d, B = column precision f x f): the missing block of
# the precision, Q_mm, gives cov = Q_mm^-1 and
# mean = mu_m - Q_mm^-1 Q_mo (x_o - mu_o). Needs no inverse of Sc or Ss.
dense_conditional_prec <- function(x_row, mean, A, B, tau) {
  x_row <- as.numeric(x_row)
  m <- which(!is.finite(x_row))
  o <- which(is.finite(x_row))
  Q <- tau * kronecker(B, A)
  v <- as.numeric(mean)
  if (!length(m)) {
    return(list(missing = m, mean = numeric(0), cov = matrix(0, 0, 0),
                completed = x_row))
  }
  C <- solve(Q[m, m, drop = FALSE])
  cmean <- v[m]
  if (length(o)) {
    cmean <- as.numeric(cmean - C %*% Q[m, o, drop = FALSE] %*% (x_row[o] - v[o]))
  }
  C <- (C + t(C)) / 2
  completed <- x_row
  completed[m] <- cmean
  list(missing = m, mean = cmean, cov = C, completed = completed)
}

# Observed-data log-likelihood summed over the rows of x (n x (d*f)); a row
# with no observed entry contributes 0.
dense_loglik <- function(x, d, f, mu, Sc, Ss, sigma2) {
  x <- as.matrix(x)
  stopifnot(ncol(x) == d * f)
  S <- dense_cov(Sc, Ss, sigma2)
  v <- as.numeric(mu)
  total <- 0
  for (i in seq_len(nrow(x))) {
    o <- which(is.finite(x[i, ]))
    if (!length(o)) next
    Soo <- S[o, o, drop = FALSE]
    R <- chol(Soo)
    z <- backsolve(R, x[i, o] - v[o], transpose = TRUE)
    total <- total - 0.5 * (length(o) * log(2 * pi) +
                              2 * sum(log(diag(R))) + sum(z^2))
  }
  total
}

# n draws from the model, as an n x (d*f) matrix (rows = vec(Y_i)).
sim_tavo <- function(n, mu, Sc, Ss, sigma2) {
  p <- length(mu)
  R <- chol(dense_cov(Sc, Ss, sigma2))
  z <- matrix(stats::rnorm(n * p), n, p)
  sweep(z %*% R, 2, as.numeric(mu), "+")
}

# Blank out entries of x at random with probability `prob` (as NA).
make_missing <- function(x, prob) {
  x[stats::runif(length(x)) < prob] <- NA
  x
}

# A random symmetric positive-definite k x k matrix with a (1, 1) entry of 1:
# the cross-product of a k x k standard normal matrix (divided by k when
# `average`) plus jitter times the identity.
rand_spd <- function(k, jitter = 0.5, average = TRUE) {
  a <- matrix(stats::rnorm(k * k), k, k)
  s <- crossprod(a)
  if (average) s <- s / k
  s <- s + jitter * diag(k)
  s / s[1, 1]
}

# x (n x (d f) rows) with each non-finite entry replaced by the mean mu of its
# position: the routines' initial completion.
fill_with_mean <- function(x, mu) {
  v <- matrix(as.numeric(mu), nrow(x), ncol(x), byrow = TRUE)
  x[!is.finite(x)] <- v[!is.finite(x)]
  x
}

# Scatter sums of one M-step around the mean M of the iteration (not the new
# mean), with row precision A (d x d) and column precision B (f x f), plus
# optional corrections from the E-step:
#   V = Vc + sum D_i' A D_i,  U = Uc + sum D_i B D_i',  s = sc + sum tr(A D_i B D_i'),
# D_i = Y_i - M, Y_i = row i of y as a d x f matrix.
dense_scatter <- function(y, d, f, M, A, B, Uc = matrix(0, d, d),
                          Vc = matrix(0, f, f), sc = 0) {
  U <- Uc
  V <- Vc
  s <- sc
  for (i in seq_len(nrow(y))) {
    D <- matrix(y[i, ], d, f) - M
    V <- V + t(D) %*% A %*% D
    U <- U + D %*% B %*% t(D)
    s <- s + sum((A %*% D) * (D %*% B))
  }
  list(U = U, V = V, s = s)
}

# Normalised covariance from a scatter W0 (k x k) with divisor `den`: with
# W = W0 / den, the result has (1,1) entry 1, first row/column
# W[1, j] / W[1, 1], and lower-right block
# W[j, k] - W[1, j] W[1, k] / W[1, 1] + W[1, j] W[1, k] / W[1, 1]^2.
dense_normalise <- function(W0, den) {
  W <- W0 / den
  k <- nrow(W)
  Q <- W / W[1, 1]
  if (k > 1) {
    for (j in 2:k) for (l in 2:k) {
      Q[j, l] <- W[j, l] - W[1, j] * W[1, l] / W[1, 1] +
        W[1, j] * W[1, l] / W[1, 1]^2
    }
  }
  Q[lower.tri(Q)] <- t(Q)[lower.tri(Q)]
  Q
}

# One M-step in plain R from a completed sample y (n x (d*f)), the mean M of
# the iteration and its precisions A = Ss^-1, B = Sc^-1 (corrections as in
# dense_scatter). Returns list(mu, Sc, Ss, sigma2).
dense_mstep <- function(y, d, f, M, A, B, ...) {
  n <- nrow(y)
  sc <- dense_scatter(y, d, f, M, A, B, ...)
  sigma2 <- sc$s / (d * n * f)
  list(mu = matrix(colMeans(y), d, f),
       Sc = dense_normalise(sc$V, d * n * sigma2),
       Ss = dense_normalise(sc$U, f * n * sigma2),
       sigma2 = sigma2)
}

# Entry-wise absolute agreement: same shape and max |actual - expected| <= tol.
expect_close <- function(actual, expected, tol, info = NULL) {
  testthat::expect_identical(dim(actual), dim(expected), info = info)
  testthat::expect_identical(length(actual), length(expected), info = info)
  err <- max(abs(as.numeric(actual) - as.numeric(expected)), 0)
  testthat::expect_true(is.finite(err) && err <= tol,
    info = paste0(if (!is.null(info)) paste0(info, ": "),
                  "max abs difference ", format(err)))
}

# The E-step corrections from their definitions: with Delta_i the deviation of
# the missing entries from their conditional mean (covariance K_i on the
# missing block, zero elsewhere), sum_i w_i E[Delta B Delta'],
# E[Delta' A Delta] and E[vec(Delta)' (B kron A) vec(Delta)].
dense_corrections <- function(x, d, f, A, B, covs, weights) {
  U <- matrix(0, d, d)
  V <- matrix(0, f, f)
  s <- 0
  rr <- rep(seq_len(d), f)
  cc <- rep(seq_len(f), each = d)
  for (i in seq_len(nrow(x))) {
    m <- which(!is.finite(x[i, ]))
    if (!length(m)) next
    K <- matrix(0, d * f, d * f)
    K[m, m] <- covs[[i]]
    for (p in seq_len(d * f)) for (q in seq_len(d * f)) {
      U[rr[p], rr[q]] <- U[rr[p], rr[q]] + weights[i] * K[p, q] * B[cc[p], cc[q]]
      V[cc[p], cc[q]] <- V[cc[p], cc[q]] + weights[i] * K[p, q] * A[rr[p], rr[q]]
    }
    s <- s + weights[i] * sum(K * kronecker(B, A))
  }
  list(row = U, col = V, scale = s)
}

# `base` (a named list of arguments) with the named values in ... replacing
# or adding entries; a NULL value is kept as an argument, not dropped.
with_args <- function(base, ...) {
  extra <- list(...)
  for (nm in names(extra)) base[nm] <- list(extra[[nm]])
  base
}

# ---- free parameters of a model (vcov()'s order) --------------------------------

# A covariance factor of a family from its free parameters, written out.
family_matrix <- function(structure, p, v) {
  switch(structure,
    unstructured = {
      S <- diag(p)
      S[which(lower.tri(S, diag = TRUE))[-1]] <- v
      S[upper.tri(S)] <- t(S)[upper.tri(S)]
      S
    },
    diagonal = diag(c(1, v), p),
    identity = diag(p),
    cs = {
      R <- matrix(v, p, p)
      diag(R) <- 1
      R
    },
    ar1 = v^abs(outer(1:p, 1:p, "-")),
    toeplitz = toeplitz(c(1, v)))
}

family_size <- function(structure, p) {
  switch(structure, unstructured = p * (p + 1) / 2 - 1, diagonal = p - 1,
         identity = 0, cs = , ar1 = 1, toeplitz = p - 1)
}

# The exact log-likelihood of the observed entries, written densely in the
# user's units: theta holds the mean (mu column-major; with an n x q model
# matrix `design`, the coefficient matrices B_1, ..., B_q, each column-major,
# observation i's mean being sum_j design[i, j] B_j), the free parameters of
# Ss and of Sc in their families (for unstructured ones the lower triangles
# without [1, 1]), and sigma2. With `prior` = list(k, rows, cols, s) it adds
# the ridge prior's log-density, whose target is on the fit scale (rows
# divided by s, Ss[1, 1] = 1).
theta_loglik <- function(theta, x, d, f,
                         structure = c(Ss = "unstructured", Sc = "unstructured"),
                         prior = NULL, design = matrix(1, nrow(x), 1L)) {
  k <- d * f
  m <- k * ncol(design)
  means <- tcrossprod(design, matrix(theta[seq_len(m)], k))
  ns <- family_size(structure[["Ss"]], d)
  nc <- family_size(structure[["Sc"]], f)
  Ss <- family_matrix(structure[["Ss"]], d, theta[m + seq_len(ns)])
  Sc <- family_matrix(structure[["Sc"]], f, theta[m + ns + seq_len(nc)])
  sigma2 <- theta[[length(theta)]]
  S <- sigma2 * kronecker(Sc, Ss)
  total <- 0
  for (i in seq_len(nrow(x))) {
    o <- which(!is.na(x[i, ]))
    if (!length(o)) next
    U <- chol(S[o, o, drop = FALSE])
    z <- backsolve(U, x[i, o] - means[i, o], transpose = TRUE)
    total <- total - 0.5 * (length(o) * log(2 * pi) + 2 * sum(log(diag(U))) + sum(z^2))
  }
  if (!is.null(prior)) {
    s <- prior$s
    Ss <- Ss * s[1]^2 / tcrossprod(s)
    sigma2 <- sigma2 / s[1]^2
    total <- total - prior$k / 2 *
      (k * log(sigma2) + d * log(det(Sc)) + f * log(det(Ss)) +
         sum(diag(solve(Ss)) * prior$rows) * sum(diag(solve(Sc)) * prior$cols) / sigma2)
  }
  total
}

# Hessian from second differences of the function values, two steps
# combined by Richardson extrapolation.
numeric_hessian <- function(fn, theta, rel = 2e-3) {
  P <- length(theta)
  at <- function(h) {
    H <- matrix(0, P, P)
    for (j in 1:P) for (k in j:P) {
      ej <- replace(numeric(P), j, h[j])
      ek <- replace(numeric(P), k, h[k])
      H[j, k] <- H[k, j] <- (fn(theta + ej + ek) - fn(theta + ej - ek) -
                             fn(theta - ej + ek) + fn(theta - ej - ek)) / (4 * h[j] * h[k])
    }
    H
  }
  h <- rel * pmax(abs(theta), 1)
  (4 * at(h / 2) - at(h)) / 3
}
