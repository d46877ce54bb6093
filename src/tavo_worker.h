// One EM fit spread over several processes: each process keeps a block of
// contiguous rows (its EM state: completed data, missing pattern and
// conditional covariances) in native memory between iterations, runs the
// E-step on it and returns the M-step's sums; the process that drives the
// fit adds the sums of all blocks and finishes the M-step in the iteration
// a single process runs (em_iterate, tavo_driver.cpp).
// Because the sums of disjoint blocks add up to the sums of their union and
// a block runs the driver's EmState, one block holding the whole sample
// repeats the single-process driver's arithmetic exactly.
#ifndef TAVO_WORKER_H
#define TAVO_WORKER_H

#include "em_state.h"
#include "missing_pattern.h"
#include "observed_sums.h"
#include "tavo_fit.h"
#include "tavo_fit_estep.h"
#include "row_files.h"

namespace tavo {

// The state of a block fitted by "ecm": the exact E-step over the block's
// completed rows (whose observed entries are the rows' own, the pattern
// saying which), which keeps the conditional covariances and the statistics
// of the complete rows between E-steps.
struct BlockEcm {
  std::unique_ptr<ExactEStep> estep;  // refers to the block's pattern and completed rows
  InterruptBudget interrupt;
};

// A block's state, kept from one iteration to the next (the warm start), and
// after the fit the completed rows, which imputations and refits read. The
// operations stop with their messages when the state does not allow them.
struct TavoBlock {
  // x: n x (d*f), non-finite = missing; d, f and x checked by the caller.
  TavoBlock(const arma::mat& x, arma::uword d, arma::uword f);

  // Sums of the observed entries per position around `center` (d*f values).
  ObservedSums observed(const arma::vec& center) const;
  // Divides the stored entries of row variable r by s[r] (d values > 0),
  // before the block has started, once.
  void scale_rows(const arma::vec& s);
  // Covariates in the mean: the block's rows of the design (n x k, from the
  // master's model matrix), before the block has started. The means are
  // then M_i = sum_j x_ij B_j, and every mu below is d x (f k) (B_j its
  // j-th d x f block).
  void set_design(const arma::mat& X);
  // Initial completion from mu (d x f), or each row's mean with a design;
  // forgets the covariances.
  void start(const arma::mat& mu);
  // One iteration: the E-step in place, then the block's M-step sums.
  MStepSums step(const arma::mat& mu, const arma::mat& A, const arma::mat& B,
                 double tau, int sweeps);
  // The completed rows in the units they were loaded in.
  arma::mat completed();
  // The same into out (n x (d f)), with the observed entries taken as they
  // are from x, the n x (d f) rows the block was made from: completed()
  // hands them back divided and multiplied by their row factor.
  void completed_over(const double* x, std::size_t n, std::size_t df, double* out);
  // Writes what completed() (x null) or completed_over() (x the rows the
  // block was made from, n x df) returns to the rows file `path`, in
  // `layout`.
  void write_completed(const std::string& path, const double* x, std::size_t n,
                       std::size_t df, RowsLayout layout);
  // The same to any sink (a packet).
  void put_completed(RowsSink& sink, const double* x, std::size_t n, std::size_t df,
                     RowsLayout layout);
  // The completed values of the entries missing in x (the n x df rows the
  // block was made from), in the units of x, to `sink` as a packet of
  // values: position after position of the block column by column, or
  // observation by observation with by_observation (the order of a d x f x n
  // array). What a process holding x needs to complete it.
  void put_missing(RowsSink& sink, const double* x, std::size_t n, std::size_t df,
                   RowsLayout layout);
  // The number of non-finite entries of x (as put_missing() takes it).
  static std::size_t count_missing(const double* x, std::size_t n, std::size_t df);
  // Keeps only the completed rows and, packed, where they were missing.
  void trim();
  // A kept block's missing positions, 1-based, in drawing order.
  arma::vec missing_positions();
  // Draws for a kept block's missing entries (see conditional_draws).
  arma::mat draws(const arma::mat& mu, const arma::mat& Sc, const arma::mat& Ss,
                  double sigma2, const arma::mat& z);
  // Rows `rows` (nr 1-based numbers) of a kept block with `values` (nv of
  // them) at their missing positions, unscaled or not.
  arma::mat rows(const double* rows, std::size_t nr, const double* values,
                 std::size_t nv, bool unscale);
  // Starts a kept block's refit with observation weights (n values >= 0).
  void refit_begin(const arma::vec& weights);
  // Ends a kept block's refit.
  void refit_end();
  // Starts the block for the "ecm" fit around `centre` (d f values); with a
  // design, around the means of mu (centre unused), as the single-process
  // fit centres its statistics at the start's means.
  void ecm_start(const arma::mat& mu, const arma::vec& centre, int sweeps,
                 int block_limit, int sum_limit);
  // The exact E-step of a started "ecm" block at (mu, Ss, Sc, sigma2).
  const ExactEStep& ecm_estep(const arma::mat& mu, const arma::mat& Ss,
                              const arma::mat& Sc, double sigma2);
  // The observed-data log-likelihood of the block's rows, summed (NaN where
  // undefined, R's NA where a row's block is singular).
  double loglik(const arma::mat& mu, const arma::mat& Sc, const arma::mat& Ss,
                double sigma2) const;

  arma::uword d, f;
  EmState em;  // completed: the raw rows until start
  // The positions of em.pattern, packed by trim and kept with the completed
  // rows: imputations and refits need to know what was missing.
  PackedPattern packed;
  // During a refit of a kept block, the fit's completed values at the
  // missing positions (in packed order), put back when the refit ends.
  arma::vec held;
  bool refitting;
  // Row factors (d values) the stored rows were divided by, empty while
  // the block holds the rows as loaded.
  arma::vec scale;
  double n_missing;
  bool started;
  bool kept;
  // The design (n x k), empty for one mean; with it, the rows as loaded
  // (and scaled), which the "em" step takes the observed entries from, made
  // at its first step; and the "ecm" E-step's design and centres.
  arma::mat design;
  arma::mat observed_rows;
  std::unique_ptr<MeanDesign> mean_design;
  // Set while the block is fitted by "ecm" (ecm_start); declared last, so
  // that it goes before what it refers to.
  std::unique_ptr<BlockEcm> ecm;

 private:
  void check_untrimmed() const;
  // mu d x f, or d x (f k) with a design of k columns.
  void check_coefficients(const arma::mat& mu) const;
  void require_kept() const;
  void finish_refit();
};

}  // namespace tavo

#endif
