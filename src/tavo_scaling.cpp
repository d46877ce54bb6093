// The rescaled copy of a sample that fits run on, and the way back: each row
// variable r of the d x f observations is divided by its own factor s_r, so
// that the absolute floors of the E-step and the M-step mean the same thing
// whatever the units of the data.
#include "estimation.h"
#include <cstddef>

namespace tavo {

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
                       double* out) {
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
}

}  // namespace tavo
