// Where the missing entries of a sample are.
#include "moments.h"
#include <cfloat>
#include <cmath>

namespace {

// A value is missing unless |v| <= DBL_MAX: NaN (R's NA included), +Inf and
// -Inf fail that test; 0, -0, subnormals and +-DBL_MAX pass it.
inline bool is_missing(double v) { return !(std::fabs(v) <= DBL_MAX); }

}  // namespace

// values: any dense vector or matrix, visited in storage order.
// Returns the ascending positions of its missing (or, if observed, finite)
// elements.
arma::uvec entry_positions(const arma::mat& values, bool observed) {
  const arma::uword N = values.n_elem;
  if (N == 0) return arma::uvec();
  // Full capacity up front, so the scratch list never grows.
  std::vector<arma::uword> hits;
  hits.reserve(N);
  const double* v = values.memptr();
  for (arma::uword k = 0; k < N; ++k) {
    if (is_missing(v[k]) != observed) hits.push_back(k);
  }
  arma::uvec out(hits.size());
  std::copy(hits.begin(), hits.end(), out.begin());
  return out;
}

// x: n x (d*f). Returns n ascending position vectors, one per row.
MissingPattern missing_pattern(const arma::mat& x) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  MissingPattern pattern(n);
  if (n == 0 || p == 0) return pattern;
  // x is column-major and n can be huge, so walk it column by column (two
  // contiguous passes) instead of gathering each strided row: first count the
  // missing entries per row, then fill vectors allocated at their exact size.
  // Visiting columns in order makes every row's positions ascend.
  std::vector<arma::uword> count(n, 0);
  for (arma::uword j = 0; j < p; ++j) {
    const double* col = x.colptr(j);
    for (arma::uword i = 0; i < n; ++i) count[i] += is_missing(col[i]);
  }
  for (arma::uword i = 0; i < n; ++i) {
    if (count[i] > 0) pattern[i].set_size(count[i]);
    count[i] = 0;  // reused as the fill cursor
  }
  for (arma::uword j = 0; j < p; ++j) {
    const double* col = x.colptr(j);
    for (arma::uword i = 0; i < n; ++i) {
      if (is_missing(col[i])) pattern[i][count[i]++] = j;
    }
  }
  return pattern;
}
