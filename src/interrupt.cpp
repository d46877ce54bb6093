// Where the numerical core meets R's event loop: the only Rcpp call the long
// loops make, kept out of their files so that they need nothing of R but this.
#include "moments.h"

void check_interrupt() { Rcpp::checkUserInterrupt(); }
