// The fitting algorithms behind tavo(): the original EM with a record of its
// iterations, and the ECM iteration with an exact E-step, flip-flop
// conditional maximisations and SQUAREM extrapolation.
#ifndef TAVO_FIT_H
#define TAVO_FIT_H

#include "estimation.h"
#include "families.h"
#include "loglik.h"
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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

// What the ECM fit maximises beyond the plain model: the families of Ss and
// Sc and the ridge prior (the fit is then a posterior mode).
struct FitModel {
  Structure ss = Structure::unstructured, sc = Structure::unstructured;
  RidgePrior prior;
};

// The expected complete-data sufficient statistics after an E-step, around
// a fixed centre c0 (d f values; near the mean, so that centring at the new
// mean loses no digits): n, S = sum_i (E[y_i] - c0) and
// O = sum_i E[(y_i - c0)(y_i - c0)'], with y_i = vec(Y_i).
struct CompleteStats {
  double n = 0.0;
  arma::vec centre, sum;
  arma::mat outer;
};

// For T (d f) x (d f) indexed by positions r + d c:
// contract_rows: R(r, r') = sum_{c, c'} T(r + d c, r' + d c') B(c, c'), d x d;
// contract_cols: V(c, c') = sum_{r, r'} T(r + d c, r' + d c') A(r, r'), f x f.
arma::mat contract_rows(const arma::mat& T, const arma::mat& B, arma::uword d,
                        arma::uword f);
arma::mat contract_cols(const arma::mat& T, const arma::mat& A, arma::uword d,
                        arma::uword f);

// The CM steps from the statistics: the mean, then rounds of the flip-flop
// (sigma2 Ss given Sc, Sc given sigma2 Ss) within the structures and with
// the prior, started from Sc, until the covariances change by less than
// 1e-12 relative or after `rounds` rounds. Each round raises the expected
// complete-data objective, so the ECM step stays monotone. Stops with the
// M-step's messages when a variance collapses.
MStepResult cm_from_stats(const CompleteStats& s, arma::uword d, arma::uword f,
                          const arma::mat& Sc, const FitModel& model,
                          int rounds);

// The exact E-step over a whole sample. Per observation with missing entries
// u and observed entries o, the missing block Q_uu of the precision
// (entries A(r, r') B(c, c'), A = Ss^-1, B = Sc^-1, gathered without forming
// the (d f) x (d f) matrix) is factorised once; that factor gives the
// conditional mean of x_u, its covariance C_i = sigma2 Q_uu^-1 and the
// observation's log-likelihood. Observations whose missing block exceeds
// `block_limit` entries, or whose block is not numerically positive definite,
// take the Gauss-Seidel engine (update_moments, warm-started from the previous
// call) instead, and their log-likelihood from observed_loglik
// (tavo_fit_estep.cpp).
class ExactEStep {
 public:
  // x: n x (d f) sample, non-finite = missing, held by reference (it must
  // outlive this object); completed: n x (d f) column-major memory holding x
  // with its missing entries filled in (the start of the Gauss-Seidel rows).
  // sum_limit: the largest d f for which the sum of the C_i is kept (see
  // cov_sum_). centre: the statistics' centre (d f values), by default the
  // observed means of x; blocks of one sample take a common one, so that
  // their statistics add up. pattern: the missing pattern of x when the
  // caller holds it already (it must outlive this object), else computed.
  // With the pattern given, x's entries at its positions are never read: x
  // may be the completed rows themselves, whose observed entries are x's.
  // weights: null (every observation counts once), or n finite weights >= 0
  // with a positive sum (it must outlive this object): the statistics and
  // the log-likelihood are then the weighted sums over the observations, as
  // for a sample in which observation i appears w_i times. Weights need the
  // statistics (d f <= sum_limit).
  ExactEStep(const arma::mat& x, arma::uword d, arma::uword f,
             double* completed, int sweeps, arma::uword block_limit,
             arma::uword sum_limit, const arma::vec* centre = nullptr,
             const MissingPattern* pattern = nullptr,
             const arma::vec* weights = nullptr);

  // E-step at (mu, Ss, Sc, sigma2) with A, B their guarded inverses: writes
  // the conditional means into `completed`, stores every C_i, the column
  // sums of the completed sample and the log-likelihood at these parameters
  // (NaN when Ss or Sc is not positive definite or a row's is not finite).
  void run(const MStepResult& p, const arma::mat& A, const arma::mat& B,
           InterruptBudget& interrupt);

  double loglik() const { return loglik_; }
  // Whether run() leaves the sufficient statistics (d f <= sum_limit); then
  // it skips the complete observations, whose part of the statistics and of
  // the log-likelihood it computes once and updates in O((d f)^2).
  bool has_stats() const { return use_sum_; }
  const CompleteStats& stats() const { return stats_; }
  // Sum over observations of the completed rows (d f values).
  const arma::vec& column_sums() const { return colsum_; }
  // Observations sent to the Gauss-Seidel engine by the last run().
  arma::uword fallback_rows() const { return fallback_.size(); }
  // The corrections below and column_sums() serve the CM steps without the
  // statistics (has_stats() false); with them, cm_from_stats() needs none.
  // sum_i sum_{k,l} C_i(k, l) B(c_k, c_l) e_{r_k} e_{r_l}' for an f x f B.
  arma::mat row_correction(const arma::mat& B) const;
  // sum_i sum_{k,l} C_i(k, l) A(r_k, r_l) e_{c_k} e_{c_l}' for a d x d A.
  arma::mat col_correction(const arma::mat& A) const;
  // The completed sample as an n x (d f) matrix view.
  arma::mat completed_view() const;

 private:
  const arma::mat& x_;
  arma::uword n_, d_, f_, limit_;
  int sweeps_;
  double* completed_;
  MissingPattern own_pattern_;  // empty when the caller's pattern is used
  const MissingPattern& pattern_;
  const arma::vec* weights_;  // null: unit weights
  std::vector<arma::mat> cov_;
  std::unique_ptr<double[]> cov_store_;
  std::vector<arma::uword> fallback_;
  // sum_i C_i placed at the missing positions, (d f) x (d f), when d f is
  // small enough to hold it: the conditional covariances' part of the
  // statistics' outer products.
  bool use_sum_;
  arma::mat cov_sum_;
  arma::vec colsum_;
  double loglik_;
  // The observations with a missing entry, in order (when use_sum_), and the
  // complete observations' statistics around the centre.
  std::vector<arma::uword> incomplete_;
  CompleteStats complete_, stats_;

  // The weight of observation i (1 without weights).
  double weight(arma::uword i) const { return weights_ ? (*weights_)[i] : 1.0; }
  // Adds sum_j w_j (y_j - c0) and sum_j w_j (y_j - c0)(y_j - c0)' over the
  // listed rows of Y (n x (d f), column-major) to `to` (c0 = to.centre).
  void add_outer(const std::vector<arma::uword>& rows, const double* Y,
                 CompleteStats& to) const;
  // The complete observations' log-likelihood at p from their statistics.
  double complete_loglik(const MStepResult& p, const arma::mat& A,
                         const arma::mat& B, double log_sigma2,
                         double logdet) const;
  // Adds w C, C the m x m covariance of the missing positions `miss`, to
  // cov_sum_.
  void add_to_sum(const arma::uvec& miss, const double* C, double w);
  // Gauss-Seidel moments for the rows in fallback_; returns the sum of
  // their log-likelihoods (NaN unless loglik_ok).
  double run_fallback(const MStepResult& p, const arma::mat& A,
                      const arma::mat& B, bool loglik_ok);
};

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

// The E-step of the ECM iteration, wherever the sample is held: in this
// process (an ExactEStep) or spread over a cluster's workers (the glue's
// ClusterEStep, which calls back into R). The iteration itself
// (ecm_iterate) is the same for both.
class EStepEngine {
 public:
  virtual ~EStepEngine() {}
  // The E-step at p, A and B the guarded inverses of p.Ss and p.Sc; returns
  // the observed-data log-likelihood at p (NaN where the model has no
  // density there).
  virtual double run(const MStepResult& p, const arma::mat& A,
                     const arma::mat& B) = 0;
  // The expected sufficient statistics of the last run(), or nullptr when
  // it keeps none (d f above the sum limit).
  virtual const CompleteStats* stats() const = 0;
  // The CM steps from the last run()'s moments, for an engine without
  // statistics; A, B those of that run.
  virtual MStepResult cm_from_moments(const arma::mat& A, const arma::mat& B,
                                      const FitModel& model) = 0;
  // The iteration the next run()s belong to (0: after the last), for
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
// estimate on return.
EcmOutcome ecm_iterate(EStepEngine& es, const MStepResult& start,
                       arma::uword d, arma::uword f, const FitModel& model,
                       double tol, int max_iter, double step, int cm_rounds,
                       Trace& trace, Reporter& reporter);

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

// tavo_fit_cpp's fit, its arguments checked: "em" (ecm false), the EM of
// em_fit with a record of each iteration and its log-likelihood, or "ecm".
// completed: n x (d f) memory that receives the completed sample. block_limit
// and sum_limit as for ExactEStep; step 0 or a fixed SQUAREM step length.
// centre: null, or the centre of the "ecm" E-step's statistics (as for
// ExactEStep, which otherwise takes the observed means of x). weights: null,
// or observation weights as for ExactEStep ("ecm" only): the fit maximises
// the weighted log-likelihood sum_i w_i log p(x_i), the bootstrap's refit.
FitResult fit(const arma::mat& x, arma::uword d, arma::uword f,
              const MStepResult& start, int sweeps, double tol, int max_iter,
              bool ecm, arma::uword block_limit, double step,
              arma::uword sum_limit, const FitModel& model, int cm_rounds,
              Reporter& reporter, double* completed,
              const arma::vec* centre = nullptr,
              const arma::vec* weights = nullptr);

}  // namespace tavo

#endif
