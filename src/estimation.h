// EM estimation of the matrix-normal model vec(Y) ~ N(vec(mu), sigma2 (Sc kron Ss)).
#ifndef TAVO_ESTIMATION_H
#define TAVO_ESTIMATION_H

#include "moments.h"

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

// One whole M-step over n observations: m_step_finish(m_step_sums(...)).
MStepResult m_step(arma::uword n, arma::uword d, arma::uword f,
                   const TavoMoments& moments, const arma::mat& M,
                   const arma::mat& A, const arma::mat& B);

// x: n x (d*f); v: vec(mu), d*f values. Missing entries of x take the value
// of v at their position, finite entries are kept. Returns n x (d*f).
arma::mat initial_completion(const arma::mat& x, const arma::vec& v);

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
// not list (Y then holds filled-in values at the missing positions).
ObservedSums observed_sums(const double* Y, std::size_t n, std::size_t df,
                           const arma::vec& center,
                           const MissingPattern* pattern);

// The sums as the R list list(sum, count, sumsq, sumsq_position,
// rows_observed).
Rcpp::List observed_sums_list(const ObservedSums& s);

// sum |new - old| / sum |old| (the denominator 1 when sum |old| is not > 0).
double relative_change(const arma::mat& next, const arma::mat& old);

// An iteration's convergence measure: the relative changes of mu, Sc and Ss
// and |sigma2' - sigma2| / sigma2, summed in that order.
double parameter_change(const MStepResult& next, const arma::mat& mu,
                        const arma::mat& Sc, const arma::mat& Ss,
                        double sigma2);

#endif
