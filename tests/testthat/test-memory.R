# Memory: what a call needs is weighed, before it is allocated, against what
# the process can still get (under its own limits too), and an allocation
# that fails inside a native routine is a classed error with the sizes, not
# a crash or a bare std::bad_alloc. Run in a child R under `ulimit -v`, so
# that this process allocates nothing large.

# Runs the calls `cases` (a named list of quoted calls) in a child R whose
# address space is limited to `limit_kb` KB; returns, for each, the class
# and message of the error it ended in (NULL when it returned).
under_address_limit <- function(cases, limit_kb) {
  dir <- tempfile("memory")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.rds")
  saveRDS(list(cases = cases, libs = .libPaths(), out = out), file.path(dir, "in.rds"))
  writeLines(c(
    sprintf("job <- readRDS('%s')", file.path(dir, "in.rds")),
    ".libPaths(job$libs)",
    "library(tavo)",
    "res <- lapply(job$cases, function(cs) tryCatch({ eval(cs, globalenv()); NULL },",
    "  error = function(e) list(class = class(e), message = conditionMessage(e))))",
    "saveRDS(res, job$out)"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2("bash", c("-c", shQuote(sprintf("ulimit -v %d && exec '%s' --vanilla '%s'",
                                                    limit_kb, rscript, script))),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  readRDS(out)
}

test_that("under `ulimit -v` a call that would not fit is refused with the sizes", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/statm"), "the process's memory is read from /proc")
  # AddressSanitizer reserves terabytes of address space: no limit leaves it room.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "running under AddressSanitizer")
  # A 150 x 100 sample whose sixth observation is all missing: its
  # conditional covariance alone takes 15000^2 * 8 bytes = 1.8 GB, more than
  # the 1.5 GB limit, while the machine may well have that much free.
  cases <- list(
    fit = quote({
      x <- matrix(rnorm(6 * 15000), 6)
      x[6, ] <- NA
      tavo(x, d = 150, f = 100)
    }),
    # The native routine on its own, past the R checks: its store of the
    # covariances fails to allocate.
    native = quote({
      x <- matrix(rnorm(6 * 15000), 6)
      x[6, ] <- NA
      tavo:::tavo_cpp(x, 150L, 100L, matrix(0, 150, 100), diag(100), diag(150), 1, 1L, 1e-6, 2L)
    }),
    # Any other allocation in a routine (here the matrix library's copies
    # of a 0.6 GB matrix) fails the same way.
    copy = quote({
      k <- 8700L
      tavo:::tavo_gemm_cpp(matrix(1, k, 1), matrix(1, 1, k), matrix(0, k, k), FALSE, 0L,
                           FALSE, TRUE)
    }),
    draws = quote(rtavo(1e7, matrix(0, 5, 5))))
  res <- under_address_limit(cases, 1500000L)
  limit <- "more than the [0-9.]+ [MG]B left under this process's limit on address space \\(ulimit -v\\)"
  expected <- list(
    fit = paste0("^the conditional covariances of the missing entries of `y` would take 1.7 GB ",
                 "\\(1800000000 bytes\\), ", limit),
    native = paste0("^not enough memory for the conditional covariances of the missing entries ",
                    "\\(1800000000 bytes\\): an allocation failed with [0-9]+ bytes in use, under ",
                    "this process's limit of 1536000000 bytes of address space \\(ulimit -v\\)"),
    copy = paste0("^not enough memory: an allocation failed with [0-9]+ bytes in use, under ",
                  "this process's limit of 1536000000 bytes of address space"),
    draws = paste0("^10000000 draws of 5 x 5 matrices would take 1.9 GB \\(2000000000 bytes\\), ",
                   limit, "; draw them in batches$"))
  for (k in names(cases)) {
    expect_true("tavo_error" %in% res[[k]]$class, info = k)
    expect_match(res[[k]]$message, expected[[k]], info = k)
  }
})
