// The M-step, the guarded inverse of a covariance matrix, and the change of
// the parameters over an iteration.
#include "checks.h"
#include "estimation.h"
#include "small_gemm.h"
#include <algorithm>
#include <cmath>

namespace tavo {

namespace {

// Q = W / W(0, 0) with the first variance fixed at 1: the regression of the
// other variables on the first and their residual covariance are those of
// W = scatter / divisor, where a = scatter(0, 0) / divisor. Returns a matrix
// with Q(0, 0) == 1 whose lower triangle mirrors its upper triangle exactly.
arma::mat normalise_covariance(const arma::mat& scatter, double divisor) {
  const double s00 = scatter.at(0, 0);
  const double a = s00 / divisor;
  arma::mat Q = scatter / s00;
  const arma::uword p = Q.n_rows;
  // Row 0 is never written, so every update reads the row-0 values of Q.
  for (arma::uword j = 1; j < p; ++j) {
    for (arma::uword k = 1; k < p; ++k) {
      Q.at(j, k) = (Q.at(0, j) * (1.0 - a)) * Q.at(0, k) + Q.at(j, k) * a;
    }
  }
  return arma::symmatu(Q);
}

}  // namespace

// S: square. Returns inv_sympd(S), or pinv(S) where S is not numerically
// positive definite.
arma::mat guarded_inverse(const arma::mat& S) {
  arma::mat out;
  if (arma::inv_sympd(out, S)) return out;
  if (arma::pinv(out, S)) return out;
  fail("pinv(): svd failed");
}

void iteration_precisions(const arma::mat& Sc, const arma::mat& Ss,
                          arma::mat& B, arma::mat& A) {
  B = guarded_inverse(Sc);
  A = guarded_inverse(Ss);
}

namespace {

// Observations per block of the fast path: a block of centred data (d*f*nb
// doubles) and its two transforms stay in the L2 cache.
arma::uword block_rows(arma::uword d, arma::uword f) {
  return std::max<arma::uword>(1, 4096 / (d * f));
}

// Gathers and centres observations i0 .. i0 + b - 1 of Y around M: entry
// (r, c) of observation i0 + ii goes to X[r + d ii + d b c] (column r + d c
// of Y is contiguous over the block), and G adds the observations. Weighted,
// observation ii enters G as w[ii] Y and X as root[ii] (Y - M), root[ii] =
// sqrt(w[ii]), so that every product of X with itself carries w[ii].
template <bool weighted>
void gather_block(arma::uword d, arma::uword f, arma::uword b,
                  const arma::mat& Y, arma::uword i0, const arma::mat& M,
                  const double* w, const double* root, arma::mat& G,
                  double* X) {
  for (arma::uword c = 0; c < f; ++c) {
    for (arma::uword r = 0; r < d; ++r) {
      const double* y = Y.colptr(r + d * c) + i0;
      const double m = M.at(r, c);
      double g = G.at(r, c);
      double* x = &X[r + d * b * c];
      for (arma::uword ii = 0; ii < b; ++ii) {
        if (weighted) {
          g += w[ii] * y[ii];
          x[ii * d] = root[ii] * (y[ii] - m);
        } else {
          g += y[ii];
          x[ii * d] = y[ii] - m;  // around the iteration's mean
        }
      }
      G.at(r, c) = g;
    }
  }
}

// Data part of the sums when A = L L' and B = R R' (Cholesky factors, lower):
// with E_i = L' D_i and F_i = D_i R,
//   sum D_i' A D_i = sum E_i' E_i,   sum D_i B D_i' = sum F_i F_i',
//   sum trace(A D_i B D_i') = sum_{r, r'} A(r, r') U(r, r'),
// about half the multiply-adds of the products themselves, all symmetric.
// Blocks of observations are laid out as (r, i, c) so that each of the four
// products is one pass of the small-matrix kernel over the whole block.
// Adds to G; returns the scatters in Udata, Vdata (symmetric) and s. With
// weights w (null: all 1), observation i enters G as w_i Y_i and the
// scatters as sqrt(w_i) D_i, whose products carry w_i.
void sums_cholesky(arma::uword d, arma::uword f, const arma::mat& Y,
                   const arma::mat& M, const arma::mat& L, const arma::mat& R,
                   arma::mat& G, arma::mat& Udata, arma::mat& Vdata,
                   const double* w) {
  const arma::uword n = Y.n_rows;
  const arma::uword nb = block_rows(d, f);
  std::vector<double> X(d * f * nb), E(d * f * nb), F(d * f * nb);
  std::vector<double> root(w != nullptr ? nb : 0);
  Udata.zeros(d, d);
  Vdata.zeros(f, f);
  const std::ptrdiff_t sd = d, sf = f;
  // The four products of a block take about b d f (d + f) multiply-adds.
  InterruptBudget budget;
  const double block_work_per_row = static_cast<double>(d) * f * (d + f);
  for (arma::uword i0 = 0; i0 < n; i0 += nb) {
    const arma::uword b = std::min(nb, n - i0);
    const std::ptrdiff_t db = sd * b;
    budget.spend(block_work_per_row * b);
    if (w == nullptr) {
      gather_block<false>(d, f, b, Y, i0, M, nullptr, nullptr, G, X.data());
    } else {
      for (arma::uword ii = 0; ii < b; ++ii) root[ii] = std::sqrt(w[i0 + ii]);
      gather_block<true>(d, f, b, Y, i0, M, w + i0, root.data(), G, X.data());
    }
    // E = L' X, X seen as d x (b f); L' is upper triangular.
    small_gemm(sd, b * sf, sd, transposed(L.memptr(), sd),
                     plain(X.data(), sd), E.data(), sd, false, kAUpper);
    // V += E' E, E seen as (d b) x f.
    small_gemm(sf, sf, db, transposed(E.data(), db), plain(E.data(), db),
                     Vdata.memptr(), sf, true, kGeneral, true);
    // F = X R, X seen as (d b) x f; R is lower triangular.
    small_gemm(db, sf, sf, plain(X.data(), db), plain(R.memptr(), sf),
                     F.data(), db, false, kBLower);
    // U += F F', F seen as d x (b f).
    small_gemm(sd, sd, b * sf, plain(F.data(), sd),
                     transposed(F.data(), sd), Udata.memptr(), sd, true,
                     kGeneral, true);
  }
  Udata = arma::symmatu(Udata);
  Vdata = arma::symmatu(Vdata);
}

}  // namespace

// moments.completed: n x (d*f), rows are observations; M: d x f;
// A: d x d; B: f x f. Returns the block's sums, corrections included.
MStepSums m_step_sums(arma::uword d, arma::uword f, const TavoMoments& moments,
                      const arma::mat& M, const arma::mat& A,
                      const arma::mat& B, const arma::vec* weights) {
  const arma::mat& Y = moments.completed;
  const arma::uword n = Y.n_rows;
  if (Y.n_cols != d * f || M.n_rows != d || M.n_cols != f || A.n_rows != d ||
      A.n_cols != d || B.n_rows != f || B.n_cols != f ||
      (weights != nullptr && weights->n_elem != n)) {
    fail("M-step: incompatible matrix dimensions");
  }
  const double* w = weights != nullptr ? weights->memptr() : nullptr;
  MStepSums sums;
  if (w == nullptr) {
    sums.n = static_cast<double>(n);
  } else {
    sums.n = 0.0;
    for (arma::uword i = 0; i < n; ++i) sums.n += w[i];
  }
  sums.G.zeros(d, f);
  sums.U = moments.row_correction;
  sums.V = moments.col_correction;
  sums.s = moments.scale_correction;
  if (n == 0) return sums;

  // Precisions from guarded_inverse are symmetric, and positive definite
  // unless a covariance was singular: then the sums take the short way
  // through Cholesky factors. Anything else takes the products as written.
  arma::mat L, R;
  if (A.is_symmetric() && B.is_symmetric() && arma::chol(L, A, "lower") &&
      arma::chol(R, B, "lower")) {
    arma::mat Udata, Vdata;
    sums_cholesky(d, f, Y, M, L, R, sums.G, Udata, Vdata, w);
    sums.U += Udata;
    sums.V += Vdata;
    sums.s += arma::accu(A % Udata);
    return sums;
  }

  // Scratch for the whole block.
  arma::mat D(d, f), AD(d, f), DB(d, f);
  double* G = sums.G.memptr();
  const double* Mp = M.memptr();
  double* Dp = D.memptr();
  InterruptBudget budget;
  const double row_work = 2.0 * d * f * (d + f);  // A D, D B, D' A D, D B D'
  for (arma::uword i = 0; i < n; ++i) {
    budget.spend(row_work);
    const double* y = Y.memptr() + i;  // entry p of observation i at y[p * n]
    if (w == nullptr) {
      for (arma::uword p = 0; p < d * f; ++p) {
        const double yp = y[static_cast<std::size_t>(p) * n];
        G[p] += yp;
        Dp[p] = yp - Mp[p];  // around the iteration's mean, not the new one
      }
    } else {
      // sqrt(w_i) D_i: every product below carries w_i.
      const double root = std::sqrt(w[i]);
      for (arma::uword p = 0; p < d * f; ++p) {
        const double yp = y[static_cast<std::size_t>(p) * n];
        G[p] += w[i] * yp;
        Dp[p] = root * (yp - Mp[p]);
      }
    }
    AD = A * D;
    DB = D * B;
    sums.V += D.t() * AD;  // multiply-add straight into V (gemm, beta = 1)
    sums.U += DB * D.t();
    sums.s += arma::accu(AD % DB);  // trace(A D B D') without a d x d product
  }
  return sums;
}

// sums: as from m_step_sums (or several blocks' sums added up).
MStepResult m_step_finish(arma::uword d, arma::uword f, const MStepSums& sums) {
  const double n = sums.n;
  const double dd = static_cast<double>(d), ff = static_cast<double>(f);
  MStepResult out;
  out.mu = sums.xtx.is_empty() ? arma::mat(sums.G / n)
                               : coefficient_matrix(least_squares_rows(sums.xtx, sums.xy), d, f);
  out.sigma2 = sums.s / ((dd * n) * ff);
  check_scale(out.sigma2);
  // Checked access: an empty scatter raises the library's index error.
  check_normaliser(sums.V(0, 0));
  check_normaliser(sums.U(0, 0));
  out.Sc = normalise_covariance(sums.V, (dd * n) * out.sigma2);
  out.Ss = normalise_covariance(sums.U, (ff * n) * out.sigma2);
  return out;
}

arma::mat coefficient_rows(const arma::mat& mu, arma::uword d, arma::uword f) {
  const arma::uword k = mu.n_elem / (d * f);
  return arma::reshape(arma::vectorise(mu), d * f, k).t();
}

arma::mat coefficient_matrix(const arma::mat& rows, arma::uword d, arma::uword f) {
  return arma::reshape(arma::vectorise(arma::mat(rows.t())), d, f * rows.n_rows);
}

arma::mat least_squares_rows(const arma::mat& xtx, const arma::mat& xy) {
  arma::mat L;
  if (!arma::chol(L, xtx, "lower")) {
    fail("the columns of the design must be linearly independent (with the weights)");
  }
  if (xy.n_cols == 0) return arma::mat(xtx.n_rows, 0);
  return arma::solve(arma::trimatu(L.t()), arma::solve(arma::trimatl(L), xy));
}

// next, old: same shape. sum |next - old| / sum |old|, with 1 standing in for
// a denominator that is not > 0 (a NaN denominator stays NaN).
double relative_change(const arma::mat& next, const arma::mat& old) {
  double scale = arma::accu(arma::abs(old));
  if (!(scale > 0) && !std::isnan(scale)) scale = 1.0;
  return arma::accu(arma::abs(next - old)) / scale;
}

// The scale term divides by the previous scale itself (no absolute value).
double parameter_change(const MStepResult& next, const arma::mat& mu,
                        const arma::mat& Sc, const arma::mat& Ss,
                        double sigma2) {
  return ((relative_change(next.mu, mu) + relative_change(next.Sc, Sc)) +
          relative_change(next.Ss, Ss)) +
         std::fabs(next.sigma2 - sigma2) / sigma2;
}

}  // namespace tavo
