// One EM fit spread over several processes: each process keeps a block of
// contiguous rows (its completed data, missing pattern and conditional
// covariances) in native memory between iterations, runs the E-step on it and
// returns the M-step's sums; the process that drives the fit adds the sums of
// all blocks and finishes the M-step. Because the sums of disjoint blocks add
// up to the sums of their union, one block holding the whole sample repeats
// the single-process driver's arithmetic exactly.
#include "estimation.h"
#include "tavo_fit.h"
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// The state of a block fitted by "ecm": the rows with their missing entries
// non-finite (x, the exact E-step reads them beside the completed rows) and
// the E-step over them, which keeps the conditional covariances and the
// statistics of the complete rows between E-steps.
struct BlockEcm {
  arma::mat x;
  std::unique_ptr<ExactEStep> estep;  // refers to x, the block's pattern and completed rows
  InterruptPoint interrupt;
};

// A block's state, kept from one iteration to the next (the warm start).
struct TavoBlock {
  arma::uword d, f;
  MissingPattern pattern;  // released by trim_block once the fit has ended
  // The same positions, packed by trim_block and kept with the completed
  // rows: imputations and refits need to know what was missing.
  PackedPattern packed;
  // Memory of work.conditional_cov (declared first: it outlives the views);
  // made by the first step after a start.
  std::unique_ptr<double[]> cov_store;
  TavoMoments work;        // completed: the raw rows until start_block
  // Observation weights: all 1 (every observation counts once) except
  // during a refit, when they are the counts of a resample.
  arma::vec weights;
  bool weighted;
  // During a refit of a kept block, the fit's completed values at the
  // missing positions (in packed order), put back when the refit ends.
  arma::vec held;
  bool refitting;
  // Row factors (d values) the stored rows were divided by, empty while
  // the block holds the rows as loaded.
  arma::vec scale;
  double n_missing;
  bool started;
  bool kept;
  // Set while the block is fitted by "ecm" (tavo_block_ecm_start_cpp);
  // declared last, so that it goes before what it refers to.
  std::unique_ptr<BlockEcm> ecm;
};

// The tag marks pointers made here, so a foreign external pointer (or one
// whose process has gone, which arrives as NULL after serialisation) is
// refused instead of dereferenced.
SEXP block_tag() { return Rf_install("tavo_block"); }

TavoBlock& get_block(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != block_tag()) {
    Rcpp::stop("block must be a block state created by this package");
  }
  TavoBlock* b = static_cast<TavoBlock*>(R_ExternalPtrAddr(ptr));
  if (b == NULL) {
    Rcpp::stop("block state is not available in this process (released, or created in another R session)");
  }
  return *b;
}

void check_dims(int d, int f) {
  if (d < 1) Rcpp::stop("d must be a positive number of rows");
  if (f < 1) Rcpp::stop("f must be a positive number of columns");
  // 64-bit product: d * f in 32 bits could overflow.
  if (static_cast<std::int64_t>(d) * f > 0xFFFFFFFFLL) {
    Rcpp::stop("d * f is too large");
  }
}

void check_shape(const arma::mat& m, arma::uword r, arma::uword c,
                 const char* msg) {
  if (m.n_rows != r || m.n_cols != c) Rcpp::stop(msg);
}

// Ends a refit of a kept block, if one is under way (or was abandoned by an
// interrupted call): the fit's values go back to the missing positions and
// the state the iterations needed is released. Afterwards the block is as
// the fit left it, bit for bit.
void finish_refit(TavoBlock& b) {
  if (!b.refitting) return;
  double* Y = b.work.completed.memptr();
  const std::size_t n = b.work.completed.n_rows;
  const arma::uword rows = b.packed.rows();
  InterruptBudget budget;
  for (arma::uword i = 0; i < rows; ++i) {
    const std::size_t first = b.packed.start[i], last = b.packed.start[i + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t k = first; k < last; ++k) {
      Y[i + static_cast<std::size_t>(b.packed.pos[k]) * n] = b.held[k];
    }
  }
  b.ecm.reset();  // before the pattern it refers to
  b.work.conditional_cov.clear();
  b.cov_store.reset();
  MissingPattern().swap(b.pattern);
  b.weights.reset();
  b.weighted = false;
  b.held.reset();
  b.refitting = false;
  b.started = false;
}

// A block whose fit has ended (trim_block), refit or not.
TavoBlock& kept_block(SEXP ptr) {
  TavoBlock& b = get_block(ptr);
  if (!b.kept) Rcpp::stop("block is not kept: its fit has not ended");
  return b;
}

}  // namespace

// x: n x (d*f), non-finite = missing. Returns an external pointer owning a
// copy of x and its missing pattern; freed by its finalizer or block_free.
// [[Rcpp::export]]
SEXP tavo_block_create_cpp(const arma::mat& x, int d, int f) {
  check_dims(d, f);
  if (static_cast<std::int64_t>(x.n_cols) != static_cast<std::int64_t>(d) * f) {
    Rcpp::stop("x has an incompatible number of columns");
  }
  // Armadillo indexes with 32-bit words here: a larger block would make its
  // element offsets wrap around, so refuse it instead of computing garbage.
  if (static_cast<std::uint64_t>(x.n_rows) * x.n_cols > 0xFFFFFFFFull) {
    Rcpp::stop("x has more than 2^32 - 1 entries; split the sample into blocks");
  }
  TavoBlock* b = new TavoBlock;
  Rcpp::XPtr<TavoBlock> ptr(b, true, block_tag(), R_NilValue);
  b->d = d;
  b->f = f;
  b->pattern = missing_pattern(x);
  b->work.completed.set_size(x.n_rows, x.n_cols);
  advise_huge_pages(b->work.completed.memptr(), sizeof(double) * x.n_elem);
  if (x.n_elem > 0) {
    std::copy(x.begin(), x.end(), b->work.completed.begin());
  }
  b->work.scale_correction = 0.0;
  b->weights.ones(x.n_rows);
  b->weighted = false;
  b->refitting = false;
  double m = 0;
  for (const arma::uvec& p : b->pattern) m += p.n_elem;
  b->n_missing = m;
  b->started = false;
  b->kept = false;
  return ptr;
}

// Sums of the observed entries per position (d*f each) and, around `center`
// (d*f values), their total sum of squares: what the default starting mean
// and scale are made of.
// [[Rcpp::export]]
Rcpp::List tavo_block_observed_cpp(SEXP block, const arma::vec& center) {
  const TavoBlock& b = get_block(block);
  const arma::mat& Y = b.work.completed;
  const arma::uword n = Y.n_rows, df = b.d * b.f;
  if (center.n_elem != df) Rcpp::stop("center must have d * f elements");
  if (b.pattern.size() != n) Rcpp::stop("block state has been trimmed");
  // Observed = not listed in the pattern: the completed data hold filled-in
  // values at the missing positions once the block has started.
  const ObservedSums s = observed_sums(Y.memptr(), n, df, center, &b.pattern);
  return observed_sums_list(s);
}

// s: d positive factors. Divides the stored entries of row variable r
// (positions p with p mod d == r) by s[r], so that the fit runs in units
// where every row variable has unit spread; the block keeps s, and
// tavo_block_completed_cpp hands the rows back multiplied by it. Only before
// the block has started, and once.
// [[Rcpp::export]]
void tavo_block_scale_cpp(SEXP block, const arma::vec& s) {
  TavoBlock& b = get_block(block);
  if (s.n_elem != b.d) Rcpp::stop("s must have d elements");
  for (arma::uword r = 0; r < b.d; ++r) {
    if (!is_finite(s[r]) || !(s[r] > 0)) Rcpp::stop("s must be finite and positive");
  }
  if (b.started) Rcpp::stop("block has already been started");
  if (!b.scale.is_empty()) Rcpp::stop("block has already been scaled");
  if (b.pattern.size() != b.work.completed.n_rows) Rcpp::stop("block state has been trimmed");
  arma::mat& Y = b.work.completed;
  const arma::uword n = Y.n_rows;
  // A division, not a product with 1 / s[r]: the same numbers as dividing
  // the sample in R. Missing entries stay non-finite.
  for (arma::uword p = 0; p < Y.n_cols; ++p) {
    const double sr = s[p % b.d];
    double* y = Y.colptr(p);
    for (arma::uword i = 0; i < n; ++i) y[i] /= sr;
  }
  b.scale = s;
}

// mu: d x f. Sets every missing entry to mu at its position (the driver's
// initial completion) and forgets the conditional covariances; may be called
// again to restart the block.
// [[Rcpp::export]]
void tavo_block_start_cpp(SEXP block, const arma::mat& mu) {
  TavoBlock& b = get_block(block);
  check_shape(mu, b.d, b.f, "mu must be a d x f matrix");
  const arma::uword n = b.work.completed.n_rows;
  if (b.pattern.size() != n) Rcpp::stop("block state has been trimmed");
  // A restart forgets the covariances first (views, then their memory); the
  // next step makes fresh ones.
  b.started = false;
  b.ecm.reset();
  b.work.conditional_cov.clear();
  b.cov_store.reset();
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uvec& p = b.pattern[i];
    for (arma::uword k = 0; k < p.n_elem; ++k) b.work.completed.at(i, p[k]) = mu[p[k]];
  }
  b.started = true;
}

// One iteration on the block: the E-step in place with mean mu (d x f), row
// precision A (d x d), column precision B (f x f), precision multiplier tau,
// then the block's M-step sums n, G (d x f), U (d x d), V (f x f), s.
// [[Rcpp::export]]
Rcpp::List tavo_block_step_cpp(SEXP block, const arma::mat& mu,
                               const arma::mat& A, const arma::mat& B,
                               double tau, int sweeps) {
  TavoBlock& b = get_block(block);
  if (!b.started) Rcpp::stop("block has not been started");
  if (b.pattern.size() != b.work.completed.n_rows) Rcpp::stop("block state has been trimmed");
  check_shape(mu, b.d, b.f, "mu must be a d x f matrix");
  check_shape(A, b.d, b.d, "A must be a d x d matrix");
  check_shape(B, b.f, b.f, "B must be an f x f matrix");
  if (!is_finite(tau) || !(tau > 0)) Rcpp::stop("tau must be finite and positive");
  // The covariances, all unusable (NaN) until this E-step computes them, in
  // one buffer made on the first step after a start.
  if (!b.cov_store) b.cov_store = covariance_store(b.pattern, b.work.conditional_cov);
  update_moments(b.work, b.d, b.f, mu, A, B, tau, b.pattern, b.weights, sweeps,
                 1.0, true);
  const MStepSums s = m_step_sums(b.d, b.f, b.work, mu, A, B,
                                  b.weighted ? &b.weights : nullptr);
  return Rcpp::List::create(Rcpp::Named("n") = s.n, Rcpp::Named("G") = s.G,
                            Rcpp::Named("U") = s.U, Rcpp::Named("V") = s.V,
                            Rcpp::Named("s") = s.s);
}

// The block's completed rows, n x (d*f), in the units they were loaded in
// (multiplied back by the row factors of a scaled block).
// [[Rcpp::export]]
arma::mat tavo_block_completed_cpp(SEXP block) {
  TavoBlock& b = get_block(block);
  finish_refit(b);
  arma::mat out = b.work.completed;
  if (!b.scale.is_empty()) {
    const arma::uword n = out.n_rows;
    for (arma::uword p = 0; p < out.n_cols; ++p) {
      const double sr = b.scale[p % b.d];
      double* y = out.colptr(p);
      for (arma::uword i = 0; i < n; ++i) y[i] *= sr;
    }
  }
  return out;
}

// Row count, missing-entry count and whether the block has started.
// [[Rcpp::export]]
Rcpp::List tavo_block_info_cpp(SEXP block) {
  const TavoBlock& b = get_block(block);
  return Rcpp::List::create(
      Rcpp::Named("n") = static_cast<double>(b.work.completed.n_rows),
      Rcpp::Named("n_missing") = b.n_missing,
      Rcpp::Named("started") = b.started);
}

// Keeps only the completed rows and, packed, where they were missing: the
// pattern's vectors and the conditional covariances are needed by
// iterations only.
// [[Rcpp::export]]
void tavo_block_trim_cpp(SEXP block) {
  TavoBlock& b = get_block(block);
  finish_refit(b);
  b.ecm.reset();
  if (!b.kept) {
    if (b.pattern.size() != b.work.completed.n_rows) Rcpp::stop("block state has been trimmed");
    b.packed = pack_pattern(b.pattern);
    b.kept = true;
  }
  MissingPattern().swap(b.pattern);
  std::vector<arma::mat>().swap(b.work.conditional_cov);
  b.cov_store.reset();
  b.weights.reset();
  b.started = false;
}

// The missing positions of a kept block, 1-based in its n x (d*f) matrix,
// observation after observation, ascending within each: the order in which
// tavo_block_draws_cpp draws them. Doubles, since a block may hold more than
// 2^31 entries.
// [[Rcpp::export]]
Rcpp::NumericVector tavo_block_missing_cpp(SEXP block) {
  TavoBlock& b = kept_block(block);
  const double n = static_cast<double>(b.work.completed.n_rows);
  const arma::uword rows = b.packed.rows();
  Rcpp::NumericVector out(Rcpp::no_init(b.packed.pos.size()));
  InterruptBudget budget;
  for (arma::uword i = 0; i < rows; ++i) {
    const std::size_t first = b.packed.start[i], last = b.packed.start[i + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t k = first; k < last; ++k) {
      out[k] = static_cast<double>(b.packed.pos[k]) * n + static_cast<double>(i) + 1.0;
    }
  }
  return out;
}

// Draws for the missing entries of a kept block from their conditional
// normal given the observed entries, at mu (d x f), Sc, Ss, sigma2 in the
// units the block holds its rows in (the fit's): one Cholesky factorisation
// per observation, then one draw per column of z ((total missing) x k
// standard normal values, in the order of tavo_block_missing_cpp). Returns
// the draws, (total missing) x k, in that order and in those units; the
// same numbers as tavo_conditional_cpp gives for the block's rows.
// [[Rcpp::export]]
arma::mat tavo_block_draws_cpp(SEXP block, const arma::mat& mu,
                               const arma::mat& Sc, const arma::mat& Ss,
                               double sigma2, const arma::mat& z) {
  TavoBlock& b = kept_block(block);
  finish_refit(b);
  arma::mat draws;
  conditional_draws(b.work.completed, b.packed, static_cast<int>(b.d),
                    static_cast<int>(b.f), mu, Sc, Ss, sigma2, z, nullptr, draws);
  return draws;
}

// Rows `rows` (1-based, any order) of a kept block with `values` at their
// missing positions: one value per missing entry of those rows, in the
// order of the rows given and ascending within each, or a single value for
// all of them (NA: the rows as a sample with missing entries). With
// `unscale`, in the units the rows were loaded in: every entry, observed or
// not, multiplied by its row factor, so that the observed entries are
// those tavo_block_completed_cpp hands out; otherwise in the block's units.
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_block_rows_cpp(SEXP block, const Rcpp::NumericVector& rows,
                                        const Rcpp::NumericVector& values,
                                        bool unscale) {
  TavoBlock& b = kept_block(block);
  finish_refit(b);
  const arma::mat& Y = b.work.completed;
  const std::size_t n = Y.n_rows, df = Y.n_cols;
  const R_xlen_t nr = rows.size();
  if (static_cast<std::uint64_t>(nr) * df > 0xFFFFFFFFull) {
    Rcpp::stop("rows must select fewer than 2^32 entries");
  }
  std::vector<arma::uword> at(nr);
  std::size_t total = 0;
  for (R_xlen_t k = 0; k < nr; ++k) {
    const double r = rows[k];
    if (!(r >= 1 && r <= static_cast<double>(n)) || r != std::floor(r)) {
      Rcpp::stop("rows must be row numbers of the block");
    }
    at[k] = static_cast<arma::uword>(r - 1);
    total += b.packed.count(at[k]);
  }
  const bool one = values.size() == 1;
  if (!one && static_cast<std::size_t>(values.size()) != total) {
    Rcpp::stop("values must have one value per missing entry of the rows, or a single value");
  }
  const bool scaled = unscale && !b.scale.is_empty();
  Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(nr), static_cast<int>(df)));
  double* o = out.begin();
  InterruptBudget budget;
  // Observed entries column by column (the block's own layout), ...
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(nr));
    const double* y = Y.colptr(p);
    double* op = o + p * nr;
    if (scaled) {
      const double sr = b.scale[p % b.d];
      for (R_xlen_t k = 0; k < nr; ++k) op[k] = y[at[k]] * sr;
    } else {
      for (R_xlen_t k = 0; k < nr; ++k) op[k] = y[at[k]];
    }
  }
  // ... then the missing ones row by row.
  std::size_t next = 0;
  for (R_xlen_t k = 0; k < nr; ++k) {
    const std::size_t first = b.packed.start[at[k]], last = b.packed.start[at[k] + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t q = first; q < last; ++q, ++next) {
      const arma::uword p = b.packed.pos[q];
      const double v = one ? values[0] : values[next];
      o[k + static_cast<std::size_t>(p) * nr] = scaled ? v * b.scale[p % b.d] : v;
    }
  }
  return out;
}

// Starts a refit of a kept block with observation weights `weights` (n
// finite values >= 0; a resample's counts): holds the fit's values at the
// missing positions, so that tavo_block_refit_end_cpp (or any later reading
// of the block) restores them, and restores the pattern the iterations
// need. tavo_block_start_cpp and tavo_block_step_cpp then run the refit's
// iterations, each observation weighted.
// [[Rcpp::export]]
void tavo_block_refit_begin_cpp(SEXP block, const arma::vec& weights) {
  TavoBlock& b = kept_block(block);
  finish_refit(b);
  const arma::uword n = b.work.completed.n_rows;
  if (weights.n_elem != n) Rcpp::stop("weights must have one value per observation");
  for (arma::uword i = 0; i < n; ++i) {
    if (!is_finite(weights[i]) || !(weights[i] >= 0)) {
      Rcpp::stop("weights must be finite and non-negative");
    }
  }
  const double* Y = b.work.completed.memptr();
  const arma::uword rows = b.packed.rows();
  b.held.set_size(b.packed.pos.size());
  InterruptBudget budget;
  for (arma::uword i = 0; i < rows; ++i) {
    const std::size_t first = b.packed.start[i], last = b.packed.start[i + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t k = first; k < last; ++k) {
      b.held[k] = Y[i + static_cast<std::size_t>(b.packed.pos[k]) * n];
    }
  }
  b.refitting = true;
  b.pattern = unpack_pattern(b.packed);
  b.weights = weights;
  b.weighted = true;
  b.started = false;
}

// Ends the refit of a kept block (see finish_refit); nothing to do when none
// is under way.
// [[Rcpp::export]]
void tavo_block_refit_end_cpp(SEXP block) {
  finish_refit(kept_block(block));
}

// Frees the block now rather than at garbage collection; safe to repeat.
// [[Rcpp::export]]
void tavo_block_free_cpp(SEXP block) {
  if (TYPEOF(block) != EXTPTRSXP || R_ExternalPtrTag(block) != block_tag()) {
    Rcpp::stop("block must be a block state created by this package");
  }
  TavoBlock* b = static_cast<TavoBlock*>(R_ExternalPtrAddr(block));
  if (b == NULL) return;
  R_ClearExternalPtr(block);
  delete b;
}

// The precisions of an iteration, computed exactly as the driver does: the
// column precision first, then the row precision.
// [[Rcpp::export]]
Rcpp::List tavo_precisions_cpp(const arma::mat& Sc, const arma::mat& Ss) {
  const arma::mat B = guarded_inverse(Sc);
  const arma::mat A = guarded_inverse(Ss);
  return Rcpp::List::create(Rcpp::Named("B") = B, Rcpp::Named("A") = A);
}

// Summed statistics of all blocks (n, G d x f, U d x d, V f x f, s) -> the new
// mu, Sc, Ss, sigma2, and the relative change from the old parameters
// (parameter_change, as the driver measures it).
// [[Rcpp::export]]
Rcpp::List tavo_mstep_finish_cpp(int d, int f, double n, const arma::mat& G,
                                 const arma::mat& U, const arma::mat& V,
                                 double s, const arma::mat& mu,
                                 const arma::mat& Sc, const arma::mat& Ss,
                                 double sigma2) {
  check_dims(d, f);
  const arma::uword ud = d, uf = f;
  check_shape(G, ud, uf, "G must be a d x f matrix");
  check_shape(U, ud, ud, "U must be a d x d matrix");
  check_shape(V, uf, uf, "V must be an f x f matrix");
  check_shape(mu, ud, uf, "mu must be a d x f matrix");
  check_shape(Sc, uf, uf, "Sc must be an f x f matrix");
  check_shape(Ss, ud, ud, "Ss must be a d x d matrix");
  MStepSums sums;
  sums.n = n;
  sums.G = G;
  sums.U = U;
  sums.V = V;
  sums.s = s;
  const MStepResult next = m_step_finish(ud, uf, sums);
  const double relerror = parameter_change(next, mu, Sc, Ss, sigma2);
  return Rcpp::List::create(
      Rcpp::Named("mu") = next.mu, Rcpp::Named("Sc") = next.Sc,
      Rcpp::Named("Ss") = next.Ss, Rcpp::Named("sigma2") = next.sigma2,
      Rcpp::Named("relerror") = relerror);
}

// ---- blocks fitted by "ecm" --------------------------------------------------

// Starts the block for the "ecm" fit: keeps the rows with their missing
// entries non-finite (a second n x (d f) matrix beside the completed rows,
// rebuilt from the pattern, so that a started block can be restarted), sets
// every missing entry to mu at its position and sets up the exact E-step
// with the statistics around `centre` (d f values, common to all blocks).
// sweeps, block_limit and sum_limit as for tavo_fit_cpp; d f must be at
// most sum_limit, so that the E-step leaves statistics.
// [[Rcpp::export]]
void tavo_block_ecm_start_cpp(SEXP block, const arma::mat& mu,
                              const arma::vec& centre, int sweeps,
                              int block_limit, int sum_limit) {
  TavoBlock& b = get_block(block);
  check_shape(mu, b.d, b.f, "mu must be a d x f matrix");
  const arma::uword n = b.work.completed.n_rows, df = b.d * b.f;
  if (b.pattern.size() != n) Rcpp::stop("block state has been trimmed");
  if (centre.n_elem != df || !centre.is_finite()) {
    Rcpp::stop("centre must hold d * f finite values");
  }
  if (block_limit < 1) Rcpp::stop("block_limit must be positive");
  if (sum_limit < 0 || df > static_cast<arma::uword>(sum_limit)) {
    Rcpp::stop("d * f must be at most sum_limit");
  }
  b.started = false;
  b.ecm.reset();
  b.work.conditional_cov.clear();
  b.cov_store.reset();
  std::unique_ptr<BlockEcm> e(new BlockEcm);
  e->x = b.work.completed;
  const double na = NA_REAL;
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uvec& p = b.pattern[i];
    for (arma::uword k = 0; k < p.n_elem; ++k) {
      e->x.at(i, p[k]) = na;
      b.work.completed.at(i, p[k]) = mu[p[k]];
    }
  }
  e->estep.reset(new ExactEStep(e->x, b.d, b.f, b.work.completed.memptr(), sweeps,
                                static_cast<arma::uword>(block_limit),
                                static_cast<arma::uword>(sum_limit), &centre,
                                &b.pattern));
  b.ecm = std::move(e);
  b.started = true;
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
  TavoBlock& b = get_block(block);
  if (!b.ecm) Rcpp::stop("block has not been started for the ecm fit");
  check_shape(mu, b.d, b.f, "mu must be a d x f matrix");
  check_shape(Ss, b.d, b.d, "Ss must be a d x d matrix");
  check_shape(Sc, b.f, b.f, "Sc must be an f x f matrix");
  if (!is_finite(sigma2) || !(sigma2 > 0)) Rcpp::stop("sigma2 must be finite and positive");
  // The precisions as the master's iteration computes them.
  const arma::mat A = guarded_inverse(Ss);
  const arma::mat B = guarded_inverse(Sc);
  const MStepResult p{mu, Ss, Sc, sigma2};
  ExactEStep& es = *b.ecm->estep;
  es.run(p, A, B, b.ecm->interrupt);
  const CompleteStats& s = es.stats();
  return Rcpp::List::create(
      Rcpp::Named("loglik") = es.loglik(), Rcpp::Named("n") = s.n,
      Rcpp::Named("sum") = Rcpp::NumericVector(s.sum.begin(), s.sum.end()),
      Rcpp::Named("outer") = s.outer,
      Rcpp::Named("fallback") = static_cast<double>(es.fallback_rows()));
}

// The observed-data log-likelihood of the block's rows at (mu, Sc, Ss,
// sigma2), summed (NaN where undefined): its observed entries are those the
// pattern does not list. Rows go to tavo_loglik_cpp a few thousand at a time,
// so that the copy with the missing entries set non-finite stays small.
// [[Rcpp::export]]
double tavo_block_loglik_cpp(SEXP block, const arma::mat& mu,
                             const arma::mat& Sc, const arma::mat& Ss,
                             double sigma2) {
  const TavoBlock& b = get_block(block);
  const arma::mat& Y = b.work.completed;
  const arma::uword n = Y.n_rows, df = Y.n_cols;
  if (b.pattern.size() != n) Rcpp::stop("block state has been trimmed");
  check_shape(mu, b.d, b.f, "mu must be a d x f matrix");
  check_shape(Sc, b.f, b.f, "Sc must be an f x f matrix");
  check_shape(Ss, b.d, b.d, "Ss must be a d x d matrix");
  if (!has_density(Ss, Sc) || !is_finite(sigma2) || !(sigma2 > 0)) return NA_REAL;
  const arma::uword chunk = std::max<arma::uword>(1, 1048576 / std::max<arma::uword>(df, 1));
  double total = 0.0;
  for (arma::uword i0 = 0; i0 < n; i0 += chunk) {
    const arma::uword m = std::min(chunk, n - i0);
    arma::mat x = Y.rows(i0, i0 + m - 1);
    for (arma::uword i = 0; i < m; ++i) {
      const arma::uvec& p = b.pattern[i0 + i];
      for (arma::uword k = 0; k < p.n_elem; ++k) x.at(i, p[k]) = NA_REAL;
    }
    const Rcpp::NumericVector ll = tavo_loglik_cpp(x, static_cast<int>(b.d),
                                                   static_cast<int>(b.f), mu, Sc, Ss, sigma2);
    for (R_xlen_t j = 0; j < ll.size(); ++j) {
      if (Rcpp::NumericVector::is_na(ll[j])) return NA_REAL;
      total += ll[j];
    }
  }
  return total;
}
