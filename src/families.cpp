// The covariance families of Ss and Sc: one block per family below, and the
// table that lists them (its order is the families' codes). A family is its
// free values, the factor they make, the conditional maximisation of the
// ECM fit restricted to it, and facts R reads (families.h).
#include "families.h"
#include <cmath>
#include <limits>

namespace tavo {

namespace {

// ---- pieces shared by the families with one variance -------------------------

// The correlation S(0, 1) of a one-correlation family (cs, ar1), none for
// p = 1; the family's factor from it (`Build(p, rho)`); and a maximiser P
// rebuilt from its correlation, so that every diagonal entry is exactly 1.
void first_correlation(const arma::mat& S, std::vector<double>& v) {
  if (S.n_rows >= 2) v.push_back(S(0, 1));
}

template <arma::mat (*Build)(arma::uword, double)>
arma::mat from_correlation(const arma::vec& v, arma::uword& k, arma::uword p) {
  return Build(p, p >= 2 ? v[k++] : 0.0);
}

template <arma::mat (*Build)(arma::uword, double)>
arma::mat normalise_correlation(const arma::mat& P) {
  const arma::uword p = P.n_rows;
  return Build(p, p < 2 ? 0.0 : P(0, 1) / P(0, 0));
}

// The p x p Toeplitz matrix with R(i, j) = lag[|i - j|], lag[0] = 1:
// equal lags hold equal values, so the matrix is exactly symmetric.
arma::mat lag_matrix(const arma::vec& lag) {
  const arma::uword p = lag.n_elem;
  arma::mat R(p, p);
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword i = 0; i < p; ++i) R(i, j) = lag[i > j ? i - j : j - i];
  return R;
}

// ---- unstructured: any positive definite matrix --------------------------------

void unstructured_values(const arma::mat& S, std::vector<double>& v) {
  const arma::uword p = S.n_rows;
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword i = 0; i <= j; ++i) v.push_back(S(i, j));
}

arma::mat unstructured_matrix(const arma::vec& v, arma::uword& k, arma::uword p) {
  arma::mat S(p, p);
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword i = 0; i <= j; ++i) S(i, j) = S(j, i) = v[k++];
  return S;
}

arma::mat unstructured_maximise(const arma::mat& U, double N) {
  arma::mat P = U / N;
  return 0.5 * (P + P.t());
}

arma::mat unstructured_normalise(const arma::mat& P) {
  arma::mat Q = P / P(0, 0);
  Q(0, 0) = 1.0;
  return Q;
}

Family unstructured_family() {
  return {"unstructured", unstructured_values, unstructured_matrix, unstructured_maximise,
          unstructured_normalise, false, {1, 0, -1}, {}, true};
}

// ---- diagonal: independent variables with their own variances ------------------

void diagonal_values(const arma::mat& S, std::vector<double>& v) {
  for (arma::uword j = 0; j < S.n_rows; ++j) v.push_back(S(j, j));
}

arma::mat diagonal_matrix(const arma::vec& v, arma::uword& k, arma::uword p) {
  arma::mat S(p, p, arma::fill::zeros);
  for (arma::uword j = 0; j < p; ++j) S(j, j) = v[k++];
  return S;
}

arma::mat diagonal_maximise(const arma::mat& U, double N) {
  return arma::diagmat(U.diag() / N);
}

arma::mat diagonal_normalise(const arma::mat& P) {
  arma::mat Q = arma::diagmat(P.diag() / P(0, 0));
  Q(0, 0) = 1.0;
  return Q;
}

Family diagonal_family() {
  return {"diagonal", diagonal_values, diagonal_matrix, diagonal_maximise,
          diagonal_normalise, false, {0, 1, -1}, {"identity"}, false};
}

// ---- identity: independent variables with a common variance --------------------

void identity_values(const arma::mat&, std::vector<double>&) {}

arma::mat identity_matrix(const arma::vec&, arma::uword&, arma::uword p) {
  return arma::eye(p, p);
}

arma::mat identity_maximise(const arma::mat& U, double N) {
  const arma::uword p = U.n_rows;
  return (arma::trace(U) / (N * static_cast<double>(p))) * arma::eye(p, p);
}

arma::mat identity_normalise(const arma::mat& P) {
  return arma::eye(P.n_rows, P.n_rows);
}

Family identity_family() {
  return {"identity", identity_values, identity_matrix, identity_maximise,
          identity_normalise, true, {0, 0, 0}, {}, false};
}

// ---- cs: a common variance and a common correlation ----------------------------

// (1 - rho) I + rho 1 1'.
arma::mat cs_matrix(arma::uword p, double rho) {
  arma::mat R(p, p);
  R.fill(rho);
  R.diag().ones();
  return R;
}

arma::mat cs_maximise(const arma::mat& U, double N) {
  const arma::uword p = U.n_rows;
  const double pp = static_cast<double>(p);
  if (p < 2) return U / N;
  // cs = a P1 + b (I - P1) with P1 = 1 1' / p: both eigenspaces are
  // fixed, so a and b are the mean variances of U on them.
  const double total = arma::accu(U) / pp, tr = arma::trace(U);
  const double a = total / N, b = (tr - total) / ((pp - 1.0) * N);
  const double c = a / pp + b * (1.0 - 1.0 / pp);
  return c * cs_matrix(p, (a - b) / (pp * c));
}

Family cs_family() {
  return {"cs", first_correlation, from_correlation<cs_matrix>, cs_maximise,
          normalise_correlation<cs_matrix>, true, {0, 0, 1}, {"identity"}, false};
}

// ---- ar1: a common variance and correlation rho^|i - j| ------------------------

// R(rho) with R(i, j) = rho^|i - j|: every lag's power computed once.
arma::mat ar1_matrix(arma::uword p, double rho) {
  arma::vec power(p);
  for (arma::uword k = 0; k < p; ++k) power[k] = k == 0 ? 1.0 : std::pow(rho, k);
  return lag_matrix(power);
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

arma::mat ar1_maximise(const arma::mat& U, double N) {
  const arma::uword p = U.n_rows;
  const double pp = static_cast<double>(p);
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

Family ar1_family() {
  return {"ar1", first_correlation, from_correlation<ar1_matrix>, ar1_maximise,
          normalise_correlation<ar1_matrix>, true, {0, 0, 1}, {"identity"}, false};
}

// ---- toeplitz: a common variance and a stationary correlation ------------------
//
// R(i, j) = rho_|i - j| with p - 1 free lags. The lags of a positive
// definite R are exactly those of partial autocorrelations phi_k in (-1, 1)
// (Durbin-Levinson), so the maximiser works with phi_k = tanh(t_k), t free.
// Each order k of the recursion gives the coefficients a^(k) of the best
// linear prediction of position k from the k before it, and its error
// variance v_k = prod_{j <= k} (1 - phi_j^2); the errors are uncorrelated,
// so with L unit lower triangular (row k: 1 at k, -a^(k)_j at k - j),
//   R^-1 = L' diag(1 / v) L,   log|R| = sum_k log v_k,
// both without factorising R.

// The lags and R^-1 of the partial autocorrelations phi (p - 1 of them);
// with `J`, also J(k, m) = d rho_(k+1) / d phi_(m+1) by differentiating the
// recursion. log|R| in `logdet`.
void levinson(const arma::vec& phi, arma::vec& rho, arma::mat& Rinv, double& logdet,
              arma::mat* J) {
  const arma::uword m = phi.n_elem, p = m + 1;
  rho.set_size(m);
  arma::mat L(p, p, arma::fill::eye);
  arma::vec v(p);
  v[0] = 1.0;
  arma::vec a, a_next;              // a[j - 1] = a_j of the current order
  arma::mat da, da_next;            // da(j - 1, r) = d a_j / d phi_(r+1)
  arma::vec dv(m, arma::fill::zeros);  // d v_(k-1) / d phi
  if (J) J->zeros(m, m);
  for (arma::uword k = 1; k <= m; ++k) {
    const double ph = phi[k - 1];
    double r = ph * v[k - 1];
    for (arma::uword j = 1; j < k; ++j) r += a[j - 1] * rho[k - j - 1];
    rho[k - 1] = r;
    if (J) {
      for (arma::uword s = 0; s < m; ++s) {
        double dr = (s == k - 1 ? v[k - 1] : 0.0) + ph * dv[s];
        for (arma::uword j = 1; j < k; ++j)
          dr += da(j - 1, s) * rho[k - j - 1] + a[j - 1] * (*J)(k - j - 1, s);
        (*J)(k - 1, s) = dr;
      }
    }
    a_next.set_size(k);
    for (arma::uword j = 1; j < k; ++j) a_next[j - 1] = a[j - 1] - ph * a[k - j - 1];
    a_next[k - 1] = ph;
    if (J) {
      da_next.zeros(k, m);
      for (arma::uword j = 1; j < k; ++j)
        for (arma::uword s = 0; s < m; ++s)
          da_next(j - 1, s) = da(j - 1, s) - ph * da(k - j - 1, s) -
                              (s == k - 1 ? a[k - j - 1] : 0.0);
      da_next(k - 1, k - 1) = 1.0;
      for (arma::uword s = 0; s < m; ++s)
        dv[s] = dv[s] * (1.0 - ph * ph) - (s == k - 1 ? 2.0 * ph * v[k - 1] : 0.0);
      da.swap(da_next);
    }
    a.swap(a_next);
    v[k] = v[k - 1] * (1.0 - ph * ph);
    for (arma::uword j = 1; j <= k; ++j) L(k, k - j) = -a[j - 1];
  }
  logdet = arma::accu(arma::log(v));
  Rinv = L.t() * arma::diagmat(1.0 / v) * L;
  Rinv = 0.5 * (Rinv + Rinv.t());
}

// g(t) = p log tr(R^-1 U) + log|R| at phi = tanh(t), whose minimum is the
// maximum of -N/2 log|c R| - 1/2 tr((c R)^-1 U) over c (at c = tr(R^-1 U) /
// (N p)) and R; +Inf where R is not positive definite in floating point.
// With `grad`, its gradient in t: through W = R^-1 U R^-1,
//   d g / d rho_k = -(p / q) sum_{|i - j| = k} W(i, j) + sum_{|i - j| = k} R^-1(i, j).
double toeplitz_objective(const arma::vec& t, const arma::mat& U, arma::vec* grad) {
  const arma::uword m = t.n_elem, p = m + 1;
  const double pp = static_cast<double>(p);
  const arma::vec phi = arma::tanh(t);
  if (arma::any(arma::abs(phi) >= 1.0)) return std::numeric_limits<double>::infinity();
  arma::vec rho;
  arma::mat Rinv, J;
  double logdet;
  levinson(phi, rho, Rinv, logdet, grad ? &J : nullptr);
  const double q = arma::accu(Rinv % U);
  const double g = pp * std::log(q) + logdet;
  if (!(q > 0.0) || !is_finite(g)) return std::numeric_limits<double>::infinity();
  if (grad) {
    const arma::mat M = Rinv - (pp / q) * (Rinv * U * Rinv);
    arma::vec by_lag(m, arma::fill::zeros);
    for (arma::uword j = 0; j < p; ++j)
      for (arma::uword i = j + 1; i < p; ++i) by_lag[i - j - 1] += M(i, j) + M(j, i);
    *grad = (J.t() * by_lag) % (1.0 - phi % phi);
  }
  return g;
}

// Newton's method on g(t) from t, the Hessian by central differences of the
// analytic gradient (made positive definite where it is not), each step
// halved until g falls enough (Armijo). Near the minimum g's fall drowns in
// rounding while its gradient is still accurate, so a step that leaves g
// no larger and shrinks the gradient is taken too. g never rises from its
// value at the start; the steps stop once they are negligible.
arma::vec toeplitz_newton(arma::vec t, const arma::mat& U) {
  const arma::uword m = t.n_elem;
  arma::vec grad, grad_new, up, down;
  double g = toeplitz_objective(t, U, &grad);
  if (!is_finite(g)) return t;
  for (int iter = 0; iter < 100; ++iter) {
    arma::mat H(m, m);
    for (arma::uword s = 0; s < m; ++s) {
      const double h = 1e-5 * std::max(1.0, std::fabs(t[s]));
      arma::vec e(m, arma::fill::zeros);
      e[s] = h;
      if (!is_finite(toeplitz_objective(t + e, U, &up)) ||
          !is_finite(toeplitz_objective(t - e, U, &down))) {
        return t;
      }
      H.col(s) = (up - down) / (2.0 * h);
    }
    H = 0.5 * (H + H.t());
    arma::mat C;
    arma::vec step;
    if (arma::chol(C, H)) {
      step = -arma::solve(arma::trimatu(C), arma::solve(arma::trimatl(C.t()), grad));
    } else {
      step = -grad;
    }
    const double slope = arma::dot(grad, step);
    if (!(slope < 0.0)) break;
    double length = 1.0, g_new = g;
    bool moved = false;
    for (int half = 0; half < 60; ++half, length *= 0.5) {
      g_new = toeplitz_objective(t + length * step, U, &grad_new);
      if (!is_finite(g_new)) continue;
      if (g_new <= g + 1e-4 * length * slope ||
          (g_new <= g && arma::norm(grad_new, "inf") < arma::norm(grad, "inf"))) {
        moved = true;
        break;
      }
    }
    if (!moved) break;
    t += length * step;
    g = g_new;
    grad = grad_new;
    if (arma::norm(length * step, "inf") <= 1e-12 * std::max(1.0, arma::norm(t, "inf"))) break;
  }
  return t;
}

arma::mat toeplitz_from_values(const arma::vec& v, arma::uword& k, arma::uword p) {
  arma::vec lag(p);
  lag[0] = 1.0;
  for (arma::uword j = 1; j < p; ++j) lag[j] = v[k++];
  return lag_matrix(lag);
}

void toeplitz_values(const arma::mat& S, std::vector<double>& v) {
  for (arma::uword j = 1; j < S.n_rows; ++j) v.push_back(S(0, j));
}

// From the AR(1) maximiser (phi_1 = its rho, the others 0), so that the
// result is never below it.
arma::mat toeplitz_maximise(const arma::mat& U, double N) {
  const arma::uword p = U.n_rows;
  if (p < 2) return U / N;
  arma::vec t(p - 1, arma::fill::zeros);
  t[0] = std::atanh(ar1_rho(U));
  t = toeplitz_newton(t, U);
  arma::vec rho;
  arma::mat Rinv;
  double logdet;
  levinson(arma::tanh(t), rho, Rinv, logdet, nullptr);
  const double c = arma::accu(Rinv % U) / (N * static_cast<double>(p));
  arma::vec lag(p);
  lag[0] = c;
  for (arma::uword j = 1; j < p; ++j) lag[j] = c * rho[j - 1];
  return lag_matrix(lag);
}

// Rebuilt from the lags, so every diagonal entry is exactly 1.
arma::mat toeplitz_normalise(const arma::mat& P) {
  const arma::uword p = P.n_rows;
  arma::vec lag(p);
  lag[0] = 1.0;
  for (arma::uword j = 1; j < p; ++j) lag[j] = P(0, j) / P(0, 0);
  return lag_matrix(lag);
}

Family toeplitz_family() {
  return {"toeplitz", toeplitz_values, toeplitz_from_values, toeplitz_maximise,
          toeplitz_normalise, true, {0, 1, -1}, {"identity", "cs", "ar1"}, false};
}

}  // namespace

// ---- the table -------------------------------------------------------------------

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      unstructured_family(), diagonal_family(), identity_family(),
      cs_family(),           ar1_family(),      toeplitz_family()};
  return table;
}

const Family& family(Structure s) { return families()[static_cast<std::size_t>(s)]; }

Structure structure_from_code(int code) {
  const std::vector<Family>& all = families();
  const int n = static_cast<int>(all.size());
  if (code < 0 || code >= n) {
    fail("structure codes must be 0 (" + all.front().name + ") to " +
         std::to_string(n - 1) + " (" + all.back().name + ")");
  }
  return static_cast<Structure>(code);
}

std::vector<int> contained_codes(const Family& f) {
  const std::vector<Family>& all = families();
  std::vector<int> out;
  for (std::size_t c = 0; c < all.size(); ++c) {
    if (&all[c] == &f) continue;
    bool in = f.contains_every;
    for (const std::string& name : f.contains) in = in || name == all[c].name;
    if (in) out.push_back(static_cast<int>(c));
  }
  return out;
}

arma::mat structured_maximiser(const arma::mat& U, double N, Structure s) {
  return family(s).maximise(U, N);
}

arma::mat normalised_structure(const arma::mat& P, Structure s) {
  return family(s).normalise(P);
}

void pack_factor(const arma::mat& S, Structure s, std::vector<double>& v) {
  family(s).values(S, v);
}

arma::mat unpack_factor(const arma::vec& v, arma::uword& k, arma::uword p,
                        Structure s) {
  return family(s).matrix(v, k, p);
}

}  // namespace tavo
