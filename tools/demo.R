# The main job: fit the matrix-normal model to the embedded weekly air quality
# data (4 variables x 7 days, 21 weeks, 43 entries missing), print the
# summary, and draw the estimates and the imputations into one PNG.
# Usage: Rscript tools/demo.R [output.png]   (default: ./tavo-demo.png)
library(tavo)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "tavo-demo.png"

fit <- tavo(airweeks)
print(summary(fit))
imp <- tavo_impute(fit, m = 100, seed = 1)

# Heat map of a correlation matrix, values printed in the cells.
cor_map <- function(S, main) {
  R <- cov2cor(S)
  k <- nrow(R)
  cols <- hcl.colors(101, "Blue-Red 3")
  image(seq_len(k), seq_len(k), t(R)[, k:1], zlim = c(-1, 1), col = cols,
        axes = FALSE, xlab = "", ylab = "", main = main)
  axis(1, seq_len(k), colnames(R), las = 2, tick = FALSE)
  axis(2, seq_len(k), rev(rownames(R)), las = 1, tick = FALSE)
  text(rep(seq_len(k), each = k), rep(k:1, k), sprintf("%.2f", t(R)),
       cex = if (k > 5) 0.8 else 1,
       col = ifelse(abs(t(R)) > 0.6, "white", "black"))
  box()
}

# One variable over the 147 days: observed values, and for each missing day
# the conditional mean with the 90% range of the multiple imputations.
series <- function(v, unit) {
  obs <- as.vector(airweeks[v, , ])
  fill <- as.vector(fit$completed[v, , ])
  draws <- sapply(imp, function(y) as.vector(y[v, , ]))
  miss <- which(is.na(obs))
  band <- apply(draws[miss, , drop = FALSE], 1, quantile, c(0.05, 0.95))
  day <- as.Date("1973-05-01") + seq_along(obs) - 1
  plot(day, fill, type = "n", ylim = range(obs, band, na.rm = TRUE),
       xlab = "", ylab = unit,
       main = sprintf("%s: observed and imputed (%d missing days)", v,
                      length(miss)))
  lines(day, fill, col = "grey70")
  points(day, obs, pch = 16, cex = 0.6)
  segments(day[miss], band[1, ], day[miss], band[2, ], col = "#D55E0088",
           lwd = 3)
  points(day[miss], fill[miss], pch = 18, col = "#D55E00", cex = 1.3)
  legend("topleft", c("observed", "conditional mean", "90% of 100 imputations"),
         pch = c(16, 18, NA), lwd = c(NA, NA, 3), pt.cex = 1.3, box.col = NA,
         bg = "#FFFFFFD0",
         col = c("black", "#D55E00", "#D55E0088"))
}

png(out, width = 1400, height = 1000, res = 110)
layout(matrix(c(1, 2, 3, 3, 4, 4), 3, byrow = TRUE), heights = c(1.3, 1, 1))
par(mar = c(4.5, 5, 3, 1))
cor_map(fit$Ss, "Between variables: cov2cor(Ss)")
cor_map(fit$Sc, "Between days of the week: cov2cor(Sc)")
series("Ozone", "ppb")
series("Solar.R", "Langleys")
invisible(dev.off())
cat("\nPicture written to", normalizePath(out), "\n")
