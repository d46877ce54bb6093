// Where the missing entries of a sample are, and whole passes over a sample
// (missing_pattern.cpp).
#ifndef TAVO_MISSING_PATTERN_H
#define TAVO_MISSING_PATTERN_H

#include "moments.h"
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace tavo {

// Storage-order positions of the missing (observed = false) or finite
// (observed = true) elements of `values`, ascending.
arma::uvec entry_positions(const arma::mat& values, bool observed);

// The positions 0 .. df - 1 that the ascending list `miss` leaves out: the
// observed ones of a row missing at `miss`.
arma::uvec observed_positions(const arma::uvec& miss, arma::uword df);

// Missing positions of every row of the n x (d*f) matrix x; n entries.
MissingPattern missing_pattern(const arma::mat& x);

// The same positions in one array: those of observation i are
// pos[start[i]] .. pos[start[i + 1] - 1], ascending. A few bytes per missing
// entry, where a MissingPattern spends a vector header per observation, so
// it is what a sample kept between calls holds.
struct PackedPattern {
  std::vector<arma::uword> pos;
  std::vector<std::size_t> start;  // one offset per observation, and the end
  arma::uword rows() const {
    return start.empty() ? 0 : static_cast<arma::uword>(start.size() - 1);
  }
  arma::uword count(arma::uword i) const {
    return static_cast<arma::uword>(start[i + 1] - start[i]);
  }
  // Observation i's positions as a vector that views the array (no copy);
  // only for count(i) > 0.
  arma::uvec row(arma::uword i) const {
    return arma::uvec(const_cast<arma::uword*>(pos.data() + start[i]), count(i),
                      false, true);
  }
};
PackedPattern pack_pattern(const MissingPattern& pattern);
// The missing pattern of the rows of x, packed, made without a vector per
// observation.
PackedPattern packed_missing_pattern(const arma::mat& x);

// The listed rows sorted by missing pattern: one list per distinct pattern,
// in the order of first appearance, each in the order given. positions(i)
// gives row i's missing positions (count and pointer to them, ascending).
typedef std::pair<arma::uword, const arma::uword*> RowPositions;
std::vector<std::vector<arma::uword>> rows_by_pattern(
    const std::vector<arma::uword>& rows,
    const std::function<RowPositions(arma::uword)>& positions);
MissingPattern unpack_pattern(const PackedPattern& packed);

// The rows of a sample with something missing and something observed (of
// df positions), one list per distinct missing pattern as rows_by_pattern()
// sorts them: what the E-step's groups and the draws' shared blocks are
// chosen from. A sample fitted and drawn from many times (the bootstrap
// refits of an imputation) sorts its rows once.
typedef std::vector<std::vector<arma::uword>> PatternRows;
PatternRows pattern_rows(const MissingPattern& pattern, arma::uword df);
PatternRows pattern_rows(const PackedPattern& pattern, arma::uword df);

// The mean of the observed entries of each column of x, 0 where none is
// observed: the centre of the E-step's statistics.
arma::vec observed_means(const arma::mat& x);

// The rows of a sample sorted by pattern (pattern_rows()) with, for each
// pattern, the observed entries of its rows centred at `centre`: a k x
// (its rows) matrix, positions ascending, rows in order. The sums the
// E-step's groups take of them then read contiguous memory, where the
// sample's rows are spread over its columns.
struct SortedRows {
  PatternRows rows;
  arma::vec centre;
  std::vector<arma::mat> observed;
};
// x: n x (d f), its missing pattern, the centre (d f values).
SortedRows sorted_rows(const arma::mat& x, const MissingPattern& pattern,
                       const arma::vec& centre);

// Whole passes over a sample of len values (missing_pattern.cpp), polled in
// stretches: how many are missing; their 1-based storage-order positions,
// ascending, into out (room for that many); whether all are finite.
std::size_t count_missing(const double* v, std::size_t len);
void missing_positions(const double* v, std::size_t len, int* out);
void missing_positions(const double* v, std::size_t len, double* out);
bool all_finite(const double* v, std::size_t len);
// How the missing entries of an n-row sample fall on its observations, from
// their 1-based storage-order positions (each from 1 to n * df, which the
// caller checks): the largest number in one observation, the first
// observation (0-based) with that many, and the sum of the squared numbers
// (what the conditional covariances take).
struct RowsMissing {
  std::size_t most = 0, row = 0;
  double squares = 0;
};
RowsMissing rows_missing(const int* pos, std::size_t len, std::size_t n);
RowsMissing rows_missing(const double* pos, std::size_t len, std::size_t n);
// The positions missing_positions gives for the n x df rows of a sample held
// as an array of observations, A df x n (observation i in column i).
void array_missing_positions(const double* A, std::size_t n, std::size_t df, int* out);
void array_missing_positions(const double* A, std::size_t n, std::size_t df, double* out);

}  // namespace tavo

#endif
