// The EM iteration behind tavo_cpp, tavo_fit_cpp's "em" and the "em" of a
// cluster: E-step and M-step in turn until the relative change of the
// parameters reaches `tol`, the E-step running wherever the sample is held.
#include "em_state.h"
#include "tavo_fit.h"
#include <algorithm>
#include <cmath>
#include <limits>

namespace tavo {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Observed-data log-likelihood of the whole sample at p; NaN where Ss or Sc
// is not positive definite (the model has no density there).
// design: null, or covariates in the mean (n x k), the rows then centred at
// their means.
double sample_loglik(const arma::mat& x, arma::uword d, arma::uword f,
                     const MStepResult& p, const arma::mat* design) {
  if (!has_density(p.Ss, p.Sc)) return kNaN;
  const arma::vec ll =
      design ? observed_loglik(x - *design * coefficient_rows(p.mu, d, f), static_cast<int>(d),
                               static_cast<int>(f), arma::mat(d, f, arma::fill::zeros), p.Sc,
                               p.Ss, p.sigma2)
             : observed_loglik(x, static_cast<int>(d), static_cast<int>(f), p.mu, p.Sc, p.Ss,
                               p.sigma2);
  double s = 0.0;
  for (arma::uword i = 0; i < ll.n_elem; ++i) {
    s += is_na(ll[i]) ? kNaN : ll[i];
  }
  return s;
}

// The Gauss-Seidel E-step over a sample held in this process: its EmState,
// updated in place by every iteration, whose completed data and covariances
// are the next warm start; the log-likelihood from the sample itself.
class LocalEmStep : public EStepEngine {
 public:
  // design: null, or covariates in the mean (n x k).
  LocalEmStep(const arma::mat& x, EmState& state, int sweeps, const arma::mat* design)
      : x_(x), state_(state), sweeps_(sweeps), design_(design),
        // The E-step and M-step poll within an iteration once it is large;
        // over many small iterations this budget polls, at about n d f
        // (d + f) multiply-adds for the M-step's sums and the E-step's
        // products.
        iteration_work_(static_cast<double>(x.n_rows) *
                        static_cast<double>(state.d * state.f) *
                        (static_cast<double>(state.d) + state.f)) {}
  MStepSums em_step(const MStepResult& p, const arma::mat& A,
                    const arma::mat& B, double* loglik) override {
    budget_.spend(iteration_work_);
    if (loglik) *loglik = this->loglik(p);
    if (design_) return design_step(p, A, B);
    return state_.step(p.mu, A, B, 1.0 / p.sigma2, sweeps_);
  }
  double loglik(const MStepResult& p) override {
    return sample_loglik(x_, state_.d, state_.f, p, design_);
  }

 private:
  const arma::mat& x_;
  EmState& state_;
  int sweeps_;
  const arma::mat* design_;
  // With a design: the Gauss-Seidel state as residuals y_i - M_i, its
  // warm start shifted to the iteration's means; the scatters around them
  // (as "em" takes them around the iteration's mean), and the new
  // coefficients by least squares of the completed rows on the design.
  MStepSums design_step(const MStepResult& p, const arma::mat& A, const arma::mat& B) {
    return state_.design_step(x_, *design_, p.mu, A, B, 1.0 / p.sigma2, sweeps_);
  }
  double iteration_work_;
  InterruptBudget budget_;
};

}  // namespace

const char* const kEmCriterion =
    "summed relative change of mu, Sc, Ss and sigma2 over one iteration <= tol";

EmOutcome em_iterate(EStepEngine& es, const MStepResult& start, arma::uword d,
                     arma::uword f, double tol, int max_iter, bool logliks,
                     Trace& trace, Reporter& reporter) {
  EmOutcome out = {start, std::numeric_limits<double>::infinity(), false, 0};
  MStepResult& theta = out.theta;
  const double na = na_real();
  int k = 1;

  // k counts iterations; the loop ends on convergence or after iteration
  // max_iter, and k never steps past max_iter (no overflow at INT_MAX).
  for (; k <= max_iter; ++k) {
    es.at_iteration(k);
    arma::mat B, A;
    iteration_precisions(theta.Sc, theta.Ss, B, A);
    // theta holds iteration k - 1's estimates: the E-step there also gives
    // their log-likelihood.
    const bool previous = logliks && k > 1;
    double at = kNaN;
    const MStepSums sums = es.em_step(theta, A, B, previous ? &at : nullptr);
    if (previous) {
      trace.loglik.back() = at;
      reporter.flush(trace);
    }
    const MStepResult next = m_step_finish(d, f, sums);
    out.relerror = parameter_change(next, theta.mu, theta.Sc, theta.Ss, theta.sigma2);
    theta = next;
    trace.add(out.relerror, na, na, Trace::kUntried, k);
    if (tol >= out.relerror) {
      out.converged = true;
      break;
    }
    if (k == max_iter) break;
  }
  out.iter = std::min(k, max_iter);
  if (logliks && out.iter > 0) {
    es.at_iteration(0);
    trace.loglik.back() = es.loglik(theta);
    reporter.flush(trace);
  }
  return out;
}

FitResult em_fit(const arma::mat& x, arma::uword d, arma::uword f,
                 const MStepResult& start, int sweeps, double tol, int max_iter,
                 double* completed, bool logliks, Reporter& reporter,
                 const arma::mat* design) {
  // The working E-step state. Its completed rows are the caller's memory
  // (the R matrix the result returns), so the sample is held once and never
  // copied out.
  EmState state(x, d, f, completed);
  state.start(start.mu);
  if (design) {
    fill_missing_means(state.moments.completed, state.pattern, *design,
                       coefficient_rows(start.mu, d, f));
  }
  // A fit without iterations needs no covariances; a fit with some makes
  // them before its first iteration.
  if (max_iter >= 1) state.make_covariances();
  LocalEmStep engine(x, state, sweeps, design);
  return fit_engine(engine, start, d, f, false, FitModel(), tol, max_iter, 0.0, 1,
                    logliks, reporter);
}

}  // namespace tavo
