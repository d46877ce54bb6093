// Exact per-observation computations of the matrix-normal model
// vec(Y) ~ N(vec(mu), sigma2 (Sc kron Ss)) that never form the (d f) x (d f)
// covariance: the observed-data log-likelihood, and what it shares with the
// conditional distribution of the missing entries (loglik.h).
//
// For observation i with k observed entries o and m missing entries u, two
// exact routes give log p(x_o):
//
//  * observed block: Cholesky of Sigma_oo / sigma2, whose entries are
//    Ss(r, r') Sc(c, c'); cost O(k^3).
//  * missing block: with D0 = X - mu (zero at the missing entries),
//    A = Ss^-1, B = Sc^-1 and Q = B kron A, the conditional mean of the
//    missing entries is mu_u - Q_uu^-1 g with g = (A D0 B)_u, and
//      log p(x_o) = log p(x_o, xhat_u) - log p(xhat_u | x_o)
//                 = -(k/2) log 2pi - (f log|Ss| + d log|Sc| + k log sigma2)/2
//                   - (D0'Q D0 - g'Q_uu^-1 g) / (2 sigma2) - log|Q_uu|/2,
//    because the conditional covariance of x_u is sigma2 Q_uu^-1; cost
//    O(d^2 f + d f^2 + m^3).
// Each observation takes the cheaper route. An observation without observed
// entries contributes 0.
#include "loglik.h"
#include "checks.h"
#include "missing_pattern.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavo {

// In-place upper Cholesky a = U'U of the m x m column-major matrix a (upper
// triangle read and overwritten by U). Columns of U are contiguous, so every
// inner product runs over contiguous memory. False when a is not numerically
// positive definite. Column j costs about j^2 / 2 multiply-adds, spent on
// `budget` column by column, so that a block of thousands of entries is
// polled for an interrupt while it is factorised.
bool chol_upper(double* a, arma::uword m, InterruptBudget& budget) {
  for (arma::uword j = 0; j < m; ++j) {
    budget.spend(0.5 * static_cast<double>(j) * j);
    double* cj = a + j * m;
    for (arma::uword i = 0; i < j; ++i) {
      const double* ci = a + i * m;
      double s = cj[i];
      for (arma::uword k = 0; k < i; ++k) s -= ci[k] * cj[k];
      cj[i] = s / ci[i];
    }
    double s = cj[j];
    for (arma::uword k = 0; k < j; ++k) s -= cj[k] * cj[k];
    if (!(s > 0.0) || !is_finite(s)) return false;
    cj[j] = std::sqrt(s);
  }
  return true;
}

// Overwrites g (m values) by w solving U'w = g and returns w'w together with
// the sum of log diag(U) (= log|a| / 2).
void forward_solve(const double* u, arma::uword m, double* g, double& ww,
                   double& half_logdet) {
  ww = 0.0;
  half_logdet = 0.0;
  for (arma::uword j = 0; j < m; ++j) {
    const double* cj = u + j * m;
    double s = g[j];
    for (arma::uword k = 0; k < j; ++k) s -= cj[k] * g[k];
    g[j] = s / cj[j];
    ww += g[j] * g[j];
    half_logdet += std::log(cj[j]);
  }
}

// Solves U v = w in place for the upper factor U of an m x m block.
void back_solve(const double* u, arma::uword m, double* w) {
  for (arma::uword j = m; j-- > 0;) {
    w[j] /= u[j + j * m];
    const double* cj = u + j * m;
    for (arma::uword k = 0; k < j; ++k) w[k] -= cj[k] * w[j];
  }
}

Model checked_model(const arma::mat& x, int d, int f, const arma::mat& mu,
                    const arma::mat& Sc, const arma::mat& Ss, double sigma2) {
  check_dims(d, f);
  const arma::uword ud = static_cast<arma::uword>(d);
  const arma::uword uf = static_cast<arma::uword>(f);
  check_columns(x, d, f);
  check_mean(mu, ud, uf);
  check_col_cov(Sc, uf);
  check_row_cov(Ss, ud);
  check_sigma2(sigma2, false);
  arma::mat Ls, Lc;
  if (!Ss.is_finite() || !arma::chol(Ls, Ss)) {
    fail("Ss must be symmetric positive definite");
  }
  if (!Sc.is_finite() || !arma::chol(Lc, Sc)) {
    fail("Sc must be symmetric positive definite");
  }
  Model md;
  md.d = ud;
  md.f = uf;
  md.mu = mu;
  md.A = arma::inv_sympd(arma::symmatu(Ss));
  md.B = arma::inv_sympd(arma::symmatu(Sc));
  md.sigma2 = sigma2;
  md.logdet_ss = 2.0 * arma::accu(arma::log(Ls.diag()));
  md.logdet_sc = 2.0 * arma::accu(arma::log(Lc.diag()));
  return md;
}

Scratch::Scratch(arma::uword size, arma::uword d, arma::uword f)
    : dev(d, f), tmp(d, f), prec_dev(d, f) {
  if (static_cast<std::uint64_t>(size) * size > 0xFFFFFFFFull) {
    fail("x has too many entries per observation for a 32-bit covariance block");
  }
  block.resize(size * size);
  rhs.resize(size);
}

bool factor_missing_block(const arma::mat& x, arma::uword i,
                          const arma::uvec& miss, const Model& md, Scratch& s,
                          double& q0, InterruptBudget& budget) {
  const arma::uword m = miss.n_elem;
  const arma::uword D = x.n_cols;
  for (arma::uword p = 0; p < D; ++p) s.dev(p) = x(i, p) - md.mu(p);
  for (arma::uword a = 0; a < m; ++a) s.dev(miss(a)) = 0.0;
  s.tmp = md.A * s.dev;
  s.prec_dev = s.tmp * md.B;
  q0 = arma::accu(s.dev % s.prec_dev);
  for (arma::uword a = 0; a < m; ++a) {
    const arma::uword ra = miss(a) % md.d, ca = miss(a) / md.d;
    s.rhs[a] = s.prec_dev(miss(a));
    for (arma::uword b = 0; b <= a; ++b) {
      const arma::uword rb = miss(b) % md.d, cb = miss(b) / md.d;
      s.block[b + a * m] = md.A(rb, ra) * md.B(cb, ca);
    }
  }
  return chol_upper(s.block.data(), m, budget);
}

// x: n x (d f) sample (non-finite = missing); mu d x f; Sc f x f and Ss d x d
// symmetric positive definite; sigma2 > 0. Returns the n log-densities of the
// observed entries of each row (NA where a block is numerically singular).
arma::vec observed_loglik(const arma::mat& x, int d, int f, const arma::mat& mu,
                          const arma::mat& Sc, const arma::mat& Ss,
                          double sigma2) {
  const Model md = checked_model(x, d, f, mu, Sc, Ss, sigma2);
  const double log_sigma2 = std::log(sigma2);
  const arma::uword n = x.n_rows;
  const arma::uword D = x.n_cols;
  const MissingPattern pattern = missing_pattern(x);

  // Route per observation (true = missing block) and the largest block.
  const double fixed_cost = static_cast<double>(md.d) * md.f * (md.d + md.f);
  std::vector<char> by_missing(n);
  arma::uword block_max = 0;
  for (arma::uword i = 0; i < n; ++i) {
    const double m = static_cast<double>(pattern[i].n_elem);
    const double k = static_cast<double>(D) - m;
    by_missing[i] = fixed_cost + m * m * m / 3.0 < k * k * k / 3.0 + k * k;
    const arma::uword size = by_missing[i] ? pattern[i].n_elem
                                           : D - pattern[i].n_elem;
    if (size > block_max) block_max = size;
  }
  Scratch s(block_max, md.d, md.f);
  std::vector<arma::uword> idx(block_max);

  // Interrupt polls, budgeted by the cost of each observation's route.
  InterruptBudget budget;
  const double na = na_real();
  arma::vec out(n, arma::fill::none);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uvec& miss = pattern[i];
    const arma::uword m = miss.n_elem;
    const arma::uword k = D - m;
    {
      const double dm = static_cast<double>(m), dk = static_cast<double>(k);
      // The factorisations spend their own cubic share.
      budget.spend(by_missing[i] ? fixed_cost + dm * dm : dk * dk + D);
    }
    if (k == 0) {
      out[i] = 0.0;
      continue;
    }
    double ww = 0.0, half_logdet = 0.0;
    if (by_missing[i]) {
      double q0 = 0.0;
      if (!factor_missing_block(x, i, miss, md, s, q0, budget)) {
        out[i] = na;
        continue;
      }
      forward_solve(s.block.data(), m, s.rhs.data(), ww, half_logdet);
      out[i] = -0.5 * (k * (kLog2Pi + log_sigma2) + md.f * md.logdet_ss +
                       md.d * md.logdet_sc + (q0 - ww) / sigma2) -
               half_logdet;
    } else {
      arma::uword a = 0, next = 0;
      for (arma::uword p = 0; p < D; ++p) {
        if (next < m && miss(next) == p) {
          ++next;
        } else {
          idx[a++] = p;
        }
      }
      for (arma::uword a2 = 0; a2 < k; ++a2) {
        const arma::uword ra = idx[a2] % md.d, ca = idx[a2] / md.d;
        s.rhs[a2] = x(i, idx[a2]) - mu(idx[a2]);
        for (arma::uword b = 0; b <= a2; ++b) {
          const arma::uword rb = idx[b] % md.d, cb = idx[b] / md.d;
          s.block[b + a2 * k] = Ss(rb, ra) * Sc(cb, ca);
        }
      }
      if (!chol_upper(s.block.data(), k, budget)) {
        out[i] = na;
        continue;
      }
      forward_solve(s.block.data(), k, s.rhs.data(), ww, half_logdet);
      out[i] = -0.5 * (k * (kLog2Pi + log_sigma2) + ww / sigma2) - half_logdet;
    }
  }
  return out;
}

bool has_density(const arma::mat& Ss, const arma::mat& Sc) {
  arma::mat L, inv;
  return Ss.is_finite() && Sc.is_finite() && arma::chol(L, Ss) &&
         arma::chol(L, Sc) && arma::inv_sympd(inv, arma::symmatu(Ss)) &&
         arma::inv_sympd(inv, arma::symmatu(Sc));
}

}  // namespace tavo
