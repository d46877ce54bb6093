# The main job: fit the matrix-normal model to the embedded weekly air quality
# data (4 variables x 7 days, 21 weeks, 43 entries missing), print the
# summary, and draw the fit's pictures with plot() into PNG files.
# Usage: Rscript tools/demo.R [output prefix]   (default: ./tavo-demo)
library(tavo)
args <- commandArgs(trailingOnly = TRUE)
prefix <- if (length(args)) args[[1]] else "tavo-demo"

fit <- tavo(airweeks)
print(summary(fit))
imp <- tavo_impute(fit, m = 20, seed = 1)
print(imp)

files <- character()
for (which in c("correlation", "trace", "imputed", "missing")) {
  file <- sprintf("%s-%s.png", prefix, which)
  png(file, width = 1400, height = 900, res = 110)
  plot(fit, which = which, imputations = imp)
  invisible(dev.off())
  files <- c(files, normalizePath(file))
}
cat("\nPictures written to\n", paste0("  ", files, "\n"), sep = "")
