// The glue between R and the table of covariance families (families.h):
// R/families.R reads the table once through this routine.
#include "families.h"
#include <RcppArmadillo.h>

// The families in the order of their codes: name, code, whether the
// variables share one variance, the three coefficients of the parameter
// count (families.h, ParameterCount) and the codes each family contains.
// [[Rcpp::export]]
Rcpp::List tavo_families_cpp() {
  const std::vector<tavo::Family>& all = tavo::families();
  const int n = static_cast<int>(all.size());
  Rcpp::CharacterVector name(n);
  Rcpp::IntegerVector code(n), triangle(n), size(n), constant(n);
  Rcpp::LogicalVector common_variance(n);
  Rcpp::List contains(n);
  for (int c = 0; c < n; ++c) {
    const tavo::Family& f = all[static_cast<std::size_t>(c)];
    name[c] = f.name;
    code[c] = c;
    common_variance[c] = f.common_variance;
    triangle[c] = f.parameters.triangle;
    size[c] = f.parameters.size;
    constant[c] = f.parameters.constant;
    contains[c] = Rcpp::wrap(tavo::contained_codes(f));
  }
  return Rcpp::List::create(
      Rcpp::Named("name") = name, Rcpp::Named("code") = code,
      Rcpp::Named("common_variance") = common_variance,
      Rcpp::Named("triangle") = triangle, Rcpp::Named("size") = size,
      Rcpp::Named("constant") = constant, Rcpp::Named("contains") = contains);
}
