// R entry of the fitting algorithms: "em", the EM of tavo_cpp step for step
// with a record of its iterations, and "ecm", the exact-E-step ECM iteration
// accelerated by SQUAREM under a log-likelihood safeguard.
#include "tavo_fit.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

const double kTiny = 1e-10;
// Relative difference of two log-likelihoods below which they count as equal.
const double kRoundingSlack = 1e-12;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Observed-data log-likelihood of the whole sample at p; NaN where Ss or Sc
// is not positive definite (the model has no density there).
double sample_loglik(const arma::mat& x, arma::uword d, arma::uword f,
                     const MStepResult& p) {
  if (!has_density(p.Ss, p.Sc)) return kNaN;
  const Rcpp::NumericVector ll = tavo_loglik_cpp(
      x, static_cast<int>(d), static_cast<int>(f), p.mu, p.Sc, p.Ss, p.sigma2);
  double s = 0.0;
  for (R_xlen_t i = 0; i < ll.size(); ++i) {
    s += Rcpp::NumericVector::is_na(ll[i]) ? kNaN : ll[i];
  }
  return s;
}

// Per-iteration record, grown as the fit runs.
struct Trace {
  std::vector<double> change, loglik, loglik_change, step, evaluations;
  std::vector<int> accepted;  // NA_LOGICAL when no extrapolation was tried

  void add(double ch, double dl, double st, int acc, double ev) {
    change.push_back(ch);
    loglik.push_back(kNaN);
    loglik_change.push_back(dl);
    step.push_back(st);
    accepted.push_back(acc);
    evaluations.push_back(ev);
  }

  Rcpp::List em_list() const {
    const int k = static_cast<int>(change.size());
    return Rcpp::List::create(
        Rcpp::Named("iteration") = Rcpp::seq_len(k),
        Rcpp::Named("change") = Rcpp::wrap(change),
        Rcpp::Named("loglik") = Rcpp::wrap(loglik));
  }

  Rcpp::List ecm_list() const {
    const int k = static_cast<int>(change.size());
    Rcpp::LogicalVector acc(accepted.begin(), accepted.end());
    return Rcpp::List::create(
        Rcpp::Named("iteration") = Rcpp::seq_len(k),
        Rcpp::Named("change") = Rcpp::wrap(change),
        Rcpp::Named("loglik") = Rcpp::wrap(loglik),
        Rcpp::Named("loglik_change") = Rcpp::wrap(loglik_change),
        Rcpp::Named("step") = Rcpp::wrap(step),
        Rcpp::Named("accepted") = acc,
        Rcpp::Named("evaluations") = Rcpp::wrap(evaluations));
  }
};

// ---- the ECM map ------------------------------------------------------------


// Psi (d x d) and Phi (f x f) with Sigma = Phi kron Psi -> the normalised
// estimates: sigma2 = Psi(0, 0) Phi(0, 0), Ss and Sc at [1, 1] = 1.
void finish_factors(const arma::mat& Psi, const arma::mat& Phi,
                    const FitModel& model, MStepResult& out) {
  out.sigma2 = Psi(0, 0) * Phi(0, 0);
  if (!is_finite(out.sigma2) || !(out.sigma2 > kTiny)) {
    Rcpp::stop("non-positive scale encountered during the M-step");
  }
  out.Ss = normalised_structure(Psi, model.ss);
  out.Sc = normalised_structure(Phi, model.sc);
}

void check_normalisation(const arma::mat& P) {
  if (!is_finite(P(0, 0)) || !(P(0, 0) > kTiny)) {
    Rcpp::stop("singular covariance normalization encountered during the M-step");
  }
}

// Conditional maximisations after an E-step at p (A, B the precisions that
// E-step used): the mean of the completed sample, then Psi = sigma2 Ss given
// Sc, then Sc given Psi (Dutilleul's flip-flop from the expected sufficient
// statistics, the C_i corrections recomputed for each new precision), each
// the exact maximiser of the expected complete-data log-likelihood (plus the
// prior's log-density) over its block within the structure's family, so the
// objective cannot fall (Meng and Rubin, 1993). The prior's k
// pseudo-observations add k tr(B diag(cols)) diag(rows) to the row scatter
// and k tr(Psi^-1 diag(rows)) diag(cols) to the column scatter, and k to n.
// `view` holds the completed sample as its `completed`.
MStepResult cm_steps(const ExactEStep& es, arma::uword n, arma::uword d,
                     arma::uword f, const arma::mat& A, const arma::mat& B,
                     TavoMoments& view, const FitModel& model) {
  const RidgePrior& prior = model.prior;
  const bool ridge = prior.k > 0.0;
  const double nn = static_cast<double>(n);
  MStepResult out;
  out.mu = arma::reshape(es.column_sums() / nn, d, f);

  view.row_correction = es.row_correction(B);
  view.col_correction.zeros(f, f);
  view.scale_correction = 0.0;
  MStepSums rows = m_step_sums(d, f, view, out.mu, A, B);
  if (ridge) rows.U.diag() += prior.k * arma::dot(B.diag(), prior.cols) * prior.rows;
  const arma::mat Psi = structured_maximiser(
      rows.U, (ridge ? nn + prior.k : nn) * f, model.ss);
  check_normalisation(Psi);

  const arma::mat Apsi = guarded_inverse(Psi);
  view.row_correction.zeros(d, d);
  view.col_correction = es.col_correction(Apsi);
  MStepSums cols = m_step_sums(d, f, view, out.mu, Apsi, B);
  if (ridge) cols.V.diag() += prior.k * arma::dot(Apsi.diag(), prior.rows) * prior.cols;
  const arma::mat Phi = structured_maximiser(
      cols.V, (ridge ? nn + prior.k : nn) * d, model.sc);
  check_normalisation(Phi);
  finish_factors(Psi, Phi, model, out);
  return out;
}

}  // namespace

MStepResult cm_from_stats(const CompleteStats& s, arma::uword d, arma::uword f,
                          const arma::mat& Sc, const FitModel& model,
                          int rounds) {
  const double nn = s.n;
  const RidgePrior& prior = model.prior;
  const bool ridge = prior.k > 0.0;
  const double n_eff = ridge ? nn + prior.k : nn;
  MStepResult out;
  out.mu = arma::reshape(s.centre + s.sum / nn, d, f);
  // The expected scatter around the new mean, (d f) x (d f).
  arma::mat M = s.outer - (s.sum * s.sum.t()) / nn;
  M = 0.5 * (M + M.t());
  arma::mat B = guarded_inverse(Sc), Psi, Phi, Ss_prev, Sc_prev;
  for (int round = 0; round < std::max(rounds, 1); ++round) {
    arma::mat U = contract_rows(M, B, d, f);
    if (ridge) U.diag() += prior.k * arma::dot(B.diag(), prior.cols) * prior.rows;
    Psi = structured_maximiser(U, n_eff * f, model.ss);
    check_normalisation(Psi);
    const arma::mat Apsi = guarded_inverse(Psi);
    arma::mat V = contract_cols(M, Apsi, d, f);
    if (ridge) V.diag() += prior.k * arma::dot(Apsi.diag(), prior.rows) * prior.cols;
    Phi = structured_maximiser(V, n_eff * d, model.sc);
    check_normalisation(Phi);
    const arma::mat Ss_now = Psi / Psi(0, 0), Sc_now = Phi / Phi(0, 0);
    if (round > 0 && relative_change(Ss_now, Ss_prev) + relative_change(Sc_now, Sc_prev) <= 1e-12) {
      break;
    }
    Ss_prev = Ss_now;
    Sc_prev = Sc_now;
    B = guarded_inverse(Phi);
  }
  finish_factors(Psi, Phi, model, out);
  return out;
}

namespace {

// The E-step of the ECM iteration, wherever the sample is held: in this
// process (LocalEStep) or spread over a cluster's workers (ClusterEStep).
// The iteration itself (ecm_iterate) is the same for both.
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

// The exact E-step over a sample held in this process.
class LocalEStep : public EStepEngine {
 public:
  // `view` holds es's completed sample as its `completed`.
  LocalEStep(ExactEStep& es, TavoMoments& view, arma::uword n, arma::uword d,
             arma::uword f)
      : es_(es), view_(view), n_(n), d_(d), f_(f) {}
  double run(const MStepResult& p, const arma::mat& A,
             const arma::mat& B) override {
    es_.run(p, A, B, interrupt_);
    return es_.loglik();
  }
  const CompleteStats* stats() const override {
    return es_.has_stats() ? &es_.stats() : nullptr;
  }
  MStepResult cm_from_moments(const arma::mat& A, const arma::mat& B,
                              const FitModel& model) override {
    return cm_steps(es_, n_, d_, f_, A, B, view_, model);
  }

 private:
  ExactEStep& es_;
  TavoMoments& view_;
  arma::uword n_, d_, f_;
  InterruptPoint interrupt_;
};

// The log-likelihood and the objective (the log-likelihood plus the prior's
// log-density) at one point.
struct Objective {
  double loglik = kNaN, value = kNaN;
};

// One evaluation of the ECM map at p: the E-step (which also yields the
// log-likelihood at p, returned in `at`) and the CM steps.
MStepResult ecm_map(EStepEngine& es, const MStepResult& p, arma::uword d,
                    arma::uword f, const FitModel& model, int cm_rounds,
                    Objective& at) {
  const arma::mat A = guarded_inverse(p.Ss);
  const arma::mat B = guarded_inverse(p.Sc);
  at.loglik = es.run(p, A, B);
  at.value = model.prior.k > 0.0 ? at.loglik + ridge_log_prior(p, model.prior) : at.loglik;
  if (const CompleteStats* s = es.stats()) return cm_from_stats(*s, d, f, p.Sc, model, cm_rounds);
  return es.cm_from_moments(A, B, model);
}

// ---- SQUAREM on the parameter vector -----------------------------------------

// A covariance factor's free values within its structure: unstructured, the
// upper triangle column by column; diagonal, the diagonal; cs and ar1, the
// correlation S(0, 1); identity, none. Extrapolating these keeps the
// extrapolated point in the structure's family.
void pack_factor(const arma::mat& S, Structure s, std::vector<double>& v) {
  const arma::uword p = S.n_rows;
  switch (s) {
    case Structure::unstructured:
      for (arma::uword j = 0; j < p; ++j)
        for (arma::uword i = 0; i <= j; ++i) v.push_back(S(i, j));
      break;
    case Structure::diagonal:
      for (arma::uword j = 0; j < p; ++j) v.push_back(S(j, j));
      break;
    case Structure::cs:
    case Structure::ar1:
      if (p >= 2) v.push_back(S(0, 1));
      break;
    case Structure::identity:
      break;
  }
}

arma::mat unpack_factor(const arma::vec& v, arma::uword& k, arma::uword p,
                        Structure s) {
  switch (s) {
    case Structure::unstructured: {
      arma::mat S(p, p);
      for (arma::uword j = 0; j < p; ++j)
        for (arma::uword i = 0; i <= j; ++i) S(i, j) = S(j, i) = v[k++];
      return S;
    }
    case Structure::diagonal: {
      arma::mat S(p, p, arma::fill::zeros);
      for (arma::uword j = 0; j < p; ++j) S(j, j) = v[k++];
      return S;
    }
    case Structure::cs:
    case Structure::ar1:
      return structured_matrix(s, p, p >= 2 ? v[k++] : 0.0);
    case Structure::identity:
      break;
  }
  return arma::eye(p, p);
}

// (vec(mu), the free values of Ss, then of Sc, sigma2).
arma::vec pack(const MStepResult& p, const FitModel& model) {
  std::vector<double> v(p.mu.begin(), p.mu.end());
  pack_factor(p.Ss, model.ss, v);
  pack_factor(p.Sc, model.sc, v);
  v.push_back(p.sigma2);
  return arma::vec(v);
}

MStepResult unpack(const arma::vec& v, arma::uword d, arma::uword f,
                   const FitModel& model) {
  MStepResult p;
  p.mu.set_size(d, f);
  arma::uword k = 0;
  for (arma::uword j = 0; j < d * f; ++j) p.mu[j] = v[k++];
  p.Ss = unpack_factor(v, k, d, model.ss);
  p.Sc = unpack_factor(v, k, f, model.sc);
  p.sigma2 = v[k];
  return p;
}

// A point the model is defined at: finite, sigma2 > 0, Ss and Sc positive
// definite. An extrapolation that leaves this set is refused unevaluated.
bool admissible(const MStepResult& p) {
  arma::mat L;
  return p.mu.is_finite() && is_finite(p.sigma2) && p.sigma2 > 0.0 &&
         p.Ss.is_finite() && p.Sc.is_finite() && arma::chol(L, p.Ss) &&
         arma::chol(L, p.Sc);
}

// Relative change of the log-likelihood; 0 where it is not defined (the
// parameter change then decides alone).
double loglik_change(double from, double to) {
  if (!is_finite(from) || !is_finite(to)) return 0.0;
  return std::fabs(to - from) / std::max(1.0, std::fabs(from));
}


// Hands each finished row of the trace to an R function
// report(iteration, change, loglik) as soon as its log-likelihood is known
// (the progress display and verbose output of tavo()); NULL reports nothing.
class Reporter {
 public:
  explicit Reporter(SEXP fun) : fun_(fun) {}
  // Reports the rows whose log-likelihood is set; with `all`, every row.
  void flush(const Trace& t, bool all = false) {
    if (Rf_isNull(fun_)) return;
    Rcpp::Function report(fun_);
    while (done_ < t.change.size() && (all || !std::isnan(t.loglik[done_]))) {
      report(static_cast<int>(done_ + 1), t.change[done_], t.loglik[done_]);
      ++done_;
    }
  }

 private:
  SEXP fun_;
  std::size_t done_ = 0;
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
  double loglik = kNaN;
};

// The ECM iteration with SQUAREM from `start` (projected into the model's
// structures first), on whatever E-step `es` runs; records each iteration
// in `trace` and reports it. The engine's moments are those at the
// estimate on return.
EcmOutcome ecm_iterate(EStepEngine& es, const MStepResult& start,
                       arma::uword d, arma::uword f, const FitModel& model,
                       double tol, int max_iter, double step, int cm_rounds,
                       Trace& trace, Reporter& reporter) {
  const arma::uword ud = d, uf = f;
  EcmOutcome out;
  MStepResult theta = start;
  // Start inside the structures' families: the nearest member in the
  // sense of the structured maximiser with the start as its scatter.
  if (model.ss != Structure::unstructured) {
    theta.Ss = normalised_structure(structured_maximiser(start.Ss, 1.0, model.ss), model.ss);
  }
  if (model.sc != Structure::unstructured) {
    theta.Sc = normalised_structure(structured_maximiser(start.Sc, 1.0, model.sc), model.sc);
  }
  // The largest step length allowed: grows while long steps are accepted,
  // shrinks to a quarter of a refused one, and doubles after a plain step.
  double step_max = 8.0;
  bool have_point_moments = false;  // completed/C_i are those at theta

  for (int k = 1; k <= max_iter; ++k) {
    es.at_iteration(k);
    Objective at0, at1;
    const MStepResult theta1 = ecm_map(es, theta, d, f, model, cm_rounds, at0);
    const MStepResult theta2 = ecm_map(es, theta1, d, f, model, cm_rounds, at1);
    const double ll1 = at1.value;
    out.evaluations += 2;
    if (k > 1) {
      trace.loglik.back() = at0.loglik;
      reporter.flush(trace);
    }
    // The measure is that of one plain ECM step from theta, whatever way
    // theta was reached, so the test means the same after an extrapolated
    // step as after a plain one.
    out.relerror = parameter_change(theta1, theta.mu, theta.Sc, theta.Ss, theta.sigma2);
    const double dl = loglik_change(at0.value, ll1);
    out.iter = k;
    if (out.relerror <= tol && dl <= tol) {
      // The moments in `es` are those at theta1, the estimate returned.
      theta = theta1;
      have_point_moments = true;
      out.converged = true;
      trace.add(out.relerror, dl, NA_REAL, NA_LOGICAL, out.evaluations);
      trace.loglik.back() = at1.loglik;
      out.loglik = at1.loglik;
      reporter.flush(trace);
      break;
    }
    // SQUAREM (Varadhan and Roland, 2008, their S3 step length).
    const arma::vec t0 = pack(theta, model), t1 = pack(theta1, model),
                    t2 = pack(theta2, model);
    const arma::vec r = t1 - t0, v = t2 - 2.0 * t1 + t0;
    const double nr = arma::norm(r), nv = arma::norm(v);
    double alpha = (nv > 0.0 && is_finite(nr / nv)) ? -nr / nv : -1.0;
    alpha = std::max(std::min(alpha, -1.0), -step_max);
    if (step != 0.0) alpha = step;
    int accepted = NA_LOGICAL;
    MStepResult next = theta2;
    if (alpha < -1.0) {
      const MStepResult trial =
          unpack(t0 - 2.0 * alpha * r + alpha * alpha * v, ud, uf, model);
      accepted = 0;
      if (admissible(trial)) {
        // Stabilise with one ECM step; the E-step at the trial point gives
        // its log-likelihood, and the ECM step cannot lower it, so
        // accepting only trial points at least as good as theta1 keeps
        // the iterates' log-likelihood from ever falling.
        Objective at_trial;
        bool ok = true;
        MStepResult stabilised;
        try {
          stabilised = ecm_map(es, trial, d, f, model, cm_rounds, at_trial);
        } catch (const Rcpp::exception&) {
          // A breakdown of the CM steps at a far point refuses the step;
          // the plain double step stands.
          ok = false;
        }
        out.evaluations += 1;
        // Near the maximum the two log-likelihoods agree to rounding:
        // a slack of 1e-12 relative keeps that noise from deciding (the
        // same sample in other units then takes the same path).
        const double ll_trial = at_trial.value;
        if (ok && is_finite(ll_trial) && is_finite(ll1) &&
            ll_trial >= ll1 - kRoundingSlack * std::fabs(ll1) &&
            admissible(stabilised)) {
          next = stabilised;
          accepted = 1;
          if (alpha <= -step_max) step_max *= 4.0;
        }
      }
      if (!accepted) step_max = std::max(1.0, -alpha / 4.0);
    } else {
      // No extrapolation this time (the step length was 1 or capped at
      // 1): let the cap recover after refusals.
      step_max *= 2.0;
    }
    theta = next;
    trace.add(out.relerror, dl, alpha, accepted, out.evaluations);
    if (k == max_iter) break;
  }
  if (!have_point_moments) {
    // Moments and log-likelihood at the estimate returned (for max_iter =
    // 0, at the starting values).
    const arma::mat A = guarded_inverse(theta.Ss);
    const arma::mat B = guarded_inverse(theta.Sc);
    es.at_iteration(0);
    out.loglik = es.run(theta, A, B);
    out.evaluations += 1;
    if (!trace.loglik.empty()) trace.loglik.back() = out.loglik;
  }
  reporter.flush(trace, true);
  out.theta = theta;
  return out;
}

// The families and prior from the R arguments (codes for Ss and Sc; ridge
// k with its d row and f column values); stops on invalid ones.
FitModel fit_model(const Rcpp::IntegerVector& structure, double ridge,
                   const arma::vec& prior_rows, const arma::vec& prior_cols,
                   arma::uword d, arma::uword f) {
  if (structure.size() != 2) Rcpp::stop("structure must hold two codes (Ss, Sc)");
  FitModel model;
  model.ss = structure_from_code(structure[0]);
  model.sc = structure_from_code(structure[1]);
  if (!is_finite(ridge) || ridge < 0.0) Rcpp::stop("ridge must be finite and >= 0");
  if (ridge > 0.0) {
    if (prior_rows.n_elem != d || prior_cols.n_elem != f ||
        !prior_rows.is_finite() || !prior_cols.is_finite() ||
        arma::any(prior_rows <= 0.0) || arma::any(prior_cols <= 0.0)) {
      Rcpp::stop("prior_rows and prior_cols must hold d and f positive numbers");
    }
    model.prior.k = ridge;
    model.prior.rows = prior_rows;
    model.prior.cols = prior_cols;
  }
  return model;
}

// Stops unless the starting values fit d x f observations.
void check_start(arma::uword d, arma::uword f, const arma::mat& mu,
                 const arma::mat& Sc, const arma::mat& Ss, double sigma2) {
  if (mu.n_rows != d || mu.n_cols != f) Rcpp::stop("mu must be a d x f matrix");
  if (Sc.n_rows != f || Sc.n_cols != f) Rcpp::stop("Sc must be an f x f matrix");
  if (Ss.n_rows != d || Ss.n_cols != d) Rcpp::stop("Ss must be a d x d matrix");
  if (!is_finite(sigma2) || !(sigma2 > 0) || !is_finite(1.0 / sigma2)) {
    Rcpp::stop("sigma2 must be finite and positive");
  }
}

const char* const kEcmCriterion =
    "relative change of the parameters (summed over mu, Sc, Ss and sigma2) and of the "
    "log-likelihood over one ECM step from the estimate, both <= tol";

}  // namespace

// x: n x (d f), non-finite = missing; mu d x f, Sc f x f, Ss d x d, sigma2 > 0
// the starting values; algorithm "em" or "ecm"; block_limit: the largest
// missing block the exact E-step factorises; step: 0, or a fixed SQUAREM step
// length (< -1) used instead of the adaptive one (a knob for tests);
// sum_limit: the largest d f for which the E-step sums the C_i into one
// (d f) x (d f) matrix (1024: 8 MiB). Returns
// tavo_cpp's list plus trace (a list of columns), criterion, evaluations
// (E-steps run), fallback_rows (Gauss-Seidel rows in the last E-step) and
// loglik (the log-likelihood at the estimates; for "em", NA without an
// iteration).
// [[Rcpp::export]]
Rcpp::List tavo_fit_cpp(const arma::mat& x, int d, int f, arma::mat mu,
                        arma::mat Sc, arma::mat Ss, double sigma2, int sweeps,
                        double tol, int max_iter, std::string algorithm,
                        int block_limit, double step, int sum_limit,
                        SEXP report, Rcpp::IntegerVector structure,
                        double ridge, arma::vec prior_rows,
                        arma::vec prior_cols, int cm_rounds) {
  if (!Rf_isNull(report) && !Rf_isFunction(report)) {
    Rcpp::stop("report must be NULL or a function");
  }
  Reporter reporter(report);
  const std::int64_t df = static_cast<std::int64_t>(d) * f;
  if (static_cast<std::int64_t>(x.n_cols) != df) {
    Rcpp::stop("x has an incompatible number of columns");
  }
  if (d < 1) Rcpp::stop("d must be a positive number of rows");
  if (f < 1) Rcpp::stop("f must be a positive number of columns");
  const arma::uword ud = d, uf = f, n = x.n_rows;
  check_start(ud, uf, mu, Sc, Ss, sigma2);
  if (static_cast<std::uint64_t>(x.n_rows) * x.n_cols > 0xFFFFFFFFull) {
    Rcpp::stop("x has more than 2^32 - 1 entries; split the sample into blocks");
  }
  if (algorithm != "em" && algorithm != "ecm") {
    Rcpp::stop("algorithm must be \"ecm\" or \"em\"");
  }
  if (block_limit < 1) Rcpp::stop("block_limit must be positive");
  if (step != 0 && !(step <= -1.0)) Rcpp::stop("step must be 0 or <= -1");
  const FitModel model = fit_model(structure, ridge, prior_rows, prior_cols, ud, uf);
  const bool plain = model.ss == Structure::unstructured &&
                     model.sc == Structure::unstructured && ridge == 0.0;
  if (algorithm == "em" && !plain) {
    Rcpp::stop("the \"em\" algorithm fits neither structures nor a ridge prior");
  }

  // The completed sample is the memory of the R matrix returned, filled with
  // the initial completion: x where finite, mu elsewhere.
  Rcpp::NumericMatrix completed_out(
      Rcpp::no_init(static_cast<int>(n), static_cast<int>(x.n_cols)));
  advise_huge_pages(completed_out.begin(), sizeof(double) * x.n_elem);
  {
    const arma::vec v = arma::vectorise(mu);
    for (arma::uword j = 0; j < x.n_cols; ++j) {
      const double* xj = x.colptr(j);
      double* cj = completed_out.begin() + static_cast<std::size_t>(j) * n;
      for (arma::uword i = 0; i < n; ++i) cj[i] = is_finite(xj[i]) ? xj[i] : v[j];
    }
  }
  Trace trace;
  double relerror = std::numeric_limits<double>::infinity();
  bool converged = false;
  int iter = 0;
  std::string criterion;
  double evaluations = 0;
  arma::uword fallback_rows = 0;
  double loglik = kNaN;

  if (algorithm == "em") {
    // tavo_cpp's loop, call for call, so the estimates agree bit for bit;
    // the record adds the log-likelihood after each iteration.
    criterion = "summed relative change of mu, Sc, Ss and sigma2 over one iteration <= tol";
    const MissingPattern pattern = missing_pattern(x);
    std::unique_ptr<double[]> cov_store;
    TavoMoments work = {
        arma::mat(completed_out.begin(), n, x.n_cols, false, true),
        std::vector<arma::mat>(), arma::mat(), arma::mat(), 0.0};
    if (max_iter >= 1) cov_store = covariance_store(pattern, work.conditional_cov);
    const arma::vec weights(n, arma::fill::ones);
    int k = 1;
    for (; k <= max_iter; ++k) {
      const arma::mat B = guarded_inverse(Sc);
      const arma::mat A = guarded_inverse(Ss);
      update_moments(work, ud, uf, mu, A, B, 1.0 / sigma2, pattern, weights,
                     sweeps, 1.0, true);
      const MStepResult next = m_step(n, ud, uf, work, mu, A, B);
      relerror = parameter_change(next, mu, Sc, Ss, sigma2);
      mu = next.mu;
      Sc = next.Sc;
      Ss = next.Ss;
      sigma2 = next.sigma2;
      trace.add(relerror, NA_REAL, NA_REAL, NA_LOGICAL, k);
      trace.loglik.back() = sample_loglik(x, ud, uf, next);
      reporter.flush(trace);
      if (tol >= relerror) {
        converged = true;
        break;
      }
      if (k == max_iter) break;
      Rcpp::checkUserInterrupt();
    }
    iter = std::min(k, max_iter);
    evaluations = iter;
    if (!trace.loglik.empty()) loglik = trace.loglik.back();
  } else {
    criterion = kEcmCriterion;
    ExactEStep es(x, ud, uf, completed_out.begin(), sweeps,
                  static_cast<arma::uword>(block_limit),
                  static_cast<arma::uword>(std::max(sum_limit, 0)));
    TavoMoments view = {
        arma::mat(completed_out.begin(), n, x.n_cols, false, true),
        std::vector<arma::mat>(), arma::mat(), arma::mat(), 0.0};
    LocalEStep engine(es, view, n, ud, uf);
    const EcmOutcome res = ecm_iterate(engine, MStepResult{mu, Ss, Sc, sigma2}, ud, uf,
                                       model, tol, max_iter, step, cm_rounds, trace,
                                       reporter);
    relerror = res.relerror;
    converged = res.converged;
    iter = res.iter;
    evaluations = res.evaluations;
    loglik = res.loglik;
    fallback_rows = es.fallback_rows();
    mu = res.theta.mu;
    Ss = res.theta.Ss;
    Sc = res.theta.Sc;
    sigma2 = res.theta.sigma2;
  }

  Rcpp::List em = Rcpp::List::create(
      Rcpp::Named("B") = d, Rcpp::Named("T") = f, Rcpp::Named("mu") = mu,
      Rcpp::Named("Sc") = Sc, Rcpp::Named("Ss") = Ss,
      Rcpp::Named("sigma2") = sigma2);
  return Rcpp::List::create(
      Rcpp::Named("em") = em, Rcpp::Named("completed") = completed_out,
      Rcpp::Named("relerror") = relerror, Rcpp::Named("iter") = iter,
      Rcpp::Named("converged") = converged, Rcpp::Named("sweeps") = sweeps,
      Rcpp::Named("trace") = algorithm == "em" ? trace.em_list() : trace.ecm_list(),
      Rcpp::Named("criterion") = criterion,
      Rcpp::Named("evaluations") = evaluations,
      Rcpp::Named("fallback_rows") = static_cast<double>(fallback_rows),
      Rcpp::Named("loglik") = loglik);
}

namespace {

// The E-step of a sample spread over a cluster's workers: an R function
// estep(iteration, mu, Ss, Sc, sigma2) runs the exact E-step of every block
// around the common centre and returns list(loglik, n, sum, outer) summed
// over the blocks (and fallback, their Gauss-Seidel rows). The statistics of
// disjoint blocks around one centre add up to those of the whole sample, so
// the CM steps are those of the single-process fit.
class ClusterEStep : public EStepEngine {
 public:
  ClusterEStep(SEXP fun, const arma::vec& centre) : fun_(fun) {
    stats_.centre = centre;
  }
  double run(const MStepResult& p, const arma::mat&, const arma::mat&) override {
    Rcpp::Function estep(fun_);
    const Rcpp::List r = estep(iteration_, p.mu, p.Ss, p.Sc, p.sigma2);
    const arma::uword df = stats_.centre.n_elem;
    const arma::vec sum = Rcpp::as<arma::vec>(r["sum"]);
    const arma::mat outer = Rcpp::as<arma::mat>(r["outer"]);
    if (sum.n_elem != df || outer.n_rows != df || outer.n_cols != df) {
      Rcpp::stop("the E-step of the blocks returned statistics of the wrong size");
    }
    stats_.n = Rcpp::as<double>(r["n"]);
    stats_.sum = sum;
    stats_.outer = outer;
    fallback_ = Rcpp::as<double>(r["fallback"]);
    return Rcpp::as<double>(r["loglik"]);
  }
  const CompleteStats* stats() const override { return &stats_; }
  MStepResult cm_from_moments(const arma::mat&, const arma::mat&,
                              const FitModel&) override {
    Rcpp::stop("a cluster E-step always leaves the sufficient statistics");
  }
  void at_iteration(int k) override { iteration_ = k; }
  double fallback_rows() const { return fallback_; }

 private:
  SEXP fun_;
  CompleteStats stats_;
  int iteration_ = 0;
  double fallback_ = 0.0;
};

}  // namespace

// The "ecm" fit of a sample held in blocks on a cluster's workers: estep is
// the R function that runs their E-step (see ClusterEStep), centre the
// common centre of the statistics (d f values, the observed means); the
// other arguments as for tavo_fit_cpp. Returns tavo_fit_cpp's list without
// the completed sample (it stays with the blocks).
// [[Rcpp::export]]
Rcpp::List tavo_fit_cluster_cpp(SEXP estep, int d, int f, arma::vec centre,
                                arma::mat mu, arma::mat Sc, arma::mat Ss,
                                double sigma2, double tol, int max_iter,
                                double step, SEXP report,
                                Rcpp::IntegerVector structure, double ridge,
                                arma::vec prior_rows, arma::vec prior_cols,
                                int cm_rounds) {
  if (!Rf_isFunction(estep)) Rcpp::stop("estep must be a function");
  if (!Rf_isNull(report) && !Rf_isFunction(report)) {
    Rcpp::stop("report must be NULL or a function");
  }
  if (d < 1) Rcpp::stop("d must be a positive number of rows");
  if (f < 1) Rcpp::stop("f must be a positive number of columns");
  const arma::uword ud = d, uf = f;
  check_start(ud, uf, mu, Sc, Ss, sigma2);
  if (centre.n_elem != ud * uf || !centre.is_finite()) {
    Rcpp::stop("centre must hold d * f finite values");
  }
  if (step != 0 && !(step <= -1.0)) Rcpp::stop("step must be 0 or <= -1");
  const FitModel model = fit_model(structure, ridge, prior_rows, prior_cols, ud, uf);
  Reporter reporter(report);
  Trace trace;
  ClusterEStep engine(estep, centre);
  const EcmOutcome res = ecm_iterate(engine, MStepResult{mu, Ss, Sc, sigma2}, ud, uf,
                                     model, tol, max_iter, step, cm_rounds, trace,
                                     reporter);
  Rcpp::List em = Rcpp::List::create(
      Rcpp::Named("B") = d, Rcpp::Named("T") = f, Rcpp::Named("mu") = res.theta.mu,
      Rcpp::Named("Sc") = res.theta.Sc, Rcpp::Named("Ss") = res.theta.Ss,
      Rcpp::Named("sigma2") = res.theta.sigma2);
  return Rcpp::List::create(
      Rcpp::Named("em") = em, Rcpp::Named("relerror") = res.relerror,
      Rcpp::Named("iter") = res.iter, Rcpp::Named("converged") = res.converged,
      Rcpp::Named("trace") = trace.ecm_list(),
      Rcpp::Named("criterion") = std::string(kEcmCriterion),
      Rcpp::Named("evaluations") = res.evaluations,
      Rcpp::Named("fallback_rows") = engine.fallback_rows(),
      Rcpp::Named("loglik") = res.loglik);
}
