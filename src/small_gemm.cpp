// The products of small_gemm.h as the package calls them: the portable loops
// of the header or, on x86-64 processors with AVX2, kernels with tiles of
// 8 x 4 entries held in eight 4-wide registers.
//
// R compiles for the baseline of x86-64, SSE2 with its 2-wide registers; in
// 4-wide ones, with the steps taken in chunks that stay in the level-1 cache,
// the outer products of the statistics (d f = 64) run about 3.5 times and
// the E-step's products about 3 times as fast. GCC's function
// multi-versioning compiles the kernels below for AVX2 next to the portable
// loops and picks one of the two when the package is loaded (an ifunc:
// GCC on x86-64 Linux with glibc; elsewhere only the portable loops are
// built).
//
// The wide kernels change no bit of any result. Every entry of C is still
// c0 + A(i, l0) B(l0, j) + A(i, l0 + 1) B(l0 + 1, j) + ..., each product
// rounded and then added, over the same l in ascending order from the same
// first l, so that each lane of a 4-wide multiply and add performs exactly
// the scalar operation of the portable loop. That excludes fused
// multiply-adds (one rounding for both): the kernels are compiled for
// "avx2" alone, not "fma", since GCC contracts a * b + c into one wherever
// FMA instructions are enabled.
#include "small_gemm.h"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 8 && \
    defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
#define TAVO_AVX2_KERNELS 1
#include <immintrin.h>
#include <algorithm>
#endif

namespace tavo {

#ifdef TAVO_AVX2_KERNELS
namespace {

// The helpers are inlined into the AVX2 kernels, which share their target.
#define TAVO_AVX2 __attribute__((target("avx2")))
#define TAVO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The l-range is walked in chunks of this many steps, every tile of the
// product finishing a chunk before the next one starts. A chunk of 32
// columns of a 64-row operand (16 KB) stays in the level-1 data cache while
// all the tiles read it, where a tile reading its rows across all of K
// would fetch them from the level-2 cache each time. A tile resumes from the
// partial sums it stored: each entry's sum continues unchanged.
const std::ptrdiff_t kChunk = 32;

std::ptrdiff_t clamp(std::ptrdiff_t x, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  return std::min(std::max(x, lo), hi);
}

// One step l of a tile: the first PV of its MV row vectors (4 rows each) and
// the first PJ of its NJ columns get A(rows, l) B(l, column); a points to
// A(first row, l), b to B(l, first column), the columns bj apart.
template <int MV, int NJ, int PV, int PJ>
TAVO_AVX2_INLINE void wide_step(__m256d (&c)[MV][NJ], const double* a,
                                const double* b, std::ptrdiff_t bj) {
  __m256d av[PV];
  TAVO_UNROLL for (int v = 0; v < PV; ++v) av[v] = _mm256_loadu_pd(a + 4 * v);
  TAVO_UNROLL for (int j = 0; j < PJ; ++j) {
    const __m256d bv = _mm256_broadcast_sd(b + j * bj);
    TAVO_UNROLL for (int v = 0; v < PV; ++v) {
      c[v][j] = _mm256_add_pd(c[v][j], _mm256_mul_pd(av[v], bv));
    }
  }
}

// A tile of 4 MV rows and NJ columns of C (column-major, ldc), starting
// from C itself when `resume`, from zero otherwise: the steps l1 <= l < l2
// add to its leading PV row vectors and PJ columns only, the steps
// l2 <= l < hi to all of it. A has unit row stride (A(i, l) at a[i + l al]),
// B(l, j) is at b[l bl + j bj].
template <int MV, int NJ, int PV, int PJ>
TAVO_AVX2_INLINE void wide_tile(std::ptrdiff_t l1, std::ptrdiff_t l2,
                                std::ptrdiff_t hi, const double* a,
                                std::ptrdiff_t al, const double* b,
                                std::ptrdiff_t bl, std::ptrdiff_t bj, double* C,
                                std::ptrdiff_t ldc, bool resume) {
  __m256d c[MV][NJ];
  TAVO_UNROLL for (int v = 0; v < MV; ++v)
    TAVO_UNROLL for (int j = 0; j < NJ; ++j)
      c[v][j] = resume ? _mm256_loadu_pd(C + 4 * v + j * ldc) : _mm256_setzero_pd();
  for (std::ptrdiff_t l = l1; l < l2; ++l) {
    wide_step<MV, NJ, PV, PJ>(c, a + l * al, b + l * bl, bj);
  }
  for (std::ptrdiff_t l = l2; l < hi; ++l) {
    wide_step<MV, NJ, MV, NJ>(c, a + l * al, b + l * bl, bj);
  }
  TAVO_UNROLL for (int v = 0; v < MV; ++v)
    TAVO_UNROLL for (int j = 0; j < NJ; ++j)
      _mm256_storeu_pd(C + 4 * v + j * ldc, c[v][j]);
}

// Rows r..r+4MV-1 and columns c..c+NJ-1 of C = [C +] A B over the steps
// lo <= l < hi, each entry starting where the portable loops start it:
// the rows of a tile of 4 at row r0 from l = r0 when A is upper triangular,
// the columns of a pair at column j0 from l = j0 when B is lower triangular
// (the tiles of portable::small_gemm are 4 rows by 2 columns, at multiples
// of 4 and 2).
template <int MV, int NJ>
TAVO_AVX2_INLINE void shaped_tile(std::ptrdiff_t r, std::ptrdiff_t c,
                                  std::ptrdiff_t lo, std::ptrdiff_t hi,
                                  const Operand& A, const Operand& B,
                                  Shape shape, double* C, std::ptrdiff_t ldc,
                                  bool resume) {
  const double* a = A.p + r;
  const double* b = B.p + c * B.sl;
  double* Ct = C + r + c * ldc;
  switch (shape) {
    case kGeneral:
      wide_tile<MV, NJ, MV, NJ>(lo, lo, hi, a, A.sl, b, B.si, B.sl, Ct, ldc, resume);
      break;
    case kAUpper:
      wide_tile<MV, NJ, 1, NJ>(clamp(r, lo, hi), clamp(MV > 1 ? r + 4 : r, lo, hi),
                               hi, a, A.sl, b, B.si, B.sl, Ct, ldc, resume);
      break;
    case kBLower:
      wide_tile<MV, NJ, MV, (NJ < 2 ? NJ : 2)>(
          clamp(c, lo, hi), clamp(NJ > 2 ? c + 2 : c, lo, hi), hi, a, A.sl, b,
          B.si, B.sl, Ct, ldc, resume);
      break;
  }
}

// Columns c0 <= c < N of the band of 4 MV rows at row r, steps lo <= l < hi.
template <int MV>
TAVO_AVX2_INLINE void wide_band(std::ptrdiff_t r, std::ptrdiff_t c0,
                                std::ptrdiff_t N, std::ptrdiff_t lo,
                                std::ptrdiff_t hi, const Operand& A,
                                const Operand& B, Shape shape, double* C,
                                std::ptrdiff_t ldc, bool resume) {
  std::ptrdiff_t c = c0;
  for (; c + 4 <= N; c += 4) {
    shaped_tile<MV, 4>(r, c, lo, hi, A, B, shape, C, ldc, resume);
  }
  switch (N - c) {
    case 3: shaped_tile<MV, 3>(r, c, lo, hi, A, B, shape, C, ldc, resume); break;
    case 2: shaped_tile<MV, 2>(r, c, lo, hi, A, B, shape, C, ldc, resume); break;
    case 1: shaped_tile<MV, 1>(r, c, lo, hi, A, B, shape, C, ldc, resume); break;
    default: break;
  }
}

// portable::small_gemm in bands of 8 rows, then one of 4. The 4-wide loads
// need A's rows adjacent within each column (unit row stride); for any
// other A, and for the last rows short of a multiple of 4, the portable
// loops run. With `upper` the band at row r covers the entries of the
// portable tiles of 4 rows at r and r + 4: columns from r for its first 4
// rows, from r + 4 for the other 4.
TAVO_AVX2 void wide_gemm(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                         const Operand& A, const Operand& B, double* C,
                         std::ptrdiff_t ldc, bool accumulate, Shape shape,
                         bool upper) {
  if (A.si != 1) {
    portable::small_gemm(M, N, K, A, B, C, ldc, accumulate, shape, upper);
    return;
  }
  const std::ptrdiff_t m8 = M - M % 8, m4 = M - M % 4;
  for (std::ptrdiff_t lo = 0;; lo += kChunk) {
    const std::ptrdiff_t hi = std::min(K, lo + kChunk);
    const bool resume = accumulate || lo > 0;
    for (std::ptrdiff_t r = 0; r < m8; r += 8) {
      if (upper) {
        if (r < N) {
          const std::ptrdiff_t n = std::min(N, r + 4);
          wide_band<1>(r, r, n, lo, hi, A, B, shape, C, ldc, resume);
        }
        wide_band<2>(r, r + 4, N, lo, hi, A, B, shape, C, ldc, resume);
      } else {
        wide_band<2>(r, 0, N, lo, hi, A, B, shape, C, ldc, resume);
      }
    }
    if (m8 < m4) {
      wide_band<1>(m8, upper ? m8 : 0, N, lo, hi, A, B, shape, C, ldc, resume);
    }
    if (hi >= K) break;
  }
  last_rows(m4, M, upper ? m4 : 0, N, K, A, B, shape, C, ldc, accumulate);
}

// portable::syrk_upper with the same entries written: for each block of 4
// columns at j, the rows above it in tiles of 8 and the 4 x 4 tile on the
// diagonal where the rows down to j + 3 leave one; the last columns short
// of a multiple of 4 whole.
TAVO_AVX2 void wide_syrk(std::ptrdiff_t N, std::ptrdiff_t K, const double* A,
                         std::ptrdiff_t lda, double* C, std::ptrdiff_t ldc) {
  const std::ptrdiff_t n4 = N - N % 4;
  for (std::ptrdiff_t lo = 0;; lo += kChunk) {
    const std::ptrdiff_t hi = std::min(K, lo + kChunk);
    const bool resume = lo > 0;
    for (std::ptrdiff_t j = 0; j < n4; j += 4) {
      std::ptrdiff_t i = 0;
      for (; i + 8 <= j + 4; i += 8) {
        wide_tile<2, 4, 2, 4>(lo, lo, hi, A + i, lda, A + j, lda, 1,
                              C + i + j * ldc, ldc, resume);
      }
      if (i < j + 4) {
        wide_tile<1, 4, 1, 4>(lo, lo, hi, A + i, lda, A + j, lda, 1,
                              C + i + j * ldc, ldc, resume);
      }
    }
    if (hi >= K) break;
  }
  if (n4 < N) {
    const Operand a = {A, 1, lda}, b = {A + n4, lda, 1};
    wide_gemm(N, N - n4, K, a, b, C + n4 * ldc, ldc, false, kGeneral, false);
  }
}

// The versions the loader chooses between.
__attribute__((target("default"))) void gemm_kernel(
    std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const Operand& A,
    const Operand& B, double* C, std::ptrdiff_t ldc, bool accumulate,
    Shape shape, bool upper) {
  portable::small_gemm(M, N, K, A, B, C, ldc, accumulate, shape, upper);
}
TAVO_AVX2 void gemm_kernel(std::ptrdiff_t M, std::ptrdiff_t N,
                           std::ptrdiff_t K, const Operand& A,
                           const Operand& B, double* C, std::ptrdiff_t ldc,
                           bool accumulate, Shape shape, bool upper) {
  wide_gemm(M, N, K, A, B, C, ldc, accumulate, shape, upper);
}
__attribute__((target("default"))) void syrk_kernel(
    std::ptrdiff_t N, std::ptrdiff_t K, const double* A, std::ptrdiff_t lda,
    double* C, std::ptrdiff_t ldc) {
  portable::syrk_upper(N, K, A, lda, C, ldc);
}
TAVO_AVX2 void syrk_kernel(std::ptrdiff_t N, std::ptrdiff_t K,
                           const double* A, std::ptrdiff_t lda, double* C,
                           std::ptrdiff_t ldc) {
  wide_syrk(N, K, A, lda, C, ldc);
}

}  // namespace
#endif

void small_gemm(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                const Operand& A, const Operand& B, double* C,
                std::ptrdiff_t ldc, bool accumulate, Shape shape, bool upper) {
#ifdef TAVO_AVX2_KERNELS
  gemm_kernel(M, N, K, A, B, C, ldc, accumulate, shape, upper);
#else
  portable::small_gemm(M, N, K, A, B, C, ldc, accumulate, shape, upper);
#endif
}

void syrk_upper(std::ptrdiff_t N, std::ptrdiff_t K, const double* A,
                std::ptrdiff_t lda, double* C, std::ptrdiff_t ldc) {
#ifdef TAVO_AVX2_KERNELS
  syrk_kernel(N, K, A, lda, C, ldc);
#else
  portable::syrk_upper(N, K, A, lda, C, ldc);
#endif
}

}  // namespace tavo
