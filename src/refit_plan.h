// What the bootstrap refits of one sample share (refit_plan.cpp): the
// sample, its missing pattern, its rows sorted by pattern, the centre of the
// E-step's statistics and the working memory of a fit. Each refit weights
// the observations anew, but none of these changes between refits, so an
// imputation's twenty refits and draws need them made once.
#ifndef TAVO_REFIT_PLAN_H
#define TAVO_REFIT_PLAN_H

#include "em_state.h"
#include "missing_pattern.h"
#include <memory>
#include <vector>

namespace tavo {

class RefitPlan {
 public:
  // x: n x (d f), non-finite = missing, viewed (its memory must outlive
  // the plan), n * d * f < 2^32 (callers check).
  RefitPlan(const arma::mat& x, arma::uword d, arma::uword f);
  RefitPlan(const RefitPlan&) = delete;
  RefitPlan& operator=(const RefitPlan&) = delete;

  // Readies the working memory for a fit from the mean mu, as a fit of its
  // own starts: the missing entries of the completed rows at mu, every
  // conditional covariance unusable (NaN).
  void restart(const arma::mat& mu);

  const arma::mat x;  // a view on the caller's memory
  arma::uword d, f;
  // The pattern and the completed rows (a copy of x).
  EmState state;
  // The rows sorted by pattern around the centre of the statistics, the
  // observed means of x.
  SortedRows sorted;
  PackedPattern packed;

 private:
  std::unique_ptr<double[]> cov_store_;
  std::size_t cov_size_ = 0;

 public:
  // The conditional covariances' views on cov_store_ (declared after it,
  // so that they go first).
  std::vector<arma::mat> cov;
};

}  // namespace tavo

#endif
