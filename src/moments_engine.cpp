// The E-step: conditional means and covariances of the missing entries, and
// the correction terms they add to the M-step's expected scatter sums.
//
// For one observation with missing entries k = 0..m-1 at (r_k, c_k), the
// precision of vec(X) restricted to the missing entries is tau * P with
// P(k, l) = A(r_k, r_l) * B(c_k, c_l). The conditional mean solves
// (A (X - M) B)(r_k, c_k) = 0 at every missing entry, the conditional
// covariance is (tau * P)^-1. Both are reached by Gauss-Seidel sweeps that
// start from the caller's current values, so a warm start converges fast.
//
// update_moments runs these steps for each observation i with m missing
// entries (position k at row r_k, column c_k; q_k = A(r_k, r_k) B(c_k, c_k);
// v_k = 1 / (tau q_k), the variance of entry k taken on its own; w_i the
// observation's weight; Z the warm-start weight, clamped to [0, 1]):
//   U1  D = X - M and R = A D B, the latter only at the missing positions.
//   U2  Gauss-Seidel sweeps for the conditional mean: step k adds
//       delta = -R(r_k, c_k) / q_k to X(r_k, c_k), which makes
//       (A (X - M) B)(r_k, c_k) zero, and adds delta A(:, r_k) B(c_k, :) to R.
//   U3  the means are written into row i of the completed sample, in place.
//   U4  the covariance sweeps start from S = Z (K + K') / 2 + (1 - Z) diag(v),
//       K the incoming covariance, or from diag(v) when K is not usable.
//   U5  Gauss-Seidel sweeps towards S = (tau P)^-1: with e(l) = P(k, l) / q_k
//       for l != k and e(k) = 0, step k sets S(k, l) = S(l, k) = -(S e)(l)
//       for l != k, then S(k, k) = 1 / (tau q_k) + e' S e (row k of
//       (tau P) S = I solved for row k of S given the others).
//   U6  the covariance returned is (S + S') / 2.
//   C1  a covariance that is not usable (is_usable_covariance) is replaced
//       by diag(v), so none is ever used or returned.
//   C2  the corrections, from K the covariance after C1:
//       row_correction   += w_i sum_{k,l} K(k, l) B(c_k, c_l) e_{r_k} e_{r_l}',
//       col_correction   += w_i sum_{k,l} K(k, l) A(r_k, r_l) e_{c_k} e_{c_l}',
//       scale_correction += w_i sum_{k,l} K(k, l) A(r_k, r_l) B(c_k, c_l),
//       i.e. E[Delta B Delta'], E[Delta' A Delta] and
//       E[vec(Delta)' (B kron A) vec(Delta)] for Delta = X - E[X].
// Without `update`, U1 to U6 are skipped: C1 and C2 act on the incoming
// covariances.
#include "moments_engine.h"
#include "checks.h"
#include <cfloat>
#include <cmath>

namespace tavo {

namespace {

const double kFallbackVariance = 1e10;  // variance where the precision is ~0
// An observation whose sweeps cost more multiply-adds than this spends them
// on the interrupt budget sweep by sweep (covariance: step by step); a
// cheaper one spends its whole cost at once, before its work. With m = 1 a
// mean sweep is a few operations, so the count of sweeps stands in for it.
const double kPollWithinObservation = 1e6;

// Diagonal precision product without tau, floored away from zero.
inline double diagonal_precision(double a, double b) {
  const double q = a * b;
  return (is_finite(q) && std::fabs(q) >= kTiny) ? q : kTiny;
}

// Variance of an entry taken on its own, 1 / (A(r,r) tau B(c,c)); it stands
// in wherever no usable covariance exists.
inline double fallback_variance(double a, double tau, double b) {
  const double t = (a * tau) * b;
  return (is_finite(t) && std::fabs(t) >= kTiny) ? 1.0 / t : kFallbackVariance;
}

// Guards the engine's preconditions, which both callers establish. Cheap
// (O(n)), and it keeps a future caller's mistake from becoming an
// out-of-bounds access in the unchecked loops below.
void check_engine_inputs(const TavoMoments& rec, arma::uword d, arma::uword f,
                         const arma::mat& mean, const arma::mat& A,
                         const arma::mat& B, const MissingPattern& pattern,
                         const arma::vec& weights, bool update) {
  const arma::uword n = pattern.size();
  const arma::uword df = d * f;
  bool ok = rec.completed.n_rows == n && rec.completed.n_cols == df &&
            rec.conditional_cov.size() == n && weights.n_elem == n &&
            A.n_rows == d && A.n_cols == d && B.n_rows == f && B.n_cols == f;
  for (arma::uword i = 0; ok && i < n; ++i) {
    const arma::uvec& p = pattern[i];
    if (p.n_elem > 0 && p[p.n_elem - 1] >= df) ok = false;
  }
  if (!ok) fail("moments engine: inconsistent inputs");
  if (update && (mean.n_rows != d || mean.n_cols != f)) {
    fail("subtraction: incompatible matrix dimensions");
  }
}

// y = -(S e) for a symmetric m x m S (column-major) and an m-vector e,
// each y(j) summed over l in ascending order, four outputs at a time so
// that the running sums stay in registers.
inline void symmetric_times(const double* S, arma::uword m, const double* e,
                            double* y) {
  arma::uword j = 0;
  for (; j + 4 <= m; j += 4) {
    double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
    const double* s = S + j;
    for (arma::uword l = 0; l < m; ++l, s += m) {
      const double el = e[l];
      y0 += el * s[0];
      y1 += el * s[1];
      y2 += el * s[2];
      y3 += el * s[3];
    }
    y[j] = -y0;
    y[j + 1] = -y1;
    y[j + 2] = -y2;
    y[j + 3] = -y3;
  }
  for (; j < m; ++j) {
    double acc = 0.0;
    const double* s = S + j;
    for (arma::uword l = 0; l < m; ++l, s += m) acc += e[l] * s[0];
    y[j] = -acc;
  }
}

// What one call of update_moments shares between its observations: the
// model, the precisions' diagonals and transposes, the starting weight Z and
// scratch sized for the largest observation. Each step (see the top of this
// file) works on the observation the last locate() described.
class Steps {
 public:
  Steps(arma::uword d, arma::uword f, const arma::mat& mean, const arma::mat& A,
        const arma::mat& B, double tau, int sweeps, double warm_start_weight,
        arma::uword max_m)
      : d_(d), f_(f), mean_(mean), A_(A), B_(B), tau_(tau), sweeps_(sweeps),
        // Diagonals once per call; A and B transposed once so that their
        // rows (the first factor of U1, the rank-one update's right factor)
        // are contiguous.
        diagA_(A.diag()), diagB_(B.diag()), Bt_(B.t()),
        At_(A.t()),  // column r = row r of A, contiguous
        Z_(!(warm_start_weight < 1)
               ? 1.0
               : (warm_start_weight > 0 ? warm_start_weight : 0.0)),
        row_(max_m), col_(max_m), q_(max_m), v_(max_m),
        // Allocated as max_m x max_m matrices, not as vectors of max_m *
        // max_m: that product wraps around in 32-bit words beyond 65535
        // missing entries, whereas the matrix constructor refuses a size it
        // cannot index.
        S_buf_(max_m, max_m), E_buf_(max_m, max_m), y_buf_(max_m),
        D_(d, f), ADt_(f, d), Rm_(max_m), row_done_(d, 0) {}

  // The row, column, q_k and v_k of each missing position in `miss`.
  void locate(const arma::uvec& miss);
  // U1: R at the missing positions for row X of the completed sample
  // (X[p * nrow] = entry p).
  void residuals(const double* X, arma::uword nrow, arma::uword m);
  // U2, U3: the mean sweeps, written into X in place; polled per sweep when
  // `poll` (each sweep's work is mm), else once after them all.
  void mean_sweeps(double* X, arma::uword nrow, const arma::uvec& miss,
                   bool poll, double mm, InterruptBudget& budget);
  // U4: the starting covariance from `incoming`, into the scratch S.
  void start_covariance(const arma::mat& incoming, arma::uword m);
  // U5: the covariance sweeps on the scratch S; polled per step when `poll`.
  void covariance_sweeps(arma::uword m, bool poll, double mm,
                         InterruptBudget& budget);
  // U6: `out` becomes the m x m (S + S') / 2.
  void return_covariance(arma::mat& out, arma::uword m) const;
  // C1: K becomes diag(v) unless it is usable.
  void make_usable(arma::mat& K, arma::uword m) const;
  // C2: adds the weighted corrections of covariance K to rec's.
  void add_corrections(TavoMoments& rec, const arma::mat& K, arma::uword m,
                       double w) const;

 private:
  const arma::uword d_, f_;
  const arma::mat& mean_;
  const arma::mat& A_;
  const arma::mat& B_;
  const double tau_;
  const int sweeps_;
  const arma::vec diagA_, diagB_;
  const arma::mat Bt_, At_;
  const double Z_;
  std::vector<arma::uword> row_, col_;
  std::vector<double> q_, v_;
  arma::mat S_buf_, E_buf_;
  arma::vec y_buf_;
  // D = X - M; rows of A D as columns of ADt (only those of missing rows
  // are formed); R at the missing positions; which rows of A D are formed.
  arma::mat D_, ADt_;
  std::vector<double> Rm_;
  std::vector<char> row_done_;
};

void Steps::locate(const arma::uvec& miss) {
  for (arma::uword k = 0; k < miss.n_elem; ++k) {
    row_[k] = miss[k] % d_;
    col_[k] = miss[k] / d_;
    q_[k] = diagonal_precision(diagA_[row_[k]], diagB_[col_[k]]);
    v_[k] = fallback_variance(diagA_[row_[k]], tau_, diagB_[col_[k]]);
  }
}

// Of R = (A D) B the sweeps read only the entries at the missing positions,
// so only those are formed: row r_k of A D once for each distinct missing
// row, then its product with column c_k of B. Each entry is summed as the
// full product sums it (over l, then over c, ascending, from zero), so it
// has exactly the full product's value at a fraction of its cost.
void Steps::residuals(const double* X, arma::uword nrow, arma::uword m) {
  const arma::uword d = d_, f = f_;
  const double* Mp = mean_.memptr();
  double* Dp = D_.memptr();
  for (arma::uword p = 0; p < d * f; ++p) Dp[p] = X[p * nrow] - Mp[p];
  for (arma::uword k = 0; k < m; ++k) {
    const arma::uword rk = row_[k];
    double* ad = ADt_.colptr(rk);  // ad[c] = (A D)(r_k, c)
    if (!row_done_[rk]) {
      row_done_[rk] = 1;
      const double* a = At_.colptr(rk);  // a[l] = A(r_k, l)
      for (arma::uword c = 0; c < f; ++c) {
        const double* Dc = Dp + c * d;
        double acc = 0.0;
        for (arma::uword l = 0; l < d; ++l) acc += a[l] * Dc[l];
        ad[c] = acc;
      }
    }
    const double* b = B_.colptr(col_[k]);
    double acc = 0.0;
    for (arma::uword c = 0; c < f; ++c) acc += ad[c] * b[c];
    Rm_[k] = acc;
  }
  for (arma::uword k = 0; k < m; ++k) row_done_[row_[k]] = 0;
}

// R follows X through the rank-one update instead of being recomputed,
// applied to the missing positions only (the terms are those of the full
// update, so the entries read agree with it exactly). tau cancels. Sweeps
// run in runs with an interrupt poll after each: one sweep per run when the
// block is polled within its sweeps, all of them otherwise, so that the
// sweep loop itself holds no call.
void Steps::mean_sweeps(double* X, arma::uword nrow, const arma::uvec& miss,
                        bool poll, double mm, InterruptBudget& budget) {
  const arma::uword m = miss.n_elem;
  const int sweeps = sweeps_;
  const int sweeps_per_run = poll ? 1 : sweeps;
  double* Rm = Rm_.data();
  const double* q = q_.data();
  const arma::uword* row = row_.data();
  const arma::uword* col = col_.data();
  for (int s0 = 0; s0 < sweeps; s0 += sweeps_per_run) {
    const int s1 = std::min(sweeps, s0 + sweeps_per_run);
    for (int s = s0; s < s1; ++s) {
      for (arma::uword k = 0; k < m; ++k) {
        const double delta = -Rm[k] / q[k];
        X[miss[k] * nrow] += delta;  // U3 happens in place
        const double* a = A_.colptr(row[k]);  // a[r] = A(r, r_k)
        const double* b = Bt_.colptr(col[k]);  // b[c] = B(c_k, c)
        for (arma::uword l = 0; l < m; ++l) {
          Rm[l] += a[row[l]] * (delta * b[col[l]]);
        }
      }
    }
    if (poll) budget.spend(mm);
  }
}

void Steps::start_covariance(const arma::mat& incoming, arma::uword m) {
  arma::mat S(S_buf_.memptr(), m, m, false, true);
  if (is_usable_covariance(incoming, m)) {
    const double half_z = 0.5 * Z_, one_minus_z = 1.0 - Z_;
    for (arma::uword h = 0; h < m; ++h) {
      for (arma::uword j = 0; j < m; ++j) {
        const double g = (j == h) ? v_[j] : 0.0;
        S.at(j, h) = (incoming.at(j, h) + incoming.at(h, j)) * half_z +
                     g * one_minus_z;
      }
    }
  } else {
    S.zeros();
    for (arma::uword j = 0; j < m; ++j) S.at(j, j) = v_[j];
  }
}

// Each step rewrites row and column k from all the others.
void Steps::covariance_sweeps(arma::uword m, bool poll, double mm,
                              InterruptBudget& budget) {
  const int sweeps = sweeps_;
  const double tau = tau_;
  const double* q = q_.data();
  double* Sp = S_buf_.memptr();  // S, m x m
  if (sweeps > 0 && m == 1) {
    Sp[0] = 1.0 / (q[0] * tau);
    return;
  }
  if (sweeps <= 0) return;
  // Column k of Et is the row e of step k, e(l) = P(k, l) / q_k with e(k) =
  // 0; it does not change between sweeps, so it is formed once.
  double* Et = E_buf_.memptr();
  for (arma::uword k = 0; k < m; ++k) {
    double* e = Et + k * m;
    for (arma::uword l = 0; l < m; ++l) {
      e[l] = (l == k) ? 0.0
                      : (A_.at(row_[k], row_[l]) * B_.at(col_[k], col_[l])) / q[k];
    }
  }
  double* y = y_buf_.memptr();
  // A block whose sweeps are polled within is polled after every step;
  // otherwise a sweep is one run of steps. Either way the loop over the
  // steps holds no call, which would cost registers.
  const arma::uword run = poll ? 1 : m;
  for (int s = 0; s < sweeps; ++s) {
    for (arma::uword k0 = 0; k0 < m; k0 += run) {
      const arma::uword k1 = std::min(m, k0 + run);
      for (arma::uword k = k0; k < k1; ++k) {
        const double* e = Et + k * m;
        // y = -(e S). S is exactly symmetric at every step (U4 builds it so
        // and each step writes row and column k alike), so e S = S e and
        // the product can run down contiguous columns: the same terms
        // summed in the same order as the row-times-matrix product.
        symmetric_times(Sp, m, e, y);
        double t = 0.0;
        for (arma::uword j = 0; j < m; ++j) t += e[j] * y[j];
        const double a = 1.0 / (q[k] * tau);
        const double sk = a - t;
        double* Sk = Sp + k * m;  // column k
        for (arma::uword l = 0; l < m; ++l) {
          if (l == k) continue;
          Sk[l] = y[l];
          Sp[k + l * m] = y[l];
        }
        Sk[k] = (is_finite(sk) && sk > kTiny) ? sk : a;
      }
      if (poll) budget.spend(mm);
    }
  }
}

// S is exactly symmetric here, so this is S itself, except that an entry
// beyond DBL_MAX / 2 overflows to Inf and C1 then replaces the covariance:
// a plain copy would not.
void Steps::return_covariance(arma::mat& out, arma::uword m) const {
  const arma::mat S(const_cast<double*>(S_buf_.memptr()), m, m, false, true);
  out.set_size(m, m);
  for (arma::uword h = 0; h < m; ++h) {
    for (arma::uword j = 0; j < m; ++j) {
      out.at(j, h) = (S.at(j, h) + S.at(h, j)) * 0.5;
    }
  }
}

void Steps::make_usable(arma::mat& K, arma::uword m) const {
  if (!is_usable_covariance(K, m)) {
    K.zeros(m, m);
    for (arma::uword j = 0; j < m; ++j) K.at(j, j) = v_[j];
  }
}

// The scale sum runs in a local (same additions in the same order): as a
// member of rec it would go through memory on every term.
void Steps::add_corrections(TavoMoments& rec, const arma::mat& K,
                            arma::uword m, double w) const {
  const arma::uword* row = row_.data();
  const arma::uword* col = col_.data();
  double scale = rec.scale_correction;
  for (arma::uword l = 0; l < m; ++l) {
    for (arma::uword k = 0; k < m; ++k) {
      const double u = w * K.at(k, l);
      const double a = A_.at(row[k], row[l]);
      const double b = B_.at(col[k], col[l]);
      rec.col_correction.at(col[k], col[l]) = a * u + rec.col_correction.at(col[k], col[l]);
      rec.row_correction.at(row[k], row[l]) = b * u + rec.row_correction.at(row[k], row[l]);
      scale = (u * a) * b + scale;
    }
  }
  rec.scale_correction = scale;
}

}  // namespace

// K: any matrix; m >= 1. True when K is m x m, finite, diagonal > 1e-10.
bool is_usable_covariance(const arma::mat& K, arma::uword m) {
  if (K.n_rows != m || K.n_cols != m) return false;
  const double* k = K.memptr();
  for (arma::uword j = 0; j < K.n_elem; ++j) {
    if (!is_finite(k[j])) return false;
  }
  for (arma::uword j = 0; j < m; ++j) {
    if (!(K.at(j, j) > kTiny)) return false;
  }
  return true;
}

// rec: completed (n x d*f) and conditional_cov (n) hold the incoming values
// and are updated in place; corrections are recomputed from zero.
void update_moments(TavoMoments& rec, arma::uword d, arma::uword f,
                    const arma::mat& mean, const arma::mat& A,
                    const arma::mat& B, double tau,
                    const MissingPattern& pattern, const arma::vec& weights,
                    int sweeps, double warm_start_weight, bool update) {
  check_engine_inputs(rec, d, f, mean, A, B, pattern, weights, update);
  const arma::uword n = pattern.size();
  const arma::uword nrow = rec.completed.n_rows;

  rec.row_correction.zeros(d, d);
  rec.col_correction.zeros(f, f);
  rec.scale_correction = 0.0;

  arma::uword max_m = 0;
  for (arma::uword i = 0; i < n; ++i) max_m = std::max(max_m, pattern[i].n_elem);
  if (max_m == 0) return;

  Steps steps(d, f, mean, A, B, tau, sweeps, warm_start_weight, max_m);

  // Interrupt polls, budgeted by the multiply-adds of each observation,
  // roughly: a covariance sweep is m steps of about m^2 each (a mean sweep,
  // m^2, is small beside it); forming R costs at most d f (d + 1), the
  // starting covariance and the corrections a few m^2.
  InterruptBudget budget;
  const double product_work =
      update ? static_cast<double>(d) * f * (d + 1.0) : 0.0;

  for (arma::uword i = 0; i < n; ++i) {
    const arma::uvec& miss = pattern[i];
    const arma::uword m = miss.n_elem;
    if (m == 0) {
      budget.spend(1.0);  // reading the pattern's header is work too
      continue;
    }
    const double mm = static_cast<double>(m) * m;
    const double sweep_work = update ? (sweeps * mm) * m : 0.0;
    const bool poll_sweeps = sweep_work > kPollWithinObservation;
    budget.spend(product_work + 5.0 * mm + (poll_sweeps ? 0.0 : sweep_work));

    steps.locate(miss);
    if (update) {
      double* X = rec.completed.memptr() + i;  // X[p * nrow] = entry p
      steps.residuals(X, nrow, m);
      steps.mean_sweeps(X, nrow, miss, poll_sweeps, mm, budget);
      steps.start_covariance(rec.conditional_cov[i], m);
      steps.covariance_sweeps(m, poll_sweeps, mm, budget);
      steps.return_covariance(rec.conditional_cov[i], m);
    }
    arma::mat& K = rec.conditional_cov[i];
    steps.make_usable(K, m);
    steps.add_corrections(rec, K, m, weights[i]);
  }
}

TavoMoments compute_moments(const arma::mat& x, arma::uword d, arma::uword f,
                            const arma::mat& mean,
                            const arma::mat& row_precision,
                            const arma::mat& col_precision, double tau,
                            const arma::mat& completed,
                            const std::vector<arma::mat>& conditional_cov,
                            const MissingPattern& pattern,
                            const arma::vec& weights, int sweeps,
                            double warm_start_weight, bool update) {
  if (pattern.size() != x.n_rows) {
    fail("moments engine: inconsistent inputs");
  }
  TavoMoments rec;
  rec.completed = completed;
  rec.conditional_cov = conditional_cov;
  update_moments(rec, d, f, mean, row_precision, col_precision, tau, pattern,
                 weights, sweeps, warm_start_weight, update);
  return rec;
}

}  // namespace tavo
