// Routines for the tests alone: they run the small products' kernel and its
// portable loops side by side, so that the tests can hold one against the
// other on every shape.
#include "entry_points.h"
#include "small_gemm.h"
#include <RcppArmadillo.h>
#include <cstddef>

// C = [C +] A B by the kernel the package runs and by the portable loops:
// list(kernel, portable). A is a (M x K) or, with transpose_a, a' (a is then
// K x M, read along its columns); b is K x N, c the M x N matrix C starts
// from; shape 0, 1, 2 and upper as small_gemm's kGeneral, kAUpper, kBLower
// and upper (the terms the shape declares zero are skipped whatever a and b
// hold there).
// [[Rcpp::export]]
Rcpp::List tavo_gemm_cpp(const arma::mat& a, const arma::mat& b,
                         const arma::mat& c, bool transpose_a, int shape,
                         bool upper, bool accumulate) {
  return guarded([&]() -> Rcpp::List {
    const arma::uword M = transpose_a ? a.n_cols : a.n_rows;
    const arma::uword K = transpose_a ? a.n_rows : a.n_cols;
    if (b.n_rows != K || c.n_rows != M || c.n_cols != b.n_cols) {
      Rcpp::stop("a, b and c must be conformable");
    }
    if (shape < 0 || shape > 2) Rcpp::stop("shape must be 0, 1 or 2");
    const std::ptrdiff_t m = M, n = b.n_cols, k = K;
    const tavo::Operand A = transpose_a ? tavo::transposed(a.memptr(), k)
                                        : tavo::plain(a.memptr(), m);
    const tavo::Operand B = tavo::plain(b.memptr(), k);
    const tavo::Shape s = static_cast<tavo::Shape>(shape);
    arma::mat kernel = c, portable = c;
    tavo::small_gemm(m, n, k, A, B, kernel.memptr(), m, accumulate, s, upper);
    tavo::portable::small_gemm(m, n, k, A, B, portable.memptr(), m, accumulate, s, upper);
    return Rcpp::List::create(Rcpp::Named("kernel") = kernel,
                              Rcpp::Named("portable") = portable);
  });
}

// The upper triangle of a a' (a N x K) written over c (N x N) by the kernel
// the package runs and by the portable loops: list(kernel, portable).
// [[Rcpp::export]]
Rcpp::List tavo_syrk_cpp(const arma::mat& a, const arma::mat& c) {
  return guarded([&]() -> Rcpp::List {
    if (c.n_rows != a.n_rows || c.n_cols != a.n_rows) {
      Rcpp::stop("c must be square with as many rows as a");
    }
    const std::ptrdiff_t n = a.n_rows, k = a.n_cols;
    arma::mat kernel = c, portable = c;
    tavo::syrk_upper(n, k, a.memptr(), n, kernel.memptr(), n);
    tavo::portable::syrk_upper(n, k, a.memptr(), n, portable.memptr(), n);
    return Rcpp::List::create(Rcpp::Named("kernel") = kernel,
                              Rcpp::Named("portable") = portable);
  });
}

