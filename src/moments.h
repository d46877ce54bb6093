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

// Storage-order positions of the missing (observed = false) or finite
// (observed = true) elements of `values`, ascending.
arma::uvec entry_positions(const arma::mat& values, bool observed);

// Missing positions of every row of the n x (d*f) matrix x; n entries.
MissingPattern missing_pattern(const arma::mat& x);

// The same positions in one array: those of observation i are
// pos[start[i]] .. pos[start[i + 1] - 1], ascending. A few bytes per missing
// entry, where a MissingPattern spends a vector header per observation, so
// it is what a sample kept between calls holds.
struct PackedPattern {
  std::vector<arma::uword> pos;
  std::vector<std::size_t> start;  // one offset per observation, and the end
  arma::uword rows() const {
    return start.empty() ? 0 : static_cast<arma::uword>(start.size() - 1);
  }
  arma::uword count(arma::uword i) const {
    return static_cast<arma::uword>(start[i + 1] - start[i]);
  }
  // Observation i's positions as a vector that views the array (no copy);
  // only for count(i) > 0.
  arma::uvec row(arma::uword i) const {
    return arma::uvec(const_cast<arma::uword*>(pos.data() + start[i]), count(i),
                      false, true);
  }
};
PackedPattern pack_pattern(const MissingPattern& pattern);
MissingPattern unpack_pattern(const PackedPattern& packed);

// Conditional distribution of the missing entries of the rows of x given
// their observed entries (tavo_conditional.cpp): the values of x at the missing
// positions (`pattern`) are not read. z holds (total missing) x k standard
// normal values, observation after observation, missing entries by
// ascending position; column j of `draws` ((total missing) x k, the same
// order) is the conditional mean plus sigma U^-1 z_j, a draw from the
// conditional normal. `means`, when not null (n x (d f)), receives the
// conditional means at the missing positions. mu d x f, Sc f x f, Ss d x d
// symmetric positive definite, sigma2 > 0, all checked.
void conditional_draws(const arma::mat& x, const PackedPattern& pattern, int d,
                       int f, const arma::mat& mu, const arma::mat& Sc,
                       const arma::mat& Ss, double sigma2, const arma::mat& z,
                       arma::mat* means, arma::mat& draws);

// tavo_conditional_cpp's computation (tavo_conditional.cpp): `completed`
// becomes x with its missing entries at their conditional means and `draws`
// the draws for them, as conditional_draws makes them from x's own pattern.
void conditional_completion(const arma::mat& x, int d, int f,
                            const arma::mat& mu, const arma::mat& Sc,
                            const arma::mat& Ss, double sigma2,
                            const arma::mat& z, arma::mat& completed,
                            arma::mat& draws);

// True when K is m x m, wholly finite, with every diagonal element > 1e-10.
bool is_usable_covariance(const arma::mat& K, arma::uword m);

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

// In-place upper Cholesky a = U'U of the m x m column-major a (upper
// triangle read and overwritten); false when a is not numerically positive
// definite. Work is spent on `budget` column by column (tavo_loglik.cpp).
bool chol_upper(double* a, arma::uword m, InterruptBudget& budget);

// With u the upper factor from chol_upper: overwrites g (m values) by w
// solving U'w = g, sets ww = w'w and half_logdet = sum log diag(U)
// (tavo_loglik.cpp).
void forward_solve(const double* u, arma::uword m, double* g, double& ww,
                   double& half_logdet);

// With u as for forward_solve: overwrites w (m values) by v solving U v = w
// (tavo_loglik.cpp).
void back_solve(const double* u, arma::uword m, double* w);

// Whole passes over a sample of len values (missing_pattern.cpp), polled in
// stretches: how many are missing; their 1-based storage-order positions,
// ascending, into out (room for that many); whether all are finite.
std::size_t count_missing(const double* v, std::size_t len);
void missing_positions(const double* v, std::size_t len, int* out);
void missing_positions(const double* v, std::size_t len, double* out);
bool all_finite(const double* v, std::size_t len);
// How the missing entries of an n-row sample fall on its observations, from
// their 1-based storage-order positions (each from 1 to n * df, which the
// caller checks): the largest number in one observation, the first
// observation (0-based) with that many, and the sum of the squared numbers
// (what the conditional covariances take).
struct RowsMissing {
  std::size_t most = 0, row = 0;
  double squares = 0;
};
RowsMissing rows_missing(const int* pos, std::size_t len, std::size_t n);
RowsMissing rows_missing(const double* pos, std::size_t len, std::size_t n);
// The positions missing_positions gives for the n x df rows of a sample held
// as an array of observations, A df x n (observation i in column i).
void array_missing_positions(const double* A, std::size_t n, std::size_t df, int* out);
void array_missing_positions(const double* A, std::size_t n, std::size_t df, double* out);

}  // namespace tavo

#endif
