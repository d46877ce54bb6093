// The sums of the observed entries that the default starting values are
// made of (observed_sums.cpp).
#ifndef TAVO_OBSERVED_SUMS_H
#define TAVO_OBSERVED_SUMS_H

#include "moments.h"
#include <functional>

namespace tavo {

// What the default starting mean and scale are made of: per position the sum
// and count of the observed entries (d*f each), and their total squared
// deviation from a centre, also per position; and how many observations have
// at least one observed entry.
struct ObservedSums {
  arma::vec sum;
  arma::vec count;
  double sumsq;
  arma::vec sumsq_position;
  double rows_observed;
};

// Y: n x df values, column-major; center: df values. Observed entries are
// the finite ones or, when `pattern` is given (n elements), those it does
// not list (Y then holds filled-in values at the missing positions)
// (observed_sums.cpp).
ObservedSums observed_sums(const double* Y, std::size_t n, std::size_t df,
                           const arma::vec& center,
                           const MissingPattern* pattern);
// Both sums tavo() starts from, of Y (n x df, column-major, non-finite =
// missing): `at_zero` as observed_sums(Y, n, df, 0, nullptr) and
// `around_means` as observed_sums() around the observed means (sum / count,
// 0 where a position is never observed) give them, bit for bit, in two
// passes over Y where those take three; `missing` receives the number of
// missing entries after the first pass (it returns where the second writes
// their 1-based storage-order positions, ascending, or null for none).
struct ObservedTwice {
  ObservedSums at_zero, around_means;
};
template <typename T>
ObservedTwice observed_sums_twice(const double* Y, std::size_t n, std::size_t df,
                                  const std::function<T*(std::size_t)>& missing);

// The same sums of a sample held as an array of observations, A df x n
// (observation i in column i): bit for bit those of its n x df rows, each
// position's sums still running over the observations in order.
ObservedSums observed_sums_of_array(const double* A, std::size_t n, std::size_t df,
                                    const arma::vec& center);

}  // namespace tavo

#endif
