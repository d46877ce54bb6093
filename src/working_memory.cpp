// Working memory of the callers that hold a sample across many E-steps
// (working_memory.h).
#include "working_memory.h"
#include "host.h"
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavo {

// p: start of a buffer of `bytes` bytes. Asks the kernel to back the whole
// 2 MiB pages inside it with huge pages. A fresh buffer of many megabytes is
// otherwise faulted in one 4 KiB page at a time on its first write, which on
// a virtual machine can cost more than the E-step's arithmetic on it. Advice
// only: values are unaffected and a refusal is ignored.
void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

void prefault(double* p, std::size_t n) {
  advise_huge_pages(p, sizeof(double) * n);
  const std::size_t page = 4096 / sizeof(double);
  for (std::size_t k = 0; k < n; k += page) p[k] = 0.0;
}

void copy_polled(const double* from, std::size_t len, double* to) {
  InterruptBudget budget;
  const std::size_t stretch = std::size_t(1) << 20;
  for (std::size_t j0 = 0; j0 < len; j0 += stretch) {
    const std::size_t end = std::min<std::size_t>(len, j0 + stretch);
    std::copy(from + j0, from + end, to + j0);
    budget.spend(static_cast<double>(end - j0));
  }
}

// m: a number of missing entries. An m x m matrix must be indexable with
// Armadillo's 32-bit words; beyond that, its own size error is raised here,
// before anything is allocated or viewed at that size.
void check_covariance_size(arma::uword m) {
  if (m > 0xFFFF) {
    arma::mat too_large(m, m);
  }
}

// pattern: n missing-position vectors. Returns a buffer of sum m_i^2 doubles
// and points cov (resized to n) at it: element i is an m_i x m_i view on its
// own slice, observations in order, 0 x 0 when m_i = 0. Every value is NaN,
// so the engine finds no usable covariance until it has computed one: the
// same start as an empty element.
std::unique_ptr<double[]> covariance_store(const MissingPattern& pattern,
                                           std::vector<arma::mat>& cov) {
  const arma::uword n = pattern.size();
  std::size_t total = 0;
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = pattern[i].n_elem;
    check_covariance_size(m);
    // m <= 65535 and n * d * f < 2^32, so the total stays far below 2^64.
    total += static_cast<std::size_t>(m) * m;
  }
  // new[] does not zero-fill: the advice comes before the first write.
  std::unique_ptr<double[]> store(new (std::nothrow) double[std::max<std::size_t>(total, 1)]);
  if (!store) {
    out_of_memory("the conditional covariances of the missing entries",
                  static_cast<double>(sizeof(double)) * static_cast<double>(total));
  }
  advise_huge_pages(store.get(), sizeof(double) * total);
  std::fill(store.get(), store.get() + total,
            std::numeric_limits<double>::quiet_NaN());
  cov.clear();
  cov.reserve(n);
  advise_huge_pages(cov.data(), n * sizeof(arma::mat));
  double* next = store.get();
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = pattern[i].n_elem;
    if (m == 0) {
      cov.emplace_back();
      continue;
    }
    // Strict view, built in place: the engine writes its m x m results
    // there and cannot make it reallocate away from the store.
    cov.emplace_back(next, m, m, false, true);
    next += static_cast<std::size_t>(m) * m;
  }
  return store;
}

}  // namespace tavo
