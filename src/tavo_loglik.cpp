// Exact per-observation computations of the matrix-normal model
// vec(Y) ~ N(vec(mu), sigma2 (Sc kron Ss)) that never form the (d f) x (d f)
// covariance: the observed-data log-likelihood, and the conditional
// distribution of the missing entries (for multiple imputation).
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
#include "moments.h"
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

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

namespace {

const double log_2pi = 1.8378770664093454836;




// Solves U v = w in place for the upper factor U of an m x m block.
void back_solve(const double* u, arma::uword m, double* w) {
  for (arma::uword j = m; j-- > 0;) {
    w[j] /= u[j + j * m];
    const double* cj = u + j * m;
    for (arma::uword k = 0; k < j; ++k) w[k] -= cj[k] * w[j];
  }
}

// The model's parameters, checked, with A = Ss^-1, B = Sc^-1 and the
// log-determinants of Ss and Sc.
struct Model {
  arma::uword d, f;
  arma::mat mu, A, B;
  double sigma2, logdet_ss, logdet_sc;
};

Model checked_model(const arma::mat& x, int d, int f, const arma::mat& mu,
                    const arma::mat& Sc, const arma::mat& Ss, double sigma2) {
  if (d < 1) Rcpp::stop("d must be a positive number of rows");
  if (f < 1) Rcpp::stop("f must be a positive number of columns");
  const arma::uword ud = static_cast<arma::uword>(d);
  const arma::uword uf = static_cast<arma::uword>(f);
  // 64-bit product: d * f must not wrap around to a small column count.
  if (static_cast<std::uint64_t>(ud) * uf != x.n_cols) {
    Rcpp::stop("x has an incompatible number of columns");
  }
  if (mu.n_rows != ud || mu.n_cols != uf) Rcpp::stop("mu must be a d x f matrix");
  if (Sc.n_rows != uf || Sc.n_cols != uf) Rcpp::stop("Sc must be an f x f matrix");
  if (Ss.n_rows != ud || Ss.n_cols != ud) Rcpp::stop("Ss must be a d x d matrix");
  if (!is_finite(sigma2) || !(sigma2 > 0.0)) {
    Rcpp::stop("sigma2 must be finite and positive");
  }
  arma::mat Ls, Lc;
  if (!Ss.is_finite() || !arma::chol(Ls, Ss)) {
    Rcpp::stop("Ss must be symmetric positive definite");
  }
  if (!Sc.is_finite() || !arma::chol(Lc, Sc)) {
    Rcpp::stop("Sc must be symmetric positive definite");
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

// Scratch for one block of up to `size` entries, allocated once per call.
// The block is indexed with 32-bit words (a + b * m): refuse a block whose
// entries they cannot reach instead of letting the product wrap around.
struct Scratch {
  std::vector<double> block, rhs;
  arma::mat dev, tmp, prec_dev;
  Scratch(arma::uword size, arma::uword d, arma::uword f)
      : dev(d, f), tmp(d, f), prec_dev(d, f) {
    if (static_cast<std::uint64_t>(size) * size > 0xFFFFFFFFull) {
      Rcpp::stop("x has too many entries per observation for a 32-bit covariance block");
    }
    block.resize(size * size);
    rhs.resize(size);
  }
};

// Missing block of row i of x (missing positions `miss`, m >= 1): factorises
// Q_uu = (B kron A)_uu as U'U into s.block, puts g = (A D0 B)_u into s.rhs
// and returns D0' (B kron A) D0 in q0, where D0 = X - mu with zeros at the
// missing entries. False when Q_uu is not numerically positive definite.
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

}  // namespace

// x: n x (d f) sample (non-finite = missing); mu d x f; Sc f x f and Ss d x d
// symmetric positive definite; sigma2 > 0. Returns the n log-densities of the
// observed entries of each row (NA where a block is numerically singular).
// [[Rcpp::export]]
Rcpp::NumericVector tavo_loglik_cpp(const arma::mat& x, int d, int f,
                                    const arma::mat& mu, const arma::mat& Sc,
                                    const arma::mat& Ss, double sigma2) {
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
  Rcpp::NumericVector out(n);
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
        out[i] = NA_REAL;
        continue;
      }
      forward_solve(s.block.data(), m, s.rhs.data(), ww, half_logdet);
      out[i] = -0.5 * (k * (log_2pi + log_sigma2) + md.f * md.logdet_ss +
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
        out[i] = NA_REAL;
        continue;
      }
      forward_solve(s.block.data(), k, s.rhs.data(), ww, half_logdet);
      out[i] = -0.5 * (k * (log_2pi + log_sigma2) + ww / sigma2) - half_logdet;
    }
  }
  return out;
}

// The conditional distribution of the missing entries given the observed
// ones: mean mu_u - Q_uu^-1 g and covariance sigma2 Q_uu^-1 (notation of
// factor_missing_block), the fixed point of the E-step's sweeps, by one
// Cholesky factorisation per observation (declared in moments.h).
void conditional_draws(const arma::mat& x, const PackedPattern& pattern, int d,
                       int f, const arma::mat& mu, const arma::mat& Sc,
                       const arma::mat& Ss, double sigma2, const arma::mat& z,
                       arma::mat* means, arma::mat& draws) {
  const Model md = checked_model(x, d, f, mu, Sc, Ss, sigma2);
  const arma::uword n = x.n_rows;
  if (pattern.rows() != n) Rcpp::stop("the missing pattern must have one entry per row of x");
  arma::uword total = 0, block_max = 0;
  for (arma::uword i = 0; i < n; ++i) {
    total += pattern.count(i);
    block_max = std::max(block_max, pattern.count(i));
  }
  if (z.n_rows != total) Rcpp::stop("z must have one row per missing entry");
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
      Rcpp::stop("the conditional covariance of observation %d is not numerically positive definite",
                 static_cast<int>(i + 1));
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
  const PackedPattern pattern = pack_pattern(missing_pattern(x));
  arma::mat completed = x;
  arma::mat draws;
  conditional_draws(x, pattern, d, f, mu, Sc, Ss, sigma2, z, &completed, draws);
  return Rcpp::List::create(Rcpp::Named("completed") = completed,
                            Rcpp::Named("draws") = draws);
}
