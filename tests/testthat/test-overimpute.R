# tavo_overimpute(): each observed entry predicted from the other observed
# entries of its observation, at the fit's estimates.

# 2 x 3 observations, row 1 positive and fitted on the log scale; observation
# 3 has a single observed entry (predicted from its marginal), observation 5
# none.
overimpute_fixture <- function() {
  set.seed(11)
  d <- 2; f <- 3
  x <- sim_tavo(25, matrix(c(1, -1, 2, 0, 3, 1), d, f), rand_spd(f), rand_spd(d), 0.5)
  x[, c(1, 3, 5)] <- exp(x[, c(1, 3, 5)])
  x[cbind(c(1, 1, 2, 4, 4, 6), c(1, 6, 6, 2, 3, 4))] <- NA
  x[3, -2] <- NA
  x[5, ] <- NA
  list(x = x, fit = tavo(x, d = d, f = f, transform = c("log", "none"),
                         tol = 1e-12, max_iter = 2000))
}

test_that("predictions and intervals are the exact leave-one-out conditionals, back-transformed", {
  fx <- overimpute_fixture()
  fit <- fx$fit
  level <- 0.8
  ch <- tavo_overimpute(fit, level = level)
  obs <- which(is.finite(fx$x))
  expect_s3_class(ch, "tavo_overimpute")
  expect_identical(nrow(ch), length(obs))
  # Observation after observation, positions ascending within each.
  expect_identical(ch$obs, sort(as.integer((obs - 1) %% nrow(fx$x) + 1)))
  z <- qnorm((1 + level) / 2)
  log_cols <- c(1, 3, 5)
  model <- fx$x
  model[, log_cols] <- log(model[, log_cols])
  for (k in seq_len(nrow(ch))) {
    i <- ch$obs[k]
    p <- ch$row[k] + 2 * (ch$col[k] - 1)
    held <- model[i, ]
    held[p] <- NA
    ref <- dense_conditional(held, fit$mu, fit$Sc, fit$Ss, fit$sigma2)
    at <- match(p, ref$missing)
    ends <- ref$mean[at] + c(0, -z, z) * sqrt(ref$cov[at, at])
    if (p %in% log_cols) ends <- exp(ends)
    expect_equal(unlist(ch[k, c("predicted", "lower", "upper")], use.names = FALSE),
                 ends, tolerance = 1e-9, info = sprintf("observation %d, position %d", i, p))
    expect_identical(ch$observed[k], fx$x[i, p])
    expect_identical(ch$covered[k], ends[2] <= fx$x[i, p] && fx$x[i, p] <= ends[3])
    expect_equal(ch$position_mean[k], mean(fx$x[, p], na.rm = TRUE))
  }
  s <- summary(ch)
  expect_identical(s$row, c("1", "2"))
  by_row <- split(ch$covered, ch$row)
  expect_identical(s$coverage, unname(vapply(by_row, mean, 1)))
  expect_equal(s$rmse[2], sqrt(mean((ch$observed - ch$predicted)[ch$row == 2]^2)))
})

test_that("a random selection follows entries, share and seed, and leaves the RNG alone", {
  fit <- overimpute_fixture()$fit
  all <- tavo_overimpute(fit)
  key <- function(v) paste(v$obs, v$row, v$col)
  set.seed(3); before <- runif(1)
  set.seed(3)
  some <- tavo_overimpute(fit, entries = 20, seed = 5)
  expect_identical(runif(1), before)
  expect_identical(nrow(some), 20L)
  expect_identical(tavo_overimpute(fit, entries = 20, seed = 5), some)
  expect_false(identical(key(tavo_overimpute(fit, entries = 20, seed = 6)), key(some)))
  # The selected entries are checked exactly as among all of them.
  full <- as.data.frame(all)[match(key(some), key(all)), ]
  rownames(full) <- NULL
  expect_identical(as.data.frame(some), structure(full, level = 0.9))
  expect_identical(nrow(tavo_overimpute(fit, share = 0.5, seed = 1)), as.integer(round(nrow(all) / 2)))
  expect_identical(nrow(tavo_overimpute(fit, entries = 10^6)), nrow(all))
})

test_that("intervals at level 0.9 cover about 90% of the values of airweeks and Seatbelts", {
  v <- c("DriversKilled", "drivers", "front", "rear", "VanKilled")
  # 16 years of 5 monthly counts: a 5 x 12 observation per year.
  belts <- aperm(array(datasets::Seatbelts[, v], c(12, 16, 5),
                       dimnames = list(month.abb, 1969:1984, v)), c(3, 1, 2))
  fits <- list(airweeks = tavo(airweeks, transform = c(Ozone = "log")),
               Seatbelts = tavo(belts, transform = setNames(rep("log", 5), v)))
  for (name in names(fits)) {
    ch <- tavo_overimpute(fits[[name]])
    expect_identical(nrow(ch), as.integer(sum(is.finite(fits[[name]]$completed)) -
                                            fits[[name]]$n_missing), info = name)
    num <- as.matrix(as.data.frame(ch)[c("observed", "predicted", "lower", "upper", "position_mean")])
    expect_true(all(is.finite(num)), info = name)
    expect_true(all(ch$lower <= ch$predicted & ch$predicted <= ch$upper), info = name)
    expect_gt(mean(ch$covered), 0.84)
    expect_lt(mean(ch$covered), 0.96)
    s <- summary(ch)
    expect_identical(s$row, rownames(fits[[name]]$mu), info = name)
    # The model predicts better than the mean of each position.
    expect_true(all(s$rmse < s$rmse_position_mean), info = name)
  }
  expect_output(print(ch), "central 90% intervals cover")
})

test_that("fits that cannot be checked and bad arguments are errors naming the reason", {
  fit <- overimpute_fixture()$fit
  loader <- fit
  loader[c("completed", "missing")] <- list(NULL)
  loader$shape <- list(kind = "loader")
  set.seed(3)
  collinear <- matrix(rnorm(120), 30, 4)
  collinear[, 4] <- collinear[, 1] + collinear[, 2] + 1e-6 * rnorm(30)
  collinear[c(2, 7, 40, 45, 71)] <- NA
  degenerate <- suppressWarnings(tavo(collinear, d = 4, f = 1))
  cases <- list(
    list(list(fit = airweeks), "`fit` must be a fit returned by tavo\\(\\)"),
    list(list(fit = loader), "loader functions.*does not support"),
    list(list(fit = degenerate), "cannot check `fit`: .*singular or nearly so.*`ridge = 2`.*`structure ="),
    list(list(level = 1), "`level` must be a single number in \\(0, 1\\)"),
    list(list(level = "0.9"), "`level`"),
    list(list(entries = 0), "`entries` must be a single whole number"),
    list(list(entries = 2.5), "`entries`"),
    list(list(share = 0), "`share` must be NULL or a single number in \\(0, 1\\]"),
    list(list(share = c(0.1, 0.2)), "`share`"),
    list(list(entries = 5, share = 0.5), "`entries`.*`share`.*not both"),
    list(list(seed = "a"), "`seed`"))
  for (cs in cases) {
    args <- list(fit = fit)
    args[names(cs[[1]])] <- cs[[1]]
    expect_error(do.call(tavo_overimpute, args), class = "tavo_error",
                 regexp = cs[[2]], info = cs[[2]])
  }
})

test_that("plot() draws a panel per row variable and leaves par() and the RNG alone", {
  fits <- list(overimpute_fixture()$fit, tavo(airweeks))
  for (fit in fits) {
    ch <- tavo_overimpute(fit)
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 800, height = 600)
    op <- par(no.readonly = TRUE)
    set.seed(5); before <- runif(1)
    set.seed(5)
    expect_invisible(out <- plot(ch))
    expect_identical(runif(1), before)
    expect_identical(par(no.readonly = TRUE), op)
    grDevices::dev.off()
    expect_identical(out, ch)
    expect_gt(file.size(file), 0)
    unlink(file)
  }
})
