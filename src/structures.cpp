// Covariance structures for Ss and Sc and the ridge prior: the conditional
// maximisations of the ECM fit restricted to a family of covariance matrices,
// and the pieces of the prior's log-density.
#include "tavo_fit.h"
#include <cmath>
#include <limits>

namespace tavo {

namespace {

// R(rho) with R(i, j) = rho^|i - j|: every lag's power computed once, so
// that equal lags hold equal values and the matrix is exactly symmetric.
arma::mat ar1_matrix(arma::uword p, double rho) {
  arma::vec power(p);
  for (arma::uword k = 0; k < p; ++k) power[k] = k == 0 ? 1.0 : std::pow(rho, k);
  arma::mat R(p, p);
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword i = 0; i < p; ++i) R(i, j) = power[i > j ? i - j : j - i];
  return R;
}

// (1 - rho) I + rho 1 1'.
arma::mat cs_matrix(arma::uword p, double rho) {
  arma::mat R(p, p);
  R.fill(rho);
  R.diag().ones();
  return R;
}

// The AR(1) correlation maximising -N/2 log|c R(rho)| - 1/2 tr((c R(rho))^-1 U)
// over c > 0 and |rho| < 1. R(rho)^-1 is tridiagonal, |R(rho)| =
// (1 - rho^2)^(p - 1), and with S0 = tr U, S1 the sum of U's interior
// diagonal (entries 2..p-1), S2 the sum of its first superdiagonal,
//   tr(R^-1 U) = Q(rho) / (1 - rho^2),   Q = S0 + rho^2 S1 - 2 rho S2.
// The best c is Q / ((1 - rho^2) N p), leaving rho to minimise
//   g(rho) = p log Q(rho) - log(1 - rho^2),
// whose stationary points are the roots of the cubic
//   h(rho) = (1 - p) S1 rho^3 + (p - 2) S2 rho^2 + (S0 + p S1) rho - p S2.
// For positive definite U, h(-1) < 0 < h(1) (both are sums of quadratic
// forms of U), so a root lies in (-1, 1); all roots are bracketed on a
// grid, bisected to the last bit, and the one with the least g is taken.
double ar1_rho(const arma::mat& U) {
  const arma::uword p = U.n_rows;
  if (p < 2) return 0.0;
  double S0 = 0.0, S1 = 0.0, S2 = 0.0;
  for (arma::uword i = 0; i < p; ++i) {
    S0 += U(i, i);
    if (i > 0 && i + 1 < p) S1 += U(i, i);
    if (i + 1 < p) S2 += 0.5 * (U(i, i + 1) + U(i + 1, i));
  }
  const double pp = static_cast<double>(p);
  auto h = [&](double r) {
    return (((1.0 - pp) * S1 * r + (pp - 2.0) * S2) * r + (S0 + pp * S1)) * r - pp * S2;
  };
  auto g = [&](double r) {
    return pp * std::log(S0 + r * r * S1 - 2.0 * r * S2) - std::log1p(-r * r);
  };
  const int grid = 64;
  double best = 0.0, best_g = std::numeric_limits<double>::infinity();
  double lo = -1.0, hlo = h(lo);
  for (int k = 1; k <= grid; ++k) {
    const double hi = -1.0 + 2.0 * k / grid, hhi = h(hi);
    if (hlo == 0.0 || (hlo < 0.0) != (hhi < 0.0)) {
      double a = lo, b = hi, ha = hlo;
      while (true) {
        const double m = 0.5 * (a + b);
        if (!(m > a && m < b)) break;
        const double hm = h(m);
        if (hm == 0.0) {
          a = b = m;
          break;
        }
        if ((hm < 0.0) == (ha < 0.0)) {
          a = m;
          ha = hm;
        } else {
          b = m;
        }
      }
      const double r = std::fabs(h(a)) <= std::fabs(h(b)) ? a : b;
      if (r > -1.0 && r < 1.0) {
        const double gr = g(r);
        if (gr < best_g) {
          best_g = gr;
          best = r;
        }
      }
    }
    lo = hi;
    hlo = hhi;
  }
  return best;
}

}  // namespace

Structure structure_from_code(int code) {
  if (code < 0 || code > static_cast<int>(Structure::ar1)) {
    fail("structure codes must be 0 (unstructured) to 4 (ar1)");
  }
  return static_cast<Structure>(code);
}

arma::mat structured_matrix(Structure s, arma::uword p, double rho) {
  switch (s) {
    case Structure::cs: return cs_matrix(p, rho);
    case Structure::ar1: return ar1_matrix(p, rho);
    default: return arma::eye(p, p);
  }
}

arma::mat structured_maximiser(const arma::mat& U, double N, Structure s) {
  const arma::uword p = U.n_rows;
  const double pp = static_cast<double>(p);
  switch (s) {
    case Structure::unstructured: {
      arma::mat P = U / N;
      return 0.5 * (P + P.t());
    }
    case Structure::diagonal:
      return arma::diagmat(U.diag() / N);
    case Structure::identity:
      return (arma::trace(U) / (N * pp)) * arma::eye(p, p);
    case Structure::cs: {
      if (p < 2) return U / N;
      // cs = a P1 + b (I - P1) with P1 = 1 1' / p: both eigenspaces are
      // fixed, so a and b are the mean variances of U on them.
      const double total = arma::accu(U) / pp, tr = arma::trace(U);
      const double a = total / N, b = (tr - total) / ((pp - 1.0) * N);
      const double c = a / pp + b * (1.0 - 1.0 / pp);
      return c * cs_matrix(p, (a - b) / (pp * c));
    }
    case Structure::ar1: {
      const double rho = ar1_rho(U);
      const arma::mat R = ar1_matrix(p, rho);
      double q = 0.0;
      for (arma::uword i = 0; i < p; ++i) q += U(i, i);
      if (p >= 2) {
        double S1 = 0.0, S2 = 0.0;
        for (arma::uword i = 0; i + 1 < p; ++i) {
          if (i > 0) S1 += U(i, i);
          S2 += 0.5 * (U(i, i + 1) + U(i + 1, i));
        }
        q += rho * rho * S1 - 2.0 * rho * S2;
      }
      return (q / ((1.0 - rho * rho) * N * pp)) * R;
    }
  }
  return U / N;
}

arma::mat normalised_structure(const arma::mat& P, Structure s) {
  const arma::uword p = P.n_rows;
  switch (s) {
    case Structure::unstructured: {
      arma::mat Q = P / P(0, 0);
      Q(0, 0) = 1.0;
      return Q;
    }
    case Structure::diagonal: {
      arma::mat Q = arma::diagmat(P.diag() / P(0, 0));
      Q(0, 0) = 1.0;
      return Q;
    }
    case Structure::identity: return arma::eye(p, p);
    case Structure::cs:
    case Structure::ar1:
      return structured_matrix(s, p, p < 2 ? 0.0 : P(0, 1) / P(0, 0));
  }
  return P;
}

double ridge_log_prior(const MStepResult& p, const RidgePrior& prior) {
  if (!(prior.k > 0.0)) return 0.0;
  arma::mat Ls, Lc;
  if (!arma::chol(Ls, p.Ss) || !arma::chol(Lc, p.Sc) || !(p.sigma2 > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double d = static_cast<double>(p.Ss.n_rows), f = static_cast<double>(p.Sc.n_rows);
  const double logdet_s = 2.0 * arma::accu(arma::log(Ls.diag()));
  const double logdet_c = 2.0 * arma::accu(arma::log(Lc.diag()));
  const double tr_s = arma::dot(arma::inv_sympd(p.Ss).eval().diag(), prior.rows);
  const double tr_c = arma::dot(arma::inv_sympd(p.Sc).eval().diag(), prior.cols);
  return -0.5 * prior.k *
         (d * f * std::log(p.sigma2) + d * logdet_c + f * logdet_s + tr_s * tr_c / p.sigma2);
}

}  // namespace tavo
