// The fitting algorithms behind tavo(): the original EM with a record of its
// iterations, and the ECM iteration with an exact E-step, flip-flop
// conditional maximisations and SQUAREM extrapolation.
#ifndef TAVO_FIT_H
#define TAVO_FIT_H

#include "estimation.h"
#include "ridge.h"
#include "families.h"
#include "loglik.h"
#include "tavo_fit_estep.h"
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tavo {

// What the ECM fit maximises beyond the plain model: the families of Ss and
// Sc and the ridge prior (the fit is then a posterior mode).
struct FitModel {
  Structure ss = Structure::unstructured, sc = Structure::unstructured;
  RidgePrior prior;
};

// The CM steps from the statistics: the mean, then rounds of the flip-flop
// (sigma2 Ss given Sc, Sc given sigma2 Ss) within the structures and with
// the prior, started from Sc, until the covariances change by less than
// 1e-12 relative or after `rounds` rounds. Each round raises the expected
// complete-data objective, so the ECM step stays monotone. Stops with the
// M-step's messages when a variance collapses.
MStepResult cm_from_stats(const CompleteStats& s, arma::uword d, arma::uword f,
                          const arma::mat& Sc, const FitModel& model,
                          int rounds);

// A start nearer the estimate than the default one (the observed means,
// Ss = Sc = I), whose first iterations only find the correlations: the CM
// steps from the sample's pairwise covariances P / N (the sums of
// ExactEStep::pairwise_sums, around start.mu, over one sample or all its
// blocks) taken as the scatter of its n observations, within the model's
// structures and with its prior. `start` itself where a pair is never
// observed together or the covariances give no admissible point (pairwise
// covariances need not be positive definite).
MStepResult pairwise_start_point(const arma::mat& P, const arma::mat& N,
                                 const MStepResult& start, double n, arma::uword d,
                                 arma::uword f, const FitModel& model, int cm_rounds);

// ---- the iterations (tavo_fit.cpp) ------------------------------------------

// Per-iteration record, grown as the fit runs. `step` and `loglik_change`
// hold na_real() where they do not apply ("em"); `accepted` is 1 or 0 for a
// tried extrapolation, kUntried otherwise.
struct Trace {
  static const int kUntried = -1;
  std::vector<double> change, loglik, loglik_change, step, evaluations;
  std::vector<int> accepted;

  void add(double ch, double dl, double st, int acc, double ev);
};

// Told of each finished row of the trace: report(iteration, change, loglik)
// (tavo()'s progress display and verbose output).
typedef std::function<void(int, double, double)> ReportFunction;

// Hands each row of the trace to the report function as soon as its
// log-likelihood is known; an empty function reports nothing.
class Reporter {
 public:
  explicit Reporter(ReportFunction fun) : fun_(std::move(fun)) {}
  // Reports the rows whose log-likelihood is set; with `all`, every row.
  void flush(const Trace& t, bool all = false);

 private:
  ReportFunction fun_;
  std::size_t done_ = 0;
};

// The E-step of an iteration, wherever the sample is held: in this process
// (an ExactEStep for "ecm", the sample's EmState for "em") or spread over a
// cluster's workers (the glue's ClusterEStep, which calls back into R). The
// iterations themselves (ecm_iterate, em_iterate) are the same for both. An
// engine serves the algorithm it was made for; the other's calls fail.
class EStepEngine {
 public:
  virtual ~EStepEngine() {}
  // "ecm": the exact E-step at p, A and B the guarded inverses of p.Ss and
  // p.Sc; returns the observed-data log-likelihood at p (NaN where the model
  // has no density there).
  virtual double run(const MStepResult& p, const arma::mat& A,
                     const arma::mat& B);
  // The expected sufficient statistics of the last run(), or nullptr when
  // it keeps none (d f above the sum limit).
  virtual const CompleteStats* stats() const;
  // The CM steps from the last run()'s moments, for an engine without
  // statistics; A, B those of that run.
  virtual MStepResult cm_from_moments(const arma::mat& A, const arma::mat& B,
                                      const FitModel& model);
  // "em": the Gauss-Seidel E-step at p in place (A, B its precisions from
  // iteration_precisions, the multiplier 1 / p.sigma2), then the M-step's
  // sums over the whole sample around p.mu. With `loglik`, it also receives
  // the observed-data log-likelihood at p (which a cluster's workers
  // compute in the same exchange).
  virtual MStepSums em_step(const MStepResult& p, const arma::mat& A,
                            const arma::mat& B, double* loglik);
  // The observed-data log-likelihood at p, on its own.
  virtual double loglik(const MStepResult& p);
  // The iteration the next calls belong to (0: after the last), for
  // messages about them.
  virtual void at_iteration(int) {}
};

// The result of an ECM fit: the estimate, the last convergence measure,
// whether it met tol, the iterations and E-steps run, and the
// log-likelihood at the estimate (the E-step's there).
struct EcmOutcome {
  MStepResult theta;
  double relerror = std::numeric_limits<double>::infinity();
  bool converged = false;
  int iter = 0;
  double evaluations = 0;
  double loglik = std::numeric_limits<double>::quiet_NaN();
};

// The ECM iteration with SQUAREM from `start` (projected into the model's
// structures first), on whatever E-step `es` runs; records each iteration
// in `trace` and reports it. The engine's moments are those at the
// estimate on return, unless `estimates_only`: then the iteration stops as
// soon as one ECM step changes the parameters by at most tol, without the
// E-step at its result that the log-likelihood's change needs, and leaves
// the moments and the log-likelihood unknown (what a bootstrap refit wants).
EcmOutcome ecm_iterate(EStepEngine& es, const MStepResult& start,
                       arma::uword d, arma::uword f, const FitModel& model,
                       double tol, int max_iter, double step, int cm_rounds,
                       Trace& trace, Reporter& reporter, bool estimates_only = false);

// The EM iteration from `start` on whatever E-step `es` runs (em_step):
// E-step and M-step (m_step_finish) in turn until tol >= the change
// (parameter_change) or after max_iter iterations. Records each iteration
// in `trace` and, with `logliks`, the log-likelihood at its estimates: that
// of iteration k comes with the E-step of iteration k + 1, the last one's
// from one more call (es.loglik); each row is reported once it has it.
EmOutcome em_iterate(EStepEngine& es, const MStepResult& start, arma::uword d,
                     arma::uword f, double tol, int max_iter, bool logliks,
                     Trace& trace, Reporter& reporter);

// The convergence criterion of "em", in words.
extern const char* const kEmCriterion;

// The families and prior from the fit's arguments (codes for Ss and Sc;
// ridge k with its d row and f column values); stops on invalid ones.
FitModel fit_model(const std::vector<int>& structure, double ridge,
                   const arma::vec& prior_rows, const arma::vec& prior_cols,
                   arma::uword d, arma::uword f);

// The convergence criterion of "ecm", in words.
extern const char* const kEcmCriterion;

// What tavo_fit_cpp returns besides the completed sample.
struct FitResult {
  MStepResult theta;
  double relerror = std::numeric_limits<double>::infinity();
  bool converged = false;
  int iter = 0;
  std::string criterion;
  double evaluations = 0;
  arma::uword fallback_rows = 0;
  double loglik = std::numeric_limits<double>::quiet_NaN();
  Trace trace;
};

// The fit from `start` by either iteration on the E-step engine `es`, here
// or on a cluster: "ecm" (ecm_iterate, with the model, SQUAREM step and
// cm_rounds) or "em" (em_iterate, with the log-likelihood of each
// iteration's estimates only with `logliks`; "ecm" stops on the parameters
// alone with `estimates_only`). fallback_rows is left 0.
FitResult fit_engine(EStepEngine& es, const MStepResult& start, arma::uword d,
                     arma::uword f, bool ecm, const FitModel& model, double tol,
                     int max_iter, double step, int cm_rounds, bool logliks,
                     Reporter& reporter, bool estimates_only = false);

// The EM of tavo_cpp (tavo_driver.cpp) on a sample held here: fit_engine
// on the sample's EmState. x: n x (d f), non-finite = missing; start:
// checked starting values; completed: n x (d f) memory that receives the
// completion (x with mu at the missing entries), then each E-step's.
// design: null, or covariates in the mean as for fit().
FitResult em_fit(const arma::mat& x, arma::uword d, arma::uword f,
                 const MStepResult& start, int sweeps, double tol, int max_iter,
                 double* completed, bool logliks, Reporter& reporter,
                 const arma::mat* design = nullptr);

// tavo_fit_cpp's fit, its arguments checked: "em" (ecm false), the EM of
// em_fit with a record of each iteration and its log-likelihood, or "ecm".
// completed: n x (d f) memory that receives the completed sample, or null
// ("ecm" only) for the estimates alone, the sample left uncompleted (the
// iteration then stops on the parameters' change alone, its log-likelihood
// unknown: ecm_iterate's estimates_only). block_limit
// and sum_limit as for ExactEStep; step 0 or a fixed SQUAREM step length.
// centre: null, or the centre of the "ecm" E-step's statistics (as for
// ExactEStep, which otherwise takes the observed means of x). weights: null,
// or observation weights as for ExactEStep ("ecm" only): the fit maximises
// the weighted log-likelihood sum_i w_i log p(x_i), the bootstrap's refit.
// design: null, or the n x k design of covariates in the mean (columns
// linearly independent, also with the weights; "ecm" needs d f <=
// sum_limit): start.mu and the estimate are then d x (f k), and "ecm"'s
// statistics are centred at the start's means. pairwise_start ("ecm" with
// one mean, unweighted, max_iter > 0): the covariances start from the
// sample's pairwise covariances where they give an admissible point, the
// mean from start.mu (the default start's refinement; see tavo_fit.cpp).
FitResult fit(const arma::mat& x, arma::uword d, arma::uword f,
              const MStepResult& start, int sweeps, double tol, int max_iter,
              bool ecm, arma::uword block_limit, double step,
              arma::uword sum_limit, const FitModel& model, int cm_rounds,
              Reporter& reporter, double* completed,
              const arma::vec* centre = nullptr,
              const arma::vec* weights = nullptr,
              const arma::mat* design = nullptr, bool pairwise_start = false);

class RefitPlan;

// fit()'s "ecm" fit, estimates alone, of the sample of `plan`
// (refit_plan.h) with the observation weights `weights` (null: none): the
// plan's pattern, grouping, centre and working memory are used instead of
// being made again, so the estimates are fit()'s on the plan's sample.
FitResult refit(RefitPlan& plan, const MStepResult& start, int sweeps, double tol,
                int max_iter, arma::uword block_limit, double step,
                arma::uword sum_limit, const FitModel& model, int cm_rounds,
                Reporter& reporter, const arma::vec* weights);

// ---- complete samples (tavo_fit.cpp) ----------------------------------------

// The statistics of a sample of n observations, when it is complete, in
// one pass over it: s (CompleteStats) around the means of the positions
// (s.centre = total / n), total and squares the sums of the entries and of
// their squares at each position (d f values each). by_observation: y holds
// the d f n values of a d x f x n array (observation i contiguous), else
// the n x (d f) rows. Returns false, the outputs unset, when an entry is
// not finite (missing).
bool complete_stats(const double* y, arma::uword n, arma::uword d, arma::uword f,
                    bool by_observation, CompleteStats& s, arma::vec& total,
                    arma::vec& squares);

// The observed-data log-likelihood at p of a complete sample from its
// statistics, A and B the inverses of p.Ss and p.Sc; NaN where Ss or Sc is
// not positive definite.
double stats_loglik(const CompleteStats& s, arma::uword d, arma::uword f,
                    const MStepResult& p, const arma::mat& A, const arma::mat& B);

// The "ecm" fit (fit_engine) of a complete sample from its statistics: no
// E-step visits an observation, so an iteration costs O((d f)^2) whatever
// n. The estimates are those of fit() on the same sample.
FitResult fit_complete(const CompleteStats& s, arma::uword d, arma::uword f,
                       const MStepResult& start, double tol, int max_iter,
                       double step, const FitModel& model, int cm_rounds,
                       Reporter& reporter);

}  // namespace tavo

#endif
