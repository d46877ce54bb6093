// R entry of the EM estimation: initial completion, then E-step and M-step in
// turn until the relative change of the parameters reaches `tol`.
#include "estimation.h"
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Entries per stretch of a single pass over a sample between interrupt polls
// (the budget still decides when to poll): a column of hundreds of millions of
// rows is not left in one piece.
const std::size_t kPassChunk = std::size_t(1) << 20;

// x: n x (d*f); v: d*f values; out: room for n * (d*f) values, filled
// column-major with x where it is finite and v elsewhere.
void complete_into(const arma::mat& x, const arma::vec& v, double* out) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  if (v.n_elem != p) throw std::logic_error("initial_completion: incompatible dimensions");
  // An empty matrix has no memory: colptr() on it would bind a null pointer.
  if (n == 0 || p == 0) return;
  // Column by column: x is column-major, so this reads it contiguously.
  InterruptBudget budget;
  for (arma::uword j = 0; j < p; ++j) {
    const double* xj = x.colptr(j);
    double* cj = out + static_cast<std::size_t>(j) * n;
    const double vj = v[j];
    for (std::size_t i0 = 0; i0 < n; i0 += kPassChunk) {
      const std::size_t end = std::min<std::size_t>(n, i0 + kPassChunk);
      for (std::size_t i = i0; i < end; ++i) {
        cj[i] = is_finite(xj[i]) ? xj[i] : vj;
      }
      budget.spend(static_cast<double>(end - i0));
    }
  }
}

}  // namespace

// x: n x (d*f); v: d*f values. Returns n x (d*f).
arma::mat initial_completion(const arma::mat& x, const arma::vec& v) {
  arma::mat completed(x.n_rows, x.n_cols);
  complete_into(x, v, completed.memptr());
  return completed;
}

// Y: n x df, column-major; center: df values (callers check); pattern: null
// or n elements. Offsets are formed in size_t, so a sample of 2^32 entries or
// more (which only this routine reads whole) is summed correctly. Per
// position the sums run in row order; the squared deviations are summed per
// position and then over positions, so both ways of telling what is observed
// give the same numbers for the same sample.
ObservedSums observed_sums(const double* Y, std::size_t n, std::size_t df,
                           const arma::vec& center,
                           const MissingPattern* pattern) {
  ObservedSums out = {arma::vec(df, arma::fill::zeros),
                      arma::vec(df, arma::fill::zeros), 0.0,
                      arma::vec(df, arma::fill::zeros), 0.0};
  arma::vec& sq = out.sumsq_position;
  InterruptBudget budget;
  if (pattern == nullptr) {
    // One flag per observation: does it have an observed entry?
    std::vector<char> seen(n, 0);
    // Column by column: contiguous reads.
    for (std::size_t p = 0; p < df; ++p) {
      budget.spend(static_cast<double>(n));
      const double* y = Y + p * n;
      const double c = center[p];
      double sum = 0.0, count = 0.0, sumsq = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = y[i];
        if (!is_finite(v)) continue;
        seen[i] = 1;
        sum += v;
        count += 1.0;
        const double dev = v - c;
        sumsq += dev * dev;
      }
      out.sum[p] = sum;
      out.count[p] = count;
      sq[p] = sumsq;
    }
    for (std::size_t i = 0; i < n; ++i) out.rows_observed += seen[i];
  } else {
    // Row by row, walking the row's ascending missing positions alongside.
    for (std::size_t i = 0; i < n; ++i) {
      budget.spend(static_cast<double>(df));
      const arma::uvec& miss = (*pattern)[i];
      if (miss.n_elem < df) out.rows_observed += 1.0;
      arma::uword k = 0;
      for (std::size_t p = 0; p < df; ++p) {
        if (k < miss.n_elem && miss[k] == p) {
          ++k;
          continue;
        }
        const double v = Y[i + p * n];
        out.sum[p] += v;
        out.count[p] += 1.0;
        const double dev = v - center[p];
        sq[p] += dev * dev;
      }
    }
  }
  for (std::size_t p = 0; p < df; ++p) out.sumsq += sq[p];
  return out;
}

Rcpp::List observed_sums_list(const ObservedSums& s) {
  return Rcpp::List::create(Rcpp::Named("sum") = s.sum,
                            Rcpp::Named("count") = s.count,
                            Rcpp::Named("sumsq") = s.sumsq,
                            Rcpp::Named("sumsq_position") = s.sumsq_position,
                            Rcpp::Named("rows_observed") = s.rows_observed);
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

// [[Rcpp::export]]
Rcpp::List tavo_cpp(const arma::mat& x, int d, int f, arma::mat mu,
                    arma::mat Sc, arma::mat Ss, double sigma2, int sweeps,
                    double tol, int max_iter) {
  // 64-bit product: d * f in 32 bits could overflow.
  const std::int64_t df = static_cast<std::int64_t>(d) * f;
  if (static_cast<std::int64_t>(x.n_cols) != df) {
    Rcpp::stop("x has an incompatible number of columns");
  }
  if (d < 1) Rcpp::stop("d must be a positive number of rows");
  if (f < 1) Rcpp::stop("f must be a positive number of columns");
  if (mu.n_rows != static_cast<arma::uword>(d) || mu.n_cols != static_cast<arma::uword>(f)) {
    Rcpp::stop("mu must be a d x f matrix");
  }
  if (Sc.n_rows != static_cast<arma::uword>(f) || Sc.n_cols != static_cast<arma::uword>(f)) {
    Rcpp::stop("Sc must be an f x f matrix");
  }
  if (Ss.n_rows != static_cast<arma::uword>(d) || Ss.n_cols != static_cast<arma::uword>(d)) {
    Rcpp::stop("Ss must be a d x d matrix");
  }
  // 1 / sigma2 is the engine's precision multiplier and must be finite too.
  if (!is_finite(sigma2) || !(sigma2 > 0) || !is_finite(1.0 / sigma2)) {
    Rcpp::stop("sigma2 must be finite and positive");
  }
  // Armadillo indexes with 32-bit words here: a larger sample would make its
  // element offsets wrap around, so refuse it instead of computing garbage.
  if (static_cast<std::uint64_t>(x.n_rows) * x.n_cols > 0xFFFFFFFFull) {
    Rcpp::stop("x has more than 2^32 - 1 entries; split the sample into blocks");
  }
  const arma::uword ud = d, uf = f;
  const arma::uword n = x.n_rows;
  const MissingPattern pattern = missing_pattern(x);

  // The working E-step state lives in one record, updated in place by every
  // iteration: its completed data and covariances are the next warm start.
  // Its completed matrix is the memory of the R matrix that the
  // result returns, so the sample is held once and never copied out.
  // no_init: complete_into writes every element, after the huge-page advice.
  Rcpp::NumericMatrix completed_out(
      Rcpp::no_init(static_cast<int>(n), static_cast<int>(x.n_cols)));
  advise_huge_pages(completed_out.begin(), sizeof(double) * x.n_elem);
  complete_into(x, arma::vectorise(mu), completed_out.begin());
  // Declared before the record whose covariances view it.
  std::unique_ptr<double[]> cov_store;
  TavoMoments work = {
      arma::mat(completed_out.begin(), n, x.n_cols, false, true),
      std::vector<arma::mat>(), arma::mat(), arma::mat(), 0.0};
  // All conditional covariances in one buffer, unusable (NaN) until the
  // first E-step computes them from the fallback diagonal; a fit without
  // iterations needs none.
  if (max_iter >= 1) cov_store = covariance_store(pattern, work.conditional_cov);
  const arma::vec weights(n, arma::fill::ones);
  // The E-step and M-step poll within an iteration once it is large; over
  // many small iterations this budget polls, at about n d f (d + f)
  // multiply-adds for the M-step's sums and the E-step's products.
  InterruptBudget budget;
  const double iteration_work =
      static_cast<double>(n) * df * (static_cast<double>(d) + f);
  double relerror = std::numeric_limits<double>::infinity();
  bool converged = false;
  int k = 1;

  // k counts iterations; the loop ends on convergence or after iteration
  // max_iter, and k never steps past max_iter (no overflow at INT_MAX).
  for (; k <= max_iter; ++k) {
    budget.spend(iteration_work);
    const arma::mat B = guarded_inverse(Sc);
    const arma::mat A = guarded_inverse(Ss);
    update_moments(work, ud, uf, mu, A, B, 1.0 / sigma2, pattern, weights,
                   sweeps, 1.0, true);
    const MStepResult next = m_step(n, ud, uf, work, mu, A, B);
    relerror = parameter_change(next, mu, Sc, Ss, sigma2);
    mu = next.mu;
    Sc = next.Sc;
    Ss = next.Ss;
    sigma2 = next.sigma2;
    if (tol >= relerror) {
      converged = true;
      break;
    }
    if (k == max_iter) break;
  }
  const int iter = std::min(k, max_iter);

  Rcpp::List em = Rcpp::List::create(
      Rcpp::Named("B") = d, Rcpp::Named("T") = f, Rcpp::Named("mu") = mu,
      Rcpp::Named("Sc") = Sc, Rcpp::Named("Ss") = Ss,
      Rcpp::Named("sigma2") = sigma2);
  return Rcpp::List::create(
      Rcpp::Named("em") = em, Rcpp::Named("completed") = completed_out,
      Rcpp::Named("relerror") = relerror, Rcpp::Named("iter") = iter,
      Rcpp::Named("converged") = converged, Rcpp::Named("sweeps") = sweeps);
}

// x: n x (d*f), non-finite = missing, of any size R allows; center: d*f
// values. The sums of the observed entries that tavo()'s default starting
// values are made of.
// [[Rcpp::export]]
Rcpp::List tavo_observed_cpp(const Rcpp::NumericMatrix& x,
                             const arma::vec& center) {
  const std::size_t n = x.nrow(), df = x.ncol();
  if (center.n_elem != df) {
    Rcpp::stop("center must have one value per column of x");
  }
  const ObservedSums s = observed_sums(x.begin(), n, df, center, nullptr);
  return observed_sums_list(s);
}

// x: any numeric matrix. The 1-based storage-order positions of its
// non-finite entries, ascending, like which(!is.finite(x)) but in two reads
// of x and no temporaries: integers, or doubles past R's integer range.
// [[Rcpp::export]]
SEXP tavo_missing_cpp(const Rcpp::NumericMatrix& x) {
  const double* v = x.begin();
  const R_xlen_t len = XLENGTH(x);
  const R_xlen_t chunk = static_cast<R_xlen_t>(kPassChunk);
  // Both reads go in stretches, with an interrupt poll after each; the
  // result is held by a Shield, which the unwinding of an interrupt releases.
  InterruptBudget budget;
  R_xlen_t count = 0;
  for (R_xlen_t j0 = 0; j0 < len; j0 += chunk) {
    const R_xlen_t end = std::min(len, j0 + chunk);
    for (R_xlen_t j = j0; j < end; ++j) count += !is_finite(v[j]);
    budget.spend(static_cast<double>(end - j0));
  }
  const bool wide = len > INT_MAX;
  Rcpp::Shield<SEXP> out(Rf_allocVector(wide ? REALSXP : INTSXP, count));
  R_xlen_t k = 0;
  for (R_xlen_t j0 = 0; j0 < len; j0 += chunk) {
    const R_xlen_t end = std::min(len, j0 + chunk);
    if (wide) {
      double* o = REAL(out);
      for (R_xlen_t j = j0; j < end; ++j) {
        if (!is_finite(v[j])) o[k++] = static_cast<double>(j) + 1.0;
      }
    } else {
      int* o = INTEGER(out);
      for (R_xlen_t j = j0; j < end; ++j) {
        if (!is_finite(v[j])) o[k++] = static_cast<int>(j) + 1;
      }
    }
    budget.spend(static_cast<double>(end - j0));
  }
  return out;
}

// x: any numeric matrix. True when every entry is finite: one read of x in
// stretches (an interrupt poll after each), stopping at the first stretch
// that holds a non-finite entry; nothing is allocated.
// [[Rcpp::export]]
bool tavo_all_finite_cpp(const Rcpp::NumericMatrix& x) {
  const double* v = x.begin();
  const R_xlen_t len = XLENGTH(x);
  const R_xlen_t chunk = static_cast<R_xlen_t>(kPassChunk);
  InterruptBudget budget;
  for (R_xlen_t j0 = 0; j0 < len; j0 += chunk) {
    const R_xlen_t end = std::min(len, j0 + chunk);
    bool finite = true;
    for (R_xlen_t j = j0; j < end; ++j) finite &= is_finite(v[j]);
    if (!finite) return false;
    budget.spend(static_cast<double>(end - j0));
  }
  return true;
}
