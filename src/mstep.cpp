// The M-step and the guarded inverse of a covariance matrix.
#include "estimation.h"
#include <cfloat>
#include <cmath>

namespace {

const double kTiny = 1e-10;

inline bool is_positive(double v) { return std::fabs(v) <= DBL_MAX && v > kTiny; }

// Q = W / W(0, 0) with the first variance fixed at 1: the regression of the
// other variables on the first and their residual covariance are those of
// W = scatter / divisor, where a = scatter(0, 0) / divisor. Returns a matrix
// with Q(0, 0) == 1 whose lower triangle mirrors its upper triangle exactly.
arma::mat normalise_covariance(const arma::mat& scatter, double divisor) {
  const double s00 = scatter.at(0, 0);
  const double a = s00 / divisor;
  arma::mat Q = scatter / s00;
  const arma::uword p = Q.n_rows;
  // Row 0 is never written, so every update reads the row-0 values of Q.
  for (arma::uword j = 1; j < p; ++j) {
    for (arma::uword k = 1; k < p; ++k) {
      Q.at(j, k) = (Q.at(0, j) * (1.0 - a)) * Q.at(0, k) + Q.at(j, k) * a;
    }
  }
  return arma::symmatu(Q);
}

}  // namespace

// S: square. Returns inv_sympd(S), or pinv(S) where S is not numerically
// positive definite.
arma::mat guarded_inverse(const arma::mat& S) {
  arma::mat out;
  if (arma::inv_sympd(out, S)) return out;
  if (arma::pinv(out, S)) return out;
  Rcpp::stop("pinv(): svd failed");
}

// moments.completed: n x (d*f), rows are observations; M: d x f;
// A: d x d; B: f x f. Returns the block's sums, corrections included.
MStepSums m_step_sums(arma::uword d, arma::uword f, const TavoMoments& moments,
                      const arma::mat& M, const arma::mat& A,
                      const arma::mat& B) {
  const arma::mat& Y = moments.completed;
  const arma::uword n = Y.n_rows;
  if (Y.n_cols != d * f || M.n_rows != d || M.n_cols != f || A.n_rows != d ||
      A.n_cols != d || B.n_rows != f || B.n_cols != f) {
    throw std::logic_error("M-step: incompatible matrix dimensions");
  }
  MStepSums sums;
  sums.n = static_cast<double>(n);
  sums.G.zeros(d, f);
  sums.U = moments.row_correction;
  sums.V = moments.col_correction;
  sums.s = moments.scale_correction;

  // Scratch for the whole block.
  arma::mat D(d, f), AD(d, f), DB(d, f);
  double* G = sums.G.memptr();
  const double* Mp = M.memptr();
  double* Dp = D.memptr();
  for (arma::uword i = 0; i < n; ++i) {
    const double* y = Y.memptr() + i;  // entry p of observation i at y[p * n]
    for (arma::uword p = 0; p < d * f; ++p) {
      const double yp = y[p * n];
      G[p] += yp;
      Dp[p] = yp - Mp[p];  // around the iteration's mean, not the new one
    }
    AD = A * D;
    DB = D * B;
    sums.V += D.t() * AD;  // multiply-add straight into V (gemm, beta = 1)
    sums.U += DB * D.t();
    sums.s += arma::accu(AD % DB);  // trace(A D B D') without a d x d product
  }
  return sums;
}

// sums: as from m_step_sums (or several blocks' sums added up).
MStepResult m_step_finish(arma::uword d, arma::uword f, const MStepSums& sums) {
  const double n = sums.n;
  const double dd = static_cast<double>(d), ff = static_cast<double>(f);
  MStepResult out;
  out.mu = sums.G / n;
  out.sigma2 = sums.s / ((dd * n) * ff);
  if (!is_positive(out.sigma2)) {
    Rcpp::stop("non-positive scale encountered during the M-step");
  }
  // Checked access: an empty scatter raises the library's index error.
  if (!is_positive(sums.V(0, 0)) || !is_positive(sums.U(0, 0))) {
    Rcpp::stop("singular covariance normalization encountered during the M-step");
  }
  out.Sc = normalise_covariance(sums.V, (dd * n) * out.sigma2);
  out.Ss = normalise_covariance(sums.U, (ff * n) * out.sigma2);
  return out;
}

MStepResult m_step(arma::uword n, arma::uword d, arma::uword f,
                   const TavoMoments& moments, const arma::mat& M,
                   const arma::mat& A, const arma::mat& B) {
  MStepSums sums = m_step_sums(d, f, moments, M, A, B);
  sums.n = static_cast<double>(n);
  return m_step_finish(d, f, sums);
}
