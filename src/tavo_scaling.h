// Rescaling the row variables and back, and the transpose between arrays of
// observations and rows (tavo_scaling.cpp).
#ifndef TAVO_SCALING_H
#define TAVO_SCALING_H

#include <cstddef>

namespace tavo {

// Rescaling of the row variables (tavo_scaling.cpp). x, completed, out:
// n x df, column-major; factors: d values > 0, d divides df. scale_rows:
// out = x with the entries of row variable p % d divided by its factor,
// missing entries copied as they are; unscale_completed: out = x where it
// is finite, completed times the factor where x is missing; with `arrays`
// x and out are df x n instead (arrays of observations, observation i in
// column i), completed still n x df.
void scale_rows(const double* x, std::size_t n, std::size_t df, std::size_t d,
                const double* factors, double* out);
void unscale_completed(const double* completed, const double* x, std::size_t n,
                       std::size_t df, std::size_t d, const double* factors,
                       double* out, bool arrays = false);

// The transpose of a rows x cols column-major matrix x into out (cols x
// rows), tile by tile so that both sides stay in the cache: a d x f x n
// array seen as (d f) x n becomes the n x (d f) rows fits run on, and back;
// transpose_scaled divides the finite entries of row p of x by
// factors[p % d] on the way, as scale_rows would (tavo_scaling.cpp).
void transpose(const double* x, std::size_t rows, std::size_t cols, double* out);
void transpose_scaled(const double* x, std::size_t rows, std::size_t cols,
                      std::size_t d, const double* factors, double* out);

}  // namespace tavo

#endif
