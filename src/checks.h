// The argument checks several routines share, each with its one message.
// A routine calls them in the order its own checks run; each returns, or
// stops through fail().
#ifndef TAVO_CHECKS_H
#define TAVO_CHECKS_H

#include "moments.h"
#include <cstdint>

namespace tavo {

// The floor of a quantity that must be > 0 (a variance, a diagonal
// precision product, a scale).
const double kTiny = 1e-10;

// d >= 1, then f >= 1.
void check_dims(int d, int f);

// check_dims, then d * f < 2^32: the dimensions of a cluster's block.
void check_block_dims(int d, int f);

// x has d * f columns (the product formed in 64 bits, so that it cannot
// wrap around to a small count).
void check_columns(const arma::mat& x, int d, int f);

// m is r x c, else stops with `message`.
void check_shape(const arma::mat& m, arma::uword r, arma::uword c,
                 const char* message);

// mu d x f, Sc f x f, Ss d x d, each with its own message.
void check_mean(const arma::mat& mu, arma::uword d, arma::uword f);
void check_col_cov(const arma::mat& Sc, arma::uword f);
void check_row_cov(const arma::mat& Ss, arma::uword d);

// sigma2 finite and > 0 and, with `reciprocal`, 1 / sigma2 finite too (the
// fits use it as the E-step's tau).
void check_sigma2(double sigma2, bool reciprocal);

// The starting values of a fit: check_mean, check_col_cov, check_row_cov,
// check_sigma2 with its reciprocal.
void check_start(arma::uword d, arma::uword f, const arma::mat& mu,
                 const arma::mat& Sc, const arma::mat& Ss, double sigma2);

// The M-step's floors, each with its message: the new scale sigma2, and the
// [1, 1] entry of a scatter or covariance factor that is normalised by it,
// must be finite and > kTiny.
void check_scale(double sigma2);
void check_normaliser(double p00);

// A sample of `entries` values fits Armadillo's 32-bit indices (a larger one
// would make its element offsets wrap around).
void check_entries(std::uint64_t entries);

}  // namespace tavo

#endif
