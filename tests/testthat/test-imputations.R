# The imputations object: shapes, mice and mitools.

imputations_fixture <- function() {
  set.seed(8)
  d <- 2; f <- 3; n <- 12
  y <- array(t(sim_tavo(n, matrix(1:6, d, f), rand_spd(f), rand_spd(d), 1)), c(d, f, n))
  y[cbind(c(1, 2, 1, 1), c(1, 3, 2, 3), c(2, 2, 5, 9))] <- NA
  long <- data.frame(v = as.vector(y), var = factor(rep(c("a", "b"), f * n)),
                     day = factor(rep(rep(c("x", "y", "z"), each = d), n), levels = c("x", "y", "z")),
                     week = rep(100 + seq_len(n), each = d * f))
  # As data come: in no particular order, with row names and other columns;
  # two missing entries are NA rows, two are absent.
  long$note <- sprintf("n%02d", seq_len(nrow(long)))
  rownames(long) <- sprintf("m%02d", seq_len(nrow(long)))
  long <- long[-which(is.na(long$v))[1:2], ]
  long <- long[order(-long$week, long$day), ]
  fit <- tavo(v ~ var + day | week, data = long)
  list(y = y, long = long, fit = fit,
       imp = tavo_impute(fit, m = 3, seed = 1, method = "fixed"))
}

test_that("tidyr::complete() gives every shape and action with the data's observed values", {
  fx <- imputations_fixture()
  imp <- fx$imp
  y <- fx$y
  obs <- !is.na(y)
  for (k in 1:3) {
    a <- tidyr::complete(imp, k, shape = "array")
    expect_identical(dim(a), c(2L, 3L, 12L))
    expect_identical(a[obs], y[obs])
    expect_true(all(is.finite(a)))
    expect_identical(dimnames(a), list(c("a", "b"), c("x", "y", "z"), as.character(101:112)))
    # every shape holds the same values; "input" is the data given, filled
    s <- tidyr::complete(imp, k)
    expect_identical(s[names(s) != "v"], fx$long[names(fx$long) != "v"])
    expect_identical(s$v, a[cbind(as.character(fx$long$var), as.character(fx$long$day),
                                  as.character(fx$long$week))])
    views <- list(
      panel = function(s) as.vector(t(as.matrix(s[c("a", "b")]))),
      wide = function(s) as.vector(t(as.matrix(s[-1]))))
    for (sh in names(views)) {
      s <- tidyr::complete(imp, k, shape = sh)
      expect_identical(views[[sh]](s), as.vector(a), info = sh)
    }
    expect_identical(tidyr::complete(imp, k), imp[[k]])
  }
  panel <- tidyr::complete(imp, 1, shape = "panel")
  expect_identical(names(panel), c("week", "day", "a", "b"))
  expect_identical(panel$week, rep(100 + 1:12, each = 3))
  expect_identical(panel$day, factor(rep(c("x", "y", "z"), 12), levels = c("x", "y", "z")))
  expect_identical(names(tidyr::complete(imp, 1, shape = "wide")),
                   c("week", "a_x", "b_x", "a_y", "b_y", "a_z", "b_z"))
  # imputation 0: the data, NA where missing
  expect_identical(unname(is.na(tidyr::complete(imp, 0, shape = "array"))), !obs)
  expect_identical(unname(tidyr::complete(imp, 0, shape = "array")[obs]), y[obs])
  # all, long, include
  all <- tidyr::complete(imp, "all", shape = "panel")
  expect_identical(names(all), c("1", "2", "3"))
  expect_identical(all[[2]], tidyr::complete(imp, 2, shape = "panel"))
  long <- tidyr::complete(imp, "long", shape = "panel", include = TRUE)
  expect_identical(names(long)[1:2], c(".imp", ".id"))
  expect_identical(long$.imp, rep(0:3, each = 36))
  expect_identical(long$.id, rep(1:36, 4))
  expect_identical(as.list(long[long$.imp == 3, -(1:2)]), as.list(tidyr::complete(imp, 3, shape = "panel")))
  expect_identical(sum(is.na(long)), 4L)
})

test_that("default index names and labels for samples without them", {
  fx <- imputations_fixture()
  fit <- tavo(unname(fx$y))
  imp <- tavo_impute(fit, m = 2, seed = 1, method = "fixed")
  expect_identical(names(tidyr::complete(imp, 1, shape = "panel")), c("id", "col", "V1", "V2"))
  expect_identical(names(tidyr::complete(imp, 1, shape = "wide"))[1:3], c("id", "V1_1", "V2_1"))
  expect_identical(tidyr::complete(imp, 2, shape = "panel")$id, rep(1:12, each = 3))
})

test_that("tidyr::complete() refuses bad actions and shapes", {
  imp <- imputations_fixture()$imp
  fit_array <- tavo(imputations_fixture()$y)
  imp_array <- tavo_impute(fit_array, m = 2, seed = 1, method = "fixed")
  cases <- list(list(imp, list(action = 4), "`action`"),
                list(imp, list(action = "broad"), "`action`"),
                list(imp, list(shape = "tall"), "`shape`"),
                list(imp_array, list(action = "long"), "shape = \"panel\""))
  for (cs in cases) {
    expect_error(do.call(tidyr::complete, c(list(cs[[1]]), cs[[2]])), class = "tavo_error",
                 regexp = cs[[3]])
  }
})

# A fresh R session: which packages are attached, and in what order, is the
# point of these tests.
test_that("complete() works after library(tavo) alone", {
  skip_if_not_installed("callr")
  out <- callr::r(function() {
    library(tavo)
    attached <- search()
    imp <- tavo_impute(tavo(airweeks), m = 2, seed = 1)
    list(attached = attached, first = complete(imp, 1), imp = imp)
  })
  expect_false(any(c("package:tidyr", "package:mice") %in% out$attached))
  expect_identical(out$first, out$imp[[1]])
  expect_false(anyNA(out$first))
  observed <- !is.na(airweeks)
  expect_identical(unname(out$first[observed]), unname(airweeks[observed]))
})

test_that("attaching mice or tidyr next to tavo masks no complete()", {
  skip_if_not_installed("callr")
  skip_if_not_installed("mice")
  orders <- list(c("tavo", "mice"), c("mice", "tavo"), c("tavo", "tidyr", "mice"))
  for (packages in orders) {
    out <- callr::r(function(packages) {
      said <- character()
      withCallingHandlers(
        for (p in packages) library(p, character.only = TRUE),
        message = function(m) {
          said <<- c(said, conditionMessage(m))
          invokeRestart("muffleMessage")
        })
      found <- lapply(find("complete"), get, x = "complete")
      list(said = said, where = find("complete"),
           same = all(vapply(found, identical, NA, tidyr::complete)))
    }, list(packages))
    label <- paste(packages, collapse = ", then ")
    expect_false(any(grepl("\\bcomplete\\b", out$said)), label = label)
    expect_true(out$same, label = label)
    expect_true("package:tavo" %in% out$where, label = label)
  }
})

test_that("with() and mice::pool() combine analyses by Rubin's rules", {
  skip_if_not_installed("mice")
  imp <- imputations_fixture()$imp
  fits <- with(imp, lm(a ~ b))
  expect_s3_class(fits, "mira")
  expect_identical(unname(fits$nmis[c("a", "b")]), c(3, 1))
  for (k in 1:3) {
    expect_equal(coef(fits$analyses[[k]]), coef(lm(a ~ b, tidyr::complete(imp, k, shape = "panel"))))
  }
  pooled <- mice::pool(fits)
  q <- sapply(fits$analyses, coef)
  u <- sapply(fits$analyses, function(a) diag(vcov(a)))
  expect_equal(pooled$pooled$estimate, unname(rowMeans(q)))
  expect_equal(pooled$pooled$t, unname(rowMeans(u) + (1 + 1 / 3) * apply(q, 1, var)))
})

test_that("tavo_as_mids() and tavo_as_imputationList() hold the same data sets", {
  skip_if_not_installed("mice")
  skip_if_not_installed("mitools")
  imp <- imputations_fixture()$imp
  mids <- tavo_as_mids(imp)
  expect_s3_class(mids, "mids")
  expect_equal(mids$m, 3)
  for (k in 1:3) {
    expect_equal(mice::complete(mids, k), tidyr::complete(imp, k, shape = "panel"),
                 ignore_attr = TRUE)
  }
  expect_identical(unname(colSums(mids$where)[c("a", "b")]), c(3, 1))
  il <- tavo_as_imputationList(imp, shape = "wide")
  expect_s3_class(il, "imputationList")
  expect_identical(il$imputations[[2]], tidyr::complete(imp, 2, shape = "wide"))
})

test_that("a formula fit's imputations are its data frame, filled, with every cell in the other shapes", {
  fx <- imputations_fixture()
  imp <- fx$imp
  # imputation 0 is the data as given (the NA rows stay, nothing is added)
  expect_identical(tidyr::complete(imp, 0), fx$long)
  # the absent combinations are imputed too, and kept through `[`
  sub <- imp[c(3, 1)]
  expect_identical(tidyr::complete(sub, 1, shape = "array"), tidyr::complete(imp, 3, shape = "array"))
  expect_identical(sub[[2]], imp[[1]])
  stacked <- tidyr::complete(imp, "long", include = TRUE)
  expect_identical(nrow(stacked), 4L * nrow(fx$long))
  expect_identical(stacked$v[stacked$.imp == 2], imp[[2]]$v)
  # newdata in long form comes back as given, filled
  new <- fx$long[fx$long$week %in% c(102, 105), ]
  new$v[c(1, 4)] <- NA
  pr <- predict(fx$fit, new)
  expect_identical(pr[names(pr) != "v"], new[names(new) != "v"])
  expect_identical(pr$v[!is.na(new$v)], new$v[!is.na(new$v)])
  expect_false(anyNA(pr$v))
  cells <- cbind(as.character(new$var), as.character(new$day), as.character(new$week))
  arr <- tavo_array(v ~ var + day | week, new)
  means <- predict(fx$fit, array(arr, dim(arr), dimnames(arr)))
  expect_identical(pr$v, means[cells])
})

test_that("panel and wide refuse a row variable named like a key or another row variable", {
  fx <- imputations_fixture()
  rename <- function(levels) {
    long <- fx$long
    levels(long$var) <- levels
    long
  }
  y <- fx$y
  dimnames(y) <- list(c("a", "a"), NULL, NULL)
  cases <- list(
    list(tavo(v ~ var + day | week, data = rename(c("day", "b"))),
         "row variable `day` has the name of the column key `day`"),
    list(tavo(v ~ var + day | week, data = rename(c("a", "week"))),
         "row variable `week` has the name of the id key `week`"),
    list(tavo(y), "two row variables are named `a`"))
  for (cs in cases) {
    imp <- tavo_impute(cs[[1]], m = 2, seed = 1, method = "fixed")
    for (shape in c("panel", "wide")) {
      expect_error(tidyr::complete(imp, 1, shape = shape), class = "tavo_error",
                   regexp = paste0("`shape = \"", shape, "\"`.*", cs[[2]]))
    }
    expect_error(with(imp, lm(a ~ 1)), class = "tavo_error", regexp = cs[[2]])
    expect_false(anyNA(tidyr::complete(imp, 1, shape = "array")))
    expect_false(anyNA(tidyr::complete(imp, 1)))
  }
})
