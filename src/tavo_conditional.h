// The conditional distributions of the missing entries that imputations
// draw from (tavo_conditional.cpp).
#ifndef TAVO_CONDITIONAL_H
#define TAVO_CONDITIONAL_H

#include "missing_pattern.h"

namespace tavo {

// Conditional distribution of the missing entries of the rows of x given
// their observed entries (tavo_conditional.cpp): the values of x at the missing
// positions (`pattern`) are not read. z holds (total missing) x k standard
// normal values, observation after observation, missing entries by
// ascending position; column j of `draws` ((total missing) x k, the same
// order) is the conditional mean plus sigma U^-1 z_j, a draw from the
// conditional normal. `means`, when not null (n x (d f)), receives the
// conditional means at the missing positions. mu d x f, Sc f x f, Ss d x d
// symmetric positive definite, sigma2 > 0, all checked. by_pattern: null,
// or the rows sorted by pattern (pattern_rows() of `pattern`), when the
// caller holds them.
void conditional_draws(const arma::mat& x, const PackedPattern& pattern, int d,
                       int f, const arma::mat& mu, const arma::mat& Sc,
                       const arma::mat& Ss, double sigma2, const arma::mat& z,
                       arma::mat* means, arma::mat& draws,
                       const PatternRows* by_pattern = nullptr);

// tavo_conditional_cpp's computation (tavo_conditional.cpp): `completed`
// becomes x with its missing entries at their conditional means and `draws`
// the draws for them, as conditional_draws makes them from x's own pattern.
void conditional_completion(const arma::mat& x, int d, int f,
                            const arma::mat& mu, const arma::mat& Sc,
                            const arma::mat& Ss, double sigma2,
                            const arma::mat& z, arma::mat& completed,
                            arma::mat& draws);

}  // namespace tavo

#endif
