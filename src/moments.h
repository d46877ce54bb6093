// Conditional moments of the missing entries of matrix-normal observations.
//
// An observation is a d x f matrix X stored as one row of an n x (d*f) matrix,
// vectorised column-major: entry (r, c) sits at position p = r + d*c. A
// non-finite value marks a missing entry. vec(X) ~ N(vec(M), (tau*(B kron A))^-1)
// with A the d x d row precision, B the f x f column precision and tau > 0.
//
// tau is the precision multiplier: 1 / sigma2 of the model's scale, the one
// name the core gives it (R's tavo_moments() calls it precision_multiplier).
#ifndef TAVO_MOMENTS_H
#define TAVO_MOMENTS_H

// Armadillo as RcppArmadillo configures it for R (R's BLAS and LAPACK, its
// output streams); the core uses none of Rcpp's types.
#include <RcppArmadillo/interface/RcppArmadilloForward.h>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>
#include "host.h"

namespace tavo {

// True for a finite value: NaN (R's NA included), +Inf and -Inf fail
// |v| <= DBL_MAX. A sample entry that is not finite is missing.
inline bool is_finite(double v) { return std::fabs(v) <= DBL_MAX; }

// One ascending vector of missing positions per observation (row of x).
typedef std::vector<arma::uvec> MissingPattern;

// Result of one E-step: the completed sample, one conditional covariance per
// observation (m_i x m_i, rows/columns in pattern order) and the three
// correction terms the M-step adds to its scatter sums.
struct TavoMoments {
  arma::mat completed;                   // n x (d*f)
  std::vector<arma::mat> conditional_cov;  // n elements
  arma::mat row_correction;              // d x d
  arma::mat col_correction;              // f x f
  double scale_correction;
};

// The E-step. Inputs are never modified; the record holds copies of
// `completed` and `conditional_cov` updated as described in the engine.
// Callers guarantee: completed is n x (d*f) with n = x.n_rows; pattern,
// conditional_cov and weights have n elements; A is d x d, B is f x f;
// positions in pattern are below d*f; tau is finite and positive.
TavoMoments compute_moments(const arma::mat& x, arma::uword d, arma::uword f,
                            const arma::mat& mean,
                            const arma::mat& row_precision,
                            const arma::mat& col_precision, double tau,
                            const arma::mat& completed,
                            const std::vector<arma::mat>& conditional_cov,
                            const MissingPattern& pattern,
                            const arma::vec& weights, int sweeps,
                            double warm_start_weight, bool update);

// The same E-step run in place: `rec.completed` and `rec.conditional_cov`
// hold the incoming values on entry and the results on exit; the corrections
// are reset and recomputed. Same preconditions as compute_moments, with
// rec.completed in the role of `completed`.
void update_moments(TavoMoments& rec, arma::uword d, arma::uword f,
                    const arma::mat& mean, const arma::mat& row_precision,
                    const arma::mat& col_precision, double tau,
                    const MissingPattern& pattern,
                    const arma::vec& weights, int sweeps,
                    double warm_start_weight, bool update);

}  // namespace tavo

#endif
