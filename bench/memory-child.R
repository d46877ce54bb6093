# Child process of bench/run.R's memory target, run under /usr/bin/time -v.
# Usage: Rscript bench/memory-child.R <sample.rds> load|fit
# "load" reads the sample and stops (the session's baseline); "fit" also
# runs a 6-iteration fit at (8, 8) with 1 sweep.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(tavo))
x <- readRDS(args[[1]])
invisible(gc())
d <- 8; f <- 8
if (identical(args[[2]], "fit")) {
  tavo_cpp <- getFromNamespace("tavo_cpp", "tavo")
  res <- tavo_cpp(x, d, f, matrix(0, d, f), diag(f), diag(d), 1, 1, -1, 6)
}
