// EM estimation of the matrix-normal model vec(Y) ~ N(vec(mu), sigma2 (Sc kron Ss)).
#ifndef TAVO_ESTIMATION_H
#define TAVO_ESTIMATION_H

#include "moments.h"
#include <functional>

namespace tavo {

// New parameters from one M-step.
struct MStepResult {
  arma::mat mu;  // d x f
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
};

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

// What the default starting mean and scale are made of: per position the sum
// and count of the observed entries (d*f each), and their total squared
// deviation from a centre, also per position; and how many observations have
// at least one observed entry.
struct ObservedSums {
  arma::vec sum;
  arma::vec count;
  double sumsq;
  arma::vec sumsq_position;
  double rows_observed;
};

// Y: n x df values, column-major; center: df values. Observed entries are
// the finite ones or, when `pattern` is given (n elements), those it does
// not list (Y then holds filled-in values at the missing positions)
// (observed_sums.cpp).
ObservedSums observed_sums(const double* Y, std::size_t n, std::size_t df,
                           const arma::vec& center,
                           const MissingPattern* pattern);
// The same sums of a sample held as an array of observations, A df x n
// (observation i in column i): bit for bit those of its n x df rows, each
// position's sums still running over the observations in order.
ObservedSums observed_sums_of_array(const double* A, std::size_t n, std::size_t df,
                                    const arma::vec& center);

// sum |new - old| / sum |old| (the denominator 1 when sum |old| is not > 0).
double relative_change(const arma::mat& next, const arma::mat& old);

// An iteration's convergence measure: the relative changes of mu, Sc and Ss
// and |sigma2' - sigma2| / sigma2, summed in that order.
double parameter_change(const MStepResult& next, const arma::mat& mu,
                        const arma::mat& Sc, const arma::mat& Ss,
                        double sigma2);

// Rescaling of the row variables (tavo_scaling.cpp). x, completed, out:
// n x df, column-major; factors: d values > 0, d divides df. scale_rows:
// out = x with the entries of row variable p % d divided by its factor,
// missing entries copied as they are; unscale_completed: out = x where it
// is finite, completed times the factor where x is missing; with `arrays`
// x and out are df x n instead (arrays of observations, observation i in
// column i), completed still n x df.
void scale_rows(const double* x, std::size_t n, std::size_t df, std::size_t d,
                const double* factors, double* out);
void unscale_completed(const double* completed, const double* x, std::size_t n,
                       std::size_t df, std::size_t d, const double* factors,
                       double* out, bool arrays = false);

// The transpose of a rows x cols column-major matrix x into out (cols x
// rows), tile by tile so that both sides stay in the cache: a d x f x n
// array seen as (d f) x n becomes the n x (d f) rows fits run on, and back;
// transpose_scaled divides the finite entries of row p of x by
// factors[p % d] on the way, as scale_rows would (tavo_scaling.cpp).
void transpose(const double* x, std::size_t rows, std::size_t cols, double* out);
void transpose_scaled(const double* x, std::size_t rows, std::size_t cols,
                      std::size_t d, const double* factors, double* out);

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
