// The exact per-observation computations of the matrix-normal model that
// never form the (d f) x (d f) covariance: the observed-data
// log-likelihood (loglik.cpp) and, from the same missing blocks of the
// precision, the conditional draws of the missing entries
// (tavo_conditional.cpp).
#ifndef TAVO_LOGLIK_H
#define TAVO_LOGLIK_H

#include "moments.h"

namespace tavo {

const double kLog2Pi = 1.8378770664093454836;

// The model's parameters, checked, with A = Ss^-1, B = Sc^-1 and the
// log-determinants of Ss and Sc.
struct Model {
  arma::uword d, f;
  arma::mat mu, A, B;
  double sigma2, logdet_ss, logdet_sc;
};

// Stops unless x (n x (d f)), mu (d x f), Sc and Ss (symmetric positive
// definite) and sigma2 > 0 make a model for x's rows.
Model checked_model(const arma::mat& x, int d, int f, const arma::mat& mu,
                    const arma::mat& Sc, const arma::mat& Ss, double sigma2);

// Scratch for one block of up to `size` entries, allocated once per call.
// The block is indexed with 32-bit words (a + b * m): a block whose entries
// they cannot reach is refused instead of letting the product wrap around.
struct Scratch {
  std::vector<double> block, rhs;
  arma::mat dev, tmp, prec_dev;
  Scratch(arma::uword size, arma::uword d, arma::uword f);
};

// Missing block of row i of x (missing positions `miss`, m >= 1): factorises
// Q_uu = (B kron A)_uu as U'U into s.block, puts g = (A D0 B)_u into s.rhs
// and returns D0' (B kron A) D0 in q0, where D0 = X - mu with zeros at the
// missing entries. False when Q_uu is not numerically positive definite.
bool factor_missing_block(const arma::mat& x, arma::uword i,
                          const arma::uvec& miss, const Model& md, Scratch& s,
                          double& q0, InterruptBudget& budget);

// The n log-densities of the observed entries of the rows of x (0 for a row
// without any, R's NA where a block is numerically singular); the model as
// checked_model checks it.
arma::vec observed_loglik(const arma::mat& x, int d, int f, const arma::mat& mu,
                          const arma::mat& Sc, const arma::mat& Ss,
                          double sigma2);

// In-place upper Cholesky a = U'U of the m x m column-major a (upper
// triangle read and overwritten); false when a is not numerically positive
// definite. Work is spent on `budget` column by column (loglik.cpp).
bool chol_upper(double* a, arma::uword m, InterruptBudget& budget);

// With u the upper factor from chol_upper: overwrites g (m values) by w
// solving U'w = g, sets ww = w'w and half_logdet = sum log diag(U)
// (loglik.cpp).
void forward_solve(const double* u, arma::uword m, double* g, double& ww,
                   double& half_logdet);

// With u as for forward_solve: overwrites w (m values) by v solving U v = w
// (loglik.cpp).
void back_solve(const double* u, arma::uword m, double* w);

// True when the model has a density at Ss, Sc: both finite and numerically
// positive definite (observed_loglik can factorise and invert them).
bool has_density(const arma::mat& Ss, const arma::mat& Sc);

}  // namespace tavo

#endif
