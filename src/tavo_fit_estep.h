// The exact E-step of the ECM fit (tavo_fit_estep.cpp), one factorisation
// of the missing block of the precision per observation, and the expected
// complete-data statistics it leaves.
#ifndef TAVO_FIT_ESTEP_H
#define TAVO_FIT_ESTEP_H

#include "estimation.h"
#include "missing_pattern.h"
#include <cstdint>
#include <memory>
#include <vector>

namespace tavo {

// The expected complete-data sufficient statistics after an E-step, around
// a fixed centre c0 (d f values; near the mean, so that centring at the new
// mean loses no digits): n, S = sum_i (E[y_i] - c0) and
// O = sum_i E[(y_i - c0)(y_i - c0)'], with y_i = vec(Y_i).
//
// With covariates in the mean (design rows x_i, k of them) the centre is
// per observation, c0_i = C0' x_i with C0 = c0 (k x d f, fixed for the fit),
// and the statistics are xtx = sum_i w_i x_i x_i' (k x k), xy = sum_i w_i
// x_i (E[y_i] - c0_i)' (k x d f) and outer around the c0_i; centre and sum
// are then unused. For k = 1 and x_i = 1 they are n, sum' and outer above.
struct CompleteStats {
  double n = 0.0;
  arma::vec centre, sum;
  arma::mat outer;
  arma::mat c0, xtx, xy;  // empty without covariates
};

// The expected scatter sum_i w_i (y_i - M_i)(y_i - M_i)' at the means M_i
// of mu (d x (f k)) from statistics with covariates: with D = C - C0 (C the
// coefficient rows of mu), outer - xy' D - D' xy + D' xtx D.
arma::mat design_scatter(const CompleteStats& s, const arma::mat& mu, arma::uword d,
                         arma::uword f);

// Covariates in the mean: the n x k design X (held by reference) and the
// centres' coefficient rows c0 (k x d f) of the statistics.
struct MeanDesign {
  const arma::mat& X;
  arma::mat c0;
};

// For T (d f) x (d f) indexed by positions r + d c:
// contract_rows: R(r, r') = sum_{c, c'} T(r + d c, r' + d c') B(c, c'), d x d;
// contract_cols: V(c, c') = sum_{r, r'} T(r + d c, r' + d c') A(r, r'), f x f.
arma::mat contract_rows(const arma::mat& T, const arma::mat& B, arma::uword d,
                        arma::uword f);
arma::mat contract_cols(const arma::mat& T, const arma::mat& A, arma::uword d,
                        arma::uword f);

// The exact E-step over a whole sample. Per observation with missing entries
// u and observed entries o, the missing block Q_uu of the precision
// (entries A(r, r') B(c, c'), A = Ss^-1, B = Sc^-1, gathered without forming
// the (d f) x (d f) matrix) is factorised once; that factor gives the
// conditional mean of x_u, its covariance C_i = sigma2 Q_uu^-1 and the
// observation's log-likelihood. Observations whose missing block exceeds
// `block_limit` entries, or whose block is not numerically positive definite,
// take the Gauss-Seidel engine (update_moments, warm-started from the previous
// call) instead, and their log-likelihood from observed_loglik
// (tavo_fit_estep.cpp).
class ExactEStep {
 public:
  // x: n x (d f) sample, non-finite = missing, held by reference (it must
  // outlive this object); completed: n x (d f) column-major memory holding x
  // with its missing entries filled in (the start of the Gauss-Seidel rows).
  // sum_limit: the largest d f for which the sum of the C_i is kept (see
  // cov_sum_). centre: the statistics' centre (d f values), by default the
  // observed means of x; blocks of one sample take a common one, so that
  // their statistics add up. pattern: the missing pattern of x when the
  // caller holds it already (it must outlive this object), else computed.
  // With the pattern given, x's entries at its positions are never read: x
  // may be the completed rows themselves, whose observed entries are x's.
  // weights: null (every observation counts once), or n finite weights >= 0
  // with a positive sum (it must outlive this object): the statistics and
  // the log-likelihood are then the weighted sums over the observations, as
  // for a sample in which observation i appears w_i times. Weights need the
  // statistics (d f <= sum_limit). design: null, or covariates in the mean
  // (it must outlive this object): each observation is then centred at its
  // own mean M_i, the statistics are those with covariates (CompleteStats)
  // around design->c0, `centre` is not read, and they need d f <=
  // sum_limit too. Patterns are not grouped then: a group's cached observed
  // sums would have to carry the design's cross products with them, an
  // exception to the cost rule of group_patterns() that keeps the code
  // simple (the complete rows are still summed once per fit).
  // A sample fitted many times may hand over what does not change between
  // its fits (each must outlive this object): sorted, its rows sorted by
  // pattern (sorted_rows() of `pattern` around `centre`, which must be
  // given); cov, the conditional covariances' views (covariance_store() of
  // `pattern`, every value NaN).
  ExactEStep(const arma::mat& x, arma::uword d, arma::uword f,
             double* completed, int sweeps, arma::uword block_limit,
             arma::uword sum_limit, const arma::vec* centre = nullptr,
             const MissingPattern* pattern = nullptr,
             const arma::vec* weights = nullptr,
             const MeanDesign* design = nullptr,
             const SortedRows* sorted = nullptr,
             std::vector<arma::mat>* cov = nullptr);

  // E-step at (mu, Ss, Sc, sigma2) with A, B their guarded inverses: writes
  // the conditional means into `completed`, stores every C_i, the column
  // sums of the completed sample and the log-likelihood at these parameters
  // (NaN when Ss or Sc is not positive definite or a row's is not finite).
  void run(const MStepResult& p, const arma::mat& A, const arma::mat& B,
           InterruptBudget& interrupt);

  double loglik() const { return loglik_; }
  // Whether run() leaves the sufficient statistics (d f <= sum_limit); then
  // it skips the complete observations, whose part of the statistics and of
  // the log-likelihood it computes once and updates in O((d f)^2).
  bool has_stats() const { return use_sum_; }
  const CompleteStats& stats() const { return stats_; }
  // Sum over observations of the completed rows (d f values).
  const arma::vec& column_sums() const { return colsum_; }
  // Observations sent to the Gauss-Seidel engine by the last run().
  arma::uword fallback_rows() const { return fallback_.size(); }
  // The corrections below and column_sums() serve the CM steps without the
  // statistics (has_stats() false); with them, cm_from_stats() needs none.
  // sum_i sum_{k,l} C_i(k, l) B(c_k, c_l) e_{r_k} e_{r_l}' for an f x f B.
  arma::mat row_correction(const arma::mat& B) const;
  // sum_i sum_{k,l} C_i(k, l) A(r_k, r_l) e_{c_k} e_{c_l}' for a d x d A.
  arma::mat col_correction(const arma::mat& A) const;
  // The completed sample as an n x (d f) matrix view.
  arma::mat completed_view() const;
  // By default run() leaves every row completed. After defer_completions()
  // it leaves the rows of grouped patterns (see Group) as they were, and
  // complete_rows() fills them in at the last run()'s parameters: a fit
  // needs the completion only at its estimate, while each of its E-steps
  // needs no pass over those rows at all.
  void defer_completions() { defer_ = true; }
  void complete_rows();
  // Observations whose pattern run() handles as a group.
  arma::uword grouped_rows() const;
  // What the pairwise covariances of the sample around the statistics'
  // centre c0 are made of, (d f) x (d f) each: P(a, b) the sum of (x_a -
  // c0_a)(x_b - c0_b) and N(a, b) the number of observations over those
  // that observe both a and b. From the kept statistics (complete
  // observations, groups) and one pass over the other incomplete rows; the
  // blocks of a sample, centred alike, add up. False, P and N untouched,
  // without the statistics, with weights or with covariates.
  bool pairwise_sums(arma::mat& P, arma::mat& N) const;

 private:
  // What every row's log-density shares at p: whether there is one (Ss and
  // Sc positive definite), log sigma2 and log |Sc kron Ss|.
  struct Density {
    bool ok;
    double log_sigma2, logdet;
  };
  Density density(const MStepResult& p) const;
  const arma::mat& x_;
  arma::uword n_, d_, f_, limit_;
  int sweeps_;
  double* completed_;
  MissingPattern own_pattern_;  // empty when the caller's pattern is used
  const MissingPattern& pattern_;
  const arma::vec* weights_;  // null: unit weights
  const MeanDesign* design_;  // null: one mean for all
  // With a design: the coefficients of the last run(), column j vec(B_j)
  // (d f x k), and minus the statistics' centres laid out alike.
  arma::mat coef_, neg_c0_;
  // The means M_i of observations `rows` (d f values each, one after the
  // other) from coef_.
  void design_row_means(const arma::uword* rows, arma::uword b, double* out) const;
  // With a design: adds the rows' w x x' to to.xtx, w x (y - c0_i)' to
  // to.xy and w (y - c0_i)(y - c0_i)' to to.outer (Y n x (d f)).
  void add_design_outer(const std::vector<arma::uword>& rows, const double* Y,
                        CompleteStats& to) const;
  std::vector<arma::mat> own_cov_;  // empty when the caller's are used
  std::vector<arma::mat>& cov_;
  std::unique_ptr<double[]> cov_store_;
  std::vector<arma::uword> fallback_;
  // sum_i C_i placed at the missing positions, (d f) x (d f), when d f is
  // small enough to hold it: the conditional covariances' part of the
  // statistics' outer products.
  bool use_sum_;
  arma::mat cov_sum_;
  arma::vec colsum_;
  double loglik_;
  // The observations with a missing entry that run() visits one by one, in
  // order (when use_sum_), and the complete observations' statistics around
  // the centre, with the observed part of the grouped ones' (s and S of
  // Group) but not their weight (n).
  std::vector<arma::uword> incomplete_;
  CompleteStats complete_, stats_;
  // The rows sharing one missing pattern, handled together (when use_sum_):
  // their observed entries z = x_o - c0_o enter the statistics only through
  // n, s = sum w z and S = sum w z z', fixed for the whole fit, and every
  // row's completion is the same linear map of z. An E-step then factorises
  // the pattern's Q_uu once and adds the group's statistics in
  // O(m k^2 + m^2 k) (m missing, k observed) whatever its number of rows.
  struct Group {
    arma::uvec miss, obs;
    std::vector<arma::uword> rows;
    double n = 0.0;
    arma::vec s;
    arma::mat S;
    // From the last run(): R = Q_uu^-1 Q_uo (m x k; the completion is
    // mu_u - R (x_o - mu_o)); fallen when Q_uu could not be factorised and
    // the rows went to the Gauss-Seidel engine.
    arma::mat R;
    bool fallen = false;
  };
  std::vector<Group> groups_;
  // The rows of groups that fell in the last run(), whose completed rows
  // enter the statistics one by one.
  std::vector<arma::uword> fallen_rows_;
  bool defer_ = false;
  arma::vec last_mu_;
  // Sorts the incomplete rows into groups_ and incomplete_ (constructor),
  // from `sorted` when given.
  void group_patterns(const SortedRows* sorted);
  // The groups' part of run(): their statistics into stats_, their
  // conditional covariances into cov_sum_, fallen rows into fallback_;
  // returns the sum of their log-likelihoods without the quadratic forms,
  // which come from stats_ (the quadratic form of the observed entries equals
  // that of the completed row, whose scatter stats_ holds).
  double grouped_rows_step(const MStepResult& p, const arma::mat& A,
                           const arma::mat& B, const Density& density_terms,
                           double& n_grouped, InterruptBudget& interrupt);
  // The group of each observation, kNoGroup outside the groups (an index
  // per row, so that passes over the groups' rows go down the sample).
  std::vector<std::uint32_t> row_groups() const;
  // Adds sign times the group's observed part (s at its observed positions
  // of sum, S at those of outer, d f x d f).
  void add_observed_part(const Group& g, double* outer, double* sum, double sign) const;
  // The completions of the groups that did not fall, at last_mu_.
  void write_group_completions();

  // The weight of observation i (1 without weights).
  double weight(arma::uword i) const { return weights_ ? (*weights_)[i] : 1.0; }
  // Adds sum_j w_j (y_j - c0) and sum_j w_j (y_j - c0)(y_j - c0)' over the
  // listed rows of Y (n x (d f), column-major) to `to` (c0 = to.centre).
  void add_outer(const std::vector<arma::uword>& rows, const double* Y,
                 CompleteStats& to) const;
  // The same sums over the listed rows at the positions `at` only (k of
  // them, centred at c0 there): s (k) and S (k x k, both triangles).
  void add_scatter(const std::vector<arma::uword>& rows, const double* Y,
                   const arma::uvec& at, const arma::vec& c0, arma::vec& s,
                   arma::mat& S) const;
  // sum_i w_i (y_i - mu)'(B kron A)(y_i - mu) over the rows whose
  // statistics around s.centre are s.sum, s.outer, with total weight n.
  double quadratic_sum(const CompleteStats& s, double n, const MStepResult& p,
                       const arma::mat& A, const arma::mat& B) const;
  // Adds w C, C the m x m covariance of the missing positions `miss`, to
  // cov_sum_.
  void add_to_sum(const arma::uvec& miss, const double* C, double w);
  // Gauss-Seidel moments for the rows in fallback_; returns the sum of
  // their log-likelihoods (NaN unless loglik_ok).
  double run_fallback(const MStepResult& p, const arma::mat& A,
                      const arma::mat& B, bool loglik_ok);
  // The observation the j-th visit of run() goes to: with the statistics
  // kept, only the incomplete ones are visited.
  arma::uword visited(arma::uword j) const { return use_sum_ ? incomplete_[j] : j; }
  // Scratch of run() for one missing block: Q_uu, g, and the rows and
  // columns of the missing entries.
  struct BlockScratch {
    std::vector<double> Q, g;
    std::vector<arma::uword> rows, cols;
  };
  // A block of b visited rows: X their centred values (D0, laid out as
  // centred_block() lays them) and P = A D0 B of each, laid out alike.
  struct Block {
    const double* X;
    const double* P;
    arma::uword b;
  };
  // run()'s factorised rows, block by block: their completions and
  // covariances, the others queued in fallback_; returns the sum of their
  // log-likelihoods.
  double exact_rows(const MStepResult& p, const arma::mat& A, const arma::mat& B,
                    const Density& density_terms, InterruptBudget& interrupt);
  // Visits i0 .. i0 + b - 1 centred at mu, zero where missing, into X laid
  // out as (r, i, c); with `means` (d f values per visit) each at its own.
  void centred_block(arma::uword i0, arma::uword b, const double* mu, double* X,
                     const double* means) const;
  // Observation i, row ii of `block`: its completion, covariance and
  // log-likelihood (added to ll), or its place in fallback_; mu its mean
  // (d f values).
  void exact_row(arma::uword i, arma::uword ii, const Block& block, const double* mu,
                 const MStepResult& p, const arma::mat& A, const arma::mat& B,
                 const Density& density_terms, BlockScratch& s, double& ll,
                 InterruptBudget& interrupt);
  // The end of run() with ll the rows' log-likelihood: the statistics (or
  // the column sums) and loglik_.
  void sum_up(const Density& density_terms, double ll);
};

}  // namespace tavo

#endif
