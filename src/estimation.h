// EM estimation of the matrix-normal model vec(Y) ~ N(vec(mu), sigma2 (Sc kron Ss)):
// the M-step (mstep.cpp), its sums over blocks of observations, the new
// parameters they give, the guarded inverse and precisions of an iteration
// and the change between iterations; the EM loops themselves are in
// tavo_fit.h.
#ifndef TAVO_ESTIMATION_H
#define TAVO_ESTIMATION_H

#include "moments.h"
#include <functional>

namespace tavo {

// New parameters from one M-step.
struct MStepResult {
  // d x f; with covariates in the mean, the k coefficient matrices side by
  // side, d x (f k) (see coefficient_rows()).
  arma::mat mu;
  arma::mat Ss;  // d x d, Ss(0, 0) == 1, exactly symmetric
  arma::mat Sc;  // f x f, Sc(0, 0) == 1, exactly symmetric
  double sigma2;
};

// The M-step's sums over a block of observations, before any division: the
// row count, the mean sum G, the row and column scatters U and V and the scale
// sum s, each started from the E-step's corrections. Sums of disjoint blocks
// add up to the sums of their union.
struct MStepSums {
  double n;
  arma::mat G;  // d x f
  arma::mat U;  // d x d
  arma::mat V;  // f x f
  double s;
  // With covariates in the mean (design X, n x k): X' W X (k x k) and
  // X' W Y of the completed rows (k x d f), from which the new coefficients
  // come instead of G / n; empty otherwise.
  arma::mat xtx, xy;
};

// Covariates in the mean, M_i = sum_j x_ij B_j: the coefficients as
// rows, row j holding vec(B_j)' (k x d f), from mu (d x (f k)), and back.
arma::mat coefficient_rows(const arma::mat& mu, arma::uword d, arma::uword f);
arma::mat coefficient_matrix(const arma::mat& rows, arma::uword d, arma::uword f);

// Least squares coefficient rows xtx^-1 xy; stops naming the design when
// xtx is not positive definite (its columns dependent, also with weights).
arma::mat least_squares_rows(const arma::mat& xtx, const arma::mat& xy);

// Inverse of a symmetric positive-definite S, else its pseudo-inverse;
// fails with "pinv(): svd failed" when neither can be computed.
arma::mat guarded_inverse(const arma::mat& S);

// The precisions of an iteration at covariances Sc and Ss: B =
// guarded_inverse(Sc) first, then A = guarded_inverse(Ss). The driver, the
// cluster's master and its "ecm" blocks all take them from here.
void iteration_precisions(const arma::mat& Sc, const arma::mat& Ss,
                          arma::mat& B, arma::mat& A);

// Sums of the rows of moments.completed (n x d*f) around the mean M of the
// iteration, with row precision A (d x d) and column precision B (f x f).
// With `weights` (n non-negative values), observation i counts w_i times:
// its terms are multiplied by w_i and the row count is the sum of the
// weights (the E-step's corrections must be weighted alike).
MStepSums m_step_sums(arma::uword d, arma::uword f, const TavoMoments& moments,
                      const arma::mat& M, const arma::mat& A,
                      const arma::mat& B, const arma::vec* weights = nullptr);

// New mean, scale and normalised covariances from summed statistics; fails
// with the scale or normalisation message when they are degenerate.
MStepResult m_step_finish(arma::uword d, arma::uword f, const MStepSums& sums);

// sum |new - old| / sum |old| (the denominator 1 when sum |old| is not > 0).
double relative_change(const arma::mat& next, const arma::mat& old);

// An iteration's convergence measure: the relative changes of mu, Sc and Ss
// and |sigma2' - sigma2| / sigma2, summed in that order.
double parameter_change(const MStepResult& next, const arma::mat& mu,
                        const arma::mat& Sc, const arma::mat& Ss,
                        double sigma2);

// The outcome of an EM fit: the estimates, the last iteration's
// parameter_change, whether it reached tol, and the iterations run.
struct EmOutcome {
  MStepResult theta;
  double relerror;
  bool converged;
  int iter;
};

}  // namespace tavo

#endif
