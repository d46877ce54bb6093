// Working memory of the callers that hold a sample across many E-steps
// (working_memory.cpp): huge pages for big fresh buffers, polled copies, and
// one contiguous store for the conditional covariances of all observations.
#ifndef TAVO_WORKING_MEMORY_H
#define TAVO_WORKING_MEMORY_H

#include "moments.h"

namespace tavo {

// Advises huge pages for the whole 2 MiB pages of a fresh buffer; values are
// unaffected.
void advise_huge_pages(void* p, std::size_t bytes);

// Readies a fresh buffer of n doubles that a file read is about to fill:
// huge pages advised, then one write per 4 KiB page from this process. The
// kernel's copy of a read into pages not yet faulted in does not reliably
// get huge pages (on a virtual machine, 51 MB took 0.01 to 0.1 s to read
// that way against 0.012 s faulted in first). Its values are left
// unspecified.
void prefault(double* p, std::size_t n);

// v: empty. Makes it n default elements in storage advised for huge pages:
// the element headers of a large sample take megabytes of fresh memory.
template <typename T>
void resize_advised(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

// Copies len values from `from` to `to` in stretches, polling for an
// interrupt between them: a sample can hold billions of entries.
void copy_polled(const double* from, std::size_t len, double* to);

// Raises Armadillo's size error when an m x m matrix cannot be indexed in
// 32-bit words (m > 65535); returns otherwise.
void check_covariance_size(arma::uword m);

// One NaN-filled buffer of sum m_i^2 doubles for the n observations of
// `pattern`; cov becomes n strict views on it (m_i x m_i, 0 x 0 for m_i = 0).
// The buffer must outlive every use of the views.
std::unique_ptr<double[]> covariance_store(const MissingPattern& pattern,
                                           std::vector<arma::mat>& cov);

}  // namespace tavo

#endif
