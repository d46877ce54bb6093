// The EM estimation behind tavo_cpp (and tavo_fit_cpp's "em"): initial
// completion, then E-step and M-step in turn until the relative change of the
// parameters reaches `tol`.
#include "em_state.h"
#include <algorithm>
#include <limits>

namespace tavo {

EmOutcome em_fit(const arma::mat& x, arma::uword d, arma::uword f,
                 const MStepResult& start, int sweeps, double tol,
                 int max_iter, double* completed, const EmObserver& observe) {
  const arma::uword n = x.n_rows;
  // The working E-step state, updated in place by every iteration: its
  // completed data and covariances are the next warm start. Its completed
  // rows are the caller's memory (the R matrix the result returns), so the
  // sample is held once and never copied out.
  EmState state(x, d, f, completed);
  state.start(start.mu);
  // A fit without iterations needs no covariances; a fit with some makes
  // them before its first iteration.
  if (max_iter >= 1) state.make_covariances();
  // The E-step and M-step poll within an iteration once it is large; over
  // many small iterations this budget polls, at about n d f (d + f)
  // multiply-adds for the M-step's sums and the E-step's products.
  InterruptBudget budget;
  const double iteration_work =
      static_cast<double>(n) * static_cast<double>(d * f) * (static_cast<double>(d) + f);
  EmOutcome out = {start, std::numeric_limits<double>::infinity(), false, 0};
  MStepResult& theta = out.theta;
  int k = 1;

  // k counts iterations; the loop ends on convergence or after iteration
  // max_iter, and k never steps past max_iter (no overflow at INT_MAX).
  for (; k <= max_iter; ++k) {
    budget.spend(iteration_work);
    arma::mat B, A;
    iteration_precisions(theta.Sc, theta.Ss, B, A);
    const double tau = 1.0 / theta.sigma2;
    const MStepResult next = m_step_finish(d, f, state.step(theta.mu, A, B, tau, sweeps));
    out.relerror = parameter_change(next, theta.mu, theta.Sc, theta.Ss, theta.sigma2);
    theta = next;
    if (observe) observe(k, out.relerror, next);
    if (tol >= out.relerror) {
      out.converged = true;
      break;
    }
    if (k == max_iter) break;
  }
  out.iter = std::min(k, max_iter);
  return out;
}

}  // namespace tavo
