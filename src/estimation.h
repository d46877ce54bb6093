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

// Told of iteration k (from 1) with its change and its new parameters.
typedef std::function<void(int, double, const MStepResult&)> EmObserver;

// The EM of tavo_cpp (tavo_driver.cpp). x: n x (d f), non-finite = missing;
// start: checked starting values; completed: n x (d f) memory that receives
// the completion (x with mu at the missing entries), then each E-step's.
// E-step and M-step in turn until tol >= the change or after max_iter
// iterations; `observe`, when set, is told of each.
EmOutcome em_fit(const arma::mat& x, arma::uword d, arma::uword f,
                 const MStepResult& start, int sweeps, double tol,
                 int max_iter, double* completed,
                 const EmObserver& observe = EmObserver());

}  // namespace tavo

#endif
