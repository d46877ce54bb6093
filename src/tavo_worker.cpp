// The block state a cluster's worker keeps between iterations (tavo_worker.h).
#include "tavo_worker.h"
#include "checks.h"
#include "tavo_conditional.h"
#include "tavo_scaling.h"
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavo {

namespace {

// Calls fn(i, k) for each missing entry k (in packed order) of each row i of
// a packed pattern, polling for interrupts as the walk goes.
template <class Fn>
void each_packed(const PackedPattern& packed, Fn fn) {
  const arma::uword rows = packed.rows();
  InterruptBudget budget;
  for (arma::uword i = 0; i < rows; ++i) {
    const std::size_t first = packed.start[i], last = packed.start[i + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t k = first; k < last; ++k) fn(i, k);
  }
}

}  // namespace

TavoBlock::TavoBlock(const arma::mat& x, arma::uword d, arma::uword f)
    : d(d), f(f), em(x, d, f), refitting(false), started(false), kept(false) {
  double m = 0;
  for (const arma::uvec& p : em.pattern) m += p.n_elem;
  n_missing = m;
}

void TavoBlock::check_untrimmed() const {
  if (em.pattern.size() != em.moments.completed.n_rows) fail("block state has been trimmed");
}

void TavoBlock::check_coefficients(const arma::mat& mu) const {
  if (design.is_empty()) {
    check_mean(mu, d, f);
  } else if (mu.n_rows != d || mu.n_cols != f * design.n_cols || !mu.is_finite()) {
    fail("mu must be a finite d x (f k) matrix for a design of k columns");
  }
}

void TavoBlock::set_design(const arma::mat& X) {
  check_untrimmed();
  if (started) fail("block has already been started");
  if (X.n_rows != em.moments.completed.n_rows || X.n_cols == 0 || !X.is_finite()) {
    fail("the design must be a finite matrix with one row per row of the block");
  }
  design = X;
}

// A block whose fit has ended (trim), refit or not.
void TavoBlock::require_kept() const {
  if (!kept) fail("block is not kept: its fit has not ended");
}

// Ends a refit of a kept block, if one is under way (or was abandoned by an
// interrupted call): the fit's values go back to the missing positions and
// the state the iterations needed is released. Afterwards the block is as
// the fit left it, bit for bit.
void TavoBlock::finish_refit() {
  if (!refitting) return;
  double* Y = em.moments.completed.memptr();
  const std::size_t n = em.moments.completed.n_rows;
  each_packed(packed, [&](arma::uword i, std::size_t k) {
    Y[i + static_cast<std::size_t>(packed.pos[k]) * n] = held[k];
  });
  ecm.reset();  // before the pattern it refers to
  em.forget_covariances();
  MissingPattern().swap(em.pattern);
  em.weights.reset();
  em.weighted = false;
  held.reset();
  refitting = false;
  started = false;
}

ObservedSums TavoBlock::observed(const arma::vec& center) const {
  const arma::mat& Y = em.moments.completed;
  const arma::uword n = Y.n_rows, df = d * f;
  if (center.n_elem != df) fail("center must have d * f elements");
  check_untrimmed();
  // Observed = not listed in the pattern: the completed data hold filled-in
  // values at the missing positions once the block has started.
  return observed_sums(Y.memptr(), n, df, center, &em.pattern);
}

// s: d positive factors. Divides the stored entries of row variable r
// (positions p with p mod d == r) by s[r], so that the fit runs in units
// where every row variable has unit spread; the block keeps s, and
// completed() hands the rows back multiplied by it.
void TavoBlock::scale_rows(const arma::vec& s) {
  if (s.n_elem != d) fail("s must have d elements");
  for (arma::uword r = 0; r < d; ++r) {
    if (!is_finite(s[r]) || !(s[r] > 0)) fail("s must be finite and positive");
  }
  if (started) fail("block has already been started");
  if (!scale.is_empty()) fail("block has already been scaled");
  check_untrimmed();
  arma::mat& Y = em.moments.completed;
  const arma::uword n = Y.n_rows;
  // A division, not a product with 1 / s[r]: the same numbers as dividing
  // the sample in R. Missing entries stay non-finite.
  for (arma::uword p = 0; p < Y.n_cols; ++p) {
    const double sr = s[p % d];
    double* y = Y.colptr(p);
    for (arma::uword i = 0; i < n; ++i) y[i] /= sr;
  }
  scale = s;
}

// May be called again to restart the block.
void TavoBlock::start(const arma::mat& mu) {
  check_coefficients(mu);
  check_untrimmed();
  // A restart forgets the covariances first (views, then their memory); the
  // next step makes fresh ones.
  started = false;
  ecm.reset();
  em.start(mu);
  if (!design.is_empty()) {
    fill_missing_means(em.moments.completed, em.pattern, design, coefficient_rows(mu, d, f));
  }
  started = true;
}

MStepSums TavoBlock::step(const arma::mat& mu, const arma::mat& A,
                          const arma::mat& B, double tau, int sweeps) {
  if (!started) fail("block has not been started");
  check_untrimmed();
  check_coefficients(mu);
  check_shape(A, d, d, "A must be a d x d matrix");
  check_shape(B, f, f, "B must be an f x f matrix");
  if (!is_finite(tau) || !(tau > 0)) fail("tau must be finite and positive");
  if (design.is_empty()) return em.step(mu, A, B, tau, sweeps);
  if (observed_rows.is_empty()) {
    // The completed rows with their missing entries non-finite again.
    observed_rows = em.moments.completed;
    const double na = na_real();
    for (arma::uword i = 0; i < observed_rows.n_rows; ++i) {
      for (arma::uword p : em.pattern[i]) observed_rows.at(i, p) = na;
    }
  }
  return em.design_step(observed_rows, design, mu, A, B, tau, sweeps);
}

arma::mat TavoBlock::completed() {
  finish_refit();
  arma::mat out = em.moments.completed;
  if (!scale.is_empty()) {
    const arma::uword n = out.n_rows;
    for (arma::uword p = 0; p < out.n_cols; ++p) {
      const double sr = scale[p % d];
      double* y = out.colptr(p);
      for (arma::uword i = 0; i < n; ++i) y[i] *= sr;
    }
  }
  return out;
}

void TavoBlock::completed_over(const double* x, std::size_t n, std::size_t df,
                               double* out) {
  finish_refit();
  const arma::mat& Y = em.moments.completed;
  if (n != Y.n_rows || df != Y.n_cols) fail("x must have the block's dimensions");
  const arma::vec factors = scale.is_empty() ? arma::vec(d, arma::fill::ones) : scale;
  unscale_completed(Y.memptr(), x, n, df, d, factors.memptr(), out);
}

// Column by column or a stretch of observations at a time, so that the rows
// never exist twice in this process: the same numbers as completed() and
// completed_over().
void TavoBlock::write_completed(const std::string& path, const double* x,
                                std::size_t n, std::size_t df, RowsLayout layout) {
  write_to_file(path, [&](RowsSink& sink) { put_completed(sink, x, n, df, layout); });
}

void TavoBlock::put_completed(RowsSink& sink, const double* x, std::size_t n,
                              std::size_t df, RowsLayout layout) {
  finish_refit();
  const arma::mat& Y = em.moments.completed;
  const std::size_t rows = Y.n_rows, cols = Y.n_cols;
  if (x != nullptr && (n != rows || df != cols)) {
    fail("x must have the block's dimensions");
  }
  const double* y = Y.memptr();
  std::vector<double> s(cols, 1.0);
  if (!scale.is_empty()) {
    for (std::size_t p = 0; p < cols; ++p) s[p] = scale[p % d];
  }
  // Entry (i, p) as handed out.
  const auto value = [&](std::size_t i, std::size_t p) {
    const std::size_t at = i + p * rows;
    if (x != nullptr && is_finite(x[at])) return x[at];
    return y[at] * s[p];
  };
  if (layout == RowsLayout::by_observation) {
    write_observations(sink, rows, cols,
                            [&](std::size_t i0, std::size_t m, double* buffer) {
      for (std::size_t t = i0; t < i0 + m; t += 32) {
        const std::size_t t1 = std::min(i0 + m, t + 32);
        for (std::size_t p = 0; p < cols; ++p) {
          for (std::size_t i = t; i < t1; ++i) buffer[(i - i0) * cols + p] = value(i, p);
        }
      }
      return static_cast<const double*>(buffer);
    });
    return;
  }
  write_rows(sink, rows, cols, [&](std::size_t p, double* buffer) {
    if (x == nullptr && scale.is_empty()) return Y.colptr(p);
    for (std::size_t i = 0; i < rows; ++i) buffer[i] = value(i, p);
    return static_cast<const double*>(buffer);
  });
}

std::size_t TavoBlock::count_missing(const double* x, std::size_t n, std::size_t df) {
  std::size_t k = 0;
  for (std::size_t at = 0; at < n * df; ++at) k += !is_finite(x[at]);
  return k;
}

// x's non-finite entries are the block's missing ones (it was made from x),
// so the values are those completed_over() puts there.
void TavoBlock::put_missing(RowsSink& sink, const double* x, std::size_t n, std::size_t df,
                            RowsLayout layout) {
  finish_refit();
  const arma::mat& Y = em.moments.completed;
  if (n != Y.n_rows || df != Y.n_cols) fail("x must have the block's dimensions");
  const double* y = Y.memptr();
  std::vector<double> s(df, 1.0);
  if (!scale.is_empty()) {
    for (std::size_t p = 0; p < df; ++p) s[p] = scale[p % d];
  }
  const bool by_observation = layout == RowsLayout::by_observation;
  // The walk over the positions, resumed where the last stretch ended.
  std::size_t i = 0, p = 0;
  write_values(sink, count_missing(x, n, df), [&](std::size_t, std::size_t m, double* buffer) {
    for (std::size_t k = 0; k < m;) {
      const std::size_t at = i + p * n;
      if (!is_finite(x[at])) buffer[k++] = y[at] * s[p];
      if (by_observation) {
        if (++p == df) { p = 0; ++i; }
      } else if (++i == n) {
        i = 0;
        ++p;
      }
    }
    return static_cast<const double*>(buffer);
  });
}

// The pattern's vectors and the conditional covariances are needed by
// iterations only.
void TavoBlock::trim() {
  finish_refit();
  ecm.reset();
  mean_design.reset();
  observed_rows.reset();
  if (!kept) {
    check_untrimmed();
    packed = pack_pattern(em.pattern);
    kept = true;
  }
  MissingPattern().swap(em.pattern);
  std::vector<arma::mat>().swap(em.moments.conditional_cov);
  em.cov_store.reset();
  em.weights.reset();
  started = false;
}

// Observation after observation, ascending within each: the order in which
// draws() draws them. Doubles, since a block may hold more than 2^31
// entries.
arma::vec TavoBlock::missing_positions() {
  require_kept();
  const double n = static_cast<double>(em.moments.completed.n_rows);
  const arma::uword rows = packed.rows();
  arma::vec out(packed.pos.size(), arma::fill::none);
  InterruptBudget budget;
  for (arma::uword i = 0; i < rows; ++i) {
    const std::size_t first = packed.start[i], last = packed.start[i + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t k = first; k < last; ++k) {
      out[k] = static_cast<double>(packed.pos[k]) * n + static_cast<double>(i) + 1.0;
    }
  }
  return out;
}

// At mu (d x f, or d x (f k) with a design), Sc, Ss, sigma2 in the units the block holds its rows in
// (the fit's): z holds (total missing) x k standard normal values in the
// order of missing_positions(); the draws come in that order and in those
// units, the same numbers as tavo_conditional_cpp gives for the block's rows.
arma::mat TavoBlock::draws(const arma::mat& mu, const arma::mat& Sc,
                           const arma::mat& Ss, double sigma2,
                           const arma::mat& z) {
  require_kept();
  finish_refit();
  arma::mat out;
  if (design.is_empty()) {
    conditional_draws(em.moments.completed, packed, static_cast<int>(d),
                      static_cast<int>(f), mu, Sc, Ss, sigma2, z, nullptr, out);
    return out;
  }
  // Each row about its own mean M_i: the conditional normal of the residual
  // x_i - M_i about 0, shifted back by M_i at the missing positions.
  check_coefficients(mu);
  const arma::mat C = coefficient_rows(mu, d, f);
  const arma::mat residuals = em.moments.completed - design * C;
  conditional_draws(residuals, packed, static_cast<int>(d), static_cast<int>(f),
                    arma::mat(d, f, arma::fill::zeros), Sc, Ss, sigma2, z, nullptr, out);
  each_packed(packed, [&](arma::uword i, std::size_t k) {
    out.row(k) += arma::dot(design.row(i), C.col(packed.pos[k]));
  });
  return out;
}

// rows: 1-based, any order; values: one per missing entry of those rows, in
// the order of the rows given and ascending within each, or a single value
// for all of them (NA: the rows as a sample with missing entries). With
// `unscale`, in the units the rows were loaded in: every entry, observed or
// not, multiplied by its row factor, so that the observed entries are those
// completed() hands out; otherwise in the block's units.
arma::mat TavoBlock::rows(const double* rows, std::size_t nr,
                          const double* values, std::size_t nv, bool unscale) {
  require_kept();
  finish_refit();
  const arma::mat& Y = em.moments.completed;
  const std::size_t n = Y.n_rows, df = Y.n_cols;
  if (static_cast<std::uint64_t>(nr) * df > 0xFFFFFFFFull) {
    fail("rows must select fewer than 2^32 entries");
  }
  std::vector<arma::uword> at(nr);
  std::size_t total = 0;
  for (std::size_t k = 0; k < nr; ++k) {
    const double r = rows[k];
    if (!(r >= 1 && r <= static_cast<double>(n)) || r != std::floor(r)) {
      fail("rows must be row numbers of the block");
    }
    at[k] = static_cast<arma::uword>(r - 1);
    total += packed.count(at[k]);
  }
  const bool one = nv == 1;
  if (!one && nv != total) {
    fail("values must have one value per missing entry of the rows, or a single value");
  }
  const bool scaled = unscale && !scale.is_empty();
  arma::mat out(nr, df, arma::fill::none);
  double* o = out.memptr();
  InterruptBudget budget;
  // Observed entries column by column (the block's own layout), ...
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(nr));
    const double* y = Y.colptr(p);
    double* op = o + p * nr;
    if (scaled) {
      const double sr = scale[p % d];
      for (std::size_t k = 0; k < nr; ++k) op[k] = y[at[k]] * sr;
    } else {
      for (std::size_t k = 0; k < nr; ++k) op[k] = y[at[k]];
    }
  }
  // ... then the missing ones row by row.
  std::size_t next = 0;
  for (std::size_t k = 0; k < nr; ++k) {
    const std::size_t first = packed.start[at[k]], last = packed.start[at[k] + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t q = first; q < last; ++q, ++next) {
      const arma::uword p = packed.pos[q];
      const double v = one ? values[0] : values[next];
      o[k + static_cast<std::size_t>(p) * nr] = scaled ? v * scale[p % d] : v;
    }
  }
  return out;
}

// Holds the fit's values at the missing positions, so that refit_end (or
// any later reading of the block) restores them, and restores the pattern
// the iterations need; start() and step() then run the refit's iterations,
// each observation weighted.
void TavoBlock::refit_begin(const arma::vec& weights) {
  require_kept();
  finish_refit();
  const arma::uword n = em.moments.completed.n_rows;
  if (weights.n_elem != n) fail("weights must have one value per observation");
  for (arma::uword i = 0; i < n; ++i) {
    if (!is_finite(weights[i]) || !(weights[i] >= 0)) {
      fail("weights must be finite and non-negative");
    }
  }
  const double* Y = em.moments.completed.memptr();
  const arma::uword rows = packed.rows();
  held.set_size(packed.pos.size());
  InterruptBudget budget;
  for (arma::uword i = 0; i < rows; ++i) {
    const std::size_t first = packed.start[i], last = packed.start[i + 1];
    budget.spend(1.0 + static_cast<double>(last - first));
    for (std::size_t k = first; k < last; ++k) {
      held[k] = Y[i + static_cast<std::size_t>(packed.pos[k]) * n];
    }
  }
  refitting = true;
  em.pattern = unpack_pattern(packed);
  em.weights = weights;
  em.weighted = true;
  started = false;
}

// Nothing to do when no refit is under way.
void TavoBlock::refit_end() {
  require_kept();
  finish_refit();
}

// Completes the rows from mu and sets up the exact E-step over them with the
// statistics around `centre` (common to all blocks); may be called again to
// restart the block. The E-step reads the observed entries from the
// completed rows (the fill leaves them alone), so the block needs no copy
// of its rows with the missing entries unfilled. sweeps, block_limit and
// sum_limit as for tavo_fit_cpp; d f must be at most sum_limit, so that the
// E-step leaves statistics.
void TavoBlock::ecm_start(const arma::mat& mu, const arma::vec& centre,
                          int sweeps, int block_limit, int sum_limit) {
  check_coefficients(mu);
  const arma::uword df = d * f;
  check_untrimmed();
  if (design.is_empty() && (centre.n_elem != df || !centre.is_finite())) {
    fail("centre must hold d * f finite values");
  }
  if (block_limit < 1) fail("block_limit must be positive");
  if (sum_limit < 0 || df > static_cast<arma::uword>(sum_limit)) {
    fail("d * f must be at most sum_limit");
  }
  started = false;
  ecm.reset();
  std::unique_ptr<BlockEcm> e(new BlockEcm);
  em.start(mu);
  if (!design.is_empty()) {
    mean_design.reset(new MeanDesign{design, coefficient_rows(mu, d, f)});
    fill_missing_means(em.moments.completed, em.pattern, design, mean_design->c0);
  }
  e->estep.reset(new ExactEStep(em.moments.completed, d, f, em.moments.completed.memptr(), sweeps,
                                static_cast<arma::uword>(block_limit),
                                static_cast<arma::uword>(sum_limit), &centre,
                                &em.pattern, nullptr,
                                design.is_empty() ? nullptr : mean_design.get()));
  ecm = std::move(e);
  started = true;
}

// Fills in the completed rows; the E-step then holds the block's
// log-likelihood at these parameters (NaN where undefined), its statistics
// around the centre and the number of its rows that took the Gauss-Seidel
// engine.
const ExactEStep& TavoBlock::ecm_estep(const arma::mat& mu, const arma::mat& Ss,
                                       const arma::mat& Sc, double sigma2) {
  if (!ecm) fail("block has not been started for the ecm fit");
  check_coefficients(mu);
  check_row_cov(Ss, d);
  check_col_cov(Sc, f);
  check_sigma2(sigma2, false);
  // The precisions as the master's iteration computes them.
  const arma::mat A = guarded_inverse(Ss);
  const arma::mat B = guarded_inverse(Sc);
  const MStepResult p{mu, Ss, Sc, sigma2};
  ecm->estep->run(p, A, B, ecm->interrupt);
  return *ecm->estep;
}

// Its observed entries are those the pattern does not list. Rows go to
// observed_loglik a few thousand at a time, so that the copy with the
// missing entries set non-finite stays small.
double TavoBlock::loglik(const arma::mat& mu, const arma::mat& Sc,
                         const arma::mat& Ss, double sigma2) const {
  const arma::mat& Y = em.moments.completed;
  const arma::uword n = Y.n_rows, df = Y.n_cols;
  check_untrimmed();
  check_coefficients(mu);
  check_col_cov(Sc, f);
  check_row_cov(Ss, d);
  const double na = na_real();
  // With a design, the rows as residuals from their means, whose mean is 0.
  const arma::mat C = design.is_empty() ? arma::mat() : coefficient_rows(mu, d, f);
  const arma::mat mean = design.is_empty() ? mu : arma::mat(d, f, arma::fill::zeros);
  if (!has_density(Ss, Sc) || !is_finite(sigma2) || !(sigma2 > 0)) return na;
  const arma::uword chunk = std::max<arma::uword>(1, 1048576 / std::max<arma::uword>(df, 1));
  double total = 0.0;
  for (arma::uword i0 = 0; i0 < n; i0 += chunk) {
    const arma::uword m = std::min(chunk, n - i0);
    arma::mat x = Y.rows(i0, i0 + m - 1);
    if (!design.is_empty()) x -= design.rows(i0, i0 + m - 1) * C;
    for (arma::uword i = 0; i < m; ++i) {
      const arma::uvec& p = em.pattern[i0 + i];
      for (arma::uword k = 0; k < p.n_elem; ++k) x.at(i, p[k]) = na;
    }
    const arma::vec ll = observed_loglik(x, static_cast<int>(d), static_cast<int>(f),
                                         mean, Sc, Ss, sigma2);
    for (arma::uword j = 0; j < ll.n_elem; ++j) {
      if (is_na(ll[j])) return na;
      total += ll[j];
    }
  }
  return total;
}

}  // namespace tavo
