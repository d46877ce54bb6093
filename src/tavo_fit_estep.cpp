// The exact E-step of the ECM fit: one Cholesky factorisation of the missing
// block of the precision per observation (see tavo_fit_estep.h).
#include "tavo_fit_estep.h"
#include "loglik.h"
#include "missing_pattern.h"
#include "small_gemm.h"
#include "working_memory.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tavo {

namespace {

// Blocks up to this size are factorised by the loops below; LAPACK's call
// overhead dominates for them, and its blocking pays only for larger ones.
const arma::uword kSmallBlock = 48;

// Upper Cholesky a = U'U of the m x m column-major a, in place (upper
// triangle read and overwritten). False when a is not numerically positive
// definite.
bool factor_upper(double* a, arma::uword m) {
  if (m > kSmallBlock) {
    char uplo = 'U';
    arma::blas_int bm = static_cast<arma::blas_int>(m), info = 0;
    arma::lapack::potrf(&uplo, &bm, a, &bm, &info);
    return info == 0;
  }
  // A block this small is factorised long before an interrupt is due.
  InterruptBudget unpolled;
  return chol_upper(a, m, unpolled);
}


// From the factor U of a = U'U (upper triangle of u, destroyed): out =
// scale * a^-1, both triangles. False when LAPACK cannot invert.
bool scaled_inverse(double* u, arma::uword m, double scale, double* out) {
  if (m > kSmallBlock) {
    char uplo = 'U';
    arma::blas_int bm = static_cast<arma::blas_int>(m), info = 0;
    arma::lapack::potri(&uplo, &bm, u, &bm, &info);
    if (info != 0) return false;
    for (arma::uword j = 0; j < m; ++j) {
      for (arma::uword i = 0; i <= j; ++i) {
        const double v = scale * u[i + j * m];
        out[i + j * m] = v;
        out[j + i * m] = v;
      }
    }
    return true;
  }
  // W = U^-1 in place, column by column: column j needs the earlier columns
  // of W and the entries of column j of U at and below the one written.
  for (arma::uword j = 0; j < m; ++j) {
    double* cj = u + j * m;
    const double wjj = 1.0 / cj[j];
    for (arma::uword i = 0; i < j; ++i) {
      double s = 0.0;
      for (arma::uword k = i; k < j; ++k) s += u[i + k * m] * cj[k];
      cj[i] = -wjj * s;
    }
    cj[j] = wjj;
  }
  // a^-1 = W W'.
  for (arma::uword b = 0; b < m; ++b) {
    for (arma::uword a = 0; a <= b; ++a) {
      double s = 0.0;
      for (arma::uword k = b; k < m; ++k) s += u[a + k * m] * u[b + k * m];
      out[a + b * m] = scale * s;
      out[b + a * m] = scale * s;
    }
  }
  return true;
}

// s + x[0] y[0] + ... + x[k-1] y[k-1], added in that order. Kept out of
// line on purpose: inlined into the E-step's long loop, GCC left the running
// sum in memory (a store and a load per term, a quarter of the E-step's time
// at d = 12, f = 1); here it stays in a register.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
double add_dot(double s, const double* x, const double* y, arma::uword k) {
  for (arma::uword r = 0; r < k; ++r) s += x[r] * y[r];
  return s;
}

// Which side of the observations a correction sums over.
enum class Side { rows, cols };

// The correction of one side from the conditional covariances C_i of the
// missing entries: sum_i sum_{k,l} C_i(k, l) W(o_k, o_l) e_{s_k} e_{s_l}',
// with (s, o) the (row, column) of each missing entry and W f x f for the
// rows, the (column, row) and W d x d for the columns.
arma::mat correction(const MissingPattern& pattern, const std::vector<arma::mat>& cov,
                     arma::uword d, arma::uword f, const arma::mat& W, Side side) {
  const bool rows = side == Side::rows;
  const arma::uword p = rows ? d : f;
  arma::mat out(p, p, arma::fill::zeros);
  std::vector<arma::uword> s, o;
  for (arma::uword i = 0; i < pattern.size(); ++i) {
    const arma::uvec& miss = pattern[i];
    const arma::uword m = miss.n_elem;
    if (m == 0) continue;
    s.resize(m);
    o.resize(m);
    for (arma::uword a = 0; a < m; ++a) {
      s[a] = rows ? miss[a] % d : miss[a] / d;
      o[a] = rows ? miss[a] / d : miss[a] % d;
    }
    const double* K = cov[i].memptr();
    for (arma::uword l = 0; l < m; ++l) {
      const double* Wl = W.colptr(o[l]);
      double* out_l = out.colptr(s[l]);
      for (arma::uword k = 0; k < m; ++k) out_l[s[k]] += K[k + l * m] * Wl[o[k]];
    }
  }
  return out;
}

}  // namespace

ExactEStep::ExactEStep(const arma::mat& x, arma::uword d, arma::uword f,
                       double* completed, int sweeps, arma::uword block_limit,
                       arma::uword sum_limit, const arma::vec* centre,
                       const MissingPattern* pattern, const arma::vec* weights)
    : x_(x), n_(x.n_rows), d_(d), f_(f), limit_(block_limit), sweeps_(sweeps),
      completed_(completed),
      own_pattern_(pattern ? MissingPattern() : missing_pattern(x)),
      pattern_(pattern ? *pattern : own_pattern_),
      weights_(weights),
      use_sum_(d * f <= sum_limit),
      colsum_(d * f, arma::fill::zeros),
      loglik_(std::numeric_limits<double>::quiet_NaN()) {
  if (weights) {
    // Weighted sums are kept only in the statistics.
    if (!use_sum_) fail("observation weights need d * f <= sum_limit");
    if (weights->n_elem != n_) fail("weights must hold one value per observation");
    double total = 0.0;
    for (arma::uword i = 0; i < n_; ++i) {
      const double w = (*weights)[i];
      if (!(is_finite(w) && w >= 0.0)) fail("weights must be finite and >= 0");
      total += w;
    }
    if (!(total > 0.0)) fail("weights must have a positive sum");
  }
  cov_store_ = covariance_store(pattern_, cov_);
  if (!use_sum_) return;
  const arma::uword df = d * f, n = n_;
  if (centre) {
    if (centre->n_elem != df || !centre->is_finite()) {
      fail("centre must hold d * f finite values");
    }
    complete_.centre = *centre;
  } else {
    // The mean of the observed entries of each position.
    complete_.centre.zeros(df);
    for (arma::uword pos = 0; pos < df; ++pos) {
      const double* col = x.colptr(pos);
      double s = 0.0, k = 0.0;
      for (arma::uword i = 0; i < n; ++i) {
        if (is_finite(col[i])) {
          s += col[i];
          k += 1.0;
        }
      }
      if (k > 0.0) complete_.centre[pos] = s / k;
    }
  }
  std::vector<arma::uword> complete;
  for (arma::uword i = 0; i < n; ++i) {
    (pattern_[i].n_elem ? incomplete_ : complete).push_back(i);
  }
  complete_.n = 0.0;
  for (arma::uword i : complete) complete_.n += weight(i);
  add_outer(complete, x.memptr(), complete_);
}

void ExactEStep::add_outer(const std::vector<arma::uword>& rows,
                           const double* Y, CompleteStats& to) const {
  const arma::uword df = d_ * f_, n = n_;
  if (to.sum.n_elem != df) to.sum.zeros(df);
  if (to.outer.n_rows != df) to.outer.zeros(df, df);
  const arma::uword nb = std::max<arma::uword>(1, std::min<arma::uword>(512, 65536 / df));
  arma::mat buf(df, nb), prod(df, df);
  const std::ptrdiff_t sdf = static_cast<std::ptrdiff_t>(df);
  for (std::size_t j0 = 0; j0 < rows.size(); j0 += nb) {
    const arma::uword b = std::min<arma::uword>(nb, rows.size() - j0);
    const arma::uword* r = rows.data() + j0;
    double* B = buf.memptr();
    const double* c = to.centre.memptr();
    // Four positions at a time: each row's four entries land side by side
    // in buf, read from four columns of Y.
    arma::uword pos = 0;
    for (; pos + 4 <= df; pos += 4) {
      const double* y = Y + n * pos;
      for (arma::uword jj = 0; jj < b; ++jj) {
        const std::size_t i = r[jj];
        double* o = B + pos + df * jj;
        o[0] = y[i] - c[pos];
        o[1] = y[i + n] - c[pos + 1];
        o[2] = y[i + 2 * n] - c[pos + 2];
        o[3] = y[i + 3 * n] - c[pos + 3];
      }
    }
    for (; pos < df; ++pos) {
      const double* col = Y + n * pos;
      for (arma::uword jj = 0; jj < b; ++jj) B[pos + df * jj] = col[r[jj]] - c[pos];
    }
    if (b < nb) buf.cols(b, nb - 1).zeros();
    if (weights_) {
      // w (y - c0) into the sum, sqrt(w) (y - c0) into the outer products.
      for (arma::uword jj = 0; jj < b; ++jj) {
        const double w = weight(r[jj]);
        to.sum += w * buf.col(jj);
        buf.col(jj) *= std::sqrt(w);
      }
    } else {
      to.sum += arma::sum(buf, 1);
    }
    // The upper triangle of buf buf' in register tiles (the zero columns
    // of a short last block add nothing), then mirrored.
    syrk_upper(sdf, static_cast<std::ptrdiff_t>(b), buf.memptr(), sdf, prod.memptr(), sdf);
    for (arma::uword j = 0; j < df; ++j)
      for (arma::uword i = j + 1; i < df; ++i) prod.at(i, j) = prod.at(j, i);
    to.outer += prod;
  }
}

void ExactEStep::add_to_sum(const arma::uvec& miss, const double* C, double w) {
  const arma::uword m = miss.n_elem, df = d_ * f_;
  double* T = cov_sum_.memptr();
  for (arma::uword b = 0; b < m; ++b) {
    double* Tb = T + df * miss[b];
    const double* Cb = C + m * b;
    for (arma::uword a = 0; a < m; ++a) Tb[miss[a]] += w * Cb[a];
  }
}

arma::mat ExactEStep::completed_view() const {
  return arma::mat(completed_, n_, d_ * f_, false, true);
}

ExactEStep::Density ExactEStep::density(const MStepResult& p) const {
  const arma::uword d = d_, f = f_;
  Density out;
  out.log_sigma2 = std::log(p.sigma2);
  // The density needs |Ss| and |Sc|; a covariance that is not positive
  // definite (a pseudo-inverse in A or B) has none.
  arma::mat Ls, Lc;
  out.ok = has_density(p.Ss, p.Sc) && arma::chol(Ls, p.Ss) && arma::chol(Lc, p.Sc);
  out.logdet = out.ok ? 2.0 * (f * arma::accu(arma::log(Ls.diag())) +
                               d * arma::accu(arma::log(Lc.diag())))
                      : std::numeric_limits<double>::quiet_NaN();
  return out;
}

void ExactEStep::run(const MStepResult& p, const arma::mat& A,
                     const arma::mat& B, InterruptBudget& interrupt) {
  const Density density_terms = density(p);
  fallback_.clear();
  if (use_sum_) cov_sum_.zeros(d_ * f_, d_ * f_);
  double ll = exact_rows(p, A, B, density_terms, interrupt);
  if (!fallback_.empty()) ll += run_fallback(p, A, B, density_terms.ok);
  sum_up(p, A, B, density_terms, ll);
}

double ExactEStep::exact_rows(const MStepResult& p, const arma::mat& A,
                              const arma::mat& B, const Density& density_terms,
                              InterruptBudget& interrupt) {
  const arma::uword d = d_, f = f_, df = d * f;
  const arma::uword visits = use_sum_ ? incomplete_.size() : n_;
  arma::uword block_max = 0;
  for (arma::uword j = 0; j < visits; ++j) {
    const arma::uword m = pattern_[visited(j)].n_elem;
    if (m <= limit_ && m < df) block_max = std::max(block_max, m);
  }
  // Scratch for the whole call: one missing block and its vectors.
  BlockScratch s;
  s.Q.resize(block_max * block_max);
  s.g.resize(block_max);
  s.rows.resize(block_max);
  s.cols.resize(block_max);

  // Observations go in blocks of b laid out as (r, i, c): entry (r, c) of
  // the block's observation ii at r + d ii + d b c. Then A D_i for the whole
  // block is one product A X (d x (b f)) and (A D_i) B one product of that
  // seen as (d b) x f with B.
  const arma::uword nb =
      std::max<arma::uword>(1, std::min<arma::uword>(256, 8192 / df));
  std::vector<double> Xbuf(df * nb), AXbuf(df * nb), Pbuf(df * nb);
  double ll = 0.0;

  for (arma::uword i0 = 0; i0 < visits; i0 += nb) {
    const arma::uword b = std::min(nb, visits - i0);
    double* X = Xbuf.data();
    centred_block(i0, b, p.mu.memptr(), X);
    // Register-tiled products: the BLAS call costs more than the work at
    // these shapes (d x d times d x (b f), then (d b) x f times f x f).
    const std::ptrdiff_t sd = static_cast<std::ptrdiff_t>(d), sf = static_cast<std::ptrdiff_t>(f),
                         sdb = static_cast<std::ptrdiff_t>(d * b);
    small_gemm(sd, sf * static_cast<std::ptrdiff_t>(b), sd, plain(A.memptr(), sd),
                     plain(X, sd), AXbuf.data(), sd, false);
    small_gemm(sdb, sf, sf, plain(AXbuf.data(), sdb), plain(B.memptr(), sf),
                     Pbuf.data(), sdb, false);
    const Block block = {X, Pbuf.data(), b};
    interrupt.spend(static_cast<double>(b) * df * (d + f));
    for (arma::uword ii = 0; ii < b; ++ii) {
      exact_row(visited(i0 + ii), ii, block, p, A, B, density_terms, s, ll,
                interrupt);
    }
  }
  return ll;
}

void ExactEStep::centred_block(arma::uword i0, arma::uword b, const double* mu,
                               double* X) const {
  const arma::uword d = d_, f = f_;
  for (arma::uword c = 0; c < f; ++c) {
    for (arma::uword r = 0; r < d; ++r) {
      const arma::uword pos = r + d * c;
      const double* xc = x_.colptr(pos);
      const double mp = mu[pos];
      double* out = X + r + d * b * c;
      if (use_sum_) {
        const arma::uword* rows_at = incomplete_.data() + i0;
        for (arma::uword ii = 0; ii < b; ++ii) out[ii * d] = xc[rows_at[ii]] - mp;
      } else {
        for (arma::uword ii = 0; ii < b; ++ii) out[ii * d] = xc[i0 + ii] - mp;
      }
    }
  }
  // D0: zero where missing. The pattern lists every non-finite entry, so
  // this is where the subtraction above left NaN or an infinity; zeroing
  // them afterwards keeps the copy above free of a test per entry.
  for (arma::uword ii = 0; ii < b; ++ii) {
    const arma::uvec& miss = pattern_[visited(i0 + ii)];
    for (arma::uword a = 0; a < miss.n_elem; ++a) {
      X[miss[a] % d + d * ii + d * b * (miss[a] / d)] = 0.0;
    }
  }
}

void ExactEStep::exact_row(arma::uword i, arma::uword ii, const Block& block,
                           const MStepResult& p, const arma::mat& A,
                           const arma::mat& B, const Density& density_terms,
                           BlockScratch& s, double& ll, InterruptBudget& interrupt) {
  const arma::uword d = d_, f = f_, df = d * f, n = n_, b = block.b;
  const double* X = block.X;
  const double* P = block.P;
  const double* mu = p.mu.memptr();
  const double sigma2 = p.sigma2;
  const double log_sigma2 = density_terms.log_sigma2;
  const double logdet = density_terms.logdet;
  const arma::uvec& miss = pattern_[i];
  const arma::uword m = miss.n_elem;
  const arma::uword k = df - m;
  if (k == 0) {
    // Nothing observed: the conditional distribution is the marginal
    // one, mean mu and covariance sigma2 (Sc kron Ss); no density.
    arma::mat& C = cov_[i];
    for (arma::uword a = 0; a < m; ++a) {
      completed_[i + n * miss[a]] = mu[miss[a]];
      const arma::uword ra = miss[a] % d, ca = miss[a] / d;
      for (arma::uword l = 0; l < m; ++l) {
        C.at(l, a) = sigma2 * (p.Ss.at(miss[l] % d, ra) * p.Sc.at(miss[l] / d, ca));
      }
    }
    if (use_sum_) add_to_sum(miss, C.memptr(), weight(i));
    return;
  }
  // q0 = vec(D0)' (B kron A) vec(D0) = sum D0 .* (A D0 B).
  double q0 = 0.0;
  for (arma::uword c = 0; c < f; ++c) {
    q0 = add_dot(q0, X + d * ii + d * b * c, P + d * ii + d * b * c, d);
  }
  if (m == 0) {
    ll += weight(i) * -0.5 * (k * (kLog2Pi + log_sigma2) + logdet + q0 / sigma2);
    return;
  }
  if (m > limit_) {
    fallback_.push_back(i);
    return;
  }
  double* q = s.Q.data();
  std::vector<arma::uword>& rows = s.rows;
  std::vector<arma::uword>& cols = s.cols;
  std::vector<double>& g = s.g;
  for (arma::uword a = 0; a < m; ++a) {
    rows[a] = miss[a] % d;
    cols[a] = miss[a] / d;
    g[a] = P[rows[a] + d * ii + d * b * cols[a]];
  }
  for (arma::uword bb = 0; bb < m; ++bb) {
    const double* Ab = A.colptr(rows[bb]);
    const double* Bb = B.colptr(cols[bb]);
    for (arma::uword a = 0; a <= bb; ++a) q[a + bb * m] = Ab[rows[a]] * Bb[cols[a]];
  }
  if (!factor_upper(q, m)) {
    fallback_.push_back(i);
    return;
  }
  // log p(x_o) = log p(x_o, xhat_u) - log p(xhat_u | x_o): the quadratic
  // form at the completion is q0 - g' Q_uu^-1 g and the conditional
  // covariance sigma2 Q_uu^-1 contributes its determinant.
  double ww = 0.0, half_logdet = 0.0;
  forward_solve(q, m, g.data(), ww, half_logdet);
  ll += weight(i) * (-0.5 * (k * (kLog2Pi + log_sigma2) + logdet + (q0 - ww) / sigma2) -
                     half_logdet);
  back_solve(q, m, g.data());
  for (arma::uword a = 0; a < m; ++a) {
    completed_[i + n * miss[a]] = mu[miss[a]] - g[a];
  }
  if (!scaled_inverse(q, m, sigma2, cov_[i].memptr())) {
    fail("the conditional covariance of observation " +
         std::to_string(static_cast<int>(i + 1)) + " could not be computed");
  }
  if (use_sum_) add_to_sum(miss, cov_[i].memptr(), weight(i));
  interrupt.spend(static_cast<double>(m) * m * m + 2.0 * m * m);
}

void ExactEStep::sum_up(const MStepResult& p, const arma::mat& A,
                        const arma::mat& B, const Density& density_terms,
                        double ll) {
  const arma::uword df = d_ * f_, n = n_;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (use_sum_) {
    // The statistics: the complete observations' part, kept, plus the
    // completed incomplete ones and their conditional covariances.
    stats_ = complete_;
    add_outer(incomplete_, completed_, stats_);
    stats_.outer += cov_sum_;
    if (weights_) {
      stats_.n = 0.0;
      for (arma::uword i = 0; i < n; ++i) stats_.n += weight(i);
    } else {
      stats_.n = static_cast<double>(n);
    }
    loglik_ = density_terms.ok
                  ? ll + complete_loglik(p, A, B, density_terms.log_sigma2,
                                         density_terms.logdet)
                  : nan;
    return;
  }
  // Column sums for the new mean, contiguous reads of the completed sample.
  for (arma::uword pos = 0; pos < df; ++pos) {
    const double* col = completed_ + n * pos;
    double s = 0.0;
    for (arma::uword i = 0; i < n; ++i) s += col[i];
    colsum_[pos] = s;
  }
  loglik_ = density_terms.ok ? ll : nan;
}

double ExactEStep::complete_loglik(const MStepResult& p, const arma::mat& A,
                                   const arma::mat& B, double log_sigma2,
                                   double logdet) const {
  const double nc = complete_.n;
  if (!(nc > 0.0)) return 0.0;
  const arma::uword d = d_, f = f_;
  // sum_i (y_i - mu)'(B kron A)(y_i - mu) = <B kron A, M> for the complete
  // observations, M = O - S delta' - delta S' + n_c delta delta' with
  // delta = mu - c0: O(d^2 f^2) whatever their number.
  const arma::vec delta = arma::vectorise(p.mu) - complete_.centre;
  const arma::mat M = complete_.outer - complete_.sum * delta.t() -
                      delta * complete_.sum.t() + nc * (delta * delta.t());
  const double q = arma::accu(contract_cols(M, A, d, f) % B);
  return -0.5 * (nc * (static_cast<double>(d * f) * (kLog2Pi + log_sigma2) + logdet) +
                 q / p.sigma2);
}

double ExactEStep::run_fallback(const MStepResult& p, const arma::mat& A,
                                const arma::mat& B, bool loglik_ok) {
  const arma::uword nf = fallback_.size(), df = d_ * f_, n = n_;
  MissingPattern pattern(nf);
  TavoMoments rec;
  rec.completed.set_size(nf, df);
  rec.conditional_cov.resize(nf);
  for (arma::uword j = 0; j < nf; ++j) {
    const arma::uword i = fallback_[j];
    pattern[j] = pattern_[i];
    for (arma::uword pos = 0; pos < df; ++pos) {
      rec.completed.at(j, pos) = completed_[i + n * pos];
    }
    rec.conditional_cov[j] = cov_[i];  // NaN before the first call: unusable
  }
  const double tau = 1.0 / p.sigma2;
  update_moments(rec, d_, f_, p.mu, A, B, tau, pattern,
                 arma::vec(nf, arma::fill::ones), sweeps_, 1.0, true);
  for (arma::uword j = 0; j < nf; ++j) {
    const arma::uword i = fallback_[j];
    for (arma::uword pos = 0; pos < df; ++pos) {
      completed_[i + n * pos] = rec.completed.at(j, pos);
    }
    cov_[i] = rec.conditional_cov[j];  // same size: copied into the store
    if (use_sum_) add_to_sum(pattern_[i], cov_[i].memptr(), weight(i));
  }
  if (!loglik_ok) return std::numeric_limits<double>::quiet_NaN();
  // The density of these rows exactly, by whichever block of the two is the
  // smaller to factorise.
  arma::uvec idx(nf);
  for (arma::uword j = 0; j < nf; ++j) idx[j] = fallback_[j];
  // x_ may hold the completed values at the missing positions: mark them.
  arma::mat xs = x_.rows(idx);
  const double na = na_real();
  for (arma::uword j = 0; j < nf; ++j) {
    const arma::uvec& miss = pattern_[fallback_[j]];
    for (arma::uword a = 0; a < miss.n_elem; ++a) xs.at(j, miss[a]) = na;
  }
  const arma::vec ll =
      observed_loglik(xs, static_cast<int>(d_), static_cast<int>(f_), p.mu,
                      p.Sc, p.Ss, p.sigma2);
  double s = 0.0;
  for (arma::uword j = 0; j < ll.n_elem; ++j) {
    s += is_na(ll[j]) ? std::numeric_limits<double>::quiet_NaN()
                      : weight(fallback_[j]) * ll[j];
  }
  return s;
}

arma::mat contract_rows(const arma::mat& T, const arma::mat& B, arma::uword d,
                        arma::uword f) {
  arma::mat R(d, d, arma::fill::zeros);
  for (arma::uword c2 = 0; c2 < f; ++c2) {
    for (arma::uword r2 = 0; r2 < d; ++r2) {
      const double* Tcol = T.colptr(r2 + d * c2);
      double* Rcol = R.colptr(r2);
      for (arma::uword c = 0; c < f; ++c) {
        const double b = B.at(c, c2);
        const double* t = Tcol + d * c;
        for (arma::uword r = 0; r < d; ++r) Rcol[r] += t[r] * b;
      }
    }
  }
  return R;
}

arma::mat contract_cols(const arma::mat& T, const arma::mat& A, arma::uword d,
                        arma::uword f) {
  arma::mat V(f, f, arma::fill::zeros);
  for (arma::uword c2 = 0; c2 < f; ++c2) {
    for (arma::uword r2 = 0; r2 < d; ++r2) {
      const double* Tcol = T.colptr(r2 + d * c2);
      const double* Ar = A.colptr(r2);
      for (arma::uword c = 0; c < f; ++c) {
        const double* t = Tcol + d * c;
        double s = 0.0;
        for (arma::uword r = 0; r < d; ++r) s += t[r] * Ar[r];
        V.at(c, c2) += s;
      }
    }
  }
  return V;
}

arma::mat ExactEStep::row_correction(const arma::mat& B) const {
  return correction(pattern_, cov_, d_, f_, B, Side::rows);
}

arma::mat ExactEStep::col_correction(const arma::mat& A) const {
  return correction(pattern_, cov_, d_, f_, A, Side::cols);
}

}  // namespace tavo
