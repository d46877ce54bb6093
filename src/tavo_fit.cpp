// The fitting algorithms behind tavo(): "em", the EM of tavo_cpp step for
// step with a record of its iterations, and "ecm", the exact-E-step ECM
// iteration accelerated by SQUAREM under a log-likelihood safeguard.
#include "tavo_fit.h"
#include "checks.h"
#include "em_state.h"
#include "refit_plan.h"
#include "small_gemm.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tavo {

namespace {

// Relative difference of two log-likelihoods below which they count as equal.
const double kRoundingSlack = 1e-12;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the ECM map ------------------------------------------------------------

// The inverse of a symmetric positive-definite S of order p <= 16 through its
// Cholesky factor L in plain loops, S^-1 = L^-T L^-1: the flip-flop inverts
// a covariance factor twice a round, and at these orders the library's
// checks and calls cost more than the arithmetic. guarded_inverse() where
// the factor does not exist (S not numerically positive definite).
arma::mat factor_inverse(const arma::mat& S) {
  const arma::uword p = S.n_rows;
  if (p > 16 || S.n_cols != p) return guarded_inverse(S);
  double L[16 * 16], W[16 * 16];  // column-major, leading dimension p
  for (arma::uword j = 0; j < p; ++j) {
    double djj = S.at(j, j);
    for (arma::uword k = 0; k < j; ++k) djj -= L[j + p * k] * L[j + p * k];
    if (!(djj > 0.0) || !is_finite(djj)) return guarded_inverse(S);
    const double ljj = std::sqrt(djj);
    L[j + p * j] = ljj;
    for (arma::uword i = j + 1; i < p; ++i) {
      double v = S.at(i, j);
      for (arma::uword k = 0; k < j; ++k) v -= L[i + p * k] * L[j + p * k];
      L[i + p * j] = v / ljj;
    }
  }
  // W = L^-1, lower triangular, column by column.
  for (arma::uword j = 0; j < p; ++j) {
    W[j + p * j] = 1.0 / L[j + p * j];
    for (arma::uword i = j + 1; i < p; ++i) {
      double v = 0.0;
      for (arma::uword k = j; k < i; ++k) v -= L[i + p * k] * W[k + p * j];
      W[i + p * j] = v / L[i + p * i];
    }
  }
  arma::mat out(p, p);
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword i = 0; i <= j; ++i) {
      double v = 0.0;
      for (arma::uword k = j; k < p; ++k) v += W[k + p * i] * W[k + p * j];
      out.at(i, j) = v;
      out.at(j, i) = v;
    }
  }
  if (!out.is_finite()) return guarded_inverse(S);
  return out;
}

// Psi (d x d) and Phi (f x f) with Sigma = Phi kron Psi -> the normalised
// estimates: sigma2 = Psi(0, 0) Phi(0, 0), Ss and Sc at [1, 1] = 1.
void finish_factors(const arma::mat& Psi, const arma::mat& Phi,
                    const FitModel& model, MStepResult& out) {
  out.sigma2 = Psi(0, 0) * Phi(0, 0);
  check_scale(out.sigma2);
  out.Ss = normalised_structure(Psi, model.ss);
  out.Sc = normalised_structure(Phi, model.sc);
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
  check_normaliser(Psi(0, 0));

  const arma::mat Apsi = guarded_inverse(Psi);
  view.row_correction.zeros(d, d);
  view.col_correction = es.col_correction(Apsi);
  MStepSums cols = m_step_sums(d, f, view, out.mu, Apsi, B);
  if (ridge) cols.V.diag() += prior.k * arma::dot(Apsi.diag(), prior.rows) * prior.cols;
  const arma::mat Phi = structured_maximiser(
      cols.V, (ridge ? nn + prior.k : nn) * d, model.sc);
  check_normaliser(Phi(0, 0));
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
  arma::mat M;
  if (s.xtx.is_empty()) {
    out.mu = arma::reshape(s.centre + s.sum / nn, d, f);
    // The expected scatter around the new mean, (d f) x (d f).
    M = s.outer - (s.sum * s.sum.t()) / nn;
  } else {
    // Covariates in the mean: least squares of the completed rows on the
    // design, whatever the covariances. Every entry has the same regressors
    // x_i, so the expected scatter around coefficients C0 + D is
    // S(D) = S(D*) + (D - D*)' xtx (D - D*) with D* = xtx^-1 xy, and
    // tr(K S(D)) is smallest at D* for every positive-definite K = (Sc kron
    // Ss)^-1: generalised least squares equals ordinary least squares, and
    // the mean's CM step needs neither covariance.
    const arma::mat D = least_squares_rows(s.xtx, s.xy);
    out.mu = coefficient_matrix(s.c0 + D, d, f);
    M = s.outer - s.xy.t() * D;
  }
  M = 0.5 * (M + M.t());
  arma::mat B = factor_inverse(Sc), Psi, Phi, Ss_prev, Sc_prev;
  for (int round = 0; round < std::max(rounds, 1); ++round) {
    arma::mat U = contract_rows(M, B, d, f);
    if (ridge) U.diag() += prior.k * arma::dot(B.diag(), prior.cols) * prior.rows;
    Psi = structured_maximiser(U, n_eff * f, model.ss);
    check_normaliser(Psi(0, 0));
    const arma::mat Apsi = factor_inverse(Psi);
    arma::mat V = contract_cols(M, Apsi, d, f);
    if (ridge) V.diag() += prior.k * arma::dot(Apsi.diag(), prior.rows) * prior.cols;
    Phi = structured_maximiser(V, n_eff * d, model.sc);
    check_normaliser(Phi(0, 0));
    const arma::mat Ss_now = Psi / Psi(0, 0), Sc_now = Phi / Phi(0, 0);
    if (round > 0 && relative_change(Ss_now, Ss_prev) + relative_change(Sc_now, Sc_prev) <= 1e-12) {
      break;
    }
    Ss_prev = Ss_now;
    Sc_prev = Sc_now;
    B = factor_inverse(Phi);
  }
  finish_factors(Psi, Phi, model, out);
  return out;
}

void Trace::add(double ch, double dl, double st, int acc, double ev) {
  change.push_back(ch);
  loglik.push_back(kNaN);
  loglik_change.push_back(dl);
  step.push_back(st);
  accepted.push_back(acc);
  evaluations.push_back(ev);
}

void Reporter::flush(const Trace& t, bool all) {
  if (!fun_) return;
  while (done_ < t.change.size() && (all || !std::isnan(t.loglik[done_]))) {
    fun_(static_cast<int>(done_ + 1), t.change[done_], t.loglik[done_]);
    ++done_;
  }
}

double EStepEngine::run(const MStepResult&, const arma::mat&, const arma::mat&) {
  fail("this E-step runs the \"em\" iteration, not \"ecm\"");
}

const CompleteStats* EStepEngine::stats() const {
  fail("this E-step runs the \"em\" iteration, not \"ecm\"");
}

MStepResult EStepEngine::cm_from_moments(const arma::mat&, const arma::mat&,
                                         const FitModel&) {
  fail("this E-step runs the \"em\" iteration, not \"ecm\"");
}

MStepSums EStepEngine::em_step(const MStepResult&, const arma::mat&,
                               const arma::mat&, double*) {
  fail("this E-step runs the \"ecm\" iteration, not \"em\"");
}

double EStepEngine::loglik(const MStepResult&) {
  fail("this E-step runs the \"ecm\" iteration, not \"em\"");
}

namespace {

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
  InterruptBudget interrupt_;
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

// (vec(mu), the free values of Ss, then of Sc, sigma2).
arma::vec pack(const MStepResult& p, const FitModel& model) {
  std::vector<double> v(p.mu.begin(), p.mu.end());
  pack_factor(p.Ss, model.ss, v);
  pack_factor(p.Sc, model.sc, v);
  v.push_back(p.sigma2);
  return arma::vec(v);
}

// mu_cols: f, or f k with covariates in the mean.
MStepResult unpack(const arma::vec& v, arma::uword d, arma::uword f, arma::uword mu_cols,
                   const FitModel& model) {
  MStepResult p;
  p.mu.set_size(d, mu_cols);
  arma::uword k = 0;
  for (arma::uword j = 0; j < d * mu_cols; ++j) p.mu[j] = v[k++];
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

}  // namespace

MStepResult pairwise_start_point(const arma::mat& P, const arma::mat& N,
                                 const MStepResult& start, double n, arma::uword d,
                                 arma::uword f, const FitModel& model, int cm_rounds) {
  const arma::uword df = d * f;
  if (P.n_rows != df || P.n_cols != df || N.n_rows != df || N.n_cols != df ||
      !(N.min() > 0.0) || !P.is_finite() || !(n > 0.0)) {
    return start;
  }
  CompleteStats s;
  s.n = n;
  s.centre = arma::vectorise(start.mu);
  s.sum.zeros(df);
  s.outer = n * (P / N);
  MStepResult p;
  const bool ok = attempt([&] { p = cm_from_stats(s, d, f, start.Sc, model, cm_rounds); });
  if (!ok || !admissible(p)) return start;
  return p;
}

EcmOutcome ecm_iterate(EStepEngine& es, const MStepResult& start,
                       arma::uword d, arma::uword f, const FitModel& model,
                       double tol, int max_iter, double step, int cm_rounds,
                       Trace& trace, Reporter& reporter, bool estimates_only) {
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
    out.evaluations += 1;
    if (k > 1) {
      trace.loglik.back() = at0.loglik;
      reporter.flush(trace);
    }
    // The measure is that of one plain ECM step from theta, whatever way
    // theta was reached, so the test means the same after an extrapolated
    // step as after a plain one.
    out.relerror = parameter_change(theta1, theta.mu, theta.Sc, theta.Ss, theta.sigma2);
    out.iter = k;
    if (estimates_only && out.relerror <= tol) {
      // The estimates alone are wanted: the change of the parameters
      // decides, without the E-step at theta1 that the log-likelihood's
      // change (and the moments there) would take.
      theta = theta1;
      out.converged = true;
      trace.add(out.relerror, na_real(), na_real(), Trace::kUntried, out.evaluations);
      reporter.flush(trace, true);
      out.theta = theta;
      return out;
    }
    const MStepResult theta2 = ecm_map(es, theta1, d, f, model, cm_rounds, at1);
    const double ll1 = at1.value;
    out.evaluations += 1;
    const double dl = loglik_change(at0.value, ll1);
    if (out.relerror <= tol && dl <= tol) {
      // The moments in `es` are those at theta1, the estimate returned.
      theta = theta1;
      have_point_moments = true;
      out.converged = true;
      trace.add(out.relerror, dl, na_real(), Trace::kUntried, out.evaluations);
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
    int accepted = Trace::kUntried;
    MStepResult next = theta2;
    if (alpha < -1.0) {
      const MStepResult trial =
          unpack(t0 - 2.0 * alpha * r + alpha * alpha * v, ud, uf, theta.mu.n_cols, model);
      accepted = 0;
      if (admissible(trial)) {
        // Stabilise with one ECM step; the E-step at the trial point gives
        // its log-likelihood, and the ECM step cannot lower it, so
        // accepting only trial points at least as good as theta1 keeps
        // the iterates' log-likelihood from ever falling.
        Objective at_trial;
        MStepResult stabilised;
        // A breakdown of the CM steps at a far point refuses the step; the
        // plain double step stands.
        const bool ok = attempt([&] {
          stabilised = ecm_map(es, trial, d, f, model, cm_rounds, at_trial);
        });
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
  if (!have_point_moments && !estimates_only) {
    // Moments and log-likelihood at the estimate returned (for max_iter =
    // 0, at the starting values).
    arma::mat B, A;
    iteration_precisions(theta.Sc, theta.Ss, B, A);
    es.at_iteration(0);
    out.loglik = es.run(theta, A, B);
    out.evaluations += 1;
    if (!trace.loglik.empty()) trace.loglik.back() = out.loglik;
  }
  reporter.flush(trace, true);
  out.theta = theta;
  return out;
}

FitModel fit_model(const std::vector<int>& structure, double ridge,
                   const arma::vec& prior_rows, const arma::vec& prior_cols,
                   arma::uword d, arma::uword f) {
  if (structure.size() != 2) fail("structure must hold two codes (Ss, Sc)");
  FitModel model;
  model.ss = structure_from_code(structure[0]);
  model.sc = structure_from_code(structure[1]);
  if (!is_finite(ridge) || ridge < 0.0) fail("ridge must be finite and >= 0");
  if (ridge > 0.0) {
    if (prior_rows.n_elem != d || prior_cols.n_elem != f ||
        !prior_rows.is_finite() || !prior_cols.is_finite() ||
        arma::any(prior_rows <= 0.0) || arma::any(prior_cols <= 0.0)) {
      fail("prior_rows and prior_cols must hold d and f positive numbers");
    }
    model.prior.k = ridge;
    model.prior.rows = prior_rows;
    model.prior.cols = prior_cols;
  }
  return model;
}

const char* const kEcmCriterion =
    "relative change of the parameters (summed over mu, Sc, Ss and sigma2) and of the "
    "log-likelihood over one ECM step from the estimate, both <= tol";

FitResult fit_engine(EStepEngine& es, const MStepResult& start, arma::uword d,
                     arma::uword f, bool ecm, const FitModel& model, double tol,
                     int max_iter, double step, int cm_rounds, bool logliks,
                     Reporter& reporter, bool estimates_only) {
  FitResult out;
  if (ecm) {
    const EcmOutcome res = ecm_iterate(es, start, d, f, model, tol, max_iter, step,
                                       cm_rounds, out.trace, reporter, estimates_only);
    out.theta = res.theta;
    out.relerror = res.relerror;
    out.converged = res.converged;
    out.iter = res.iter;
    out.evaluations = res.evaluations;
    out.loglik = res.loglik;
    out.criterion = kEcmCriterion;
    return out;
  }
  const EmOutcome res = em_iterate(es, start, d, f, tol, max_iter, logliks, out.trace,
                                   reporter);
  out.theta = res.theta;
  out.relerror = res.relerror;
  out.converged = res.converged;
  out.iter = res.iter;
  out.evaluations = res.iter;
  if (logliks && !out.trace.loglik.empty()) out.loglik = out.trace.loglik.back();
  out.criterion = kEmCriterion;
  return out;
}

FitResult fit(const arma::mat& x, arma::uword d, arma::uword f,
              const MStepResult& start, int sweeps, double tol, int max_iter,
              bool ecm, arma::uword block_limit, double step,
              arma::uword sum_limit, const FitModel& model, int cm_rounds,
              Reporter& reporter, double* completed, const arma::vec* centre,
              const arma::vec* weights, const arma::mat* design, bool pairwise_start) {
  if (!ecm && weights) fail("observation weights need the \"ecm\" algorithm");
  // tavo_cpp's EM itself, so the estimates agree bit for bit; the record
  // adds the log-likelihood after each iteration.
  if (!ecm) {
    return em_fit(x, d, f, start, sweeps, tol, max_iter, completed, true, reporter, design);
  }
  // The sample's EM state gives the initial completion (x where finite, mu
  // elsewhere, or each row's M_i with a design) in `completed`, the missing
  // pattern the exact E-step shares, and the record whose `completed` views
  // the sample for the CM steps.
  EmState state(x, d, f, completed);
  state.start(start.mu);
  // The statistics' centres with a design: the start's means.
  std::unique_ptr<MeanDesign> mean_design;
  if (design) {
    mean_design.reset(new MeanDesign{*design, coefficient_rows(start.mu, d, f)});
    fill_missing_means(state.moments.completed, state.pattern, *design, mean_design->c0);
  }
  ExactEStep es(x, d, f, state.moments.completed.memptr(), sweeps, block_limit, sum_limit,
                centre, &state.pattern, weights, mean_design.get());
  // The rows of repeated patterns are completed once, at the estimate.
  es.defer_completions();
  LocalEStep engine(es, state.moments, x.n_rows, d, f);
  MStepResult first = start;
  arma::mat P, N;
  if (pairwise_start && max_iter > 0 && es.pairwise_sums(P, N)) {
    first = pairwise_start_point(P, N, start, static_cast<double>(x.n_rows), d, f, model,
                                 cm_rounds);
  }
  // Without memory of the caller's nobody reads the completion: a
  // bootstrap refit wants the estimates alone.
  FitResult out = fit_engine(engine, first, d, f, true, model, tol, max_iter, step,
                             cm_rounds, false, reporter, completed == nullptr);
  if (completed) es.complete_rows();
  out.fallback_rows = es.fallback_rows();
  return out;
}

FitResult refit(RefitPlan& plan, const MStepResult& start, int sweeps, double tol,
                int max_iter, arma::uword block_limit, double step,
                arma::uword sum_limit, const FitModel& model, int cm_rounds,
                Reporter& reporter, const arma::vec* weights) {
  const arma::uword d = plan.d, f = plan.f;
  plan.restart(start.mu);
  ExactEStep es(plan.x, d, f, plan.state.moments.completed.memptr(), sweeps, block_limit,
                sum_limit, &plan.sorted.centre, &plan.state.pattern, weights, nullptr, &plan.sorted,
                &plan.cov);
  es.defer_completions();
  LocalEStep engine(es, plan.state.moments, plan.x.n_rows, d, f);
  FitResult out = fit_engine(engine, start, d, f, true, model, tol, max_iter, step,
                             cm_rounds, false, reporter, true);
  out.fallback_rows = es.fallback_rows();
  return out;
}

namespace {

// The E-step of a complete sample: nothing to complete, so the statistics
// are the sample's own, computed once (complete_stats), and every E-step
// only evaluates the log-likelihood from them, in O((d f)^2).
class StatsEStep : public EStepEngine {
 public:
  StatsEStep(const CompleteStats& s, arma::uword d, arma::uword f)
      : s_(s), d_(d), f_(f) {}
  double run(const MStepResult& p, const arma::mat& A,
             const arma::mat& B) override {
    return stats_loglik(s_, d_, f_, p, A, B);
  }
  const CompleteStats* stats() const override { return &s_; }

 private:
  const CompleteStats& s_;
  arma::uword d_, f_;
};

}  // namespace

bool complete_stats(const double* y, arma::uword n, arma::uword d, arma::uword f,
                    bool by_observation, CompleteStats& s, arma::vec& total,
                    arma::vec& squares) {
  const arma::uword df = d * f;
  squares.zeros(df);
  arma::vec shift(df, arma::fill::zeros), run_mean(df, arma::fill::zeros), bsum(df),
      delta(df);
  // Made once the first block is known to be complete, so that a sample
  // with a missing entry there costs no (d f) x (d f) memory.
  arma::mat outer, prod;
  // Blocks of observations as columns of buf (df x nb, small enough for the
  // cache), each shifted on the way in by a point near its mean: the mean of
  // the first block, then the running mean. A block's scatter around its own
  // mean is the upper triangle of one syrk less bsum bsum' / b, which loses
  // no digits to a mean large against the spread, and the blocks' scatters
  // are merged around the running mean (Chan, Golub and LeVeque's update).
  // A missing entry ends the pass: an early one costs nothing.
  const arma::uword nb = std::max<arma::uword>(1, std::min<arma::uword>(512, 65536 / df));
  arma::mat buf(df, nb);
  const std::ptrdiff_t sdf = static_cast<std::ptrdiff_t>(df);
  InterruptBudget budget;
  double seen = 0.0;
  for (arma::uword i0 = 0; i0 < n; i0 += nb) {
    const arma::uword b = std::min<arma::uword>(nb, n - i0);
    const double bb = static_cast<double>(b);
    budget.spend(0.5 * bb * df * df);
    double* B = buf.memptr();
    double* bs = bsum.memptr();
    const double* k = shift.memptr();
    bsum.zeros();
    bool finite = true;
    if (by_observation) {
      for (arma::uword jj = 0; jj < b; ++jj) {
        const double* yi = y + df * (i0 + jj);
        double* o = B + df * jj;
        for (arma::uword pos = 0; pos < df; ++pos) {
          finite &= is_finite(yi[pos]);
          o[pos] = yi[pos] - k[pos];
          bs[pos] += o[pos];
        }
      }
    } else {
      for (arma::uword pos = 0; pos < df; ++pos) {
        const double* col = y + n * pos + i0;
        double t = 0.0;
        for (arma::uword jj = 0; jj < b; ++jj) {
          finite &= is_finite(col[jj]);
          B[pos + df * jj] = col[jj] - k[pos];
          t += B[pos + df * jj];
        }
        bs[pos] = t;
      }
    }
    if (!finite) return false;
    if (i0 == 0) {
      outer.zeros(df, df);
      prod.set_size(df, df);
      // The first block again, shifted by its own mean.
      shift = bsum / bb;
      buf.cols(0, b - 1).each_col() -= shift;
      bsum = arma::sum(buf.cols(0, b - 1), 1);
    }
    syrk_upper(sdf, static_cast<std::ptrdiff_t>(b), B, sdf, prod.memptr(), sdf);
    const arma::vec block_mean = shift + bsum / bb;
    const double after = seen + bb, w = seen * bb / after;
    delta = block_mean - run_mean;
    for (arma::uword j = 0; j < df; ++j) {
      for (arma::uword i = 0; i <= j; ++i) {
        outer.at(i, j) += (prod.at(i, j) - bsum[i] * bsum[j] / bb) + w * delta[i] * delta[j];
      }
      // sum of y^2 = sum of (o + k)^2 over the block, k the shift.
      squares[j] += prod.at(j, j) + 2.0 * shift[j] * bsum[j] + bb * shift[j] * shift[j];
    }
    run_mean += delta * (bb / after);
    seen = after;
    shift = run_mean;
  }
  // Around the means total / n, which the running mean equals to rounding.
  const double nn = static_cast<double>(n);
  total = nn * run_mean;
  s.n = nn;
  s.centre = total / nn;
  delta = run_mean - s.centre;
  s.sum = nn * delta;
  for (arma::uword j = 0; j < df; ++j) {
    for (arma::uword i = 0; i <= j; ++i) outer.at(i, j) += nn * delta[i] * delta[j];
  }
  for (arma::uword j = 0; j < df; ++j) {
    for (arma::uword i = j + 1; i < df; ++i) outer.at(i, j) = outer.at(j, i);
  }
  s.outer = std::move(outer);
  return true;
}

double stats_loglik(const CompleteStats& s, arma::uword d, arma::uword f,
                    const MStepResult& p, const arma::mat& A, const arma::mat& B) {
  arma::mat Ls, Lc;
  if (!(has_density(p.Ss, p.Sc) && arma::chol(Ls, p.Ss) && arma::chol(Lc, p.Sc))) return kNaN;
  if (!(s.n > 0.0)) return 0.0;
  const double logdet = 2.0 * (f * arma::accu(arma::log(Ls.diag())) +
                               d * arma::accu(arma::log(Lc.diag())));
  // sum_i (y_i - mu)'(B kron A)(y_i - mu) = <B kron A, M> with M the scatter
  // around mu, M = O - S delta' - delta S' + n delta delta' for delta = mu - c0.
  const arma::vec delta = s.xtx.is_empty() ? arma::vec(arma::vectorise(p.mu) - s.centre)
                                            : arma::vec();
  const arma::mat M = s.xtx.is_empty() ? arma::mat(s.outer - s.sum * delta.t() -
                                                   delta * s.sum.t() + s.n * (delta * delta.t()))
                                       : design_scatter(s, p.mu, d, f);
  const double q = arma::accu(contract_cols(M, A, d, f) % B);
  return -0.5 * (s.n * (static_cast<double>(d * f) * (kLog2Pi + std::log(p.sigma2)) + logdet) +
                 q / p.sigma2);
}

FitResult fit_complete(const CompleteStats& s, arma::uword d, arma::uword f,
                       const MStepResult& start, double tol, int max_iter,
                       double step, const FitModel& model, int cm_rounds,
                       Reporter& reporter) {
  StatsEStep engine(s, d, f);
  return fit_engine(engine, start, d, f, true, model, tol, max_iter, step, cm_rounds,
                    false, reporter);
}

}  // namespace tavo
