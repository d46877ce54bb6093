// What tavo()'s default starting mean and scale are made of: the sums of the
// observed entries per position, of a whole sample or of a cluster's block.
#include "observed_sums.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavo {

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

namespace {

// v where it is finite, else +0, and whether it was: by a mask on its bits,
// not a branch, which would be mispredicted on every scattered missing
// entry. (+0 leaves a sum that started at +0 as it was.)
inline double finite_or_zero(double v, bool& ok) {
  ok = is_finite(v);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= ~static_cast<std::uint64_t>(0) * static_cast<std::uint64_t>(ok);
  std::memcpy(&v, &bits, sizeof bits);
  return v;
}

// Rows of a column whose missing positions are collected at a time.
const std::size_t kPositionChunk = 4096;

}  // namespace

// Each entry is added as observed_sums() adds it, in the same order, a
// missing one adding +0. The second pass reads each column again with its
// mean known, and notes where its entries are missing: every row's position
// is written where the next missing one goes, the cursor moving on past the
// missing ones only, into a chunk's buffer whose positions are then copied
// out.
template <typename T>
ObservedTwice observed_sums_twice(const double* Y, std::size_t n, std::size_t df,
                                  const std::function<T*(std::size_t)>& missing) {
  ObservedTwice out;
  for (ObservedSums* s : {&out.at_zero, &out.around_means}) {
    *s = {arma::vec(df, arma::fill::zeros), arma::vec(df, arma::fill::zeros), 0.0,
          arma::vec(df, arma::fill::zeros), 0.0};
  }
  std::vector<char> seen(n, 0);
  InterruptBudget budget;
  double observed = 0.0;
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(n));
    const double* y = Y + p * n;
    double sum = 0.0, count = 0.0, sumsq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      bool ok;
      const double v = finite_or_zero(y[i], ok);
      seen[i] |= static_cast<char>(ok);
      sum += v;
      count += static_cast<double>(ok);
      sumsq += v * v;
    }
    out.at_zero.sum[p] = sum;
    out.at_zero.count[p] = count;
    out.at_zero.sumsq_position[p] = sumsq;
    observed += count;
  }
  for (std::size_t i = 0; i < n; ++i) out.at_zero.rows_observed += seen[i];
  T* pos = missing(static_cast<std::size_t>(static_cast<double>(n) * df - observed));
  std::vector<T> chunk(pos == nullptr ? 0 : std::min(n, kPositionChunk) + 1);
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(n));
    const double* y = Y + p * n;
    const double count = out.at_zero.count[p];
    const double m = count > 0.0 ? out.at_zero.sum[p] / count : 0.0;
    double sumsq = 0.0;
    if (pos != nullptr && count < static_cast<double>(n)) {
      for (std::size_t i0 = 0; i0 < n; i0 += kPositionChunk) {
        const std::size_t i1 = std::min(n, i0 + kPositionChunk);
        T* c = chunk.data();
        for (std::size_t i = i0; i < i1; ++i) {
          bool ok;
          const double dev = finite_or_zero(y[i] - m, ok);
          sumsq += dev * dev;
          *c = static_cast<T>(p * n + i + 1);
          c += !is_finite(y[i]);
        }
        pos = std::copy(chunk.data(), c, pos);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        bool ok;
        const double dev = finite_or_zero(y[i] - m, ok);
        sumsq += dev * dev;
      }
    }
    out.around_means.sumsq_position[p] = sumsq;
  }
  out.around_means.sum = out.at_zero.sum;
  out.around_means.count = out.at_zero.count;
  out.around_means.rows_observed = out.at_zero.rows_observed;
  for (std::size_t p = 0; p < df; ++p) {
    out.at_zero.sumsq += out.at_zero.sumsq_position[p];
    out.around_means.sumsq += out.around_means.sumsq_position[p];
  }
  return out;
}

template ObservedTwice observed_sums_twice<int>(const double*, std::size_t, std::size_t,
                                                const std::function<int*(std::size_t)>&);
template ObservedTwice observed_sums_twice<double>(const double*, std::size_t, std::size_t,
                                                   const std::function<double*(std::size_t)>&);

// Observation by observation (contiguous reads): every position's sums take
// the observations in the same order as the column pass above.
ObservedSums observed_sums_of_array(const double* A, std::size_t n, std::size_t df,
                                    const arma::vec& center) {
  ObservedSums out = {arma::vec(df, arma::fill::zeros),
                      arma::vec(df, arma::fill::zeros), 0.0,
                      arma::vec(df, arma::fill::zeros), 0.0};
  double* sum = out.sum.memptr();
  double* count = out.count.memptr();
  double* sq = out.sumsq_position.memptr();
  const double* c = center.memptr();
  InterruptBudget budget;
  for (std::size_t i = 0; i < n; ++i) {
    budget.spend(static_cast<double>(df));
    const double* y = A + i * df;
    bool seen = false;
    for (std::size_t p = 0; p < df; ++p) {
      const double v = y[p];
      if (!is_finite(v)) continue;
      seen = true;
      sum[p] += v;
      count[p] += 1.0;
      const double dev = v - c[p];
      sq[p] += dev * dev;
    }
    if (seen) out.rows_observed += 1.0;
  }
  for (std::size_t p = 0; p < df; ++p) out.sumsq += sq[p];
  return out;
}

}  // namespace tavo
