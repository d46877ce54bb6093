// What the bootstrap refits of one sample share (refit_plan.h).
#include "refit_plan.h"
#include "working_memory.h"
#include <algorithm>
#include <limits>

namespace tavo {

// Builds once what the refits share, in the header's declaration order, so that sorted and packed
// can read the pattern that state has found; restart() then resets state and the covariance store.
RefitPlan::RefitPlan(const arma::mat& x, arma::uword d, arma::uword f)
    : x(const_cast<double*>(x.memptr()), x.n_rows, x.n_cols, false, true), d(d), f(f),
      state(x, d, f),
      sorted(sorted_rows(x, state.pattern, observed_means(x))),
      packed(pack_pattern(state.pattern)) {
  cov_store_ = covariance_store(state.pattern, cov);
  for (const arma::uvec& miss : state.pattern) {
    // Rows missing 2 and 3 positions add 4 + 9 = 13 doubles.
    cov_size_ += static_cast<std::size_t>(miss.n_elem) * miss.n_elem;
  }
}

void RefitPlan::restart(const arma::mat& mu) {
  state.start(mu);
  std::fill(cov_store_.get(), cov_store_.get() + cov_size_,
            std::numeric_limits<double>::quiet_NaN());
}

}  // namespace tavo
