// What the E-step's engine (moments_engine.cpp) offers beside the routines
// of moments.h.
#ifndef TAVO_MOMENTS_ENGINE_H
#define TAVO_MOMENTS_ENGINE_H

#include "moments.h"

namespace tavo {

// True when K is m x m, wholly finite, with every diagonal element > 1e-10.
bool is_usable_covariance(const arma::mat& K, arma::uword m);

}  // namespace tavo

#endif
