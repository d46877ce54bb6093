# The families of covariance matrices Ss and Sc can be restricted to
# (`structure` in tavo()). Their names, codes (as the native routines take
# them), whether their variables share one variance, their parameter counts
# and which contains which come from the native table (src/families.cpp),
# read once per session; what only R needs, the parameters vcov() reports
# and their derivatives, is here.

the_families <- new.env(parent = emptyenv())

# The native table: list(name, code, common_variance, triangle, size,
# constant, contains), each indexed by code + 1, with `contains` the codes
# each family contains at every size.
family_table <- function() {
  if (is.null(the_families$table)) the_families$table <- tavo_families_cpp()
  the_families$table
}

family_names <- function() family_table()$name

# The rows of the table (code + 1) of families given by name.
family_row <- function(structure) match(structure, family_table()$name)

# The native codes of families given by name.
family_codes <- function(structure) family_table()$code[family_row(structure)]

# Whether every variable of a factor of the family has the same variance.
family_common_variance <- function(structure) {
  family_table()$common_variance[[family_row(structure)]]
}

# Free parameters of a p x p covariance factor in its family, with its
# [1, 1] entry fixed at 1: none for p = 1.
family_parameters <- function(structure, p) {
  tab <- family_table()
  r <- family_row(structure)
  if (p < 2) return(0)
  tab$triangle[[r]] * p * (p + 1) / 2 + tab$size[[r]] * p + tab$constant[[r]]
}

# Whether every p x p matrix of family `small` (with [1, 1] = 1, times a
# scale) is in family `big`: the families the table says `big` contains at
# every size; for p = 2 a family with one variance and one correlation
# holds every matrix of equal variances, so it contains every family with
# one variance (cs, ar1 and toeplitz are then the same family); for p = 1
# all families are the same.
family_nests <- function(big, small, p) {
  tab <- family_table()
  b <- family_row(big)
  s <- family_row(small)
  p == 1L || b == s || tab$code[[s]] %in% tab$contains[[b]] ||
    (p == 2L && tab$common_variance[[b]] && tab$common_variance[[s]] &&
       family_parameters(big, 2L) == 1)
}

# ---- the parameters vcov() reports ------------------------------------------------

# Column-major positions of the lower triangle of a k x k matrix without its
# [1, 1] entry (fixed at 1 by the normalisation).
free_lower <- function(k) which(lower.tri(diag(k), diag = TRUE))[-1L]

# The free parameters of a p x p covariance factor in its family, with its
# [1, 1] entry fixed at 1: a list of
#   k            their number (family_parameters());
#   values(S)    the parameters of a matrix of the family;
#   matrix(v)    the matrix of parameters v;
#   jacobian(v)  the derivative of the free lower triangle S[free_lower(p)]
#                in v (one column per parameter), for the chain rule;
#   units(s)     the factors that carry each parameter from rows divided by
#                s to the user's units (Ss[i, j] s_i s_j / s_1^2; a
#                correlation has none: a family with one variance has one
#                common factor);
#   labels(lab)  their names after the factor's, from its labels lab.
# A factor of size 1 has no free parameter whatever its family.
factor_family <- function(structure, p) {
  if (p == 1L) structure <- "identity"
  low <- free_lower(p)
  i <- (low - 1L) %% p + 1L
  j <- (low - 1L) %/% p + 1L
  lag <- i - j
  rho <- list(
    values = function(S) S[2L, 1L], units = function(s) 1,
    labels = function(lab) ":rho")
  entry <- switch(structure,
    unstructured = list(
      values = function(S) S[low],
      matrix = function(v) {
        S <- diag(p)
        S[low] <- v
        S[upper.tri(S)] <- t(S)[upper.tri(S)]
        S
      },
      jacobian = function(v) diag(length(low)),
      units = function(s) tcrossprod(s)[low] / s[[1L]]^2,
      labels = function(lab) sprintf("[%s,%s]", lab[i], lab[j])),
    diagonal = list(
      values = function(S) diag(S)[-1L],
      matrix = function(v) diag(c(1, v), p),
      jacobian = function(v) outer(i, seq_len(p)[-1L], "==") * (lag == 0L),
      units = function(s) s[-1L]^2 / s[[1L]]^2,
      labels = function(lab) sprintf("[%s,%s]", lab[-1L], lab[-1L])),
    identity = list(
      values = function(S) numeric(), matrix = function(v) diag(p),
      jacobian = function(v) matrix(0, length(low), 0L),
      units = function(s) numeric(), labels = function(lab) character()),
    # rho on every off-diagonal entry
    cs = c(rho, list(
      matrix = function(v) {
        R <- matrix(v, p, p)
        diag(R) <- 1
        R
      },
      jacobian = function(v) matrix(as.numeric(lag > 0L)))),
    # rho^(i - j) below the diagonal
    ar1 = c(rho, list(
      matrix = function(v) v^abs(outer(seq_len(p), seq_len(p), "-")),
      jacobian = function(v) matrix(ifelse(lag > 0L, lag * v^pmax(lag - 1L, 0L), 0)))),
    # rho_k at lag k = i - j: the first column below the diagonal
    toeplitz = list(
      values = function(S) S[-1L, 1L],
      matrix = function(v) stats::toeplitz(c(1, v)),
      jacobian = function(v) outer(lag, seq_len(p - 1L), "==") + 0,
      units = function(s) rep(1, p - 1L),
      labels = function(lab) paste0(":rho", seq_len(p - 1L))))
  c(list(k = as.integer(family_parameters(structure, p))), entry)
}
