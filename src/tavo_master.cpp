// The master's side of a cluster fit by "em": the M-step finished from the
// sums every block returned (the precisions come from
// iteration_precisions, as in the driver).
#include "checks.h"
#include "tavo_master.h"

namespace tavo {

MStepResult master_m_step(int d, int f, const MStepSums& sums,
                          const MStepResult& old, double& change) {
  check_block_dims(d, f);
  const arma::uword ud = d, uf = f;
  check_shape(sums.G, ud, uf, "G must be a d x f matrix");
  check_shape(sums.U, ud, ud, "U must be a d x d matrix");
  check_shape(sums.V, uf, uf, "V must be an f x f matrix");
  check_mean(old.mu, ud, uf);
  check_col_cov(old.Sc, uf);
  check_row_cov(old.Ss, ud);
  const MStepResult next = m_step_finish(ud, uf, sums);
  change = parameter_change(next, old.mu, old.Sc, old.Ss, old.sigma2);
  return next;
}

}  // namespace tavo
