#' Fit the matrix-variate normal model to matrices with missing entries
#'
#' Estimates the mean, the row and column covariances and the scale of the
#' matrix-variate normal model `vec(Y) ~ N(vec(mu), sigma2 * kronecker(Sc, Ss))`
#' from a sample of d x f matrices some of whose entries are missing, by the
#' EM algorithm. `Ss` (d x d) is the covariance between rows, `Sc` (f x f)
#' the covariance between columns: entries `(r, c)` and `(r', c')` of
#' one observation have covariance `sigma2 * Ss[r, r'] * Sc[c, c']`. Both
#' are normalised so that `Ss[1, 1] = Sc[1, 1] = 1`; the overall size is
#' carried by `sigma2`.
#'
#' Both algorithms work entry by entry on the Kronecker structure and never
#' form the (d f) x (d f) covariance. The default (`"ecm"`, see Algorithm)
#' takes an exact E-step and conditional maximisations of the mean and each
#' covariance in turn, accelerated by extrapolation with a safeguard on the
#' exact log-likelihood, which therefore never falls: it reaches the
#' maximum in tens of iterations. `"em"` is the original EM, whose E-step
#' finds the conditional moments by `sweeps` Gauss-Seidel passes per
#' iteration, warm-started from the previous iteration; it needs hundreds of
#' iterations and is not guaranteed to increase the likelihood at every step.
#' Either stops at `tol` or after `max_iter` iterations (with a warning);
#' `fit$trace` records each iteration.
#'
#' @section Units: The fit runs on a rescaled sample in which each row
#'   variable (the d dimension, where units usually differ) is divided by its
#'   pooled within-position standard deviation (`fit$scale`; the largest
#'   |mean| of a row without spread). The model is exactly equivariant under
#'   such a rescaling (`mu` and `Ss` scale with it, `Sc` does not change), so
#'   the estimates are reported in the user's units and transform exactly
#'   with the data: multiplying the sample by any k between about 1e-150 and
#'   1e150 multiplies `mu` by k and `sigma2` by k^2 and leaves `Ss` and `Sc`
#'   as they are; mixed units across the rows do not matter either. The
#'   observed entries of `completed` are those of `y`, bit for bit.
#'
#' @section Samples that cannot determine the model: Before fitting, an
#'   entry that is never observed is an error (its mean is not identified);
#'   so is a sample with fewer than 2, or fewer than max(d/f, f/d) + 1,
#'   observations with an observed entry, the smallest size at which even
#'   complete data can give nonsingular covariances (Dutilleul, 1999). A
#'   warning says when the size is below the threshold for a unique estimate
#'   from complete data, n - 1 > (d^2 + f^2 - g^2) / (d f) with g = gcd(d, f)
#'   (Derksen and Makam, 2021), and when a row, column or entry is constant.
#'   With missing entries there is no such condition in closed form, so after
#'   the fit a warning reports covariances that are singular or nearly so
#'   (condition number of their correlation form above 1e8, with the smallest
#'   eigenvalue) or a variance at the fit's numerical floor (`fit$diagnostics`
#'   holds the figures); a fit whose variance collapses during the iterations
#'   stops with an error of class `"tavo_fit_error"`.
#'
#' @section Algorithm: `algorithm = "ecm"` (the default) iterates an ECM map
#'   (Meng and Rubin, 1993) accelerated by SQUAREM (Varadhan and Roland,
#'   2008):
#'   * E-step, exact: per observation, one Cholesky factorisation of the
#'     missing block of the precision, whose entries A\[r, r'\] B\[c, c'\]
#'     (A, B the inverses of `Ss`, `Sc`) are gathered without forming the
#'     (d f) x (d f) matrix, gives the conditional mean and covariance of the
#'     missing entries and, as log p(x_o) = log p(x_o, xhat_u) -
#'     log p(xhat_u | x_o), the observation's log-likelihood at no further
#'     cost.
#'   * CM steps: `mu` = the mean of the completed sample; then `sigma2 * Ss`
#'     given `Sc`, then `Sc` given the new `Ss`, from the expected sufficient
#'     statistics: rounds of the flip-flop algorithm of Dutilleul (1999),
#'     until the covariances change by less than 1e-12 (at most 20 rounds).
#'     For d f <= 1024 the E-step leaves the statistics themselves, the sum
#'     and the (d f) x (d f) sum of expected outer products of the completed
#'     observations (kept around the observed means, so no digits are lost
#'     to large means); a round then costs O(d^2 f^2) whatever n, and the
#'     complete observations' share of the statistics and of the
#'     log-likelihood is computed once, so only incomplete observations are
#'     visited by each E-step. On complete data the first CM step is the
#'     maximum-likelihood estimate. For larger d f each round would need a
#'     pass over the sample: one round per CM step then, the conditional
#'     covariances entering through corrections recomputed for each new
#'     precision. Each step maximises the expected complete-data
#'     log-likelihood over its block, so an ECM step never lowers the
#'     observed-data log-likelihood.
#'   * SQUAREM: an iteration takes two ECM steps from the estimate, theta1 =
#'     F(theta) and theta2 = F(theta1), extrapolates along the parameter
#'     vector (`mu`, the upper triangles of `Ss` and `Sc`, `sigma2`) with the
#'     step length -|r|/|v| (r = theta1 - theta, v = theta2 - 2 theta1 +
#'     theta; at least 1, at most a cap that grows while long steps succeed),
#'     and stabilises with one ECM step from the extrapolated point. That
#'     point is refused before any evaluation unless `Ss` and `Sc` are
#'     positive definite and `sigma2 > 0`, and refused after the E-step
#'     unless its exact observed-data log-likelihood is at least that of
#'     theta1 (up to rounding: 1e-12 relative); the iteration then ends at
#'     theta2. So the log-likelihood of the estimates never falls from one
#'     iteration to the next.
#'   * Convergence: each iteration first measures the plain ECM step from the
#'     estimate; when the summed relative change of `mu`, `Sc`, `Ss` and
#'     `sigma2` (the measure of `"em"`) and the relative change of the
#'     log-likelihood over that step are both at most `tol`, the fit returns
#'     the step's result. The test thus means the same whether the estimate
#'     was reached by an extrapolation or by a plain step (`fit$criterion`
#'     states it).
#'   * Large missing blocks: an observation with more than 256 missing
#'     entries (or whose missing block is not numerically positive definite)
#'     takes the Gauss-Seidel E-step of `"em"` (`sweeps` sweeps, warm-started
#'     from the previous E-step), whose cost grows with the square rather
#'     than the cube of the block; `sweeps` serves only these observations.
#'     Their log-likelihood is still computed exactly (through the observed
#'     block when that is the smaller one), so the safeguard still compares
#'     exact log-likelihoods; but their moments are approximate, so the ECM
#'     map depends on the previous E-step and its steps are monotone only
#'     up to that approximation.
#'
#'   `fit$iter` counts SQUAREM iterations, each of two or three E-steps.
#'   `fit$trace` is a data frame with one row per iteration: `iteration`,
#'   `change` (the parameter measure above), `loglik` (the log-likelihood
#'   at the estimate after the iteration, in the units of [logLik()]),
#'   `loglik_change`, `step` (the step length; -1 when nothing was
#'   extrapolated), `accepted` (whether the extrapolated step was kept) and
#'   `evaluations` (E-steps so far).
#'
#'   `algorithm = "em"` runs the original EM: the warm-started Gauss-Seidel
#'   E-step and an M-step that updates `mu`, `Ss`, `Sc` and `sigma2` at once
#'   from scatters around the mean the iteration started from. It reaches
#'   the same maximum, usually in many more iterations, and need not raise
#'   the log-likelihood at every one; its trace has `iteration`, `change`
#'   and `loglik`.
#'
#'   A fit on a `cluster` runs the same `"ecm"` iteration on the master; each
#'   E-step is one round trip in which every worker runs the exact E-step on
#'   its rows and returns their expected sufficient statistics around a
#'   centre common to all (the observed means), which add up to those of the
#'   whole sample. The estimates, trace and log-likelihood are those of the
#'   single-process fit up to the order of summation. The statistics exist
#'   for d f <= 1024 only; above that a cluster fit runs `"em"` (and cannot
#'   fit structures or a prior). `algorithm = "em"` on a cluster is the
#'   original EM, the workers also returning the log-likelihood of the
#'   previous iteration's estimates with each step (the trace of a cluster
#'   fit has the log-likelihood either way). For a fit from loaders the
#'   log-likelihood includes the Jacobian of the row scaling, as [logLik()]
#'   does for a sample in memory, and [logLik()] of such a fit reports the
#'   log-likelihood at the estimates that the fit computed on the workers
#'   (the data are not there to compute it again).
#'
#' @section Structures and the ridge prior: `structure` restricts `Ss`
#'   and/or `Sc` to a family, e.g. `structure = c(Ss = "unstructured", Sc =
#'   "ar1")` for time-ordered columns. For a p x p factor, with its `[1, 1]`
#'   entry fixed at 1 (its size is in `sigma2`), the families and their
#'   free parameters are:
#'   * `"unstructured"`: any positive definite matrix; p (p + 1) / 2 - 1.
#'   * `"diagonal"`: independent variables with their own variances; p - 1.
#'   * `"identity"`: independent variables with a common variance; 0.
#'   * `"cs"` (compound symmetry): a common variance and a common
#'     correlation rho in (-1 / (p - 1), 1); 1.
#'   * `"ar1"`: a common variance and correlation rho^|i - j| between
#'     positions i and j, with rho in (-1, 1), negative values included;
#'     1. The positions are taken as equally spaced in their order (the
#'     order of the columns or rows of an observation).
#'   * `"toeplitz"`: a common variance and a stationary correlation
#'     rho_|i - j| between positions i and j, one for each lag 1 to p - 1,
#'     any that make a positive definite matrix; p - 1. It contains
#'     identity, cs and ar1.
#'
#'   Each CM step then maximises the expected complete-data log-likelihood
#'   within the family, given the expected scatter: in closed form for
#'   diagonal, identity and cs (whose eigenvectors are fixed), for ar1
#'   by minimising a one-parameter profile, p log Q(rho) - log(1 - rho^2)
#'   with Q quadratic in rho, over all roots of its cubic derivative in
#'   (-1, 1), and for toeplitz by Newton's method on the profile in the
#'   partial autocorrelations (each in (-1, 1), which keeps the matrix
#'   positive definite), started from the ar1 maximum. SQUAREM extrapolates
#'   the families' own parameters, so every iterate stays in the family and
#'   the log-likelihood still never falls. [logLik()] counts the free
#'   parameters (its `df`), so AIC, BIC and [anova.tavo()] compare
#'   structures. Identity, cs, ar1 and toeplitz for `Ss` give all row
#'   variables one variance, so such a fit rescales all rows by one common
#'   factor (see Units) rather than one factor each.
#'
#'   `ridge = k > 0` adds a conjugate prior with the weight of k
#'   pseudo-observations whose covariance is diagonal: the covariance
#'   Sigma = sigma2 kronecker(Sc, Ss) gets the log-density
#'   -(k/2) (log|Sigma| + tr(Sigma^-1 kronecker(Dc, Ds))), the form of an
#'   inverse-Wishart prior with k degrees of freedom restricted to the
#'   model, where Ds and Dc split the observed variance of each position of
#'   the rescaled sample into a row and a column part (`fit$prior`). The
#'   fit is then the posterior mode: each CM step adds the pseudo-observations'
#'   scatter to the expected scatter and k to n, which shrinks the
#'   correlations in `Ss` and `Sc` toward 0 and keeps the covariances
#'   positive definite for small or nearly collinear samples, like the
#'   empirical ("ridge") prior of other imputation software (Schafer, 1997,
#'   sec. 5.2; Honaker and King, 2010). The mean has a flat prior. The
#'   estimates are not the maximum-likelihood estimates: [print()] and
#'   [summary()] say so; [logLik()] is the plain log-likelihood at them and
#'   the safeguard of SQUAREM compares the log-likelihood plus the prior's
#'   log-density. Bootstrap imputations ([tavo_impute()]) refit with the same
#'   structures and prior. `algorithm = "em"`, and so a cluster fit with
#'   d f > 1024, fits neither (an error says so).
#'
#' @section Wide data: Panels often come wide: one row per observation and
#'   column key (a country-year, a week-day), one column per row variable.
#'   `tavo(cbind(Ozone, Solar.R, Wind, Temp) ~ day | week, data = wide)`
#'   fits such a data frame: the left side names the row variables (columns
#'   of `data`, in the order of the rows of `mu` and `Ss`), the right side
#'   the column key and the observation key, ordered as in [tavo_array()].
#'   The fit is that of the same data in long form (`value ~ variable + day |
#'   week`). Each (column key, observation) pair may appear at most once (the
#'   error names the repeated ones); pairs absent from `data` are entries
#'   missing in every row variable. `completed` has a row for every pair (the
#'   observation key, the column key, then the row variables), and the
#'   imputations' `"input"` shape is `data` itself with the row variables
#'   filled ([tavo_imputations]).
#'
#'   Which key is the observation and which the column: observations must be
#'   exchangeable units, independent replicates (weeks, subjects,
#'   countries), while the column key gets a covariance factor of its own
#'   (`Sc`), so it should be the dimension whose entries are correlated in a
#'   structured way (days of a week, months, visits). When both splits are
#'   plausible, compare them (by [tavo_overimpute()], or by predicting held
#'   out entries); `vignette("from-long-data")` discusses an example.
#'
#' @section Labels: Rows and columns are matched by their labels wherever
#'   two objects both have them: the dimnames of starting values `mu`, `Ss`
#'   and `Sc`, and (in [predict.tavo()] and [tavo_impute()]) the labels of
#'   `newdata`, which may come in any order and are given back in their own.
#'   Labels that cannot be matched one to one (another set, a repeated label,
#'   or labels where the fit has none) are an error; without labels,
#'   positions count. Names of `transform` (and of `bounds` in
#'   [tavo_impute()]) are row labels, or whole row numbers when they are no
#'   row label.
#'
#' @section Covariates in the mean: `mean = ~ group + year` lets each
#'   observation have its own mean, `M_i = sum_j x_ij B_j`, where x_i is
#'   row i of the model matrix that [stats::model.matrix()] makes of the
#'   formula's terms and the k coefficient matrices `B_j` (d x f each) are
#'   estimated with the covariances: the model
#'   `vec(Y_i) ~ N(vec(M_i), sigma2 * kronecker(Sc, Ss))`, a matrix-variate
#'   regression ("doubly multivariate" repeated measures: variables x
#'   visits per subject, subjects in groups). The terms are evaluated in
#'   `covariates`, a data frame with one row per observation, matched to the
#'   observations by name when both carry names (row names of `covariates`
#'   against the observation labels of `y`; see Labels), by position
#'   otherwise; character columns become factors as in [stats::lm()]. With a
#'   formula `y` they are evaluated in `data` instead, whose columns named in
#'   `mean` must be constant within each observation (the observation key
#'   itself may be one, e.g. a year as a trend); the row and column keys and
#'   the value columns may not. Covariates must be complete (missing
#'   covariates are not imputed), every factor level must occur, and the
#'   model matrix must have full column rank, constant columns beside the
#'   intercept excluded; each entry's observed rows of it must have full
#'   rank too, or that entry's coefficients would be arbitrary. The checks
#'   before the fit count n - rank(X) residual degrees of freedom where the
#'   model with one mean counts n - 1.
#'
#'   The estimates are maximum-likelihood (divisor n, not REML). With
#'   complete data the coefficients are each entry's least-squares fit and
#'   the covariances the matrix-normal estimate from the residuals.
#'   `fit$coefficients` (also [coef()]) is the d x f x k array of the `B_j`,
#'   named by the model matrix's columns, in the units of `mu`;
#'   `fit$mean_model` keeps the formula, terms, factor levels (`xlevels`),
#'   contrasts, the model matrix `X` and the covariates, as [stats::lm()]
#'   does. `fit$mu` is then the average of the fitted means over the sample
#'   (`B` applied to `colMeans(X)`), not the mean of any one observation;
#'   [fitted()] gives each observation's mean, and [simulate()],
#'   [residuals()] and [plot()] use them. `update(fit, mean = ~ . + x)`
#'   changes the mean model. `mean = ~ 1` (the default) is the model with
#'   one mean, unchanged. Covariates of the rows or columns of an
#'   observation (a growth curve `B Z` over the columns, say) are not part
#'   of this model. Fits on a `cluster` and from loader functions take
#'   covariates too (see [tavo_cluster]).
#'
#' @references Dutilleul P. (1999). The MLE algorithm for the matrix normal
#'   distribution. *Journal of Statistical Computation and Simulation* 64,
#'   105-123.
#'
#'   Derksen H., Makam V. (2021). Maximum likelihood estimation for matrix
#'   normal models via quiver representations. *SIAM Journal on Applied
#'   Algebra and Geometry* 5, 338-365.
#'
#'   Honaker J., King G. (2010). What to do about missing values in
#'   time-series cross-section data. *American Journal of Political
#'   Science* 54, 561-581.
#'
#'   Meng X.-L., Rubin D. B. (1993). Maximum likelihood estimation via the
#'   ECM algorithm: a general framework. *Biometrika* 80, 267-278.
#'
#'   Schafer J. L. (1997). *Analysis of Incomplete Multivariate Data*.
#'   Chapman & Hall.
#'
#'   Varadhan R., Roland C. (2008). Simple and globally convergent methods
#'   for accelerating the convergence of any EM algorithm. *Scandinavian
#'   Journal of Statistics* 35, 335-353.
#'
#' @param y The sample: a formula `value ~ row + col | id` with `data`, a
#'   long data frame with one row per measured entry (see [tavo_array()];
#'   `completed` then comes back as the long data frame, every combination
#'   present), a formula `cbind(v1, v2, ...) ~ col | id` with `data`, a wide
#'   data frame with one row per column key and observation (see Wide data),
#'   or a numeric d x f x n array (observation i is
#'   `y[, , i]`), a list of n numeric d x f matrices, or a numeric n x (d f)
#'   matrix or data frame whose row i is observation i vectorised
#'   column-major (then `d` and `f` are required; column names are not read,
#'   row names label the observations). Entries that are `NA`, `NaN` or
#'   infinite are missing. With a `cluster`, `y` may also be a list of loader functions,
#'   one per block of rows, each returning its block as an n_b x (d f)
#'   matrix; the completed data then stay on the workers (see
#'   [tavo_blocks_collect()]).
#' @param d,f Rows and columns of one observation; read from `y` unless `y`
#'   is an n x (d f) matrix or a list of loaders.
#' @param mu Starting mean, d x f (not with covariates in `mean`). Default: the mean of the observed entries
#'   at each position (the mean of all observed entries at a position that
#'   is never observed).
#' @param Ss,Sc Starting row (d x d) and column (f x f) covariances (in this
#'   order, as in [rtavo()]; give them by name),
#'   symmetric positive definite, matched to the fit's labels by their
#'   dimnames when they have them (see Labels); only their shape matters, their size goes
#'   into `sigma2`. Default: identities on the rescaled sample (see Units), so
#'   `Ss` starts proportional to `diag(fit$scale^2)`.
#' @param sigma2 Starting scale. Default: the mean squared deviation of the
#'   observed entries of the rescaled sample from the starting mean.
#'
#'   When none of `mu`, `Ss`, `Sc` and `sigma2` is given, an `"ecm"` fit of
#'   one mean (`mean = ~ 1`) with `max_iter > 0` starts its covariances
#'   nearer the estimate: from the sample's pairwise covariances (each pair
#'   of entries over the observations that observe both, about the starting
#'   mean), put into the model's structures by the same conditional
#'   maximisations as the iterations, with the ridge prior. Where those
#'   covariances give no positive-definite start (or a pair of entries is
#'   never observed together) it starts from the defaults above. This
#'   usually saves the first iteration, which from the defaults mostly finds
#'   the correlations. Fits on a cluster start the same way.
#' @param sweeps Gauss-Seidel sweeps of the E-step per EM iteration.
#' @param tol Convergence tolerance on the summed relative change of the
#'   parameters.
#' @param max_iter Iteration limit; 0 evaluates the model at the starting
#'   values (useful with [logLik.tavo()] at given parameters; they are
#'   reported normalised to `Ss[1, 1] = Sc[1, 1] = 1`, the same model).
#' @param cluster `NULL` for a single-process fit, or a cluster from the
#'   \pkg{parallel} package (e.g. `parallel::makeCluster(4)`) to spread the
#'   sample over its workers (see [tavo_cluster]); the estimates are those
#'   of the single-process fit up to rounding.
#' @param transform `NULL`, or the transform of each row variable that is
#'   to be modelled on another scale: a character vector named by row labels
#'   (or whole row numbers), e.g. `c(Ozone = "log")`, with values `"log"` (for
#'   positive variables) or `"logit"` (for proportions in (0, 1)), or an
#'   unnamed one of length d (`"none"` for the others). The estimates are
#'   on the transformed scale (and given starting values too); `completed` and
#'   imputations are transformed back, so a completed value is the
#'   conditional median on the original scale; [logLik()] adds the Jacobian,
#'   so AIC compares transformed and untransformed fits of the same data.
#'   Observed values outside a transform's domain are an error.
#' @param data A data frame, when `y` is a formula (long or wide).
#' @param dimnames Labels of the rows and columns of an observation, for
#'   `mu`, `Ss` and `Sc`: `NULL` (those of `y` when it is an array or a list
#'   of matrices) or a list of d row labels and f column labels (either may
#'   be `NULL`).
#' @param progress Whether to show a progress display (iteration, the
#'   convergence measure against `tol`, elapsed time) while the fit runs;
#'   it appears only for fits that take more than a couple of seconds
#'   (the cli package's option `cli.progress_show_after`).
#' @param verbose Whether to print one line per iteration with the
#'   convergence measure and the observed-data log-likelihood (on a cluster
#'   too; `"ecm"` shows an iteration's line once the next E-step has given
#'   its log-likelihood, `"em"` on a cluster once the next exchange has).
#' @param algorithm `"ecm"` (default) for the accelerated ECM iteration with
#'   an exact E-step, or `"em"` for the original EM; see Algorithm.
#' @param structure The families of `Ss` and `Sc`: a character vector named
#'   by `"Ss"` and/or `"Sc"` (the one not named stays unstructured), each
#'   `"unstructured"`, `"diagonal"`, `"identity"`, `"cs"`, `"ar1"` or
#'   `"toeplitz"`; see
#'   Structures and the ridge prior.
#' @param ridge Strength of the ridge prior in pseudo-observations: 0 (the
#'   default) for none, k > 0 for the posterior mode under a prior that
#'   shrinks `Ss` and `Sc` toward their diagonals; see Structures and the
#'   ridge prior.
#' @param mean The mean model, a one-sided formula of covariates of the
#'   observations: `~ 1` (the default) for one mean `mu` shared by all,
#'   `~ group + year` for a mean per observation; see Covariates in the
#'   mean.
#' @param covariates `NULL`, or a data frame with one row per observation
#'   in which the terms of `mean` are evaluated (not used with a formula
#'   `y`, whose `data` holds them); for loaders, one row per row of their
#'   blocks, in loader order.
#'
#' @return An object of class `"tavo"`, a list with
#'   \item{mu, Ss, Sc, sigma2}{the estimates (`Ss[1, 1] = Sc[1, 1] = 1`);
#'     with covariates in `mean`, `mu` is the average over the sample of the
#'     observations' fitted means.}
#'   \item{coefficients, mean_model}{`NULL` for `mean = ~ 1`; else the
#'     d x f x k array of the mean's coefficients and the mean model (see
#'     Covariates in the mean).}
#'   \item{completed}{the sample with its missing entries replaced by their
#'     conditional means, in the shape `y` was given (`NULL` for loaders).}
#'   \item{iter, converged, relerror}{iterations run, whether the tolerance
#'     was reached, and the last relative change.}
#'   \item{algorithm, criterion, trace}{the algorithm, its convergence test
#'     in words, and a data frame with one row per iteration: the
#'     convergence measure (`change`) and the observed-data log-likelihood
#'     after the iteration (`loglik`, as [logLik()] reports it), with more
#'     columns for `"ecm"`.}
#'   \item{n, d, f, n_missing, n_observed}{number of observations, their
#'     dimensions, the number of missing entries and the number of
#'     observations with at least one observed entry ([nobs()]).}
#'   \item{scale}{the factors the row variables were divided by (see Units).}
#'   \item{structure, ridge, prior}{the structures of `Ss` and `Sc`, the
#'     prior's strength and its diagonal target on the rescaled sample
#'     (`NULL` without a prior).}
#'   \item{diagnostics}{condition numbers and smallest eigenvalues of the
#'     correlation forms of `Ss` and `Sc`, whether a variance reached the
#'     numerical floor, and the warning `message` (`NULL` for a sound fit).}
#'   \item{sweeps, tol, max_iter, call}{the settings and the call.}
#'   Methods: [print()], [summary()], [coef()], [logLik()] (hence [AIC()],
#'   [BIC()]), [nobs()], [simulate()]; [tavo_impute()] draws multiple
#'   imputations.
#' @seealso [tavo_impute()], [tavo_moments()], [rtavo()], [airweeks].
#' @examples
#' fit <- tavo(airweeks)
#' fit
#' summary(fit)
#'
#' # A long data frame: one row per reading
#' long <- tavo_long(airweeks, value ~ variable + day | week)
#' head(long)
#' fit_long <- tavo(value ~ variable + day | week, data = long,
#'                  transform = c(Ozone = "log"))
#' fit_long
#' cov2cor(fit$Ss)   # correlation between the four variables
#'
#' # A wide data frame: one row per week and day, a column per variable
#' wide <- data.frame(
#'   week = rep(seq_len(21), each = 7), day = factor(rep(colnames(airweeks), 21),
#'                                                   levels = colnames(airweeks)),
#'   t(matrix(airweeks, 4, dimnames = list(rownames(airweeks), NULL))))
#' fit_wide <- tavo(cbind(Ozone, Solar.R, Wind, Temp) ~ day | week, data = wide)
#' all.equal(coef(fit_wide)$Ss, coef(fit)$Ss, check.attributes = FALSE)
#'
#' # An n x (d f) matrix of vectorised observations, starting values given
#' x <- t(matrix(airweeks, 28))
#' fit2 <- tavo(x, d = 4, f = 7, Ss = diag(c(1, 3, 0.01, 0.1)))
#' c(logLik(fit), logLik(fit2))
#'
#' # Days of the week as an AR(1) series, and a ridge prior
#' fit_ar1 <- tavo(airweeks, structure = c(Sc = "ar1"))
#' AIC(fit, fit_ar1)
#' fit_ridge <- tavo(airweeks, ridge = 2)
#' @export
tavo <- function(y, d = NULL, f = NULL, mu = NULL, Ss = NULL, Sc = NULL,
                 sigma2 = NULL, sweeps = 5L, tol = 1e-8, max_iter = 500L,
                 cluster = NULL, dimnames = NULL, transform = NULL,
                 data = NULL, algorithm = c("ecm", "em"),
                 progress = interactive(), verbose = FALSE,
                 structure = c(Ss = "unstructured", Sc = "unstructured"),
                 ridge = 0, mean = ~ 1, covariates = NULL) {
  call <- match.call()
  user_call <- sys.call()
  problem <- tavo_problem(y, d = d, f = f, mu = mu, Ss = Ss, Sc = Sc, sigma2 = sigma2,
                          sweeps = sweeps, tol = tol, max_iter = max_iter,
                          cluster = cluster, dimnames = dimnames, transform = transform,
                          data = data, algorithm = algorithm, structure = structure,
                          ridge = ridge, mean = mean, covariates = covariates,
                          call = user_call, scale_in_fit = TRUE)
  report <- fit_reporter(check_flag(progress, "progress", user_call),
                         check_flag(verbose, "verbose", user_call), problem$tol,
                         problem$offset)
  if (!is.null(report)) on.exit(attr(report, "done")())
  control <- fit_control(list(report = report))
  res <- with_breakdown_context(user_call, if (is.null(cluster)) {
    fit_local(problem, control)
  } else {
    fit_cluster(problem, cluster, control)
  })
  fit <- new_tavo(res, problem, call)
  if (problem$max_iter > 0L && !fit$converged) {
    warning(sprintf(paste0(
      "EM did not converge in %d iterations (relative change %.3g > tol = %g);",
      " increase `max_iter` or `sweeps`, or loosen `tol`"),
      fit$iter, fit$relerror, problem$tol), call. = FALSE)
  }
  if (!is.null(fit$diagnostics$message)) {
    warning(fit$diagnostics$message, call. = FALSE)
  }
  fit
}

# The M-step stops the fit when the scale or a covariance's first variance
# collapses (a native error of class "tavo_breakdown"): on a rescaled sample
# that happens only when the sample does not determine the model. Say so, in
# a condition of the package's class; other errors pass as they are.
with_breakdown_context <- function(call, expr) {
  tryCatch(expr, error = function(e) {
    if (!inherits(e, "tavo_breakdown")) stop(e)
    msg <- conditionMessage(e)
    stop(structure(class = c("tavo_fit_error", "tavo_error", "error", "condition"),
      list(message = paste0(
        "EM broke down (", msg, "): a variance of the fit collapsed to zero,",
        " so the sample does not determine the model (too few observations for",
        " the missing entries, or constant or collinear variables); a ridge prior",
        " (`ridge = 2`, say) or a structured covariance (`structure = c(Sc = \"ar1\")`,",
        " say) makes it estimable"),
        call = call)))
  })
}

# The engine's result list (in the rescaled problem's units) and the
# problem it solved (tavo_problem()) -> a "tavo" object in the user's units.
new_tavo <- function(res, problem, call) {
  em <- res$em
  d <- problem$d
  f <- problem$f
  # A loader fit's row factors were found on the workers.
  s <- if (!is.null(res$scale)) res$scale else problem$scale
  X <- problem$design
  # With covariates, mu holds the k coefficient matrices side by side; the
  # fit reports them as an array and, as `mu`, their mean over the sample.
  B <- if (!is.null(X)) user_coefficients(em$mu, s, d, f, problem$labels, X)
  fitted <- list(mu = if (is.null(X)) matrix(em$mu, d, f) else average_mean(B, X) / s,
                 Ss = matrix(em$Ss, d, d), Sc = matrix(em$Sc, f, f), sigma2 = em$sigma2)
  diagnostics <- if (problem$max_iter > 0L) fit_diagnostics(fitted, problem$labels)
  p <- to_user_units(fitted, s)
  if (!is.null(X)) p$mu <- average_mean(B, X)
  rn <- problem$labels[[1L]]
  cn <- problem$labels[[2L]]
  if (!is.null(rn) || !is.null(cn)) dimnames(p$mu) <- list(rn, cn)
  if (!is.null(rn)) dimnames(p$Ss) <- list(rn, rn)
  if (!is.null(cn)) dimnames(p$Sc) <- list(cn, cn)
  if (identical(problem$shape$kind, "loader")) {
    n <- res$n
    n_missing <- res$n_missing
    n_observed <- if (!is.null(res$n_observed)) res$n_observed else n
    missing <- NULL
    completed <- NULL
  } else {
    n <- problem$n
    missing <- if (!is.null(res$missing)) res$missing else problem$missing
    n_missing <- length(missing)
    n_observed <- problem$n_observed
    # A cluster's workers hand back the completion in the sample's units.
    units <- if (identical(res$completed_units, "data")) rep(1, d) else s
    completed <- if (!is.null(missing) && !n_missing) {
      # Nothing was completed (the sample is known to be complete): the
      # observed entries are given back as they are, so the completion is
      # the sample itself.
      given_sample(problem)
    } else if (length(dim(res$completed)) == 3L) {
      # A cluster's workers handed back the observations of an array as such.
      res$completed
    } else if (all(units == 1) && is.null(problem$transform)) {
      from_rows(res$completed, d, f, problem$shape)
    } else if (is.null(problem$transform) && identical(problem$shape$kind, "array") &&
               !is.matrix(problem$x_user)) {
      rows_array(res$completed, d, f, problem$shape$dimnames, user = problem$x_user,
                 scale = units)
    } else {
      from_rows(user_rows(res$completed, problem$x_user, d, f, units, problem$transform,
                          missing), d, f, problem$shape)
    }
  }
  structure(list(
    mu = p$mu, Ss = p$Ss, Sc = p$Sc, sigma2 = p$sigma2,
    completed = completed,
    iter = res$iter, converged = res$converged, relerror = res$relerror,
    algorithm = res$algorithm, trace = res$trace, criterion = res$criterion,
    n = n, d = d, f = f, n_missing = n_missing, n_observed = n_observed,
    sweeps = problem$sweeps, tol = problem$tol, max_iter = problem$max_iter,
    scale = s, transform = problem$transform, diagnostics = diagnostics,
    structure = problem$structure, ridge = problem$ridge, prior = problem$prior,
    missing = missing, shape = problem$shape, blocks = res$blocks,
    loglik = if (is.null(completed)) res$loglik,
    coefficients = B, mean_model = problem$mean_model,
    call = call), class = "tavo")
}

# The sample of a problem made by tavo() (its x_user) in the shape the user
# gave it, as a fit's `completed` holds it: an array or matrix that carries
# nothing but its dimensions and the user's dimnames is that object itself,
# not a copy.
given_sample <- function(problem) {
  x <- problem$x_user
  shape <- problem$shape
  d <- problem$d
  f <- problem$f
  array <- length(dim(x)) == 3L
  plain <- all(names(attributes(x)) %in% c("dim", "dimnames"))
  same <- switch(shape$kind, array = array, matrix = is.matrix(x), FALSE)
  if (same && plain && identical(dimnames(x), shape$dimnames)) return(x)
  rows <- if (array) {
    array_rows(x, d * f, problem$n)
  } else if (plain && is.null(dimnames(x))) {
    x
  } else {
    matrix(as.vector(x), nrow(x))
  }
  from_rows(rows, d, f, shape)
}

# Whether the fitted covariances are degenerate, judged on the rescaled
# problem (each row variable at unit spread) so that units play no part:
# the condition numbers and smallest eigenvalues of the correlation forms of
# Ss and Sc, and whether some entry's variance sigma2 Ss[r, r] Sc[c, c] fell
# to the order of the fit's numerical floor (1e-10). `message` is NULL for a
# sound fit.
fit_diagnostics <- function(p, labels) {
  cond <- function(S) {
    ev <- eigen(stats::cov2cor(S), symmetric = TRUE, only.values = TRUE)$values
    c(kappa = if (min(ev) > 0) max(ev) / min(ev) else Inf, min_eigen = min(ev))
  }
  ok <- function(S) all(is.finite(S)) && all(diag(S) > 0)
  cs <- if (ok(p$Ss)) cond(p$Ss) else c(kappa = Inf, min_eigen = NA)
  cc <- if (ok(p$Sc)) cond(p$Sc) else c(kappa = Inf, min_eigen = NA)
  var_min <- p$sigma2 * min(diag(p$Ss)) * min(diag(p$Sc))
  floor <- !is.finite(var_min) || var_min <= 1e-8
  msg <- character()
  for (k in list(list("Ss", cs), list("Sc", cc))) {
    v <- k[[2]]
    if (is.na(v[["min_eigen"]])) {
      msg <- c(msg, sprintf("the fitted `%s` has a zero variance", k[[1]]))
    } else if (!is.finite(v[["kappa"]]) || v[["kappa"]] > 1e8) {
      msg <- c(msg, sprintf(
        "the fitted `%s` is singular or nearly so (condition number %s of its correlation matrix, smallest eigenvalue %s)",
        k[[1]], format(signif(v[["kappa"]], 3)), format(signif(v[["min_eigen"]], 3))))
    }
  }
  if (floor) {
    msg <- c(msg, "a fitted variance fell to the numerical floor of the fit")
  }
  list(kappa_Ss = cs[["kappa"]], kappa_Sc = cc[["kappa"]],
       min_eigen_Ss = cs[["min_eigen"]], min_eigen_Sc = cc[["min_eigen"]],
       floor = floor,
       message = if (length(msg)) paste0(paste(msg, collapse = "; "),
         ": the sample does not determine the model (too few observations for the",
         " missing entries, or constant or collinear variables), so these are not",
         " proper maximum-likelihood estimates"))
}
