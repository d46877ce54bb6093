// The ridge prior of the ECM fit (ridge.cpp).
#ifndef TAVO_RIDGE_H
#define TAVO_RIDGE_H

#include "estimation.h"

namespace tavo {

// The ridge prior: k pseudo-observations whose scatter is diagonal,
// sigma0^2 diag(cols) kron diag(rows) with sigma0^2 folded into rows, so
// that the log-density of the covariance is
//   -(k/2) [log|Sigma| + tr(Sigma^-1 (diag(cols) kron diag(rows)))],
// Sigma = sigma2 Sc kron Ss. k = 0 is no prior.
struct RidgePrior {
  double k = 0.0;
  arma::vec rows;  // d values
  arma::vec cols;  // f values
};

// The prior's log-density at p (up to a constant); 0 for k = 0, NaN where Ss
// or Sc is not positive definite.
double ridge_log_prior(const MStepResult& p, const RidgePrior& prior);

}  // namespace tavo

#endif
