// The master's M-step of a cluster fit (tavo_master.cpp).
#ifndef TAVO_MASTER_H
#define TAVO_MASTER_H

#include "mstep.h"

namespace tavo {

// The master's M-step of a cluster fit (tavo_master.cpp): the summed
// statistics of all blocks (n, G d x f, U d x d, V f x f, s), checked, give
// the new parameters; `change` receives their parameter_change from `old`
// (mu, Sc, Ss checked too), as the driver measures it.
MStepResult master_m_step(int d, int f, const MStepSums& sums,
                          const MStepResult& old, double& change);

}  // namespace tavo

#endif
