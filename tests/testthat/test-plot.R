# Plots of a fit, and its fitted values and residuals in the user's shape.

# A 2 x 2 x 3 sample with one missing entry, fitted at a given mean (no EM
# iteration), so that fitted values and residuals are known by hand.
hand_case <- function() {
  y <- array(c(1, 2, 3, 4,
               5, NA, 7, 8,
               0, -1, 2, 6), c(2, 2, 3),
             dimnames = list(c("a", "b"), c("u", "v"), c("i1", "i2", "i3")))
  mu <- matrix(c(1, 1, 2, 3), 2, 2)
  list(y = y, mu = mu,
       fitted = array(rep(c(1, 1, 2, 3), 3), c(2, 2, 3), dimnames = dimnames(y)),
       residuals = array(c(0, 1, 1, 1,
                           4, NA, 5, 5,
                           -1, -2, 0, 3), c(2, 2, 3), dimnames = dimnames(y)))
}

# The same d x f x n array in each shape tavo() accepts.
shapes <- list(
  array = function(a) a,
  list = function(a) {
    out <- lapply(seq_len(dim(a)[3]), function(i) a[, , i])
    names(out) <- dimnames(a)[[3]]
    out
  },
  matrix = function(a) t(matrix(a, prod(dim(a)[1:2])))
)

test_that("fitted values repeat mu and residuals are the data minus mu, in each input shape", {
  hc <- hand_case()
  for (kind in names(shapes)) {
    as_shape <- shapes[[kind]]
    y <- as_shape(hc$y)
    fit <- if (kind == "matrix") {
      tavo(y, d = 2, f = 2, mu = hc$mu, max_iter = 0)
    } else {
      tavo(y, mu = hc$mu, max_iter = 0)
    }
    expect_identical(fitted(fit), as_shape(hc$fitted), info = kind)
    expect_identical(residuals(fit), as_shape(hc$residuals), info = kind)
    expect_identical(resid(fit), residuals(fit), info = kind)
  }
})

# A fit as tavo() returns it for loader functions on a cluster: the same
# estimates, no data.
without_data <- function(fit) {
  fit$completed <- NULL
  fit$missing <- NULL
  fit$shape <- list(kind = "loader")
  fit
}

test_that("fitted values and residuals of a fit whose data stayed on the cluster are a clear error", {
  fit <- without_data(tavo(airweeks))
  expect_error(fitted(fit), "stayed on the cluster", class = "tavo_error")
  expect_error(residuals(fit), "stayed on the cluster", class = "tavo_error")
})

# Draws into a temporary PNG file; returns the file's size.
png_size <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 600)
  on.exit(unlink(file))
  tryCatch(force(expr), finally = grDevices::dev.off())
  file.size(file)
}

test_that("every plot draws, with and without imputations, a trace or none, and leaves par() and the RNG alone", {
  fit <- tavo(airweeks)
  imp5 <- tavo_impute(fit, m = 5, seed = 1)     # ranges
  imp50 <- tavo_impute(fit, m = 50, seed = 2)   # quantile intervals
  traced <- fit
  traced$trace <- data.frame(iteration = seq_len(fit$iter),
                             change = 10^-seq(0, 8, length.out = fit$iter),
                             loglik = -2000 + seq_len(fit$iter))
  cases <- list(
    list(which = "correlation"), list(which = "trace"),
    list(which = "trace", fit = traced), list(which = "imputed"),
    list(which = "imputed", imputations = imp5),
    list(which = "imputed", imputations = imp50), list(which = "missing"),
    list(which = 1:4, imputations = imp5))
  for (case in cases) {
    x <- if (is.null(case$fit)) fit else case$fit
    set.seed(5); before <- runif(1)
    set.seed(5)
    size <- png_size({
      op <- par(no.readonly = TRUE)
      expect_invisible(out <- plot(x, which = case$which,
                                   imputations = case$imputations))
      expect_identical(par(no.readonly = TRUE), op)
    })
    expect_identical(out, x)
    expect_gt(size, 0)
    expect_identical(runif(1), before, info = "random number stream")
  }
})

test_that("plots of large samples draw, binned and thinned", {
  set.seed(3)
  y <- rtavo(600, matrix(0, 2, 3))
  y[sample(length(y), 2500)] <- NA
  fit <- tavo(y)
  imp <- tavo_impute(fit, m = 3, seed = 1)
  expect_gt(png_size(plot(fit, which = c("imputed", "missing"),
                          imputations = imp)), 0)
})

test_that("plots draw for one row variable, one column, and no missing entry", {
  set.seed(4)
  for (case in list(list(dims = c(1, 3), na = 2), list(dims = c(3, 1), na = 1),
                    list(dims = c(2, 2), na = integer(0)))) {
    y <- rtavo(30, matrix(0, case$dims[1], case$dims[2]))
    y[case$na] <- NA
    fit <- tavo(y)
    imp <- tavo_impute(fit, m = 45, seed = 1)
    expect_gt(png_size(plot(fit, imputations = imp)), 0)
  }
})

test_that("plot() rejects unknown plots, mismatched imputations, and data plots of a fit without data", {
  fit <- tavo(airweeks)
  expect_error(plot(fit, which = "qq"), "`which` must name plots", class = "tavo_error")
  expect_error(plot(fit, which = 5), "`which` must name plots", class = "tavo_error")
  expect_error(plot(fit, which = "imputed", imputations = airweeks),
               "`imputations` must be NULL or a list", class = "tavo_error")
  expect_error(plot(fit, which = "imputed", imputations = list(airweeks[, , 1:20])),
               "must hold the fit's 21 observations", class = "tavo_error")
  # Imputations of another sample of the same size are not this fit's.
  expect_error(plot(fit, which = "imputed", imputations = tavo_impute(tavo(airweeks * 2), m = 2)),
               "its observed values differ from the fit's (first at observation 1)",
               fixed = TRUE, class = "tavo_error")
  long <- tavo_long(airweeks, value ~ variable + day | week)
  lfit <- tavo(value ~ variable + day | week, data = long)
  expect_error(plot(lfit, which = "imputed", imputations = list(long[long$day != "Mon", ])),
               "labels (variable, day, week) are not the fit's", fixed = TRUE,
               class = "tavo_error")
  bare <- without_data(fit)
  expect_gt(png_size(plot(bare)), 0)   # correlation and trace only
  for (w in list("imputed", "missing", 3, 4)) {
    expect_error(png_size(plot(bare, which = w)), "stayed on the cluster",
                 class = "tavo_error")
  }
})

# What `expr` drew on one page: the y values of its lines (one vector per
# line) and the ends (y0, y1) of its segments coloured `colour`, read from
# the device's display list.
drawn <- function(expr, colour = "#D55E00") {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 600)
  on.exit(unlink(file))
  grDevices::dev.control("enable")
  page <- tryCatch({
    force(expr)
    grDevices::recordPlot()
  }, finally = grDevices::dev.off())
  ops <- lapply(page[[1L]], function(e) {
    args <- as.list(e[[2L]])
    list(name = if (is.list(args[[1L]])) args[[1L]]$name else "", args = args[-1L])
  })
  named <- function(name) Filter(function(o) identical(o$name, name), ops)
  xy <- Filter(function(o) identical(o$args[[2L]], "l"), named("C_plotXY"))
  lines <- lapply(xy, function(o) o$args[[1L]]$y)
  # (the legend's sample of them is level)
  segs <- Filter(function(o) startsWith(o$args$col[[1L]], colour) && !identical(o$args[[2L]], o$args[[4L]]),
                 named("C_segments"))
  list(lines = lines, y0 = unlist(lapply(segs, function(o) o$args[[2L]])),
       y1 = unlist(lapply(segs, function(o) o$args[[4L]])))
}

test_that("the imputed page takes imputations in any shape and draws on the data's scale; mice draws tavo_as_mids()", {
  long <- tavo_long(airweeks, value ~ variable + day | week)
  fits <- list(
    array = tavo(airweeks),
    list = tavo(shapes$list(airweeks)),
    matrix = tavo(shapes$matrix(airweeks), d = 4, f = 7),
    data.frame = tavo(as.data.frame(shapes$matrix(airweeks)), d = 4, f = 7),
    formula = tavo(value ~ variable + day | week, data = long),
    log = tavo(airweeks, transform = c(Ozone = "log")))
  imps <- lapply(fits, tavo_impute, m = 3, seed = 1, method = "fixed")
  # The fitted mean drawn on the data's scale: exp(mu) for log Ozone.
  mean_of <- function(fit) {
    mu <- unname(fit$mu)
    if (!is.null(fit$transform)) mu[fit$transform == "log", ] <- exp(mu[fit$transform == "log", ])
    mu
  }
  cases <- list(
    list(fit = "array"), list(fit = "list"), list(fit = "matrix"),
    list(fit = "data.frame"), list(fit = "formula"), list(fit = "log"),
    list(fit = "array", as = function(imp) unclass(imp)[1:3]),
    # long data frames are placed by their labels, in any row order
    list(fit = "formula", as = function(imp) lapply(imp, function(s) s[rev(seq_len(nrow(s))), ])))
  miss <- is.na(airweeks)
  for (cs in cases) {
    fit <- fits[[cs$fit]]
    imp <- imps[[cs$fit]]
    given <- if (is.null(cs$as)) imp else cs$as(imp)
    out <- drawn(plot(fit, which = "imputed", imputations = given))
    # One segment per missing entry from its smallest to its largest
    # imputed value; one line per row variable, its fitted mean.
    vals <- sapply(1:3, function(k) complete(imp, k, shape = "array")[miss])
    expect_equal(sort(out$y0), sort(apply(vals, 1, min)), info = cs$fit)
    expect_equal(sort(out$y1), sort(apply(vals, 1, max)), info = cs$fit)
    expect_equal(do.call(rbind, out$lines), mean_of(fit), info = cs$fit)
  }

  skip_if_not_installed("mice")
  mids <- tavo_as_mids(imps$formula)
  wide <- tavo_as_mids(imps$formula, shape = "wide")
  # (made with the device open: mice's plots read lattice's settings from it)
  lattice_cases <- alist(mice::densityplot(mids), mice::stripplot(mids), mice::bwplot(mids),
                         mice::xyplot(mids, Ozone ~ Temp), mice::densityplot(wide))
  for (p in lattice_cases) expect_gt(png_size(print(eval(p))), 0)
  # Bootstrap imputations have no chains for mice's plot() to draw.
  expect_error(png_size(plot(mids)), "no convergence diagnostics")
})
