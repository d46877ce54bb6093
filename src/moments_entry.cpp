// R entry of the E-step: validate, decode the covariance list, run the engine
// once, return its record as a named list.
#include "moments.h"
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// Element j of `conditional_cov`: NULL -> 0 x 0; otherwise it must carry a
// two-element "dim" and be coercible to double. Values are copied in storage
// order.
arma::mat decode_covariance(SEXP el) {
  if (Rf_isNull(el)) return arma::mat();
  SEXP dim = Rf_getAttrib(el, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_length(dim) != 2) Rcpp::stop("Not a matrix.");
  // The common case, a double matrix with integer dims, is read directly:
  // this runs once per observation, where the binding's wrappers cost more
  // than the copy. The result is the same as on the general path below.
  if (TYPEOF(el) == REALSXP && TYPEOF(dim) == INTSXP && INTEGER(dim)[0] >= 0 &&
      INTEGER(dim)[1] >= 0) {
    arma::mat out(static_cast<arma::uword>(INTEGER(dim)[0]),
                  static_cast<arma::uword>(INTEGER(dim)[1]), arma::fill::zeros);
    const R_xlen_t len = std::min<R_xlen_t>(XLENGTH(el), out.n_elem);
    if (len > 0) std::copy(REAL(el), REAL(el) + len, out.begin());
    return out;
  }
  const Rcpp::IntegerVector dims(dim);
  Rcpp::NumericVector values(el);  // R's coercion, or the binding's type error
  // R keeps length == prod(dim) for a real matrix; copy no more than both
  // allow, so a hand-made object cannot make us read past its end.
  arma::mat out(static_cast<arma::uword>(dims[0]),
                static_cast<arma::uword>(dims[1]), arma::fill::zeros);
  const R_xlen_t len = std::min<R_xlen_t>(values.size(), out.n_elem);
  std::copy(values.begin(), values.begin() + len, out.begin());
  return out;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List tavo_moments_cpp(const arma::mat& x, int d, int f,
                            const arma::mat& mean,
                            const arma::mat& row_precision,
                            const arma::mat& col_precision,
                            double precision_multiplier,
                            const arma::mat& completed,
                            const Rcpp::List& conditional_cov,
                            const arma::vec& weights, int sweeps,
                            double warm_start_weight, bool update) {
  const arma::uword n = x.n_rows;
  // d and f are compared as 32-bit patterns, so a negative value never
  // matches a real dimension; the product is formed in 64 bits so that it
  // cannot wrap around to a small count.
  const arma::uword ud = static_cast<arma::uword>(d);
  const arma::uword uf = static_cast<arma::uword>(f);
  const std::uint64_t df = static_cast<std::uint64_t>(ud) * uf;

  if (x.n_cols != df || completed.n_rows != n || completed.n_cols != df) {
    Rcpp::stop("x or completed has incompatible dimensions");
  }
  if (mean.n_rows != ud || mean.n_cols != uf) {
    Rcpp::stop("mean has incompatible dimensions");
  }
  if (row_precision.n_rows != ud || row_precision.n_cols != ud ||
      col_precision.n_rows != uf || col_precision.n_cols != uf) {
    Rcpp::stop("precision matrices have incompatible dimensions");
  }
  if (weights.n_elem != n) {
    Rcpp::stop("weights must have one value per observation");
  }
  if (static_cast<std::uint64_t>(conditional_cov.size()) != n) {
    Rcpp::stop("conditional_cov must have one element per observation");
  }
  if (sweeps < 1 && update) {
    Rcpp::stop("sweeps must be positive when moments are updated");
  }
  if (!(std::fabs(precision_multiplier) <= DBL_MAX) || !(precision_multiplier > 0)) {
    Rcpp::stop("precision_multiplier must be positive");
  }

  // Armadillo indexes with 32-bit words here: a larger sample would make its
  // element offsets wrap around, so refuse it instead of computing garbage.
  if (static_cast<std::uint64_t>(n) * df > 0xFFFFFFFFull) {
    Rcpp::stop("x has more than 2^32 - 1 entries; split the sample into blocks");
  }

  // The record is built where the result will live: its completed matrix is
  // the result's own R matrix, filled once from `completed`, and the
  // covariances are decoded straight into it; the engine then updates both
  // in place. No other copy of the sample is made.
  Rcpp::NumericMatrix completed_out(static_cast<int>(n), static_cast<int>(df));
  std::copy(completed.begin(), completed.end(), completed_out.begin());
  TavoMoments rec = {arma::mat(completed_out.begin(), n, df, false, true),
                     std::vector<arma::mat>(n), arma::mat(), arma::mat(), 0.0};
  for (arma::uword j = 0; j < n; ++j) {
    rec.conditional_cov[j] = decode_covariance(conditional_cov[j]);
  }

  const MissingPattern pattern = missing_pattern(x);
  update_moments(rec, ud, uf, mean, row_precision, col_precision,
                 precision_multiplier, pattern, weights, sweeps,
                 warm_start_weight, update);

  // One R matrix per observation, made with R's own allocator (the binding's
  // wrap costs more than the copy for these small matrices).
  Rcpp::List cov_out(rec.conditional_cov.size());
  for (std::size_t k = 0; k < rec.conditional_cov.size(); ++k) {
    const arma::mat& K = rec.conditional_cov[k];
    SEXP el = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(K.n_rows),
                                     static_cast<int>(K.n_cols)));
    if (K.n_elem > 0) std::copy(K.begin(), K.end(), REAL(el));
    SET_VECTOR_ELT(cov_out, static_cast<R_xlen_t>(k), el);
    UNPROTECT(1);
  }
  return Rcpp::List::create(
      Rcpp::Named("completed") = completed_out,
      Rcpp::Named("conditional_cov") = cov_out,
      Rcpp::Named("row_correction") = rec.row_correction,
      Rcpp::Named("col_correction") = rec.col_correction,
      Rcpp::Named("scale_correction") = rec.scale_correction);
}
