// The argument checks several routines share (checks.h).
#include "checks.h"

namespace tavo {

void check_dims(int d, int f) {
  if (d < 1) fail("d must be a positive number of rows");
  if (f < 1) fail("f must be a positive number of columns");
}

void check_block_dims(int d, int f) {
  // Running first, this makes both factors positive: d = -2 and f = -3 would otherwise give 6 and
  // pass the bound below.
  check_dims(d, f);
  // 64-bit product: d * f in 32 bits could overflow.
  if (static_cast<std::int64_t>(d) * f > 0xFFFFFFFFLL) fail("d * f is too large");
}

void check_columns(const arma::mat& x, int d, int f) {
  // Two negative dimensions can match here too, so callers also need check_dims.
  if (static_cast<std::int64_t>(x.n_cols) != static_cast<std::int64_t>(d) * f) {
    fail("x has an incompatible number of columns");
  }
}

void check_shape(const arma::mat& m, arma::uword r, arma::uword c,
                 const char* message) {
  // Only the dimensions are compared; NaN entries or an asymmetric covariance pass.
  if (m.n_rows != r || m.n_cols != c) fail(message);
}

void check_mean(const arma::mat& mu, arma::uword d, arma::uword f) {
  check_shape(mu, d, f, "mu must be a d x f matrix");
}

void check_col_cov(const arma::mat& Sc, arma::uword f) {
  check_shape(Sc, f, f, "Sc must be an f x f matrix");
}

void check_row_cov(const arma::mat& Ss, arma::uword d) {
  check_shape(Ss, d, d, "Ss must be a d x d matrix");
}

void check_sigma2(double sigma2, bool reciprocal) {
  // The reciprocal test catches tiny values: 1e-310 is finite and positive, but 1 / 1e-310
  // overflows to infinity.
  if (!is_finite(sigma2) || !(sigma2 > 0) ||
      (reciprocal && !is_finite(1.0 / sigma2))) {
    fail("sigma2 must be finite and positive");
  }
}

void check_start(arma::uword d, arma::uword f, const arma::mat& mu,
                 const arma::mat& Sc, const arma::mat& Ss, double sigma2) {
  check_mean(mu, d, f);
  check_col_cov(Sc, f);
  check_row_cov(Ss, d);
  check_sigma2(sigma2, true);
}

void check_scale(double sigma2) {
  // The bound is strict, so exactly 1e-10 stops the fit, with the breakdown condition class
  // instead of fail()'s ordinary error.
  if (!is_finite(sigma2) || !(sigma2 > kTiny)) {
    fail_breakdown("non-positive scale encountered during the M-step");
  }
}

void check_normaliser(double p00) {
  if (!is_finite(p00) || !(p00 > kTiny)) {
    fail_breakdown("singular covariance normalization encountered during the M-step");
  }
}

void check_entries(std::uint64_t entries) {
  // 65536 x 65535 entries pass, 65536 x 65536 = 2^32 do not; callers must form the product in 64
  // bits.
  if (entries > 0xFFFFFFFFull) {
    fail("x has more than 2^32 - 1 entries; split the sample into blocks");
  }
}

}  // namespace tavo
