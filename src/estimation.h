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
