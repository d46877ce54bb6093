// Where the missing entries of a sample are.
#include "missing_pattern.h"
#include "working_memory.h"
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace tavo {

namespace {

// Entries per stretch of a single pass over a sample between interrupt polls
// (the budget still decides when to poll): a column of hundreds of millions
// of rows is not left in one piece.
const std::size_t kPassChunk = std::size_t(1) << 20;


// A value is missing unless it is finite (is_finite: |v| <= DBL_MAX): NaN
// (R's NA included), +Inf and -Inf are missing; 0, -0, subnormals and
// +-DBL_MAX are observed.
inline bool is_missing(double v) { return !is_finite(v); }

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

std::vector<std::vector<arma::uword>> rows_by_pattern(
    const std::vector<arma::uword>& rows,
    const std::function<RowPositions(arma::uword)>& positions) {
  // A pattern within the first 64 positions is its own key, a bit mask;
  // others go by a hash of their positions, each candidate then checked.
  std::unordered_map<std::uint64_t, std::size_t> masks;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets;
  masks.reserve(rows.size() / 4 + 1);
  std::vector<std::vector<arma::uword>> out;
  for (arma::uword i : rows) {
    const RowPositions p = positions(i);
    if (p.first == 0 || p.second[p.first - 1] < 64) {
      std::uint64_t mask = 0;
      for (arma::uword a = 0; a < p.first; ++a) mask |= std::uint64_t(1) << p.second[a];
      const auto at = masks.emplace(mask, out.size());
      if (at.second) {
        out.emplace_back(1, i);
      } else {
        out[at.first->second].push_back(i);
      }
      continue;
    }
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over the positions
    for (arma::uword a = 0; a < p.first; ++a) {
      h = (h ^ static_cast<std::uint64_t>(p.second[a])) * 1099511628211ULL;
    }
    std::vector<std::size_t>& ids = buckets[h];
    bool found = false;
    for (std::size_t id : ids) {
      const RowPositions q = positions(out[id][0]);
      if (q.first == p.first && std::equal(p.second, p.second + p.first, q.second)) {
        out[id].push_back(i);
        found = true;
        break;
      }
    }
    if (!found) {
      ids.push_back(out.size());
      out.emplace_back(1, i);
    }
  }
  return out;
}

namespace {

// The rows of `count`(i) > 0 and < df missing entries of an n-row sample,
// sorted by pattern; positions(i) gives row i's.
template <typename Count>
PatternRows rows_with_missing_by_pattern(
    arma::uword n, arma::uword df, Count count,
    const std::function<RowPositions(arma::uword)>& positions) {
  std::vector<arma::uword> rows;
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = count(i);
    if (m > 0 && m < df) rows.push_back(i);
  }
  return rows_by_pattern(rows, positions);
}

}  // namespace

PatternRows pattern_rows(const MissingPattern& pattern, arma::uword df) {
  return rows_with_missing_by_pattern(
      pattern.size(), df, [&pattern](arma::uword i) { return pattern[i].n_elem; },
      [&pattern](arma::uword i) {
        return RowPositions(pattern[i].n_elem, pattern[i].memptr());
      });
}

PatternRows pattern_rows(const PackedPattern& pattern, arma::uword df) {
  return rows_with_missing_by_pattern(
      pattern.rows(), df, [&pattern](arma::uword i) { return pattern.count(i); },
      [&pattern](arma::uword i) {
        return RowPositions(pattern.count(i), pattern.pos.data() + pattern.start[i]);
      });
}

arma::vec observed_means(const arma::mat& x) {
  const arma::uword n = x.n_rows, df = x.n_cols;
  arma::vec out(df, arma::fill::zeros);
  for (arma::uword pos = 0; pos < df; ++pos) {
    const double* col = x.colptr(pos);
    double s = 0.0, k = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      if (!is_missing(col[i])) {
        s += col[i];
        k += 1.0;
      }
    }
    if (k > 0.0) out[pos] = s / k;
  }
  return out;
}

SortedRows sorted_rows(const arma::mat& x, const MissingPattern& pattern,
                       const arma::vec& centre) {
  const arma::uword df = x.n_cols;
  SortedRows out;
  out.rows = pattern_rows(pattern, df);
  out.centre = centre;
  out.observed.reserve(out.rows.size());
  InterruptBudget budget;
  for (const std::vector<arma::uword>& rows : out.rows) {
    const arma::uvec obs = observed_positions(pattern[rows[0]], df);
    const arma::uword k = obs.n_elem;
    out.observed.emplace_back(k, rows.size());
    double* z = out.observed.back().memptr();
    for (arma::uword i : rows) {
      for (arma::uword j = 0; j < k; ++j) z[j] = x.at(i, obs[j]) - centre[obs[j]];
      z += k;
    }
    budget.spend(static_cast<double>(k) * rows.size());
  }
  return out;
}

arma::uvec observed_positions(const arma::uvec& miss, arma::uword df) {
  arma::uvec out(df - miss.n_elem);
  for (arma::uword pos = 0, a = 0, j = 0; pos < df; ++pos) {
    if (a < miss.n_elem && miss[a] == pos) {
      ++a;
    } else {
      out[j++] = pos;
    }
  }
  return out;
}

PackedPattern packed_missing_pattern(const arma::mat& x) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  PackedPattern out;
  out.start.assign(n + 1, 0);
  // Counts per row, then each row's positions in column order (ascending),
  // both passes down the columns of x.
  for (arma::uword j = 0; j < p; ++j) {
    const double* col = x.colptr(j);
    for (arma::uword i = 0; i < n; ++i) out.start[i + 1] += is_missing(col[i]);
  }
  for (arma::uword i = 0; i < n; ++i) out.start[i + 1] += out.start[i];
  out.pos.resize(out.start[n]);
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (arma::uword j = 0; j < p; ++j) {
    const double* col = x.colptr(j);
    for (arma::uword i = 0; i < n; ++i) {
      if (is_missing(col[i])) out.pos[next[i]++] = j;
    }
  }
  return out;
}

// x: n x (d*f). Returns n ascending position vectors, one per row.
MissingPattern missing_pattern(const arma::mat& x) {
  const arma::uword n = x.n_rows, p = x.n_cols;
  MissingPattern pattern;
  resize_advised(pattern, n);
  if (n == 0 || p == 0) return pattern;
  // x is column-major and n can be huge, so rows are taken in blocks and each
  // block is walked column by column (contiguous reads of x, once). Every
  // entry's column index is written to its row's slot in a block-sized
  // scratch, and the slot's cursor moves on only when the entry is missing:
  // no branch on the data, and the cursor never passes the column being
  // written, so a row's slot of p words is enough. Visiting columns in order
  // makes every row's positions ascend. Rows per block keep the scratch near
  // 128 KiB (one row's worth when p alone is larger).
  const arma::uword block = std::max<arma::uword>(1, std::min<arma::uword>(256, 32768 / p));
  const arma::uword rows = std::min(block, n);
  std::vector<arma::uword> count(rows);
  std::vector<arma::uword> slot(static_cast<std::size_t>(rows) * p);
  InterruptBudget budget;
  for (arma::uword i0 = 0; i0 < n; i0 += block) {
    const arma::uword b = std::min(block, n - i0);
    budget.spend(static_cast<double>(b) * p);
    std::fill(count.begin(), count.begin() + b, 0);
    for (arma::uword j = 0; j < p; ++j) {
      const double* col = x.colptr(j) + i0;
      arma::uword* s = slot.data();
      for (arma::uword i = 0; i < b; ++i, s += p) {
        s[count[i]] = j;
        count[i] += is_missing(col[i]);
      }
    }
    for (arma::uword i = 0; i < b; ++i) {
      if (count[i] == 0) continue;
      arma::uvec& out = pattern[i0 + i];
      out.set_size(count[i]);
      const arma::uword* s = slot.data() + static_cast<std::size_t>(i) * p;
      std::copy(s, s + count[i], out.begin());
    }
  }
  return pattern;
}

PackedPattern pack_pattern(const MissingPattern& pattern) {
  PackedPattern out;
  const std::size_t n = pattern.size();
  out.start.resize(n + 1);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out.start[i] = total;
    total += pattern[i].n_elem;
  }
  out.start[n] = total;
  out.pos.resize(total);
  InterruptBudget budget;
  for (std::size_t i = 0; i < n; ++i) {
    const arma::uvec& p = pattern[i];
    budget.spend(1.0 + p.n_elem);
    std::copy(p.begin(), p.end(), out.pos.begin() + out.start[i]);
  }
  return out;
}

MissingPattern unpack_pattern(const PackedPattern& packed) {
  const arma::uword n = packed.rows();
  MissingPattern pattern;
  resize_advised(pattern, n);
  InterruptBudget budget;
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = packed.count(i);
    budget.spend(1.0 + m);
    if (m == 0) continue;
    pattern[i].set_size(m);
    std::copy(packed.pos.begin() + packed.start[i],
              packed.pos.begin() + packed.start[i + 1], pattern[i].begin());
  }
  return pattern;
}

std::size_t count_missing(const double* v, std::size_t len) {
  InterruptBudget budget;
  std::size_t count = 0;
  for (std::size_t j0 = 0; j0 < len; j0 += kPassChunk) {
    const std::size_t end = std::min(len, j0 + kPassChunk);
    for (std::size_t j = j0; j < end; ++j) count += is_missing(v[j]);
    budget.spend(static_cast<double>(end - j0));
  }
  return count;
}

namespace {

// T: int, or double where the positions pass R's integer range.
template <typename T>
void positions_into(const double* v, std::size_t len, T* out) {
  InterruptBudget budget;
  std::size_t k = 0;
  for (std::size_t j0 = 0; j0 < len; j0 += kPassChunk) {
    const std::size_t end = std::min(len, j0 + kPassChunk);
    for (std::size_t j = j0; j < end; ++j) {
      if (is_missing(v[j])) out[k++] = static_cast<T>(j) + 1;
    }
    budget.spend(static_cast<double>(end - j0));
  }
}

}  // namespace

void missing_positions(const double* v, std::size_t len, int* out) {
  positions_into(v, len, out);
}

void missing_positions(const double* v, std::size_t len, double* out) {
  positions_into(v, len, out);
}

namespace {

// The positions of the missing entries of the n x df rows of A (df x n, an
// array of observations) in the rows' storage order: a first pass counts
// each position's missing entries, which gives where its list starts; the
// second walks the observations in order, so each list ascends.
template <typename T>
void array_positions_into(const double* A, std::size_t n, std::size_t df, T* out) {
  std::vector<std::size_t> next(df, 0);
  InterruptBudget budget;
  for (std::size_t i = 0; i < n; ++i) {
    budget.spend(static_cast<double>(df));
    const double* y = A + i * df;
    for (std::size_t p = 0; p < df; ++p) next[p] += is_missing(y[p]);
  }
  std::size_t start = 0;
  for (std::size_t p = 0; p < df; ++p) {
    const std::size_t k = next[p];
    next[p] = start;
    start += k;
  }
  for (std::size_t i = 0; i < n; ++i) {
    budget.spend(static_cast<double>(df));
    const double* y = A + i * df;
    for (std::size_t p = 0; p < df; ++p) {
      if (is_missing(y[p])) out[next[p]++] = static_cast<T>(i + p * n) + 1;
    }
  }
}

}  // namespace

void array_missing_positions(const double* A, std::size_t n, std::size_t df, int* out) {
  array_positions_into(A, n, df, out);
}

void array_missing_positions(const double* A, std::size_t n, std::size_t df, double* out) {
  array_positions_into(A, n, df, out);
}

namespace {

template <typename T>
RowsMissing rows_missing_of(const T* pos, std::size_t len, std::size_t n) {
  RowsMissing out;
  // A row holds fewer than 2^31 entries (R's column limit).
  std::vector<std::uint32_t> count(n, 0);
  InterruptBudget budget;
  for (std::size_t k0 = 0; k0 < len; k0 += kPassChunk) {
    const std::size_t end = std::min(len, k0 + kPassChunk);
    for (std::size_t k = k0; k < end; ++k) {
      ++count[static_cast<std::size_t>(pos[k] - 1) % n];
    }
    budget.spend(static_cast<double>(end - k0));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = count[i];
    if (m > out.most) {
      out.most = m;
      out.row = i;
    }
    out.squares += static_cast<double>(m) * static_cast<double>(m);
  }
  return out;
}

}  // namespace

RowsMissing rows_missing(const int* pos, std::size_t len, std::size_t n) {
  return rows_missing_of(pos, len, n);
}

RowsMissing rows_missing(const double* pos, std::size_t len, std::size_t n) {
  return rows_missing_of(pos, len, n);
}

// One read in stretches, stopping at the first stretch that holds a missing
// entry; nothing is allocated.
bool all_finite(const double* v, std::size_t len) {
  InterruptBudget budget;
  for (std::size_t j0 = 0; j0 < len; j0 += kPassChunk) {
    const std::size_t end = std::min(len, j0 + kPassChunk);
    bool finite = true;
    for (std::size_t j = j0; j < end; ++j) finite &= is_finite(v[j]);
    if (!finite) return false;
    budget.spend(static_cast<double>(end - j0));
  }
  return true;
}

}  // namespace tavo
