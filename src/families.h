// The families of covariance matrices Ss and Sc can be restricted to
// (`structure` in tavo()), one entry each in a single table (families.cpp):
// what the ECM fit, its SQUAREM extrapolation and R (through
// tavo_families_cpp()) know about a family all comes from its entry.
#ifndef TAVO_FAMILIES_H
#define TAVO_FAMILIES_H

#include "moments.h"
#include <string>
#include <vector>

namespace tavo {

// A family's code: its position in families(), as R passes it. The
// unstructured family, the default and the only one of the plain model,
// comes first; the others are known by their entries only.
enum class Structure : int { unstructured = 0 };

// Free parameters of a p x p factor with its [1, 1] entry fixed at 1: none
// for p = 1 (whatever the family), else
//   triangle p (p + 1) / 2 + size p + constant.
struct ParameterCount {
  int triangle, size, constant;
};

// A family's entry, in this order so that each is one brace-list.
struct Family {
  std::string name;
  // The free values of a factor of the family, [1, 1] = 1, appended to v:
  // the coordinates SQUAREM extrapolates in, so that an extrapolated point
  // is again a member of the family (unstructured and diagonal keep their
  // [1, 1] entry among them, which stays 1).
  void (*values)(const arma::mat& S, std::vector<double>& v);
  // The p x p factor from its free values at v[k], k moved past them.
  arma::mat (*matrix)(const arma::vec& v, arma::uword& k, arma::uword p);
  // The maximiser over P in the family of
  //   -N/2 log|P| - 1/2 tr(P^-1 U)   (U p x p positive definite, N > 0),
  // the expected complete-data log-likelihood of a covariance factor given
  // its scatter.
  arma::mat (*maximise)(const arma::mat& U, double N);
  // P (a maximiser from the family) scaled to P(0, 0) = 1 exactly.
  arma::mat (*normalise)(const arma::mat& P);
  // Whether every variable of the factor has the same variance, so that
  // rows rescaled by different factors leave the family (R's scaling.R
  // rescales all rows by one factor then).
  bool common_variance;
  ParameterCount parameters;
  // The families (by name) each of whose members, at every size, is one of
  // this family's; `contains_every` for the family of all covariances.
  std::vector<std::string> contains;
  bool contains_every;
};

// The table, in the order of the codes.
const std::vector<Family>& families();

const Family& family(Structure s);

// code -> Structure; stops on an unknown code.
Structure structure_from_code(int code);

// The codes of the families contained in `f` at every size (itself not
// included).
std::vector<int> contained_codes(const Family& f);

// The family's maximiser, normalisation, free values and factor from them
// (see Family), by code.
arma::mat structured_maximiser(const arma::mat& U, double N, Structure s);
arma::mat normalised_structure(const arma::mat& P, Structure s);
void pack_factor(const arma::mat& S, Structure s, std::vector<double>& v);
arma::mat unpack_factor(const arma::vec& v, arma::uword& k, arma::uword p,
                        Structure s);

}  // namespace tavo

#endif
