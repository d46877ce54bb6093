// The state EM keeps between its iterations over a sample, or over one
// block of a sample on a cluster's worker: both run the very same state, so
// that one block holding the whole sample repeats the single-process fit
// call for call.
#ifndef TAVO_EM_STATE_H
#define TAVO_EM_STATE_H

#include "estimation.h"

namespace tavo {

// completed: n x (d f), the rows of `pattern`. Every missing entry takes
// mu's value at its position (mu d x f); the observed entries are kept. The
// initial completion of every fit.
void fill_missing(arma::mat& completed, const MissingPattern& pattern,
                  const arma::mat& mu);

// With covariates in the mean: every missing entry of row i takes its mean
// M_i's value, from row i of the design X (n x k) and the coefficient rows
// C (k x d f, see coefficient_rows()).
void fill_missing_means(arma::mat& completed, const MissingPattern& pattern,
                        const arma::mat& X, const arma::mat& C);

// The missing pattern, the completed rows with their conditional
// covariances (the next E-step's warm start) and the observation weights.
class EmState {
 public:
  // x: n x (d f), non-finite = missing, n * d * f < 2^32 (callers check).
  // Copies x into `completed` (unless x is that memory already): n x (d f)
  // memory of the caller's (viewed, so that it can be an R matrix returned
  // as is), or null for the state's own.
  EmState(const arma::mat& x, arma::uword d, arma::uword f,
          double* completed = nullptr);
  EmState(const EmState&) = delete;
  EmState& operator=(const EmState&) = delete;

  // fill_missing from mu, and forget the covariances: a (re)start.
  void start(const arma::mat& mu);
  // Drops the covariances, the views before the buffer they view.
  void forget_covariances();
  // Makes the covariances, all unusable (NaN) until an E-step computes
  // them, in one buffer, unless they are there.
  void make_covariances();
  // One iteration's work at mean mu, row precision A, column precision B and
  // tau = 1 / sigma2: the E-step in place, then the M-step's sums of the
  // rows (weighted during a refit).
  MStepSums step(const arma::mat& mu, const arma::mat& A, const arma::mat& B,
                 double tau, int sweeps);
  // The same with covariates in the mean, M_i = sum_j x_ij B_j (design X,
  // n x k; mu d x (f k)): the E-step on the residuals y_i - M_i, the
  // scatters around the M_i and the design's products xtx, xy of the
  // completed rows, whose observed entries are then taken from x (n x (d f),
  // the rows as the state was made from them), not x - M_i + M_i.
  MStepSums design_step(const arma::mat& x, const arma::mat& X, const arma::mat& mu,
                        const arma::mat& A, const arma::mat& B, double tau, int sweeps);

  arma::uword d, f;
  MissingPattern pattern;
  // The memory of moments.conditional_cov: declared first, so that the
  // buffer outlives its views.
  std::unique_ptr<double[]> cov_store;
  TavoMoments moments;
  // All 1 (every observation counts once) except during a refit of a
  // cluster's block, when they are the counts of a resample (weighted).
  arma::vec weights;
  bool weighted = false;
};

}  // namespace tavo

#endif
