// The rescaled copy of a sample that fits run on, and the way back: each row
// variable r of the d x f observations is divided by its own factor s_r, so
// that the absolute floors of the E-step and the M-step mean the same thing
// whatever the units of the data.
#include "moments.h"
#include <cstddef>

// x: n x (d*f), non-finite = missing; factors: d values > 0. Returns x with
// the entry at position p divided by factors[p % d]; missing entries are
// copied as they are (still missing).
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_scale_rows_cpp(const Rcpp::NumericMatrix& x, int d,
                                        const Rcpp::NumericVector& factors) {
  const std::size_t n = x.nrow(), df = x.ncol();
  if (d < 1 || df % static_cast<std::size_t>(d) != 0) {
    Rcpp::stop("d must divide the number of columns of x");
  }
  if (factors.size() != d) Rcpp::stop("factors must have d values");
  Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(n), static_cast<int>(df)));
  const double* in = x.begin();
  double* o = out.begin();
  InterruptBudget budget;
  // Column by column: contiguous reads and writes.
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(n));
    const double s = factors[static_cast<R_xlen_t>(p % static_cast<std::size_t>(d))];
    const double* xp = in + p * n;
    double* op = o + p * n;
    for (std::size_t i = 0; i < n; ++i) op[i] = is_finite(xp[i]) ? xp[i] / s : xp[i];
  }
  return out;
}

// completed: the rescaled fit's n x (d*f) completion; x: the sample in the
// user's units. Returns x where it is finite (the observed values exactly as
// given) and completed * factors[p % d] where x is missing.
// [[Rcpp::export]]
Rcpp::NumericMatrix tavo_unscale_completed_cpp(const Rcpp::NumericMatrix& completed,
                                               const Rcpp::NumericMatrix& x, int d,
                                               const Rcpp::NumericVector& factors) {
  const std::size_t n = x.nrow(), df = x.ncol();
  if (static_cast<std::size_t>(completed.nrow()) != n ||
      static_cast<std::size_t>(completed.ncol()) != df) {
    Rcpp::stop("completed and x must have the same dimensions");
  }
  if (d < 1 || df % static_cast<std::size_t>(d) != 0) {
    Rcpp::stop("d must divide the number of columns of x");
  }
  if (factors.size() != d) Rcpp::stop("factors must have d values");
  Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(n), static_cast<int>(df)));
  const double* in = x.begin();
  const double* c = completed.begin();
  double* o = out.begin();
  InterruptBudget budget;
  for (std::size_t p = 0; p < df; ++p) {
    budget.spend(static_cast<double>(n));
    const double s = factors[static_cast<R_xlen_t>(p % static_cast<std::size_t>(d))];
    const std::size_t off = p * n;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = in[off + i];
      o[off + i] = is_finite(v) ? v : c[off + i] * s;
    }
  }
  return out;
}
