// The ridge prior of the ECM fit: its log-density. (The families of
// covariance matrices the fit can be restricted to are in families.cpp.)
#include "ridge.h"
#include <cmath>
#include <limits>

namespace tavo {

double ridge_log_prior(const MStepResult& p, const RidgePrior& prior) {
  if (!(prior.k > 0.0)) return 0.0;
  arma::mat Ls, Lc;
  if (!arma::chol(Ls, p.Ss) || !arma::chol(Lc, p.Sc) || !(p.sigma2 > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double d = static_cast<double>(p.Ss.n_rows), f = static_cast<double>(p.Sc.n_rows);
  const double logdet_s = 2.0 * arma::accu(arma::log(Ls.diag()));
  const double logdet_c = 2.0 * arma::accu(arma::log(Lc.diag()));
  const double tr_s = arma::dot(arma::inv_sympd(p.Ss).eval().diag(), prior.rows);
  const double tr_c = arma::dot(arma::inv_sympd(p.Sc).eval().diag(), prior.cols);
  return -0.5 * prior.k *
         (d * f * std::log(p.sigma2) + d * logdet_c + f * logdet_s + tr_s * tr_c / p.sigma2);
}

}  // namespace tavo
