// R entry of the E-step: validate, decode the covariance list, run the engine
// once, return its record as a named list.
#include "moments.h"
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Element j of `conditional_cov`: NULL -> 0 x 0; otherwise it must carry a
// two-element "dim" and be coercible to double. Values are copied in storage
// order.
arma::mat decode_covariance(SEXP el) {
  if (Rf_isNull(el)) return arma::mat();
  SEXP dim = Rf_getAttrib(el, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_length(dim) != 2) Rcpp::stop("Not a matrix.");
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

// The result's element for an observation with m missing entries, decoded
// from element `el` of conditional_cov and returned as a new R matrix (the
// caller protects it at once). With m = 0 it holds the element's values, as
// decode_covariance reads them; the engine leaves it alone. With m >= 1 it is
// m x m: the element's values when the element is m x m, NaN otherwise; the
// engine treats it like any covariance that is not usable (U4, C1) and
// overwrites it in place. A double matrix with integer dims, the common case,
// is read directly; anything else goes through decode_covariance. For m >= 1,
// `shared_dim` is the integer vector c(m, m) the result takes as its "dim":
// R marks it shared, so every matrix of that size reuses one vector.
SEXP place_covariance(SEXP el, arma::uword m, SEXP shared_dim) {
  R_xlen_t rows = 0, cols = 0, len = 0;
  const double* values = nullptr;
  arma::mat decoded;
  if (!Rf_isNull(el)) {
    SEXP dim = Rf_getAttrib(el, R_DimSymbol);
    if (TYPEOF(el) == REALSXP && TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 &&
        INTEGER(dim)[0] >= 0 && INTEGER(dim)[1] >= 0) {
      rows = INTEGER(dim)[0];
      cols = INTEGER(dim)[1];
      values = REAL(el);
      len = std::min<R_xlen_t>(XLENGTH(el), rows * cols);
    } else {
      decoded = decode_covariance(el);
      rows = decoded.n_rows;
      cols = decoded.n_cols;
      values = decoded.memptr();
      len = decoded.n_elem;
    }
  }
  const R_xlen_t out_rows = m > 0 ? static_cast<R_xlen_t>(m) : rows;
  const R_xlen_t out_cols = m > 0 ? static_cast<R_xlen_t>(m) : cols;
  SEXP out;
  if (m > 0) {
    out = PROTECT(Rf_allocVector(REALSXP, out_rows * out_cols));
    Rf_setAttrib(out, R_DimSymbol, shared_dim);
  } else {
    out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(out_rows),
                                 static_cast<int>(out_cols)));
  }
  double* o = REAL(out);
  const R_xlen_t out_len = out_rows * out_cols;
  if (m == 0 || (rows == out_rows && cols == out_cols)) {
    if (len > 0) std::copy(values, values + len, o);
    std::fill(o + len, o + out_len, 0.0);
  } else {
    std::fill(o, o + out_len, std::numeric_limits<double>::quiet_NaN());
  }
  UNPROTECT(1);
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
  if (!is_finite(precision_multiplier) || !(precision_multiplier > 0)) {
    Rcpp::stop("precision_multiplier must be positive");
  }

  // Armadillo indexes with 32-bit words here: a larger sample would make its
  // element offsets wrap around, so refuse it instead of computing garbage.
  if (static_cast<std::uint64_t>(n) * df > 0xFFFFFFFFull) {
    Rcpp::stop("x has more than 2^32 - 1 entries; split the sample into blocks");
  }

  // The record is built where the result will live: its completed matrix is
  // the result's own R matrix, filled once from `completed`, and each
  // covariance of an observation with missing entries is a view on the
  // result's R matrix for it, filled from the incoming element; the engine
  // then updates all of them in place. Nothing else is copied.
  const MissingPattern pattern = missing_pattern(x);
  // An m x m covariance beyond 32-bit element counts is refused by the
  // matrix library's own size error, before anything is allocated for it.
  arma::uword max_m = 0;
  for (arma::uword j = 0; j < n; ++j) max_m = std::max(max_m, pattern[j].n_elem);
  check_covariance_size(max_m);
  // no_init: every element is written by the copy below, so the matrix is
  // not zero-filled first (one pass less over fresh memory).
  Rcpp::NumericMatrix completed_out(
      Rcpp::no_init(static_cast<int>(n), static_cast<int>(df)));
  advise_huge_pages(completed_out.begin(), sizeof(double) * completed.n_elem);
  // Copied in stretches, with an interrupt poll between them: the sample can
  // hold billions of entries.
  InterruptBudget budget;
  const std::size_t stretch = std::size_t(1) << 20;
  for (std::size_t j0 = 0; j0 < completed.n_elem; j0 += stretch) {
    const std::size_t end = std::min<std::size_t>(completed.n_elem, j0 + stretch);
    std::copy(completed.begin() + j0, completed.begin() + end,
              completed_out.begin() + j0);
    budget.spend(static_cast<double>(end - j0));
  }
  TavoMoments rec = {arma::mat(completed_out.begin(), n, df, false, true),
                     std::vector<arma::mat>(), arma::mat(), arma::mat(), 0.0};
  resize_advised(rec.conditional_cov, n);
  Rcpp::List cov_out(n);
  // The "dim" vector c(m, m) of each size that occurs, made on first use.
  Rcpp::List dims(static_cast<R_xlen_t>(max_m) + 1);
  for (arma::uword j = 0; j < n; ++j) {
    const arma::uword m = pattern[j].n_elem;
    // An R allocation costs about as much as some tens of multiply-adds.
    budget.spend(static_cast<double>(m) * m + 32.0);
    SEXP dim = R_NilValue;
    if (m > 0) {
      dim = VECTOR_ELT(dims, static_cast<R_xlen_t>(m));
      if (Rf_isNull(dim)) {
        dim = Rf_allocVector(INTSXP, 2);
        SET_VECTOR_ELT(dims, static_cast<R_xlen_t>(m), dim);
        INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(m);
      }
    }
    SEXP el = place_covariance(conditional_cov[j], m, dim);
    SET_VECTOR_ELT(cov_out, static_cast<R_xlen_t>(j), el);
    if (m > 0) rec.conditional_cov[j] = arma::mat(REAL(el), m, m, false, true);
  }

  update_moments(rec, ud, uf, mean, row_precision, col_precision,
                 precision_multiplier, pattern, weights, sweeps,
                 warm_start_weight, update);

  return Rcpp::List::create(
      Rcpp::Named("completed") = completed_out,
      Rcpp::Named("conditional_cov") = cov_out,
      Rcpp::Named("row_correction") = rec.row_correction,
      Rcpp::Named("col_correction") = rec.col_correction,
      Rcpp::Named("scale_correction") = rec.scale_correction);
}
