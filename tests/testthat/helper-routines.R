# The package's registered routines called directly, as the glue in
# R/RcppExports.R calls them but without the argument checks of the exported
# functions: the tests of the native code and the fuzzing go through these.

# The registered routine `_tavo_<name>` (name as in R/RcppExports.R, e.g.
# "tavo_block_create_cpp") with the arguments given.
call_routine <- function(name, ...) {
  .Call(paste0("_tavo_", name), ..., PACKAGE = "tavo")
}

# The E-step, EM and log-likelihood routines with named arguments.
call_moments <- function(x, d, f, mean, row_precision, col_precision,
                         precision_multiplier, completed, conditional_cov,
                         weights, sweeps, warm_start_weight, update) {
  call_routine("tavo_moments_cpp", x, d, f, mean, row_precision, col_precision,
               precision_multiplier, completed, conditional_cov, weights, sweeps,
               warm_start_weight, update)
}

call_tavo <- function(x, d, f, mu, Sc, Ss, sigma2, sweeps, tol, max_iter) {
  call_routine("tavo_cpp", x, d, f, mu, Sc, Ss, sigma2, sweeps, tol, max_iter)
}

loglik_rows <- function(x, d, f, mu, Sc, Ss, sigma2) {
  call_routine("tavo_loglik_cpp", x, d, f, mu, Sc, Ss, sigma2)
}
