// Products of small matrices in plain loops.
//
// The E-step and the M-step multiply d x d, d x f and f x f matrices once per
// observation. A BLAS call costs more than such a product at d = f = 4, and
// the reference BLAS runs short inner loops badly, so these kernels compute
// blocks of the result in registers (tiles of up to 4 x 2 entries), reading
// each operand once per tile and step. Every entry is summed over l in
// ascending order, as the reference BLAS does, so the results agree with a
// BLAS product to rounding.
//
// The loops themselves are in namespace tavo::portable; the package calls
// tavo::small_gemm and tavo::syrk_upper (small_gemm.cpp), which run them or,
// on processors with wider registers, kernels that give the same results
// bit for bit.
#ifndef TAVO_SMALL_GEMM_H
#define TAVO_SMALL_GEMM_H

#include <cstddef>

// The tile loops below have compile-time trip counts and must be unrolled for
// the tile to live in registers; GCC does not unroll them at -O2 unless told
// (clang does on its own).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 8
#define TAVO_UNROLL _Pragma("GCC unroll 8")
#else
#define TAVO_UNROLL
#endif

namespace tavo {

// Matrix with arbitrary strides: element (row, col) sits at
// p[row * si + col * sl].
struct Operand {
  const double* p;
  std::ptrdiff_t si, sl;
};

// An MI x NJ tile: C(i, j) = c0(i, j) + sum_{l0 <= l < K} A(i, l) B(l, j),
// where c0 is C itself when `accumulate`, zero otherwise; the terms with
// l < l0 are known to be zero. C is column-major (ldc).
template <int MI, int NJ>
inline void gemm_tile(std::ptrdiff_t l0, std::ptrdiff_t K, const double* a,
                      std::ptrdiff_t ai, std::ptrdiff_t al, const double* b,
                      std::ptrdiff_t bl, std::ptrdiff_t bj, double* C,
                      std::ptrdiff_t ldc, bool accumulate) {
  double c[MI][NJ];
  TAVO_UNROLL for (int i = 0; i < MI; ++i)
    TAVO_UNROLL for (int j = 0; j < NJ; ++j)
      c[i][j] = accumulate ? C[i + j * ldc] : 0.0;
  for (std::ptrdiff_t l = l0; l < K; ++l) {
    double av[MI], bv[NJ];
    TAVO_UNROLL for (int i = 0; i < MI; ++i) av[i] = a[i * ai + l * al];
    TAVO_UNROLL for (int j = 0; j < NJ; ++j) bv[j] = b[l * bl + j * bj];
    TAVO_UNROLL for (int i = 0; i < MI; ++i)
      TAVO_UNROLL for (int j = 0; j < NJ; ++j) c[i][j] += av[i] * bv[j];
  }
  TAVO_UNROLL for (int i = 0; i < MI; ++i)
    TAVO_UNROLL for (int j = 0; j < NJ; ++j) C[i + j * ldc] = c[i][j];
}

// Zero structure of the operands that the product may skip.
enum Shape { kGeneral, kAUpper, kBLower };  // A(i, l) = 0 for l < i; B(l, j) = 0 for l < j

// Columns j0 <= j < N of rows i0..i0+MI-1, in tiles of MI x 2.
template <int MI>
inline void gemm_rows(std::ptrdiff_t i0, std::ptrdiff_t j0, std::ptrdiff_t N,
                      std::ptrdiff_t K, const Operand& A, const Operand& B,
                      Shape shape, double* C, std::ptrdiff_t ldc,
                      bool accumulate) {
  const double* a = A.p + i0 * A.si;
  const std::ptrdiff_t la = (shape == kAUpper) ? i0 : 0;
  std::ptrdiff_t j = j0;
  for (; j + 2 <= N; j += 2) {
    gemm_tile<MI, 2>(shape == kBLower ? j : la, K, a, A.si, A.sl,
                     B.p + j * B.sl, B.si, B.sl, C + i0 + j * ldc, ldc,
                     accumulate);
  }
  if (j < N) {
    gemm_tile<MI, 1>(shape == kBLower ? j : la, K, a, A.si, A.sl,
                     B.p + j * B.sl, B.si, B.sl, C + i0 + j * ldc, ldc,
                     accumulate);
  }
}

// The last rows i0 <= i < M, fewer than 4, as gemm_rows does them.
inline void last_rows(std::ptrdiff_t i0, std::ptrdiff_t M, std::ptrdiff_t j0,
                      std::ptrdiff_t N, std::ptrdiff_t K, const Operand& A,
                      const Operand& B, Shape shape, double* C,
                      std::ptrdiff_t ldc, bool accumulate) {
  switch (M - i0) {
    case 3: gemm_rows<3>(i0, j0, N, K, A, B, shape, C, ldc, accumulate); break;
    case 2: gemm_rows<2>(i0, j0, N, K, A, B, shape, C, ldc, accumulate); break;
    case 1: gemm_rows<1>(i0, j0, N, K, A, B, shape, C, ldc, accumulate); break;
    default: break;
  }
}

namespace portable {

// C (M x N, column-major, leading dimension ldc) = [C +] A B with A M x K and
// B K x N given as strided operands; `shape` lets it skip known zeros. With
// `upper` the tiles that lie wholly below the diagonal are skipped (their
// entries of C are left as they were); the upper triangle is always complete.
inline void small_gemm(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                       const Operand& A, const Operand& B, double* C,
                       std::ptrdiff_t ldc, bool accumulate,
                       Shape shape = kGeneral, bool upper = false) {
  std::ptrdiff_t i = 0;
  for (; i + 4 <= M; i += 4) {
    gemm_rows<4>(i, upper ? i : 0, N, K, A, B, shape, C, ldc, accumulate);
  }
  last_rows(i, M, upper ? i : 0, N, K, A, B, shape, C, ldc, accumulate);
}

// The upper triangle of C = A A' (N x N, column-major, leading dimension
// ldc) for A N x K column-major (lda), each entry summed over l in
// ascending order as the reference BLAS's syrk does. Tiles of 4 x 4 on and
// above the diagonal (the diagonal tiles' lower entries are written too);
// columns beyond the last multiple of 4 are done whole. Entries below the
// diagonal outside the diagonal tiles are left as they were.
inline void syrk_upper(std::ptrdiff_t N, std::ptrdiff_t K, const double* A,
                       std::ptrdiff_t lda, double* C, std::ptrdiff_t ldc) {
  std::ptrdiff_t j = 0;
  for (; j + 4 <= N; j += 4) {
    for (std::ptrdiff_t i = 0; i <= j; i += 4) {
      gemm_tile<4, 4>(0, K, A + i, 1, lda, A + j, lda, 1, C + i + j * ldc, ldc, false);
    }
  }
  if (j < N) {
    const Operand a = {A, 1, lda}, b = {A + j, lda, 1};
    small_gemm(N, N - j, K, a, b, C + j * ldc, ldc, false);
  }
}

}  // namespace portable

// The two products above, each entry computed by the same operations in the
// same order: C = [C +] A B and the upper triangle of A A'.
void small_gemm(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                const Operand& A, const Operand& B, double* C,
                std::ptrdiff_t ldc, bool accumulate, Shape shape = kGeneral,
                bool upper = false);
void syrk_upper(std::ptrdiff_t N, std::ptrdiff_t K, const double* A,
                std::ptrdiff_t lda, double* C, std::ptrdiff_t ldc);

// Column-major matrix with leading dimension ld as an operand (si = 1).
inline Operand plain(const double* p, std::ptrdiff_t ld) {
  Operand o = {p, 1, ld};
  return o;
}
// Its transpose (element (i, l) of the result is element (l, i) of p).
inline Operand transposed(const double* p, std::ptrdiff_t ld) {
  Operand o = {p, ld, 1};
  return o;
}

}  // namespace tavo

#endif
