// The conditional distribution of the missing entries of an observation
// given its observed ones, the fixed point of the E-step's sweeps, by one
// Cholesky factorisation of its missing block per observation (per pattern
// for the patterns that repeat): what multiple imputations draw from.
#include "tavo_conditional.h"
#include "loglik.h"
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tavo {

namespace {

// Observations sharing a missing pattern share its Q_uu and the regression
// of the missing entries on the observed ones: U (Q_uu = U'U, m x m) and
// R = Q_uu^-1 Q_uo (m x k), so that an observation's conditional mean is
// mu_u - R (x_o - mu_o) and its draws mean + sigma U^-1 z. `ok` false when
// Q_uu is not numerically positive definite.
struct SharedBlock {
  arma::uvec obs;
  std::vector<double> U, R;
  bool ok = false;
};

// The shared blocks of the patterns that repeat often enough to pay
// (block_of[i]: the index of observation i's, or -1 to take it alone). One
// at a time, an observation costs about d f (d + f) for A D0 B and the
// factorisation; a shared block costs m k (m + k) + m^3 once, and m k per
// observation for its mean.
// by_pattern: the rows sorted by pattern, or null to sort them here.
std::vector<SharedBlock> shared_blocks(const PackedPattern& pattern, const Model& md,
                                       std::vector<long>& block_of, InterruptBudget& budget,
                                       const PatternRows* by_pattern) {
  const arma::uword n = pattern.rows(), D = md.d * md.f;
  PatternRows own;
  if (!by_pattern) own = pattern_rows(pattern, D);
  const PatternRows& groups = by_pattern ? *by_pattern : own;
  const double row_cost = static_cast<double>(D) * (md.d + md.f);
  block_of.assign(n, -1);
  std::vector<SharedBlock> out;
  for (const std::vector<arma::uword>& g : groups) {
    const arma::uvec miss = pattern.row(g[0]);
    const double m = static_cast<double>(miss.n_elem), k = D - m;
    if (g.size() < 2 || g.size() * (row_cost - m * k) < m * k * (m + k) + m * m * m) continue;
    SharedBlock b;
    const arma::uword mm = miss.n_elem, kk = D - mm;
    b.obs = observed_positions(miss, D);
    // Q(p, q) = A(r_p, r_q) B(c_p, c_q) for positions p = r_p + d c_p.
    auto q_entry = [&md](arma::uword p, arma::uword q) {
      return md.A(p % md.d, q % md.d) * md.B(p / md.d, q / md.d);
    };
    b.U.resize(mm * mm);
    for (arma::uword a = 0; a < mm; ++a) {
      for (arma::uword c = 0; c <= a; ++c) b.U[c + a * mm] = q_entry(miss[c], miss[a]);
    }
    b.ok = chol_upper(b.U.data(), mm, budget);
    if (b.ok) {
      b.R.resize(mm * kk);
      for (arma::uword j = 0; j < kk; ++j) {
        double* Rj = b.R.data() + mm * j;
        for (arma::uword a = 0; a < mm; ++a) Rj[a] = q_entry(miss[a], b.obs[j]);
        double ww = 0.0, unused = 0.0;
        forward_solve(b.U.data(), mm, Rj, ww, unused);
        back_solve(b.U.data(), mm, Rj);
      }
    }
    budget.spend(m * k * (m + k) + m * m * m);
    for (arma::uword i : g) block_of[i] = static_cast<long>(out.size());
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// The conditional distribution of the missing entries given the observed
// ones: mean mu_u - Q_uu^-1 g and covariance sigma2 Q_uu^-1 (notation of
// factor_missing_block), the fixed point of the E-step's sweeps, by one
// Cholesky factorisation per observation, or per pattern for the patterns
// that repeat (declared in tavo_conditional.h).
void conditional_draws(const arma::mat& x, const PackedPattern& pattern, int d,
                       int f, const arma::mat& mu, const arma::mat& Sc,
                       const arma::mat& Ss, double sigma2, const arma::mat& z,
                       arma::mat* means, arma::mat& draws,
                       const PatternRows* by_pattern) {
  const Model md = checked_model(x, d, f, mu, Sc, Ss, sigma2);
  const arma::uword n = x.n_rows;
  if (pattern.rows() != n) fail("the missing pattern must have one entry per row of x");
  arma::uword total = 0, block_max = 0;
  for (arma::uword i = 0; i < n; ++i) {
    total += pattern.count(i);
    block_max = std::max(block_max, pattern.count(i));
  }
  if (z.n_rows != total) fail("z must have one row per missing entry");
  Scratch s(block_max, md.d, md.f);
  std::vector<double> v(block_max), mean(block_max);
  const double sigma = std::sqrt(sigma2);

  draws.set_size(total, z.n_cols);
  arma::uword row = 0;
  // Interrupt polls, budgeted by each observation's factorisation and solves.
  InterruptBudget budget;
  std::vector<long> block_of;
  const std::vector<SharedBlock> blocks = shared_blocks(pattern, md, block_of, budget, by_pattern);
  const double fixed_cost = static_cast<double>(md.d) * md.f * (md.d + md.f);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = pattern.count(i);
    if (m == 0) {
      budget.spend(1.0);
      continue;
    }
    const arma::uvec miss = pattern.row(i);
    const double* U = s.block.data();
    if (block_of[i] >= 0) {
      const SharedBlock& b = blocks[block_of[i]];
      if (!b.ok) {
        fail("the conditional covariance of observation " + std::to_string(static_cast<int>(i + 1)) +
             " is not numerically positive definite");
      }
      const arma::uword k = b.obs.n_elem;
      budget.spend(static_cast<double>(m) * k);
      for (arma::uword a = 0; a < m; ++a) mean[a] = md.mu(miss(a));
      for (arma::uword j = 0; j < k; ++j) {
        const double zj = x(i, b.obs[j]) - md.mu(b.obs[j]);
        const double* Rj = b.R.data() + m * j;
        for (arma::uword a = 0; a < m; ++a) mean[a] -= Rj[a] * zj;
      }
      U = b.U.data();
    } else {
      {
        const double dm = static_cast<double>(m);
        budget.spend(fixed_cost + dm * dm);  // the factorisation spends its own
      }
      double q0 = 0.0, ww = 0.0, half_logdet = 0.0;
      if (!factor_missing_block(x, i, miss, md, s, q0, budget)) {
        fail("the conditional covariance of observation " + std::to_string(static_cast<int>(i + 1)) +
             " is not numerically positive definite");
      }
      // Q_uu delta = g: forward then back substitution.
      forward_solve(s.block.data(), m, s.rhs.data(), ww, half_logdet);
      back_solve(s.block.data(), m, s.rhs.data());
      for (arma::uword a = 0; a < m; ++a) mean[a] = md.mu(miss(a)) - s.rhs[a];
    }
    if (means != nullptr) {
      for (arma::uword a = 0; a < m; ++a) means->at(i, miss(a)) = mean[a];
    }
    for (arma::uword j = 0; j < z.n_cols; ++j) {
      budget.spend(static_cast<double>(m) * m);
      for (arma::uword a = 0; a < m; ++a) v[a] = z(row + a, j);
      back_solve(U, m, v.data());
      for (arma::uword a = 0; a < m; ++a) {
        draws(row + a, j) = mean[a] + sigma * v[a];
      }
    }
    row += m;
  }
}

void conditional_completion(const arma::mat& x, int d, int f,
                            const arma::mat& mu, const arma::mat& Sc,
                            const arma::mat& Ss, double sigma2,
                            const arma::mat& z, arma::mat& completed,
                            arma::mat& draws) {
  const PackedPattern pattern = packed_missing_pattern(x);
  completed = x;
  conditional_draws(x, pattern, d, f, mu, Sc, Ss, sigma2, z, &completed, draws);
}

}  // namespace tavo
