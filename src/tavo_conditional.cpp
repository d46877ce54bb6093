// The conditional distribution of the missing entries of an observation
// given its observed ones, the fixed point of the E-step's sweeps, by one
// Cholesky factorisation of its missing block per observation: what
// multiple imputations draw from.
#include "tavo_conditional.h"
#include "loglik.h"
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tavo {

// The conditional distribution of the missing entries given the observed
// ones: mean mu_u - Q_uu^-1 g and covariance sigma2 Q_uu^-1 (notation of
// factor_missing_block), the fixed point of the E-step's sweeps, by one
// Cholesky factorisation per observation (declared in tavo_conditional.h).
void conditional_draws(const arma::mat& x, const PackedPattern& pattern, int d,
                       int f, const arma::mat& mu, const arma::mat& Sc,
                       const arma::mat& Ss, double sigma2, const arma::mat& z,
                       arma::mat* means, arma::mat& draws) {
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
  const double fixed_cost = static_cast<double>(md.d) * md.f * (md.d + md.f);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = pattern.count(i);
    if (m == 0) {
      budget.spend(1.0);
      continue;
    }
    const arma::uvec miss = pattern.row(i);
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
    if (means != nullptr) {
      for (arma::uword a = 0; a < m; ++a) means->at(i, miss(a)) = mean[a];
    }
    for (arma::uword j = 0; j < z.n_cols; ++j) {
      budget.spend(static_cast<double>(m) * m);
      for (arma::uword a = 0; a < m; ++a) v[a] = z(row + a, j);
      back_solve(s.block.data(), m, v.data());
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
  const PackedPattern pattern = pack_pattern(missing_pattern(x));
  completed = x;
  conditional_draws(x, pattern, d, f, mu, Sc, Ss, sigma2, z, &completed, draws);
}

}  // namespace tavo
