// The rescaled copy of a sample that fits run on, and the way back (and the
// transpose that turns an array of observations into rows): each row
// variable r of the d x f observations is divided by its own factor s_r, so
// that the absolute floors of the E-step and the M-step mean the same thing
// whatever the units of the data.
#include "tavo_scaling.h"
#include "moments.h"
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavo {

namespace {

// visit(i, j) for every entry (i, j) of a rows x cols matrix, 32 x 32 tiles
// at a time, so that a copy between a column-major matrix and its transpose
// keeps both tiles (8 KB each) in the L1 cache.
template <class Visit>
void by_tiles(std::size_t rows, std::size_t cols, Visit visit) {
  constexpr std::size_t kTile = 32;
  InterruptBudget budget;
  for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
    budget.spend(static_cast<double>(rows) * kTile);
    const std::size_t j1 = std::min(cols, j0 + kTile);
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
      const std::size_t i1 = std::min(rows, i0 + kTile);
      for (std::size_t j = j0; j < j1; ++j) {
        for (std::size_t i = i0; i < i1; ++i) visit(i, j);
      }
    }
  }
}

// The factor of each of the df positions: factors[p % d] (no division per
// entry in the loops that use it).
std::vector<double> position_factors(std::size_t df, std::size_t d, const double* factors) {
  std::vector<double> out(df);
  for (std::size_t p = 0; p < df; ++p) out[p] = factors[p % d];
  return out;
}

}  // namespace

// x, out: n x df, column-major; factors: d values > 0, d divides df. out
// becomes x with the entry at position p divided by factors[p % d]; missing
// entries are copied as they are (still missing).
void scale_rows(const double* x, std::size_t n, std::size_t df, std::size_t d,
                const double* factors, double* out) {
  InterruptBudget budget;
  // Column by column: contiguous reads and writes.
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(n));
    const double s = factors[p % d];
    const double* xp = x + p * n;
    double* op = out + p * n;
    for (std::size_t i = 0; i < n; ++i) op[i] = is_finite(xp[i]) ? xp[i] / s : xp[i];
  }
}

// completed: the rescaled fit's n x df completion; x: the sample in the
// user's units; out: n x df. out becomes x where it is finite (the observed
// values exactly as given) and completed * factors[p % d] where x is
// missing.
void unscale_completed(const double* completed, const double* x, std::size_t n,
                       std::size_t df, std::size_t d, const double* factors,
                       double* out, bool arrays) {
  if (!arrays) {
    InterruptBudget budget;
    for (std::size_t p = 0; p < df; ++p) {
      budget.spend(static_cast<double>(n));
      const double s = factors[p % d];
      const std::size_t off = p * n;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = x[off + i];
        out[off + i] = is_finite(v) ? v : completed[off + i] * s;
      }
    }
    return;
  }
  // x and out are df x n: completed is read across, tile by tile.
  const std::vector<double> s = position_factors(df, d, factors);
  by_tiles(n, df, [&](std::size_t i, std::size_t p) {
    const double v = x[p + i * df];
    out[p + i * df] = is_finite(v) ? v : completed[p * n + i] * s[p];
  });
}

void transpose(const double* x, std::size_t rows, std::size_t cols, double* out) {
  by_tiles(rows, cols, [&](std::size_t i, std::size_t j) { out[j + i * cols] = x[i + j * rows]; });
}

void transpose_scaled(const double* x, std::size_t rows, std::size_t cols,
                      std::size_t d, const double* factors, double* out) {
  const std::vector<double> s = position_factors(rows, d, factors);
  by_tiles(rows, cols, [&](std::size_t p, std::size_t j) {
    const double v = x[p + j * rows];
    out[j + p * cols] = is_finite(v) ? v / s[p] : v;
  });
}

}  // namespace tavo
