// The EM state shared by the single-process fit and the cluster's blocks
// (em_state.h).
#include "em_state.h"
#include "missing_pattern.h"
#include "working_memory.h"

namespace tavo {

namespace {

// The completed rows' matrix: a strict view on the caller's memory, or one
// of its own (filled by the constructor, so not zeroed here).
arma::mat completed_matrix(double* memory, arma::uword n, arma::uword df) {
  if (memory != nullptr) return arma::mat(memory, n, df, false, true);
  return arma::mat(n, df, arma::fill::none);
}

}  // namespace

void fill_missing(arma::mat& completed, const MissingPattern& pattern,
                  const arma::mat& mu) {
  const arma::uword n = pattern.size();
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uvec& p = pattern[i];
    for (arma::uword k = 0; k < p.n_elem; ++k) completed.at(i, p[k]) = mu[p[k]];
  }
}

void fill_missing_means(arma::mat& completed, const MissingPattern& pattern,
                        const arma::mat& X, const arma::mat& C) {
  const arma::uword n = pattern.size(), k = X.n_cols;
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword pos : pattern[i]) {
      double v = 0.0;
      for (arma::uword j = 0; j < k; ++j) v += X.at(i, j) * C.at(j, pos);
      completed.at(i, pos) = v;
    }
  }
}

EmState::EmState(const arma::mat& x, arma::uword d, arma::uword f,
                 double* completed)
    : d(d), f(f), pattern(missing_pattern(x)),
      moments{completed_matrix(completed, x.n_rows, x.n_cols),
              std::vector<arma::mat>(), arma::mat(), arma::mat(), 0.0},
      weights(x.n_rows, arma::fill::ones) {
  // The advice comes before the first write.
  advise_huge_pages(moments.completed.memptr(), sizeof(double) * x.n_elem);
  // x may be that memory already (the rows rescaled into it).
  if (x.memptr() != moments.completed.memptr()) {
    copy_polled(x.memptr(), x.n_elem, moments.completed.memptr());
  }
}

void EmState::start(const arma::mat& mu) {
  forget_covariances();
  fill_missing(moments.completed, pattern, mu);
}

void EmState::forget_covariances() {
  moments.conditional_cov.clear();
  cov_store.reset();
}

void EmState::make_covariances() {
  if (!cov_store) cov_store = covariance_store(pattern, moments.conditional_cov);
}

MStepSums EmState::step(const arma::mat& mu, const arma::mat& A,
                        const arma::mat& B, double tau, int sweeps) {
  make_covariances();
  update_moments(moments, d, f, mu, A, B, tau, pattern, weights, sweeps, 1.0,
                 true);
  return m_step_sums(d, f, moments, mu, A, B, weighted ? &weights : nullptr);
}

MStepSums EmState::design_step(const arma::mat& x, const arma::mat& X, const arma::mat& mu,
                               const arma::mat& A, const arma::mat& B, double tau,
                               int sweeps) {
  const arma::mat means = X * coefficient_rows(mu, d, f);
  arma::mat& Y = moments.completed;
  Y -= means;
  make_covariances();
  const arma::mat zero(d, f, arma::fill::zeros);
  update_moments(moments, d, f, zero, A, B, tau, pattern, weights, sweeps, 1.0, true);
  MStepSums sums = m_step_sums(d, f, moments, zero, A, B, weighted ? &weights : nullptr);
  const arma::uword n = Y.n_rows, df = d * f;
  for (arma::uword pos = 0; pos < df; ++pos) {
    double* y = Y.colptr(pos);
    const double* xc = x.colptr(pos);
    const double* m = means.colptr(pos);
    for (arma::uword i = 0; i < n; ++i) y[i] = is_finite(xc[i]) ? xc[i] : y[i] + m[i];
  }
  // A refit's weighted least squares: X' W X and X' W Y.
  if (weighted) {
    const arma::mat WX = X.each_col() % weights;
    sums.xtx = WX.t() * X;
    sums.xy = WX.t() * Y;
  } else {
    sums.xtx = X.t() * X;
    sums.xy = X.t() * Y;
  }
  return sums;
}

}  // namespace tavo
