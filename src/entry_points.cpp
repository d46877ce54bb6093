// The glue between R and the core: every routine R calls but the tests' own
// (test_routines.cpp; the wrappers in R/RcppExports.R and
// src/RcppExports.cpp are generated from the `// [[Rcpp::export]]` lines),
// and what the core asks of R (host.h).
// Each routine converts its arguments from R, checks them, makes one call
// into the core (namespace tavo) and converts the result back; the check
// order and the messages are part of each routine's contract. The first
// two routines registered must stay tavo_moments_cpp and tavo_cpp.
#include "checks.h"
#include "entry_points.h"
#include "em_state.h"
#include "missing_pattern.h"
#include "observed_sums.h"
#include "refit_plan.h"
#include "row_files.h"
#include "socket_options.h"
#include "tavo_conditional.h"
#include "tavo_scaling.h"
#include "tavo_fit.h"
#include "tavo_worker.h"
#include "working_memory.h"
#include <RcppArmadillo.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// The process's soft limits on address space and on data (RLIMIT_AS,
// RLIMIT_DATA; infinite when unlimited) and how much of each it holds
// (Linux's /proc/self/statm: the whole address space, data and stack); NaN
// where the system does not say.
struct ProcessMemory {
  double address_limit, data_limit, address_used, data_used;
};

ProcessMemory process_memory() {
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  ProcessMemory m = {unknown, unknown, unknown, unknown};
#ifndef _WIN32
  const auto limit = [&](int resource) {
    struct rlimit r;
    if (getrlimit(resource, &r) != 0) return unknown;
    return r.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                       : static_cast<double>(r.rlim_cur);
  };
  m.address_limit = limit(RLIMIT_AS);
  m.data_limit = limit(RLIMIT_DATA);
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  if (statm >> size >> resident >> shared >> text >> lib >> data) {
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    m.address_used = size * page;
    m.data_used = data * page;
  }
#endif
  return m;
}

}  // namespace

std::string out_of_memory_message(const std::string& what, double bytes) {
  const ProcessMemory m = process_memory();
  std::ostringstream s;
  s.precision(0);
  s << std::fixed << "not enough memory";
  if (!what.empty()) s << " for " << what << " (" << bytes << " bytes)";
  s << ": an allocation failed";
  if (std::isfinite(m.address_used)) {
    s << " with " << m.address_used << " bytes in use";
  }
  if (std::isfinite(m.address_limit)) {
    s << ", under this process's limit of " << m.address_limit
      << " bytes of address space (ulimit -v)";
  } else if (std::isfinite(m.data_limit)) {
    s << ", under this process's limit of " << m.data_limit << " bytes of data (ulimit -d)";
  }
  s << "; free memory, or fit a smaller sample (or on a cluster)";
  return s.str();
}

namespace {


// Element j of `conditional_cov`: NULL -> 0 x 0; otherwise it must carry a
// two-element "dim" and be coercible to double. Values are copied in storage
// order.
arma::mat decode_covariance(SEXP el) {
  if (Rf_isNull(el)) return arma::mat();
  SEXP dim = Rf_getAttrib(el, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_length(dim) != 2) Rcpp::stop("Not a matrix.");
  const Rcpp::IntegerVector dims(dim);
  Rcpp::NumericVector values(el);  // R's coercion, or the binding's type error
  // R keeps length == prod(dim) for a real matrix; copy no more than both
  // allow, so a hand-made object cannot make us read past its end.
  arma::mat out(static_cast<arma::uword>(dims[0]),
                static_cast<arma::uword>(dims[1]), arma::fill::zeros);
  const R_xlen_t len = std::min<R_xlen_t>(values.size(), out.n_elem);
  std::copy(values.begin(), values.begin() + len, out.begin());
  return out;
}

// The result's element for an observation with m missing entries, decoded
// from element `el` of conditional_cov and returned as a new R matrix (the
// caller protects it at once). With m = 0 it holds the element's values, as
// decode_covariance reads them; the engine leaves it alone. With m >= 1 it is
// m x m: the element's values when the element is m x m, NaN otherwise; the
// engine treats it like any covariance that is not usable (steps U4 and C1,
// explained at the top of moments_engine.cpp) and overwrites it in place. A
// double matrix with integer dims, the common case, is read directly;
// anything else goes through decode_covariance. For m >= 1,
// `shared_dim` is the integer vector c(m, m) the result takes as its "dim":
// R marks it shared, so every matrix of that size reuses one vector.
SEXP place_covariance(SEXP el, arma::uword m, SEXP shared_dim) {
  R_xlen_t rows = 0, cols = 0, len = 0;
  const double* values = nullptr;
  arma::mat decoded;
  if (!Rf_isNull(el)) {
    SEXP dim = Rf_getAttrib(el, R_DimSymbol);
    if (TYPEOF(el) == REALSXP && TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 &&
        INTEGER(dim)[0] >= 0 && INTEGER(dim)[1] >= 0) {
      rows = INTEGER(dim)[0];
      cols = INTEGER(dim)[1];
      values = REAL(el);
      len = std::min<R_xlen_t>(XLENGTH(el), rows * cols);
    } else {
      decoded = decode_covariance(el);
      rows = decoded.n_rows;
      cols = decoded.n_cols;
      values = decoded.memptr();
      len = decoded.n_elem;
    }
  }
  const R_xlen_t out_rows = m > 0 ? static_cast<R_xlen_t>(m) : rows;
  const R_xlen_t out_cols = m > 0 ? static_cast<R_xlen_t>(m) : cols;
  SEXP out;
  if (m > 0) {
    out = PROTECT(Rf_allocVector(REALSXP, out_rows * out_cols));
    Rf_setAttrib(out, R_DimSymbol, shared_dim);
  } else {
    out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(out_rows),
                                 static_cast<int>(out_cols)));
  }
  double* o = REAL(out);
  const R_xlen_t out_len = out_rows * out_cols;
  if (m == 0 || (rows == out_rows && cols == out_cols)) {
    if (len > 0) std::copy(values, values + len, o);
    std::fill(o + len, o + out_len, 0.0);
  } else {
    std::fill(o, o + out_len, std::numeric_limits<double>::quiet_NaN());
  }
  UNPROTECT(1);
  return out;
}

// The estimates as the fits return them. B and T are the number of rows d
// and of columns f of the observations here (not the column precision B of
// the rest of the code): names R/ reads them by.
Rcpp::List em_list(int d, int f, const tavo::MStepResult& p) {
  return Rcpp::List::create(
      Rcpp::Named("B") = d, Rcpp::Named("T") = f, Rcpp::Named("mu") = p.mu,
      Rcpp::Named("Sc") = p.Sc, Rcpp::Named("Ss") = p.Ss,
      Rcpp::Named("sigma2") = p.sigma2);
}

// The sums as the R list list(sum, count, sumsq, sumsq_position,
// rows_observed).
Rcpp::List observed_list(const tavo::ObservedSums& s) {
  return Rcpp::List::create(Rcpp::Named("sum") = s.sum,
                            Rcpp::Named("count") = s.count,
                            Rcpp::Named("sumsq") = s.sumsq,
                            Rcpp::Named("sumsq_position") = s.sumsq_position,
                            Rcpp::Named("rows_observed") = s.rows_observed);
}

// The trace of a fit as a list of columns: "em" has the iteration, the change
// and the log-likelihood, "ecm" also the log-likelihood's change, the step
// length, whether the extrapolation was accepted (NA: none tried) and the
// E-steps run so far.
Rcpp::List trace_list(const tavo::Trace& t, bool ecm) {
  const int k = static_cast<int>(t.change.size());
  if (!ecm) {
    return Rcpp::List::create(Rcpp::Named("iteration") = Rcpp::seq_len(k),
                              Rcpp::Named("change") = Rcpp::wrap(t.change),
                              Rcpp::Named("loglik") = Rcpp::wrap(t.loglik));
  }
  Rcpp::LogicalVector acc(t.accepted.size());
  for (std::size_t i = 0; i < t.accepted.size(); ++i) {
    acc[i] = t.accepted[i] == tavo::Trace::kUntried ? NA_LOGICAL : t.accepted[i];
  }
  return Rcpp::List::create(
      Rcpp::Named("iteration") = Rcpp::seq_len(k),
      Rcpp::Named("change") = Rcpp::wrap(t.change),
      Rcpp::Named("loglik") = Rcpp::wrap(t.loglik),
      Rcpp::Named("loglik_change") = Rcpp::wrap(t.loglik_change),
      Rcpp::Named("step") = Rcpp::wrap(t.step),
      Rcpp::Named("accepted") = acc,
      Rcpp::Named("evaluations") = Rcpp::wrap(t.evaluations));
}

// What a fit returns besides its completed sample: the estimates, the
// convergence, the trace, the criterion in words, the E-steps run, the
// observations the last E-step sent to the Gauss-Seidel engine and the
// log-likelihood at the estimates.
Rcpp::List fit_list(int d, int f, const tavo::FitResult& r, bool ecm,
                    double fallback_rows) {
  return Rcpp::List::create(
      Rcpp::Named("em") = em_list(d, f, r.theta),
      Rcpp::Named("relerror") = r.relerror,
      Rcpp::Named("iter") = r.iter, Rcpp::Named("converged") = r.converged,
      Rcpp::Named("trace") = trace_list(r.trace, ecm),
      Rcpp::Named("criterion") = r.criterion,
      Rcpp::Named("evaluations") = r.evaluations,
      Rcpp::Named("fallback_rows") = fallback_rows,
      Rcpp::Named("loglik") = r.loglik);
}

// report: NULL or an R function report(iteration, change, loglik), checked;
// the fit's report function calls it.
tavo::ReportFunction report_function(SEXP report) {
  if (!Rf_isNull(report) && !Rf_isFunction(report)) {
    Rcpp::stop("report must be NULL or a function");
  }
  if (Rf_isNull(report)) return tavo::ReportFunction();
  Rcpp::Function fun(report);
  return [fun](int iteration, double change, double loglik) mutable {
    fun(iteration, change, loglik);
  };
}

// `count` 1-based positions into a sample of len values, written by
// fill(out) into R memory: integers, or doubles past R's integer range. The
// result is held by a Shield, which the unwinding of an interrupt releases.
template <typename Fill>
SEXP position_vector(std::size_t count, std::size_t len, Fill fill) {
  const bool wide = len > static_cast<std::size_t>(INT_MAX);
  Rcpp::Shield<SEXP> out(Rf_allocVector(wide ? REALSXP : INTSXP,
                                        static_cast<R_xlen_t>(count)));
  if (count == 0) return out;
  if (wide) {
    fill(REAL(out));
  } else {
    fill(INTEGER(out));
  }
  return out;
}

// y holds an array of observations of df positions each: their number.
std::size_t array_observations(const Rcpp::NumericVector& y, double df) {
  if (!(df >= 1 && df == std::floor(df) && df <= INT_MAX) ||
      std::fmod(static_cast<double>(XLENGTH(y)), df) != 0) {
    Rcpp::stop("y must hold df values per observation");
  }
  return static_cast<std::size_t>(XLENGTH(y)) / static_cast<std::size_t>(df);
}

// d divides the df columns of x, and factors holds d values.
void check_row_factors(std::size_t df, int d, const Rcpp::NumericVector& factors) {
  if (d < 1 || df % static_cast<std::size_t>(d) != 0) {
    Rcpp::stop("d must divide the number of columns of x");
  }
  if (factors.size() != d) Rcpp::stop("factors must have d values");
}

// draws: conditional draws of the missing entries of `pattern` (row r the
// r-th, at position pattern.pos[r]), each multiplied by the factor of its
// row variable (factors: d values, a fit's row factors), which takes them
// to the user's units.
void scale_draws(arma::mat& draws, const tavo::PackedPattern& pattern, int d,
                 const Rcpp::NumericVector& factors) {
  for (arma::uword r = 0; r < draws.n_rows; ++r) {
    const double s = factors[pattern.pos[r] % static_cast<arma::uword>(d)];
    if (s != 1.0) draws.row(r) *= s;
  }
}

// The plan of an external pointer from tavo_refit_plan_cpp.
tavo::RefitPlan& plan_of(SEXP plan) {
  if (TYPEOF(plan) != EXTPTRSXP || R_ExternalPtrTag(plan) != Rf_install("tavo_refit_plan")) {
    Rcpp::stop("plan must be made by tavo_refit_plan_cpp");
  }
  void* p = R_ExternalPtrAddr(plan);
  if (!p) Rcpp::stop("plan was made in another R process (or session) and cannot be used here");
  return *static_cast<tavo::RefitPlan*>(p);
}

// step: 0 (the adaptive SQUAREM step) or a fixed step length <= -1.
void check_step(double step) {
  if (step != 0 && !(step <= -1.0)) Rcpp::stop("step must be 0 or <= -1");
}

// The E-step of a sample spread over a cluster's workers, through an R
// function `estep` that runs it on every block and sums the blocks' answers.
// "ecm": estep(iteration, mu, Ss, Sc, sigma2) runs the exact E-step around
// the common centre and returns list(loglik, n, sum, outer) (and fallback,
// the Gauss-Seidel rows). The statistics of disjoint blocks around one
// centre add up to those of the whole sample, so the CM steps are those of
// the single-process fit. "em": estep(iteration, mu, Ss, Sc, sigma2, A, B,
// tau, loglik) runs the Gauss-Seidel E-step at the mean mu, precisions A, B
// and multiplier tau and returns the M-step's sums list(n, G, U, V, s) (with
// covariates in the mean also the design products xtx and xy, for "ecm"
// too),
// with `loglik` TRUE also the log-likelihood at (mu, Ss, Sc, sigma2)
// (loglik); the sums of disjoint blocks add up to those of the whole
// sample. estep(0, mu, Ss, Sc, sigma2) returns that log-likelihood alone.
class ClusterEStep : public tavo::EStepEngine {
 public:
  // c0: empty, or with covariates in the mean the coefficient rows (k x d f)
  // of the centres the blocks' statistics are taken around.
  ClusterEStep(SEXP fun, const arma::vec& centre, const arma::mat& c0) : fun_(fun) {
    stats_.centre = centre;
    stats_.c0 = c0;
  }
  double run(const tavo::MStepResult& p, const arma::mat&, const arma::mat&) override {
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
    if (!stats_.c0.is_empty()) {
      read_design_products(r, stats_.c0.n_rows, df, stats_.xtx, stats_.xy);
    }
    fallback_ = Rcpp::as<double>(r["fallback"]);
    return Rcpp::as<double>(r["loglik"]);
  }
  const tavo::CompleteStats* stats() const override { return &stats_; }
  tavo::MStepResult cm_from_moments(const arma::mat&, const arma::mat&,
                                    const tavo::FitModel&) override {
    Rcpp::stop("a cluster E-step always leaves the sufficient statistics");
  }
  tavo::MStepSums em_step(const tavo::MStepResult& p, const arma::mat& A,
                          const arma::mat& B, double* loglik) override {
    Rcpp::Function estep(fun_);
    const Rcpp::List r = estep(iteration_, p.mu, p.Ss, p.Sc, p.sigma2, A, B,
                               1.0 / p.sigma2, loglik != nullptr);
    tavo::MStepSums s{Rcpp::as<double>(r["n"]), Rcpp::as<arma::mat>(r["G"]),
                      Rcpp::as<arma::mat>(r["U"]), Rcpp::as<arma::mat>(r["V"]),
                      Rcpp::as<double>(r["s"])};
    if (s.G.n_rows != A.n_rows || s.G.n_cols != B.n_rows ||
        s.U.n_rows != A.n_rows || s.U.n_cols != A.n_cols ||
        s.V.n_rows != B.n_rows || s.V.n_cols != B.n_cols) {
      Rcpp::stop("the E-step of the blocks returned sums of the wrong size");
    }
    if (!stats_.c0.is_empty()) {
      read_design_products(r, stats_.c0.n_rows, A.n_rows * B.n_rows, s.xtx, s.xy);
    }
    if (loglik) *loglik = Rcpp::as<double>(r["loglik"]);
    return s;
  }
  double loglik(const tavo::MStepResult& p) override {
    Rcpp::Function estep(fun_);
    return Rcpp::as<double>(estep(iteration_, p.mu, p.Ss, p.Sc, p.sigma2));
  }
  void at_iteration(int k) override { iteration_ = k; }
  // Covariates in the mean: the blocks' design products xtx (k x k) and xy
  // (k x d f), which add up as the other statistics do.
  static void read_design_products(const Rcpp::List& r, arma::uword k, arma::uword df,
                                   arma::mat& xtx, arma::mat& xy) {
    xtx = Rcpp::as<arma::mat>(r["xtx"]);
    xy = Rcpp::as<arma::mat>(r["xy"]);
    if (xtx.n_rows != k || xtx.n_cols != k || xy.n_rows != k || xy.n_cols != df) {
      Rcpp::stop("the E-step of the blocks returned design products of the wrong size");
    }
  }
  double fallback_rows() const { return fallback_; }

 private:
  SEXP fun_;
  tavo::CompleteStats stats_;
  int iteration_ = 0;
  double fallback_ = 0.0;
};

// A block's answer with its design products, when it has a design.
Rcpp::List with_design_products(Rcpp::List out, const arma::mat& xtx, const arma::mat& xy) {
  if (xtx.is_empty()) return out;
  out.push_back(xtx, "xtx");
  out.push_back(xy, "xy");
  return out;
}

// The tag marks pointers made here, so a foreign external pointer (or one
// whose process has gone, which arrives as NULL after serialisation) is
// refused instead of dereferenced.
SEXP block_tag() { return Rf_install("tavo_block"); }

void check_block_pointer(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != block_tag()) {
    Rcpp::stop("block must be a block state created by this package");
  }
}

tavo::TavoBlock& get_block(SEXP ptr) {
  check_block_pointer(ptr);
  tavo::TavoBlock* b = static_cast<tavo::TavoBlock*>(R_ExternalPtrAddr(ptr));
  if (b == NULL) {
    Rcpp::stop("block state is not available in this process (released, or created in another R session)");
  }
  return *b;
}

}  // namespace

// ---- the E-step and the EM routine ------------------------------------------

// The E-step on its own (tavo_moments()): x n x (d*f), non-finite = missing;
// the model's mean, precisions and precision multiplier (the core's tau);
// the incoming completed sample and conditional covariances (NULL or a
// matrix per observation) as the warm start. Returns the updated completed
// sample and covariances, in R memory the engine writes in place, and the
// three corrections of the M-step's sums.
// [[Rcpp::export]]
Rcpp::List tavo_moments_cpp(const arma::mat& x, int d, int f,
                            const arma::mat& mean,
                            const arma::mat& row_precision,
                            const arma::mat& col_precision,
                            double precision_multiplier,
                            const arma::mat& completed,
                            const Rcpp::List& conditional_cov,
                            const arma::vec& weights, int sweeps,
                            double warm_start_weight, bool update) {
  return guarded([&]() -> Rcpp::List {
    const arma::uword n = x.n_rows;
    // d and f are compared as 32-bit patterns, so a negative value never
    // matches a real dimension; the product is formed in 64 bits so that it
    // cannot wrap around to a small count.
    const arma::uword ud = static_cast<arma::uword>(d);
    const arma::uword uf = static_cast<arma::uword>(f);
    const std::uint64_t df = static_cast<std::uint64_t>(ud) * uf;

    if (x.n_cols != df || completed.n_rows != n || completed.n_cols != df) {
      Rcpp::stop("x or completed has incompatible dimensions");
    }
    if (mean.n_rows != ud || mean.n_cols != uf) {
      Rcpp::stop("mean has incompatible dimensions");
    }
    if (row_precision.n_rows != ud || row_precision.n_cols != ud ||
        col_precision.n_rows != uf || col_precision.n_cols != uf) {
      Rcpp::stop("precision matrices have incompatible dimensions");
    }
    if (weights.n_elem != n) {
      Rcpp::stop("weights must have one value per observation");
    }
    if (static_cast<std::uint64_t>(conditional_cov.size()) != n) {
      Rcpp::stop("conditional_cov must have one element per observation");
    }
    if (sweeps < 1 && update) {
      Rcpp::stop("sweeps must be positive when moments are updated");
    }
    if (!tavo::is_finite(precision_multiplier) || !(precision_multiplier > 0)) {
      Rcpp::stop("precision_multiplier must be positive");
    }

    tavo::check_entries(static_cast<std::uint64_t>(n) * df);

    // The record is built where the result will live: its completed matrix is
    // the result's own R matrix, filled once from `completed`, and each
    // covariance of an observation with missing entries is a view on the
    // result's R matrix for it, filled from the incoming element; the engine
    // then updates all of them in place. Nothing else is copied.
    const tavo::MissingPattern pattern = tavo::missing_pattern(x);
    // An m x m covariance beyond 32-bit element counts is refused by the
    // matrix library's own size error, before anything is allocated for it.
    arma::uword max_m = 0;
    for (arma::uword j = 0; j < n; ++j) max_m = std::max(max_m, pattern[j].n_elem);
    tavo::check_covariance_size(max_m);
    // no_init: every element is written by the copy below, so the matrix is
    // not zero-filled first (one pass less over fresh memory).
    Rcpp::NumericMatrix completed_out(
        Rcpp::no_init(static_cast<int>(n), static_cast<int>(df)));
    tavo::advise_huge_pages(completed_out.begin(), sizeof(double) * completed.n_elem);
    tavo::copy_polled(completed.memptr(), completed.n_elem, completed_out.begin());
    tavo::TavoMoments rec = {arma::mat(completed_out.begin(), n, df, false, true),
                             std::vector<arma::mat>(), arma::mat(), arma::mat(), 0.0};
    tavo::resize_advised(rec.conditional_cov, n);
    Rcpp::List cov_out(n);
    // The "dim" vector c(m, m) of each size that occurs, made on first use.
    Rcpp::List dims(static_cast<R_xlen_t>(max_m) + 1);
    tavo::InterruptBudget budget;
    for (arma::uword j = 0; j < n; ++j) {
      const arma::uword m = pattern[j].n_elem;
      // An R allocation costs about as much as some tens of multiply-adds.
      budget.spend(static_cast<double>(m) * m + 32.0);
      SEXP dim = R_NilValue;
      if (m > 0) {
        dim = VECTOR_ELT(dims, static_cast<R_xlen_t>(m));
        if (Rf_isNull(dim)) {
          dim = Rf_allocVector(INTSXP, 2);
          SET_VECTOR_ELT(dims, static_cast<R_xlen_t>(m), dim);
          INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(m);
        }
      }
      SEXP el = place_covariance(conditional_cov[j], m, dim);
      SET_VECTOR_ELT(cov_out, static_cast<R_xlen_t>(j), el);
      if (m > 0) rec.conditional_cov[j] = arma::mat(REAL(el), m, m, false, true);
    }

    tavo::update_moments(rec, ud, uf, mean, row_precision, col_precision,
                         precision_multiplier, pattern, weights, sweeps,
                         warm_start_weight, update);

    return Rcpp::List::create(
        Rcpp::Named("completed") = completed_out,
        Rcpp::Named("conditional_cov") = cov_out,
        Rcpp::Named("row_correction") = rec.row_correction,
        Rcpp::Named("col_correction") = rec.col_correction,
        Rcpp::Named("scale_correction") = rec.scale_correction);
  });
}

// x: n x (d*f), non-finite = missing; mu, Sc, Ss, sigma2 the starting values.
// The EM fit: the estimates, the completed sample, the last change, the
// iterations run and whether the change reached tol.
// [[Rcpp::export]]
Rcpp::List tavo_cpp(const arma::mat& x, int d, int f, arma::mat mu,
                    arma::mat Sc, arma::mat Ss, double sigma2, int sweeps,
                    double tol, int max_iter) {
  return guarded([&]() -> Rcpp::List {
    tavo::check_columns(x, d, f);
    tavo::check_dims(d, f);
    tavo::check_start(d, f, mu, Sc, Ss, sigma2);
    tavo::check_entries(static_cast<std::uint64_t>(x.n_rows) * x.n_cols);
    // no_init: the fit writes every element, after the huge-page advice.
    Rcpp::NumericMatrix completed_out(
        Rcpp::no_init(static_cast<int>(x.n_rows), static_cast<int>(x.n_cols)));
    tavo::Reporter silent{tavo::ReportFunction()};
    const tavo::FitResult res =
        tavo::em_fit(x, d, f, tavo::MStepResult{mu, Ss, Sc, sigma2}, sweeps, tol,
                     max_iter, completed_out.begin(), false, silent);
    return Rcpp::List::create(
        Rcpp::Named("em") = em_list(d, f, res.theta),
        Rcpp::Named("completed") = completed_out,
        Rcpp::Named("relerror") = res.relerror, Rcpp::Named("iter") = res.iter,
        Rcpp::Named("converged") = res.converged, Rcpp::Named("sweeps") = sweeps);
  });
}

// ---- passes over a sample ---------------------------------------------------

// x: n x (d*f), non-finite = missing, of any size R allows; center: d*f
// values. The sums of the observed entries that tavo()'s default starting
// values are made of.
// [[Rcpp::export]]
Rcpp::List tavo_observed_cpp(const Rcpp::NumericMatrix& x,
                             const arma::vec& center) {
  return guarded([&]() -> Rcpp::List {
    const std::size_t n = x.nrow(), df = x.ncol();
    if (center.n_elem != df) {
      Rcpp::stop("center must have one value per column of x");
    }
    return observed_list(tavo::observed_sums(x.begin(), n, df, center, nullptr));
  });
}

// x: n x df rows, non-finite = missing. What tavo() reads of a sample before
// fitting it, in two passes: list(observed = its observed sums around 0,
// around = around its observed means (0 where none), both as
// tavo_observed_cpp gives them, missing = tavo_missing_cpp(x)).
// [[Rcpp::export]]
Rcpp::List tavo_observed_twice_cpp(const Rcpp::NumericMatrix& x) {
  return guarded([&]() -> Rcpp::List {
    const std::size_t n = x.nrow(), df = x.ncol(), len = XLENGTH(x);
    // Positions as position_vector() types them: integers while they fit.
    Rcpp::RObject missing;
    const auto allocate = [&](std::size_t count, int type) {
      missing = Rf_allocVector(type, static_cast<R_xlen_t>(count));
      return count > 0;
    };
    const tavo::ObservedTwice sums =
        len > static_cast<std::size_t>(INT_MAX)
            ? tavo::observed_sums_twice<double>(x.begin(), n, df, [&](std::size_t count) {
                return allocate(count, REALSXP) ? REAL(missing) : nullptr;
              })
            : tavo::observed_sums_twice<int>(x.begin(), n, df, [&](std::size_t count) {
                return allocate(count, INTSXP) ? INTEGER(missing) : nullptr;
              });
    return Rcpp::List::create(Rcpp::Named("observed") = observed_list(sums.at_zero),
                              Rcpp::Named("around") = observed_list(sums.around_means),
                              Rcpp::Named("missing") = missing);
  });
}

// x: any numeric matrix. The 1-based storage-order positions of its
// non-finite entries, ascending, like which(!is.finite(x)) but in two reads
// of x and no temporaries (see position_vector).
// [[Rcpp::export]]
SEXP tavo_missing_cpp(const Rcpp::NumericMatrix& x) {
  return guarded([&]() -> SEXP {
    const double* v = x.begin();
    const std::size_t len = XLENGTH(x);
    return position_vector(tavo::count_missing(v, len), len, [&](auto* out) {
      tavo::missing_positions(v, len, out);
    });
  });
}

// The same two passes over a sample held as a d x f x n array (y, its d f n
// values read in place; df = d f), as over its n x (d f) rows: the sums
// bit for bit, the missing positions those of the rows.
// [[Rcpp::export]]
Rcpp::List tavo_observed_array_cpp(const Rcpp::NumericVector& y, double df,
                                   const arma::vec& center) {
  return guarded([&]() -> Rcpp::List {
    const std::size_t n = array_observations(y, df);
    if (center.n_elem != df) Rcpp::stop("center must have df values");
    return observed_list(tavo::observed_sums_of_array(y.begin(), n, center.n_elem, center));
  });
}

// [[Rcpp::export]]
SEXP tavo_missing_array_cpp(const Rcpp::NumericVector& y, double df) {
  return guarded([&]() -> SEXP {
    const std::size_t n = array_observations(y, df);
    const double* v = y.begin();
    const std::size_t len = XLENGTH(y), p = static_cast<std::size_t>(df);
    return position_vector(tavo::count_missing(v, len), len, [&](auto* out) {
      tavo::array_missing_positions(v, n, p, out);
    });
  });
}

// missing: the positions tavo_missing_cpp gives for a sample of n rows
// (integer or double, each a whole number from 1 up). The most missing
// entries of one observation, the first observation (1-based) with that
// many, and the sum over observations of their squared numbers.
// [[Rcpp::export]]
Rcpp::List tavo_missing_rows_cpp(SEXP missing, double n) {
  return guarded([&]() -> Rcpp::List {
    const std::size_t len = XLENGTH(missing);
    if (!(n >= 1 && n == std::floor(n) && n <= 4503599627370496.0)) {
      Rcpp::stop("n must be a whole number from 1 to 2^52");
    }
    // Every position checked before any is used as an index.
    const auto count = [&](const auto* v) {
      for (std::size_t k = 0; k < len; ++k) {
        const double p = static_cast<double>(v[k]);
        if (!(p >= 1 && p == std::floor(p) && p <= 9007199254740992.0)) {
          Rcpp::stop("missing must hold positions from 1 up");
        }
      }
      return tavo::rows_missing(v, len, static_cast<std::size_t>(n));
    };
    tavo::RowsMissing r;
    if (TYPEOF(missing) == INTSXP) {
      r = count(INTEGER(missing));
    } else if (TYPEOF(missing) == REALSXP) {
      r = count(REAL(missing));
    } else {
      Rcpp::stop("missing must be a numeric vector");
    }
    return Rcpp::List::create(Rcpp::Named("most") = static_cast<double>(r.most),
                              Rcpp::Named("row") = static_cast<double>(r.row) + 1,
                              Rcpp::Named("squares") = r.squares);
  });
}

// x: any numeric matrix. True when every entry is finite.
// [[Rcpp::export]]
bool tavo_all_finite_cpp(const Rcpp::NumericMatrix& x) {
  return guarded([&]() -> bool {
    return tavo::all_finite(x.begin(), XLENGTH(x));
  });
}

// ---- the fitting algorithms -------------------------------------------------

namespace {

// The design of tavo_fit_cpp: NULL or an empty matrix give none (0 columns);
// else a finite numeric n x k matrix whose columns are linearly independent,
// also with the weights (empty: all 1).
arma::mat design_matrix(SEXP design, arma::uword n, const arma::vec& weights) {
  if (Rf_isNull(design)) return arma::mat();
  if (!Rf_isMatrix(design) || !(Rf_isReal(design) || Rf_isInteger(design))) {
    Rcpp::stop("design must be NULL or a numeric matrix");
  }
  const arma::mat X = Rcpp::as<arma::mat>(design);
  if (X.n_elem == 0) return arma::mat();
  if (X.n_rows != n || !X.is_finite()) {
    Rcpp::stop("design must be a finite matrix with one row per observation");
  }
  if (X.n_cols > n) Rcpp::stop("design must not have more columns than observations");
  arma::mat xtx;
  if (weights.n_elem == n && weights.is_finite()) {
    arma::mat Xw = X;
    Xw.each_col() %= weights;
    xtx = X.t() * Xw;
  } else {
    xtx = X.t() * X;
  }
  tavo::least_squares_rows(xtx, arma::mat(X.n_cols, 0));
  return X;
}

// The row factors of tavo_fit_cpp: NULL gives none (empty), else d finite
// positive numbers.
arma::vec fit_scale_factors(SEXP scale, arma::uword d) {
  if (Rf_isNull(scale)) return arma::vec();
  if (!Rf_isReal(scale) || static_cast<arma::uword>(XLENGTH(scale)) != d) {
    Rcpp::stop("scale must be NULL or d row factors");
  }
  const arma::vec s = Rcpp::as<arma::vec>(scale);
  if (!s.is_finite() || arma::any(s <= 0.0)) {
    Rcpp::stop("scale must hold finite positive row factors");
  }
  return s;
}

}  // namespace

// x: n x (d f), non-finite = missing; mu d x f, Sc f x f, Ss d x d, sigma2 > 0
// the starting values; algorithm "em" or "ecm"; block_limit: the largest
// missing block the exact E-step factorises; step: 0, or a fixed SQUAREM step
// length (< -1) used instead of the adaptive one (a knob for tests);
// sum_limit: the largest d f for which the E-step sums the C_i into one
// (d f) x (d f) matrix (1024: 8 MiB); report: NULL or
// report(iteration, change, loglik); structure: the codes of Ss and Sc;
// ridge, prior_rows, prior_cols: the ridge prior; cm_rounds: flip-flop
// rounds per CM step; centre: empty, or the d f values the "ecm" E-step
// centres its statistics on (the observed means of x, which the caller may
// have at hand; empty: computed from x); weights: empty, or one weight >= 0
// per observation ("ecm" only), the fit then maximising the weighted
// log-likelihood; complete: false ("ecm" only) for the estimates alone,
// without the completed sample (what a bootstrap refit needs); design: NULL
// or an empty matrix (one mean), or the n x k design of covariates in the
// mean, M_i = sum_j x_ij B_j, with mu d x (f k) (B_j its j-th d x f block)
// for the start and the result; scale: NULL (x is on the fit scale), or the
// d row factors of the fit scale, x then in the data's units: the fit runs
// on x divided by them (as tavo_scale_rows_cpp divides) and the completed
// sample comes back in the data's units, its observed entries those of x
// (as tavo_unscale_completed_cpp makes them), with completed_units "data";
// pairwise_start: whether the "ecm" fit of one mean, unweighted, may start
// its covariances from the sample's pairwise ones (what tavo() does when
// the user gives no start). Returns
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
                        arma::vec prior_cols, int cm_rounds,
                        const arma::vec& centre, const arma::vec& weights,
                        bool complete = true, SEXP design = R_NilValue,
                        SEXP scale = R_NilValue, bool pairwise_start = false) {
  return guarded([&]() -> Rcpp::List {
    tavo::Reporter reporter(report_function(report));
    tavo::check_columns(x, d, f);
    tavo::check_dims(d, f);
    const arma::uword ud = d, uf = f;
    const arma::mat X = design_matrix(design, x.n_rows, weights);
    // With a design the start's mean is its first coefficient matrix here,
    // the whole of it checked below.
    const arma::uword first = std::min<arma::uword>(uf, mu.n_cols);
    tavo::check_start(ud, uf, X.n_cols ? arma::mat(mu.head_cols(first)) : mu, Sc, Ss, sigma2);
    if (X.n_cols && (mu.n_rows != ud || mu.n_cols != uf * X.n_cols || !mu.is_finite())) {
      Rcpp::stop("mu must be a finite d x (f k) matrix for a design of k columns");
    }
    if (X.n_cols && algorithm == "ecm" &&
        ud * uf > static_cast<arma::uword>(std::max(sum_limit, 0))) {
      Rcpp::stop("covariates in the mean need d * f <= sum_limit with the \"ecm\" algorithm");
    }
    tavo::check_entries(static_cast<std::uint64_t>(x.n_rows) * x.n_cols);
    if (algorithm != "em" && algorithm != "ecm") {
      Rcpp::stop("algorithm must be \"ecm\" or \"em\"");
    }
    if (block_limit < 1) Rcpp::stop("block_limit must be positive");
    check_step(step);
    const tavo::FitModel model = tavo::fit_model(
        Rcpp::as<std::vector<int>>(structure), ridge, prior_rows, prior_cols, ud, uf);
    const bool plain = model.ss == tavo::Structure::unstructured &&
                       model.sc == tavo::Structure::unstructured && ridge == 0.0;
    if (algorithm == "em" && !plain) {
      Rcpp::stop("the \"em\" algorithm fits neither structures nor a ridge prior");
    }
    if (!complete && algorithm != "ecm") {
      Rcpp::stop("only the \"ecm\" algorithm leaves the sample uncompleted");
    }
    const arma::vec factors = fit_scale_factors(scale, ud);
    // The completed sample is the memory of the R matrix returned.
    Rcpp::NumericMatrix completed_out(
        complete ? Rcpp::NumericMatrix(Rcpp::no_init(static_cast<int>(x.n_rows),
                                                     static_cast<int>(x.n_cols)))
                 : Rcpp::NumericMatrix(0, 0));
    double* completed = complete ? completed_out.begin() : nullptr;
    // The rows on the fit scale. The "ecm" E-step, given the centre of its
    // statistics, reads its sample only where it is observed, which the
    // completion never overwrites: there the rescaled rows are written
    // straight into the completion's memory, a copy of the sample fewer.
    const std::size_t n = x.n_rows, df = x.n_cols;
    std::unique_ptr<arma::mat> scaled;
    const arma::mat* rows = &x;
    if (factors.n_elem) {
      const bool in_place = complete && algorithm == "ecm" && centre.n_elem && !X.n_cols;
      scaled.reset(in_place ? new arma::mat(completed, n, df, false, true)
                            : new arma::mat(n, df));
      tavo::scale_rows(x.memptr(), n, df, ud, factors.memptr(), scaled->memptr());
      rows = scaled.get();
    }
    const tavo::FitResult r = tavo::fit(
        *rows, ud, uf, tavo::MStepResult{mu, Ss, Sc, sigma2}, sweeps, tol, max_iter,
        algorithm == "ecm", static_cast<arma::uword>(block_limit), step,
        static_cast<arma::uword>(std::max(sum_limit, 0)), model, cm_rounds,
        reporter, completed, centre.n_elem ? &centre : nullptr,
        weights.n_elem ? &weights : nullptr, X.n_cols ? &X : nullptr, pairwise_start);
    if (factors.n_elem && complete) {
      // Back to the data's units in place: each entry is read before it is
      // written.
      tavo::unscale_completed(completed, x.memptr(), n, df, ud, factors.memptr(), completed);
    }
    Rcpp::List out = fit_list(d, f, r, algorithm == "ecm",
                              static_cast<double>(r.fallback_rows));
    if (complete) out.push_back(completed_out, "completed");
    if (factors.n_elem && complete) out.push_back("data", "completed_units");
    out.push_back(sweeps, "sweeps");
    return out;
  });
}

// The fit of a sample held in blocks on a cluster's workers by the
// single-process iteration of `algorithm` ("ecm" or "em"), each E-step a
// call of the R function estep that runs it on the blocks (see
// ClusterEStep); centre ("ecm" only): the common centre of the statistics
// (d f values, the observed means; unused with a design); design_cols: 0,
// or the k columns of the design of covariates in the mean that the blocks
// hold (tavo_block_design_cpp), mu then d x (f k); the other arguments as
// for tavo_fit_cpp. "em" computes the log-likelihood of each iteration's
// estimates only for a `report`. Returns tavo_fit_cpp's list without the
// completed sample (it stays with the blocks).
// [[Rcpp::export]]
Rcpp::List tavo_fit_cluster_cpp(SEXP estep, int d, int f, arma::vec centre,
                                arma::mat mu, arma::mat Sc, arma::mat Ss,
                                double sigma2, double tol, int max_iter,
                                double step, SEXP report,
                                Rcpp::IntegerVector structure, double ridge,
                                arma::vec prior_rows, arma::vec prior_cols,
                                int cm_rounds, std::string algorithm = "ecm",
                                int design_cols = 0) {
  return guarded([&]() -> Rcpp::List {
    if (!Rf_isFunction(estep)) Rcpp::stop("estep must be a function");
    tavo::Reporter reporter(report_function(report));
    tavo::check_dims(d, f);
    const arma::uword ud = d, uf = f;
    if (design_cols < 0) Rcpp::stop("design_cols must be 0 or positive");
    const arma::uword k = static_cast<arma::uword>(design_cols);
    tavo::check_start(ud, uf, k ? arma::mat(mu.head_cols(std::min<arma::uword>(uf, mu.n_cols))) : mu,
                      Sc, Ss, sigma2);
    if (k && (mu.n_rows != ud || mu.n_cols != uf * k || !mu.is_finite())) {
      Rcpp::stop("mu must be a finite d x (f k) matrix for a design of k columns");
    }
    // The blocks' statistics are centred at the start's means, as are those
    // of the single-process fit.
    const arma::mat c0 = k ? tavo::coefficient_rows(mu, ud, uf) : arma::mat();
    if (k) centre.zeros(ud * uf);
    if (algorithm != "em" && algorithm != "ecm") {
      Rcpp::stop("algorithm must be \"ecm\" or \"em\"");
    }
    const bool ecm = algorithm == "ecm";
    if (ecm && (centre.n_elem != ud * uf || !centre.is_finite())) {
      Rcpp::stop("centre must hold d * f finite values");
    }
    check_step(step);
    const tavo::FitModel model = tavo::fit_model(
        Rcpp::as<std::vector<int>>(structure), ridge, prior_rows, prior_cols, ud, uf);
    if (!ecm && !(model.ss == tavo::Structure::unstructured &&
                  model.sc == tavo::Structure::unstructured && ridge == 0.0)) {
      Rcpp::stop("the \"em\" algorithm fits neither structures nor a ridge prior");
    }
    ClusterEStep engine(estep, centre, c0);
    const tavo::FitResult r = tavo::fit_engine(
        engine, tavo::MStepResult{mu, Ss, Sc, sigma2}, ud, uf, ecm, model, tol, max_iter,
        step, cm_rounds, !Rf_isNull(report), reporter);
    return fit_list(d, f, r, ecm, engine.fallback_rows());
  });
}

// The sums of a sample (the n x (d f) rows, or the d f n values of a
// d x f x n array, read in place observation by observation) when no entry
// is missing, else NULL: list(observed, sum, outer), `observed` its sums as
// tavo_observed_cpp gives them around 0, `sum` and `outer` the sum of its
// observations and of their outer products centred at the means
// observed$sum / n.
// [[Rcpp::export]]
SEXP tavo_complete_stats_cpp(const Rcpp::NumericVector& y, int d, int f, double n) {
  return guarded([&]() -> SEXP {
    tavo::check_dims(d, f);
    const arma::uword df = static_cast<arma::uword>(d) * static_cast<arma::uword>(f);
    if (!(n >= 1 && n == std::floor(n) && static_cast<double>(y.size()) == n * df)) {
      Rcpp::stop("y must hold n >= 1 observations of d * f values");
    }
    const bool rows = Rf_isMatrix(y);
    if (rows && !(static_cast<double>(Rf_nrows(y)) == n &&
                  static_cast<arma::uword>(Rf_ncols(y)) == df)) {
      Rcpp::stop("y must be n x (d * f) rows or a d x f x n array");
    }
    tavo::CompleteStats s;
    arma::vec total, squares;
    if (!tavo::complete_stats(y.begin(), static_cast<arma::uword>(n), d, f, !rows, s, total,
                              squares)) {
      return R_NilValue;
    }
    tavo::ObservedSums obs = {total, arma::vec(df), arma::accu(squares), squares, n};
    obs.count.fill(n);
    return Rcpp::List::create(Rcpp::Named("observed") = observed_list(obs),
                              Rcpp::Named("sum") = s.sum, Rcpp::Named("outer") = s.outer);
  });
}

// The "ecm" fit of a complete sample of n observations from its statistics
// alone, on the fit scale: the sum and outer products of its observations
// centred at centre (as from tavo_complete_stats_cpp). The other arguments
// as for tavo_fit_cpp, whose list it returns without the completed sample
// (the sample itself).
// [[Rcpp::export]]
Rcpp::List tavo_fit_complete_cpp(double n, const arma::vec& centre, const arma::vec& sum,
                                 const arma::mat& outer, int d, int f, arma::mat mu,
                                 arma::mat Sc, arma::mat Ss, double sigma2, double tol,
                                 int max_iter, double step, SEXP report,
                                 Rcpp::IntegerVector structure, double ridge,
                                 arma::vec prior_rows, arma::vec prior_cols,
                                 int cm_rounds) {
  return guarded([&]() -> Rcpp::List {
    tavo::Reporter reporter(report_function(report));
    tavo::check_dims(d, f);
    const arma::uword ud = d, uf = f, df = ud * uf;
    if (!(n >= 1)) Rcpp::stop("n must be >= 1");
    if (centre.n_elem != df || sum.n_elem != df || outer.n_rows != df ||
        outer.n_cols != df || !centre.is_finite() || !sum.is_finite() ||
        !outer.is_finite()) {
      Rcpp::stop("centre, sum and outer must hold d * f, d * f and (d * f)^2 finite values");
    }
    tavo::check_start(ud, uf, mu, Sc, Ss, sigma2);
    check_step(step);
    const tavo::FitModel model = tavo::fit_model(
        Rcpp::as<std::vector<int>>(structure), ridge, prior_rows, prior_cols, ud, uf);
    tavo::CompleteStats stats;
    stats.n = n;
    stats.centre = centre;
    stats.sum = sum;
    stats.outer = outer;
    const tavo::FitResult r = tavo::fit_complete(
        stats, ud, uf, tavo::MStepResult{mu, Ss, Sc, sigma2}, tol, max_iter, step, model,
        cm_rounds, reporter);
    return fit_list(d, f, r, true, 0.0);
  });
}

// ---- the log-likelihood and the conditional distributions -------------------

// x: n x (d f) sample (non-finite = missing); mu d x f; Sc f x f and Ss d x d
// symmetric positive definite; sigma2 > 0. Returns the n log-densities of the
// observed entries of each row (NA where a block is numerically singular).
// [[Rcpp::export]]
Rcpp::NumericVector tavo_loglik_cpp(const arma::mat& x, int d, int f,
                                    const arma::mat& mu, const arma::mat& Sc,
                                    const arma::mat& Ss, double sigma2) {
  return guarded([&]() -> Rcpp::NumericVector {
    const arma::vec ll = tavo::observed_loglik(x, d, f, mu, Sc, Ss, sigma2);
    return Rcpp::NumericVector(ll.begin(), ll.end());
  });
}

// x: n x (d f) sample (non-finite = missing), the model as for
// tavo_loglik_cpp; z: (total missing) x k standard normal values,
// observation after observation, missing entries by ascending position.
// Returns "completed" (x with its missing entries at their conditional means)
// and "draws" ((total missing) x k, same order as z): column j is the
// conditional mean plus sigma U^-1 z_j, whose covariance is sigma2 Q_uu^-1.
// [[Rcpp::export]]
Rcpp::List tavo_conditional_cpp(const arma::mat& x, int d, int f,
                                const arma::mat& mu, const arma::mat& Sc,
                                const arma::mat& Ss, double sigma2,
                                const arma::mat& z) {
  return guarded([&]() -> Rcpp::List {
    arma::mat completed, draws;
    tavo::conditional_completion(x, d, f, mu, Sc, Ss, sigma2, z, completed, draws);
    return Rcpp::List::create(Rcpp::Named("completed") = completed,
                              Rcpp::Named("draws") = draws);
  });
}

// tavo_conditional_cpp's "draws" alone, without copying x for a completion
// that an imputation writing the draws into its own rows does not read,
// each multiplied by the factor of its row variable (factors: d values > 0,
// a fit's row factors), which takes them to the user's units.
// [[Rcpp::export]]
arma::mat tavo_conditional_draws_cpp(const arma::mat& x, int d, int f, const arma::mat& mu,
                                     const arma::mat& Sc, const arma::mat& Ss, double sigma2,
                                     const arma::mat& z, const Rcpp::NumericVector& factors) {
  return guarded([&]() -> arma::mat {
    check_row_factors(x.n_cols, d, factors);
    const tavo::PackedPattern pattern = tavo::packed_missing_pattern(x);
    arma::mat draws;
    tavo::conditional_draws(x, pattern, d, f, mu, Sc, Ss, sigma2, z, nullptr, draws);
    scale_draws(draws, pattern, d, factors);
    return draws;
  });
}

// ---- the bootstrap refits of an imputation ----------------------------------

// What the refits and draws of one tavo_impute() call share (RefitPlan): an
// external pointer to the plan of the n x (d f) rows x (fit scale,
// non-finite = missing), which keeps x alive. A plan lives in the process
// that made it; a copy sent elsewhere points nowhere (plan_of() says so).
// [[Rcpp::export]]
SEXP tavo_refit_plan_cpp(const Rcpp::NumericMatrix& x, int d, int f) {
  return guarded([&]() -> SEXP {
    tavo::check_dims(d, f);
    if (static_cast<double>(x.ncol()) != static_cast<double>(d) * f) {
      Rcpp::stop("x must have d * f columns");
    }
    tavo::check_entries(static_cast<std::uint64_t>(x.nrow()) * x.ncol());
    const arma::mat view(const_cast<double*>(x.begin()), x.nrow(), x.ncol(), false, true);
    Rcpp::XPtr<tavo::RefitPlan> plan(new tavo::RefitPlan(view, d, f), true,
                                     Rf_install("tavo_refit_plan"), x);
    return plan;
  });
}

// The "ecm" fit of a plan's sample with observation weights (n values,
// finite, >= 0, positive sum), estimates alone: tavo_fit_cpp's list without
// the completed sample, as tavo_fit_cpp(..., weights, complete = FALSE)
// gives it for the same sample.
// [[Rcpp::export]]
Rcpp::List tavo_refit_cpp(SEXP plan, arma::mat mu, arma::mat Sc, arma::mat Ss,
                          double sigma2, int sweeps, double tol, int max_iter,
                          int block_limit, double step, int sum_limit,
                          Rcpp::IntegerVector structure, double ridge, arma::vec prior_rows,
                          arma::vec prior_cols, int cm_rounds, const arma::vec& weights) {
  return guarded([&]() -> Rcpp::List {
    tavo::RefitPlan& p = plan_of(plan);
    const int d = static_cast<int>(p.d), f = static_cast<int>(p.f);
    tavo::check_start(p.d, p.f, mu, Sc, Ss, sigma2);
    if (block_limit < 1) Rcpp::stop("block_limit must be positive");
    check_step(step);
    if (static_cast<double>(sum_limit) < static_cast<double>(p.d) * p.f) {
      Rcpp::stop("observation weights need d * f <= sum_limit");
    }
    const tavo::FitModel model = tavo::fit_model(
        Rcpp::as<std::vector<int>>(structure), ridge, prior_rows, prior_cols, p.d, p.f);
    tavo::Reporter reporter{tavo::ReportFunction()};
    const tavo::FitResult r = tavo::refit(
        p, tavo::MStepResult{mu, Ss, Sc, sigma2}, sweeps, tol, max_iter,
        static_cast<arma::uword>(block_limit), step, static_cast<arma::uword>(sum_limit),
        model, cm_rounds, reporter, weights.n_elem ? &weights : nullptr);
    Rcpp::List out = fit_list(d, f, r, true, static_cast<double>(r.fallback_rows));
    out.push_back(sweeps, "sweeps");
    return out;
  });
}

// tavo_conditional_draws_cpp() of a plan's sample, its rows sorted by
// pattern once for all the draws of the call.
// [[Rcpp::export]]
arma::mat tavo_plan_draws_cpp(SEXP plan, const arma::mat& mu, const arma::mat& Sc,
                              const arma::mat& Ss, double sigma2, const arma::mat& z,
                              const Rcpp::NumericVector& factors) {
  return guarded([&]() -> arma::mat {
    const tavo::RefitPlan& p = plan_of(plan);
    const int d = static_cast<int>(p.d), f = static_cast<int>(p.f);
    check_row_factors(p.x.n_cols, d, factors);
    arma::mat draws;
    tavo::conditional_draws(p.x, p.packed, d, f, mu, Sc, Ss, sigma2, z, nullptr, draws,
                            &p.sorted.rows);
    scale_draws(draws, p.packed, d, factors);
    return draws;
  });
}

// ---- rescaling the row variables --------------------------------------------

// x: n x (d*f), non-finite = missing; factors: d values > 0. Returns x with
// the entry at position p divided by factors[p % d]; missing entries are
// copied as they are (still missing).
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_scale_rows_cpp(const Rcpp::NumericMatrix& x, int d,
                                        const Rcpp::NumericVector& factors) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    const std::size_t n = x.nrow(), df = x.ncol();
    check_row_factors(df, d, factors);
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(n), static_cast<int>(df)));
    tavo::scale_rows(x.begin(), n, df, static_cast<std::size_t>(d), factors.begin(),
                     out.begin());
    return out;
  });
}

// completed: the rescaled fit's n x (d*f) completion; x: the sample in the
// user's units, n x (d*f). Returns x where it is finite (the observed values
// exactly as given) and completed * factors[p % d] where x is missing; with
// `transpose`, x and the result are d x f x n arrays (x any vector of its
// d f n values, read in place).
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_unscale_completed_cpp(const Rcpp::NumericMatrix& completed,
                                               const Rcpp::NumericVector& x, int d,
                                               const Rcpp::NumericVector& factors,
                                               bool transpose = false) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    const std::size_t n = completed.nrow(), df = completed.ncol();
    const bool same = transpose ? static_cast<double>(XLENGTH(x)) == static_cast<double>(n) * df
                                : Rf_isMatrix(x) && static_cast<std::size_t>(Rf_nrows(x)) == n &&
                                      static_cast<std::size_t>(Rf_ncols(x)) == df;
    if (!same) Rcpp::stop("completed and x must have the same dimensions");
    check_row_factors(df, d, factors);
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(transpose ? df : n),
                                          static_cast<int>(transpose ? n : df)));
    tavo::unscale_completed(completed.begin(), x.begin(), n, df,
                            static_cast<std::size_t>(d), factors.begin(), out.begin(),
                            transpose);
    return out;
  });
}

// ---- a cluster's blocks (tavo_worker.h) -------------------------------------

// x: n x (d*f), non-finite = missing. Returns an external pointer owning a
// copy of x and its missing pattern; freed by its finalizer or
// tavo_block_free_cpp.
// [[Rcpp::export]]
SEXP tavo_block_create_cpp(const arma::mat& x, int d, int f) {
  return guarded([&]() -> SEXP {
    tavo::check_block_dims(d, f);
    tavo::check_columns(x, d, f);
    tavo::check_entries(static_cast<std::uint64_t>(x.n_rows) * x.n_cols);
    Rcpp::XPtr<tavo::TavoBlock> ptr(new tavo::TavoBlock(x, d, f), true,
                                    block_tag(), R_NilValue);
    return ptr;
  });
}

// Covariates in the mean: the block's rows of the design (n x k), before it
// has started; its means are then M_i = sum_j x_ij B_j, every mu given to
// it d x (f k), and its E-steps' answers carry the design products xtx and
// xy.
// [[Rcpp::export]]
void tavo_block_design_cpp(SEXP block, const arma::mat& X) {
  return guarded([&]() -> void {
    get_block(block).set_design(X);
  });
}

// Sums of the observed entries per position (d*f each) and, around `center`
// (d*f values), their total sum of squares: what the default starting mean
// and scale are made of.
// [[Rcpp::export]]
Rcpp::List tavo_block_observed_cpp(SEXP block, const arma::vec& center) {
  return guarded([&]() -> Rcpp::List {
    return observed_list(get_block(block).observed(center));
  });
}

// s: d positive factors the block's row variables are divided by, before it
// has started, once; tavo_block_completed_cpp multiplies them back.
// [[Rcpp::export]]
void tavo_block_scale_cpp(SEXP block, const arma::vec& s) {
  return guarded([&]() -> void {
    get_block(block).scale_rows(s);
  });
}

// mu: d x f. Sets every missing entry to mu at its position (the driver's
// initial completion) and forgets the conditional covariances; may be called
// again to restart the block.
// [[Rcpp::export]]
void tavo_block_start_cpp(SEXP block, const arma::mat& mu) {
  return guarded([&]() -> void {
    get_block(block).start(mu);
  });
}

// One iteration on the block: the E-step in place with mean mu (d x f), row
// precision A (d x d), column precision B (f x f), precision multiplier tau,
// then the block's M-step sums n, G (d x f), U (d x d), V (f x f), s.
// [[Rcpp::export]]
Rcpp::List tavo_block_step_cpp(SEXP block, const arma::mat& mu,
                               const arma::mat& A, const arma::mat& B,
                               double tau, int sweeps) {
  return guarded([&]() -> Rcpp::List {
    const tavo::MStepSums s = get_block(block).step(mu, A, B, tau, sweeps);
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("n") = s.n, Rcpp::Named("G") = s.G,
                                        Rcpp::Named("U") = s.U, Rcpp::Named("V") = s.V,
                                        Rcpp::Named("s") = s.s);
    return with_design_products(out, s.xtx, s.xy);
  });
}

// The block's completed rows, n x (d*f), in the units they were loaded in
// (multiplied back by the row factors of a scaled block).
// [[Rcpp::export]]
arma::mat tavo_block_completed_cpp(SEXP block) {
  return guarded([&]() -> arma::mat {
    return get_block(block).completed();
  });
}

// x: the n x (d*f) rows the block was made from. Its completed rows in x's
// units with x's observed entries as they are (bit for bit, where
// tavo_block_completed_cpp gives them back divided and multiplied by their
// row factor).
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_block_completed_over_cpp(SEXP block,
                                                  const Rcpp::NumericMatrix& x) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    Rcpp::NumericMatrix out(Rcpp::no_init(x.nrow(), x.ncol()));
    get_block(block).completed_over(x.begin(), x.nrow(), x.ncol(), out.begin());
    return out;
  });
}

// The same rows as tavo_block_completed_cpp (x NULL) or
// tavo_block_completed_over_cpp (x the rows the block was made from),
// written to the rows file `path` instead of returned, column by column.
// With `by_observation`, the file holds them observation after observation.
// [[Rcpp::export]]
void tavo_block_write_completed_cpp(SEXP block, SEXP x, std::string path,
                                    bool by_observation = false) {
  return guarded([&]() -> void {
    tavo::TavoBlock& b = get_block(block);
    const tavo::RowsLayout layout =
        by_observation ? tavo::RowsLayout::by_observation : tavo::RowsLayout::by_column;
    if (Rf_isNull(x)) {
      b.write_completed(path, nullptr, 0, 0, layout);
      return;
    }
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rcpp::stop("x must be a double matrix");
    b.write_completed(path, REAL(x), static_cast<std::size_t>(Rf_nrows(x)),
                      static_cast<std::size_t>(Rf_ncols(x)), layout);
  });
}

// Row count, missing-entry count and whether the block has started.
// [[Rcpp::export]]
Rcpp::List tavo_block_info_cpp(SEXP block) {
  return guarded([&]() -> Rcpp::List {
    const tavo::TavoBlock& b = get_block(block);
    return Rcpp::List::create(
        Rcpp::Named("n") = static_cast<double>(b.em.moments.completed.n_rows),
        Rcpp::Named("n_missing") = b.n_missing,
        Rcpp::Named("started") = b.started);
  });
}

// Keeps only the completed rows and, packed, where they were missing.
// [[Rcpp::export]]
void tavo_block_trim_cpp(SEXP block) {
  return guarded([&]() -> void {
    get_block(block).trim();
  });
}

// The missing positions of a kept block, 1-based in its n x (d*f) matrix,
// observation after observation, ascending within each: the order in which
// tavo_block_draws_cpp draws them.
// [[Rcpp::export]]
Rcpp::NumericVector tavo_block_missing_cpp(SEXP block) {
  return guarded([&]() -> Rcpp::NumericVector {
    const arma::vec out = get_block(block).missing_positions();
    return Rcpp::NumericVector(out.begin(), out.end());
  });
}

// Draws for the missing entries of a kept block from their conditional
// normal given the observed entries, at mu (d x f; d x (f k) with a design:
// each row about its own mean), Sc, Ss, sigma2 in the
// units the block holds its rows in (the fit's): one Cholesky factorisation
// per observation, then one draw per column of z ((total missing) x k
// standard normal values, in the order of tavo_block_missing_cpp). Returns
// the draws, (total missing) x k, in that order and in those units.
// [[Rcpp::export]]
arma::mat tavo_block_draws_cpp(SEXP block, const arma::mat& mu,
                               const arma::mat& Sc, const arma::mat& Ss,
                               double sigma2, const arma::mat& z) {
  return guarded([&]() -> arma::mat {
    return get_block(block).draws(mu, Sc, Ss, sigma2, z);
  });
}

// Rows `rows` (1-based, any order) of a kept block with `values` at their
// missing positions: one value per missing entry of those rows, in the
// order of the rows given and ascending within each, or a single value for
// all of them (NA: the rows as a sample with missing entries); with
// `unscale`, in the units the rows were loaded in.
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_block_rows_cpp(SEXP block, const Rcpp::NumericVector& rows,
                                        const Rcpp::NumericVector& values,
                                        bool unscale) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    const arma::mat out = get_block(block).rows(
        rows.begin(), static_cast<std::size_t>(rows.size()), values.begin(),
        static_cast<std::size_t>(values.size()), unscale);
    return Rcpp::NumericMatrix(static_cast<int>(out.n_rows),
                               static_cast<int>(out.n_cols), out.begin());
  });
}

// Starts a refit of a kept block with observation weights `weights` (n
// finite values >= 0; a resample's counts): tavo_block_start_cpp and
// tavo_block_step_cpp then run the refit's iterations, each observation
// weighted, and tavo_block_refit_end_cpp (or any later reading of the block)
// restores the fit's values.
// [[Rcpp::export]]
void tavo_block_refit_begin_cpp(SEXP block, const arma::vec& weights) {
  return guarded([&]() -> void {
    get_block(block).refit_begin(weights);
  });
}

// Ends the refit of a kept block; nothing to do when none is under way.
// [[Rcpp::export]]
void tavo_block_refit_end_cpp(SEXP block) {
  return guarded([&]() -> void {
    get_block(block).refit_end();
  });
}

// Frees the block now rather than at garbage collection; safe to repeat.
// [[Rcpp::export]]
void tavo_block_free_cpp(SEXP block) {
  return guarded([&]() -> void {
    check_block_pointer(block);
    tavo::TavoBlock* b = static_cast<tavo::TavoBlock*>(R_ExternalPtrAddr(block));
    if (b == NULL) return;
    R_ClearExternalPtr(block);
    delete b;
  });
}

// ---- blocks fitted by "ecm" -------------------------------------------------

// Starts the block for the "ecm" fit: keeps the rows with their missing
// entries non-finite beside the completed rows, completes them from mu and
// sets up the exact E-step with the statistics around `centre` (d f values,
// common to all blocks). sweeps, block_limit and sum_limit as for
// tavo_fit_cpp; d f must be at most sum_limit, so that the E-step leaves
// statistics.
// [[Rcpp::export]]
void tavo_block_ecm_start_cpp(SEXP block, const arma::mat& mu,
                              const arma::vec& centre, int sweeps,
                              int block_limit, int sum_limit) {
  return guarded([&]() -> void {
    get_block(block).ecm_start(mu, centre, sweeps, block_limit, sum_limit);
  });
}

// The exact E-step of a started "ecm" block at (mu, Ss, Sc, sigma2): fills
// in the completed rows and returns the block's log-likelihood at these
// parameters (NaN where undefined), its row count n, its statistics sum
// (d f values) and outer ((d f) x (d f)) around the centre, and the number
// of its rows that took the Gauss-Seidel engine.
// [[Rcpp::export]]
Rcpp::List tavo_block_ecm_estep_cpp(SEXP block, const arma::mat& mu,
                                    const arma::mat& Ss, const arma::mat& Sc,
                                    double sigma2) {
  return guarded([&]() -> Rcpp::List {
    const tavo::ExactEStep& es = get_block(block).ecm_estep(mu, Ss, Sc, sigma2);
    const tavo::CompleteStats& s = es.stats();
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("loglik") = es.loglik(), Rcpp::Named("n") = s.n,
        Rcpp::Named("sum") = Rcpp::NumericVector(s.sum.begin(), s.sum.end()),
        Rcpp::Named("outer") = s.outer,
        Rcpp::Named("fallback") = static_cast<double>(es.fallback_rows()));
    return with_design_products(out, s.xtx, s.xy);
  });
}

// What the pairwise covariances of a started "ecm" block are made of
// (ExactEStep::pairwise_sums): list(P, N), (d f) x (d f) each, which the
// blocks' add up; NULL for a block whose E-step keeps none.
// [[Rcpp::export]]
SEXP tavo_block_pairwise_cpp(SEXP block) {
  return guarded([&]() -> SEXP {
    const tavo::TavoBlock& b = get_block(block);
    if (!b.ecm) Rcpp::stop("block has not been started for the ecm fit");
    arma::mat P, N;
    if (!b.ecm->estep->pairwise_sums(P, N)) return R_NilValue;
    return Rcpp::List::create(Rcpp::Named("P") = P, Rcpp::Named("N") = N);
  });
}

// The start of an "ecm" fit of one mean from the pairwise sums P, N of its
// sample's blocks (added) and its n observations, refined from `start` (mu,
// Sc, Ss, sigma2) as the fit of a sample held in one process refines it
// (tavo::pairwise_start_point): list(mu, Sc, Ss, sigma2); the model as for
// tavo_fit_cpp.
// [[Rcpp::export]]
Rcpp::List tavo_pairwise_start_cpp(const arma::mat& P, const arma::mat& N, double n, int d,
                                   int f, arma::mat mu, arma::mat Sc, arma::mat Ss,
                                   double sigma2, Rcpp::IntegerVector structure, double ridge,
                                   arma::vec prior_rows, arma::vec prior_cols,
                                   int cm_rounds) {
  return guarded([&]() -> Rcpp::List {
    tavo::check_dims(d, f);
    const arma::uword ud = d, uf = f;
    tavo::check_start(ud, uf, mu, Sc, Ss, sigma2);
    const tavo::FitModel model = tavo::fit_model(
        Rcpp::as<std::vector<int>>(structure), ridge, prior_rows, prior_cols, ud, uf);
    const tavo::MStepResult p = tavo::pairwise_start_point(
        P, N, tavo::MStepResult{mu, Ss, Sc, sigma2}, n, ud, uf, model, cm_rounds);
    return Rcpp::List::create(Rcpp::Named("mu") = p.mu, Rcpp::Named("Sc") = p.Sc,
                              Rcpp::Named("Ss") = p.Ss, Rcpp::Named("sigma2") = p.sigma2);
  });
}

// The observed-data log-likelihood of the block's rows at (mu, Sc, Ss,
// sigma2), summed (NA where undefined).
// [[Rcpp::export]]
double tavo_block_loglik_cpp(SEXP block, const arma::mat& mu,
                             const arma::mat& Sc, const arma::mat& Ss,
                             double sigma2) {
  return guarded([&]() -> double {
    return get_block(block).loglik(mu, Sc, Ss, sigma2);
  });
}

// ---- reshaping ---------------------------------------------------------------

// x: a double vector holding a rows x cols column-major matrix (e.g. a
// d x f x n array as (d f) x n), read in place. Returns its transpose, a
// cols x rows matrix; with `factors` (d values, d dividing rows), the
// finite entries of row p of x divided by factors[p % d] on the way (the
// rescaled rows of an array, as tavo_scale_rows_cpp makes them).
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_transpose_cpp(const Rcpp::NumericVector& x, double rows,
                                       double cols,
                                       const Rcpp::NumericVector& factors) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    if (!(rows >= 0 && cols >= 0 && rows <= INT_MAX && cols <= INT_MAX &&
          rows == std::floor(rows) && cols == std::floor(cols)) ||
        static_cast<double>(x.size()) != rows * cols) {
      Rcpp::stop("x must hold rows * cols values");
    }
    const std::size_t r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
    if (factors.size() > 0 && r % static_cast<std::size_t>(factors.size()) != 0) {
      Rcpp::stop("the number of factors must divide rows");
    }
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(c), static_cast<int>(r)));
    if (factors.size() > 0) {
      tavo::transpose_scaled(x.begin(), r, c, factors.size(), factors.begin(), out.begin());
    } else {
      tavo::transpose(x.begin(), r, c, out.begin());
    }
    return out;
  });
}

// ---- rows through files (row_files.h) ----------------------------------------

namespace {

// A whole number of rows or columns an R matrix can have.
std::size_t matrix_extent(double v, const char* message) {
  if (!(v >= 0 && v <= INT_MAX && v == std::floor(v))) Rcpp::stop(message);
  return static_cast<std::size_t>(v);
}

// first, ..., first + count - 1 (1-based) within 1, ..., n: the 0-based first.
std::size_t stretch_start(double first, double count, std::size_t n, const char* message) {
  if (!(first >= 1 && count >= 0 && first == std::floor(first) && count == std::floor(count) &&
        first - 1 + count <= static_cast<double>(n))) {
    Rcpp::stop(message);
  }
  return static_cast<std::size_t>(first) - 1;
}

// Rows of a sample to be written to a file or packed: their count, their
// length and the writer of the rows to a sink.
struct RowsSelection {
  std::size_t rows, cols;
  std::function<void(tavo::RowsSink&)> put;
};

// x: an n x cols matrix; its rows first, ..., first + count - 1 (1-based),
// column by column.
RowsSelection select_rows(const Rcpp::NumericMatrix& x, double first, double count) {
  const std::size_t n = x.nrow();
  const std::size_t from = stretch_start(first, count, n, "first and count must select rows of x");
  const double* v = x.begin();
  const std::size_t rows = static_cast<std::size_t>(count), cols = x.ncol();
  return {rows, cols, [=](tavo::RowsSink& sink) {
    tavo::write_rows(sink, rows, cols, [&](std::size_t p, double*) { return v + p * n + from; });
  }};
}

// y: a double vector of df values per observation, observation after
// observation (a d x f x n array, read in place); its observations first,
// ..., first + count - 1 (1-based), by observation: a straight copy of that
// stretch of y.
RowsSelection select_observations(const Rcpp::NumericVector& y, double df, double first,
                                  double count) {
  const std::size_t n = array_observations(y, df);
  const std::size_t start =
      stretch_start(first, count, n, "first and count must select observations of y");
  const std::size_t p = static_cast<std::size_t>(df), rows = static_cast<std::size_t>(count);
  const double* from = y.begin() + start * p;
  return {rows, p, [=](tavo::RowsSink& sink) {
    tavo::write_observations(sink, rows, p, [&](std::size_t i0, std::size_t, double*) {
      return from + i0 * p;
    });
  }};
}

// A raw vector of `size` bytes filled by put(), made straight into R's
// memory: the only copy a packet costs its maker.
SEXP packet_of(std::size_t size, const std::function<void(tavo::RowsSink&)>& put) {
  if (size > static_cast<std::size_t>(R_XLEN_T_MAX)) {
    Rcpp::stop("a packet of rows would be longer than R's longest vector");
  }
  Rcpp::Shield<SEXP> out(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
  tavo::PacketSink sink(RAW(out), size);
  put(sink);
  return out;
}

}  // namespace

// x: an n x cols matrix. Writes its rows first, ..., first + count - 1
// (1-based) to the rows file `path`.
// [[Rcpp::export]]
void tavo_rows_write_cpp(const Rcpp::NumericMatrix& x, double first, double count,
                         std::string path) {
  return guarded([&]() -> void {
    tavo::write_to_file(path, select_rows(x, first, count).put);
  });
}

// y: a double vector of df values per observation, observation after
// observation (a d x f x n array, read in place). Writes its observations
// first, ..., first + count - 1 (1-based) to the rows file `path`, by
// observation: a straight copy of that stretch of y.
// [[Rcpp::export]]
void tavo_observations_write_cpp(const Rcpp::NumericVector& y, double df, double first,
                                 double count, std::string path) {
  return guarded([&]() -> void {
    tavo::write_to_file(path, select_observations(y, df, first, count).put);
  });
}

// The same rows as tavo_rows_write_cpp (y a matrix, df NULL) or
// tavo_observations_write_cpp (y an array of df values per observation),
// packed into a raw vector, which a cluster's connection carries as bytes.
// [[Rcpp::export]]
SEXP tavo_rows_pack_cpp(SEXP y, SEXP df, double first, double count) {
  return guarded([&]() -> SEXP {
    // The selection points into x or v, which live until the packet is made.
    if (Rf_isNull(df)) {
      const Rcpp::NumericMatrix x(y);
      const RowsSelection s = select_rows(x, first, count);
      return packet_of(tavo::packet_size(s.rows, s.cols), s.put);
    }
    const Rcpp::NumericVector v(y);
    const RowsSelection s = select_observations(v, Rcpp::as<double>(df), first, count);
    return packet_of(tavo::packet_size(s.rows, s.cols), s.put);
  });
}

// The rows files `paths`, holding rows[k] x cols values each, read into one
// sum(rows) x cols matrix, stacked in the order given; with `by_observation`
// (files written by observation only) into its transpose, cols x sum(rows):
// the observations side by side, as a d x f x n array holds them.
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_rows_read_cpp(const Rcpp::CharacterVector& paths,
                                       const Rcpp::NumericVector& rows, double cols,
                                       bool by_observation = false) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    if (paths.size() != rows.size()) Rcpp::stop("paths and rows must have the same length");
    const std::size_t c = matrix_extent(cols, "cols must be a whole number of columns");
    double total = 0;
    for (R_xlen_t k = 0; k < rows.size(); ++k) {
      matrix_extent(rows[k], "rows must be whole numbers of rows");
      if (Rcpp::CharacterVector::is_na(paths[k])) Rcpp::stop("paths must not be NA");
      total += rows[k];
    }
    const std::size_t n = matrix_extent(total, "the files must hold fewer than 2^31 rows");
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(by_observation ? c : n),
                                          static_cast<int>(by_observation ? n : c)));
    tavo::prefault(out.begin(), n * c);
    std::size_t at = 0;
    for (R_xlen_t k = 0; k < rows.size(); ++k) {
      const std::size_t r = static_cast<std::size_t>(rows[k]);
      const std::string path = Rcpp::as<std::string>(paths[k]);
      if (by_observation) {
        tavo::read_rows_file(path, r, c, out.begin() + at * c, r, tavo::RowsLayout::by_observation);
      } else {
        tavo::read_rows_file(path, r, c, out.begin() + at, n, tavo::RowsLayout::by_column);
      }
      at += r;
    }
    return out;
  });
}

// ---- rows through packets (row_files.h) ----------------------------------------

namespace {

tavo::PacketView open_raw_packet(SEXP packet, const std::string& name) {
  if (TYPEOF(packet) != RAWSXP) Rcpp::stop(name + " is not a packet of rows: not a raw vector");
  return tavo::open_packet(RAW(packet), static_cast<std::size_t>(XLENGTH(packet)), name);
}

}  // namespace

// The rows x cols block a packet holds (tavo_rows_pack_cpp(),
// tavo_block_pack_cpp()), as a matrix; `name` names the packet in the
// errors. A packet made on a machine of the other byte order is turned.
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_packet_rows_cpp(SEXP packet, double rows, double cols,
                                         std::string name) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    const tavo::PacketView v = open_raw_packet(packet, name);
    const std::size_t r = matrix_extent(rows, "rows must be a whole number of rows");
    const std::size_t c = matrix_extent(cols, "cols must be a whole number of columns");
    // A packet of another shape is refused before anything is allocated.
    if (v.rows != r || v.cols != c) {
      tavo::read_rows_packet(v, name, r, c, nullptr, r, tavo::RowsLayout::by_column);
    }
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(r), static_cast<int>(c)));
    tavo::read_rows_packet(v, name, r, c, out.begin(), r, tavo::RowsLayout::by_column);
    return out;
  });
}

// An n x cols matrix (cols x n with by_observation) whose values are left
// to tavo_packet_into_cpp().
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_rows_alloc_cpp(double n, double cols, bool by_observation) {
  return guarded([&]() -> Rcpp::NumericMatrix {
    const std::size_t r = matrix_extent(n, "n must be a whole number of rows");
    const std::size_t c = matrix_extent(cols, "cols must be a whole number of columns");
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(by_observation ? c : r),
                                          static_cast<int>(by_observation ? r : c)));
    tavo::prefault(out.begin(), r * c);
    return out;
  });
}

// Puts the block a packet holds at rows at + 1, ..., at + rows of `out`, in
// place: an n x cols matrix, or with by_observation its transpose, cols x n
// (the observations of a d x f x n array). A packet of rows holds them; a
// packet of missing values (tavo_block_pack_cpp() with `missing`) holds the
// values of the block's non-finite entries in x (of out's shape and order):
// the block is then x's rows with those values put in, in the order the
// packet gives them. `out` must be the caller's own (tavo_rows_alloc_cpp()).
// [[Rcpp::export]]
void tavo_packet_into_cpp(Rcpp::NumericMatrix out, double at, SEXP packet, double rows,
                          bool by_observation, SEXP x, std::string name) {
  return guarded([&]() -> void {
    const tavo::PacketView v = open_raw_packet(packet, name);
    const std::size_t n = by_observation ? out.ncol() : out.nrow();
    const std::size_t cols = by_observation ? out.nrow() : out.ncol();
    const std::size_t from = stretch_start(at + 1, rows, n, "at and rows must select rows of out");
    const std::size_t r = static_cast<std::size_t>(rows);
    if (v.kind != tavo::PacketView::missing_values) {
      tavo::read_rows_packet(v, name, r, cols, out.begin() + (by_observation ? from * cols : from),
                             n, by_observation ? tavo::RowsLayout::by_observation
                                               : tavo::RowsLayout::by_column);
      return;
    }
    if (TYPEOF(x) != REALSXP || static_cast<std::size_t>(XLENGTH(x)) != n * cols) {
      Rcpp::stop("x must be a double matrix of out's shape");
    }
    const double* y = REAL(x);
    double* o = out.begin();
    // Positions of the block in the order the packet's values come in:
    // column by column, or observation by observation (where they are
    // contiguous).
    const auto each = [&](const std::function<void(std::size_t)>& visit) {
      if (by_observation) {
        for (std::size_t k = from * cols; k < (from + r) * cols; ++k) visit(k);
      } else {
        for (std::size_t p = 0; p < cols; ++p) {
          for (std::size_t i = from; i < from + r; ++i) visit(i + p * n);
        }
      }
    };
    std::size_t missing = 0;
    each([&](std::size_t k) { missing += !tavo::is_finite(y[k]); });
    if (v.rows != missing || v.cols != 1) {
      Rcpp::stop(name + " holds " + std::to_string(v.rows * v.cols) + " values for the " +
                 std::to_string(missing) + " missing entries of its rows");
    }
    const unsigned char* next = v.values;
    each([&](std::size_t k) {
      if (tavo::is_finite(y[k])) {
        o[k] = y[k];
      } else {
        tavo::copy_values(v, next, 1, o + k);
        next += sizeof(double);
      }
    });
  });
}

// The completed rows of the block, as tavo_block_completed_cpp (x NULL) or
// tavo_block_completed_over_cpp (x the rows the block was made from) give
// them, packed (tavo_packet_rows_cpp() reads them), observation after
// observation with `by_observation`. With `missing` (x given), only the
// values of x's non-finite entries, in that order (tavo_packet_into_cpp()
// puts them into x's rows).
// [[Rcpp::export]]
SEXP tavo_block_pack_cpp(SEXP block, SEXP x, bool by_observation, bool missing) {
  return guarded([&]() -> SEXP {
    tavo::TavoBlock& b = get_block(block);
    const tavo::RowsLayout layout =
        by_observation ? tavo::RowsLayout::by_observation : tavo::RowsLayout::by_column;
    const std::size_t n = b.em.moments.completed.n_rows, df = b.em.moments.completed.n_cols;
    const double* v = nullptr;
    if (!Rf_isNull(x)) {
      if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || static_cast<std::size_t>(Rf_nrows(x)) != n ||
          static_cast<std::size_t>(Rf_ncols(x)) != df) {
        Rcpp::stop("x must be a double matrix of the block's dimensions");
      }
      v = REAL(x);
    } else if (missing) {
      Rcpp::stop("the missing values need x, the rows the block was made from");
    }
    if (missing) {
      return packet_of(tavo::packet_size(tavo::TavoBlock::count_missing(v, n, df), 1),
                       [&](tavo::RowsSink& sink) { b.put_missing(sink, v, n, df, layout); });
    }
    return packet_of(tavo::packet_size(n, df),
                     [&](tavo::RowsSink& sink) { b.put_completed(sink, v, n, df, layout); });
  });
}

// ---- the process -------------------------------------------------------------

// Sets TCP_NODELAY on this process's connected TCP sockets to `ports`
// (socket_options.h): the number set.
// [[Rcpp::export]]
int tavo_send_without_delay_cpp(const Rcpp::IntegerVector& ports) {
  return guarded([&]() -> int {
    return tavo::send_without_delay(std::vector<int>(ports.begin(), ports.end()));
  });
}


// The process's limits on address space and on data, in bytes (Inf when
// unlimited), and how much of each it holds; NaN where the system does
// not say. R's memory checks weigh them against what a call will need.
// [[Rcpp::export]]
Rcpp::List tavo_memory_limits_cpp() {
  const ProcessMemory m = process_memory();
  return Rcpp::List::create(Rcpp::Named("address_limit") = m.address_limit,
                            Rcpp::Named("data_limit") = m.data_limit,
                            Rcpp::Named("address_used") = m.address_used,
                            Rcpp::Named("data_used") = m.data_used);
}

// ---- what the core asks of R (host.h) ---------------------------------------

// The M-step's breakdown as R sees it: a condition of class
// "tavo_breakdown" (the exception's class name, as for tavo_error). It is an
// Rcpp::exception, made as Rcpp::stop makes one, so that it is an error like
// every other fail() raises in all but its class.
class tavo_breakdown : public Rcpp::exception {
 public:
  using Rcpp::exception::exception;
};

namespace tavo {

void fail(const std::string& message) { Rcpp::stop(message); }

void fail_breakdown(const std::string& message) {
  throw tavo_breakdown(message.c_str());
}

void out_of_memory(const std::string& what, double bytes) {
  throw tavo_error(out_of_memory_message(what, bytes));
}

bool attempt(const std::function<void()>& work) {
  try {
    work();
  } catch (const Rcpp::exception&) {
    return false;
  }
  return true;
}

void check_interrupt() { Rcpp::checkUserInterrupt(); }

double na_real() { return NA_REAL; }

bool is_na(double v) { return Rcpp::NumericVector::is_na(v); }

}  // namespace tavo
