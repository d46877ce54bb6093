#' Weekly air quality in New York, May to September 1973
#'
#' Daily air quality readings from New York, arranged as one 4 x 7 matrix per
#' week: the four variables in the rows, the seven days of the week in the
#' columns. 36 of the 147 ozone readings and 7 of the solar radiation
#' readings are missing, 43 of the 588 entries in all.
#'
#' @format A numeric 4 x 7 x 21 array. Rows: `Ozone` (mean ozone at Roosevelt
#'   Island, 13:00-15:00, ppb), `Solar.R` (solar radiation in Langleys,
#'   4000-7700 Angstroms, 08:00-12:00, Central Park), `Wind` (average wind
#'   speed, mph, 07:00 and 10:00, LaGuardia Airport), `Temp` (maximum daily
#'   temperature, degrees F, LaGuardia Airport). Columns: `Tue` to `Mon`.
#'   Third dimension: the 21 weeks, named by their first day (1973-05-01 to
#'   1973-09-18).
#' @source Base R's [datasets::airquality] (New York State Department of
#'   Conservation and the National Weather Service; Chambers, Cleveland,
#'   Kleiner and Tukey (1983) *Graphical Methods for Data Analysis*): its
#'   first 147 days (1973-05-01 to 1973-09-24), day `7 * (w - 1) + j` placed
#'   in column `j` of week `w`; the last six days of September are left out.
#'   The variables differ in scale, which the row covariance `Ss` absorbs;
#'   its correlation form `cov2cor(Ss)` is scale-free.
#' @examples
#' dim(airweeks)
#' airweeks[, , 1]
#' # share of missing entries per variable
#' apply(is.na(airweeks), 1, mean)
#' fit <- tavo(airweeks)
#' round(cov2cor(fit$Ss), 2)   # between variables
#' round(cov2cor(fit$Sc), 2)   # between days of the week
#'
#' # In common units (each variable divided by its standard deviation) the
#' # diagonal of Ss compares the variables' residual variances directly;
#' # the correlations and the log-likelihood up to a constant are unchanged.
#' sds <- apply(airweeks, 1, sd, na.rm = TRUE)
#' fit_std <- tavo(sweep(airweeks, 1, sds, "/"))
#' round(diag(fit_std$Ss), 2)
#' all.equal(cov2cor(fit_std$Ss), cov2cor(fit$Ss), tolerance = 1e-4)
"airweeks"
