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
#include <cstdint>
#include <string>

namespace tavo {

namespace {

// Blocks up to this size are factorised by the loops below; LAPACK's call
// overhead dominates for them, and its blocking pays only for larger ones.
const arma::uword kSmallBlock = 48;

// Not in a group (ExactEStep::row_groups()).
const std::uint32_t kNoGroup = 0xffffffffu;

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

// R (m x k, column-major) := a^-1 R for a = U'U, U the upper factor in u
// (m x m): each column by the operations of forward_solve() then
// back_solve(), without the log-determinant the first also takes (a log
// per diagonal entry and column, where the E-step needs one per pattern).
void solve_factored(const double* u, arma::uword m, double* R, arma::uword k) {
  for (arma::uword j = 0; j < k; ++j) {
    double* g = R + m * j;
    for (arma::uword e = 0; e < m; ++e) {
      const double* ce = u + e * m;
      double s = g[e];
      for (arma::uword l = 0; l < e; ++l) s -= ce[l] * g[l];
      g[e] = s / ce[e];
    }
    for (arma::uword e = m; e-- > 0;) {
      const double* ce = u + e * m;
      g[e] /= ce[e];
      for (arma::uword l = 0; l < e; ++l) g[l] -= ce[l] * g[e];
    }
  }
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
                       const MissingPattern* pattern, const arma::vec* weights,
                       const MeanDesign* design, const SortedRows* sorted,
                       std::vector<arma::mat>* cov)
    : x_(x), n_(x.n_rows), d_(d), f_(f), limit_(block_limit), sweeps_(sweeps),
      completed_(completed),
      own_pattern_(pattern ? MissingPattern() : missing_pattern(x)),
      pattern_(pattern ? *pattern : own_pattern_),
      weights_(weights), design_(design),
      cov_(cov ? *cov : own_cov_),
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
  if (!cov) cov_store_ = covariance_store(pattern_, cov_);
  if (design && !use_sum_) fail("covariates in the mean need d * f <= sum_limit");
  if (!use_sum_) return;
  const arma::uword df = d * f, n = n_;
  if (design) {
    const arma::uword k = design->X.n_cols;
    if (design->X.n_rows != n || k == 0 || design->c0.n_rows != k ||
        design->c0.n_cols != df) {
      fail("the design must hold one row per observation and its centres k x d f values");
    }
    complete_.centre.zeros(df);
    complete_.sum.zeros(df);
    complete_.outer.zeros(df, df);
    complete_.c0 = design->c0;
    neg_c0_ = -design->c0.t();
    complete_.xtx.zeros(k, k);
    complete_.xy.zeros(k, df);
    std::vector<arma::uword> complete;
    for (arma::uword i = 0; i < n; ++i) {
      (pattern_[i].n_elem ? incomplete_ : complete).push_back(i);
    }
    for (arma::uword i : complete) complete_.n += weight(i);
    add_design_outer(complete, x.memptr(), complete_);
    return;
  }
  if (centre) {
    if (centre->n_elem != df || !centre->is_finite()) {
      fail("centre must hold d * f finite values");
    }
    complete_.centre = *centre;
  } else {
    complete_.centre = observed_means(x);
  }
  std::vector<arma::uword> complete;
  for (arma::uword i = 0; i < n; ++i) {
    if (!pattern_[i].n_elem) complete.push_back(i);
  }
  complete_.n = 0.0;
  for (arma::uword i : complete) complete_.n += weight(i);
  add_outer(complete, x.memptr(), complete_);
  group_patterns(sorted);
}

void ExactEStep::group_patterns(const SortedRows* sorted) {
  const arma::uword d = d_, f = f_, df = d * f, n = n_;
  // The candidates: rows with a block the loops factorise and something
  // observed; the others are visited one by one.
  PatternRows members;
  // With `sorted`, the index of each member's pattern there.
  std::vector<std::size_t> source;
  if (sorted) {
    for (std::size_t p = 0; p < sorted->rows.size(); ++p) {
      const std::vector<arma::uword>& rows = sorted->rows[p];
      if (pattern_[rows[0]].n_elem > limit_) {
        incomplete_.insert(incomplete_.end(), rows.begin(), rows.end());
      } else {
        members.push_back(rows);
        source.push_back(p);
      }
    }
    for (arma::uword i = 0; i < n; ++i) {
      if (pattern_[i].n_elem >= df) incomplete_.push_back(i);
    }
  } else {
    std::vector<arma::uword> candidates;
    for (arma::uword i = 0; i < n; ++i) {
      const arma::uword m = pattern_[i].n_elem;
      if (m == 0) continue;
      (m > limit_ || m >= df ? incomplete_ : candidates).push_back(i);
    }
    members = rows_by_pattern(candidates, [this](arma::uword i) {
      return RowPositions(pattern_[i].n_elem, pattern_[i].memptr());
    });
  }
  // A pattern's rows are handled together when there are at least two and
  // what they cost one by one, about df (d + f) for their products with A
  // and B and df^2 / 2 for their share of the outer products each, reaches
  // what the group costs per E-step: m k^2 + m^2 k + m^3 for R, R S R' and
  // the factor, and 2 m k + m^2 to add its blocks (the rest is kept, see
  // complete_). At (d, f) = (12, 1) a pattern seen twice or three times
  // pays; at (8, 8) one with 6 entries missing needs 8 rows, so samples
  // whose patterns rarely repeat keep the row-by-row path.
  const double row_cost = static_cast<double>(df) * (d + f) + 0.5 * df * df;
  groups_.reserve(members.size());
  // With `sorted`, each group's centred observed entries there.
  std::vector<const arma::mat*> group_z;
  for (std::size_t t = 0; t < members.size(); ++t) {
    std::vector<arma::uword>& rows = members[t];
    const double m = static_cast<double>(pattern_[rows[0]].n_elem), k = df - m;
    const double group_cost = m * k * k + m * m * k + m * m * m + 2.0 * m * k + m * m;
    if (rows.size() < 2 || rows.size() * row_cost < group_cost) {
      incomplete_.insert(incomplete_.end(), rows.begin(), rows.end());
      continue;
    }
    Group g;
    g.miss = pattern_[rows[0]];
    g.obs = observed_positions(g.miss, df);
    for (arma::uword i : rows) g.n += weight(i);
    g.rows.swap(rows);
    g.s.zeros(g.obs.n_elem);
    g.S.zeros(g.obs.n_elem, g.obs.n_elem);
    groups_.push_back(std::move(g));
    if (sorted) group_z.push_back(&sorted->observed[source[t]]);
  }
  // The groups' sums of their rows, s = sum w z and S = sum w z z', each row
  // added as it comes; the products in tiles below add the same terms in
  // the same order.
  auto add_row = [](Group& g, const double* z, double w) {
    const arma::uword k = g.obs.n_elem;
    double* sg = g.s.memptr();
    double* S = g.S.memptr();
    for (arma::uword j = 0; j < k; ++j) {
      const double wz = w * z[j];
      sg[j] += wz;
      double* Sj = S + k * j;
      for (arma::uword l = 0; l <= j; ++l) Sj[l] += wz * z[l];
    }
  };
  if (sorted || weights_) {
    // Group by group, from their centred entries as the columns of a k x
    // (rows) matrix Z: the sorted rows', or gathered in one pass down the
    // sample. s = Z w and the upper triangle of S = Z diag(w) Z' in
    // register tiles, each term the product add_row() takes, added in its
    // order, where adding row by row into S waits on S's memory at every
    // term. (A weighted fit of a sample not sorted is a refit's without its
    // plan: both give the same sums.)
    std::vector<arma::mat> gathered;
    if (!sorted) {
      gathered.resize(groups_.size());
      for (std::size_t id = 0; id < groups_.size(); ++id) {
        gathered[id].set_size(groups_[id].obs.n_elem, groups_[id].rows.size());
      }
      const std::vector<std::uint32_t> group_of = row_groups();
      std::vector<arma::uword> next(groups_.size(), 0);
      const double* c0 = complete_.centre.memptr();
      for (arma::uword i = 0; i < n; ++i) {
        if (group_of[i] == kNoGroup) continue;
        const Group& g = groups_[group_of[i]];
        const arma::uword* obs = g.obs.memptr();
        double* z = gathered[group_of[i]].colptr(next[group_of[i]]++);
        for (arma::uword j = 0; j < g.obs.n_elem; ++j) z[j] = x_.at(i, obs[j]) - c0[obs[j]];
      }
    }
    arma::mat Zw;
    for (std::size_t id = 0; id < groups_.size(); ++id) {
      Group& g = groups_[id];
      const arma::uword k = g.obs.n_elem, rows = g.rows.size();
      const double* Z = sorted ? group_z[id]->memptr() : gathered[id].memptr();
      Zw.set_size(k, rows);
      double* sg = g.s.memptr();
      for (arma::uword r = 0; r < rows; ++r) {
        const double w = weight(g.rows[r]);
        const double* z = Z + k * r;
        double* zw = Zw.colptr(r);
        for (arma::uword j = 0; j < k; ++j) {
          zw[j] = w * z[j];
          sg[j] += zw[j];
        }
      }
      const std::ptrdiff_t sk = static_cast<std::ptrdiff_t>(k);
      small_gemm(sk, sk, static_cast<std::ptrdiff_t>(rows), plain(Z, sk),
                 transposed(Zw.memptr(), sk), g.S.memptr(), sk, false, kGeneral, true);
    }
  } else {
    // In one pass down the sample: visiting group by group would jump
    // between rows and miss the cache on every entry.
    const std::vector<std::uint32_t> group_of = row_groups();
    const double* c0 = complete_.centre.memptr();
    std::vector<double> z(df);
    for (arma::uword i = 0; i < n; ++i) {
      if (group_of[i] == kNoGroup) continue;
      Group& g = groups_[group_of[i]];
      const arma::uword* obs = g.obs.memptr();
      for (arma::uword j = 0; j < g.obs.n_elem; ++j) z[j] = x_.at(i, obs[j]) - c0[obs[j]];
      add_row(g, z.data(), weight(i));
    }
  }
  // Their observed part of the statistics is the same at every E-step:
  // kept with the complete observations'.
  double* O = complete_.outer.memptr();
  for (Group& g : groups_) {
    g.S = arma::symmatu(g.S);
    add_observed_part(g, O, complete_.sum.memptr(), 1.0);
  }
  std::sort(incomplete_.begin(), incomplete_.end());
}

arma::uword ExactEStep::grouped_rows() const {
  arma::uword total = 0;
  for (const Group& g : groups_) total += g.rows.size();
  return total;
}

bool ExactEStep::pairwise_sums(arma::mat& P, arma::mat& N) const {
  if (!use_sum_ || weights_ || design_) return false;
  const arma::uword df = d_ * f_, n = n_;
  // The kept statistics hold the complete observations' products and the
  // groups' observed ones, around c0; their counts come from the groups.
  P = complete_.outer;
  N.set_size(df, df);
  N.fill(complete_.n);
  for (const Group& g : groups_) {
    const arma::uword k = g.obs.n_elem;
    const arma::uword* obs = g.obs.memptr();
    for (arma::uword j = 0; j < k; ++j) {
      double* Nj = N.colptr(obs[j]);
      for (arma::uword i = 0; i < k; ++i) Nj[obs[i]] += g.n;
    }
  }
  // The rows visited one by one: zero where missing, with 0/1 masks
  // alongside for the counts, a block at a time.
  const arma::uword nb = std::max<arma::uword>(1, std::min<arma::uword>(256, 32768 / df));
  arma::mat Z(df, nb), M(df, nb), PZ(df, df, arma::fill::zeros), PM(df, df, arma::fill::zeros);
  const double* c0 = complete_.centre.memptr();
  const std::ptrdiff_t sdf = static_cast<std::ptrdiff_t>(df);
  InterruptBudget budget;
  for (std::size_t j0 = 0; j0 < incomplete_.size(); j0 += nb) {
    const arma::uword b = std::min<arma::uword>(nb, incomplete_.size() - j0);
    budget.spend(static_cast<double>(nb) * df * df);
    Z.zeros();
    M.zeros();
    for (arma::uword jj = 0; jj < b; ++jj) {
      const arma::uword i = incomplete_[j0 + jj];
      const arma::uvec& miss = pattern_[i];
      double* z = Z.colptr(jj);
      double* m = M.colptr(jj);
      for (arma::uword pos = 0, a = 0; pos < df; ++pos) {
        if (a < miss.n_elem && miss[a] == pos) {
          ++a;
          continue;
        }
        z[pos] = x_[i + n * pos] - c0[pos];
        m[pos] = 1.0;
      }
    }
    syrk_upper(sdf, static_cast<std::ptrdiff_t>(nb), Z.memptr(), sdf, PZ.memptr(), sdf);
    P += arma::symmatu(PZ);
    syrk_upper(sdf, static_cast<std::ptrdiff_t>(nb), M.memptr(), sdf, PM.memptr(), sdf);
    N += arma::symmatu(PM);
  }
  return true;
}

void ExactEStep::add_outer(const std::vector<arma::uword>& rows,
                           const double* Y, CompleteStats& to) const {
  const arma::uword df = d_ * f_;
  add_scatter(rows, Y, arma::regspace<arma::uvec>(0, df - 1), to.centre, to.sum, to.outer);
}

void ExactEStep::add_scatter(const std::vector<arma::uword>& rows, const double* Y,
                             const arma::uvec& at, const arma::vec& c0, arma::vec& s,
                             arma::mat& S) const {
  const arma::uword k = at.n_elem, n = n_;
  if (s.n_elem != k) s.zeros(k);
  if (S.n_rows != k) S.zeros(k, k);
  if (k == 0) return;
  const arma::uword nb = std::max<arma::uword>(
      1, std::min<arma::uword>(std::min<arma::uword>(512, 65536 / k), rows.size()));
  arma::mat buf(k, nb), prod(k, k);
  const std::ptrdiff_t sk = static_cast<std::ptrdiff_t>(k);
  const arma::uword* pos_at = at.memptr();
  for (std::size_t j0 = 0; j0 < rows.size(); j0 += nb) {
    const arma::uword b = std::min<arma::uword>(nb, rows.size() - j0);
    const arma::uword* r = rows.data() + j0;
    double* B = buf.memptr();
    // Four positions at a time: each row's four entries land side by side
    // in buf, read from four columns of Y.
    arma::uword e = 0;
    for (; e + 4 <= k; e += 4) {
      const double* y0 = Y + n * pos_at[e];
      const double* y1 = Y + n * pos_at[e + 1];
      const double* y2 = Y + n * pos_at[e + 2];
      const double* y3 = Y + n * pos_at[e + 3];
      const double c_0 = c0[pos_at[e]], c_1 = c0[pos_at[e + 1]],
                   c_2 = c0[pos_at[e + 2]], c_3 = c0[pos_at[e + 3]];
      for (arma::uword jj = 0; jj < b; ++jj) {
        const std::size_t i = r[jj];
        double* o = B + e + k * jj;
        o[0] = y0[i] - c_0;
        o[1] = y1[i] - c_1;
        o[2] = y2[i] - c_2;
        o[3] = y3[i] - c_3;
      }
    }
    for (; e < k; ++e) {
      const double* col = Y + n * pos_at[e];
      const double ce = c0[pos_at[e]];
      for (arma::uword jj = 0; jj < b; ++jj) B[e + k * jj] = col[r[jj]] - ce;
    }
    if (b < nb) buf.cols(b, nb - 1).zeros();
    if (weights_) {
      // w (y - c0) into the sum, sqrt(w) (y - c0) into the outer products.
      for (arma::uword jj = 0; jj < b; ++jj) {
        const double w = weight(r[jj]);
        s += w * buf.col(jj);
        buf.col(jj) *= std::sqrt(w);
      }
    } else {
      s += arma::sum(buf, 1);
    }
    // The upper triangle of buf buf' in register tiles (the zero columns
    // of a short last block add nothing), then mirrored.
    syrk_upper(sk, static_cast<std::ptrdiff_t>(b), buf.memptr(), sk, prod.memptr(), sk);
    for (arma::uword j = 0; j < k; ++j)
      for (arma::uword i = j + 1; i < k; ++i) prod.at(i, j) = prod.at(j, i);
    S += prod;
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

void ExactEStep::add_design_outer(const std::vector<arma::uword>& rows, const double* Y,
                                  CompleteStats& to) const {
  if (rows.empty()) return;
  const arma::mat& X = design_->X;
  const arma::uword df = d_ * f_, k = X.n_cols, dk = df + k, n = n_;
  // Each row as the column (y_i - c0_i, x_i) of a block: one product of
  // the block with itself gives outer, xy' and xtx at once.
  const arma::uword nb = std::max<arma::uword>(
      1, std::min<arma::uword>(std::min<arma::uword>(512, 65536 / dk), rows.size()));
  arma::mat buf(dk, nb), prod(dk, dk);
  const std::ptrdiff_t sdf = static_cast<std::ptrdiff_t>(df),
                       sdk = static_cast<std::ptrdiff_t>(dk), sk = static_cast<std::ptrdiff_t>(k);
  for (std::size_t j0 = 0; j0 < rows.size(); j0 += nb) {
    const arma::uword b = std::min<arma::uword>(nb, rows.size() - j0);
    const arma::uword* r = rows.data() + j0;
    double* B = buf.memptr();
    for (arma::uword pos = 0; pos < df; ++pos) {
      const double* col = Y + n * pos;
      for (arma::uword jj = 0; jj < b; ++jj) B[pos + dk * jj] = col[r[jj]];
    }
    for (arma::uword j = 0; j < k; ++j) {
      const double* col = X.colptr(j);
      for (arma::uword jj = 0; jj < b; ++jj) B[df + j + dk * jj] = col[r[jj]];
    }
    // y_i - C0' x_i for the whole block.
    small_gemm(sdf, static_cast<std::ptrdiff_t>(b), sk, plain(neg_c0_.memptr(), sdf),
               plain(B + df, sdk), B, sdk, true);
    if (weights_) {
      // sqrt(w) on both sides: every product carries w.
      for (arma::uword jj = 0; jj < b; ++jj) {
        const double root = std::sqrt(weight(r[jj]));
        for (arma::uword e = 0; e < dk; ++e) B[e + dk * jj] *= root;
      }
    }
    syrk_upper(sdk, static_cast<std::ptrdiff_t>(b), B, sdk, prod.memptr(), sdk);
    for (arma::uword j = 0; j < dk; ++j) {
      for (arma::uword i = 0; i <= j; ++i) {
        const double v = prod.at(i, j);
        if (j < df) {
          to.outer.at(i, j) += v;
          if (i != j) to.outer.at(j, i) += v;
        } else if (i < df) {
          to.xy.at(j - df, i) += v;
        } else {
          to.xtx.at(i - df, j - df) += v;
          if (i != j) to.xtx.at(j - df, i - df) += v;
        }
      }
    }
  }
}

void ExactEStep::design_row_means(const arma::uword* rows, arma::uword b,
                                  double* out) const {
  const arma::mat& X = design_->X;
  const arma::uword df = d_ * f_, k = X.n_cols;
  std::vector<double> xb(k * b);
  for (arma::uword ii = 0; ii < b; ++ii) {
    for (arma::uword j = 0; j < k; ++j) xb[j + k * ii] = X.at(rows[ii], j);
  }
  const std::ptrdiff_t sdf = static_cast<std::ptrdiff_t>(df), sk = static_cast<std::ptrdiff_t>(k);
  small_gemm(sdf, static_cast<std::ptrdiff_t>(b), sk, plain(coef_.memptr(), sdf),
             plain(xb.data(), sk), out, sdf, false);
}

arma::mat design_scatter(const CompleteStats& s, const arma::mat& mu, arma::uword d,
                         arma::uword f) {
  const arma::mat D = coefficient_rows(mu, d, f) - s.c0;
  const arma::mat cross = s.xy.t() * D;
  arma::mat M = s.outer - cross - cross.t() + D.t() * s.xtx * D;
  return 0.5 * (M + M.t());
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
  const arma::uword df = d_ * f_;
  fallback_.clear();
  if (design_) coef_ = arma::reshape(arma::vectorise(p.mu), df, design_->X.n_cols);
  double ll = 0.0;
  if (use_sum_) {
    cov_sum_.zeros(df, df);
    stats_ = complete_;
    double n_grouped = 0.0;
    ll = grouped_rows_step(p, A, B, density_terms, n_grouped, interrupt);
    // The complete and the grouped rows: their shared terms, and their
    // quadratic forms all at once from the statistics they left in stats_
    // (O(d^2 f^2) whatever their number).
    const double nc = complete_.n, nq = nc + n_grouped;
    ll -= 0.5 * nc * (static_cast<double>(df) * (kLog2Pi + density_terms.log_sigma2) +
                      density_terms.logdet);
    if (nq > 0.0) ll -= 0.5 * quadratic_sum(stats_, nq, p, A, B) / p.sigma2;
  }
  ll += exact_rows(p, A, B, density_terms, interrupt);
  if (!fallback_.empty()) ll += run_fallback(p, A, B, density_terms.ok);
  sum_up(density_terms, ll);
  last_mu_ = arma::vectorise(p.mu);
  if (!defer_) write_group_completions();
}

void ExactEStep::complete_rows() {
  if (last_mu_.n_elem) write_group_completions();
}

double ExactEStep::grouped_rows_step(const MStepResult& p, const arma::mat& A,
                                     const arma::mat& B, const Density& density_terms,
                                     double& n_grouped, InterruptBudget& interrupt) {
  fallen_rows_.clear();
  const arma::uword d = d_, df = d * f_;
  const double sigma2 = p.sigma2;
  const double* mu = p.mu.memptr();
  const double* c0 = complete_.centre.memptr();
  double* O = stats_.outer.memptr();
  double* sum = stats_.sum.memptr();
  double ll = 0.0;
  std::vector<double> q, C, a, t, T;
  std::vector<arma::uword> rows, cols;
  for (Group& g : groups_) {
    const arma::uword m = g.miss.n_elem, k = g.obs.n_elem;
    const arma::uword* miss = g.miss.memptr();
    const arma::uword* obs = g.obs.memptr();
    q.resize(m * m);
    rows.resize(m);
    cols.resize(m);
    for (arma::uword e = 0; e < m; ++e) {
      rows[e] = miss[e] % d;
      cols[e] = miss[e] / d;
    }
    for (arma::uword bb = 0; bb < m; ++bb) {
      const double* Ab = A.colptr(rows[bb]);
      const double* Bb = B.colptr(cols[bb]);
      for (arma::uword e = 0; e <= bb; ++e) q[e + bb * m] = Ab[rows[e]] * Bb[cols[e]];
    }
    g.fallen = !factor_upper(q.data(), m);
    if (g.fallen) {
      // Its rows enter the statistics one by one: out with the part kept.
      add_observed_part(g, O, sum, -1.0);
      fallback_.insert(fallback_.end(), g.rows.begin(), g.rows.end());
      fallen_rows_.insert(fallen_rows_.end(), g.rows.begin(), g.rows.end());
      continue;
    }
    // R = Q_uu^-1 Q_uo.
    g.R.set_size(m, k);
    for (arma::uword j = 0; j < k; ++j) {
      double* Rj = g.R.colptr(j);
      const double* Aj = A.colptr(obs[j] % d);
      const double* Bj = B.colptr(obs[j] / d);
      for (arma::uword e = 0; e < m; ++e) Rj[e] = Aj[rows[e]] * Bj[cols[e]];
    }
    solve_factored(q.data(), m, g.R.memptr(), k);
    double half_logdet = 0.0;
    for (arma::uword e = 0; e < m; ++e) half_logdet += std::log(q[e + e * m]);
    C.resize(m * m);
    if (!scaled_inverse(q.data(), m, sigma2, C.data())) {
      fail("the conditional covariance of observation " +
           std::to_string(static_cast<int>(g.rows[0] + 1)) + " could not be computed");
    }
    add_to_sum(g.miss, C.data(), g.n);
    // Completed rows around c0: z at the observed positions and a - R z at
    // the missing ones, a = mu_u - c0_u + R (mu_o - c0_o). Their sums: s (in
    // complete_) and n a - R s; their outer products: S (in complete_),
    // a s' - R S and n a a' - a t' - t a' + R S R' with t = R s.
    a.assign(m, 0.0);
    t.assign(m, 0.0);
    T.resize(m * k);
    for (arma::uword j = 0; j < k; ++j) {
      const double* Rj = g.R.colptr(j);
      const double delta = mu[obs[j]] - c0[obs[j]], sj = g.s[j];
      for (arma::uword e = 0; e < m; ++e) {
        a[e] += Rj[e] * delta;
        t[e] += Rj[e] * sj;
      }
    }
    for (arma::uword e = 0; e < m; ++e) a[e] += mu[miss[e]] - c0[miss[e]];
    const std::ptrdiff_t sm = static_cast<std::ptrdiff_t>(m), sk = static_cast<std::ptrdiff_t>(k);
    small_gemm(sm, sk, sk, plain(g.R.memptr(), sm), plain(g.S.memptr(), sk), T.data(), sm,
               false);
    for (arma::uword j = 0; j < k; ++j) {
      double* Oj = O + df * obs[j];
      const double sj = g.s[j];
      for (arma::uword e = 0; e < m; ++e) {
        const double v = a[e] * sj - T[e + m * j];
        Oj[miss[e]] += v;
        O[obs[j] + df * miss[e]] += v;
      }
    }
    for (arma::uword e = 0; e < m; ++e) sum[miss[e]] += g.n * a[e] - t[e];
    for (arma::uword b2 = 0; b2 < m; ++b2) {
      double* Ob = O + df * miss[b2];
      for (arma::uword e = 0; e < m; ++e) {
        double v = g.n * a[e] * a[b2] - a[e] * t[b2] - t[e] * a[b2];
        for (arma::uword j = 0; j < k; ++j) v += T[e + m * j] * g.R.at(b2, j);
        Ob[miss[e]] += v;
      }
    }
    ll -= g.n * (0.5 * (k * (kLog2Pi + density_terms.log_sigma2) + density_terms.logdet) +
                 half_logdet);
    n_grouped += g.n;
    interrupt.spend(static_cast<double>(m) * k * (k + m) + static_cast<double>(df) * df);
  }
  return ll;
}

void ExactEStep::add_observed_part(const Group& g, double* outer, double* sum,
                                   double sign) const {
  const arma::uword df = d_ * f_, k = g.obs.n_elem;
  const arma::uword* obs = g.obs.memptr();
  for (arma::uword j = 0; j < k; ++j) {
    sum[obs[j]] += sign * g.s[j];
    const double* Sj = g.S.colptr(j);
    double* Oj = outer + df * obs[j];
    for (arma::uword i = 0; i < k; ++i) Oj[obs[i]] += sign * Sj[i];
  }
}

std::vector<std::uint32_t> ExactEStep::row_groups() const {
  std::vector<std::uint32_t> out(n_, kNoGroup);
  for (std::size_t id = 0; id < groups_.size(); ++id) {
    for (arma::uword i : groups_[id].rows) out[i] = static_cast<std::uint32_t>(id);
  }
  return out;
}

void ExactEStep::write_group_completions() {
  if (groups_.empty()) return;
  const arma::uword n = n_;
  const double* mu = last_mu_.memptr();
  const std::vector<std::uint32_t> group_of = row_groups();
  std::vector<double> v(d_ * f_);
  // Down the sample, as the groups' sums were taken.
  for (arma::uword i = 0; i < n; ++i) {
    if (group_of[i] == kNoGroup) continue;
    const Group& g = groups_[group_of[i]];
    if (g.fallen) continue;
    const arma::uword m = g.miss.n_elem, k = g.obs.n_elem;
    const arma::uword* miss = g.miss.memptr();
    const arma::uword* obs = g.obs.memptr();
    const double* R = g.R.memptr();
    for (arma::uword e = 0; e < m; ++e) v[e] = mu[miss[e]];
    for (arma::uword j = 0; j < k; ++j) {
      const double z = x_.at(i, obs[j]) - mu[obs[j]];
      const double* Rj = R + m * j;
      for (arma::uword e = 0; e < m; ++e) v[e] -= Rj[e] * z;
    }
    for (arma::uword e = 0; e < m; ++e) completed_[i + n * miss[e]] = v[e];
  }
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
  // With a design, the means of the block's observations.
  std::vector<double> means(design_ ? df * nb : 0);
  double ll = 0.0;

  for (arma::uword i0 = 0; i0 < visits; i0 += nb) {
    const arma::uword b = std::min(nb, visits - i0);
    double* X = Xbuf.data();
    if (design_) design_row_means(incomplete_.data() + i0, b, means.data());
    centred_block(i0, b, p.mu.memptr(), X, design_ ? means.data() : nullptr);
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
      exact_row(visited(i0 + ii), ii, block,
                design_ ? means.data() + df * ii : p.mu.memptr(), p, A, B, density_terms, s,
                ll, interrupt);
    }
  }
  return ll;
}

void ExactEStep::centred_block(arma::uword i0, arma::uword b, const double* mu,
                               double* X, const double* means) const {
  const arma::uword d = d_, f = f_, df = d * f;
  for (arma::uword c = 0; c < f; ++c) {
    for (arma::uword r = 0; r < d; ++r) {
      const arma::uword pos = r + d * c;
      const double* xc = x_.colptr(pos);
      const double mp = mu[pos];
      double* out = X + r + d * b * c;
      if (means) {
        const arma::uword* rows_at = incomplete_.data() + i0;
        for (arma::uword ii = 0; ii < b; ++ii) {
          out[ii * d] = xc[rows_at[ii]] - means[pos + df * ii];
        }
      } else if (use_sum_) {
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
                           const double* mu, const MStepResult& p, const arma::mat& A,
                           const arma::mat& B, const Density& density_terms,
                           BlockScratch& s, double& ll, InterruptBudget& interrupt) {
  const arma::uword d = d_, f = f_, df = d * f, n = n_, b = block.b;
  const double* X = block.X;
  const double* P = block.P;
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

void ExactEStep::sum_up(const Density& density_terms, double ll) {
  const arma::uword df = d_ * f_, n = n_;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (use_sum_) {
    // The statistics: the complete and grouped observations' part (set by
    // run()), plus the completed rows visited one by one and the
    // conditional covariances.
    if (design_) {
      add_design_outer(incomplete_, completed_, stats_);
    } else {
      add_outer(incomplete_, completed_, stats_);
    }
    if (!fallen_rows_.empty()) add_outer(fallen_rows_, completed_, stats_);
    stats_.outer += cov_sum_;
    if (weights_) {
      stats_.n = 0.0;
      for (arma::uword i = 0; i < n; ++i) stats_.n += weight(i);
    } else {
      stats_.n = static_cast<double>(n);
    }
    loglik_ = density_terms.ok ? ll : nan;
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

double ExactEStep::quadratic_sum(const CompleteStats& s, double n,
                                 const MStepResult& p, const arma::mat& A,
                                 const arma::mat& B) const {
  if (design_) return arma::accu(contract_cols(design_scatter(s, p.mu, d_, f_), A, d_, f_) % B);
  // <B kron A, M> with M = O - S delta' - delta S' + n delta delta' and
  // delta = mu - c0: O(d^2 f^2) whatever the number of rows.
  const arma::vec delta = arma::vectorise(p.mu) - s.centre;
  const arma::mat M = s.outer - s.sum * delta.t() - delta * s.sum.t() + n * (delta * delta.t());
  return arma::accu(contract_cols(M, A, d_, f_) % B);
}

double ExactEStep::run_fallback(const MStepResult& p, const arma::mat& A,
                                const arma::mat& B, bool loglik_ok) {
  const arma::uword nf = fallback_.size(), df = d_ * f_, n = n_;
  MissingPattern pattern(nf);
  TavoMoments rec;
  rec.completed.set_size(nf, df);
  rec.conditional_cov.resize(nf);
  // With a design, the rows as residuals from their means, whose mean is 0.
  arma::mat means(design_ ? df : 0, design_ ? nf : 0);
  if (design_) design_row_means(fallback_.data(), nf, means.memptr());
  const arma::mat mean = design_ ? arma::mat(d_, f_, arma::fill::zeros) : p.mu;
  for (arma::uword j = 0; j < nf; ++j) {
    const arma::uword i = fallback_[j];
    pattern[j] = pattern_[i];
    for (arma::uword pos = 0; pos < df; ++pos) {
      rec.completed.at(j, pos) = completed_[i + n * pos] - (design_ ? means.at(pos, j) : 0.0);
    }
    rec.conditional_cov[j] = cov_[i];  // NaN before the first call: unusable
  }
  const double tau = 1.0 / p.sigma2;
  update_moments(rec, d_, f_, mean, A, B, tau, pattern,
                 arma::vec(nf, arma::fill::ones), sweeps_, 1.0, true);
  for (arma::uword j = 0; j < nf; ++j) {
    const arma::uword i = fallback_[j];
    if (design_) {
      // The observed entries stay x's own, not x - M_i + M_i.
      for (arma::uword pos : pattern_[i]) {
        completed_[i + n * pos] = rec.completed.at(j, pos) + means.at(pos, j);
      }
    } else {
      for (arma::uword pos = 0; pos < df; ++pos) {
        completed_[i + n * pos] = rec.completed.at(j, pos);
      }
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
  if (design_) xs -= means.t();
  const double na = na_real();
  for (arma::uword j = 0; j < nf; ++j) {
    const arma::uvec& miss = pattern_[fallback_[j]];
    for (arma::uword a = 0; a < miss.n_elem; ++a) xs.at(j, miss[a]) = na;
  }
  const arma::vec ll =
      observed_loglik(xs, static_cast<int>(d_), static_cast<int>(f_), mean,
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
